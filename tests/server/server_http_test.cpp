// The HTTP surface of the chat server, run in-process over loopback with a
// scripted generation in place of a model.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "running_server.h"
#include "server/event_stream.h"
#include "support/gate.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// Local string copies of the shared chat path and hello body, used by every test below to build
// requests and count body lengths.
const std::string kChat = kChatPath;
const std::string kHello = kHelloBody;

}  // namespace

TEST(ServerRoutes, HealthModelsAndRouting) {
    RunningServer server(scripted({}), "tiny");
    for (const char* path : {"/health", "/v1/health"}) {
        auto r = http_get(server.port(), path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
    auto models = http_get(server.port(), "/v1/models");
    EXPECT_EQ(models.status, 200);
    EXPECT_EQ(models.headers["content-type"], "application/json");
    EXPECT_EQ(models.body, R"({"data":[{"id":"tiny","object":"model","owned_by":"velmor"}],"object":"list"})");

    // Paths are matched exactly, so a trailing slash or a near name gives 404. A known path used
    // with the other method gives 405 instead, as with GET on the chat path or POST on /health.
    EXPECT_EQ(http_get(server.port(), "/health/").status, 404);
    EXPECT_EQ(http_get(server.port(), "/v1/healthz").status, 404);
    EXPECT_EQ(http_get(server.port(), kChat).status, 405);
    EXPECT_EQ(http_post_json(server.port(), "/health", "{}").status, 405);
}

TEST(ServerRoutes, ModelIdIsJsonEscaped) {
    // The quote in the id "a\"b" must come out escaped inside the JSON string, so the model list
    // stays valid JSON.
    RunningServer server(scripted({}), "a\"b");
    EXPECT_EQ(http_get(server.port(), "/v1/models").body,
              R"({"data":[{"id":"a\"b","object":"model","owned_by":"velmor"}],"object":"list"})");
}

TEST(ServerChat, StreamsEventsThenDone) {
    // The scripted pieces include a newline, a double quote and a non-ASCII letter. Each piece
    // becomes one data frame, with \n and \" escaped as JSON while é passes through as its UTF-8
    // bytes. A final [DONE] frame ends the stream.
    RunningServer server(scripted({"Hel", "lo\n", "\"q\" é"}));
    auto r = http_post_json(server.port(), kChat, kHello);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/event-stream");
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body,
              "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n"
              "data: {\"choices\":[{\"delta\":{\"content\":\"lo\\n\"},\"finish_reason\":null}]}\n\n"
              "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"q\\\" é\"},\"finish_reason\":null}]}\n\n"
              "data: [DONE]\n\n");
}

