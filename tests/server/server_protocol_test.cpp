// The chat server's HTTP behaviour at the byte level: methods and paths,
// bodies the server must not buffer, transfer codings, connection reuse and
// the event stream of clients that read slowly or speak HTTP/1.0.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "running_server.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

std::string request(const std::string& method, const std::string& path, const std::string& extra_headers = "",
                    const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string json_post(const std::string& body, const std::string& extra_headers = "") {
    return request("POST", kChatPath,
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       extra_headers,
                   body);
}

}  // namespace

TEST(ServerMethods, EveryMethodOnEveryPath) {
    RunningServer server(scripted({"x"}));
    struct Case {
        std::string method, path;
        int status;
        std::string allow, body;
    } cases[] = {
        {"GET", "/health", 200, "", "ok"},
        {"GET", "/v1/health", 200, "", "ok"},
        {"HEAD", "/health", 200, "", ""},
        {"HEAD", "/v1/models", 200, "", ""},
        {"POST", "/health", 405, "GET,HEAD", ""},
        {"PUT", "/v1/health", 405, "GET,HEAD", ""},
        {"DELETE", "/v1/models", 405, "GET,HEAD", ""},
        {"OPTIONS", "/health", 405, "GET,HEAD", ""},
        {"PATCH", "/v1/models", 405, "GET,HEAD", ""},
        {"GET", "/v1/chat/completions", 405, "POST", ""},
        {"HEAD", "/v1/chat/completions", 405, "POST", ""},
        {"OPTIONS", "/v1/chat/completions", 405, "POST", ""},
        {"PUT", "/v1/chat/completions", 405, "POST", ""},
        {"GET", "/", 404, "", ""},
        {"GET", "/health/", 404, "", ""},
        {"GET", "/v1/healthz", 404, "", ""},
        {"GET", "/HEALTH", 404, "", ""},
        {"POST", "/v1/chat/completions/", 404, "", ""},
        {"POST", "/nope", 404, "", ""},
        {"PUT", "/nope", 404, "", ""},
        {"OPTIONS", "/nope", 404, "", ""},
        {"DELETE", "/nope", 404, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = http_exchange(server.port(), request(c.method, c.path), 5s);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(r.headers.count("allow") ? r.headers.at("allow") : "", c.allow) << c.method << " " << c.path;
        if (c.method != "HEAD") {
            EXPECT_TRUE(r.complete) << c.method << " " << c.path;
        }
    }
    // A HEAD answer carries the length of the GET answer, without the body.
    const std::string head = http_raw(server.port(), request("HEAD", "/health"), 5s);
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

// Neither compression nor byte ranges change what the handlers wrote.
TEST(ServerMethods, AnswersAreSentAsWritten) {
    RunningServer server(scripted({"x"}), "m");
    const std::string models = R"({"data":[{"id":"m","object":"model","owned_by":"velmor"}],"object":"list"})";
    for (const std::string headers : {"Accept-Encoding: gzip, deflate, br\r\n", "Range: bytes=0-0\r\n"}) {
        auto health = http_exchange(server.port(), request("GET", "/health", headers), 5s);
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "ok");
        EXPECT_EQ(health.headers.count("content-encoding"), 0u);
        auto list = http_exchange(server.port(), request("GET", "/v1/models", headers), 5s);
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, models);
        auto refused = http_exchange(
            server.port(), request("POST", kChatPath, headers + "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"),
            5s);
        EXPECT_EQ(refused.status, 415);
        EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");
        auto stream = http_exchange(server.port(), json_post(kHelloBody, headers), 5s);
        EXPECT_EQ(stream.status, 200);
        EXPECT_EQ(stream.body, content_frame("x") + "data: [DONE]\n\n");
    }
    // A request body is JSON as sent, whatever its Content-Encoding says.
    auto plain = http_exchange(server.port(), json_post(kHelloBody, "Content-Encoding: gzip\r\n"), 5s);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, content_frame("x") + "data: [DONE]\n\n");
}

