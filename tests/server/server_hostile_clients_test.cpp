// Clients that hold connections open, dribble or flood their heads, or send
// several requests at once: the server answers each as it should and keeps
// answering everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "busy_machine.h"
#include "running_server.h"
#include "served_model.h"
#include "support/sse_frames.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

ServerOptions with_limits(ConnectionLimits limits) {
    ServerOptions o = scripted({"a", "b"});
    o.limits = limits;
    return o;
}

std::string head_with_fields(std::size_t n, const std::string& field = "X-F: 1") {
    std::string raw = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 1; i < n; ++i) raw += field + "\r\n";
    return raw + "\r\n";
}

}  // namespace

// More slow clients than there were connection threads before (1,024), each
// with one byte of a head sent: health is still answered to everyone else.
TEST(HostileClients, SlowHeadsDoNotBlockOthers) {
    RunningServer server(scripted({}));  // raises the file limit as far as allowed
    // Both ends of every connection live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const int n = static_cast<int>(std::min<rlim_t>(1100, (files.rlim_cur - 300) / 2));
    if (n < 1100) std::printf("file limit %llu: %d slow clients\n", static_cast<unsigned long long>(files.rlim_cur), n);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < n; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port()));
        slow.back()->send("G");
    }
    for (int i = 0; i < 5; ++i) {
        const auto r = http_exchange(server.port(), kHealthRequest + "", 5s);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
    }
    // The slow ones still get their answers when they finish their heads.
    slow[0]->send("ET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(parse_http_response(slow[0]->receive_answer("", 5s)).body, "ok");
}

// A head that keeps dribbling in is cut off at its deadline with 408; a
// connection that sends nothing is closed after the idle timeout, and so is
// one whose last request is followed by an empty line (not a head begun).
TEST(HostileClients, HeadDeadlineAndIdleTimeout) {
    ConnectionLimits limits;
    limits.head_deadline = 600ms;
    limits.idle_timeout = 300ms;
    RunningServer server(with_limits(limits));
    RawConnection dribble(server.port());
    RawConnection idle(server.port());
    RawConnection idle_after_empty_line(server.port());
    idle_after_empty_line.send(kHealthRequest + "\r\n");
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && !dribble.closed() && got.empty(); ++i) {
        dribble.send("X");
        got = dribble.receive(4096, 50ms);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(idle.receive(4096, 2s), "");
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(parse_http_response(idle_after_empty_line.receive_answer("", 2s)).body, "ok");
    EXPECT_EQ(idle_after_empty_line.receive(4096, 2s), "");
    EXPECT_TRUE(idle_after_empty_line.closed());
    EXPECT_EQ(http_get(server.port(), "/health").body, "ok");
}

// Past the connection cap a new connection is refused with 503 at once; once
// others close, new ones are served again.
TEST(HostileClients, ConnectionCapRefusesCleanly) {
    ConnectionLimits limits;
    limits.max_connections = 8;
    // The held connections stay idle; on a loaded machine the default idle
    // timeout could close them before the ninth arrives.
    limits.idle_timeout = std::chrono::minutes(10);
    RunningServer server(with_limits(limits));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawConnection>(server.port()));
    // The eight are accepted in the background; the ninth is refused once they are.
    std::string refused;
    for (int i = 0; i < 50 && !refused.starts_with("HTTP/1.1 503"); ++i) {
        std::this_thread::sleep_for(50ms);
        refused = http_raw(server.port(), kHealthRequest, 3s);
    }
    EXPECT_EQ(refused, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    held.clear();
    std::string body;
    for (int i = 0; i < 100 && body != "ok"; ++i) {
        std::this_thread::sleep_for(50ms);
        body = http_get(server.port(), "/health").body;
    }
    EXPECT_EQ(body, "ok");
}

