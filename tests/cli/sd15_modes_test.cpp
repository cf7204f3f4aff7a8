// The SD1.5 UNet, VAE and generation sub-modes of "--inspect-sd15", end to end
// through the built binary on a full-size sparse pack written at test time
// (weights read as zeros except a few biases given values, so that the image
// is not uniform grey), plus their option parsing in process.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "cli/flags.h"
#include "cli/sd15_modes.h"
#include "image_mode_suite.h"
#include "support/image_pack_writer.h"
#include "support/process.h"

using namespace velmor;
using namespace velmor::test;

namespace {

namespace fs = std::filesystem;

// Traits handed to ImageModeSuite as its template argument: the sparse SD1.5 pack to write, its
// VAE file, the front-end flag and a timeout of 900 seconds.
struct Sd15Mode {
    static ImagePackSpec pack_spec() { return sd15_pack_spec(); }
    static constexpr const char* vae_file = kSd15VaeFile;
    static constexpr const char* flag = "--inspect-sd15";
    static constexpr int timeout_seconds = 900;
};
class Sd15Modes : public ImageModeSuite<Sd15Mode> {};

// One generation of one step: the progress lines in order, the tile lines,
// the closing line, and the file under `name`.
void check_one_step_generation(const fs::path& r_dir, const std::string& name, const RunResult& r) {
    // An ASSERT in a void helper returns from the helper only, so nothing below runs for a failed
    // process, and the calling test still ends normally afterwards.
    ASSERT_EQ(r.status, 0) << r.err;
    // Each phase starts at completed=0 and counts up to its total: two units of encoding, one
    // denoising unit for the single step, and one decode.
    const std::vector<std::string> expected{
        "SD1.5 progress: phase=encoding completed=0 total=2",  "SD1.5 progress: phase=encoding completed=1 total=2",
        "SD1.5 progress: phase=encoding completed=2 total=2",  "SD1.5 progress: phase=denoising completed=0 total=1",
        "SD1.5 progress: phase=denoising completed=1 total=1", "SD1.5 progress: phase=decoding completed=0 total=1",
        "SD1.5 progress: phase=decoding completed=1 total=1"};
    EXPECT_EQ(lines_with(r.out, "SD1.5 progress:"), expected);
    const auto done = lines_with(r.out, "SD1.5 image:");
    ASSERT_EQ(done.size(), 1u);
    // The name's dots are escaped for the regex, so out.png matches only as out\.png; the time is
    // any whole number with exactly three decimals, and 512x512 is the size with no size option
    // given.
    EXPECT_TRUE(std::regex_match(done[0], std::regex("SD1\\.5 image: " + std::regex_replace(name, std::regex("\\."), "\\.") +
                                                      " \\(512x512, steps=1, seed=3, [0-9]+\\.[0-9]{3} s\\)")))
        << done[0];
    // The 64x64 latents are decoded in four tiles.
    EXPECT_NE(r.err.find("VAE tile 1/4: core=(0..32, 0..32) input=(0..36, 0..36)\n"), std::string::npos) << r.err;
    // Each tile's input reaches 4 latent pixels past its core on the inner sides and is clipped at
    // the 0..64 edges: tile 1 with core 0..32 reads 0..36, and tile 4 with core 32..64 reads
    // 28..64.
    EXPECT_NE(r.err.find("VAE tile 4/4: core=(32..64, 32..64) input=(28..64, 28..64)\n"), std::string::npos);

    const std::string bytes = read_file(r_dir / name);
    if (name == "out.png") {
        // 786432 is 512 × 512 × 3, the raw RGB byte count; the file must be longer than the 8-byte
        // signature plus that.
        ASSERT_GT(bytes.size(), 8u + 786432u);
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    } else {
        const std::string header = "P6\n512 512\n255\n";
        // Binary PPM: the text header, then exactly three bytes per pixel with nothing else.
        ASSERT_EQ(bytes.size(), header.size() + 786432u);
        EXPECT_EQ(bytes.substr(0, header.size()), header);
        // Zero weights elsewhere: every pixel is the conv_out bias,
        // (0.5, 0, -0.5) mapped to bytes.
        EXPECT_EQ(static_cast<unsigned char>(bytes[header.size()]), 191);
        // These agree with byte = round((v + 1) / 2 × 255): 0.5 gives 191.25 → 191, 0 gives 127.5
        // → 128, and −0.5 gives 63.75 → 64.
        EXPECT_EQ(static_cast<unsigned char>(bytes[header.size() + 1]), 128);
        EXPECT_EQ(static_cast<unsigned char>(bytes[header.size() + 2]), 64);
    }
}

// The two output formats are separate tests: each generation costs two
// full-size UNet passes and a 64x64 tiled decode.
TEST_F(Sd15Modes, GenerateOneStepWritesPng) {
    const RunResult r = run({"--generate-sd15", "a red lighthouse", "--steps", "1", "--seed", "3", "--output", "out.png"});
    check_one_step_generation(dir_->path(), "out.png", r);
}

// The upper-case extension still selects PPM, and the helper's non-PNG branch then checks the
// exact PPM bytes.
TEST_F(Sd15Modes, GenerateOneStepWritesPpmByUpperCaseName) {
    const RunResult r = run({"--generate-sd15", "a red lighthouse", "--steps", "1", "--seed", "3", "--output", "out.PPM"});
    check_one_step_generation(dir_->path(), "out.PPM", r);
}

// Every bad request ends with status 2, the single stderr line and no progress or UNet timing on
// stdout. The cases show the order of checks: an empty prompt is reported before bad steps,
// whitespace-only counts as empty, and 30.000002 parses to a float just above 30. A missing prompt
// has its own line without the generation prefix.
TEST_F(Sd15Modes, RequestErrorsPrintNoProgress) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--generate-sd15", " \t "}, "SD1.5 generation failed: generation prompt cannot be empty\n"},
        {{"--generate-sd15", "", "--steps", "0"}, "SD1.5 generation failed: generation prompt cannot be empty\n"},
        {{"--generate-sd15", "cat", "--steps", "0"}, "SD1.5 generation failed: generation steps must be between 1 and 100\n"},
        {{"--generate-sd15", "cat", "--steps", "101"},
         "SD1.5 generation failed: generation steps must be between 1 and 100\n"},
        {{"--generate-sd15", "cat", "--guidance", "nan"},
         "SD1.5 generation failed: guidance scale must be finite and between 0 and 30\n"},
        {{"--generate-sd15", "cat", "--guidance", "30.000002"},
         "SD1.5 generation failed: guidance scale must be finite and between 0 and 30\n"},
        {{"--generate-sd15", "cat", "--guidance", "-0.5"},
         "SD1.5 generation failed: guidance scale must be finite and between 0 and 30\n"},
        {{"--generate-sd15"}, "--generate-sd15 requires a prompt\n"},
        {{"--predict-unet-test", "--repeat", "0"}, "--repeat must be between 1 and 10\n"},
        {{"--predict-unet-test", "--repeat", "11"}, "--repeat must be between 1 and 10\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out.find("progress"), std::string::npos) << c.line;
        EXPECT_EQ(r.out.find("UNet run"), std::string::npos) << c.line;
    }
}

