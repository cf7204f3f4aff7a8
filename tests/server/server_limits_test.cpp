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
#include "served_model.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

std::string request(std::uint64_t max_tokens) {
    return R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":)" + std::to_string(max_tokens) + "}";
}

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
TinyModelSpec deep_long_prompt_model() {
    const MarkovModelSpec words = answer_words_model();
    TinyModelSpec s;
    s.vocab = static_cast<std::uint32_t>(words.tokens.size());
    s.n_embd = 256;
    s.n_head = 4;
    s.n_head_kv = 4;
    s.n_ff = 256;
    s.n_layer = 256;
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
    const auto r = http_post_json(served.port(), "/v1/chat/completions", request(1u << 20));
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
    ServerProcess started({path});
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

namespace {

// A figure of /proc/PID/status in bytes (VmSize: the address space the
// process holds), 0 when it cannot be read.
std::uint64_t status_bytes(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Caps the address space of the running process `pid`, soft and hard.
bool cap_address_space(int pid, std::uint64_t bytes) {
    const rlimit cap{bytes, bytes};
    return ::prlimit(pid, RLIMIT_AS, &cap, nullptr) == 0;
}

// The address space a server of `model` holds once it listens.
std::uint64_t address_space_at_start(const std::string& model, const RunOptions& options) {
    ServerProcess server({model}, options);
    EXPECT_TRUE(server.listening()) << server.process().err();
    return server.listening() ? status_bytes(server.pid(), "VmSize") : 0;
}

// A chat request after which the server closes the connection.
std::string closing_chat(const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A chat body of about `bytes` bytes of one-letter user messages.
std::string many_messages(std::size_t bytes) {
    const std::string message = R"({"role":"user","content":"a"})";
    std::string body = R"({"messages":[)" + message;
    while (body.size() + message.size() + 32 < bytes) body += "," + message;
    return body + R"(],"max_tokens":5})";
}

bool is_stream(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.find("data: [DONE]") != std::string::npos;
}

bool is_refusal(const std::string& answer) { return answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n"); }

// /health answers: "ok", or 503 when there is no memory left for it either.
bool health_answers(int port) {
    try {
        const HttpResponse r = http_get(port, "/health");
        return r.body == "ok" || r.status == 503;
    } catch (const std::exception&) {
        return false;  // nothing listens: the server has gone
    }
}

// The answers to `bodies`, sent at once, each on a connection of its own.
std::vector<std::string> chats_at_once(int port, const std::vector<std::string>& bodies) {
    std::vector<std::string> answers(bodies.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        clients.emplace_back([&, i] {
            try {
                answers[i] = http_raw(port, closing_chat(bodies[i]), 20s);
            } catch (const std::exception& e) {
                answers[i] = std::string("client: ") + e.what();
            }
        });
    for (auto& t : clients) t.join();
    return answers;
}

// Chats answered under exhaustion, by kind. A stream whose memory ran out
// after it began can only be cut short; no answer holds an exception's text.
struct Answers {
    int streams = 0, refused = 0, cut = 0;
};

Answers tally(const std::vector<std::string>& answers, const BackgroundProcess& server) {
    Answers n;
    for (const auto& a : answers) {
        EXPECT_EQ(a.find("EXCEPTION"), std::string::npos) << a.substr(0, 300);
        if (is_stream(a)) ++n.streams;
        else if (is_refusal(a)) ++n.refused;
        else if (a.empty() || a.starts_with("HTTP/1.1 200 OK\r\n")) ++n.cut;
        else ADD_FAILURE() << "an answer of another kind: " << a.substr(0, 400) << "\nserver: " << server.err();
    }
    return n;
}

// The stack limit the servers below start with: the size of the stacks of
// their threads that take the default (generations), which is what the
// chats below spend the room on.
constexpr std::uint64_t kDefaultStack = 8ull << 20;

}  // namespace

// Memory running out under many simultaneous chats: each client gets its
// stream or a 503, never an exception text, and the server keeps serving.
// The server is put in service (every kind of thread has run), and its
// address space capped at what it holds then and kRoom more. The room goes
// in turn: to the preparation of chats of 2 MiB of short messages (some
// 30 MiB each at the peak, each on a lane of its own, whose memory the lane
// keeps), then to chats whose clients never read, which hold a stream slot
// and a generation thread (a stack of kDefaultStack) until chats are
// refused; then 150 other clients come.
TEST(ServerLimits, ExhaustedAddressSpaceKeepsServing) {
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under the address sanitizer";
#if defined(VELMOR_GPU_BUILD)
    // The emulated device keeps its memory in the process, so the cap would
    // measure the emulation's allocations rather than the connection code.
    GTEST_SKIP() << "the emulated device shares the process's address space";
#endif
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, endless_model(1 << 16));
    RunOptions options;
    options.stack_limit = kDefaultStack;
    ServerProcess started({path}, options);
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(http_get(port, "/health").body, "ok");
    for (const auto& a : chats_at_once(port, std::vector<std::string>(4, request(20)))) ASSERT_TRUE(is_stream(a)) << a;
    constexpr std::uint64_t kRoom = 64ull << 20;
    const std::uint64_t at_start = status_bytes(server.pid(), "VmSize");
    ASSERT_GT(at_start, 0u);
    ASSERT_TRUE(cap_address_space(server.pid(), at_start + kRoom));

    // Four lanes' preparations of some 30 MiB each: the room cannot hold
    // them all, so memory runs out while chats are prepared.
    const Answers large = tally(chats_at_once(port, std::vector<std::string>(4, many_messages(2 << 20))), server);
    EXPECT_GT(large.refused, 0) << large.streams << " large chats streamed";
    ASSERT_EQ(server.wait_exit(0), -1) << "the server ended while chats were prepared: " << server.err();

    // Each holder's answer would fill far more than its connection's socket
    // buffers hold: its stream and its generation wait for it, holding their
    // threads. 200 holders would take some 1.6 GiB of stacks alone.
    constexpr int kRefusedHolders = 8, kMostHolders = 200;
    const std::string hold = chat_post(request(60000));
    std::vector<std::unique_ptr<RawConnection>> holders;
    int held = 0, refused_holders = 0;
    while (refused_holders < kRefusedHolders && static_cast<int>(holders.size()) < kMostHolders) {
        std::unique_ptr<RawConnection> connection;
        try {
            connection = std::make_unique<RawConnection>(port, 4096);
        } catch (const std::exception&) {
            break;  // the server has gone (see below)
        }
        auto& holder = holders.emplace_back(std::move(connection));
        holder->send(hold);
        const std::string head = holder->receive_through("\r\n\r\n", 20s);
        EXPECT_EQ(head.find("EXCEPTION"), std::string::npos) << head;
        if (head.starts_with("HTTP/1.1 200 OK\r\n")) ++held;
        else if (is_refusal(head)) ++refused_holders;
        else if (!head.empty()) ADD_FAILURE() << "a holder's answer of another kind: " << head.substr(0, 400);
        if (server.wait_exit(0) != -1) break;
    }
    ASSERT_EQ(server.wait_exit(0), -1) << "the server ended while chats took its room: " << server.err();
    EXPECT_EQ(refused_holders, kRefusedHolders) << "the address space was not used up: " << held << " chats held";

    const Answers others = tally(chats_at_once(port, std::vector<std::string>(150, request(100))), server);
    std::printf("capped at %llu MiB, %llu over the start: of 4 large chats %d refused; %d chats held and %d "
                "refused; then %d streams, %d refused with 503, %d cut short\n",
                static_cast<unsigned long long>((at_start + kRoom) >> 20),
                static_cast<unsigned long long>(kRoom >> 20), large.refused, held, refused_holders, others.streams,
                others.refused, others.cut);
    EXPECT_EQ(server.wait_exit(100), -1) << server.err();  // still running
    EXPECT_TRUE(health_answers(port));

    // Once the holders leave, their threads and memory serve chats again:
    // their streams learn of it at their next write, and their generations
    // at their next token after that. Asked again for up to a minute, so
    // that a loaded machine has time for it. A quick answer needs memory of
    // its thread's arena, which may have no address space left (jemalloc
    // keeps each arena's own) until the threads that held it have ended:
    // it is refused meanwhile, and answered once they have.
    for (auto& holder : holders) holder->reset();
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] {
            answer = http_raw(port, closing_chat(request(5)), 20s);
            return is_stream(answer) || (std::this_thread::sleep_for(100ms), false);
        },
        60s))
        << answer.substr(0, 400) << "\nserver: " << server.err();
    EXPECT_TRUE(eventually(
        [&] { return http_get(port, "/health").body == "ok" || (std::this_thread::sleep_for(100ms), false); }, 60s));
    EXPECT_EQ(server.wait_exit(100), -1) << server.err();
}

// Started with its address space capped near what it needs, the server
// serves, or stops with its fatal line and status 101; it never aborts (134)
// or crashes (139), whichever part of its start-up finds the room used up:
// the allocator's arenas, a thread's stack, a lane's arena, a registration
// of what a thread does at its exit. Most caps step by 0.75 MiB through the
// 20 MiB below what an uncapped start holds once it listens (where the
// lanes, the connection loop and their memory come last, after as many
// parallel workers as fit); two are far below it, where a start must stop.
TEST(ServerLimits, StartsUnderATightCapOrStopsWithItsFatalLine) {
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under the address sanitizer";
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, endless_model(4096));
    RunOptions options;
    options.stack_limit = kDefaultStack;
    // What a start holds varies by some MiB (a thread's stack is reused or
    // not, the allocator's regions): the least of three.
    std::uint64_t need = UINT64_MAX;
    for (int i = 0; i < 3; ++i) need = std::min(need, address_space_at_start(path, options));
    ASSERT_GT(need, 64ull << 20);

    constexpr int kStarts = 30, kFarBelow = 2, kAtOnce = 5;
    constexpr std::uint64_t kStep = 768ull << 10, kBelow = 20ull << 20;
    struct Start {
        std::uint64_t cap = 0;
        bool served = false;
        int status = -1;
        std::string err;
    };
    std::vector<Start> starts(kStarts);
    for (int i = 0; i < kStarts; ++i)
        starts[i].cap = i < kFarBelow ? need / (2 + i) : need - kBelow + (i - kFarBelow) * kStep;
    const auto start = [&](Start& s) {
        RunOptions capped = options;
        capped.address_space_limit = s.cap;
        ServerProcess server({path}, capped);
        BackgroundProcess& process = server.process();
        // Served: /health answers (503 when the start's last steps used up
        // the room), and the server is still there after (a lane that
        // aborts may do so just after the listening line).
        if (server.listening() && health_answers(server.port()) && process.wait_exit(200) == -1) {
            s.served = true;
            return;
        }
        s.status = process.wait_exit(30000);
        s.err = process.err();
    };
    for (int first = 0; first < kStarts; first += kAtOnce) {
        std::vector<std::thread> batch;
        for (int i = first; i < std::min(first + kAtOnce, kStarts); ++i) batch.emplace_back(start, std::ref(starts[i]));
        for (auto& t : batch) t.join();
    }
    int served = 0, stopped = 0;
    for (const Start& s : starts) {
        if (s.served) {
            ++served;
            continue;
        }
        ++stopped;
        const auto fatal_line = s.err.find("velmor: fatal: ");
        EXPECT_EQ(s.status, 101) << "capped at " << s.cap << " bytes:\n" << s.err;
        EXPECT_NE(fatal_line, std::string::npos) << "capped at " << s.cap << " bytes:\n" << s.err;
        if (fatal_line != std::string::npos)
            std::printf("capped at %.2f MiB: %s", static_cast<double>(s.cap) / (1 << 20),
                        s.err.substr(fatal_line, s.err.find('\n', fatal_line) + 1 - fatal_line).c_str());
    }
    std::printf("%d of %d starts served, %d stopped, under caps around %.1f MiB\n", served, kStarts, stopped,
                static_cast<double>(need) / (1 << 20));
    EXPECT_GT(served, 0);
    EXPECT_GE(stopped, kFarBelow);
}
