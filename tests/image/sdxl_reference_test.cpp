// The SDXL text encoders, the UNet's add embedding and spatial transformer,
// and a reduced-width SDXL UNet of full depth, on small random-weight
// instances against the float64 numpy reference (reference_sd.py), plus the
// messages of the encoders and the UNet's input checks.
//
// Bounds as in blocks_reference_test.cpp: one block below 1e-5 of the
// output's largest value, a whole network below 1e-4; sinusoids of large
// time values carry the f32 rounding of their angles (1024 * 2^-24 ~ 6e-5).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/parallel.h"
#include "image/sdxl_clip.h"
#include "image/sdxl_unet.h"
#include "image/spatial_transformer.h"
#include "numpy_reference.h"
#include "sd_fixture.h"
#include "support/image_pack_writer.h"
#include "support/process.h"

namespace velmor {
namespace {

using test::open_file;

using test::RefCase;

// Bounds on test::relative_error: kBlockBound for one transformer block, kNetworkBound for whole
// encoders and the UNet.
constexpr double kBlockBound = 1e-5;
constexpr double kNetworkBound = 1e-4;

// Renders the 77 token ids as a JSON array for the reference's params string.
std::string ids_json(const std::array<std::uint32_t, 77>& ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
    return s + "]";
}

// Fills all 77 slots with fill and then overwrites the first ones with head, so ids_with({49406,
// 320}, 49407) gives 49406, 320 and then 75 copies of 49407.
std::array<std::uint32_t, 77> ids_with(std::vector<std::uint32_t> head, std::uint32_t fill) {
    std::array<std::uint32_t, 77> ids;
    ids.fill(fill);
    std::copy(head.begin(), head.end(), ids.begin());
    return ids;
}

// std::to_string prints six decimals, so 1024 becomes 1024.000000, which is still a JSON number.
std::string time_ids_json(std::span<const float, 6> ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < 6; ++i) s += (i ? "," : "") + std::to_string(ids[i]);
    return s + "]";
}

// Two activations, three token layouts and two layer counts make 12 configurations. Each adds a
// hidden-state entry and a pooled entry to both refs and ours, and all 24 are checked in one
// reference run.
TEST(SdxlClipReference, PenultimateStatesAndPooledProjection) {
    test::TempDir dir;
    // Width 64 in 4 heads, 3 layers, a 48-wide projection, the full vocabulary
    // (the end-of-text id must be a valid token).
    const auto path = dir / "clip.safetensors";
    test::write_random_f16(path, test::specs_of(test::clip_encoder_tensors({64, 3, 256, 49408, 48})), 41);
    const SafeTensorsFile file = open_file(path);
    // The three layouts put the first end-of-text id at index 3, only at the last slot 76, and
    // nowhere, which moves the position the pooled output is taken from.
    const auto eot_at_3 = ids_with({49406, 320, 1000, 49407}, 49407);
    const auto eot_last = [] {
        auto ids = ids_with({49406, 5, 6}, 7);
        ids[76] = 49407;
        return ids;
    }();
    const auto no_eot = ids_with({49406, 11, 12}, 13);

    std::vector<RefCase> refs;
    std::vector<std::pair<std::string, std::vector<float>>> ours;
    int n = 0;
    for (bool use_gelu : {false, true}) {
        for (const auto* ids : {&eot_at_3, &eot_last, &no_eot}) {
            for (std::uint64_t layers : {1u, 3u}) {
                // One weight file written with three layers serves both layer counts.
                const ClipEncoderShape spec{64, 4, layers, 49408, use_gelu};
                const std::string params = R"({"heads": 4, "layers": )" + std::to_string(layers) +
                                           R"(, "gelu": )" + (use_gelu ? "true" : "false") + R"(, "ids": )" +
                                           ids_json(*ids) + "}";
                const std::string name = "c" + std::to_string(n++);
                auto pen = clip_encode_penultimate(file, *ids, spec);
                ASSERT_TRUE(pen.has_value()) << pen.error().long_form();
                EXPECT_EQ(pen->hidden.shape, (Shape{1, 77, 64}));
                // The penultimate result's copy holds the same values as its hidden states.
                EXPECT_EQ(pen->hidden.data, pen->copy.data);
                auto proj = clip_encode_with_projection(file, *ids, spec);
                ASSERT_TRUE(proj.has_value()) << proj.error().long_form();
                // The projection path must reproduce the penultimate hidden states exactly and add
                // a 48-wide pooled vector.
                EXPECT_EQ(proj->hidden.data, pen->hidden.data);
                EXPECT_EQ(proj->pooled.size(), 48u);
                // Entries carry no input tensors: the reference reads the weights from path and
                // the ids from params.
                refs.push_back({name + "h", "clip_penultimate", path.string(), "", params, {}});
                refs.push_back({name + "p", "clip_pooled", path.string(), "", params, {}});
                ours.emplace_back(name + "h", pen->hidden.data);
                ours.emplace_back(name + "p", proj->pooled);
            }
        }
    }
    {
        // The same bits on one thread.
        ScopedThreadLimit one(1);
        const ClipEncoderShape spec{64, 4, 3, 49408, true};
        // The last configuration (GELU, no end-of-text, 3 layers) is rerun on one thread. Its
        // pooled vector, the last entry of ours, must match bit for bit.
        EXPECT_EQ(clip_encode_with_projection(file, no_eot, spec)->pooled, ours[ours.size() - 1].second);
    }
    // One reference run covers every entry and returns values keyed by entry name.
    const auto expected = test::run_numpy_reference(dir.path(), refs);
    for (const auto& [name, values] : ours) {
        const double err = test::relative_error(values, expected.at(name));
        EXPECT_LT(err, kNetworkBound) << name;
    }
}

TEST(SdxlClip, PooledPositionAndMessages) {
    // The first end-of-text id decides: the one at index 2, not the one at 3.
    EXPECT_EQ(clip_pooled_position(ids_with({49406, 320, 49407, 49407}, 0)), 2u);
    auto last = ids_with({49406}, 5);
    last[76] = 49407;
    EXPECT_EQ(clip_pooled_position(last), 76u);
    // Without any end-of-text id the last slot, 76, is used.
    EXPECT_EQ(clip_pooled_position(ids_with({49406}, 5)), 76u);

    test::TempDir dir;
    // The second encoder at full size (sparse, zero weights) whose first
    // q_proj yields 768 outputs.
    test::PackWeights w{test::clip_encoder_tensors({1280, 32, 5120, 49408, 1280}), std::nullopt};
    // Shrinking only the first q_proj to 768 outputs makes the query narrower than the 1280 width,
    // so the head split fails on [1, 77, 768].
    w.reshape("text_model.encoder.layers.0.self_attn.q_proj.weight", {768, 1280});
    w.reshape("text_model.encoder.layers.0.self_attn.q_proj.bias", {768});
    test::write_sparse_safetensors(dir / "te2.safetensors", w);
    const SafeTensorsFile te2 = open_file(dir / "te2.safetensors");
    const auto ids = ids_with({49406, 49407}, 49407);
    EXPECT_EQ(clip_encode_penultimate(te2, ids, text_encoder_2_shape).error().long_form(),
              "CLIP head split requires [1, 77, 1280], got [1, 77, 768]");
    auto bad = ids;
    // 49408 equals the vocabulary size, one past the last valid id 49407.
    bad[5] = 49408;
    EXPECT_EQ(clip_encode_penultimate(te2, bad, text_encoder_2_shape).error().long_form(),
              "CLIP token ID 49408 is outside the 49408-entry vocabulary");
    // The layer count is checked after the embedding.
    const ClipEncoderShape no_layers{1280, 20, 0, 49408, true};
    EXPECT_EQ(clip_encode_penultimate(te2, ids, no_layers).error().long_form(),
              "CLIP encoder shape must have at least one layer");
    EXPECT_EQ(clip_encode_penultimate(te2, bad, no_layers).error().long_form(),
              "CLIP token ID 49408 is outside the 49408-entry vocabulary");

    // A small encoder: an F32 projection is converted; a projection whose
    // width is not the hidden width fails in the linear layer.
    test::PackWeights small{test::clip_encoder_tensors({64, 1, 128, 49408, 48}), std::nullopt};
    // The projection stored as F32 instead of f16 must still load; with zero weights the pooled
    // output is 48 zeros.
    small.retype("text_projection.weight", "F32");
    test::write_sparse_safetensors(dir / "small.safetensors", small);
    const ClipEncoderShape spec{64, 4, 1, 49408, false};
    auto pooled = clip_encode_with_projection(open_file(dir / "small.safetensors"), ids, spec);
    ASSERT_TRUE(pooled.has_value()) << pooled.error().long_form();
    EXPECT_EQ(pooled->pooled, std::vector<float>(48, 0.0f));
    // A 32-wide projection input no longer matches the 64-wide hidden state.
    small.reshape("text_projection.weight", {48, 32});
    test::write_sparse_safetensors(dir / "narrow.safetensors", small);
    EXPECT_EQ(clip_encode_with_projection(open_file(dir / "narrow.safetensors"), ids, spec).error().long_form(),
              "linear input width 64 does not match weight width 32");
}

// The add-embedding input is the 1280 pooled values followed by one 256-wide sinusoid per time id,
// 1280 + 6 * 256 = 2816. The third and fourth ids, the crop offsets, start at 1280 + 2 * 256 =
// 1792.
TEST(SdxlUnetReference, AddEmbeddingInput) {
    test::TempDir dir;
    const Tensor pooled = test::random_input({1280}, 51, 1.0f);
    const std::array<float, 6> ids{1024.0f, 768.0f, 0.0f, 0.0f, 1024.0f, 896.0f};
    auto input = sdxl_add_embedding_input(pooled.data, ids);
    ASSERT_TRUE(input.has_value());
    ASSERT_EQ(input->size(), 2816u);
    EXPECT_TRUE(std::equal(pooled.data.begin(), pooled.data.end(), input->begin()));
    // The sinusoids of crop top and crop left (both 0): 128 ones, 128 zeros.
    for (std::size_t i = 1792; i < 2304; ++i) EXPECT_EQ((*input)[i], (i - 1792) % 256 < 128 ? 1.0f : 0.0f) << i;
    const auto expected = test::run_numpy_reference(
        dir.path(), {{"add", "sdxl_add_input", "", "", R"({"time_ids": )" + time_ids_json(ids) + "}",
                      {{"pooled", &pooled}}}});
    EXPECT_LT(test::relative_error(*input, expected.at("add")), 1e-4);

    std::array<float, 6> nan_ids = ids;
    // A NaN among the time ids is refused with the same message as a non-finite timestep.
    nan_ids[3] = std::nanf("");
    EXPECT_EQ(sdxl_add_embedding_input(pooled.data, nan_ids).error().long_form(), "timestep must be finite");
}

TEST(SdxlUnetReference, TransformerWithSeveralBlocks) {
    test::TempDir dir;
    std::vector<test::WeightSpec> specs;
    // Two blocks of 64 channels in 4 heads over a 2048-wide context.
    for (const auto& t : test::sdxl_unet_tensors({{32, 64, 64}, 64, 2048})) {
        // rfind with position 0 is a prefix test, keeping only the tensors of level 1's first
        // attention block, whose width is 64.
        if (t.name.rfind("down_blocks.1.attentions.0.", 0) == 0) specs.push_back({t.name, t.shape});
    }
    const auto path = dir / "st.safetensors";
    test::write_random_f16(path, specs, 61);
    const SafeTensorsFile file = open_file(path);
    const Tensor x = test::random_input({1, 64, 4, 3}, 62, 2.0f);
    const Tensor ctx = test::random_input({1, 77, 2048}, 63, 1.0f);
    // The last two arguments ask for 2 transformer blocks of 4 heads, matching the reference
    // params.
    auto ours = sdxl_spatial_transformer(file, x, ctx, "down_blocks.1.attentions.0", 2, 4);
    ASSERT_TRUE(ours.has_value()) << ours.error().long_form();
    const auto expected = test::run_numpy_reference(
        dir.path(), {{"st", "sdxl_transformer", path.string(), "down_blocks.1.attentions.0",
                      R"({"layers": 2, "heads": 4})", {{"x", &x}, {"context", &ctx}}}});
    EXPECT_LT(test::relative_error(ours->data, expected.at("st")), kBlockBound);

    // The same bits on one thread.
    ScopedThreadLimit one(1);
    auto single = sdxl_spatial_transformer(file, x, ctx, "down_blocks.1.attentions.0", 2, 4);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(std::memcmp(single->data.data(), ours->data.data(), ours->data.size() * sizeof(float)), 0);
}

// Widths that keep every level's group norm (32 groups) and head split
// (10 and 20 heads) whole at the smallest cost: 32, 160, 160 channels and a
// 64-wide time embedding.
const test::SdxlUnetWidths kReduced{{32, 160, 160}, 64, 2048};

TEST(SdxlUnetReference, ReducedUnetMatchesFloat64) {
    test::TempDir dir;
    const auto path = dir / "unet.safetensors";
    test::write_random_f16(path, test::specs_of(test::sdxl_unet_tensors(kReduced)), 71);
    const SafeTensorsFile file = open_file(path);
    // H = 8 and W = 16 are both divisible by 8, and 958 is the first timestep of the 30-step Euler
    // schedule.
    const Tensor sample = test::random_input({1, 4, 8, 16}, 72, 1.5f);
    const Tensor ctx = test::random_input({1, 77, 2048}, 73, 1.0f);
    const Tensor pooled = test::random_input({1280}, 74, 1.0f);
    const std::array<float, 6> ids{64.0f, 128.0f, 0.0f, 0.0f, 64.0f, 128.0f};
    auto eps = sdxl_unet_forward(file, sample, 958.0f, ctx, pooled.data, ids);
    ASSERT_TRUE(eps.has_value()) << eps.error().long_form();
    EXPECT_EQ(eps->shape, sample.shape);
    const auto expected = test::run_numpy_reference(
        dir.path(), {{"unet", "sdxl_unet", path.string(), "", R"({"t": 958.0, "time_ids": )" + time_ids_json(ids) + "}",
                      {{"sample", &sample}, {"context", &ctx}, {"pooled", &pooled}}}});
    const double err = test::relative_error(eps->data, expected.at("unet"));
    EXPECT_LT(err, kNetworkBound);
    // RecordProperty stores the measured error in the test report.
    RecordProperty("unet", std::to_string(err));
}

// Each case breaks one check while a later one would fail too, pinning the order: rank, sample
// shape, context, then pooled length. The 3-channel sample with short pooled reports the sample,
// and the 768-wide context with short pooled reports the context. The expected context batch
// follows the sample's batch.
TEST(SdxlUnet, InputChecksInOrder) {
    test::TempDir dir;
    test::PackWeights w{test::sdxl_unet_tensors(kReduced), std::nullopt};
    // Sparse zero weights keep the full-depth file small; only shapes matter here.
    test::write_sparse_safetensors(dir / "unet.safetensors", w);
    const SafeTensorsFile file = open_file(dir / "unet.safetensors");
    const std::array<float, 6> ids{1024.0f, 1024.0f, 0.0f, 0.0f, 1024.0f, 1024.0f};
    const std::vector<float> pooled(1280, 0.0f), short_pooled(768, 0.0f);
    const auto zeros = [](Shape s) { return *Tensor::zeros(std::move(s)); };
    const Tensor ctx1 = zeros({1, 77, 2048});
    struct Case {
        Tensor sample, context;
        const std::vector<float>* pooled;
        std::string message;
    } cases[] = {
        {zeros({4, 8, 8}), ctx1, &pooled, "SDXL UNet sample must be NCHW"},
        {zeros({1, 4, 100, 128}), ctx1, &pooled,
         "SDXL UNet sample must be [B, 4, H, W] with H/W divisible by 8, got [1, 4, 100, 128]"},
        {zeros({1, 3, 8, 8}), ctx1, &short_pooled,
         "SDXL UNet sample must be [B, 4, H, W] with H/W divisible by 8, got [1, 3, 8, 8]"},
        {zeros({1, 4, 8, 8}), zeros({1, 77, 768}), &short_pooled,
         "SDXL UNet context must be [1, 77, 2048], got [1, 77, 768]"},
        {zeros({2, 4, 8, 8}), ctx1, &pooled, "SDXL UNet context must be [2, 77, 2048], got [1, 77, 2048]"},
        {zeros({1, 4, 8, 8}), ctx1, &short_pooled, "SDXL pooled text embedding must have 1280 elements, got 768"},
        // Batch 2 passes the checks and meets the batch-1 add embedding.
        {zeros({2, 4, 8, 8}), zeros({2, 77, 2048}), &pooled, "add shape mismatch: [2, 64] vs [1, 64]"},
    };
    for (const Case& c : cases) {
        auto r = sdxl_unet_forward(file, c.sample, 999.0f, c.context, *c.pooled, ids);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().long_form(), c.message);
    }
    // A NaN time id and an infinite timestep give the same message.
    std::array<float, 6> nan_ids = ids;
    nan_ids[5] = std::nanf("");
    EXPECT_EQ(sdxl_unet_forward(file, zeros({1, 4, 8, 8}), 1.0f, ctx1, pooled, nan_ids).error().long_form(),
              "timestep must be finite");
    EXPECT_EQ(sdxl_unet_forward(file, zeros({1, 4, 8, 8}), INFINITY, ctx1, pooled, ids).error().long_form(),
              "timestep must be finite");
}

