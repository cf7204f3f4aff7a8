// The --inspect-wan front-end end to end: usage, rejection, the report, and
// the --encode-wan result block.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"
#include "core/format.h"
#include "support/process.h"
#include "support/wan_pack_writer.h"
#include "video/umt5_encoder.h"
#include "video/wan_pack.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// Runs the velmor binary end to end with --inspect-wan and checks exit status, stdout and stderr
// exactly. Packs are written to temporary folders. report() rebuilds the full inspection text
// expected for a pack, and every valid run must print it before anything else. The --encode-wan
// tests add a UMT5 block after it. Its numbers come from running the same encoder in this process,
// or for the all-zero case from the text alone.
std::string report(const fs::path& dir, const WanPackFiles& f) {
    // The report shows the resolved, canonical path. Its weight-byte line is the sum of the three
    // files' sizes.
    return "Velmor Wan pack : " + fs::canonical(dir).string() +
           "\npackage id      : wan2.1-t2v-1.3b-q4-v1\nreference commit: " + std::string(kWanReferenceCommit) +
           "\nDiT tensors     : 519\nUMT5 tensors    : 22\nVAE tensors     : 6\nweight bytes    : " +
           std::to_string(f.dit.size() + f.umt5.size() + f.vae.size()) +
           "\nprofile         : 416x240, 8 fps, 5..=41 frames\nintegrity       : SHA-256 passed\n"
           "execution       : Velmor-owned UMT5 / Wan DiT / Wan VAE\n";
}

TEST(WanCli, UsageWithoutDirectory) {
    // Any rejection exits with status 2, writes nothing to stdout and writes a single line to
    // stderr.
    const auto r = run_velmor({"--inspect-wan"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: velmor --inspect-wan <model-directory> [--encode-wan <prompt>]\n");
}

TEST(WanCli, RejectedPackShowsTheWholeChain) {
    TempDir t;
    // The "{}" manifest gives the same missing-`id` error at column 2 as the manifest tests. Here
    // it is wrapped in the path of pack.json and the rejection prefix.
    write_wan_pack(t / "p", default_wan_pack_files(), "{}");
    const auto r = run_velmor({"--inspect-wan", (t / "p").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Wan pack rejected: invalid Wan manifest " + fs::canonical(t / "p").string() +
                         "/pack.json: missing field `id` at line 1 column 2\n");
}

TEST(WanCli, MissingDirectory) {
    TempDir t;
    // The folder does not exist, so the message uses the path as given. The pack check fails
    // before --encode-wan is looked at.
    const std::string dir = (t / "absent").string();
    const auto r = run_velmor({"--inspect-wan", dir, "--encode-wan", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Wan pack rejected: cannot resolve Wan model directory " + dir + ": " + os_error_text(ENOENT) + "\n");
}

TEST(WanCli, ReportsAValidPack) {
    TempDir t;
    const WanPackFiles f = default_wan_pack_files();
    write_wan_pack(t / "p", f);
    const auto r = run_velmor({"--inspect-wan", (t / "p").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report(t / "p", f));
    EXPECT_EQ(r.err, "");
}

TEST(WanCli, EncodeBlockOfAnAllZeroResult) {
    // No end id and an empty prompt: nothing is valid, every value is +0.0,
    // so the whole block is known by hand.
    TempDir t;
    WanPackFiles f = default_wan_pack_files();
    Umt5Fixture fx = umt5_fixture(Umt5Spec{});
    // With both tokenizer flags off and --encode-wan given no prompt, the prompt is empty. The
    // existing comment explains why this makes every output value zero.
    fx.writer.boolean("tokenizer.ggml.add_eos_token", false);
    fx.writer.boolean("tokenizer.ggml.add_space_prefix", false);
    f.umt5 = fx.writer.bytes();
    write_wan_pack(t / "p", f);
    const auto r = run_velmor({"--inspect-wan", (t / "p").string(), "--encode-wan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report(t / "p", f) +
                         "UMT5 context : [12, 16]\n"
                         "UMT5 sum     : 0.000000000\n"
                         "UMT5 sumsq   : 0.000000000\n"
                         "UMT5 first16 : [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "
                         "0.0, 0.0]\n");
}

TEST(WanCli, EncodeBlockOfAPrompt) {
    TempDir t;
    const WanPackFiles f = default_wan_pack_files();
    write_wan_pack(t / "p", f);
    const auto r = run_velmor({"--inspect-wan", (t / "p").string(), "--encode-wan", "the red cat"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same encoding in this process; the block's numbers are derived here
    // from the values by the block's rules.
    auto pack = open_wan_pack((t / "p").string());
    ASSERT_TRUE(pack);
    auto ctx = encode_wan_prompt(*pack, "the red cat");
    ASSERT_TRUE(ctx);
    // -0.0f is the exact additive identity in IEEE arithmetic. Starting from +0.0f would turn a
    // sum of only -0.0 values into +0.0.
    float sum = -0.0f, sumsq = -0.0f;
    // Values are added one by one in data order. Float rounding depends on that order.
    for (float v : ctx->data) {
        sum += v;
        sumsq += v * v;
    }
    std::string first = "[";
    for (int i = 0; i < 16; ++i) first += (i ? ", " : "") + format_float_debug(ctx->data[i]);
    first += "]";
    EXPECT_EQ(r.out, report(t / "p", f) + "UMT5 context : [12, 16]\nUMT5 sum     : " + format_fixed(sum, 9) +
                         "\nUMT5 sumsq   : " + format_fixed(sumsq, 9) + "\nUMT5 first16 : " + first + "\n");
    // The block's lines have their fixed shape.
    const auto sum_line = r.out.substr(r.out.find("UMT5 sum     : "));
    const auto dot = sum_line.find('.');
    EXPECT_EQ(sum_line.find('\n') - dot - 1, 9u);
    // A non-zero sum of squares shows that this prompt is not the all-zero case above.
    EXPECT_NE(sumsq, 0.0f);
}

TEST(WanCli, EncoderFailureAfterTheReport) {
    TempDir t;
    WanPackFiles f = default_wan_pack_files();
    Umt5Fixture fx = umt5_fixture(Umt5Spec{});
    // A zero context length passes config reading and pack inspection. So the report is printed in
    // full, and the encoder then fails with status 2 and one stderr line.
    fx.writer.u32("t5encoder.context_length", 0);
    f.umt5 = fx.writer.bytes();
    write_wan_pack(t / "p", f);
    const auto r = run_velmor({"--inspect-wan", (t / "p").string(), "--encode-wan", "cat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, report(t / "p", f));
    EXPECT_EQ(r.err, "Wan UMT5 execution failed: tensor dimensions must be non-zero\n");
}

}  // namespace
}  // namespace velmor::test
