// The GPU build's program on the emulated device: the GEMV self-test report,
// fatal allocation failures during loading, and the one-shot chat's channel
// handling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include "cli/inspect.h"
#include "gpu/verify_gemv.h"
#include "tensor/quant_matvec.h"
#include "gpu_fixture.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/server_process.h"

namespace velmor::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A model whose matrices hold all fifteen types with a GPU kernel, plus an F32
// matrix appended, each row 256 wide.
TinyModelSpec every_type_model() {
    TinyModelSpec s;
    s.n_embd = 256;
    s.n_ff = 256;
    s.n_head = 4;
    s.n_head_kv = 4;
    s.vocab = 32;
    s.embd_type = ggml::F16;
    s.output_type = ggml::F16;
    const std::pair<const char*, GgmlType> types[] = {
        {"blk.0.attn_q.weight", ggml::BF16},      {"blk.0.attn_k.weight", ggml::Q5_0},
        {"blk.0.attn_v.weight", ggml::Q5_1},      {"blk.0.attn_output.weight", ggml::Q8_0},
        {"blk.0.ffn_gate.weight", ggml::Q2_K},    {"blk.0.ffn_up.weight", ggml::Q4_K},
        {"blk.0.ffn_down.weight", ggml::Q5_K},    {"blk.1.attn_q.weight", ggml::Q6_K},
        {"blk.1.attn_k.weight", ggml::IQ2_XXS},   {"blk.1.attn_v.weight", ggml::IQ2_XS},
        {"blk.1.attn_output.weight", ggml::IQ4_NL}, {"blk.1.ffn_gate.weight", ggml::IQ3_S},
        {"blk.1.ffn_up.weight", ggml::IQ2_S},     {"blk.1.ffn_down.weight", ggml::Q4_K},
    };
    for (const auto& [name, type] : types) s.type_overrides[name] = type;
    std::string f32(256 * 3 * 4, '\0');
    for (std::size_t i = 0; i < 256 * 3; ++i) {
        const float v = std::sin(static_cast<float>(i) * 0.37f);
        std::memcpy(f32.data() + 4 * i, &v, 4);
    }
    s.extra_tensors.push_back({"extra.f32.weight", {256, 3}, ggml::F32, f32});
    return s;
}

