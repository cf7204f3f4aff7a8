// The "--inspect-sdxl" front-end end to end through the built binary, on a
// full-structure sparse SDXL pack written at test time (every weight reads as
// zero except the VAE's last bias, so the decoded image is one known colour):
// the report, the zero-latent VAE decode to its own file, a one-step
// generation at the smallest side the UNet accepts, and the error lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "cli/sdxl_modes.h"
#include "image_mode_suite.h"
#include "support/image_pack_writer.h"
#include "support/process.h"

using namespace velmor;
using namespace velmor::test;

namespace {

namespace fs = std::filesystem;

// Traits for ImageModeSuite as for SD1.5, with the SDXL pack, its VAE file and an 1800-second
// timeout.
struct SdxlMode {
    static ImagePackSpec pack_spec() { return sdxl_pack_spec(); }
    static constexpr const char* vae_file = kSdxlVaeFile;
    static constexpr const char* flag = "--inspect-sdxl";
    static constexpr int timeout_seconds = 1800;
};
class SdxlModes : public ImageModeSuite<SdxlMode> {};

// Reads the four bytes at `at` as a big-endian unsigned value, most significant first: bytes 00 00
// 00 40 give 64. The caller must make sure at + 4 fits in `bytes`.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
}

// The PNG signature and the IHDR's width and height.
void expect_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    const std::string bytes = read_file(path);
    // 33 bytes is the 8-byte signature, the 4-byte chunk length, the 4-byte type, 13 bytes of IHDR
    // data and a 4-byte CRC; the reads below reach byte 24.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The chunk type follows the 4-byte length at offset 8, and width and height are the first two
    // fields of the IHDR data, at 16 and 20.
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(bytes, 16), width);
    EXPECT_EQ(be32(bytes, 20), height);
}