// The cases show which check wins when several fail. Content type comes first: a 3 MiB text/plain
// body still gets 415, not 413. Then length (413), then JSON syntax (400), then the body's shape
// (422). A charset parameter and a +json media type both pass the content-type check.
TEST(ServerChat, RefusalsInOrder) {
    RunningServer server(scripted({}));
    struct Case {
        std::string body, content_type;
        int status;
        std::string text;
    } cases[] = {
        {kHello, "", 415, "Expected request with `Content-Type: application/json`"},
        {kHello, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {std::string(3 * 1024 * 1024, ' '), "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {std::string(2 * 1024 * 1024 + 1, ' '), "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"{", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
        {"", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"{}", "application/json; charset=utf-8", 422,
         "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 2"},
        {R"({"messages":[{"role":"user"}]})", "application/vnd.velmor+json", 422,
         "Failed to deserialize the JSON body into the target type: messages[0]: missing field `content` at line 1 column 28"},
    };
    for (const auto& c : cases) {
        auto r = http_post_json(server.port(), kChat, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
}

TEST(ServerChat, ExactlyTwoMebibytesIsAdmitted) {
    RunningServer server(scripted({"x"}));
    std::string body = kHello;
    // Pads the hello body with spaces to exactly 2 * 1024 * 1024 bytes. The limit is inclusive:
    // the refusal case above is one byte longer and gets 413.
    body += std::string(2 * 1024 * 1024 - body.size(), ' ');
    auto r = http_post_json(server.port(), kChat, body);
    EXPECT_EQ(r.status, 200);
}

TEST(ServerChat, PostWithoutLengthHasAnEmptyBody) {
    RunningServer server(scripted({}));
    auto r = http_exchange(server.port(),
                           "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n",
                           5s);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
}

TEST(ServerChat, FatalStopInGenerationIsReportedInTheStream) {
    ServerOptions o;
    o.generate = [](const AppState&, const GenerationSettings&, EventSender& events) {
        events.send(TokenEvent{"a", false});
        // One token is sent before the stop. That token stays in the stream, the stop's text
        // follows as one more content frame "\n[Error: ...]", and [DONE] still ends the stream.
        fatal("empty prompt");
    };
    RunningServer server(std::move(o));
    // Capturing starts before the request so the panic line written on the generation's thread is
    // caught. The capture is read only after the whole stream has come back.
    testing::internal::CaptureStderr();
    auto r = http_post_json(server.port(), kChat, kHello);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmor: generate panicked: empty prompt\n");
    EXPECT_EQ(r.body,
              "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n\n"
              "data: {\"choices\":[{\"delta\":{\"content\":\"\\n[Error: empty prompt]\"},\"finish_reason\":null}]}\n\n"
              "data: [DONE]\n\n");
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
}

// A stop that carries no text is reported as "unknown panic".
TEST(ServerChat, StopWithoutTextIsAnUnknownPanic) {
    ServerOptions o;
    // An int is thrown: it carries no message for the report to use.
    o.generate = [](const AppState&, const GenerationSettings&, EventSender&) { throw 7; };
    RunningServer server(std::move(o));
    testing::internal::CaptureStderr();
    auto r = http_post_json(server.port(), kChat, kHello);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmor: generate panicked: unknown panic\n");
    EXPECT_EQ(r.body,
              "data: {\"choices\":[{\"delta\":{\"content\":\"\\n[Error: unknown panic]\"},\"finish_reason\":null}]}\n\n"
              "data: [DONE]\n\n");
}

TEST(ServerChat, KeepAliveWhileQuiet) {
    ServerOptions o;
    // Keep-alives every 50 ms while the generation sleeps 180 ms give room for up to three
    // comments before the token. The check asks only for the first two.
    o.keepalive = 50ms;
    o.generate = [](const AppState&, const GenerationSettings&, EventSender& events) {
        std::this_thread::sleep_for(180ms);
        events.send(TokenEvent{"late", false});
    };
    RunningServer server(std::move(o));
    auto r = http_post_json(server.port(), kChat, kHello);
    ASSERT_TRUE(r.body.starts_with(":\n\n:\n\n")) << r.body;
    EXPECT_TRUE(r.body.ends_with("data: {\"choices\":[{\"delta\":{\"content\":\"late\"},\"finish_reason\":null}]}\n\n"
                                 "data: [DONE]\n\n"));
}

TEST(ServerChat, SettingsReachTheGeneration) {
    std::mutex m;
    std::vector<GenerationSettings> seen;
    ServerOptions o;
    // The generation runs on a server thread, so settings are recorded under the mutex. The size
    // check relies on each post returning only after its stream has ended.
    o.generate = [&](const AppState&, const GenerationSettings& s, EventSender&) {
        std::lock_guard lock(m);
        seen.push_back(s);
    };
    RunningServer server(std::move(o));
    http_post_json(server.port(), kChat, R"({"messages":[]})");
    // Out-of-range values, and how the checks below show each one is treated: max_tokens 0 is
    // kept, top_k 0 becomes 1, temperature -1 becomes 0, repeat_penalty 0.5 becomes 1, and seed 7
    // is kept.
    http_post_json(server.port(), kChat,
                   R"({"messages":[],"max_tokens":0,"temperature":-1,"top_k":0,"repeat_penalty":0.5,"seed":7})");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].prompt, std::vector<std::uint64_t>{1});  // no tokenizer: the single id 1
    // The first request gives no settings, so these are the defaults: 512 tokens, top_k 40,
    // temperature 0, repeat penalty 1, no seed.
    EXPECT_EQ(seen[0].max_tokens, 512u);
    EXPECT_EQ(seen[0].top_k, 40u);
    EXPECT_EQ(seen[0].temperature, 0.0f);
    EXPECT_EQ(seen[0].repeat_penalty, 1.0f);
    EXPECT_FALSE(seen[0].seed.has_value());
    EXPECT_EQ(seen[1].max_tokens, 0u);
    EXPECT_EQ(seen[1].top_k, 1u);
    EXPECT_EQ(seen[1].temperature, 0.0f);
    EXPECT_EQ(seen[1].repeat_penalty, 1.0f);
    EXPECT_EQ(seen[1].seed, std::optional<std::uint64_t>(7));
}

TEST(ServerChat, DisconnectMidStreamLeavesServerServing) {
    std::atomic<bool> finished{false};
    ServerOptions o;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        // send's result is ignored, so the loop runs all 2000 pieces even after the client has
        // gone. finished shows the generation reached its end rather than hanging in send.
        for (int i = 0; i < 2000; ++i) events.send(TokenEvent{"piece ", false});
        finished = true;
    };
    RunningServer server(std::move(o));
    const std::string raw = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(kHello.size()) + "\r\n\r\n" + kHello;
    http_send_and_abandon(server.port(), raw, 300);
    // Polls for up to 500 × 10 ms, which is 5 s.
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);  // the generation ran to its end in the background
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
}

