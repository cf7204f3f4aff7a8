// The chat server end to end: the velmor binary serving a hand-set Markov
// model on loopback, driven with raw sockets and curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.h"
#include "support/model_builder.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/sse_frames.h"
#include "served_model.h"

using namespace velmor;
using namespace velmor::test;

namespace {

// The answer ends with the end of the turn.
MarkovModelSpec answer_model() {
    // answer_words_model supplies the transitions; these two overrides send kBang to kImEnd and
    // kImEnd to itself, so once "!" is generated the chain can only produce end-of-turn tokens,
    // which is where kAnswerStream expects the answer to stop.
    MarkovModelSpec s = answer_words_model();
    s.next[kBang] = kImEnd;
    s.next[kImEnd] = kImEnd;
    return s;
}

// The exact bytes expected for kHello. Several tests compare against it, so a change to the
// model's transitions or to the frame format must be mirrored here.
const std::string kAnswerStream = prefill_frames(9) + content_frame(" The") + content_frame(" answer") + content_frame(" is") +
                                  content_frame("!") + "data: [DONE]\n\n";
const std::string kHello = R"({"messages":[{"role":"user","content":"Hi"}]})";

// Each test that builds one gets its own server process on the answer model. The /v1/models id
// "answer.q8" expected below is this file name without ".gguf".
class ServedModel : public ServedMarkovModel {
public:
    ServedModel() : ServedMarkovModel(answer_model(), "answer.q8.gguf") {}
};

}  // namespace

// One process serves every check in order, so a request that broke the server would fail the
// checks after it, not only its own.
TEST(ServerEndToEnd, StartsAnswersAndKeepsServing) {
    ServedModel served;
    // The server's standard error goes into the failure message, so a server that never listened
    // shows why.
    ASSERT_TRUE(served.listening()) << served.process().err();
    const int port = served.port();
    EXPECT_NE(served.process().out().find("Ready.\nStarting server on port " + std::to_string(port) + "...\n"),
              std::string::npos);

    EXPECT_EQ(http_get(port, "/health").body, "ok");
    EXPECT_EQ(http_get(port, "/v1/models").body,
              R"({"data":[{"id":"answer.q8","object":"model","owned_by":"velmor"}],"object":"list"})");
    EXPECT_EQ(http_post_json(port, "/v1/chat/completions", kHello).body, kAnswerStream);
    // With max_tokens 2 the stream holds only the first two content frames. With an empty messages
    // list the prefill count expected is 3, not kHello's 9.
    EXPECT_EQ(http_post_json(port, "/v1/chat/completions", R"({"messages":[],"max_tokens":2})").body,
              prefill_frames(3) + content_frame(" The") + content_frame(" answer") + "data: [DONE]\n\n");
    // A max_tokens of 0 is accepted, not refused: the stream is prefill frames and the terminator,
    // with no content frame.
    EXPECT_EQ(http_post_json(port, "/v1/chat/completions", R"({"messages":[],"max_tokens":0})").body,
              prefill_frames(3) + "data: [DONE]\n\n");

    // A client that leaves mid-stream does not disturb the server.
    const std::string raw = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(kHello.size()) + "\r\n\r\n" + kHello;
    // The request is complete, but the client drops the connection while the answer is still
    // streaming. The health check and the full stream after it show that the server kept serving.
    http_send_and_abandon(port, raw, 20);
    EXPECT_EQ(http_get(port, "/health").status, 200);
    EXPECT_EQ(http_post_json(port, "/v1/chat/completions", kHello).body, kAnswerStream);

    // The line count below is only meaningful once this last start-up line has been written;
    // without the wait, a late warm-up line could arrive after the count was taken.
    EXPECT_TRUE(served.process().wait_for_err("velmor: mmap warmup complete (0.0 GB touched)\n", 10000));
    // -1 means the process has no exit status yet.
    EXPECT_EQ(served.process().wait_exit(0), -1);  // still running
    // The departed client left no trace: standard error holds the two
    // start-up lines (after the GPU build's four loading lines) and nothing else.
    const std::string err = served.process().err();
#if defined(VELMOR_GPU_BUILD)
    // 2 start-up lines plus the GPU build's 4 loading lines make 6. Any extra line, such as one
    // logged for the abandoned client, breaks the count.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;
#else
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
#endif
}

