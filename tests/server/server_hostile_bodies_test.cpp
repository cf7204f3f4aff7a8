// Clients that send their bodies slowly, frame them so that two readers
// could disagree, send more than the server should hold, or never read the
// answer: each is answered as it should be, none holds a worker, and the
// server keeps answering everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "running_server.h"
#include "text/byte_unicode.h"
#include "served_model.h"
#include "support/server_process.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kReadFailed = "Failed to buffer the request body: error reading a body from connection";
const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::string chat_head(const std::string& target, const std::string& extra_headers) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra_headers + "\r\n";
}

std::string length_header(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

std::string hex(std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

// `body` as one chunk and the last chunk.
std::string chunked(const std::string& body) { return hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n"; }

// A chat body of exactly `size` bytes: a key the reader skips pads it.
std::string chat_body_of(std::size_t size) {
    const std::string lead = R"({"messages":[{"role":"user","content":"hi"}],"pad":")";
    return lead + std::string(size - lead.size() - 2, 'p') + "\"}";
}

const std::string kStream = content_frame("x") + "data: [DONE]\n\n";

// Every byte until the server closes the connection (or `timeout` passes).
std::string read_until_closed(RawConnection& conn, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string all;
    while (!conn.closed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        all += conn.receive(65536, left);
    }
    return all;
}

// The answers in the bytes a connection received.
std::size_t answers_in(const std::string& raw) {
    std::size_t n = 0;
    for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

const std::string kModelsRequest = "GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kLastModelsRequest = "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kModelsJson = R"("object":"list")";

std::string health_with(const std::string& lines) { return "GET /health HTTP/1.1\r\n" + lines + "Host: x\r\n\r\n"; }

bool health_ok(int port) {
    const auto r = http_exchange(port, kHealthRequest, 5s);
    return r.status == 200 && r.body == "ok";
}

// Resident memory of a process, in KiB (-1 when it cannot be read): all of
// it (VmRSS), or another figure of /proc/PID/status such as RssAnon (without
// the pages of mapped files: the model).
long resident_kib(int pid, const std::string& field = "VmRSS") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// A process's resident memory (as resident_kib) once its start-up is over:
// the server's threads start, and take their first memory, for a moment
// after it listens (some 6 MiB, up to a few hundred milliseconds later on a
// quiet machine). The figure is taken once it has held for a second, or after
// ten.
long settled_resident_kib(int pid, const std::string& field = "VmRSS") {
    long last = resident_kib(pid, field);
    for (int held = 0, i = 0; held < 10 && i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const long now = resident_kib(pid, field);
        held = now == last ? held + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace

// Bodies that trickle in, in every form in which one could reach a worker
// before it had arrived, from more clients than there are workers: /health
// is answered throughout, and each slow client gets its answer at the
// request's deadline (or at once, for framing the server refuses).
TEST(HostileBodies, DribbledBodiesHoldNoWorker) {
    ServerOptions o = scripted({"x"});
    o.limits.stream_slots = 4;
    o.limits.head_deadline = 1500ms;
    o.limits.body_deadline = 1500ms;
    RunningServer server(std::move(o));
    // Never complete at one byte per 200 ms.
    const std::string length = length_header(100000);
    const struct Form {
        const char* what;
        std::string head, answer;
    } forms[] = {
        {"waits for 100 Continue", chat_head(kChatPath, "Expect: 100-continue\r\n" + length),
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 408 Request Timeout\r\n"},
        {"a chunk size in C notation", chat_head(kChatPath, "Transfer-Encoding: chunked\r\n") + "0x100000\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"a percent-encoded chat path", chat_head("/v1/chat/%63ompletions", length), "HTTP/1.1 408 Request Timeout\r\n"},
        {"a chat path with a fragment", chat_head("/v1/chat/completions#f", length), "HTTP/1.1 408 Request Timeout\r\n"},
    };
    constexpr int kPerForm = 6;  // each form alone has more clients than there are workers
    std::vector<std::unique_ptr<RawConnection>> clients;
    std::vector<const Form*> form_of;
    for (const Form& f : forms)
        for (int i = 0; i < kPerForm; ++i) {
            clients.push_back(std::make_unique<RawConnection>(server.port()));
            clients.back()->send(f.head);
            form_of.push_back(&f);
        }
    std::atomic<bool> dribbling{true};
    std::thread dribbler([&] {
        while (dribbling) {
            for (auto& c : clients) c->send(" ");
            std::this_thread::sleep_for(200ms);
        }
    });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(health_ok(server.port())) << "probe " << i;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string answer = read_until_closed(*clients[i], 10s);
        EXPECT_TRUE(answer.starts_with(form_of[i]->answer)) << form_of[i]->what << ": " << answer.substr(0, 200);
        if (answer.starts_with("HTTP/1.1 400")) {
            EXPECT_EQ(parse_http_response(answer).body, kReadFailed);
        }
        EXPECT_TRUE(clients[i]->closed()) << form_of[i]->what;
    }
    dribbling = false;
    dribbler.join();
    EXPECT_TRUE(health_ok(server.port()));
}

// Paths that the request reader routes to the chat are read and streamed
// like the plain one; a client that waits for "100 Continue" is told once.
TEST(HostileBodies, ChatPathsAsTheReaderRoutesThem) {
    RunningServer server(scripted({"x"}));
    const std::string close_and_length = "Connection: close\r\n" + length_header(kHelloBody.size());
    for (const char* target : {"/v1/chat/%63ompletions", "/v1/chat/completions#f", "/v1/chat/completions?x=1#f"}) {
        const auto r = http_exchange(server.port(), chat_head(target, close_and_length) + kHelloBody, 5s);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, kStream) << target;
    }
    RawConnection conn(server.port());
    conn.send(chat_head(kChatPath, "Expect: 100-continue\r\n" + close_and_length));
    EXPECT_EQ(conn.receive(4096, 5s), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.send(kHelloBody);
    const std::string raw = read_until_closed(conn, 5s);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    EXPECT_EQ(parse_http_response(raw).body, kStream);
}

// Chunk framing that the request reader would take one way and the framing
// another is refused at once, while the client still holds the connection.
TEST(HostileBodies, ChunksTheFramingRefusesAreRefusedAtOnce) {
    RunningServer server(scripted({"x"}));
    const std::string size = hex(kHelloBody.size());
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"a chunk size in C notation", "0x100000\r\n" + std::string(1000, ' ')},
        {"a signed chunk size", "+2\r\n{}\r\n0\r\n\r\n"},
        {"chunk data not followed by CRLF", size + "\r\n" + kHelloBody + "XX0\r\n\r\n"},
        {"a chunk size line without its CR", size + "\n" + kHelloBody + "\r\n0\r\n\r\n"},
        {"trailer fields", size + "\r\n" + kHelloBody + "\r\n0\r\nX-T: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        conn.send(chat_head(kChatPath, "Transfer-Encoding: chunked\r\n") + c.body);
        const auto r = parse_http_response(conn.receive_answer("", 3s));
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_EQ(r.body, kReadFailed) << c.what;
        EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close") << c.what;
    }
    EXPECT_TRUE(health_ok(server.port()));
}

// A request framed both by chunks and by a length is answered, and nothing
// after it on the connection is served: a proxy that framed it by its length
// would take those bytes for another request.
TEST(HostileBodies, ChunksWithALengthAreAnsweredThenTheConnectionCloses) {
    RunningServer server(scripted({"x"}));
    RawConnection conn(server.port());
    conn.send(chat_head(kChatPath, "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n") + chunked(kHelloBody) +
              "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string raw = read_until_closed(conn, 10s);
    auto r = parse_http_response(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kStream);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_EQ(raw.find("\r\n\r\nok"), std::string::npos) << raw;
    EXPECT_TRUE(conn.closed());
}

// Head lines outside the grammar of a field line (white space before the
// colon, a folded line, a bare CR or LF, a control character) are ones a
// proxy in front may read otherwise: the request is refused with 400 and the
// connection closed, so neither a request hidden in its body nor one sent
// after it is ever answered. Lines within the grammar are served as before.
TEST(HostileBodies, HeadLinesOutsideTheGrammarAreRefused) {
    RunningServer server(scripted({"x"}));
    const std::string& hidden = kModelsRequest;
    const std::string hidden_chunked = chunked(hidden);
    const std::string& next = kLastModelsRequest;
    const std::string ok_answer = "HTTP/1.1 200 OK\r\n";
    const std::string& models = kModelsJson;
    const auto chat = [](const std::string& headers, const std::string& body) {
        return chat_head(kChatPath, headers) + body;
    };
    const auto health = health_with;
    const struct {
        const char* what;
        std::string request;
        bool refused;
    } cases[] = {
        // A request hidden in the body, framed as a body only by a proxy that
        // honours the line the server would skip.
        {"white space before the colon of the length", chat("Content-Length : " + std::to_string(hidden.size()) + "\r\n", hidden), true},
        {"white space before the colon of the coding",
         chat("Transfer-Encoding : chunked\r\nContent-Length: 4\r\n", hidden_chunked), true},
        {"the coding ended by a bare LF", chat("Transfer-Encoding: chunked\nContent-Length: 4\r\n", hidden_chunked), true},
        {"the coding folded onto a second line",
         chat("Transfer-Encoding:\r\n chunked\r\nContent-Length: 4\r\n", hidden_chunked), true},
        {"a tab before the colon", chat("Content-Length\t: " + std::to_string(hidden.size()) + "\r\n", hidden), true},
        {"a tab-folded line", health("X-A: 1\r\n\tchunked\r\n"), true},
        {"white space before the first field", "GET /health HTTP/1.1\r\n Host: x\r\n\r\n", true},
        {"a field name with a separator", health("X(A): 1\r\n"), true},
        {"a field name with a space", health("X A: 1\r\n"), true},
        {"an empty field name", health(": 1\r\n"), true},
        {"a line without a colon", health("X-A 1\r\n"), true},
        {"a bare CR in a value", health("X-A: 1\rTransfer-Encoding: chunked\r\n"), true},
        {"a NUL in a value", health(std::string("X-A: a\0b\r\n", 10)), true},
        {"a control character in a value", health("X-A: a\x01" "b\r\n"), true},
        {"DEL in a value", health("X-A: a\x7f" "b\r\n"), true},
        {"a bare LF blank line", "GET /health HTTP/1.1\r\nHost: x\r\n\nX-A: 1\r\n\r\n", true},
        {"a request line ended by a bare LF", "GET /health HTTP/1.1\nHost: x\r\n\r\n", true},
        {"a bare CR in the request line", "GET /health\rX HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a tab in the request line", "GET /health\tHTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a control character in the request line", "GET /he\x01lth HTTP/1.1\r\nHost: x\r\n\r\n", true},
        // Within the grammar.
        {"an empty value", health("X-A:\r\nX-B: \r\n"), false},
        {"a tab inside and around a value", health("X-A:\ta\tb\t\r\n"), false},
        {"bytes past ASCII in a value", health("X-A: caf\xc3\xa9 \xff\r\n"), false},
        {"every token character in a name", health("!#$%&'*+-.^_`|~09azAZ: 1\r\n"), false},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        conn.send(c.request + next);
        const std::string raw = read_until_closed(conn, 10s);
        EXPECT_TRUE(conn.closed()) << c.what;
        const std::size_t answers = answers_in(raw);
        if (c.refused) {
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.what << ": " << raw.substr(0, 200);
            EXPECT_EQ(answers, 1u) << c.what << ": " << raw;
            EXPECT_EQ(raw.find(models), std::string::npos) << c.what << ": " << raw;
            EXPECT_EQ(parse_http_response(raw).headers["connection"], "close") << c.what;
        } else {
            EXPECT_TRUE(raw.starts_with(ok_answer)) << c.what << ": " << raw.substr(0, 200);
            EXPECT_EQ(answers, 2u) << c.what << ": " << raw;
            EXPECT_NE(raw.find(models), std::string::npos) << c.what << ": " << raw;
        }
    }
    // Refused as well when it follows a request that was answered.
    RawConnection conn(server.port());
    conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + health("X-A : 1\r\n") + next);
    const std::string raw = read_until_closed(conn, 10s);
    EXPECT_TRUE(conn.closed());
    const std::size_t refusal = raw.find("HTTP/1.1 400 Bad Request\r\n");
    EXPECT_TRUE(raw.starts_with(ok_answer)) << raw;
    EXPECT_NE(refusal, std::string::npos) << raw;
    EXPECT_EQ(raw.find("HTTP/1.1 ", refusal + 1), std::string::npos) << raw;
    EXPECT_EQ(raw.find(models), std::string::npos) << raw;
    EXPECT_TRUE(health_ok(server.port()));
}

// Framing that a proxy in front could read otherwise than the server
// (lengths that differ or are empty, percent-encoded framing values, several
// transfer codings, chunk lines outside the grammar, a chunk past the body
// limit), a `close` in any Connection token, and an HTTP/1.0 request with a
// transfer coding: each gets exactly one answer, which says the connection
// closes, at once and not at a deadline, and the models request hidden in its
// body or pipelined after it is never answered.
TEST(HostileBodies, FramingReadersCouldTakeTwoWaysIsNeverFollowed) {
    RunningServer server(scripted({"x"}));
    const std::string n = std::to_string(kHelloBody.size());
    const std::string hello_then_hidden = kHelloBody + kModelsRequest;
    const std::string percent_n = [&] {
        std::string encoded;
        for (char digit : n) encoded += "%3" + std::string(1, digit);
        return encoded;
    }();
    const std::string te = "Transfer-Encoding: chunked\r\n";
    // A chunk of the chat body with its size line as given, then the last chunk.
    const auto chunk_line = [](const std::string& line) { return line + "\r\n" + kHelloBody + "\r\n0\r\n\r\n"; };
    const std::string size = hex(kHelloBody.size());
    const auto chat = [](const std::string& headers, const std::string& body) {
        return chat_head(kChatPath, headers) + body;
    };
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const struct {
        const char* what;
        std::string request;
        int status;
        std::string body;  // the answer's text, when it has one
    } cases[] = {
        {"two lengths that differ",
         chat("Content-Length: " + n + "\r\nContent-Length: " + std::to_string(hello_then_hidden.size()) + "\r\n",
              hello_then_hidden),
         400, ""},
        {"a list of lengths that differ",
         chat("Content-Length: " + n + ", " + std::to_string(hello_then_hidden.size()) + "\r\n", hello_then_hidden),
         400, ""},
        {"an empty length before a length", chat("Content-Length:\r\nContent-Length: " + n + "\r\n", kHelloBody), 400,
         ""},
        {"an empty length after a length", chat("Content-Length: " + n + "\r\nContent-Length:\r\n", kHelloBody), 400,
         ""},
        {"a percent-encoded length", chat("Content-Length: " + percent_n + "\r\n", kHelloBody), 400, ""},
        {"a percent-encoded coding", chat("Transfer-Encoding: %63hunked\r\n", chunked(kHelloBody)), 400, ""},
        {"chunked then gzip", chat(te + "Transfer-Encoding: gzip\r\n", chunked(kHelloBody)), 400, ""},
        {"chunked then identity", chat(te + "Transfer-Encoding: identity\r\n", chunked(kHelloBody)), 400, ""},
        {"chunked twice", chat(te + te, chunked(kHelloBody)), 400, ""},
        {"an empty coding beside a length", chat("Transfer-Encoding:\r\nContent-Length: " + n + "\r\n", kHelloBody),
         400, ""},
        {"a coding where no body is read", health_with("Transfer-Encoding: gzip\r\n"), 400, ""},
        {"a bare CR in a chunk extension", chat(te, chunk_line(size + ";x\ry")), 400, kReadFailed},
        {"a NUL in a chunk extension", chat(te, chunk_line(size + std::string(";x\0y", 4))), 400, kReadFailed},
        {"a control character in a chunk extension", chat(te, chunk_line(size + ";x=\x01")), 400, kReadFailed},
        {"a space before the chunk size", chat(te, chunk_line(" " + size)), 400, kReadFailed},
        {"a space after the chunk size", chat(te, chunk_line(size + " ")), 400, kReadFailed},
        {"a chunk size far past the limit", chat(te, "7fffffffffffffff\r\n" + kModelsRequest), 413, too_large},
        {"a chunk past the limit after others",
         chat(te, size + "\r\n" + kHelloBody + "\r\n" + hex(2 * 1024 * 1024 - kHelloBody.size() + 1) + "\r\n" +
                      kModelsRequest),
         413, too_large},
        {"close in capitals", health_with("Connection: CLOSE\r\n"), 200, "ok"},
        {"close after keep-alive", health_with("Connection: keep-alive, close\r\n"), 200, "ok"},
        {"close on a second Connection line", health_with("Connection: keep-alive\r\nConnection: close\r\n"), 200,
         "ok"},
        {"close in a chat's Connection list", chat("Connection: keep-alive, close\r\nContent-Length: " + n + "\r\n", kHelloBody),
         200, kStream},
        {"a transfer coding in HTTP/1.0",
         "POST /v1/chat/completions HTTP/1.0\r\nHost: x\r\nConnection: Keep-Alive\r\n"
         "Content-Type: application/json\r\n" + te + "\r\n" + chunked("{}"),
         422, ""},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        RawConnection conn(server.port());
        conn.send(c.request + kLastModelsRequest);
        const std::string raw = read_until_closed(conn, 10s);
        // The head's deadline is 10 s, the body's 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
        EXPECT_TRUE(conn.closed()) << c.what;
        EXPECT_EQ(answers_in(raw), 1u) << c.what << ": " << raw;
        EXPECT_EQ(raw.find(kModelsJson), std::string::npos) << c.what << ": " << raw;
        auto r = parse_http_response(raw);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << raw.substr(0, 300);
        EXPECT_EQ(r.headers["connection"], "close") << c.what;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
        if (c.status == 413) {
            EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.what;
        }
    }
    EXPECT_TRUE(health_ok(server.port()));
}

// Framing every reader takes alike is served as before, and the request
// pipelined after it is answered too.
TEST(HostileBodies, FramingEveryReaderAgreesOnIsServed) {
    RunningServer server(scripted({"x"}));
    const std::string n = std::to_string(kHelloBody.size());
    const std::string size = hex(kHelloBody.size());
    const auto chat = [](const std::string& headers, const std::string& body) {
        return chat_head(kChatPath, headers) + body;
    };
    const struct {
        const char* what;
        std::string request, body;
    } cases[] = {
        {"lower-case names",
         "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " + n +
             "\r\n\r\n" + kHelloBody,
         kStream},
        {"the same length twice", chat("Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n", kHelloBody),
         kStream},
        {"the same length, once with leading zeros",
         chat("Content-Length: " + n + "\r\nContent-Length: 00" + n + "\r\n", kHelloBody), kStream},
        {"chunked with extensions",
         chat("Transfer-Encoding: chunked\r\n",
              size + " ;a=b; c = \"d \\\" e\"\r\n" + kHelloBody + "\r\n0;z\r\n\r\n"),
         kStream},
        {"chunked in capitals", chat("Transfer-Encoding: CHUNKED\r\n", chunked(kHelloBody)), kStream},
        {"a chat kept alive", chat("Connection: keep-alive\r\nContent-Length: " + n + "\r\n", kHelloBody), kStream},
        {"/health kept alive", health_with("Connection: keep-alive\r\n"), "ok"},
        {"a Connection token that only contains close", health_with("Connection: keep-alive, x-close\r\n"), "ok"},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        conn.send(c.request + kLastModelsRequest);
        const std::string raw = read_until_closed(conn, 10s);
        EXPECT_TRUE(conn.closed()) << c.what;
        EXPECT_EQ(answers_in(raw), 2u) << c.what << ": " << raw;
        EXPECT_NE(raw.find(kModelsJson), std::string::npos) << c.what << ": " << raw;
        // The parsed body of an answer with a length runs on into the next answer.
        const auto r = parse_http_response(raw);
        EXPECT_EQ(r.status, 200) << c.what << ": " << raw.substr(0, 300);
        EXPECT_TRUE(r.body.starts_with(c.body)) << c.what << ": " << raw.substr(0, 300);
    }
}

// A client that never reads its stream holds its worker only until the
// write deadline: then the worker is free, and the generation ends.
TEST(HostileBodies, ClientThatNeverReadsIsGivenUp) {
    std::atomic<bool> finished{false};
    ServerOptions o;
    o.limits.stream_slots = 1;
    o.limits.write_stall = 1s;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        const std::string piece(1000, 'q');
        for (int i = 0; i < 100000 && events.send(TokenEvent{piece, false}); ++i) {
        }
        finished = true;
    };
    RunningServer server(std::move(o));
    RawConnection conn(server.port(), 4096);
    conn.send(chat_head(kChatPath, length_header(kHelloBody.size())) + kHelloBody);
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(health_ok(server.port()));
}

// Bodies being received share one budget, taken as their bytes arrive: a
// body that cannot grow beside the others is refused with 503 at once,
// /health still answers, and once the others are read a body of the same
// size is taken again.
TEST(HostileBodies, BodiesBeyondTheBudgetAreRefusedAtOnce) {
    ServerOptions o = scripted({"x"});
    o.limits.body_budget = 1 << 20;
    RunningServer server(std::move(o));
    const std::string body = chat_body_of(600000);
    const std::string head = chat_head(kChatPath, "Connection: close\r\n" + length_header(body.size()));
    // Two bodies under way, all but their last byte sent; only one fits.
    RawConnection a(server.port()), b(server.port());
    a.send(head + body.substr(0, body.size() - 1));
    b.send(head + body.substr(0, body.size() - 1));
    std::string answer_a = a.receive_answer("", 3s), answer_b = b.receive_answer("", 3s);
    EXPECT_TRUE((answer_a == kUnavailable) != (answer_b == kUnavailable)) << answer_a << "\n" << answer_b;
    RawConnection& taken = answer_a == kUnavailable ? b : a;
    EXPECT_EQ((answer_a == kUnavailable ? a : b).receive(1, 5s), "");  // closed
    EXPECT_TRUE(health_ok(server.port()));
    taken.send(body.substr(body.size() - 1));
    EXPECT_EQ(parse_http_response(read_until_closed(taken, 10s)).body, kStream);
    // Its share came back when it was read.
    EXPECT_EQ(http_exchange(server.port(), head + body, 10s).body, kStream);

    // A body past the whole budget is refused however it is framed; a
    // chunked body within it is read.
    const std::string chunked_head = chat_head(kChatPath, "Connection: close\r\nTransfer-Encoding: chunked\r\n");
    const std::string large = chat_body_of(1500000);
    EXPECT_EQ(http_raw(server.port(), head.substr(0, head.find("Content-Length")) + length_header(large.size()) +
                                          "\r\n" + large,
                       5s),
              kUnavailable);
    EXPECT_EQ(http_raw(server.port(), chunked_head + chunked(large), 5s), kUnavailable);
    EXPECT_EQ(http_exchange(server.port(), chunked_head + chunked(kHelloBody), 5s).body, kStream);
}

// Heads that declare the largest bodies and send nothing more, on as many
// connections as a client may hold, in each form a body may take: they hold
// none of the body budget, so ordinary chats stream throughout, and the
// holders are not refused.
TEST(HostileBodies, HeadsThatDeclareBodiesHoldNoBudget) {
    RunningServer server(scripted({"x"}));  // raises the file limit as far as allowed
    // Both ends of every connection live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const int n = static_cast<int>(std::min<rlim_t>(1000, (files.rlim_cur - 300) / 2));
    if (n < 1000) std::printf("file limit %llu: %d holders\n", static_cast<unsigned long long>(files.rlim_cur), n);
    // A third of the holders in each form, the ones that declare exactly
    // 2 MiB first: a budget taken for what heads declare would be filled to
    // its last byte.
    const std::string declared = length_header(2 * 1024 * 1024);
    const std::string heads[] = {
        chat_head(kChatPath, declared),
        chat_head(kChatPath, "Expect: 100-continue\r\n" + declared),
        chat_head(kChatPath, "Transfer-Encoding: chunked\r\n"),
    };
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (int i = 0; i < n; ++i) {
        holders.push_back(std::make_unique<RawConnection>(server.port()));
        holders.back()->send(heads[i * 3 / n]);
    }
    EXPECT_TRUE(health_ok(server.port()));
    const std::string chat = chat_head(kChatPath, "Connection: close\r\n" + length_header(kHelloBody.size())) + kHelloBody;
    for (int i = 0; i < 10; ++i) {
        const auto r = http_exchange(server.port(), chat, 10s);
        EXPECT_EQ(r.status, 200) << "chat " << i;
        EXPECT_EQ(r.body, kStream) << "chat " << i;
        std::this_thread::sleep_for(100ms);
    }
    int refused = 0;
    for (auto& h : holders) {
        const std::string got = h->receive(4096, 0ms);
        if (h->closed() || (!got.empty() && got != "HTTP/1.1 100 Continue\r\n\r\n")) ++refused;
    }
    EXPECT_EQ(refused, 0) << "of " << n << " holders";
}

// A body's share of the budget comes back once the request has been read,
// not when its stream ends.
TEST(HostileBodies, BodyShareReturnsOnceRead) {
    std::mutex mutex;
    std::condition_variable cv;
    bool first_started = false, release = false;
    int calls = 0;
    ServerOptions o;
    o.limits.body_budget = 1 << 20;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        std::unique_lock lock(mutex);
        if (calls++ == 0) {
            first_started = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return release; });
        }
        lock.unlock();
        events.send(TokenEvent{"x", false});
    };
    RunningServer server(std::move(o));
    const std::string body = chat_body_of(600000);
    const std::string request = chat_head(kChatPath, "Connection: close\r\n" + length_header(body.size())) + body;
    RawConnection first(server.port());
    first.send(request);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_started; }));
    }
    EXPECT_EQ(http_exchange(server.port(), request, 10s).body, kStream);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(parse_http_response(read_until_closed(first, 10s)).body, kStream);
}

