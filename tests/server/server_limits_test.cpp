// Bounds on the work one chat request can cause, end to end: the velmor
// binary serving a Markov model whose answer never ends by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/model_builder.h"
#include "support/proc_stat.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/sse_frames.h"
#include "chat_posts.h"
#include "served_model.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

class Served : public ServedMarkovModel {
public:
    explicit Served(std::uint32_t context_length, const RunOptions& options = {})
        : ServedMarkovModel(endless_model(context_length), "endless.gguf", options) {}
};

// The prompt length the server reports for a model whose context holds one
// token: every prompt is longer.
std::uint64_t prompt_length() {
    Served tiny(1);
    EXPECT_TRUE(tiny.listening()) << tiny.process().err();
    const std::string body = http_post_json(tiny.port(), "/v1/chat/completions", request(5)).body;
    const std::string lead = "prompt of ";
    const auto at = body.find(lead);
    if (at == std::string::npos) {
        ADD_FAILURE() << body;
        return 0;
    }
    return std::stoull(body.substr(at + lead.size()));
}

// The server's processor seconds over the ten seconds that start `settle`
// after its clients left, with /health asked every half second from their
// leaving on.
struct AfterLeaving {
    double busy = 0;
    int asked = 0;
    int answered = 0;
};

AfterLeaving watch_after_leaving(int pid, int port, std::chrono::milliseconds settle = 0ms) {
    AfterLeaving r;
    const auto from = std::chrono::steady_clock::now() + settle;
    std::optional<double> before;
    while (std::chrono::steady_clock::now() < from + 10s) {
        if (!before && std::chrono::steady_clock::now() >= from) before = cpu_seconds(pid);
        ++r.asked;
        if (http_get(port, "/health").body == "ok") ++r.answered;
        auto next = std::chrono::steady_clock::now() + 500ms;
        if (!before) next = std::min(next, from);
        std::this_thread::sleep_until(next);
    }
    r.busy = cpu_seconds(pid) - before.value_or(0.0);
    return r;
}

// The most processor seconds the server may use in the ten seconds after
// the client of one long prompt left. Feeding that prompt on for nobody keeps
// one processor busy, about 10 seconds of it, on either prefill path; a
// server that stopped spends about 0.1 on the /health answers, and no more
// than 0.15 was seen with five runnable threads on every processor. The limit
// catches a server that goes on as long as it gets more than a fifth of a
// processor over those ten seconds; a higher one would let it pass on a
// machine only moderately busy.
constexpr double kBusyAfterOneClientLeft = 2.0;

// A chat model of many thin layers, with the vocabulary and a long-prompt
// template of the Markov models (2,000 prompt tokens: more than are fed
// before the clients below leave). With the prompts of 128 clients side by
// side, one step through all its layers takes seconds on every thread of the
// pool, one layer some tens of milliseconds. The small matrices in a compact
// type keep the file at some 30 MB.
//
// The GPU build feeds each prompt alone, token by token, and asks after its
// client between tokens; the CUDA emulation takes seconds of processor time
// for one token through 256 layers, which a busy machine stretches into the
// ten seconds watched. Sixteen layers still keep a prompt fed for nobody
// busy for all of them.
TinyModelSpec deep_long_prompt_model() {
    const MarkovModelSpec words = answer_words_model();
    TinyModelSpec s;
    s.vocab = static_cast<std::uint32_t>(words.tokens.size());
    s.n_embd = 256;
    s.n_head = 4;
    s.n_head_kv = 4;
    s.n_ff = 256;
#if defined(VELMOR_GPU_BUILD)
    s.n_layer = 16;
#else
    s.n_layer = 256;
#endif
    s.attn_type = ggml::IQ2_XXS;
    s.ffn_type = ggml::IQ2_XXS;
    s.context_length = 4'000'000;
    s.metadata = {{"tokenizer.ggml.model", GgufValue(std::string("llama"))},
                  {"tokenizer.ggml.tokens", GgufValue(GgufArray(words.tokens.begin(), words.tokens.end()))},
                  {"tokenizer.chat_template", GgufValue(long_prompt_chat_template(2000))}};
    return s;
}

}  // namespace