// -N turns off curl's output buffering, so the stream is written as it arrives. --noproxy "*"
// keeps proxy variables in the environment from routing the loopback request elsewhere.
TEST(ServerEndToEnd, CurlSeesTheSameStream) {
    ServedModel served;
    ASSERT_TRUE(served.listening()) << served.process().err();
    const auto r = run_program("/usr/bin/curl", {"-sN", "--noproxy", "*", "-H", "Content-Type: application/json", "-d", kHello,
                                                 "http://127.0.0.1:" + std::to_string(served.port()) +
                                                     "/v1/chat/completions"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kAnswerStream);
    // -w " %{http_code}" appends a space and the status after the body, so the expected text is
    // the refusal message followed by " 415".
    const auto refused = run_program("/usr/bin/curl", {"-s", "--noproxy", "*", "-w", " %{http_code}", "-H", "Content-Type: text/plain",
                                                       "-d", kHello, "http://127.0.0.1:" + std::to_string(served.port()) +
                                                                         "/v1/chat/completions"});
    EXPECT_EQ(refused.out, "Expected request with `Content-Type: application/json` 415");
}

// Every route and refusal of the binary, byte for byte.
TEST(ServerEndToEnd, EveryRouteAndRefusalExactly) {
    ServedModel served;
    ASSERT_TRUE(served.listening()) << served.process().err();
    const std::string text = "text/plain; charset=utf-8";
    // An empty content_type leaves the header out, which gives the refusal for a missing
    // Content-Type. Connection: close limits each connection to one request.
    const auto post = [](const std::string& content_type, const std::string& body) {
        std::string raw = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
        return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto get = [](const std::string& method, const std::string& path) {
        return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    // A row's content_type and body of "" mean the answer must have no Content-Type header and an
    // empty body, as the 405 and 404 rows expect.
    struct Case {
        std::string raw;
        int status;
        std::string content_type, body;
    } cases[] = {
        {get("GET", "/health"), 200, text, "ok"},
        {get("GET", "/v1/health"), 200, text, "ok"},
        {get("GET", "/v1/models"), 200, "application/json",
         R"({"data":[{"id":"answer.q8","object":"model","owned_by":"velmor"}],"object":"list"})"},
        {post("application/json", kHello), 200, "text/event-stream", kAnswerStream},
        {post("application/json; charset=utf-8", R"({"messages":[],"max_tokens":0})"), 200, "text/event-stream",
         prefill_frames(3) + "data: [DONE]\n\n"},
        {post("", kHello), 415, text, "Expected request with `Content-Type: application/json`"},
        {post("text/plain", kHello), 415, text, "Expected request with `Content-Type: application/json`"},
        {post("application/json", std::string(2 * 1024 * 1024 + 1, ' ')), 413, text,
         "Failed to buffer the request body: length limit exceeded"},
        {post("application/json", R"({"messages":[})"), 400, text,
         "Failed to parse the request body as JSON: messages[0]: expected value at line 1 column 14"},
        {post("application/json", "{}"), 422, text,
         "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 2"},
        {post("application/json", R"({"messages":[{"role":"user","content":null}]})"), 422, text,
         "Failed to deserialize the JSON body into the target type: messages[0].content: invalid type: null, "
         "expected a string at line 1 column 42"},
        {get("GET", "/v1/chat/completions"), 405, "", ""},
        {"POST /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 405, "", ""},
        {get("GET", "/health/"), 404, "", ""},
        {get("GET", "/v1/healthz"), 404, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = http_exchange(served.port(), c.raw, std::chrono::seconds(10));
        EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 200);
        // A missing content-type header is compared as "", which matches those rows.
        EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", c.content_type)
            << c.raw.substr(0, 200);
        EXPECT_EQ(r.body, c.body) << c.raw.substr(0, 200);
        // Checks that the whole answer was received.
        EXPECT_TRUE(r.complete) << c.raw.substr(0, 200);
    }
    // After every refusal in the table, the same process still answers.
    EXPECT_EQ(http_get(served.port(), "/health").body, "ok");
}

// A bounded load: 32 streams and 200 health checks, all started at once on
// connections of their own; every answer is complete and correct.
TEST(ServerEndToEnd, ConcurrentStreamsAndHealthChecks) {
    ServedModel served;
    ASSERT_TRUE(served.listening()) << served.process().err();
    constexpr int kStreams = 32, kHealth = 200;
    // waiting starts at 232, the total number of threads. Each thread decrements it, then spins
    // until it reaches zero, so no request starts until every thread has arrived.
    std::atomic<int> good_streams{0}, good_health{0}, waiting{kStreams + kHealth};
    std::atomic<long long> slowest_us{0};
    // A generic lambda: each caller passes its own request closure and gets its success flag back,
    // timed from the moment the barrier opens.
    const auto timed = [&](auto request) {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = request();
        const long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // Keeps the maximum without a lock. On failure, compare_exchange_weak reloads prev, and
        // the loop ends once us is no longer larger. Example: prev 500, us 800 stores 800; a
        // thread with us 600 then reads prev 800 and stops.
        for (long long prev = slowest_us.load(); us > prev && !slowest_us.compare_exchange_weak(prev, us);) {
        }
        return ok;
    };
    std::vector<std::thread> clients;
    // Taken before the threads are created, so elapsed includes their start-up and the barrier
    // wait.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kStreams; ++i)
        clients.emplace_back([&] {
            if (timed([&] { return http_post_json(served.port(), "/v1/chat/completions", kHello).body == kAnswerStream; }))
                ++good_streams;
        });
    for (int i = 0; i < kHealth; ++i)
        clients.emplace_back([&] {
            if (timed([&] { return http_get(served.port(), "/health").body == "ok"; })) ++good_health;
        });
    for (auto& t : clients) t.join();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(good_streams.load(), kStreams);
    EXPECT_EQ(good_health.load(), kHealth);
    // The timings are only printed; no bound is asserted on them.
    std::printf("load: %d streams + %d health checks at once: %lld ms in all, slowest request %lld ms\n", kStreams,
                kHealth, static_cast<long long>(elapsed), slowest_us.load() / 1000);
    EXPECT_EQ(http_get(served.port(), "/health").body, "ok");
}

// Sampled generations (temperature above 0, fixed seeds) give the same stream
// side by side as one after another: requests share nothing but the model.
TEST(ServerEndToEnd, ConcurrentSampledStreamsEqualSequentialOnes) {
    // The changed margin needs a model file of its own, so this test uses a TempDir and a
    // ServerProcess instead of ServedModel.
    TempDir dir;
    const std::string path = (dir / "sampled.gguf").string();
    MarkovModelSpec spec = answer_model();
    spec.margin = 0.3f;  // nearly flat: sampling picks among all tokens
    write_markov_model(path, spec);
    ServerProcess server({path});
    ASSERT_TRUE(server.listening()) << server.process().err();
    const int port = server.port();
    // Seeds run from 1 to kSeeds. The fixed max_tokens keeps every stream the same length limit,
    // whatever the seed.
    const auto body = [](int seed) {
        return R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":24,"temperature":1.0,"seed":)" +
               std::to_string(seed) + "}";
    };
    constexpr int kSeeds = 8;
    std::vector<std::string> sequential(kSeeds), concurrent(kSeeds);
    for (int i = 0; i < kSeeds; ++i) {
        const auto r = http_post_json(port, "/v1/chat/completions", body(i + 1));
        ASSERT_EQ(r.status, 200);
        ASSERT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
        sequential[i] = r.body;
    }
    // The seeds really lead to different samples.
    EXPECT_GT(std::set<std::string>(sequential.begin(), sequential.end()).size(), 1u);
    // Two concurrent rounds. Each round must reproduce the sequential streams, so a mismatch can
    // show up in either round.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kSeeds; ++i)
            clients.emplace_back([&, i] { concurrent[i] = http_post_json(port, "/v1/chat/completions", body(i + 1)).body; });
        for (auto& t : clients) t.join();
        for (int i = 0; i < kSeeds; ++i) EXPECT_EQ(concurrent[i], sequential[i]) << "seed " << i + 1;
    }
}

// A long prompt among sampled streams that start together and one after
// another: every stream is the one it gives alone, the long prompt's too.
TEST(ServerEndToEnd, ALongPromptAmongSampledStreamsChangesNoStream) {
    TempDir dir;
    const std::string path = (dir / "sampled.gguf").string();
    MarkovModelSpec spec = answer_model();
    spec.margin = 0.3f;
    write_markov_model(path, spec);
    ServerProcess server({path});
    ASSERT_TRUE(server.listening()) << server.process().err();
    const int port = server.port();
    std::string many_his;
    // 150 repetitions give 300 characters. Only seed 3, at index 2, sends this long prompt.
    for (int i = 0; i < 150; ++i) many_his += "Hi";
    const auto body = [&](int seed) {
        const std::string content = seed == 3 ? many_his : "Hi";
        return R"({"messages":[{"role":"user","content":")" + content +
               R"("}],"max_tokens":40,"temperature":1.0,"seed":)" + std::to_string(seed) + "}";
    };
    constexpr int kSeeds = 6;
    std::vector<std::string> alone(kSeeds), together(kSeeds);
    for (int i = 0; i < kSeeds; ++i) {
        const auto r = http_post_json(port, "/v1/chat/completions", body(i + 1));
        ASSERT_EQ(r.status, 200);
        ASSERT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
        alone[i] = r.body;
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < kSeeds; ++i)
        clients.emplace_back([&, i] {
            // By precedence this is (i % 3) * 5, so threads wait 0, 5, 10, 0, 5, 10 ms: pairs
            // start together and the groups are staggered.
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 * 5));
            together[i] = http_post_json(port, "/v1/chat/completions", body(i + 1)).body;
        });
    for (auto& t : clients) t.join();
    for (int i = 0; i < kSeeds; ++i) EXPECT_EQ(together[i], alone[i]) << "seed " << i + 1;
}