// Bodies that do arrive are bounded by the budget: 300 clients each holding
// all but the last byte of a chat body of 2 MiB - 1 bytes grow the server
// binary by at most 400 MiB (those past the budget are answered 503), /health
// answers meanwhile, and once they leave a chat streams to its end.
TEST(HostileBodies, ArrivingBodiesStayWithinTheBudget) {
    ServedMarkovModel served(endless_model(4096), "bodies.gguf");
    ASSERT_TRUE(served.listening()) << served.process().err();
    const int port = served.port(), pid = served.process().pid();
    constexpr int kClients = 300;
    const std::string body = chat_body_of(2 * 1024 * 1024 - 1);
    const std::string held = chat_head(kChatPath, length_header(body.size())) + body.substr(0, body.size() - 1);
    const long before = resident_kib(pid);
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<RawConnection>> clients(kClients);
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            for (int i; (i = next++) < kClients;) {
                clients[static_cast<std::size_t>(i)] = std::make_unique<RawConnection>(port);
                clients[static_cast<std::size_t>(i)]->send(held);
            }
        });
    std::atomic<bool> sending{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (sending) {
            peak = std::max(peak.load(), resident_kib(pid));
            std::this_thread::sleep_for(10ms);
        }
    });
    for (auto& t : senders) t.join();
    // Each body is read whole in the end, and held or refused: about 130 fit
    // in the budget beside their heads' room, so at least 160 are refused.
    int refused = 0;
    std::vector<bool> answered(kClients, false);
    for (int round = 0; round < 200 && refused < kClients - 140; ++round) {
        EXPECT_TRUE(health_ok(port)) << "probe " << round;
        for (int i = 0; i < kClients; ++i) {
            if (answered[static_cast<std::size_t>(i)]) continue;
            const std::string got = clients[static_cast<std::size_t>(i)]->receive(4096, 0ms);
            if (got.empty()) continue;
            answered[static_cast<std::size_t>(i)] = true;
            EXPECT_EQ(got, kUnavailable);
            refused += got == kUnavailable;
        }
        std::this_thread::sleep_for(100ms);
    }
    sending = false;
    sampler.join();
    EXPECT_GE(refused, kClients - 140);
    EXPECT_LE(peak - before, 400 * 1024) << "KiB; " << refused << " of " << kClients << " refused";
    clients.clear();
    const std::string chat = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":8})";
    const auto r =
        http_exchange(port, chat_head(kChatPath, "Connection: close\r\n" + length_header(chat.size())) + chat, 30s);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body.substr(0, 300);
}

