/*
 * Runs the SDXL noise predictor on one latent batch. It checks the input shapes, then forms the
 * conditioning vector: the time embedding plus the add embedding built from the pooled text and
 * the six time ids. The sample then passes through conv_in, three down levels, a mid block and
 * three mirrored up levels, ending with group norm, SiLU and conv_out. Each down-path output is
 * pushed onto a skip stack, and each up-path resnet pops one and joins it to its input, so pushes
 * and pops must balance. Weights are looked up by name on every call.
 */
#include "image/sdxl_unet.h"

#include <string>

#include "image/spatial_transformer.h"
#include "image/try.h"
#include "image/unet_blocks.h"
#include "tensor/ops_all.h"

namespace velmor {

namespace {

constexpr int kLevels = 3;
// Per level: transformer blocks and attention heads (level 0 has no
// transformer). Up block t uses level 2 - t.
constexpr std::uint64_t kLayers[kLevels] = {1, 2, 10};
constexpr std::uint64_t kHeads[kLevels] = {5, 10, 20};

// For example, indexed("down_blocks", 1, "attentions", 0) gives "down_blocks.1.attentions.0".
std::string indexed(const char* head, int block, const char* kind, int index) {
    return std::string(head) + "." + std::to_string(block) + "." + kind + "." + std::to_string(index);
}

Status check_inputs(const Tensor& sample, const Tensor& context, std::span<const float> pooled) {
    // The rank is checked first so that the four shape reads below stay in range.
    if (sample.rank() != 4) return fail("SDXL UNet sample must be NCHW");
    const std::uint64_t b = sample.shape[0], c = sample.shape[1], h = sample.shape[2], w = sample.shape[3];
    if (c != 4 || h < 8 || w < 8 || h % 8 != 0 || w % 8 != 0)
        return fail("SDXL UNet sample must be [B, 4, H, W] with H/W divisible by 8, got " +
                    shape_text(sample.shape));
    // The context batch must equal the sample batch, and the context must hold exactly 77 tokens
    // of width 2048.
    if (context.rank() != 3 || context.shape[0] != b || context.shape[1] != 77 ||
        context.shape[2] != kSdxlContextWidth)
        return fail("SDXL UNet context must be [" + std::to_string(b) + ", 77, 2048], got " +
                    shape_text(context.shape));
    if (pooled.size() != kSdxlPooledWidth)
        return fail("SDXL pooled text embedding must have 1280 elements, got " + std::to_string(pooled.size()));
    return {};
}

// linear_1, SiLU, linear_2 over the [1, 2816] add-embedding input.
Result<Tensor> add_embedding(const SafeTensorsFile& file, std::span<const float> pooled,
                             std::span<const float, 6> time_ids) {
    // The width comes out as 1280 pooled values plus 6 * 256 time-id values, which is 2816.
    std::vector<float> input = VELMOR_TRY(sdxl_add_embedding_input(pooled, time_ids));
    const std::uint64_t width = input.size();
    Tensor e = VELMOR_TRY(Tensor::create({1, width}, std::move(input)));
    e = VELMOR_TRY(linear_by_name(e, file, "add_embedding.linear_1"));
    e = silu(std::move(e));
    return linear_by_name(e, file, "add_embedding.linear_2");
}

}  // namespace

Result<std::vector<float>> sdxl_add_embedding_input(std::span<const float> pooled,
                                                    std::span<const float, 6> time_ids) {
    // The pooled values come first and are not size-checked here; sdxl_unet_forward validates them
    // before calling. Each time id then appends its own 256-wide sinusoidal block, in the order
    // given.
    std::vector<float> out(pooled.begin(), pooled.end());
    out.reserve(pooled.size() + 6 * kSdxlTimeIdWidth);
    for (float id : time_ids) {
        const std::vector<float> e = VELMOR_TRY(timestep_embedding(id, kSdxlTimeIdWidth));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

Result<Tensor> sdxl_unet_forward(const SafeTensorsFile& file, const Tensor& sample, float timestep,
                                 const Tensor& context, std::span<const float> pooled,
                                 std::span<const float, 6> time_ids) {
    // Validation runs before any weight is read, so a bad shape fails without doing any work.
    VELMOR_TRY_STATUS(check_inputs(sample, context, pooled));
    Tensor temb = VELMOR_TRY(unet_time_embedding(file, timestep, sample.shape[0]));
    {
        const Tensor extra = VELMOR_TRY(add_embedding(file, pooled, time_ids));
        temb = VELMOR_TRY(add(temb, extra));
    }

    // The stack ends up with 9 entries: 1 from conv_in, 2 resnet outputs per level (6) and 2
    // downsample outputs. The up path pops 3 per level, which is also 9.
    std::vector<Tensor> skips;
    skips.reserve(9);
    Tensor h = VELMOR_TRY(conv2d_by_name(sample, file, "conv_in", {1, 1}, {1, 1}));
    skips.push_back(h);

    for (int i = 0; i < kLevels; ++i) {
        for (int j = 0; j < 2; ++j) {
            h = VELMOR_TRY(unet_resnet_block(file, h, temb, indexed("down_blocks", i, "resnets", j)));
            // Level 0 has only resnets; levels 1 and 2 follow each resnet with a transformer using
            // that level's layer and head counts.
            if (i > 0)
                h = VELMOR_TRY(sdxl_spatial_transformer(file, h, context, indexed("down_blocks", i, "attentions", j),
                                                        kLayers[i], kHeads[i]));
            skips.push_back(h);
        }
        // Only levels 0 and 1 downsample, so level 2 and the mid block work at the lowest
        // resolution.
        if (i < kLevels - 1) {
            h = VELMOR_TRY(unet_downsample(file, h, static_cast<std::uint64_t>(i)));
            skips.push_back(h);
        }
    }

    // The mid block reuses level 2's settings: 10 transformer blocks and 20 heads.
    h = VELMOR_TRY(unet_resnet_block(file, h, temb, "mid_block.resnets.0"));
    h = VELMOR_TRY(sdxl_spatial_transformer(file, h, context, "mid_block.attentions.0", kLayers[2], kHeads[2]));
    h = VELMOR_TRY(unet_resnet_block(file, h, temb, "mid_block.resnets.1"));

    for (int t = 0; t < kLevels; ++t) {
        const int level = kLevels - 1 - t;
        // Each up level runs three resnets, one more than its down level, so that it consumes the
        // downsample output along with the two resnet outputs.
        for (int j = 0; j < 3; ++j) {
            if (skips.empty())
                return fail("UNet skip stack underflow at up level " + std::to_string(t) + "." + std::to_string(j));
            // Skips are popped in reverse order, so the first up resnet receives the last down
            // output.
            Tensor skip = std::move(skips.back());
            skips.pop_back();
            h = VELMOR_TRY(concat(std::vector<const Tensor*>{&h, &skip}));
            h = VELMOR_TRY(unet_resnet_block(file, h, temb, indexed("up_blocks", t, "resnets", j)));
            // Up level 2 maps to level 0, which has no transformer, matching the down path.
            if (t != kLevels - 1)
                h = VELMOR_TRY(sdxl_spatial_transformer(file, h, context, indexed("up_blocks", t, "attentions", j),
                                                        kLayers[level], kHeads[level]));
        }
        // Upsampling follows up levels 0 and 1, undoing the two downsamples before the final
        // level.
        if (t != kLevels - 1) h = VELMOR_TRY(unet_upsample(file, h, static_cast<std::uint64_t>(t)));
    }
    // Any leftover skip means the push and pop counts have drifted apart, so it is reported as an
    // error.
    if (!skips.empty()) return fail("SDXL UNet left " + std::to_string(skips.size()) + " unused skip tensors");

    h = VELMOR_TRY(group_norm_by_name(h, file, "conv_norm_out", 32, 1e-5f));
    h = silu(std::move(h));
    return conv2d_by_name(h, file, "conv_out", {1, 1}, {1, 1});
}

}  // namespace velmor
