// A launch the host layer refuses ends the forward pass with a fatal stop that
// names the kernel and the reason, before any logits are used: in the pass
// itself, in the one-shot chat (status 101) and in a server generation (the
// error in the stream, the server still up).
#include <gtest/gtest.h>

#include <string>

#include "gpu_fixture.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/sse_frames.h"

namespace velmor::test {
namespace {

// Heads of 2050 values: the rotary kernel would need a block of 1025
// threads, which no device launches. Everything else about the model is sound.
TinyModelSpec wide_head_model() {
    TinyModelSpec s;
    s.n_head = 1;
    s.n_head_kv = 1;
    s.head_dim = 2050;
    s.n_layer = 1;
    return s;
}

const std::string kRopeRefused = "GPU launch of rope_yarn_f32 refused: a block of more than 1024 threads";

TEST(LaunchRefusal, EndsThePassWithTheKernelAndTheReason) {
    const LoadedModel m = load_tiny(wide_head_model());
    const auto model = place_on_device(m);
    (void)cuda_take_launch_refusal();
    for (const bool want_logits : {false, true}) {
        EXPECT_EQ(fatal_message([&] { gpu_logits(*model, m, 1, 0, want_logits); }), kRopeRefused) << want_logits;
        // The stop took the refusal: nothing is left for the next pass.
        EXPECT_EQ(cuda_take_launch_refusal(), 0);
    }
}

// A pass that stops for a reason of its own takes the pending refusal with it,
// so the next pass is judged on its own launches.
TEST(LaunchRefusal, APassStoppedOtherwiseLeavesNoRefusalBehind) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const auto model = place_on_device(m);
    cuda_vec_zero(nullptr, -1);  // a refusal pending when the pass starts
    EXPECT_NE(fatal_message([&] { gpu_logits(*model, m, 1u << 20, 0); }).find("has no embedding row"),
              std::string::npos);
    EXPECT_EQ(cuda_take_launch_refusal(), 0);
    EXPECT_EQ(gpu_logits(*model, m, 1, 0).size(), m.hp.vocab_size);
}

TEST(LaunchRefusal, OneShotChatStopsWithStatus101BeforePrintingAnId) {
    TempDir dir;
    const auto path = dir / "wide.gguf";
    write_tiny_model(path, wide_head_model());
    const RunResult r = run_velmor({path.string(), "q", "5"});
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.out.ends_with("Ready.\n\n--- Response ---\n")) << r.out;
    const std::string line = "velmor: fatal: " + kRopeRefused + " (at src/gpu/forward_gpu.cpp:";
    const auto at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Stopped at the first prompt token, and the stop is the last line.
    EXPECT_EQ(r.err.substr(0, at).find("prefill 2/2"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
}

TEST(LaunchRefusal, ServerReportsItInTheStreamAndServesOn) {
    TempDir dir;
    const auto path = dir / "wide.gguf";
    write_tiny_model(path, wide_head_model());
    ServerProcess started({path.string()});
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    // Without a vocabulary the prompt is the single id 1.
    const std::string want = prefill_frames(1) + content_frame("\\n[Error: " + kRopeRefused + "]") + "data: [DONE]\n\n";
    for (int i = 0; i < 2; ++i) {
        const HttpResponse r = http_post_json(port, "/v1/chat/completions", R"({"messages":[],"max_tokens":5})");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, want) << i;
    }
    EXPECT_NE(server.err().find("velmor: generate panicked: " + kRopeRefused + "\n"), std::string::npos)
        << server.err();
    EXPECT_EQ(http_get(port, "/health").body, "ok");
}

}  // namespace
}  // namespace velmor::test