// The address sanitizer keeps freed memory in quarantine and its own
// allocator never hands memory back on request: resident figures of a
// sanitized server say nothing about the server's own bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsTheServers = false;
#else
constexpr bool kResidentMemoryIsTheServers = true;
#endif

// A chat body of exactly 2 MiB of one of the dearest kinds to prepare: many
// one-letter messages (each a map of template values, many small blocks),
// or one word of letters (one byte-pair piece).
std::string dear_chat_body(bool messages) {
    constexpr std::size_t kSize = 2 * 1024 * 1024;
    if (!messages) {
        const std::string lead = R"({"messages":[{"role":"user","content":")", tail = "\"}]}";
        return lead + std::string(kSize - lead.size() - tail.size(), 'x') + tail;
    }
    const std::string message = R"({"role":"user","content":"a"})", tail = "]}";
    std::string body = R"({"messages":[)" + message;
    while (body.size() + 1 + message.size() + tail.size() <= kSize) body += "," + message;
    return body + std::string(kSize - body.size() - tail.size(), ' ') + tail;
}

// Chats whose bodies did arrive are bounded while they are prepared (copied,
// read, rendered through the template and tokenised), whatever they hold and
// however many clients send them: 48 clients, each sending one 2 MiB chat
// after another for 8 s (a prompt far past the context each), grow the server
// by at most 600 MiB, /health answers meanwhile, each client gets the
// context's error chunk or 503, and within a second of the last answer the
// server holds at most 32 MiB more than before. The server's allocator has
// the arenas of an 8-core machine whatever this one has: what a thread lets
// go stays in its arena, and the arenas' count is what a chat prepared on
// every client's thread would multiply.
//
// The lanes hand what they took back as soon as nothing is being prepared
// (their arenas purged whole; the last prompts once their generations end, a
// moment later), and the server then held 6 to 10 MiB more than before, quiet
// or beside 16 spinning processes. Lanes without arenas of their own leave it
// in the allocator's other arenas, which age it out over ten seconds: the
// server held 49 to 329 MiB more within the second (the long word's fewest:
// 81 at once, 58 a second on, 39 after three and a half). The second allowed
// is ample for a purge, and too short for that ageing to hide lanes that kept
// what they took.
TEST(HostileBodies, PreparedChatsStayWithinABound) {
    const struct {
        const char* what;
        bool messages;
    } cases[] = {{"many short messages", true}, {"one long word", false}};
    for (const auto& c : cases) {
        MarkovModelSpec spec = endless_model(4096);
        spec.chat_template = long_prompt_chat_template(1);  // the template engine renders the conversation
        RunOptions options;
        options.env["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=64";
        ServedMarkovModel served(spec, "prepared.gguf", options);
        ASSERT_TRUE(served.listening()) << served.process().err();
        const int port = served.port(), pid = served.process().pid();
        constexpr int kClients = 48;
        const std::string body = dear_chat_body(c.messages);
        const std::string chat = chat_head(kChatPath, "Connection: close\r\n" + length_header(body.size())) + body;
        const long before = settled_resident_kib(pid);
        ASSERT_GT(before, 0);
        std::atomic<bool> sampling{true};
        std::atomic<long> peak{before};
        std::atomic<int> health_failures{0}, context_errors{0}, refused{0}, other{0};
        std::thread sampler([&] {
            for (int i = 0; sampling; ++i) {
                peak = std::max(peak.load(), resident_kib(pid));
                if (i % 20 == 0 && !health_ok(port)) ++health_failures;
                std::this_thread::sleep_for(10ms);
            }
        });
        const auto end = std::chrono::steady_clock::now() + 8s;
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) {
                    const HttpResponse r = http_exchange(port, chat, 120s * kChildTimeScale);
                    if (r.status == 503) ++refused;
                    else if (r.status == 200 && r.body.find("exceeds the context length") != std::string::npos) ++context_errors;
                    else if (++other == 1) ADD_FAILURE() << c.what << ": " << r.status << ": " << r.body.substr(0, 200);
                }
            });
        for (auto& t : clients) t.join();
        sampling = false;
        sampler.join();
        constexpr long kAfterBound = 32 * 1024;  // KiB
        long after = resident_kib(pid);
        for (int i = 0; i < 100 && after - before > kAfterBound; ++i) {
            std::this_thread::sleep_for(10ms);
            after = resident_kib(pid);
        }
        std::printf("%s: %d context errors, %d refused; resident %ld KiB before, peak %ld, %ld after\n", c.what,
                    context_errors.load(), refused.load(), before, peak.load(), after);
        EXPECT_GT(context_errors, 0) << c.what;
        EXPECT_EQ(other, 0) << c.what;
        EXPECT_EQ(health_failures, 0) << c.what;
        if (kResidentMemoryIsTheServers) {
            EXPECT_LE(peak - before, 600 * 1024) << c.what << ": KiB";
            EXPECT_LE(after - before, kAfterBound) << c.what << ": KiB";
        }
    }
}

