// The tiled VAE decode: tile ranges, blending weights, tile lines, the
// one-pass limit, the shape checks and the latent scaling of SD1.5.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "image/sd_vae.h"
#include "sd_fixture.h"
#include "support/process.h"

namespace velmor {
namespace {

using test::open_file;
using test::error_of;
using test::filled;

// Renders each tile as core_start..core_end/input_start..input_end followed by a space, so one
// string comparison checks all four bounds of every tile in order; an empty list gives an empty
// string.
std::string tiles_text(const std::vector<VaeTile>& tiles) {
    std::string s;
    for (const VaeTile& t : tiles)
        s += std::to_string(t.core_start) + ".." + std::to_string(t.core_end) + "/" + std::to_string(t.input_start) +
             ".." + std::to_string(t.input_end) + " ";
    return s;
}

TEST(VaeTiles, AxisRanges) {
    // The expected strings pin the rule: cores of 32 latent rows with a shorter last one, and an
    // input range reaching 4 rows past each core edge, clamped to 0 and n. For 100, the second
    // tile's core 32..64 reads 28..68.
    EXPECT_EQ(tiles_text(vae_axis_tiles(64)), "0..32/0..36 32..64/28..64 ");
    EXPECT_EQ(tiles_text(vae_axis_tiles(100)), "0..32/0..36 32..64/28..68 64..96/60..100 96..100/92..100 ");
    EXPECT_EQ(tiles_text(vae_axis_tiles(41)), "0..32/0..36 32..41/28..41 ");
    // A length of 32 fits in one core, so the input has no margin at all.
    EXPECT_EQ(tiles_text(vae_axis_tiles(32)), "0..32/0..32 ");
}

// H = 64: rows 0-223 tile 0 alone at 1; 224-255 tile 0 at 1 and tile 1
// ramping 0 .. 31/32; 256-287 tile 0 ramping 1 .. 1/32 and tile 1 at 1;
// 288-511 tile 1 alone.
TEST(VaeTiles, BlendWeightsOfTwoTiles) {
    // Each latent row becomes 8 pixel rows. Tile 0 reads latents 0..36, which is pixels 0..288,
    // and tile 1 reads latents 28..64, which is pixels 224..512.
    const auto tiles = vae_axis_tiles(64);
    const VaeTile &t0 = tiles[0], &t1 = tiles[1];
    for (std::uint64_t py = 0; py < 512; ++py) {
        const bool in0 = py < 288, in1 = py >= 224;
        const float w0 = in0 ? vae_blend_weight(t0, py, py) : 0.0f;
        // The second argument is the row inside the tile's own decode and the third is the row of
        // the whole image, so tile 1 gets py - 224. At py = 240 its weight is 16/32 = 0.5.
        const float w1 = in1 ? vae_blend_weight(t1, py - 224, py) : 0.0f;
        if (py < 224) {
            EXPECT_EQ(w0, 1.0f) << py;
        } else if (py < 256) {
            EXPECT_EQ(w0, 1.0f) << py;
            EXPECT_EQ(w1, static_cast<float>(py - 224) / 32.0f) << py;
        } else if (py < 288) {
            // At py = 256 this is 32/32 = 1, and at py = 287 it is 1/32, so tile 0's weight never
            // reaches 0 inside its own input.
            EXPECT_EQ(w0, static_cast<float>(288 - py) / 32.0f) << py;
            EXPECT_EQ(w1, 1.0f) << py;
        } else {
            EXPECT_EQ(w1, 1.0f) << py;
        }
    }
    EXPECT_EQ(vae_blend_weight(t0, 256, 256), 1.0f);
    EXPECT_EQ(vae_blend_weight(t0, 287, 287), 1.0f / 32.0f);
    // The first row of tile 1's margin has weight 0, so there tile 0 alone decides the pixel.
    EXPECT_EQ(vae_blend_weight(t1, 0, 224), 0.0f);
}

// A reduced decoder (32 channels everywhere).
class ReducedVae : public ::testing::Test {
protected:
    // Writes seeded random f16 weights for the reduced widths once for the whole suite and keeps
    // the opened file until TearDownTestSuite, so every test decodes with the same weights.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        test::VaeWidths w;
        w.blocks = {32, 32, 32, 32};
        test::write_random_f16(*dir_ / "vae.safetensors", test::vae_weight_specs(w), 99);
        file_ = new SafeTensorsFile(open_file(*dir_ / "vae.safetensors"));
    }
    static void TearDownTestSuite() {
        // The file is released before the directory it was opened from.
        delete file_;
        delete dir_;
    }
    static test::TempDir* dir_;
    static SafeTensorsFile* file_;
};
test::TempDir* ReducedVae::dir_ = nullptr;
SafeTensorsFile* ReducedVae::file_ = nullptr;

TEST_F(ReducedVae, FortyIsOnePassWithoutTileLines) {
    // 40 by 40 latents take the one-pass route: no tile lines on stderr, and 8 pixels per latent
    // give 320 by 320.
    const Tensor latents = test::random_input({1, 4, 40, 40}, 5);
    testing::internal::CaptureStderr();
    auto tiled = decode_vae_tiled(*file_, latents);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tiled.has_value()) << tiled.error().long_form();
    EXPECT_EQ(err, "");
    EXPECT_EQ(tiled->shape, (Shape{1, 3, 320, 320}));
    // The one-pass result must match the plain decoder bit for bit.
    EXPECT_EQ(tiled->data, vae_decoder_forward(*file_, latents)->data);
}