// Heads are bounded by field count and size: past either, 431 and close;
// the flood is not read into memory.
TEST(HostileClients, HeaderFloodsAreRefused) {
    ConnectionLimits limits;
    limits.head.max_fields = 100;
    limits.head.max_bytes = 16 * 1024;
    RunningServer server(with_limits(limits));
    EXPECT_EQ(http_exchange(server.port(), head_with_fields(100), 5s).status, 200);
    const struct {
        const char* what;
        std::string raw;
    } cases[] = {
        {"one field too many", head_with_fields(101)},
        {"one huge field", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"a request line past the size", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"a flood that never ends its head", head_with_fields(200000).substr(0, 3000000)},
    };
    for (const auto& c : cases) {
        const std::string raw = http_raw(server.port(), c.raw, 5s);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << c.what << ": " << raw.substr(0, 200);
        EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << c.what;
    }
    EXPECT_EQ(http_get(server.port(), "/health").body, "ok");
}

// Requests sent in one write are each answered, in order, on the connection.
TEST(HostileClients, PipelinedRequestsAnsweredInOrder) {
    RunningServer server(scripted({"x"}));
    const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(kHelloBody.size()) + "\r\n\r\n" + kHelloBody;
    const std::string models = "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string raw = http_raw(server.port(), kHealthRequest + chat + kHealthRequest + models, 10s);
    const auto first = raw.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(first, std::string::npos) << raw;
    std::vector<std::string> answers;
    for (std::size_t at = first; at != std::string::npos;) {
        const std::size_t next = raw.find("HTTP/1.1 ", at + 1);
        answers.push_back(raw.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(answers.size(), 4u) << raw;
    EXPECT_EQ(parse_http_response(answers[0]).body, "ok");
    EXPECT_EQ(parse_http_response(answers[1]).body, content_frame("x") + "data: [DONE]\n\n");
    EXPECT_EQ(parse_http_response(answers[2]).body, "ok");
    EXPECT_EQ(parse_http_response(answers[3]).headers["content-type"], "application/json");
}

// Chats whose clients never read hold every stream slot: /health,
// /v1/health and /v1/models are still answered, and a further chat is
// refused with 503 at once instead of waiting for a slot to come free.
TEST(HostileClients, HeldStreamSlotsLeaveHealthAnsweredAndRefuseAFurtherChat) {
    constexpr int kSlots = 3;
    std::atomic<int> generating{0};
    ServerOptions o;
    o.limits.stream_slots = kSlots;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        ++generating;
        const std::string piece(1000, 'q');
        while (events.send(TokenEvent{piece, false})) {
        }
    };
    RunningServer server(std::move(o));
    const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(kHelloBody.size()) + "\r\n\r\n" + kHelloBody;
    std::vector<std::unique_ptr<RawConnection>> never_read;
    for (int i = 0; i < kSlots; ++i) {
        never_read.push_back(std::make_unique<RawConnection>(server.port(), 4096));
        never_read.back()->send(chat);
    }
    for (int i = 0; i < 500 && generating < kSlots; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(generating.load(), kSlots);
    for (const char* path : {"/health", "/v1/health", "/v1/models"}) {
        const auto r = http_exchange(server.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
        EXPECT_EQ(r.status, 200) << path;
    }
    EXPECT_EQ(http_raw(server.port(), chat, 5s),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(generating.load(), kSlots);
}

// A keep-alive connection serves more requests than httplib's own limit of five.
TEST(HostileClients, KeepAliveIsNotCappedAtFive) {
    RunningServer server(scripted({}));
    RawConnection conn(server.port());
    for (int i = 0; i < 12; ++i) {
        conn.send(kHealthRequest);
        const auto r = parse_http_response(conn.receive_answer("", 5s));
        ASSERT_EQ(r.body, "ok") << i;
    }
    EXPECT_FALSE(conn.closed());
}

// Chats sent together to a warm server on a busy machine (more runnable
// threads than processors) all start at once: each gets a request worker and
// a generation thread of its own, not the one worker left idle before.
TEST(HostileClients, BurstOfChatsStartsTogetherOnABusyMachine) {
    constexpr int kBurst = 6;
    std::mutex mutex;
    std::condition_variable cv;
    bool burst = false, gave_up = false;
    int started = 0;
    ServerOptions o;
    o.generate = [&](const AppState&, const GenerationSettings&, EventSender& events) {
        std::unique_lock lock(mutex);
        if (!burst) {
            lock.unlock();
            events.send(TokenEvent{"warm", false});
            return;
        }
        ++started;
        cv.notify_all();
        const bool together = cv.wait_for(lock, 15s, [&] { return started == kBurst || gave_up; }) && !gave_up;
        if (!together) gave_up = true;
        cv.notify_all();
        lock.unlock();
        events.send(TokenEvent{together ? "together" : "alone", false});
    };
    RunningServer server(std::move(o));
    const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(kHelloBody.size()) + "\r\n\r\n" + kHelloBody;
    // Warm: one request worker and one generation thread, idle again.
    EXPECT_EQ(parse_http_response(http_raw(server.port(), chat, 5s)).body, content_frame("warm") + "data: [DONE]\n\n");
    ASSERT_TRUE(server.wait_until_idle());
    {
        std::lock_guard lock(mutex);
        burst = true;
    }
    std::vector<std::unique_ptr<RawConnection>> clients;
    {
        BusyMachine busy;
        for (int i = 0; i < kBurst; ++i) {
            clients.push_back(std::make_unique<RawConnection>(server.port()));
            clients.back()->send(chat);
        }
        // The server's loop takes the burst while the processors are busy.
        std::this_thread::sleep_for(100ms);
    }
    for (auto& c : clients)
        EXPECT_EQ(parse_http_response(c->receive_answer("", 30s)).body, content_frame("together") + "data: [DONE]\n\n");
}

// A Range field never reaches the request reader, whose regular expression
// for it recurses once per character: an 8 KiB value took 4.9 MB of the
// serving thread's stack, past the 2 MiB that threads get under
// `ulimit -s 2048`, where the server ended with SIGSEGV. The field is
// ignored: the route answers as it does without it (where the reader
// answered 416 to a value it could not parse), and the server goes on. A
// Range line past the bound on a header line is refused as any such line.
TEST(HostileClients, RangeFieldsAreIgnoredAndCostNoStack) {
    RunOptions small_stacks;
    small_stacks.stack_limit = 2ull << 20;
    ServedMarkovModel served(answer_words_model(), "m.gguf", small_stacks);
    ASSERT_TRUE(served.listening()) << served.process().err();
    const int port = served.port();
    const std::string body = R"({"messages":[],"max_tokens":2})";
    const std::string stream = prefill_frames(3) + content_frame(" The") + content_frame(" answer") + "data: [DONE]\n\n";
    const auto chat = [&](const std::string& fields) {
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto health = [](const std::string& fields) {
        return "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n";
    };
    // With these stacks the server serves chats.
    EXPECT_EQ(http_exchange(port, chat(""), 30s).body, stream);
    const std::string long_range = "Range: bytes=" + std::string(8192 - 17, '1') + "-1\r\n";  // 8 KiB with its CRLF
    const struct {
        const char* what;
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"/health with an 8 KiB Range", health(long_range), 200, "ok"},
        {"/health with a Range of no byte range", health("Range: pages=1\r\n"), 200, "ok"},
        {"a chat with an 8 KiB Range", chat(long_range), 200, stream},
        {"/health with a Range line of 8 KiB and a byte", health("Range: 1" + long_range.substr(7)), 400, ""},
    };
    for (const auto& c : cases) {
        const auto r = http_exchange(port, c.request, 30s);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        ASSERT_EQ(served.process().wait_exit(0), -1) << c.what << ": the server ended\n" << served.process().err();
    }
    EXPECT_EQ(http_get(port, "/health").body, "ok");
    EXPECT_EQ(http_exchange(port, chat(""), 30s).body, stream);
}