// Each case rebuilds the full weight set, removes or reshapes one tensor deep in the network and
// rewrites the same file. The forward pass must then return that mismatch as an error.
TEST(SdxlUnet, TensorsThatDoNotFitEndInErrorValues) {
    test::TempDir dir;
    const Tensor sample = *Tensor::zeros({1, 4, 8, 8});
    const Tensor ctx = *Tensor::zeros({1, 77, 2048});
    const std::vector<float> pooled(1280, 0.0f);
    const std::array<float, 6> ids{64.0f, 64.0f, 0.0f, 0.0f, 64.0f, 64.0f};
    struct Case {
        const char* tensor;
        std::vector<std::uint64_t> shape;  // empty: removed
        std::string message;
    } cases[] = {
        {"up_blocks.0.attentions.2.transformer_blocks.9.ff.net.2.weight", {},
         "tensor not found: up_blocks.0.attentions.2.transformer_blocks.9.ff.net.2.weight"},
        {"mid_block.attentions.0.transformer_blocks.4.attn2.to_k.weight", {160, 768},
         "linear input width 2048 does not match weight width 768"},
        {"up_blocks.2.resnets.0.conv1.weight", {32, 64, 3, 3},
         "conv2d weight has 64 input channels per group, expected 192"},
        {"add_embedding.linear_1.weight", {64, 2048}, "linear input width 2816 does not match weight width 2048"},
    };
    for (const Case& c : cases) {
        test::PackWeights w{test::sdxl_unet_tensors(kReduced), std::nullopt};
        if (c.shape.empty()) {
            w.remove(c.tensor);
        } else {
            w.reshape(c.tensor, c.shape);
        }
        const auto path = dir / "unet.safetensors";
        test::write_sparse_safetensors(path, w);
        // Errors from deep layers surface unchanged: a 768-wide to_k meets the 2048-wide context,
        // the up-block conv1 expects 192 input channels, and add_embedding expects 2816 inputs.
        auto r = sdxl_unet_forward(open_file(path), sample, 500.0f, ctx, pooled, ids);
        ASSERT_FALSE(r.has_value()) << c.tensor;
        EXPECT_EQ(r.error().long_form(), c.message);
    }
}

}  // namespace
}  // namespace velmor
