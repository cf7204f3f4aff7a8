// "--inspect-sd15" end to end: the usage line, rejections, the report, the
// tensor list, the CLIP result block, and the sub-modes not built yet.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"
#include "support/image_pack_writer.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// A conforming SD1.5 pack whose text encoder is zero except for the final
// layer norm's bias, (c mod 7 - 3) / 4 for channel c: every output row of
// the encoder is then exactly that bias, whatever the prompt.
struct Pack {
    // dir is declared before root so that it is constructed before root's initializer reads its
    // path. The Pack's lifetime bounds the files.
    TempDir dir;
    fs::path root = fs::canonical(dir.path()) / "sd15";
    // change runs after the bias is set and before writing, so a test can break one field. The
    // default of nullptr leaves the pack conforming.
    explicit Pack(const std::function<void(ImagePackSpec&)>& change = nullptr) {
        ImagePackSpec spec = sd15_pack_spec();
        std::vector<float> bias;
        // c=0 gives (0-3)*0.25 = -0.75, c=6 gives 0.75, and c=7 wraps back to -0.75. That is the
        // pattern in kClipBlock's first16.
        for (int c = 0; c < 768; ++c) bias.push_back(static_cast<float>(c % 7 - 3) * 0.25f);
        spec.weights_of(kSd15TextEncoderFile).at("text_model.final_layer_norm.bias").data = st_f16(bias);
        if (change) change(spec);
        write_image_pack(root, spec);
    }
};

// Rebuilds the expected stdout from the sizes of the written files. The tensor counts are fixed
// text.
std::string report(const fs::path& root) {
    auto size = [&](const char* f) { return fs::file_size(root / f); };
    auto pad = [](std::uint64_t v) {
        std::string s = std::to_string(v);
        // Right-aligns to 10 characters; longer numbers are printed whole.
        return std::string(s.size() < 10 ? 10 - s.size() : 0, ' ') + s;
    };
    const auto te = size(kSd15TextEncoderFile), unet = size(kSd15UnetFile), vae = size(kSd15VaeFile);
    return "Tavren SD1.5 pack: " + root.string() + "\ntext encoder :  197 tensors  " + pad(te) +
           " bytes\nUNet         :  686 tensors  " + pad(unet) + " bytes\nVAE          :  248 tensors  " + pad(vae) +
           " bytes\nweight total : " + std::to_string(te + unet + vae) +
           " bytes\ncontract     : SD1.5 / FP16 / 512x512 / CLIP-77\nvalidation   : passed\n";
}

// All 77 rows equal the bias. 768 channels are 109 full cycles of 7, which sum to 0, plus channels
// 763..767 (-0.75 to 0.25), which sum to -1.25; times 77 gives -96.25. Squares are 109*1.75 +
// 0.9375 = 191.6875 per row, times 77 gives 14759.9375.
const std::string kClipBlock =
    "CLIP context : [1, 77, 768]\n"
    "CLIP sum     : -96.250000000\n"
    "CLIP sumsq   : 14759.937500000\n"
    "CLIP first16 : [-0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75, -0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75, -0.75, -0.5]\n";

TEST(InspectSd15, UsageAndRejections) {
    RunResult r = run_velmor({"--inspect-sd15"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: velmor --inspect-sd15 <model-directory> [--list-tensors]\n");
    EXPECT_EQ(r.out, "");

    // The argument after the mode is the directory, even when it is a flag.
    r = run_velmor({"--inspect-sd15", "--list-tensors"});
    EXPECT_EQ(r.status, 2);
    // os_error_text keeps the expected message in the platform's own wording for a missing path.
    EXPECT_EQ(r.err, "SD1.5 pack rejected: cannot resolve model directory --list-tensors: " + os_error_text(ENOENT) + "\n");

    // One wrong config value rejects the pack with status 2 before any report or listing is
    // printed.
    Pack pack([](ImagePackSpec& s) { s.set_json("unet/config.json", "/act_fn", JsonValue::string("gelu")); });
    r = run_velmor({"--inspect-sd15", pack.root.string(), "--list-tensors"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "SD1.5 pack rejected: config field /act_fn is \"gelu\"; expected \"silu\"\n");
    EXPECT_EQ(r.out, "");
}

TEST(InspectSd15, ReportOnly) {
    Pack pack;
    RunResult r = run_velmor({"--inspect-sd15", pack.root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report(pack.root));
    EXPECT_EQ(r.err, "");
}

TEST(InspectSd15, ListThenEncodeEmptyPrompt) {
    Pack pack;
    // Output order is the report, then one listing line per tensor (1131 in all), then the CLIP
    // block, computed here for an empty prompt.
    RunResult r = run_velmor({"--inspect-sd15", pack.root.string(), "--list-tensors", "--encode-clip"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = report(pack.root);
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::string rest = r.out.substr(head.size());
    ASSERT_GE(rest.size(), kClipBlock.size());
    EXPECT_EQ(rest.substr(rest.size() - kClipBlock.size()), kClipBlock);
    const std::string listing = rest.substr(0, rest.size() - kClipBlock.size());
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 197 + 686 + 248);
    // The tensor name is 47 characters, so 41 spaces pad the name column to 88.
    EXPECT_TRUE(listing.starts_with("text_encoder text_model.embeddings.position_embedding.weight" +
                                    std::string(88 - 47, ' ') + " F16 [77, 768]\n"));
}

TEST(InspectSd15, EncodePromptAndItsErrors) {
    Pack pack;
    RunResult r = run_velmor({"--inspect-sd15", pack.root.string(), "--encode-clip", "a photo of a lion"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The encoder output is the bias alone, so a real prompt gives the same block as the empty
    // prompt.
    EXPECT_EQ(r.out, report(pack.root) + kClipBlock);

    // A vocabulary entry beyond the SD1.5 table reaches the encoder's id check.
    Pack wide([](ImagePackSpec& s) {
        JsonValue vocab = parse_json(clip_test_vocab_json()).value();
        vocab.set("q</w>", JsonValue::u64(50000));
        s.text["tokenizer/vocab.json"] = write_json(vocab);
    });
    r = run_velmor({"--inspect-sd15", wide.root.string(), "--encode-clip", "q"});
    EXPECT_EQ(r.status, 2);
    // The report is printed before encoding fails, and the failure exits with 2, not 101.
    EXPECT_EQ(r.out, report(wide.root));
    EXPECT_EQ(r.err, "CLIP execution failed: CLIP token ID 50000 is outside the SD1.5 vocabulary\n");
}

}  // namespace
}  // namespace velmor::test
