// A chat's stream when memory runs out on the thread that writes it, once its
// head has gone out, and the HTTP layer's end of any answer cut that way.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "failing_allocations.h"
#include "reactor_fixture.h"
#include "running_server.h"
#include "support/gate.h"
#include "server/reactor_http_server.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// The threads that write the chats' streams (the connection loop's stream
// slots).
constexpr const char* kStreamThread = "conn-stream";

std::string chunk(const std::string& bytes) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// Every allocation on a thread fails from the moment its exchange says so
// until the thread ends (each case's server has threads of its own).
thread_local std::optional<FailingAllocations> allocations_failing;

// The HTTP layer on the connection loop with the routes a test gives it, on
// a free loopback port.
class ServedRoutes {
public:
    explicit ServedRoutes(const std::function<void(httplib::Server&)>& routes) : http_(limits()) {
        http_.set_socket_options([this](socket_t sock) { listener_ = sock; });
        routes(http_);
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.accept_connections(listener_); });
    }
    ~ServedRoutes() {
        http_.stop_accepting();
        thread_.join();
        http_.stop_connections();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    static ConnectionLimits limits() {
        ConnectionLimits l;
        l.reads_body = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
        return l;
    }

    ReactorHttpServer http_;
    socket_t listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

// Everything the client receives until the server closes the connection.
std::string receive_all(RawConnection& client, std::string received = "") {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!client.closed() && std::chrono::steady_clock::now() < until) received += client.receive(4096, 100ms);
    return received;
}

std::string chat(bool http10) {
    return "POST " + kChatPath + (http10 ? " HTTP/1.0" : " HTTP/1.1") +
           "\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kHelloBody.size()) +
           "\r\n\r\n" + kHelloBody;
}

}  // namespace

// Memory that runs out on a stream's thread after its head has gone out (for
// the frame of its next event, or for httplib's own framing) ends the stream
// as a generation that found no memory ends it: the events sent whole, then
// the failure's token event, [DONE] and, when chunked, the last chunk, every
// byte of them framed as the stream's own, and then the connection closes.
// Nothing of that may take memory: every allocation on the stream's thread
// fails from then on.
TEST(ServerStreamMemory, AStreamCutByMemoryEndsWithTheFailureAndItsEnd) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "the sanitizer's allocator owns operator new";
    const std::string failure = content_frame("\\n[Error: cannot allocate memory for the forward pass]");
    const std::string done = "data: [DONE]\n\n";
    const struct {
        const char* what;
        bool http10;
        // The answer text sent before memory runs out (the second frame's
        // chunk has a size with a letter in hexadecimal, 4a).
        std::vector<std::string> before;
    } cases[] = {
        {"HTTP/1.1, before the first event", false, {}},
        {"HTTP/1.1, after two events", false, {"Hello", ", world"}},
        {"HTTP/1.0, before the first event", true, {}},
        {"HTTP/1.0, after two events", true, {"Hello", ", world"}},
    };
    for (const auto& c : cases) {
        Gate gate;
        ServerOptions options;
        options.keepalive = 24h;  // the stream holds its events and nothing else
        options.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
            for (const auto& piece : c.before) events.send(TokenEvent{piece, false});
            gate.wait();
            events.send(TokenEvent{"!", false});
        };
        RunningServer server(std::move(options));
        const OpensOnExit opens(gate);  // before the server waits for its generation
        RawConnection client(server.port());
        client.send(chat(c.http10));

        // The head and the events before, each whole; the stream's thread
        // waits for the next one.
        std::string expected;
        for (const auto& piece : c.before) expected += c.http10 ? content_frame(piece) : chunk(content_frame(piece));
        std::string received = client.receive_through("\r\n\r\n" + expected, 60s);
        {
            const FailingAllocationsOn failing(kStreamThread);
            gate.open();
            received = receive_all(client, received);
        }
        EXPECT_TRUE(client.closed()) << c.what;

        const auto head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.what << ": " << received;
        const std::string head = received.substr(0, head_end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << head;
        EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << c.what << ": " << head;
        EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, !c.http10) << c.what << ": " << head;
        expected += c.http10 ? failure + done : chunk(failure) + chunk(done) + "0\r\n\r\n";
        EXPECT_EQ(received.substr(head_end + 4), expected) << c.what;
    }
}

// The end an answer leaves for a shortage of memory goes out only where it
// follows whole writes: not before the head (the client gets exactly the
// loop's 503 instead), and after a chunk that went out whole when memory
// runs out framing the next (no part of that one goes out). An answer that
// leaves none is cut off as it was.
TEST(ServerStreamMemory, TheEndWithoutMemoryFollowsOnlyWholeWrites) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "the sanitizer's allocator owns operator new";
    static constexpr std::string_view kEnd = "3\r\nend\r\n0\r\n\r\n";
    enum class RunsOut { BeforeTheHead, FramingAChunk };
    const struct {
        const char* what;
        RunsOut runs_out;
        bool end_left;
        std::string body;  // what follows the head; without a head, the whole answer
    } cases[] = {
        {"before the head", RunsOut::BeforeTheHead, true, ""},
        {"framing the second chunk", RunsOut::FramingAChunk, true, "5\r\nfirst\r\n" + std::string(kEnd)},
        {"framing the second chunk, no end left", RunsOut::FramingAChunk, false, "5\r\nfirst\r\n"},
    };
    for (const auto& c : cases) {
        ServedRoutes routes([&](httplib::Server& http) {
            http.Post("/", [&](const httplib::Request&, httplib::Response& res) {
                if (c.end_left) ReactorHttpServer::set_end_without_memory(kEnd);
                res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
                    if (!sink.write("first", 5)) return false;
                    // Too long for a string's own room: framing it allocates.
                    const std::string second(64, 's');
                    allocations_failing.emplace();
                    return sink.write(second.data(), second.size());
                });
                if (c.runs_out == RunsOut::BeforeTheHead) allocations_failing.emplace();
            });
        });
        RawConnection client(routes.port());
        client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
        const std::string received = receive_all(client);
        EXPECT_TRUE(client.closed()) << c.what;
        if (c.runs_out == RunsOut::BeforeTheHead) {
            EXPECT_EQ(received, kUnavailable) << c.what;
            continue;
        }
        const auto head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.what << ": " << received;
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << received;
        EXPECT_EQ(received.substr(head_end + 4), c.body) << c.what;
    }
}