// A prompt longer than the model's context ends its stream with the error
// naming both lengths; one that fits generates only until the context is full.
TEST(ServerLimits, PromptAndAnswerStayInsideTheContext) {
    const std::uint64_t n = prompt_length();
    ASSERT_GT(n, 1u);
    {
        Served served(static_cast<std::uint32_t>(n - 1));
        ASSERT_TRUE(served.listening()) << served.process().err();
        const auto r = http_post_json(served.port(), "/v1/chat/completions", request(100));
        EXPECT_EQ(r.status, 200);
        const std::string message = "prompt of " + std::to_string(n) + " tokens exceeds the context length of " +
                                    std::to_string(n - 1) + " tokens";
        EXPECT_EQ(r.body, content_frame("\\n[Error: " + message + "]") + "data: [DONE]\n\n");
        EXPECT_NE(served.process().err().find("velmor: generate panicked: " + message + "\n"), std::string::npos);
        // The server goes on serving.
        EXPECT_EQ(http_get(served.port(), "/health").body, "ok");
    }
    Served served(static_cast<std::uint32_t>(n + 5));
    ASSERT_TRUE(served.listening()) << served.process().err();
    EXPECT_EQ(http_post_json(served.port(), "/v1/chat/completions", request(1000)).body,
              prefill_frames(static_cast<int>(n)) + content_frame(" The") + content_frame(" answer") + content_frame(" is") + content_frame("!") +
                  content_frame(" The") + "data: [DONE]\n\n");
    // A smaller max_tokens still counts first.
    EXPECT_EQ(http_post_json(served.port(), "/v1/chat/completions", request(2)).body,
              prefill_frames(static_cast<int>(n)) + content_frame(" The") + content_frame(" answer") + "data: [DONE]\n\n");
}

// VELMOR_CTX caps a model that declares no context length, at 2048 tokens at
// the least.
TEST(ServerLimits, VelmorCtxCapsTheContext) {
    const std::uint64_t n = prompt_length();
    ASSERT_GT(n, 1u);
    RunOptions options;
    options.env["VELMOR_CTX"] = "+100";
    Served served(0, options);
    ASSERT_TRUE(served.listening()) << served.process().err();
    const auto r = http_exchange(served.port(), closing_chat(request(1u << 20)), kUntilTheContextIsFull);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(count(r.body, "data: {"), 2048 - n + count(prefill_frames(static_cast<int>(n)), "data: {"));
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
}

// A model that declares no context length, or a negative one, is held to the
// 8192 tokens its settings take: a prompt far longer is refused at once, not fed.
TEST(ServerLimits, ModelWithoutContextLengthIsHeldTo8192) {
    const std::optional<std::int32_t> declared[] = {std::nullopt, -1, -5};
    for (const auto& length : declared) {
        SCOPED_TRACE(length ? std::to_string(*length) : "no key");
        MarkovModelSpec spec = long_prompt_model(std::nullopt, 1'000'000);
        if (length) spec.metadata.emplace_back("llama.context_length", GgufValue(*length));
        ServedMarkovModel served(spec, "undeclared.gguf");
        ASSERT_TRUE(served.listening()) << served.process().err();
        const auto r = http_post_json(served.port(), "/v1/chat/completions", request(5));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.complete);
        const std::string lead = "exceeds the context length of 8192 tokens]";
        EXPECT_NE(r.body.find(lead), std::string::npos) << r.body.substr(0, 400);
        EXPECT_TRUE(r.body.ends_with(lead + "\"},\"finish_reason\":null}]}\n\ndata: [DONE]\n\n")) << r.body.substr(0, 400);
        EXPECT_NE(served.process().err().find("velmor: generate panicked: prompt of "), std::string::npos);
        EXPECT_EQ(http_get(served.port(), "/health").body, "ok");
    }
}

