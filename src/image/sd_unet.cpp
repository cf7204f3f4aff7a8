/*
 * Runs the SD1.5 UNet noise prediction for a batch of latents. After the shape checks and the time
 * embedding, conv_in and each down-path stage push their output onto a skip stack. A resnet,
 * attention, resnet mid block follows, and each up-path resnet pops one skip and concatenates it.
 * Weight names are built from block and index, so the loop ranges must match the file's layout.
 * The stack must also end empty: running short or leaving skips fails the call.
 */
#include "image/sd_unet.h"

#include <string>
#include <vector>

#include "image/spatial_transformer.h"
#include "image/try.h"
#include "image/unet_blocks.h"
#include "tensor/ops_all.h"

namespace velmor {

namespace {

constexpr std::uint64_t kContextTokens = 77;
constexpr std::uint64_t kContextWidth = 768;
constexpr int kBlocks = 4;

// For example, ("down_blocks", 1, "resnets", 0) gives "down_blocks.1.resnets.0".
std::string indexed(const char* head, int block, const char* kind, int index) {
    return std::string(head) + "." + std::to_string(block) + "." + kind + "." + std::to_string(index);
}

Status check_inputs(const Tensor& sample, const Tensor& context) {
    if (sample.rank() != 4) return fail("SD1.5 UNet sample must be NCHW");
    const std::uint64_t b = sample.shape[0], c = sample.shape[1], h = sample.shape[2], w = sample.shape[3];
    // Sides that are multiples of 8 stay even through the three downsamples, so the upsampled
    // features match the sizes of their skips.
    if (c != 4 || h < 8 || w < 8 || h % 8 != 0 || w % 8 != 0)
        return fail("SD1.5 UNet sample must be [B, 4, H, W] with H/W divisible by 8, got " +
                    shape_text(sample.shape));
    if (context.rank() != 3 || context.shape[0] != b || context.shape[1] != kContextTokens ||
        context.shape[2] != kContextWidth)
        return fail("SD1.5 UNet context must be [" + std::to_string(b) + ", 77, 768], got " +
                    shape_text(context.shape));
    return {};
}

}  // namespace

Result<Tensor> sd15_unet_forward(const SafeTensorsFile& file, const Tensor& sample, float timestep,
                                 const Tensor& context) {
    VELMOR_TRY_STATUS(check_inputs(sample, context));
    const Tensor temb = VELMOR_TRY(unet_time_embedding(file, timestep, sample.shape[0]));

    std::vector<Tensor> skips;
    // Twelve skips are pushed: conv_in, two per down block and the three downsamples.
    skips.reserve(12);
    Tensor h = VELMOR_TRY(conv2d_by_name(sample, file, "conv_in", {1, 1}, {1, 1}));
    skips.push_back(h);

    for (int i = 0; i < kBlocks; ++i) {
        for (int j = 0; j < 2; ++j) {
            h = VELMOR_TRY(unet_resnet_block(file, h, temb, indexed("down_blocks", i, "resnets", j)));
            // The last down block, like the first up block, has no attention.
            if (i < kBlocks - 1)
                h = VELMOR_TRY(spatial_transformer(file, h, context, indexed("down_blocks", i, "attentions", j)));
            skips.push_back(h);
        }
        if (i < kBlocks - 1) {
            h = VELMOR_TRY(unet_downsample(file, h, static_cast<std::uint64_t>(i)));
            skips.push_back(h);
        }
    }

    h = VELMOR_TRY(unet_resnet_block(file, h, temb, "mid_block.resnets.0"));
    h = VELMOR_TRY(spatial_transformer(file, h, context, "mid_block.attentions.0"));
    h = VELMOR_TRY(unet_resnet_block(file, h, temb, "mid_block.resnets.1"));

    for (int i = 0; i < kBlocks; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Each up block pops three skips, twelve in all, newest first, so up block 0 meets the
            // deepest features.
            if (skips.empty())
                return fail("UNet skip stack underflow at up block " + std::to_string(i) + "." + std::to_string(j));
            Tensor skip = std::move(skips.back());
            skips.pop_back();
            // The current features come first in the concatenation, then the skip.
            h = VELMOR_TRY(concat(std::vector<const Tensor*>{&h, &skip}));
            h = VELMOR_TRY(unet_resnet_block(file, h, temb, indexed("up_blocks", i, "resnets", j)));
            if (i > 0)
                h = VELMOR_TRY(spatial_transformer(file, h, context, indexed("up_blocks", i, "attentions", j)));
        }
        if (i < kBlocks - 1) h = VELMOR_TRY(unet_upsample(file, h, static_cast<std::uint64_t>(i)));
    }
    if (!skips.empty()) return fail("UNet left " + std::to_string(skips.size()) + " unused skip tensors");

    // 32 groups with epsilon 1e-5, then SiLU and conv_out.
    h = VELMOR_TRY(group_norm_by_name(h, file, "conv_norm_out", 32, 1e-5f));
    h = silu(std::move(h));
    return conv2d_by_name(h, file, "conv_out", {1, 1}, {1, 1});
}

}  // namespace velmor
