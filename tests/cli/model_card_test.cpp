// The opening sequence of the language-model mode, end to end: the opening
// line, the architecture line, the model card, the tokenizer line, and the
// fatal stops that can interrupt it.
#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/process.h"

using namespace velmor;
using namespace velmor::test;

namespace {

GgufWriter model(const std::string& arch) {
    GgufWriter w;
    const std::string p = arch.empty() ? "llama" : arch;
    if (!arch.empty()) w.architecture(arch);
    w.u32(p + ".embedding_length", 64)
        .u32(p + ".head_count", 4)
        .u32(p + ".block_count", 1)
        .u32(p + ".feed_forward_length", 128);
    return w;
}

// The opening sequence is complete when this much of stdout matches; what the
// mode prints after it is not this test's concern, so the flag chosen is one
// that loads no weights.
void expect_card(const std::filesystem::path& path, const std::string& card) {
    RunResult r = run_velmor({path.string(), "--verify-gemv"});
    const std::string expected = "Opening " + path.string() + "...\n" + card;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << "stderr: " << r.err;
}

void expect_fatal(const std::filesystem::path& path, const std::string& out, const std::string& message) {
    RunResult r = run_velmor({path.string()});
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.out, "Opening " + path.string() + "...\n" + out);
    const std::string prefix = "velmor: fatal: " + message + " (at ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

}  // namespace

TEST(ModelCardEndToEnd, TypicalModelWithTokenizer) {
    TempDir dir;
    GgufWriter w = model("qwen2");
    w.u32("qwen2.head_count_kv", 2)
        .f32("qwen2.rope.freq_base", 1e6f)
        .f32("qwen2.attention.layer_norm_rms_epsilon", 1e-5f)
        .strings("tokenizer.ggml.tokens", {"a", "b", "c", "<|im_end|>"});
    w.write(dir / "m.gguf");
    expect_card(dir / "m.gguf",
                "Architecture : qwen2\n"
                "embed=64 heads=4 kv_heads=2 head_dim=16 layers=1 ffn=128 vocab=4 rope_theta=1000000 "
                "norm_eps=0.00001\n"
                "YARN         : scale=1 orig_ctx=0\n"
                "RoPE         : NEOX (rotate-halves)\n"
                "Tokenizer    : loaded\n");
}

TEST(ModelCardEndToEnd, UnknownArchitectureMoeWithoutTokenizer) {
    TempDir dir;
    GgufWriter w = model("");
    w.u32("llama.vocab_size", 1000)
        .u32("llama.expert_count", 32)
        .f32("llama.rope.scaling.factor", 8.0f)
        .u32("llama.rope.scaling.original_context_length", 8192)
        .f64("llama.rope.freq_base", 500000.0);  // F64 is not accepted
    w.write(dir / "m.gguf");
    expect_card(dir / "m.gguf",
                "Architecture : unknown\n"
                "embed=64 heads=4 kv_heads=4 head_dim=16 layers=1 ffn=128 vocab=1000 rope_theta=10000 "
                "norm_eps=0.00001\n"
                "MoE          : 32 experts, top-2\n"
                "YARN         : scale=8 orig_ctx=8192\n"
                "RoPE         : NORM (rotate-pairs)\n"
                "Tokenizer    : not found\n");
}

TEST(ModelCardEndToEnd, FatalStops) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        std::string out;
        std::string message;
    } cases[] = {
        {"empty file", "", "", "EOF u32"},
        {"not gguf", "GGML0000", "", "Not a GGUF file (magic 0x4C4D4747)"},
        {"version 7", GgufWriter(7).bytes(), "", "Unsupported GGUF version 7"},
        {"missing block_count", model("llama").erase("llama.block_count").bytes(), "Architecture : llama\n",
         "missing block_count"},
        {"missing embedding", model("").erase("llama.embedding_length").bytes(), "Architecture : unknown\n",
         "missing embedding_length"},
        {"no vocabulary", model("phi3").bytes(), "Architecture : phi3\n", "cannot determine vocab_size"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / ("m" + std::to_string(i++) + ".gguf");
        write_file(path, c.bytes);
        expect_fatal(path, c.out, c.message);
    }

    // A zero head count stops before the card, whatever the message says.
    GgufWriter zero = model("llama");
    zero.u32("llama.head_count", 0).u32("llama.vocab_size", 4);
    zero.write(dir / "zero.gguf");
    RunResult r = run_velmor({(dir / "zero.gguf").string()});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Opening " + (dir / "zero.gguf").string() + "...\nArchitecture : llama\n");
    EXPECT_EQ(r.err.rfind("velmor: fatal: ", 0), 0u) << r.err;

    // A missing file shows only the outermost message, not the system's reason.
    const auto missing = dir / "missing.gguf";
    expect_fatal(missing, "", "Cannot open " + missing.string());
    r = run_velmor({missing.string()});
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST(ModelCardEndToEnd, UnwritableStandardOutputIsAFatalStop) {
    TempDir dir;
    model("llama").u32("llama.vocab_size", 4).write(dir / "m.gguf");
    // /dev/full refuses every write: the card cannot be printed, so the run
    // must not end as a success.
    const auto r = run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" --list-tensors > /dev/full", velmor_binary(),
                                           (dir / "m.gguf").string()});
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.err.rfind("velmor: fatal: failed printing to stdout: No space left on device", 0), 0u) << r.err;
}