// "--repeat x" is not rejected: the run goes ahead with a single UNet run (1/1), and --batch2
// makes the UNet test batch 2.
TEST_F(Sd15Modes, UnetAndVaeTestBlocks) {
    const RunResult r = run({"--predict-unet-test", "--batch2", "--decode-vae-test", "--repeat", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 8x8 decode is 192 values; sum 0 and sum of squares 32 fit each 64-value channel holding
    // its conv_out bias 0.5, 0 and −0.5 (2 × 64 × 0.25 = 32), and the first 16 are from channel 0.
    const std::string vae =
        "VAE test shape : [1, 3, 8, 8]\nVAE test sum   : 0.000000000\nVAE test sumsq : 32.000000000\n"
        "VAE test first16: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]\n";
    const std::size_t at = r.out.find(vae);
    EXPECT_NE(at, std::string::npos) << r.out;
    const auto runs = lines_with(r.out, "UNet run ");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(std::regex_match(runs[0], std::regex("UNet run 1/1: [0-9]+\\.[0-9]{3} s")));
    EXPECT_NE(r.out.find("UNet test shape : [2, 4, 8, 8]\nUNet test sum   : 0.000000000\n"), std::string::npos);
    // The VAE test runs before the UNet test.
    EXPECT_LT(at, r.out.find("UNet run 1/1"));
    // The 8x8 VAE test prints no tile lines, unlike the 64x64 decode of a generation.
    EXPECT_EQ(r.err.find("VAE tile"), std::string::npos);
}

// The checked entries fit a ramp from −0.6875 up by 0.0625 to 0.6875 that restarts every 23 values
// (11 × 0.0625 = 0.6875); the 17-value vector likewise fits −1 to 1 in steps of 0.125.
TEST(Sd15Options, TestVectorsAndOutputFormat) {
    const Tensor v23 = sd15_test_vector_23();
    EXPECT_EQ(v23.shape, (Shape{1, 4, 64, 64}));
    EXPECT_EQ(v23.data[0], -0.6875f);
    EXPECT_EQ(v23.data[11], 0.0f);
    EXPECT_EQ(v23.data[22], 0.6875f);
    EXPECT_EQ(v23.data[23], -0.6875f);
    const Tensor v17 = sd15_test_vector_17(2, 8);
    EXPECT_EQ(v17.shape, (Shape{2, 4, 8, 8}));
    EXPECT_EQ(v17.data[0], -1.0f);
    EXPECT_EQ(v17.data[16], 1.0f);
    EXPECT_EQ(v17.data[17], -1.0f);
    // PPM is chosen by a case-insensitive ".ppm" suffix with its dot, at the end of any path; only
    // the last extension counts.
    for (const char* yes : {"a.ppm", "A.PPM", ".ppm", "x/y.PpM"}) EXPECT_TRUE(sd15_output_is_ppm(yes)) << yes;
    for (const char* no : {"ppm", "a.png", "a.ppm.png", "appm", ""}) EXPECT_FALSE(sd15_output_is_ppm(no)) << no;
}

// parse_f32_arg takes the whole string or nothing: one optional sign, digits with an optional
// point on either side, an optional exponent with digits, and inf or infinity in any case; a value
// too large becomes infinity. Spaces, hex, suffixes, double signs and partial words give nullopt.
TEST(ParseF32Arg, Table) {
    struct Case {
        std::string text;
        std::optional<float> value;
    } cases[] = {
        {"7.5", 7.5f}, {"+7.5", 7.5f}, {"-2", -2.0f}, {"30.000002", 30.000002f}, {"1e1", 10.0f}, {"1E-1", 0.1f},
        {"5.", 5.0f}, {".5", 0.5f}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e999", INFINITY},
        {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"abc", std::nullopt}, {"1.5f", std::nullopt},
        {"++1", std::nullopt}, {"infinit", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_f32_arg(c.text), c.value) << c.text;
    // NaN is tested apart because NaN never compares equal, so the optional comparison above could
    // not match it.
    for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
        auto v = parse_f32_arg(nan);
        ASSERT_TRUE(v.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
}

}  // namespace