TEST_F(ReducedVae, FortyOneIsFourTilesBlendedInsideTheValueRange) {
    // 41 rows pass the one-pass limit. Once the decode is tiled, both axes are split, so the 40
    // columns become 0..32 and 32..40 as well.
    const Tensor latents = test::random_input({1, 4, 41, 40}, 6);
    testing::internal::CaptureStderr();
    auto tiled = decode_vae_tiled(*file_, latents);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tiled.has_value()) << tiled.error().long_form();
    // Tiles are reported one row band at a time, with the column varying fastest, and are numbered
    // from 1.
    EXPECT_EQ(err,
              "VAE tile 1/4: core=(0..32, 0..32) input=(0..36, 0..36)\n"
              "VAE tile 2/4: core=(0..32, 32..40) input=(0..36, 28..40)\n"
              "VAE tile 3/4: core=(32..41, 0..32) input=(28..41, 0..36)\n"
              "VAE tile 4/4: core=(32..41, 32..40) input=(28..41, 28..40)\n");
    // 41 and 40 latents times 8 give 328 by 320 pixels.
    ASSERT_EQ(tiled->shape, (Shape{1, 3, 328, 320}));

    // Where one tile alone covers a pixel (top-left interior), the result is
    // that tile's own decode, divided by its weight 1.
    auto window = [&](std::size_t y0, std::size_t y1, std::size_t x0, std::size_t x1) {
        // Copies the 4 channels of the latent window out of the [1, 4, 41, 40] layout and decodes
        // it alone, which gives what one tile decodes before blending.
        std::vector<float> v;
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t y = y0; y < y1; ++y)
                for (std::size_t x = x0; x < x1; ++x) v.push_back(latents.data[(c * 41 + y) * 40 + x]);
        return *vae_decoder_forward(*file_, *Tensor::create({1, 4, y1 - y0, x1 - x0}, std::move(v)));
    };
    const Tensor first = window(0, 36, 0, 36);   // 288 x 288 pixels from (0, 0)
    const Tensor below = window(28, 41, 0, 36);  // 104 x 288 pixels from (224, 0)
    // Pixels below 224 in both directions lie only in the first tile's input, since the other
    // tiles start at latent 28. They are sampled every 7 rows and every 5 columns.
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t y = 0; y < 224; y += 7)
            for (std::size_t x = 0; x < 224; x += 5)
                ASSERT_EQ(tiled->data[(c * 328 + y) * 320 + x], first.data[(c * 288 + y) * 288 + x]) << c << y << x;
    // Row 240, column 100 lies in the top margin of the second row tile
    // (weight 16/32) and the core of the first (weight 1): the tiles add in
    // order, then the sum is divided by the total weight.
    for (std::size_t c = 0; c < 3; ++c) {
        const float v0 = first.data[(c * 288 + 240) * 288 + 100];
        // Row 240 of the image is row 240 - 224 = 16 of the second row tile's decode.
        const float v1 = below.data[(c * 104 + 16) * 288 + 100];
        // The sum is built in the same order as the blend, starting from zero, so the float result
        // can be compared exactly.
        float sum = v0 * 1.0f + 0.0f;
        sum = v1 * 0.5f + sum;
        EXPECT_EQ(tiled->data[(c * 328 + 240) * 320 + 100], sum / 1.5f) << c;
    }
    // Every output must be finite, so no pixel is divided by a total weight of zero.
    for (float v : tiled->data) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(ReducedVae, ShapeChecksAndLatentScaling) {
    const std::string msg = "Stable Diffusion VAE latents must have shape [1, 4, H, W], got ";
    // A wrong batch, a wrong channel count and a wrong rank are each refused by both entry points
    // with the same text.
    for (const Shape& s : {Shape{2, 4, 8, 8}, Shape{1, 3, 8, 8}, Shape{4, 8, 8}}) {
        EXPECT_EQ(error_of(decode_vae_tiled(*file_, filled(s, 0.0f))), msg + shape_text(s));
        EXPECT_EQ(error_of(decode_sd15_latents(*file_, filled(s, 0.0f))), msg + shape_text(s));
    }
    // 0.18215 / 0.18215 is exactly 1.
    const Tensor scaled = *decode_sd15_latents(*file_, filled({1, 4, 3, 2}, 0.18215f));
    // Latents that are all 0.18215 must decode exactly like latents that are all 1 through the
    // plain decoder.
    const Tensor ones = *vae_decoder_forward(*file_, filled({1, 4, 3, 2}, 1.0f));
    EXPECT_EQ(scaled.data, ones.data);
}

}  // namespace
}  // namespace velmor