// A chat body of exactly 2 MiB: `lead`, then `unit(i)` for i = 0, 1, ... as
// many as fit (with `sep` between them), then `close` and white space up to
// the size, then the end of the messages and one token at most (the shapes
// whose prompt fits are answered at once).
std::string filled_chat_body(const std::string& lead, const std::function<std::string(std::size_t)>& unit,
                             const std::string& close, const std::string& sep = "") {
    constexpr std::size_t kSize = 2 * 1024 * 1024;
    const std::string end = R"(],"max_tokens":1})";
    std::string body = lead;
    const std::size_t room = kSize - close.size() - end.size();
    for (std::size_t i = 0;; ++i) {
        const std::string next = (i ? sep : "") + unit(i);
        if (body.size() + next.size() > room) break;
        body += next;
    }
    body += close;
    return body + std::string(kSize - body.size() - end.size(), ' ') + end;
}

// A 2 MiB chat of one user message, its text `unit(i)` for i = 0, 1, ...
std::string text_chat_body(const std::function<std::string(std::size_t)>& unit) {
    return filled_chat_body(R"({"messages":[{"role":"user","content":")", unit, "\"}");
}

// Chat bodies of exactly 2 MiB, each dear to prepare in another way: one
// long word, many short messages, \\uXXXX escapes, surrogate pairs, raw
// emoji, words of several scripts, many turns of a few words, nesting 120
// deep and long numbers in a key the reader skips.
std::vector<std::string> mixed_chat_bodies() {
    const auto fill = [](const std::string& lead, const std::function<std::string(std::size_t)>& unit,
                         const std::string& close, const std::string& sep = "") {
        return filled_chat_body(lead, unit, close, sep);
    };
    const auto& text = text_chat_body;
    const auto skipped = [&](const std::function<std::string(std::size_t)>& unit) {
        return fill(R"({"pad":[)", unit, R"(],"messages":[{"role":"user","content":"hi"})", ",");
    };
    const char* const words[] = {"word ", "слово ", "λέξη ", "字词 ", "كلمة ", "शब्द "};
    return {
        text([](std::size_t) { return "x"; }),
        fill(R"({"messages":[)", [](std::size_t) { return R"({"role":"user","content":"a"})"; }, "", ","),
        text([](std::size_t) { return "\\u00e9"; }),
        text([](std::size_t) { return "\\ud83d\\ude00"; }),
        text([](std::size_t) { return "\U0001F600\U0001F680"; }),
        text([&](std::size_t i) { return std::string(words[i % 6]); }),
        fill(R"({"messages":[)",
             [](std::size_t i) {
                 return std::string(R"({"role":")") + (i % 2 ? "assistant" : "user") + R"(","content":"turn )" +
                        std::to_string(i) + R"( says a few words"})";
             },
             "", ","),
        skipped([](std::size_t) { return std::string(120, '[') + "1" + std::string(120, ']'); }),
        skipped([](std::size_t i) { return "-12345678901234567890." + std::to_string(i) + "e-" + std::to_string(i % 300); }),
        skipped([](std::size_t i) { return R"({"a":)" + std::to_string(i) + R"(,"b":[true,false,null],"c":"x"})"; }),
        fill(R"({"messages":[{"role":"system","content":")", [](std::size_t) { return "You are helpful and brief. "; },
             R"("},{"role":"user","content":"hi"})"),
        fill(R"({"messages":[)",
             [](std::size_t i) {
                 std::string content;
                 for (int k = 0; k < 300; ++k) content += std::to_string(i) + " ";
                 return std::string(R"({"role":")") + (i % 2 ? "assistant" : "user") + R"(","content":")" + content +
                        R"("})";
             },
             "", ","),
        text([](std::size_t) { return "line\\n\\t  "; }),
        text([](std::size_t i) { return std::to_string(i * 7919); }),
        text([](std::size_t) { return "!?.,;:-()[]{}<>/*&^%$#@~`|"; }),
        text([](std::size_t i) {
            // Words of two to nine letters, as varied as prose.
            std::string word;
            for (std::size_t k = 0, n = 2 + i * 7 % 8; k < n; ++k) word += static_cast<char>('a' + (i * 31 + k * 17) % 26);
            return word + " ";
        }),
        text([](std::size_t) { return "\\\"\\\\ "; }),
        fill(R"({"messages":[)",
             [](std::size_t i) {
                 return R"({"role":"user","content":"m)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) +
                        R"(","extra":{"z":[)" + std::to_string(i) + "]}}";
             },
             "", ","),
    };
}

