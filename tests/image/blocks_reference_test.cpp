// The UNet and VAE building blocks on small random-weight instances against
// the float64 numpy reference (reference_sd.py), written independently from
// the published SD1.5 architecture.
//
// Bounds: each output is a chain of f32 sums of at most a few thousand terms
// (3x3 convolutions over up to 128 channels, 768-wide context projections)
// with normalisations in between. Rounding errors of such sums grow like
// sqrt(K) * 2^-24 relative to the terms' magnitude for random data, about
// 1e-6 here; one block stays well below 1e-5 of the output's largest value,
// and a whole UNet or decoder (about 60 such layers in sequence, each able to
// pass its input's error on) below 1e-4. The time embedding is the exception:
// its angles f * t are f32 products (as the embedding is defined), so at
// t = 951 each angle carries up to 951 * 2^-24 ~ 6e-5 of rounding, which the
// float64 reference does not have.
#include <gtest/gtest.h>

#include "image/spatial_transformer.h"
#include "image/sd_unet.h"
#include "image/sd_vae.h"
#include "image/unet_blocks.h"
#include "numpy_reference.h"
#include "sd_fixture.h"
#include "support/process.h"

namespace velmor {
namespace {

using test::open_file;

using test::RefCase;

constexpr double kBlockBound = 1e-5;
constexpr double kNetworkBound = 1e-4;

std::vector<float> value_or_fail(Result<Tensor> r, const std::string& what) {
    EXPECT_TRUE(r.has_value()) << what << ": " << r.error().long_form();
    return r ? std::move(r->data) : std::vector<float>{};
}

TEST(BlocksReference, EachBlockMatchesFloat64) {
    test::TempDir dir;
    std::vector<test::WeightSpec> specs;
    specs.push_back({"time_embedding.linear_1.weight", {64, 320}});
    specs.push_back({"time_embedding.linear_1.bias", {64}});
    specs.push_back({"time_embedding.linear_2.weight", {64, 64}});
    specs.push_back({"time_embedding.linear_2.bias", {64}});
    test::add_resnet_specs(specs, "res_short", 32, 64, 64);
    test::add_resnet_specs(specs, "res_plain", 64, 64, 64);
    test::add_transformer_specs(specs, "st", 64, 768);
    specs.push_back({"down_blocks.0.downsamplers.0.conv.weight", {32, 32, 3, 3}});
    specs.push_back({"down_blocks.0.downsamplers.0.conv.bias", {32}});
    specs.push_back({"up_blocks.1.upsamplers.0.conv.weight", {32, 32, 3, 3}});
    specs.push_back({"up_blocks.1.upsamplers.0.conv.bias", {32}});
    test::add_resnet_specs(specs, "vres", 64, 32, 0);
    test::add_vae_attention_specs(specs, "vattn", 64);
    // The SDXL form: linear projections, two transformer blocks, 4 heads, a
    // 96-wide context.
    specs.push_back({"xl.norm.weight", {64}});
    specs.push_back({"xl.norm.bias", {64}});
    for (const char* proj : {"xl.proj_in", "xl.proj_out"}) {
        specs.push_back({std::string(proj) + ".weight", {64, 64}});
        specs.push_back({std::string(proj) + ".bias", {64}});
    }
    for (int b = 0; b < 2; ++b) {
        std::vector<test::WeightSpec> block;
        test::add_transformer_specs(block, "tmp", 64, 96);
        const std::string tb = "tmp.transformer_blocks.0";
        for (auto& w : block)
            if (w.name.rfind(tb, 0) == 0)
                specs.push_back({"xl.transformer_blocks." + std::to_string(b) + w.name.substr(tb.size()), w.shape});
    }
    const auto path = dir / "blocks.safetensors";
    test::write_random_f16(path, specs, 11);
    const SafeTensorsFile file = open_file(path);

    const Tensor x32 = test::random_input({2, 32, 6, 5}, 1, 2.0f);
    const Tensor x64 = test::random_input({2, 64, 6, 5}, 2, 2.0f);
    const Tensor temb = test::random_input({2, 64}, 3, 2.0f);
    const Tensor ctx = test::random_input({2, 77, 768}, 4, 1.0f);
    const Tensor seq = test::random_input({2, 9, 64}, 5, 1.0f);
    // Inputs whose group variance (about 8e-6) is of the order of the norm
    // epsilons, so that a wrong epsilon shows.
    const Tensor tiny32 = test::random_input({1, 32, 4, 4}, 6, 0.005f);
    const Tensor tiny64 = test::random_input({1, 64, 4, 4}, 7, 0.005f);
    const Tensor temb1 = test::random_input({1, 64}, 8, 2.0f);
    const Tensor ctx1 = test::random_input({1, 77, 768}, 9, 1.0f);
    const Tensor ctx96 = test::random_input({2, 77, 96}, 10, 1.0f);
    const std::string f = path.string();

    struct Ours {
        RefCase ref;
        std::vector<float> values;
        double bound = kBlockBound;
    };
    std::vector<Ours> cases;
    cases.push_back({{"temb", "time_net", f, "", R"({"t": 951.0, "batch": 2})", {}},
                     value_or_fail(unet_time_embedding(file, 951.0f, 2), "time embedding"), 1e-4});
    cases.push_back({{"res_short", "resnet", f, "res_short", "{}", {{"x", &x32}, {"temb", &temb}}},
                     value_or_fail(unet_resnet_block(file, x32, temb, "res_short"), "resnet")});
    cases.push_back({{"res_plain", "resnet", f, "res_plain", "{}", {{"x", &x64}, {"temb", &temb}}},
                     value_or_fail(unet_resnet_block(file, x64, temb, "res_plain"), "resnet")});
    cases.push_back({{"res_tiny", "resnet", f, "res_short", "{}", {{"x", &tiny32}, {"temb", &temb1}}},
                     value_or_fail(unet_resnet_block(file, tiny32, temb1, "res_short"), "resnet")});
    cases.push_back({{"st_tiny", "transformer", f, "st", "{}", {{"x", &tiny64}, {"context", &ctx1}}},
                     value_or_fail(spatial_transformer(file, tiny64, ctx1, "st"), "transformer")});
    cases.push_back({{"vres_tiny", "vae_resnet", f, "vres", "{}", {{"x", &tiny64}}},
                     value_or_fail(vae_resnet_block(file, tiny64, "vres"), "vae resnet")});
    cases.push_back({{"st", "transformer", f, "st", "{}", {{"x", &x64}, {"context", &ctx}}},
                     value_or_fail(spatial_transformer(file, x64, ctx, "st"), "transformer")});
    cases.push_back({{"sdxl_st", "sdxl_transformer", f, "xl", R"({"layers": 2, "heads": 4})",
                      {{"x", &x64}, {"context", &ctx96}}},
                     value_or_fail(sdxl_spatial_transformer(file, x64, ctx96, "xl", 2, 4), "sdxl transformer")});
    cases.push_back({{"geglu", "geglu", f, "st.transformer_blocks.0.ff", "{}", {{"x", &seq}}},
                     value_or_fail(geglu_feed_forward(file, seq, "st.transformer_blocks.0.ff"), "geglu")});
    cases.push_back({{"down", "downsample", f, "down_blocks.0.downsamplers.0.conv", "{}", {{"x", &x32}}},
                     value_or_fail(unet_downsample(file, x32, 0), "downsample")});
    cases.push_back({{"up", "upsample", f, "up_blocks.1.upsamplers.0.conv", "{}", {{"x", &x32}}},
                     value_or_fail(unet_upsample(file, x32, 1), "upsample")});
    cases.push_back({{"vres", "vae_resnet", f, "vres", "{}", {{"x", &x64}}},
                     value_or_fail(vae_resnet_block(file, x64, "vres"), "vae resnet")});
    cases.push_back({{"vattn", "vae_attention", f, "vattn", "{}", {{"x", &x64}}},
                     value_or_fail(vae_attention_block(file, x64, "vattn"), "vae attention")});

    std::vector<RefCase> refs;
    for (const auto& c : cases) refs.push_back(c.ref);
    const auto expected = test::run_numpy_reference(dir.path(), refs);
    for (const auto& c : cases) {
        const double err = test::relative_error(c.values, expected.at(c.ref.name));
        EXPECT_LT(err, c.bound) << c.ref.name;
        RecordProperty(c.ref.name, std::to_string(err));
    }
}

TEST(BlocksReference, ReducedUnetAndDecoderMatchFloat64) {
    test::TempDir dir;
    test::UnetWidths uw;
    uw.blocks = {32, 64, 64, 64};
    uw.time_embed = 64;
    const auto unet_path = dir / "unet.safetensors";
    test::write_random_f16(unet_path, test::unet_weight_specs(uw), 21);
    test::VaeWidths vw;
    vw.blocks = {32, 32, 64, 64};
    const auto vae_path = dir / "vae.safetensors";
    test::write_random_f16(vae_path, test::vae_weight_specs(vw), 22);
    const SafeTensorsFile unet = open_file(unet_path);
    const SafeTensorsFile vae = open_file(vae_path);

    const Tensor sample = test::random_input({2, 4, 16, 8}, 31, 1.5f);
    const Tensor ctx = test::random_input({2, 77, 768}, 32, 1.0f);
    const Tensor latents = test::random_input({1, 4, 6, 5}, 33, 1.5f);
    const std::vector<float> eps = value_or_fail(sd15_unet_forward(unet, sample, 951.0f, ctx), "unet");
    const std::vector<float> image = value_or_fail(vae_decoder_forward(vae, latents), "vae");

    const auto expected = test::run_numpy_reference(
        dir.path(), {{"unet", "unet", unet_path.string(), "", R"({"t": 951.0})", {{"sample", &sample}, {"context", &ctx}}},
                     {"vae", "vae_decoder", vae_path.string(), "", "{}", {{"x", &latents}}}});
    EXPECT_EQ(eps.size(), sample.size());
    EXPECT_EQ(image.size(), 3u * 48 * 40);
    const double unet_err = test::relative_error(eps, expected.at("unet"));
    const double vae_err = test::relative_error(image, expected.at("vae"));
    EXPECT_LT(unet_err, kNetworkBound);
    EXPECT_LT(vae_err, kNetworkBound);
    RecordProperty("unet", std::to_string(unet_err));
    RecordProperty("vae", std::to_string(vae_err));
}

}  // namespace
}  // namespace velmor