TEST(ServerEndToEnd, PortInUseIsFatal) {
    ServedModel first;
    ASSERT_TRUE(first.listening()) << first.process().err();
    // A second server on the first one's port. run_velmor waits for it to exit, and the banner is
    // written before the bind fails with status 101.
    const auto r = run_velmor({first.path(), "--server", std::to_string(first.port())});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find("Starting server on port " + std::to_string(first.port()) + "...\n"), std::string::npos);
    EXPECT_NE(r.err.find("cannot bind 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use"),
              std::string::npos)
        << r.err;
}

TEST(ServerEndToEnd, BindHostFromEnvironment) {
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, answer_model());
    RunOptions opts;
    opts.env["VELMOR_BIND"] = "0.0.0.0";
    {
        // The block ends this server object's lifetime before the runs below reuse the
        // environment.
        ServerProcess server({path}, opts);
        const int port = server.port();
        ASSERT_TRUE(server.listening()) << server.process().err();
        EXPECT_NE(server.process().err().find("velmor server listening on http://0.0.0.0:" + std::to_string(port) + "\n"),
                  std::string::npos)
            << server.process().err();
        EXPECT_EQ(http_get(port, "/health").body, "ok");
    }

    // The names below are never looked up to a bound address: any port does.
    opts.env["VELMOR_BIND"] = "no-such-host.invalid";
    // Port 18081 is never bound, because the name fails first.
    const auto bad = run_velmor({path, "--server", "18081"}, opts);
    EXPECT_EQ(bad.status, 101);
    EXPECT_NE(bad.err.find("cannot bind no-such-host.invalid:"), std::string::npos) << bad.err;

    // Empty: used as it is, so the address text names no host.
    opts.env["VELMOR_BIND"] = "";
    // The expected error begins "cannot bind :" because the empty host is used as given, followed
    // by the address lookup failure.
    const int empty_port = 18081;
    const auto empty = run_velmor({path, "--server", std::to_string(empty_port)}, opts);
    EXPECT_EQ(empty.status, 101);
    EXPECT_NE(empty.out.find("Starting server on port " + std::to_string(empty_port) + "...\n"), std::string::npos);
    EXPECT_NE(empty.err.find("cannot bind :" + std::to_string(empty_port) + ": failed to lookup address information: "),
              std::string::npos)
        << empty.err;
}