TEST(GpuProgram, VerifyGemvReportsEveryTypeOnce) {
    TempDir dir;
    const auto path = dir / "all.gguf";
    write_tiny_model(path, every_type_model());
    const RunResult r = run_velmor({path.string(), "--verify-gemv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("type ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::vector<std::string> lines = lines_of(r.out.substr(at));
    ASSERT_EQ(lines.size(), 15u) << r.out;
    const std::regex shape(R"(type [ 0-9]{3}  .{40}  in=[ 0-9]{6} out=[ 0-9]{6}  maxdiff=[0-9]+\.[0-9]{5}  rel=[0-9]+\.[0-9]{5}  OK)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // File order: the embedding (F16) first, the appended F32 matrix last.
    EXPECT_TRUE(lines[0].starts_with("type   1  token_embd.weight" + std::string(23, ' ') + "  in=   256 out=    32"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("type  30  blk.0.attn_q.weight")) << lines[1];
    EXPECT_TRUE(lines[14].starts_with("type   0  extra.f32.weight" + std::string(24, ' ') + "  in=   256 out=     3"))
        << lines[14];
    // No weights are loaded and nothing is placed on the device.
    EXPECT_EQ(r.out.find("Loading weights..."), std::string::npos);
    EXPECT_EQ(r.err.find("GPU: uploading"), std::string::npos) << r.err;
}

// A type outside the table stops the check where its matrix is sized, after
// the lines of the types before it.
TEST(GpuProgram, VerifyGemvStopsAtATypeWithoutASize) {
    TempDir dir;
    const auto path = dir / "odd.gguf";
    TinyModelSpec s = every_type_model();
    s.extra_tensors.push_back({"extra.q4_0.weight", {256, 2}, 2, std::string(2 * 8 * 18, '\0')});
    write_tiny_model(path, s);
    const RunResult r = run_velmor({path.string(), "--verify-gemv"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(lines_of(r.out.substr(r.out.find("type "))).size(), 15u) << r.out;
    EXPECT_TRUE(r.err.starts_with("velmor: fatal: unsupported ggml_type: 2")) << r.err;
}

// A type the size table knows but no kernel handles (none in this build's
// table) would get the host layer's line and zeros: shown on verify_gemv
// directly, with the report line that follows from it.
TEST(GpuProgram, ProductWithoutAKernelGivesZerosAndTheLine) {
    const std::vector<float> x = gemv_input_vector(64);
    const std::vector<std::uint8_t> w(2 * 36, 0x11);
    const DeviceLeakCheck leaks;
    testing::internal::CaptureStderr();
    const std::vector<float> y = verify_gemv(x, w, 2, 64, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cuda_gemv: unsupported ggml_type 2\n");
    EXPECT_EQ(y, std::vector<float>(2, 0.0f));
    EXPECT_EQ(leaks.added(), 0u);
    const GemvComparison c = compare_gemv(std::vector<float>{0.5f, -2.0f}, y);
    EXPECT_EQ(gemv_report_line(2, "x", 64, 2, c),
              "type   2  x" + std::string(39, ' ') + "  in=    64 out=     2  maxdiff=2.00000  rel=1.00000  *** MISMATCH ***");
}

TEST(GpuProgram, VerifyGemvMatchesTheProcessorProduct) {
    const LoadedModel m = load_tiny(every_type_model());
    for (const TensorInfo& t : m.file->tensors) {
        if (t.dims.size() != 2) continue;
        const auto x = gemv_input_vector(t.dims[0]);
        const auto cpu = quant_matvec(x, m.file->tensor_data(t), t.ggml_type, t.dims[0], t.dims[1]);
        const auto dev = verify_gemv(x, m.file->tensor_data(t), t.ggml_type, t.dims[0], t.dims[1]);
        EXPECT_LE(relative_gap(dev, cpu), 1e-5) << t.name;
    }
}

// Allocation failures of the loading sequence end the run with the allocation's
// message and status 101; nothing is written after the stop.
TEST(GpuProgram, FailedAllocationsAreFatalStops) {
    TempDir dir;
    const auto path = dir / "m.gguf";
    TinyModelSpec spec;
    spec.n_layer = 1;
    write_tiny_model(path, spec);
    struct Case {
        const char* nth;
        std::vector<std::string> flags;
        std::string err_before;
        std::string message;
        std::string out_tail;
    };
    const Case cases[] = {
        {"1", {}, "GPU: uploading weights... ", "cudaMalloc failed for 4096 bytes", "Loading weights...\n"},
        {"8", {}, "GPU: uploading weights... done.\n", "cudaMalloc failed for 32 f32s", "Loading weights...\n"},
        {"10", {}, "GPU: uploading weights... done.\nGPU: allocating forward state... KV cache: max_seq=2048",
         "cudaMalloc failed for 32 f32s", "Loading weights...\n"},
        {"2", {"--verify-gemv"}, "", "cudaMalloc failed for 32 f32s", "Tokenizer    : not found\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {path.string()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        RunOptions o;
        o.env["VELMOR_EMU_FAIL_ALLOC_NTH"] = c.nth;
        const RunResult r = run_velmor(args, o);
        EXPECT_EQ(r.status, 101) << c.nth;
        EXPECT_TRUE(r.err.starts_with(c.err_before)) << r.err;
        const std::string fatal_line = "velmor: fatal: " + c.message + " (at src/gpu/device_buffer.cpp:";
        const auto at = r.err.find(fatal_line);
        ASSERT_NE(at, std::string::npos) << r.err;
        // The stop's line is the last thing written.
        EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
        EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
    }
}

enum HarmonyId : std::uint32_t { kUnk, kBos, kStart, kEnd, kReturn, kChannel, kMessage, kAnalysis, kHmm, kYes, kVocab };

// Whatever the prompt, the model answers "<|channel|>analysis<|message|> Hmm
// <|end|> Yes<|return|>".
MarkovModelSpec harmony_model() {
    MarkovModelSpec s;
    s.tokens = {"<unk>", "<s>", "<|start|>", "<|end|>", "<|return|>", "<|channel|>", "<|message|>", "analysis",
                "\xE2\x96\x81Hmm", "\xE2\x96\x81Yes"};
    s.next.assign(kVocab, kChannel);
    s.next[kChannel] = kAnalysis;
    s.next[kAnalysis] = kMessage;
    s.next[kMessage] = kHmm;
    s.next[kHmm] = kEnd;
    s.next[kEnd] = kYes;
    s.next[kYes] = kReturn;
    s.next[kReturn] = kReturn;
    return s;
}

// One-shot chat with a channel-structured reply: the channel name is not
// printed, the reasoning and what follows "<|end|>" are, and "<|return|>"
// stops.
TEST(GpuProgram, OneShotChatHidesChannelHeaders) {
    TempDir dir;
    const auto path = dir / "harmony.gguf";
    write_markov_model(path, harmony_model());
    const RunResult r = run_velmor({path.string(), "Hi", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n--- Response ---\n Hmm Yes\n--- End ---\n")) << r.out;
}

// The server of the GPU build: prefill progress first, then the analysis
// channel as reasoning text (the channel stays open after "<|end|>").
TEST(GpuProgram, ServerStreamsProgressAndReasoning) {
    TempDir dir;
    const auto path = dir / "harmony.gguf";
    write_markov_model(path, harmony_model());
    ServerProcess started({path.string()});
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    const std::string body = http_post_json(port, "/v1/chat/completions", R"({"messages":[],"max_tokens":20})").body;
    const std::string reasoning_hmm =
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\" Hmm\"},\"finish_reason\":null}]}\n\n";
    const std::string reasoning_yes =
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\" Yes\"},\"finish_reason\":null}]}\n\n";
    EXPECT_TRUE(body.starts_with("data: {\"choices\":[{\"delta\":{\"prefill_progress\":{\"done\":0,")) << body;
    EXPECT_TRUE(body.ends_with(reasoning_hmm + reasoning_yes + "data: [DONE]\n\n")) << body;
    EXPECT_EQ(body.find("analysis"), std::string::npos) << body;
}

}  // namespace
}  // namespace velmor::test