// A small chat model (context 4096) whose tokenizer is a byte-level BPE of
// a chat model's size: every byte a token, every pair of letters, every
// letter pair with a third letter after it (some 18,000 merges), and runs of
// one letter merged pair by pair up to 64 of it, so that preparing a chat
// allocates as with a real vocabulary: a long word is built up merge after
// merge over the whole word, prose word by word. The chat template is
// long_prompt_chat_template(1).
void write_byte_pair_model(const std::string& path) {
    std::vector<std::string> tokens, merges;
    for (const std::string& b : byte_to_unicode().byte_encoder_utf8) tokens.push_back(b);
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) {
            merges.push_back(std::string{a} + " " + b);
            tokens.push_back(std::string{a, b});
        }
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (char c = 'a'; c <= 'z'; ++c) {
                merges.push_back(std::string{a, b} + " " + c);
                tokens.push_back(std::string{a, b, c});
            }
    for (char c = 'a'; c <= 'z'; ++c)
        for (std::size_t run = 2; run < 64; run *= 2) {
            const std::string half(run, c);
            merges.push_back(half + " " + half);
            tokens.push_back(half + half);
        }
    TinyModelSpec spec;
    spec.vocab = static_cast<std::uint32_t>(tokens.size());
    spec.context_length = 4096;
    spec.metadata = {{"tokenizer.ggml.model", GgufValue(std::string("gpt2"))},
                     {"tokenizer.ggml.tokens", GgufValue(GgufArray(tokens.begin(), tokens.end()))},
                     {"tokenizer.ggml.merges", GgufValue(GgufArray(merges.begin(), merges.end()))},
                     {"tokenizer.chat_template", GgufValue(long_prompt_chat_template(1))}};
    write_tiny_model(path, spec);
}