TEST(ServerEndToEnd, BindHostNotUnicodeIsTheLoopback) {
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, answer_model());
    RunOptions opts;
    opts.env["VELMOR_BIND"] = std::string("\xff\xfe");
    ServerProcess server({path}, opts);
    ASSERT_TRUE(server.listening()) << server.process().err();
    const int port = server.port();
    EXPECT_NE(server.process().err().find("velmor server listening on http://127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_EQ(http_get(port, "/health").body, "ok");
}

TEST(ServerEndToEnd, BindIpv6Loopback) {
    // Probes for IPv6 by binding to ::1 on port 0; the zero-initialized sockaddr supplies port 0.
    // The probe is closed either way, and the test is skipped if the bind fails.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool have_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) ::close(probe);
    if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, answer_model());
    RunOptions opts;
    // The brackets are part of the value, and the listening line is expected to echo them in the
    // URL.
    opts.env["VELMOR_BIND"] = "[::1]";
    ServerProcess server({path}, opts);
    ASSERT_TRUE(server.listening()) << server.process().err();
    const int port = server.port();
    EXPECT_NE(server.process().err().find("velmor server listening on http://[::1]:" + std::to_string(port) + "\n"),
              std::string::npos);
    // -g turns off curl's URL globbing so the brackets around ::1 are taken literally.
    const auto r = run_program("/usr/bin/curl", {"-sg", "--noproxy", "*", "http://[::1]:" + std::to_string(port) + "/health"});
    EXPECT_EQ(r.out, "ok") << r.err;
}

TEST(ServerEndToEnd, PortZeroIsPassedOn) {
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, answer_model());
    // Run directly rather than through ServerProcess. Both the banner and the listening line are
    // expected to show port 0 as given, not a port the system chose.
    BackgroundProcess p(velmor_binary(), {path, "--server", "0"});
    ASSERT_TRUE(p.wait_for_err("velmor server listening on http://127.0.0.1:0\n")) << p.err();
    EXPECT_NE(p.out().find("Starting server on port 0...\n"), std::string::npos) << p.out();
}
