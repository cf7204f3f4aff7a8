// The SDXL pipeline's own pieces in process: the request checks in order,
// the size conditioning, the initial latents (noise times the first sigma
// itself), the joined context, and the latent decode with its scale and its
// non-finite check on a sparse pack whose VAE output bias is chosen.
#include "image/sdxl_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "image/sd_noise.h"
#include "image/sdxl_scheduler.h"
#include "support/image_pack_writer.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor {
namespace {

// Every case sets all four fields, so a request that breaks several rules shows which check runs
// first. The blank prompt with zero steps, zero resolution and NaN guidance reports only the
// prompt. Steps 0, resolution 7 and guidance 31 reports steps. Steps 20, resolution 7 and guidance
// 31 reports guidance. So the order is prompt, steps, guidance, resolution.
TEST(SdxlRequestChecks, MessagesInOrder) {
    struct Case {
        const char* prompt;
        std::uint64_t steps, resolution;
        float guidance;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"cat", 20, 1024, 5.0f, nullptr},
        {"cat", 1, 8, 0.0f, nullptr},
        {"cat", 100, 1000, 30.0f, nullptr},  // a multiple of 8 passes here
        {" \n\t", 0, 0, NAN, "generation prompt cannot be empty"},
        {"cat", 0, 7, 31.0f, "generation steps must be between 1 and 100"},
        {"cat", 101, 1024, 5.0f, "generation steps must be between 1 and 100"},
        {"cat", 20, 7, 31.0f, "guidance scale must be finite and between 0 and 30"},
        {"cat", 20, 1024, -0.0001f, "guidance scale must be finite and between 0 and 30"},
        {"cat", 20, 1024, INFINITY, "guidance scale must be finite and between 0 and 30"},
        {"cat", 20, 0, 5.0f, "resolution must be a non-zero multiple of 8"},
        {"cat", 20, 1020, 5.0f, "resolution must be a non-zero multiple of 8"},
        {"cat", 20, 7, 5.0f, "resolution must be a non-zero multiple of 8"},
    };
    for (const Case& c : cases) {
        SdxlRequest r;
        r.prompt = c.prompt;
        r.steps = c.steps;
        r.resolution = c.resolution;
        r.guidance = c.guidance;
        const Status s = check_sdxl_request(r);
        if (c.message) {
            // ASSERT_FALSE ends the test before error() would be read from a result that holds a
            // value.
            ASSERT_FALSE(s.has_value()) << c.message;
            EXPECT_EQ(s.error().long_form(), c.message);
        } else {
            // The streamed message is only evaluated when the expectation fails, that is, when s
            // holds an error.
            EXPECT_TRUE(s.has_value()) << s.error().long_form();
        }
    }
    // A default-constructed request carries 20 steps, resolution 1024 and guidance 5, the values
    // of the first accepted case.
    const SdxlRequest defaults;
    EXPECT_EQ(defaults.steps, 20u);
    EXPECT_EQ(defaults.resolution, 1024u);
    EXPECT_EQ(defaults.guidance, 5.0f);
}

TEST(SdxlPipelinePieces, TimeIdsAndInitialLatents) {
    // The six conditioning values are the size twice, two zero crop offsets, then the size twice
    // again.
    EXPECT_EQ(sdxl_time_ids(1024), (std::array<float, 6>{1024, 1024, 0, 0, 1024, 1024}));
    EXPECT_EQ(sdxl_time_ids(64), (std::array<float, 6>{64, 64, 0, 0, 64, 64}));

    const SdxlEulerScheduler s = sdxl_euler_new(30).value();
    const float sigma0 = euler_initial_sigma(s);
    // A 64-pixel image gives 8x8 latents in 4 channels, 256 values, and each must equal the same
    // seed's Gaussian noise times sigma0 bit for bit.
    const std::vector<float> latents = sdxl_initial_latents(42, 64, sigma0);
    const std::vector<float> noise = gaussian_noise(42, 4 * 8 * 8);
    ASSERT_EQ(latents.size(), noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i) EXPECT_EQ(latents[i], noise[i] * sigma0) << i;
    // 1024 pixels: 128x128 latents.
    EXPECT_EQ(sdxl_initial_latents(0, 1024, 1.0f).size(), 4u * 128 * 128);
    EXPECT_NE(sdxl_initial_latents(43, 64, sigma0), latents);
}