// A client that leaves while its long prompt is being fed takes the prefill
// with it: the server goes quiet and keeps answering.
TEST(ServerLimits, AbandonedPrefillStops) {
    // A million prompt tokens inside a declared context of four million: fed
    // alone, a prefill of minutes on one processor.
    ServedMarkovModel served(long_prompt_model(4'000'000, 1'000'000), "long.gguf");
    ASSERT_TRUE(served.listening()) << served.process().err();
    {
        RawConnection client(served.port());
        client.send(chat_post(request(5)));
        std::this_thread::sleep_for(2s);
    }
    const AfterLeaving after = watch_after_leaving(served.process().pid(), served.port());
    std::printf("processor seconds in the ten seconds after the client left: %.2f\n", after.busy);
    EXPECT_LT(after.busy, kBusyAfterOneClientLeft);
    EXPECT_EQ(after.answered, after.asked);
}

// A byte the client sent after its request, still unread by the server, does
// not hide that the client has gone, whether it closed or reset the
// connection, on either prefill path.
TEST(ServerLimits, AbandonedPrefillStopsWhateverTheClientLeftUnread) {
    const struct {
        const char* what;
        std::optional<std::string> prefill;  // VESKO_PREFILL
        bool reset;
    } cases[] = {
        {"token path, closed", std::nullopt, false},
        {"token path, reset", std::nullopt, true},
        {"batched path, closed", "batch", false},
        {"batched path, reset", "batch", true},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.env["VESKO_PREFILL"] = c.prefill;
        ServedMarkovModel served(long_prompt_model(4'000'000, 1'000'000), "long.gguf", options);
        ASSERT_TRUE(served.listening()) << c.what << ": " << served.process().err();
        {
            RawConnection client(served.port());
            client.send(chat_post(request(5)));
            // The request is with its worker, its prompt being fed, when the
            // byte comes: nothing reads it any more.
            std::this_thread::sleep_for(1s);
            client.send("G");
            std::this_thread::sleep_for(1s);
            if (c.reset) {
                client.reset();
            } else {
                // The answer's head is on its way as the prompt is fed. A
                // close with it unread would go out as a reset: the client
                // reads it first, so that only its FIN tells the server.
                const std::string head = client.receive_through("\r\n\r\n", 10s);
                EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << head;
#if !defined(VELMOR_GPU_BUILD)
                EXPECT_EQ(client.close(), 0u) << c.what << ": bytes arrived after the head, the close was a reset";
#else
                // The GPU build reports every prompt token fed, so bytes keep
                // coming and the close is a reset whatever was read; a write
                // of the next report finds the client gone anyway.
                client.close();
#endif
            }
        }
        const AfterLeaving after = watch_after_leaving(served.process().pid(), served.port());
        std::printf("%s: processor seconds in the ten seconds after the client left: %.2f\n", c.what, after.busy);
        EXPECT_LT(after.busy, kBusyAfterOneClientLeft) << c.what;
        EXPECT_EQ(after.answered, after.asked) << c.what;
    }
}

// Many clients whose prompts are fed together, in shared steps, all leave at
// once: the step they were in ends at its next layer, not after all of them.
TEST(ServerLimits, ManyAbandonedPrefillsStop) {
    TempDir dir;
    const std::string path = (dir / "deep.gguf").string();
    write_tiny_model(path, deep_long_prompt_model());
    // The GPU build's KV cache takes what the device has free: on the emulated
    // 8 GiB device, gigabytes filled before the server listens. One GiB still
    // holds a cache of 8,192 positions, room for every prompt.
    RunOptions options;
    options.env["VELMOR_EMU_DEVICE_BYTES"] = std::to_string(1ull << 30);
    ServerProcess started({path}, options);
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    constexpr int kClients = 128;
    {
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawConnection>(port));
            clients.back()->send(chat_post(request(5)));
        }
        std::this_thread::sleep_for(2s);
    }
    // Each stream looks for its client every tenth of a second, and 128 of
    // them on a loaded machine see theirs gone later still: the count starts
    // a second on.
    const AfterLeaving after = watch_after_leaving(server.pid(), port, 1s);
    std::printf("processor seconds in the ten seconds from one second after %d clients left: %.2f\n", kClients,
                after.busy);
    // Feeding the departed prompts on keeps the pool busy: 22 to 27 processor
    // seconds on eight processors. A server that stopped uses under a tenth
    // of a second on a quiet machine, but 2.66 was seen at a load of 30 to 44
    // on eight processors, where everything it does to notice and stop waits
    // its turn. The limit leaves three times that, and still catches a server
    // that goes on as long as its pool gets more than eight tenths of a
    // processor over the ten seconds.
    EXPECT_LT(after.busy, 8.0);
    EXPECT_EQ(after.answered, after.asked);
}

