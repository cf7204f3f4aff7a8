// Messages, shapes and properties of the UNet blocks, the spatial transformer
// parts and the SD1.5 UNet forward pass.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/parallel.h"
#include "image/sd_unet.h"
#include "image/sd_vae.h"
#include "image/spatial_transformer.h"
#include "image/unet_blocks.h"
#include "sd_fixture.h"
#include "support/process.h"
#include "support/safetensors_writer.h"
#include "tensor/kernel_variant.h"
#include "tensor/ops_elementwise.h"

namespace velmor {
namespace {

using test::open_file;
using test::error_of;
using test::filled;

// The first half of the embedding holds cosines and the second half sines; at t = 0 every cosine
// is 1 and every sine 0, giving {1, 1, 0, 0}, and a width of 2 has one frequency, exp(0) = 1, so
// the angle is the timestep itself.
TEST(TimestepEmbedding, ValuesAndChecks) {
    EXPECT_EQ(*timestep_embedding(0.0f, 4), (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(*timestep_embedding(2.5f, 2), (std::vector<float>{std::cos(2.5f), std::sin(2.5f)}));
    // Width 320 gives 160 frequencies, so e[i] and e[160 + i] share frequency i; frequency 0 is 1,
    // which is why e[0] and e[160] use 951 directly.
    const std::vector<float> e = *timestep_embedding(951.0f, 320);
    EXPECT_EQ(e[0], std::cos(951.0f));
    EXPECT_EQ(e[160], std::sin(951.0f));
    // Frequency i is exp((i * -ln 10000) / 160), formed in f32.
    const float f7 = std::exp((7.0f * -9.2103405f) / 160.0f);
    // Exact equality holds only if the angle is the f32 product f7 * 951 formed as written here;
    // forming it in double would change the bits.
    EXPECT_EQ(e[7], std::cos(f7 * 951.0f));
    EXPECT_EQ(e[167], std::sin(f7 * 951.0f));
    const std::string dim_msg = "timestep embedding dimension must be a non-zero even number";
    EXPECT_EQ(timestep_embedding(1.0f, 7).error().long_form(), dim_msg);
    EXPECT_EQ(timestep_embedding(1.0f, 0).error().long_form(), dim_msg);
    // The dimension is checked before the timestep: NaN with width 5 reports the dimension, and
    // NaN with width 4 reports the timestep.
    EXPECT_EQ(timestep_embedding(NAN, 5).error().long_form(), dim_msg);
    EXPECT_EQ(timestep_embedding(NAN, 4).error().long_form(), "timestep must be finite");
    EXPECT_EQ(timestep_embedding(INFINITY, 4).error().long_form(), "timestep must be finite");
}

// The sequence layout is [B, H*W, C] with seq[l, c] = x[c, l]; position 5, channel 7 sits at 5 *
// 320 + 7 in the sequence and at 7 * 4096 + 5 in NCHW.
TEST(Layout, SequenceConversions) {
    const Tensor x = test::random_input({1, 320, 64, 64}, 1);
    Tensor seq = *nchw_to_sequence(x);
    ASSERT_EQ(seq.shape, (Shape{1, 4096, 320}));
    EXPECT_EQ(seq.data[5 * 320 + 7], x.data[7 * 4096 + 5]);
    EXPECT_EQ(sequence_to_nchw(seq, 64, 64)->data, x.data);
    // Only H * W has to equal the sequence length, so 32 x 128 is taken for a 4096-long sequence.
    EXPECT_EQ(sequence_to_nchw(seq, 32, 128)->shape, (Shape{1, 320, 32, 128}));
    EXPECT_EQ(error_of(sequence_to_nchw(seq, 32, 32)), "sequence shape [1, 4096, 320] is incompatible with 32x32");
    // A rank-4 input is rejected through the same incompatibility message, with its four
    // dimensions printed.
    EXPECT_EQ(error_of(sequence_to_nchw(x, 64, 64)),
              "sequence shape [1, 320, 64, 64] is incompatible with 64x64");
    EXPECT_EQ(error_of(nchw_to_sequence(seq)), "NCHW-to-sequence requires rank 4");
    // The VAE's conversion gives the same values under its own message.
    EXPECT_EQ(vae_sequence_to_nchw(seq, 64, 64)->data, x.data);
    EXPECT_EQ(error_of(vae_sequence_to_nchw(seq, 32, 32)),
              "sequence-to-NCHW shape [1, 4096, 320] is incompatible with 32x32");
    // Height and width of 2^32 each, whose product does not fit in 64 bits, are still rejected
    // with the incompatibility message.
    EXPECT_EQ(error_of(vae_sequence_to_nchw(seq, 1ull << 32, 1ull << 32)),
              "sequence-to-NCHW shape [1, 4096, 320] is incompatible with 4294967296x4294967296");
}

// 8 heads over 320 channels give 40 per head; the checked element is head 3, position 100,
// dimension 5.
TEST(Layout, HeadSplitAndMerge) {
    const Tensor x = test::random_input({1, 4096, 320}, 2);
    const Tensor split = *split_heads(x, 8);
    ASSERT_EQ(split.shape, (Shape{1, 8, 4096, 40}));
    // out[b, h, l, d] = x[b, l, h*D + d]
    EXPECT_EQ(split.data[(3 * 4096 + 100) * 40 + 5], x.data[100 * 320 + 3 * 40 + 5]);
    EXPECT_EQ(merge_heads(split)->data, x.data);
    // Zero heads gets the divisibility message like 7 does, so it never reaches a division by the
    // head count.
    EXPECT_EQ(error_of(split_heads(x, 7)), "7 attention heads do not divide 320 channels");
    EXPECT_EQ(error_of(split_heads(x, 0)), "0 attention heads do not divide 320 channels");
    EXPECT_EQ(error_of(split_heads(split, 8)), "attention head split requires rank 3, got [1, 8, 4096, 40]");
    EXPECT_EQ(error_of(merge_heads(x)), "attention head merge requires rank 4, got [1, 4096, 320]");
}

// Both projections are identities, so the first projection passes x unchanged; its first two
// values are the value half and its last two the gate half, giving y = value * gelu(gate).
TEST(Geglu, ValueTimesGeluOfGateAndOddWidth) {
    test::TempDir dir;
    const std::vector<float> eye4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<float> eye2{1, 0, 0, 1};
    const std::vector<float> odd(5 * 4, 0.5f), out5(4 * 3, 0.25f);
    test::st_write(dir / "ff.safetensors",
                   test::st_file({{"ff.net.0.proj.weight", "F32", {4, 4}, test::st_f32(eye4)},
                                  {"ff.net.2.weight", "F32", {2, 2}, test::st_f32(eye2)},
                                  {"odd.net.0.proj.weight", "F32", {5, 4}, test::st_f32(odd)},
                                  {"odd.net.2.weight", "F32", {4, 3}, test::st_f32(out5)}}));
    const SafeTensorsFile file = open_file(dir / "ff.safetensors");
    const Tensor x = *Tensor::create({1, 1, 4}, {0.5f, -2.0f, 1.25f, -0.75f});
    const Tensor y = *geglu_feed_forward(file, x, "ff");
    ASSERT_EQ(y.shape, (Shape{1, 1, 2}));
    EXPECT_EQ(y.data[0], 0.5f * gelu_value(1.25f));
    EXPECT_EQ(y.data[1], -2.0f * gelu_value(-0.75f));
    // The odd-width projection is rejected for its own width before the output weight of that
    // prefix is applied.
    EXPECT_EQ(error_of(geglu_feed_forward(file, x, "odd")), "GEGLU projection width 5 is not even");
    EXPECT_EQ(error_of(geglu_feed_forward(file, x, "none")), "tensor not found: none.net.0.proj.weight");
}

// The file holds no attention weights, so every shape error here must come before any lookup; only
// the last call, with matching shapes, gets far enough to ask for to_q.
TEST(UnetAttention, ShapeChecksComeBeforeWeights) {
    test::TempDir dir;
    test::st_write(dir / "w.safetensors", test::st_file({{"unused", "F32", {1}, test::st_f32(std::vector<float>{0})}}));
    const SafeTensorsFile file = open_file(dir / "w.safetensors");
    const Tensor x = filled({1, 16, 8}, 0.5f), ctx2 = filled({2, 77, 8}, 0.5f), flat = filled({77, 8}, 0.5f);
    EXPECT_EQ(error_of(unet_attention(file, x, ctx2, "a")), "UNet attention batch mismatch");
    EXPECT_EQ(error_of(unet_attention(file, x, flat, "a")),
              "UNet attention inputs must have [B, sequence, channels] layout");
    EXPECT_EQ(error_of(sdxl_unet_attention(file, x, ctx2, "a", 2)), "SDXL UNet attention batch mismatch");
    EXPECT_EQ(error_of(sdxl_unet_attention(file, flat, x, "a", 2)),
              "SDXL UNet attention inputs must have [B, sequence, channels] layout");
    EXPECT_EQ(error_of(unet_attention(file, x, x, "a")), "tensor not found: a.to_q.weight");
}

// The time projection is rewritten to give 64 values per row, while the block has 32 channels, so
// adding it as a per-channel bias must fail on its shape.
TEST(ResnetBlock, ChannelBiasShapeMismatch) {
    test::TempDir dir;
    std::vector<test::WeightSpec> specs;
    test::add_resnet_specs(specs, "r", 32, 32, 16);
    for (auto& s : specs)
        if (s.name == "r.time_emb_proj.weight") s.shape = {64, 16};
        else if (s.name == "r.time_emb_proj.bias") s.shape = {64};
    test::write_random_f16(dir / "r.safetensors", specs, 5);
    const SafeTensorsFile file = open_file(dir / "r.safetensors");
    const Tensor x = test::random_input({1, 32, 4, 4}, 1), temb = test::random_input({1, 16}, 2);
    EXPECT_EQ(error_of(unet_resnet_block(file, x, temb, "r")), "channel bias shape [1, 64] must be [1, 32]");
}

// A reduced-width UNet (32, 64, 64, 64 channels) shared by the tests below.
class ReducedUnet : public ::testing::Test {
protected:
    // The directory, weight list and opened file are made once for the whole suite and kept behind
    // static pointers, since a random-weight UNet file is costly to write.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        test::UnetWidths w;
        w.blocks = {32, 64, 64, 64};
        w.time_embed = 64;
        specs_ = new std::vector<test::WeightSpec>(test::unet_weight_specs(w));
        test::write_random_f16(*dir_ / "unet.safetensors", *specs_, 77);
        file_ = new SafeTensorsFile(open_file(*dir_ / "unet.safetensors"));
    }
    // Deleted in reverse order of creation: the opened file goes before the directory that holds
    // it.
    static void TearDownTestSuite() {
        delete file_;
        delete specs_;
        delete dir_;
    }
    static test::TempDir* dir_;
    static std::vector<test::WeightSpec>* specs_;
    static SafeTensorsFile* file_;
};
test::TempDir* ReducedUnet::dir_ = nullptr;
std::vector<test::WeightSpec>* ReducedUnet::specs_ = nullptr;
SafeTensorsFile* ReducedUnet::file_ = nullptr;

// The context must have batch 1 to match the sample's batch, so a batch-2 context fails here.
TEST_F(ReducedUnet, ShapeChecks) {
    const Tensor ctx1 = filled({1, 77, 768}, 0.1f), ctx2 = filled({2, 77, 768}, 0.1f);
    const std::string shape_msg = "SD1.5 UNet sample must be [B, 4, H, W] with H/W divisible by 8, got ";
    // Each shape breaks one rule: 60 and 12 are not multiples of 8, 4 x 4 is too small a multiple
    // of anything (4 is not a multiple of 8), and 3 channels is not 4.
    for (const Shape& s : {Shape{1, 4, 60, 64}, Shape{1, 4, 4, 4}, Shape{1, 3, 64, 64}, Shape{1, 4, 8, 12}})
        EXPECT_EQ(error_of(sd15_unet_forward(*file_, filled(s, 0.0f), 1.0f, ctx1)), shape_msg + shape_text(s));
    EXPECT_EQ(error_of(sd15_unet_forward(*file_, filled({4, 8, 8}, 0.0f), 1.0f, ctx1)),
              "SD1.5 UNet sample must be NCHW");
    const Tensor sample = filled({1, 4, 8, 8}, 0.0f);
    EXPECT_EQ(error_of(sd15_unet_forward(*file_, sample, 1.0f, ctx2)),
              "SD1.5 UNet context must be [1, 77, 768], got [2, 77, 768]");
    EXPECT_EQ(error_of(sd15_unet_forward(*file_, sample, 1.0f, filled({1, 77, 1024}, 0.0f))),
              "SD1.5 UNet context must be [1, 77, 768], got [1, 77, 1024]");
    EXPECT_EQ(error_of(sd15_unet_forward(*file_, sample, NAN, ctx1)), "timestep must be finite");
    // 16x8 is accepted: H and W are tested separately.
    auto wide = sd15_unet_forward(*file_, filled({1, 4, 16, 8}, 0.25f), 10.0f, ctx1);
    ASSERT_TRUE(wide.has_value()) << wide.error().long_form();
    EXPECT_EQ(wide->shape, (Shape{1, 4, 16, 8}));
}

// The suite's weights minus one norm weight deep in the network; the forward pass must stop and
// name exactly that tensor.
TEST_F(ReducedUnet, MissingWeightIsNamed) {
    std::vector<test::WeightSpec> specs;
    for (const auto& s : *specs_)
        if (s.name != "down_blocks.2.resnets.1.norm1.weight") specs.push_back(s);
    test::write_random_f16(*dir_ / "broken.safetensors", specs, 77);
    const SafeTensorsFile broken = open_file(*dir_ / "broken.safetensors");
    EXPECT_EQ(error_of(sd15_unet_forward(broken, filled({1, 4, 8, 8}, 0.5f), 1.0f, filled({1, 77, 768}, 0.1f))),
              "tensor not found: down_blocks.2.resnets.1.norm1.weight");
}

TEST_F(ReducedUnet, SameBitsAtOneAndManyThreadsAndAcrossCalls) {
    const Tensor sample = test::random_input({2, 4, 16, 16}, 3, 1.5f);
    const Tensor ctx = test::random_input({2, 77, 768}, 4);
    // Starts as a failure so it can be assigned inside the scope below, which holds the one-thread
    // limit only for that call.
    Result<Tensor> one = fail("not run");
    {
        ScopedThreadLimit limit(1);
        one = sd15_unet_forward(*file_, sample, 501.0f, ctx);
    }
    ASSERT_TRUE(one.has_value()) << one.error().long_form();
    // Runs with the default thread count, twice, so both the thread count and repeated calls on
    // the same inputs are shown not to change a single bit.
    const Result<Tensor> many = sd15_unet_forward(*file_, sample, 501.0f, ctx);
    const Result<Tensor> again = sd15_unet_forward(*file_, sample, 501.0f, ctx);
    ASSERT_TRUE(many.has_value() && again.has_value());
    ASSERT_EQ(one->data.size(), many->data.size());
    for (std::size_t i = 0; i < one->data.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(one->data[i]), std::bit_cast<std::uint32_t>(many->data[i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(again->data[i]), std::bit_cast<std::uint32_t>(many->data[i])) << i;
    }
    // The two batch rows share the timestep but not the inputs.
    EXPECT_NE(std::vector<float>(many->data.begin(), many->data.begin() + 1024),
              std::vector<float>(many->data.begin() + 1024, many->data.end()));
}

TEST_F(ReducedUnet, ScalarAndVectorKernelsGiveTheSameBits) {
    // The whole pass through both builds of every kernel it uses: the
    // blocked products at 8, 16 and 32 lanes, the F16 widening, the softmax
    // and activation exponentials.
    const std::vector<KernelVariant> variants = available_kernel_variants();
    // Fewer than two variants means there is nothing to compare against, so the test is skipped.
    if (variants.size() < 2) GTEST_SKIP() << "no vector build on this processor";
    const Tensor sample = test::random_input({1, 4, 16, 16}, 5, 1.5f);
    const Tensor ctx = test::random_input({1, 77, 768}, 6);
    std::vector<std::vector<float>> outs;
    for (KernelVariant v : variants) {
        // Selects the kernel build for this pass only; it is restored when the scope ends at each
        // iteration.
        ScopedKernelVariant scoped(v);
        const Result<Tensor> out = sd15_unet_forward(*file_, sample, 281.0f, ctx);
        ASSERT_TRUE(out.has_value()) << out.error().long_form();
        outs.push_back(out->data);
    }
    // Only the first two variants' outputs are compared with each other, bit for bit.
    ASSERT_EQ(outs[0].size(), outs[1].size());
    for (std::size_t i = 0; i < outs[0].size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(outs[0][i]), std::bit_cast<std::uint32_t>(outs[1][i])) << i;
}

}  // namespace
}  // namespace velmor