// What preparing took goes back to the system after every load, whatever
// the chats and however many loads came before. Four loads of 48 clients,
// each sending one 2 MiB chat after another for 4 s, 4 s apart, on an
// allocator of 64 arenas (glibc's for 8 cores, jemalloc's for 16: what a
// thread frees stays in its arena, and more arenas would scatter more). In
// the first load every chat is of one kind (text of \\u00e9 escapes); the
// others cycle through shapes that are dear to prepare each in its own way.
// Served by a model written here with a byte-level vocabulary, and by the
// chat model of tools/fetch_model.sh when it is in the tree (models/): its
// vocabulary of 49,152 tokens is what real chats are prepared with.
//
// The server's anonymous memory 4 s after each load (or within 10 s more, on
// a machine so busy that what other threads let go ages out late: jemalloc
// ages free pages out over 10 s) is at most 8 MiB over what it was before the
// first load after the load of one kind, and at most 24 MiB over it after
// each mixed load. The load of one kind is what catches lanes that allocate
// in glibc's arenas, trimmed between loads: the top of each large lane's
// arena, which no trim reaches, kept 5.5 to 7 MiB every time, and the written
// model's server 15 to 28 MiB over idle (28 in most of some thirty runs).
// After a mixed load what the lanes' last chats left where in their arenas
// decides: 3 to 129 MiB (the fetched model's +33, +94, +138, +114). In arenas
// of the lanes' own, purged between loads, the written model's server kept 6
// to 8 MiB after the load of one kind and 5 to 17 after mixed ones, quiet or
// beside 16 spinning processes, falling to 1 to 2 and to 5 as the other
// threads' pages aged out; the fetched model's 6, and 31 to 44 falling to 9
// to 12. (Rough figures, measured beside other builds;
// bench/preparation_tests_side_by_side.sh takes them again.)
TEST(HostileBodies, RepeatedLoadsOfMixedChatsLeaveNothingGrowing) {
    if (!kResidentMemoryIsTheServers) GTEST_SKIP() << "the sanitizer's allocator keeps what the server frees";
    TempDir dir;
    const std::string written = (dir / "byte_pairs.gguf").string();
    write_byte_pair_model(written);
    std::vector<std::string> models{written};
    const auto fetched = source_dir() / "models" / "smollm2-135m-instruct-q8_0.gguf";
    if (std::filesystem::exists(fetched)) models.push_back(fetched.string());
    else std::printf("%s is not there: the fetched model's case is left out\n", fetched.string().c_str());
    const auto chat_of = [](const std::string& body) {
        return chat_head(kChatPath, "Connection: close\r\n" + length_header(body.size())) + body;
    };
    const std::vector<std::string> one_kind{chat_of(text_chat_body([](std::size_t) { return "\\u00e9"; }))};
    std::vector<std::string> mixed;
    for (const std::string& body : mixed_chat_bodies()) mixed.push_back(chat_of(body));
    const struct Load {
        const std::vector<std::string>& chats;
        long bound;  // KiB over idle
    } loads[] = {{one_kind, 8 * 1024}, {mixed, 24 * 1024}, {mixed, 24 * 1024}, {mixed, 24 * 1024}};
    for (const std::string& model : models) {
        RunOptions options;
        options.env["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=64";
        options.env["MALLOC_CONF"] = "narenas:64";
        ServerProcess started({model}, options);
        BackgroundProcess& server = started.process();
        ASSERT_TRUE(started.listening()) << model << ": " << server.err();
        // What the start-up's warm-up of the model takes is in before the
        // server is idle.
        ASSERT_TRUE(server.wait_for_err("velmor: mmap warmup complete")) << model << ": " << server.err();
        const int port = started.port(), pid = server.pid();
        constexpr int kClients = 48;
        const long idle = settled_resident_kib(pid, "RssAnon");
        ASSERT_GT(idle, 0);
        std::vector<long> growth;
        std::atomic<int> prepared{0}, other{0};
        for (const Load& load : loads) {
            const auto end = std::chrono::steady_clock::now() + 4s;
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&, i] {
                    for (std::size_t n = static_cast<std::size_t>(i); std::chrono::steady_clock::now() < end; ++n) {
                        const HttpResponse r =
                            http_exchange(port, load.chats[n % load.chats.size()], 120s * kChildTimeScale);
                        if (r.status == 200) ++prepared;
                        else if (r.status != 503 && ++other == 1)
                            ADD_FAILURE() << model << ": " << r.status << ": " << r.body.substr(0, 200);
                    }
                });
            for (auto& t : clients) t.join();
            std::this_thread::sleep_for(4s);
            long after = resident_kib(pid, "RssAnon") - idle;
            for (int i = 0; i < 40 && after > load.bound; ++i) {
                std::this_thread::sleep_for(250ms);
                after = resident_kib(pid, "RssAnon") - idle;
            }
            growth.push_back(after);
        }
        std::printf("%s: %d chats prepared; anonymous memory %ld KiB idle, after each load (KiB over idle):",
                    model.c_str(), prepared.load(), idle);
        for (long g : growth) std::printf(" %+ld", g);
        std::printf("\n");
        EXPECT_GT(prepared, static_cast<int>(std::size(loads)) * 4) << model;
        EXPECT_EQ(other, 0) << model;
        for (std::size_t i = 0; i < std::size(loads); ++i)
            EXPECT_LE(growth[i], loads[i].bound) << model << ": KiB after load " << i + 1;
    }
}