TEST(SdxlPipelinePieces, ContextJoinsRowsAndChecksLeadingDimensions) {
    std::vector<float> a(2 * 3), b(2 * 2);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 100.0f + static_cast<float>(i);
    const Tensor h1 = *Tensor::create({1, 2, 3}, a), h2 = *Tensor::create({1, 2, 2}, b);
    const Tensor joined = sdxl_join_context(h1, h2).value();
    EXPECT_EQ(joined.shape, (Shape{1, 2, 5}));
    // Rows are joined along the last dimension: row 0 is h1's 0, 1, 2 followed by h2's 100, 101,
    // and row 1 is 3, 4, 5 followed by 102, 103.
    EXPECT_EQ(joined.data, (std::vector<float>{0, 1, 2, 100, 101, 3, 4, 5, 102, 103}));
    const Tensor h3 = *Tensor::create({1, 1, 4}, b);
    // Only the leading dimensions must agree; the message reports them, [1, 2] against [1, 1], not
    // the full shapes.
    EXPECT_EQ(sdxl_join_context(h1, h3).error().long_form(), "context concat shape mismatch: [1, 2] vs [1, 1]");
}

// A conforming pack whose VAE output bias is `bias` (everything else zero).
Result<SdxlPack> pack_with_vae_bias(const test::TempDir& dir, const std::vector<float>& bias) {
    test::ImagePackSpec spec = test::sdxl_pack_spec();
    // Only decoder.conv_out.bias changes, stored as f16, where 0.5, -0.25 and infinity are exact.
    spec.weights_of(test::kSdxlVaeFile).at("decoder.conv_out.bias").data = test::st_f16(bias);
    test::write_image_pack(dir / "pack", spec);
    return inspect_sdxl_pack((dir / "pack").string());
}

TEST(SdxlPipelinePieces, DecodeScalesAndChecksForNonFiniteValues) {
    test::TempDir dir;
    const SdxlPack pack = pack_with_vae_bias(dir, {0.5f, 0.0f, -0.25f}).value();
    const Tensor zeros = *Tensor::zeros({1, 4, 2, 3});
    // With zero latents and every other weight zero, each output pixel equals its channel's bias,
    // and the 2x3 latent grid comes out 8 times larger, 16x24.
    const Tensor image = decode_sdxl_latents(pack, zeros).value();
    EXPECT_EQ(image.shape, (Shape{1, 3, 16, 24}));
    // The first value lies in channel 0 and the last in channel 2, so they carry the biases 0.5
    // and -0.25.
    EXPECT_EQ(image.data.front(), 0.5f);
    EXPECT_EQ(image.data.back(), -0.25f);
    EXPECT_EQ(decode_sdxl_latents(pack, *Tensor::zeros({1, 3, 2, 2})).error().long_form(),
              "Stable Diffusion VAE latents must have shape [1, 4, H, W], got [1, 3, 2, 2]");

    test::TempDir dir2;
    // An infinite bias in channel 1 makes the decoded output non-finite, which must come back as
    // an error instead of an image.
    const SdxlPack broken = pack_with_vae_bias(dir2, {0.0f, INFINITY, 0.0f}).value();
    EXPECT_EQ(decode_sdxl_latents(broken, zeros).error().long_form(),
              "SDXL VAE decode produced non-finite output (a known fp16 instability in the base VAE weights \xE2\x80\x94 "
              "the 'sdxl-vae-fp16-fix' community weights avoid this)");
}

}  // namespace
}  // namespace velmor