TEST(ServerChat, DeeplyNestedBodyIsRefusedWithoutExhaustingTheStack) {
    RunningServer server(scripted({}));
    // 200,000 nested brackets as the value of an unknown key "x". The value is skipped and the
    // chat is accepted with 200.
    const std::string deep = R"({"messages":[],"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto r = http_post_json(server.port(), kChat, deep);
    EXPECT_EQ(r.status, 200);  // an unknown key's value is skipped, however deep
    // A bare run of 200,000 '[' is read as the array form of the request. The error is reported at
    // column 3, the third bracket, not after every level has been read.
    auto bad = http_post_json(server.port(), kChat, std::string(200000, '['));
    EXPECT_EQ(bad.status, 422);  // the array form of the request: a message's role must be a string
    EXPECT_EQ(bad.body,
              "Failed to deserialize the JSON body into the target type: [0][0][0]: invalid type: sequence, "
              "expected a string at line 1 column 3");
}

// With every generation thread busy, a chat waits its turn: its stream stays
// open with keep-alive comments, and its generation starts, and its tokens
// come, only once the running generation has ended. The running one is held
// at a gate, so what the waiting stream gets meanwhile does not depend on how
// fast the machine is.
TEST(ServerChat, GenerationsBeyondThePoolCapWaitWithKeepAlives) {
    ServerOptions o;
    o.keepalive = 20ms;
    // One generation thread and 20 ms keep-alives: a second chat must queue behind the first.
    o.generation_threads = 1;
    Gate release_first;
    std::mutex m;
    std::vector<std::string> steps;  // each generation's start and end, in order
    int calls = 0;
    const auto step = [&](const std::string& s) {
        std::lock_guard lock(m);
        steps.push_back(s);
    };
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        int n;
        {
            std::lock_guard lock(m);
            // calls is taken under the mutex, so exactly one generation gets n == 0. The first
            // request's token is awaited before the second is sent, so that one belongs to the
            // first connection.
            n = calls++;
        }
        const std::string name = n == 0 ? "first" : "second";
        step(name + " starts");
        events.send(TokenEvent{name, false});
        // Only the first generation waits at the gate, holding the single thread until
        // release_first.open().
        if (n == 0) release_first.wait();
        step(name + " ends");
    };
    RunningServer server(std::move(o));
    const OpensOnExit open_at_exit(release_first);

    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(kHello.size()) + "\r\n\r\n" + kHello;
    const auto keepalives = [](const std::string& s) {
        std::size_t n = 0;
        // Each search resumes 3 bytes past a match, the length of one keep-alive, so no comment is
        // counted twice.
        for (std::size_t p = 0; (p = s.find(kSseKeepAlive, p)) != std::string::npos; p += 3) ++n;
        return n;
    };
    RawConnection first(server.port()), second(server.port());
    first.send(request);
    // The first generation holds the only thread once its token has come.
    std::string first_raw = first.receive_through(content_frame("first"), 30s);
    ASSERT_NE(first_raw.find(content_frame("first")), std::string::npos) << first_raw;

    second.send(request);
    // The keep-alives are written every 20 ms of quiet; 30 s is only a bound
    // for a machine so loaded that none comes at all.
    std::string second_raw;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Reads in 100 ms slices until three keep-alives have come, the connection closes, or the 30 s
    // deadline passes.
    while (keepalives(second_raw) < 3 && !second.closed() && std::chrono::steady_clock::now() < until)
        second_raw += second.receive(65536, 100ms);
    EXPECT_GE(keepalives(second_raw), 3u) << second_raw;
    // No data frame yet: the second generation has not started, which steps confirms by holding
    // only "first starts".
    EXPECT_EQ(second_raw.find("data:"), std::string::npos) << second_raw;
    {
        std::lock_guard lock(m);
        EXPECT_EQ(steps, std::vector<std::string>{"first starts"});
    }

    release_first.open();
    const auto first_answer = parse_http_response(first.receive_answer(first_raw, 30s));
    const auto second_answer = parse_http_response(second.receive_answer(second_raw, 30s));
    ASSERT_TRUE(first_answer.complete);
    ASSERT_TRUE(second_answer.complete);
    EXPECT_EQ(first_answer.status, 200);
    EXPECT_EQ(second_answer.status, 200);
    const std::string done = "data: [DONE]\n\n";
    // The first stream, keep-alives aside (a frame's own newlines are escaped,
    // so ":\n\n" is always one): its token, then its end.
    std::string first_events = first_answer.body;
    // The first stream may also carry keep-alives while its generation waits at the gate. They are
    // removed before comparing.
    for (std::size_t p; (p = first_events.find(kSseKeepAlive)) != std::string::npos;) first_events.erase(p, 3);
    EXPECT_EQ(first_events, content_frame("first") + done);
    // The second stream: nothing but keep-alives until its own token, then its end.
    const std::string second_tail = content_frame("second") + done;
    ASSERT_TRUE(second_answer.body.ends_with(second_tail)) << second_answer.body;
    // Everything the second stream got before its own token frame.
    const std::string waited = second_answer.body.substr(0, second_answer.body.size() - second_tail.size());
    EXPECT_GE(keepalives(waited), 3u);
    EXPECT_EQ(waited.size(), keepalives(waited) * 3) << waited;  // keep-alives only
    std::lock_guard lock(m);
    // The order shows the second generation started only after the first had ended, on the single
    // thread.
    EXPECT_EQ(steps, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends"}));
}