// A small chat never waits for large ones to be prepared: beside 24 clients
// that each send one 2 MiB chat of many short messages after another, a
// one-token chat sent every 0.2 s is always answered, and at once. Quiet, the
// slowest takes a few milliseconds; queued with the large ones, every one takes
// two seconds or is refused. A machine loaded far past its processors (two
// test runs beside a busy loop on each) once held one of the 30 for 1.7 s.
TEST(HostileBodies, SmallChatsPassLargeOnes) {
    MarkovModelSpec spec = endless_model(4096);
    spec.chat_template = long_prompt_chat_template(1);
    ServedMarkovModel served(spec, "prepared.gguf");
    ASSERT_TRUE(served.listening()) << served.process().err();
    const int port = served.port();
    const std::string body = dear_chat_body(true);
    const std::string large = chat_head(kChatPath, "Connection: close\r\n" + length_header(body.size())) + body;
    const std::string small_body = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":1})";
    const std::string small =
        chat_head(kChatPath, "Connection: close\r\n" + length_header(small_body.size())) + small_body;
    std::atomic<bool> sending{true};
    std::atomic<int> large_answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i)
        clients.emplace_back([&] {
            while (sending) large_answered += http_exchange(port, large, 120s * kChildTimeScale).status != 0;
        });
    std::this_thread::sleep_for(1s);
    int refused = 0, slow = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse r = http_exchange(port, small, 30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        slowest = std::max(slowest, took);
        refused += r.status != 200;
        slow += took > 1500ms * kChildTimeScale;
        std::this_thread::sleep_for(200ms);
    }
    sending = false;
    for (auto& t : clients) t.join();
    std::printf("30 small chats beside %d large ones: %d not answered 200, %d slower than 1.5 s, slowest %lld ms\n",
                large_answered.load(), refused, slow, static_cast<long long>(slowest.count()));
    EXPECT_GT(large_answered, 12);
    EXPECT_EQ(refused, 0);
    EXPECT_LE(slow, 2);
}