// Without any work option the run prints only the pack report and writes nothing to stderr.
TEST_F(SdxlModes, ReportAloneEndsWithStatusZero) {
    const RunResult r = run({"--stage-vulkan"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind from position 0 can only match at the start, so == 0 makes it a prefix test; the path
    // shown is the canonical root.
    EXPECT_EQ(r.out.rfind("Tavren SDXL pack: " + fs::canonical(root()).string() + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\ncontract       : SDXL base / FP16 / 1024x1024 / dual CLIP-77\n"
                         "validation     : passed\n"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
}

// A 64-pixel zero-latent decode writes its default name, velmor-sdxl-vae.png, and leaves
// velmor-sdxl.png absent.
TEST_F(SdxlModes, ZeroLatentDecodeWritesItsOwnFile) {
    const RunResult r = run({"--decode-sdxl-zero", "--resolution", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto done = lines_with(r.out, "SDXL VAE image:");
    ASSERT_EQ(done.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(done[0], std::regex("SDXL VAE image: velmor-sdxl-vae\\.png \\(64x64, zero latents, "
                                                     "[0-9]+\\.[0-9]{3} s\\)")))
        << done[0];
    expect_png(file("velmor-sdxl-vae.png"), 64, 64);
    EXPECT_FALSE(fs::exists(file("velmor-sdxl.png")));
}

TEST_F(SdxlModes, GenerateOneStepAtTheSmallestSide) {
    // The zero-latent decode, also asked for, runs first; both take the one
    // "--output" (the later file replaces the earlier).
    const RunResult r = run({"--generate-sdxl", "a photo of a lion", "--steps", "1", "--seed", "7", "--resolution",
                             "64", "--output", "lion.ppm", "--decode-sdxl-zero"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The zero-latent image line, under the shared output name, comes before the first generation
    // progress line.
    EXPECT_LT(r.out.find("SDXL VAE image: lion.ppm (64x64, zero latents, "), r.out.find("SDXL progress:"));
    const std::vector<std::string> expected{
        "SDXL progress: phase=encoding completed=0 total=2",  "SDXL progress: phase=encoding completed=1 total=2",
        "SDXL progress: phase=encoding completed=2 total=2",  "SDXL progress: phase=denoising completed=0 total=1",
        "SDXL progress: phase=denoising completed=1 total=1", "SDXL progress: phase=decoding completed=0 total=1",
        "SDXL progress: phase=decoding completed=1 total=1"};
    EXPECT_EQ(lines_with(r.out, "SDXL progress:"), expected);
    const auto done = lines_with(r.out, "SDXL image:");
    ASSERT_EQ(done.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(
        done[0], std::regex("SDXL image: lion\\.ppm \\(64x64, steps=1, seed=7, [0-9]+\\.[0-9]{3} s\\)")))
        << done[0];
    // Always PNG, whatever the name ends with.
    expect_png(file("lion.ppm"), 64, 64);
}

// Every case exits with status 2 and exactly one stderr line. The cases show the order of checks:
// guidance 31 is reported before resolution 7, and 8000000000 passes the multiple-of-8 rule, so
// the failure is allocating latents of side 8000000000 / 8 = 1000000000.
TEST_F(SdxlModes, ErrorLines) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool encodes = false;  // the encoding lines come before the failure
    } cases[] = {
        {{"--decode-sdxl-zero", "--resolution", "1001"},
         "--decode-sdxl-zero resolution must be a non-zero multiple of 8\n"},
        {{"--decode-sdxl-zero", "--resolution", "0"}, "--decode-sdxl-zero resolution must be a non-zero multiple of 8\n"},
        {{"--decode-sdxl-zero", "--resolution", "8000000000"},
         "cannot allocate SDXL zero latents: out of memory for [1, 4, 1000000000, 1000000000]\n"},
        {{"--generate-sdxl"}, "--generate-sdxl requires a prompt\n"},
        {{"--generate-sdxl", "  "}, "SDXL generation failed: generation prompt cannot be empty\n"},
        {{"--generate-sdxl", "cat", "--steps", "101"},
         "SDXL generation failed: generation steps must be between 1 and 100\n"},
        {{"--generate-sdxl", "cat", "--guidance", "nan"},
         "SDXL generation failed: guidance scale must be finite and between 0 and 30\n"},
        {{"--generate-sdxl", "cat", "--guidance", "31", "--resolution", "7"},
         "SDXL generation failed: guidance scale must be finite and between 0 and 30\n"},
        {{"--generate-sdxl", "cat", "--resolution", "1001"},
         "SDXL generation failed: resolution must be a non-zero multiple of 8\n"},
        {{"--generate-sdxl", "cat", "--resolution", "0"},
         "SDXL generation failed: resolution must be a non-zero multiple of 8\n"},
        // A multiple of 8 but not of 64 passes the request check and meets
        // the UNet's shape rule at the first step.
        {{"--generate-sdxl", "cat", "--resolution", "72", "--steps", "2"},
         "SDXL generation failed: SDXL UNet sample must be [B, 4, H, W] with H/W divisible by 8, got [1, 4, 9, 9]\n",
         true},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE attaches the expected line to every failure in this iteration, so the
        // failing case is named.
        SCOPED_TRACE(c.err);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // For side 72 the latents are 72 / 8 = 9 pixels, not divisible by 8, so encoding finishes
        // and denoising fails in its first step, leaving completed=0 of 2.
        if (c.encodes) {
            EXPECT_EQ(lines_with(r.out, "SDXL progress:"),
                      (std::vector<std::string>{"SDXL progress: phase=encoding completed=0 total=2",
                                                "SDXL progress: phase=encoding completed=1 total=2",
                                                "SDXL progress: phase=encoding completed=2 total=2",
                                                "SDXL progress: phase=denoising completed=0 total=2"}));
        } else {
            // Failures found while checking the request come before any progress line.
            EXPECT_EQ(r.out.find("progress"), std::string::npos);
        }
    }
}

// Memory that runs out part way through a run ends it with the run's own
// error line and status 2, not with a fatal stop. At a side of 16384 pixels
// the zero latents (64 MiB) fit under a cap of 2 GiB above the mapped pack;
// the decoded picture with its blending weights (4 GiB) and the UNet's first
// activation (5 GiB) do not.
TEST_F(SdxlModes, OutOfMemoryIsTheRunsOwnError) {
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under the address sanitizer";
    // 2 GiB, 2 × 2^30 bytes. At side 16384 the latent side is 16384 / 8 = 2048, and 4 × 2048 ×
    // 2048 values at 4 bytes each are the 64 MiB that fits.
    constexpr std::uint64_t kHeadroom = 2ull << 30;
    RunResult r = run_with_headroom({"--decode-sdxl-zero", "--resolution", "16384"}, kHeadroom);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "SDXL VAE decode failed: out of memory\n");
    EXPECT_EQ(r.out.find("SDXL VAE image:"), std::string::npos);

    r = run_with_headroom({"--generate-sdxl", "cat", "--resolution", "16384", "--steps", "1", "--output", "oom.png"},
                          kHeadroom);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "SDXL generation failed: out of memory\n");
    const auto progress = lines_with(r.out, "SDXL progress:");
    ASSERT_FALSE(progress.empty()) << r.out;
    // Encoding finishes and memory runs out in the first denoising step, so the last progress line
    // is completed=0 and no file is written.
    EXPECT_EQ(progress.back(), "SDXL progress: phase=denoising completed=0 total=1");
    EXPECT_FALSE(fs::exists(file("oom.png")));
}

// The decode runs and only the write fails: stderr starts with the path and a reason, and the
// image line is not printed.
TEST_F(SdxlModes, UnwritableOutputIsReportedAfterTheWork) {
    const RunResult r = run({"--decode-sdxl-zero", "--resolution", "64", "--output", "no-such-dir/vae.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("cannot write no-such-dir/vae.png: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("SDXL VAE image:"), std::string::npos);
}

// The option falls back to 1024 when absent, without a value, non-numeric or negative; 0 and 1000
// are returned unchecked, leaving the multiple-of-8 rule to the request check.
TEST(SdxlFrontEnd, ResolutionOption) {
    const auto with = [](std::vector<std::string> extra) {
        Args args{"velmor", "--inspect-sdxl", "dir"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sdxl_resolution_option(args);
    };
    EXPECT_EQ(with({}), 1024u);
    EXPECT_EQ(with({"--resolution"}), 1024u);
    EXPECT_EQ(with({"--resolution", "big"}), 1024u);
    EXPECT_EQ(with({"--resolution", "1000"}), 1000u);
    EXPECT_EQ(with({"--resolution", "0"}), 0u);
    EXPECT_EQ(with({"--resolution", "-8"}), 1024u);
}

// Defaults are an empty negative prompt, 20 steps, seed 0, side 1024 and guidance 5.
TEST(SdxlFrontEnd, RequestFromOptions) {
    const Args defaults{"velmor", "--inspect-sdxl", "dir", "--generate-sdxl", "cat"};
    const SdxlRequest d = sdxl_request_from_args(defaults, "cat");
    EXPECT_EQ(d.prompt, "cat");
    EXPECT_EQ(d.negative_prompt, "");
    EXPECT_EQ(d.steps, 20u);
    EXPECT_EQ(d.seed, 0u);
    EXPECT_EQ(d.resolution, 1024u);
    EXPECT_EQ(d.guidance, 5.0f);
    // A leading + is accepted for the seed and an exponent for the guidance.
    const Args set{"velmor", "--inspect-sdxl", "dir", "--generate-sdxl", "cat", "--negative-prompt", "dog",
                   "--steps", "3", "--seed", "+9", "--resolution", "100", "--guidance", "1.5e1"};
    const SdxlRequest s = sdxl_request_from_args(set, "cat");
    EXPECT_EQ(s.negative_prompt, "dog");
    EXPECT_EQ(s.steps, 3u);
    EXPECT_EQ(s.seed, 9u);
    EXPECT_EQ(s.resolution, 100u);  // passed on unchecked
    EXPECT_EQ(s.guidance, 15.0f);
    // Each unreadable value falls back to its own default: seed -1 is not wrapped, and 1e3 is not
    // read as an integer side. The options are found even without --generate-sdxl.
    const Args junk{"velmor", "--steps", "x", "--seed", "-1", "--guidance", "lots", "--resolution", "1e3"};
    const SdxlRequest j = sdxl_request_from_args(junk, "cat");
    EXPECT_EQ(j.steps, 20u);
    EXPECT_EQ(j.seed, 0u);
    EXPECT_EQ(j.guidance, 5.0f);
    EXPECT_EQ(j.resolution, 1024u);
    // NaN guidance passes through here; the request check rejects it later, as ErrorLines shows.
    EXPECT_TRUE(std::isnan(sdxl_request_from_args({"velmor", "--guidance", "NaN"}, "cat").guidance));
}

// Without a directory the usage line is printed with status 2. A pack whose model_index names
// another pipeline class is rejected before any report or generation, so stdout stays empty.
TEST(SdxlFrontEnd, UsageAndRejectedPack) {
    TempDir dir;
    RunResult r = run_velmor({"--inspect-sdxl"}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: velmor --inspect-sdxl <model-directory> [--stage-vulkan]\n");
    ImagePackSpec spec = sdxl_pack_spec();
    spec.set_json("model_index.json", "/_class_name", JsonValue::string("StableDiffusionPipeline"));
    write_image_pack(dir / "pack", spec);
    r = run_velmor({"--inspect-sdxl", (dir / "pack").string(), "--generate-sdxl", "cat"}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "SDXL pack rejected: config field /_class_name is \"StableDiffusionPipeline\"; expected "
                     "\"StableDiffusionXLPipeline\"\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
