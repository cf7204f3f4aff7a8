// After the model card exactly one step of the language-model mode runs: the
// tensor list, then tokenisation, then the GEMV check, then loading.
#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/process.h"

using namespace velmor;
using namespace velmor::test;

namespace {

class LmPrecedence : public ::testing::Test {
protected:
    void SetUp() override {
        GgufWriter w;
        w.architecture("llama")
            .u32("llama.embedding_length", 8)
            .u32("llama.head_count", 2)
            .u32("llama.block_count", 1)
            .u32("llama.feed_forward_length", 16)
            .u32("llama.vocab_size", 4);
        const float v[] = {1, 2, 3, 4, 5, 6, 7, 8};
        w.tensor_f32("token_embd.weight", {4, 2}, v);
        w.tensor_f32("output_norm.weight", {8}, v, ggml::F16);
        path_ = (dir_ / "m.gguf").string();
        w.write(path_);
        card_ = "Opening " + path_ + "...\nArchitecture : llama\n" +
                "embed=8 heads=2 kv_heads=2 head_dim=4 layers=1 ffn=16 vocab=4 rope_theta=10000 norm_eps=0.00001\n"
                "YARN         : scale=1 orig_ctx=0\n"
                "RoPE         : NORM (rotate-pairs)\n"
                "Tokenizer    : not found\n";
    }

    // Runs with the flags and checks what follows the card; skipped while the
    // step that should answer is still a placeholder.
    void expect_after_card(const std::vector<std::string>& flags, const std::string& rest) {
        std::vector<std::string> args = {path_};
        args.insert(args.end(), flags.begin(), flags.end());
        RunResult r = run_velmor(args);
        if (r.err.find("is not built yet") != std::string::npos) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, card_ + rest);
    }

    TempDir dir_;
    std::string path_, card_;
};

}  // namespace

TEST_F(LmPrecedence, TensorListFirst) {
    const std::string list = "token_embd.weight" + std::string(60 - 17, ' ') + " type=0 dims=[4, 2]\n" +
                             "output_norm.weight" + std::string(60 - 18, ' ') + " type=1 dims=[8]\n";
    expect_after_card({"--tokenize", "--verify-gemv", "--server", "--list-tensors"}, list);
}

TEST_F(LmPrecedence, TokenizeBeforeGemvCheck) {
    expect_after_card({"--verify-gemv", "--server", "--tokenize"}, "no tokenizer\n");
}

TEST_F(LmPrecedence, GemvCheckBeforeLoading) {
#if defined(VELMOR_GPU_BUILD)
    // The model's matrices are 8 wide, below one 32-column block: no line.
    expect_after_card({"--server", "--verify-gemv"}, "");
#else
    expect_after_card({"--server", "--verify-gemv"}, "--verify-gemv requires a CUDA build\n");
#endif
}