// A client that leaves mid-stream takes its generation with it: the server
// goes quiet instead of generating on for nobody.
TEST(ServerLimits, AbandonedGenerationStops) {
    Served served(0);
    ASSERT_TRUE(served.listening()) << served.process().err();
    const std::string raw = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(request(1u << 30).size()) + "\r\n\r\n" +
                            request(1u << 30);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(http_send_and_abandon(served.port(), raw, 2000).empty());
    std::this_thread::sleep_for(500ms);
    const double before = cpu_seconds(served.process().pid());
    std::this_thread::sleep_for(1000ms);
    const double busy = cpu_seconds(served.process().pid()) - before;
    // Three generations running on would burn about three seconds here.
    EXPECT_LT(busy, 0.5) << "processor seconds in one second after the clients left";
    EXPECT_EQ(http_get(served.port(), "/health").body, "ok");
}

// The server sets nothing of the allocator's for the whole process that
// costs the engine: buffers the engine takes and lets go at every token (the
// logits of a vocabulary of 100,000, 400 KB) come again from memory the
// allocator kept, instead of pages mapped and faulted in afresh each time.
TEST(ServerLimits, GenerationFaultsInNoFreshPagesPerToken) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator holds freed memory back and hands out fresh pages";
#endif
    TempDir dir;
    const std::string path = (dir / "wide.gguf").string();
    TinyModelSpec spec;
    spec.vocab = 100'000;
    spec.context_length = 4096;
    write_tiny_model(path, spec);
    ServerProcess started({path});
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    constexpr std::uint64_t kTokens = 100;
    const auto generate = [&] {
        // The emulated device of the GPU build takes a tenth of a second a token.
        const HttpResponse r = http_exchange(port, chat_post(request(kTokens)), 300s);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body.substr(0, 300);
    };
    generate();  // the engine's first buffers, the threads' first stacks
    const long before = page_faults(server.pid());
    generate();
    const long faults = page_faults(server.pid()) - before;
    std::printf("page faults for %llu tokens: %ld\n", static_cast<unsigned long long>(kTokens), faults);
    // Logits mapped afresh at every token would fault in some 100 pages each;
    // a few hundred faults are the chat's own, whatever its length.
    EXPECT_LT(faults, static_cast<long>(kTokens) * 20);
}

// A model file cut short while the server runs: generations are refused with
// the message naming the file, and everything that needs no model still works.
TEST(ServerLimits, ModelFileChangedOnDiskIsRefused) {
    Served served(4096);
    ASSERT_TRUE(served.listening()) << served.process().err();
    // The start-up warm-up reads the whole map; cut the file only after it.
    ASSERT_TRUE(served.process().wait_for_err("velmor: mmap warmup complete")) << served.process().err();
    const auto size = std::filesystem::file_size(served.path());
    std::filesystem::resize_file(served.path(), size / 2);
    const std::string message = "model file " + served.path() + " changed on disk";
    for (int i = 0; i < 2; ++i) {
        const auto r = http_post_json(served.port(), "/v1/chat/completions", request(5));
        EXPECT_EQ(r.body, content_frame("\\n[Error: " + message + "]") + "data: [DONE]\n\n");
    }
    EXPECT_NE(served.process().err().find("velmor: generate panicked: " + message + "\n"), std::string::npos);
    EXPECT_EQ(http_get(served.port(), "/health").body, "ok");
    EXPECT_EQ(http_get(served.port(), "/v1/models").status, 200);
    EXPECT_EQ(served.process().wait_exit(100), -1);  // still running
}