// A body sent where none is taken is never read: the answer comes at once,
// even for a body that never arrives, and the connection is not reused.
TEST(ServerBodies, UnreadBodiesAreAnsweredAtOnceAndCloseTheConnection) {
    RunningServer server(scripted({}));
    const std::string huge = "Content-Length: 5000000000\r\n";
    struct Case {
        std::string raw;
        int status;
    } cases[] = {
        {request("POST", "/nope", huge, "abc"), 404},
        {request("PUT", "/nope", "Transfer-Encoding: chunked\r\n", "5\r\nab"), 404},
        {request("POST", "/health", huge, "abc"), 405},
        {request("GET", "/health", "Content-Length: 3\r\n", "abc"), 200},
        {request("POST", kChatPath, "Content-Type: text/plain\r\n" + huge, "abc"), 415},
        {request("POST", kChatPath, "Content-Type: application/json\r\n" + huge, "abc"), 413},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        RawConnection conn(server.port());
        conn.send(c.raw);
        const auto r = parse_http_response(conn.receive_answer("", 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.raw;
        EXPECT_EQ(r.status, c.status) << c.raw;
        EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.raw;
    }
    // Without a length, a body that is never sent does not hold up the answer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_exchange(server.port(), "POST /nope HTTP/1.1\r\nHost: x\r\n\r\n", 5s).status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ServerBodies, TransferCodingsAndLengths) {
    RunningServer server(scripted({"x"}));
    const std::string ok = content_frame("x") + "data: [DONE]\n\n";
    const std::string hex = [] {
        char b[16];
        std::snprintf(b, sizeof b, "%zx", kHelloBody.size());
        return std::string(b);
    }();
    const std::string chunked_body = hex + "\r\n" + kHelloBody + "\r\n0\r\n\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        std::string headers, body;
        int status;
        std::string answer;
    } cases[] = {
        {json + "Transfer-Encoding: chunked\r\n", chunked_body, 200, ok},
        {json + "Transfer-Encoding: Chunked\r\n", chunked_body, 200, ok},
        // Codings other than chunked alone are framing that readers may take
        // two ways: refused before any route sees the request.
        {json + "Transfer-Encoding: gzip, chunked\r\n", chunked_body, 400, ""},
        // Leading zeros do not make a length large.
        {json + "Content-Length: 0000000000" + std::to_string(kHelloBody.size()) + "\r\n", kHelloBody, 200, ok},
        {json + "Content-Length: 0\r\n", "", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        // Over the limit in chunks: refused once the limit is passed.
        {json + "Transfer-Encoding: chunked\r\n",
         "100000\r\n" + std::string(0x100000, ' ') + "\r\n100000\r\n" + std::string(0x100000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
         413, "Failed to buffer the request body: length limit exceeded"},
        // Exactly the limit in chunks is read.
        {json + "Transfer-Encoding: chunked\r\n",
         hex + "\r\n" + kHelloBody + "\r\n" + "100000\r\n" + std::string(0x100000, ' ') + "\r\n" +
             [] {
                 char b[16];
                 std::snprintf(b, sizeof b, "%zx", 0x100000 - kHelloBody.size());
                 return std::string(b);
             }() +
             "\r\n" + std::string(0x100000 - kHelloBody.size(), ' ') + "\r\n0\r\n\r\n",
         200, ok},
    };
    for (const auto& c : cases) {
        const auto r = http_exchange(server.port(), request("POST", kChatPath, c.headers, c.body), 10s);
        EXPECT_EQ(r.status, c.status) << c.headers;
        EXPECT_EQ(r.body, c.answer) << c.headers;
    }
}

TEST(ServerConnections, ExpectContinueThenStream) {
    RunningServer server(scripted({"x"}));
    const std::string raw = http_raw(server.port(), json_post(kHelloBody, "Expect: 100-continue\r\n"), 5s);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_EQ(parse_http_response(raw.substr(raw.find("\r\n\r\n") + 4)).body, content_frame("x") + "data: [DONE]\n\n");
}

// A request refused on its headers gets the refusal in place of
// "100 Continue", so its client never sends the body.
TEST(ServerConnections, ExpectContinueRefusedOnHeaders) {
    RunningServer server(scripted({"x"}));
    const std::string expect = "Expect: 100-continue\r\n";
    struct Case {
        std::string raw;
        int status;
        std::string body;
    } cases[] = {
        {request("POST", kChatPath, expect + "Content-Type: text/plain\r\nContent-Length: 9\r\n"), 415,
         "Expected request with `Content-Type: application/json`"},
        {request("POST", kChatPath, expect + "Content-Type: application/json\r\nContent-Length: 2097153\r\n"), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {request("POST", "/nope", expect + "Content-Length: 9\r\n"), 404, ""},
        {request("POST", "/health", expect + "Content-Length: 9\r\n"), 405, ""},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        conn.send(c.raw);  // headers only: the body waits for "100 Continue"
        const std::string raw = conn.receive_answer("", 5s);
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
        const auto r = parse_http_response(raw);
        EXPECT_EQ(r.status, c.status) << raw;
        EXPECT_EQ(r.body, c.body) << raw;
        EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << raw;
    }
}

// Several requests on one kept-alive connection, each sent once the answer
// before it has arrived (httplib 0.11 drops pipelined requests). More than
// the five that httplib's own Keep-Alive header would promise are served;
// each answer that leaves the connection open names the idle timeout (5 s by
// default) and no request count, and the answer that closes it names none.
TEST(ServerConnections, KeepAliveServesRequestsInTurn) {
    RunningServer server(scripted({"x"}));
    const auto keep_alive = [](std::string raw) {
        return raw.replace(raw.find("Connection: close"), 17, "Connection: keep-alive");
    };
    RawConnection conn(server.port());
    const std::string stream = content_frame("x") + "data: [DONE]\n\n";
    const std::string models = R"({"data":[{"id":"tiny","object":"model","owned_by":"velmor"}],"object":"list"})";
    struct Step {
        std::string raw;
        int status;
        std::string body;
    } steps[] = {
        {keep_alive(json_post(kHelloBody)), 200, stream},
        {keep_alive(request("GET", "/health")), 200, "ok"},
        // A refusal whose body was read in full keeps the connection too.
        {keep_alive(json_post("{}")), 422,
         "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 2"},
        {keep_alive(request("GET", "/nope")), 404, ""},
        {keep_alive(request("GET", "/v1/models")), 200, models},
        {keep_alive(json_post(kHelloBody)), 200, stream},
        {keep_alive(request("GET", "/health")), 200, "ok"},
        // The client's "close" ends the connection after its answer.
        {request("GET", "/v1/health"), 200, "ok"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        const bool last = i + 1 == std::size(steps);
        conn.send(step.raw);
        const auto r = parse_http_response(conn.receive_answer("", 5s));
        EXPECT_EQ(r.status, step.status) << step.raw;
        EXPECT_EQ(r.body, step.body) << step.raw;
        if (last) {
            EXPECT_EQ(r.headers.count("keep-alive"), 0u) << step.raw;
            EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << step.raw;
        } else {
            EXPECT_EQ(r.headers.count("keep-alive") ? r.headers.at("keep-alive") : "", "timeout=5") << step.raw;
            EXPECT_EQ(r.headers.count("connection"), 0u) << step.raw;
            ASSERT_FALSE(conn.closed()) << step.raw;
        }
    }
    EXPECT_TRUE(conn.receive(1, 5s).empty());
    EXPECT_TRUE(conn.closed());
}

// The Keep-Alive header follows the connection loop's idle timeout, in whole
// seconds; answers that close their connection, whoever decided so, carry
// "Connection: close" and no Keep-Alive.
TEST(ServerConnections, KeepAliveHeaderStatesTheIdleTimeout) {
    ServerOptions o = scripted({"x"});
    o.limits.idle_timeout = 7500ms;
    RunningServer server(std::move(o));
    const auto keep_alive = [](std::string raw) {
        return raw.replace(raw.find("Connection: close"), 17, "Connection: keep-alive");
    };
    const struct {
        const char* what;
        std::string raw;
        int status;
        bool closes;
    } cases[] = {
        {"a chat kept alive", keep_alive(json_post(kHelloBody)), 200, false},
        {"/health kept alive", keep_alive(request("GET", "/health")), 200, false},
        {"a refusal of a body read in full", keep_alive(json_post("{}")), 422, false},
        {"an HTTP/1.1 request without Connection", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"a chat asking to close", json_post(kHelloBody), 200, true},
        {"/health asking to close", request("GET", "/health"), 200, true},
        // Refused from the head, the body left unread.
        {"a body too large",
         keep_alive(request("POST", kChatPath, "Content-Type: application/json\r\nContent-Length: 2097153\r\n")),
         413, true},
        {"a body not JSON",
         keep_alive(request("POST", kChatPath, "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}")), 415,
         true},
        // An HTTP/1.0 stream ends with its connection.
        {"an HTTP/1.0 chat",
         "POST /v1/chat/completions HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(kHelloBody.size()) + "\r\n\r\n" + kHelloBody,
         200, true},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        conn.send(c.raw);
        const std::string raw = conn.receive_answer("", 10s);
        const auto r = parse_http_response(raw);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << raw;
        if (c.closes) {
            EXPECT_EQ(r.headers.count("keep-alive"), 0u) << c.what << ": " << raw;
            EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.what << ": " << raw;
        } else {
            EXPECT_EQ(r.headers.count("keep-alive") ? r.headers.at("keep-alive") : "", "timeout=7") << c.what << ": " << raw;
            EXPECT_EQ(r.headers.count("connection"), 0u) << c.what << ": " << raw;
        }
    }
}

// A few empty lines before a request line are ignored, at the start of a
// connection and between requests (some clients end a body with one); more
// of them, or a bare CR or LF there, get 400 and the connection closed.
TEST(ServerConnections, EmptyLinesBeforeARequestLine) {
    RunningServer server(scripted({"x"}));
    const std::string models = request("GET", "/v1/models");
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string chat = "POST " + kChatPath + " HTTP/1.1\r\nHost: x\r\n" + json +
                             "Content-Length: " + std::to_string(kHelloBody.size()) + "\r\n\r\n" + kHelloBody;
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kHelloBody.size());
    const std::string chunked_chat = "POST " + kChatPath + " HTTP/1.1\r\nHost: x\r\n" + json +
                                     "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + kHelloBody + "\r\n0\r\n\r\n";
    const std::string lines4 = "\r\n\r\n\r\n\r\n", lines5 = lines4 + "\r\n";
    const std::pair<int, std::string> listed{
        200, R"({"data":[{"id":"tiny","object":"model","owned_by":"velmor"}],"object":"list"})"};
    const std::pair<int, std::string> ok{200, "ok"}, streamed{200, content_frame("x") + "data: [DONE]\n\n"},
        refused{400, ""};
    const struct {
        const char* what;
        std::string raw;
        std::vector<std::pair<int, std::string>> answers;
    } cases[] = {
        {"an empty line first", "\r\n" + models, {listed}},
        {"four empty lines first", lines4 + models, {listed}},
        {"an empty line after a request", health + "\r\n" + models, {ok, listed}},
        {"an empty line after a chat's body", chat + "\r\n" + models, {streamed, listed}},
        {"an empty line after a chunked chat's body", chunked_chat + "\r\n" + models, {streamed, listed}},
        {"four empty lines after a request", health + lines4 + models, {ok, listed}},
        {"five empty lines first", lines5 + models, {refused}},
        {"five empty lines after a request", health + lines5 + models, {ok, refused}},
        {"a bare LF first", "\n" + models, {refused}},
        {"a bare CR first", "\r" + models, {refused}},
        {"a bare LF after a request", health + "\n" + models, {ok, refused}},
    };
    for (const auto& c : cases) {
        const std::string raw = http_raw(server.port(), c.raw, 10s);
        std::vector<std::string> answers;
        for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;) {
            const std::size_t next = raw.find("HTTP/1.1 ", at + 1);
            answers.push_back(raw.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        ASSERT_EQ(answers.size(), c.answers.size()) << c.what << ": " << raw;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const HttpResponse r = parse_http_response(answers[i]);
            EXPECT_EQ(r.status, c.answers[i].first) << c.what << ", answer " << i;
            EXPECT_EQ(r.body, c.answers[i].second) << c.what << ", answer " << i;
        }
        if (c.answers.back() == refused) {
            EXPECT_NE(answers.back().find("Connection: close\r\n"), std::string::npos) << c.what;
        }
    }
}

// An HTTP/1.0 client gets the stream without chunked coding, ended by the
// close of the connection.
TEST(ServerConnections, Http10StreamEndsWithTheConnection) {
    RunningServer server(scripted({"a", "b"}));
    const std::string raw = http_raw(server.port(),
                                     "POST /v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " +
                                         std::to_string(kHelloBody.size()) + "\r\n\r\n" + kHelloBody,
                                     5s);
    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    const std::string head = raw.substr(0, head_end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_EQ(raw.substr(head_end + 4), content_frame("a") + content_frame("b") + "data: [DONE]\n\n");
}

// A client that reads a few bytes now and then, after a pause longer than any
// write timeout, still gets its whole stream; meanwhile its generation waits.
TEST(ServerConnections, SlowReaderGetsTheWholeStreamAndHoldsBackItsGeneration) {
    // More than the socket buffers on both ends (up to 4 MiB on Linux) and the
    // channel can hold together.
    constexpr int kEvents = 12000;
    const std::string piece(500, 'p');
    std::atomic<int> sent{0};
    std::atomic<bool> finished{false};
    ServerOptions o;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        for (int i = 0; i < kEvents; ++i) {
            events.send(TokenEvent{piece, false});
            ++sent;
        }
        finished = true;
    };
    RunningServer server(std::move(o));
    RawConnection conn(server.port(), 4096);
    conn.send(json_post(kHelloBody));
    std::string received = conn.receive(100, 5s);
    ASSERT_FALSE(received.empty());
    // Not reading at all for longer than httplib's default write timeout (5 s).
    std::this_thread::sleep_for(5500ms);
    EXPECT_FALSE(finished.load());
    const int held_at = sent.load();
    EXPECT_LT(held_at, kEvents);
    // A few bytes per 100 ms for a while: the generation moves on only as the
    // client reads.
    for (int i = 0; i < 10; ++i) {
        received += conn.receive(16, 1s);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(finished.load());
    EXPECT_LT(sent.load(), held_at + 16);
    received = conn.receive_answer(received, 30s);
    EXPECT_TRUE(finished.load());
    const auto r = parse_http_response(received);
    ASSERT_TRUE(r.complete);
    std::string expected;
    for (int i = 0; i < kEvents; ++i) expected += content_frame(piece);
    expected += "data: [DONE]\n\n";
    EXPECT_TRUE(r.body == expected) << "body of " << r.body.size() << " bytes";
}

// The client leaves mid-stream while its generation is blocked on a full
// channel: the generation is released, runs to its end, and the server serves on.
TEST(ServerConnections, DisconnectReleasesABlockedGeneration) {
    std::atomic<bool> finished{false};
    std::atomic<int> failed_sends{0};
    ServerOptions o;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        const std::string piece(1000, 'q');
        for (int i = 0; i < 8000; ++i)
            if (!events.send(TokenEvent{piece, false})) ++failed_sends;
        finished = true;
    };
    RunningServer server(std::move(o));
    {
        RawConnection conn(server.port(), 4096);
        conn.send(json_post(kHelloBody));
        ASSERT_FALSE(conn.receive(200, 5s).empty());
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(finished.load());  // held back by the client that does not read
    }
    for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished.load());
    EXPECT_GT(failed_sends.load(), 0);
    EXPECT_EQ(http_get(server.port(), "/health").body, "ok");
}
