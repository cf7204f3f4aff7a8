// The connection event loop on its own, with exchanges written by the test.
#include "server/connection_reactor.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/gate.h"
#include "support/http_client.h"
#include "reactor_fixture.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

// Memory running out while a connection is served ends that connection with
// 503 and no exception text; the next connection is served as usual.
TEST(ConnectionReactor, FailureInAnExchangeIsAnsweredAndServingGoesOn) {
    Listener listener;
    std::atomic<int> calls{0};
    ConnectionReactor reactor(ConnectionLimits{}, [&](httplib::Stream& s, const ExchangeFacts&) {
        char buf[256];
        (void)s.read(buf, sizeof buf);
        if (calls++ == 0) throw std::bad_alloc();
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        s.write(answer.data(), answer.size());
        return true;
    });
    for (const char* want : {"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}) {
        RawConnection client(listener.port());
        reactor.add(listener.accept());
        client.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.receive_answer("", 5s), want);
    }
}

// A body the server takes is read before the exchange; one it does not take
// is left to the exchange, which sees only this request's bytes, but for its
// Range lines: those are never handed on, and the rest of the head, the body
// and the requests after it are as sent.
TEST(ConnectionReactor, ExchangesSeeExactlyTheirRequest) {
    Listener listener;
    std::vector<std::string> seen;
    std::mutex mutex;
    ConnectionLimits limits;
    limits.reads_body = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        std::string got;
        char buf[7];  // small reads: the stream must not hand over more than the request
        for (ssize_t n; (n = s.read(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex);
            seen.push_back(got);
        }
        const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
        s.write(answer.data(), answer.size());
        return false;
    });
    RawConnection client(listener.port());
    reactor.add(listener.accept());
    const std::string a = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    const std::string b = "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
    const std::string c = "GET /c HTTP/1.1\r\n\r\n";
    // Range lines after the request line and before the head's end.
    const auto with_ranges = [](const std::string& request) {
        std::string sent = request;
        sent.insert(sent.find("\r\n\r\n") + 2, "range:bytes=0-1\r\n");
        return sent.insert(sent.find("\r\n") + 2, "Range: bytes=1-2,3-4\r\nRANGE: x\r\n");
    };
    client.send(with_ranges(a) + with_ranges(b) + with_ranges(c));
    std::string all;
    for (int i = 0; i < 50 && all.size() < 3 * 27; ++i) all += client.receive(4096, 100ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{a, b, c}));
}

// An exchange never waits for the connection: a body the server does not
// take, announced but never sent, ends the exchange's reading at once, and
// the connection carries no request after it.
TEST(ConnectionReactor, ExchangeNeverWaitsForTheConnection) {
    Listener listener;
    std::atomic<bool> done{false};
    std::string seen;
    ConnectionLimits limits;
    limits.reads_body = [](std::string_view, std::string_view, std::string_view) { return false; };
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        char buf[64];
        for (ssize_t n; (n = s.read(buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
        const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
        s.write(answer.data(), answer.size());
        done = true;
        return false;
    });
    RawConnection client(listener.port());
    reactor.add(listener.accept());
    const std::string head = "POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    client.send(head + "ab");
    EXPECT_EQ(client.receive_answer("", 3s), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_TRUE(done.load());
    EXPECT_EQ(seen, head);
    // The rest of the body is not taken for a request: the connection ends.
    client.send("GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receive(4096, 5s), "");
    EXPECT_TRUE(client.closed());
}

// Bodies take from the budget as their bytes arrive, not what their heads
// declare: heads that declare the largest bodies and send nothing hold none
// of it, a body that fits beside what has arrived is served, and one that
// cannot grow within the budget is refused with 503. However a connection
// with part of a body ends, its share goes back.
TEST(ConnectionReactor, BodiesDrawOnTheBudgetAsTheyArriveAndGiveItBack) {
    Listener listener;
    ConnectionLimits limits;
    limits.body_budget = 1 << 20;
    limits.head_deadline = 2s;
    limits.body_deadline = 2s;
    limits.reads_body = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
    // "/unread" requests are answered without their bodies being read.
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        char buf[65536];
        ssize_t n = s.read(buf, 16);
        const bool unread = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("POST /unread");
        while (!unread && (n = s.read(buf, sizeof buf)) > 0) {
        }
        s.write(kNoContent.data(), kNoContent.size());
        return unread;
    });
    const auto connect = [&] { return listener.connect(reactor); };
    constexpr std::size_t kDeclared = 2000000;  // within the body limit, past the budget
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (int i = 0; i < 40; ++i) {
        holders.push_back(connect());
        holders.back()->send(post_head("/held", kDeclared, "Expect: 100-continue\r\n"));
        ASSERT_EQ(holders.back()->receive(4096, 5s), "HTTP/1.1 100 Continue\r\n\r\n") << "holder " << i;
    }
    EXPECT_EQ(reactor.budget_in_use(), 0u);
    {
        auto client = connect();
        client->send(post_head("/fits", 900000) + std::string(900000, 'b'));
        EXPECT_EQ(client->receive_answer("", 5s), kNoContent);
        EXPECT_TRUE(eventually([&] { return reactor.budget_in_use() == 0; }));
    }

    const std::string part(300000, 'p');
    constexpr std::size_t kFits = 700000;
    const struct {
        const char* what;
        std::string target;
        std::size_t declared;
        std::function<void(std::unique_ptr<RawConnection>&)> end;
    } cases[] = {
        {"the client leaves mid-body", "/a", kDeclared, [](auto& c) { c.reset(); }},
        {"the deadline passes", "/a", kDeclared,
         [](auto& c) { EXPECT_TRUE(c->receive_answer("", 10s).starts_with("HTTP/1.1 408 Request Timeout\r\n")); }},
        {"the body arrives and is read", "/a", kFits,
         [&](auto& c) {
             c->send(std::string(kFits - part.size(), 'r'));
             EXPECT_EQ(c->receive_answer("", 5s), kNoContent);
         }},
        {"the body arrives and is left unread", "/unread", kFits,
         [&](auto& c) {
             c->send(std::string(kFits - part.size(), 'r'));
             EXPECT_EQ(c->receive_answer("", 5s), kNoContent);
         }},
        {"the body grows past the budget", "/a", kDeclared,
         [&](auto& c) {
             c->send(std::string(900000, 'r'));
             EXPECT_EQ(c->receive_answer("", 5s), kUnavailable);
         }},
    };
    for (const auto& c : cases) {
        auto client = connect();
        client->send(post_head(c.target, c.declared) + part);
        // Held: what has arrived past the room of its head, and at most one
        // step of growth more.
        ASSERT_TRUE(eventually([&] { return reactor.budget_in_use() > 0; })) << c.what;
        EXPECT_LE(reactor.budget_in_use(), part.size() + 256 * 1024) << c.what;
        c.end(client);
        EXPECT_TRUE(eventually([&] { return reactor.budget_in_use() == 0; })) << c.what << ": "
                                                                             << reactor.budget_in_use();
    }

    auto client = connect();
    client->send(post_head("/a", kDeclared) + part);
    ASSERT_TRUE(eventually([&] { return reactor.budget_in_use() > 0; }));
    reactor.stop();
    EXPECT_EQ(reactor.budget_in_use(), 0u);
}

namespace {

// The request's bytes, as many as the stream hands over.
std::string read_request(httplib::Stream& s) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = s.read(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// The request's target without its leading slash: "POST /a HTTP/1.1" gives "a".
std::string tag_of(const std::string& request) {
    const std::size_t start = request.find(' ') + 2;
    return request.substr(start, request.find(' ', start) - start);
}

std::string answer_tagged(const std::string& tag) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(tag.size()) + "\r\n\r\n" + tag;
}

ConnectionLimits reading_posts() {
    ConnectionLimits limits;
    limits.reads_body = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
    return limits;
}

std::string post(const std::string& target) { return post_head(target, 1) + "x"; }

}  // namespace

// Requests whose bodies are read hold stream slots for as long as their
// answers last: with every slot held, requests answered from their heads are
// still served, a further streaming request is refused with 503 at once, and
// once the streams end their slots serve again.
TEST(ConnectionReactor, StreamSlotsHeldLeaveQuickRequestsServedAndRefuseOneMore) {
    Listener listener;
    ConnectionLimits limits = reading_posts();
    limits.stream_slots = 2;
    Gate streams_end;
    std::atomic<int> streaming{0};
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string request = read_request(s);
        if (request.starts_with("POST")) {
            ++streaming;
            streams_end.wait();
        }
        const std::string answer = answer_tagged(tag_of(request));
        s.write(answer.data(), answer.size());
        return false;
    });
    const OpensOnExit release_streams(streams_end);
    const auto connect = [&] { return listener.connect(reactor); };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect());
        held.back()->send(post("/held"));
    }
    ASSERT_TRUE(eventually([&] { return streaming == 2; }));
    auto quick = connect();
    for (const std::string tag : {"health", "models"}) {
        quick->send("GET /" + tag + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(quick->receive_answer("", 5s), answer_tagged(tag));
    }
    auto refused = connect();
    refused->send(post("/one-more"));
    EXPECT_EQ(refused->receive_answer("", 5s), kUnavailable);
    EXPECT_EQ(refused->receive(4096, 5s), "");
    EXPECT_TRUE(refused->closed());
    EXPECT_EQ(streaming.load(), 2);

    streams_end.open();
    for (auto& h : held) EXPECT_EQ(h->receive_answer("", 5s), answer_tagged("held"));
    auto again = connect();
    again->send(post("/again"));
    EXPECT_EQ(again->receive_answer("", 5s), answer_tagged("again"));
}

// Pipelined requests of both kinds on one connection are served one at a
// time and answered in order, though they go to different threads.
TEST(ConnectionReactor, PipelinedQuickAndStreamingRequestsAnsweredInOrder) {
    Listener listener;
    std::atomic<int> in_service{0}, most_in_service{0};
    ConnectionReactor reactor(reading_posts(), [&](httplib::Stream& s, const ExchangeFacts&) {
        const int now = ++in_service;
        most_in_service = std::max(most_in_service.load(), now);
        const std::string request = read_request(s);
        // A slow streaming answer: a request after it served at once would
        // be answered before it.
        if (request.starts_with("POST")) std::this_thread::sleep_for(200ms);
        const std::string answer = answer_tagged(tag_of(request));
        --in_service;
        s.write(answer.data(), answer.size());
        return false;
    });
    RawConnection client(listener.port());
    reactor.add(listener.accept());
    client.send("GET /a HTTP/1.1\r\n\r\n" + post("/b") + "GET /c HTTP/1.1\r\n\r\n" + post("/d") + post("/e") +
                "GET /f HTTP/1.1\r\n\r\n");
    std::string want;
    for (const char* tag : {"a", "b", "c", "d", "e", "f"}) want += answer_tagged(tag);
    std::string got;
    for (int i = 0; i < 100 && got.size() < want.size(); ++i) got += client.receive(4096, 100ms);
    EXPECT_EQ(got, want);
    EXPECT_EQ(most_in_service.load(), 1);
}

// A client that sends request after request and never reads the answers
// holds no thread once the answers fill its connection: another client is
// answered by the only quick thread meanwhile.
TEST(ConnectionReactor, ClientThatNeverReadsHoldsNoQuickThread) {
    Listener listener;
    ConnectionLimits limits;
    limits.quick_threads = 1;
    std::atomic<int> served{0};
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a');
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        (void)read_request(s);
        ++served;
        s.write(answer.data(), answer.size());
        return false;
    });
    RawConnection hoarder(listener.port(), 4096);
    reactor.add(listener.accept());
    std::string requests;
    for (int i = 0; i < 20000; ++i) requests += "GET /h HTTP/1.1\r\n\r\n";
    // The server stops taking its requests once the answers are not read.
    std::thread sending([&] { hoarder.send(requests); });
    int before = -1;
    ASSERT_TRUE(eventually([&] {
        const int now = served;
        const bool settled = now > 0 && now == before;
        before = now;
        std::this_thread::sleep_for(200ms);
        return settled;
    }, 20s));
    ASSERT_LT(served.load(), 20000);
    RawConnection other(listener.port());
    reactor.add(listener.accept());
    other.send("GET /o HTTP/1.1\r\n\r\n");
    const std::string got = other.receive_answer("", 5s);
    EXPECT_TRUE(got == answer) << got.size() << " bytes: " << got.substr(0, 100);
    reactor.stop();  // ends the hoarder's sending
    sending.join();
}

// Connections with thousands of quick requests pipelined take turns, one
// answer each, with each other and with a request on a new connection: on
// the only quick thread, the new request waits for at most one answer per
// busy connection, not for their pipelines.
TEST(ConnectionReactor, PipelinedQuickRequestsTakeTurns) {
    Listener listener;
    ConnectionLimits limits;
    limits.quick_threads = 1;
    constexpr int kBusy = 4, kPipelined = 2000;
    Gate first_answer;
    std::atomic<int> pipelined_served{0}, served_before_new{-1};
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string tag = tag_of(read_request(s));
        if (tag == "new") served_before_new = pipelined_served.load();
        // The first answer waits until every connection's requests have
        // arrived, so all of them are waiting for the thread at once.
        else if (pipelined_served++ == 0) first_answer.wait();
        const std::string answer = answer_tagged(tag);
        s.write(answer.data(), answer.size());
        return false;
    });
    const auto connect = [&] { return listener.connect(reactor); };
    std::string pipeline;
    for (int i = 0; i < kPipelined; ++i) pipeline += "GET /p HTTP/1.1\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < kBusy; ++i) {
        busy.push_back(connect());
        busy.back()->send(pipeline);
    }
    // The busy clients read their answers, so there is always room for the next.
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (auto& c : busy)
        readers.emplace_back([&done, &c] {
            while (!done && !c->closed()) (void)c->receive(65536, 50ms);
        });
    ASSERT_TRUE(eventually([&] { return pipelined_served > 0; }));
    auto fresh = connect();
    fresh->send("GET /new HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    first_answer.open();
    EXPECT_EQ(fresh->receive_answer("", 10s), answer_tagged("new"));
    // One answer per busy connection, give or take the turns that passed
    // before the new request was read.
    EXPECT_GE(served_before_new.load(), 0);
    EXPECT_LE(served_before_new.load(), 2 * kBusy);
    done = true;
    for (auto& t : readers) t.join();
}

namespace {

// Exactly `n` bytes from the client, or what had arrived when it closed or
// `timeout` passed.
std::string receive_exactly(RawConnection& client, std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.size() < n && !client.closed()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        got += client.receive(std::min<std::size_t>(n - got.size(), 1 << 20), left);
    }
    return got;
}

// An answer of `size` body bytes, larger than any socket buffer, whose bytes
// differ along it, so that a lost, repeated or misplaced piece shows.
std::string large_answer(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i + i / 4093) % 26);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
}

int socket_option(int fd, int option) {
    int value = 0;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

// The bytes queued on the socket that the peer has not acknowledged.
int queued_to_send(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace

// A quick answer to a client that does not read never holds the quick
// thread: with the only one having written several MB (more than any socket
// buffer takes) to a client that reads nothing, another connection's
// request is answered; the first client then reads and gets its whole answer.
TEST(ConnectionReactor, QuickAnswerToAClientThatDoesNotReadLeavesTheQuickThreadFree) {
    Listener listener;
    ConnectionLimits limits;
    limits.quick_threads = 1;
    // Longer than the wait for the other answer below: a thread waiting on
    // the client that does not read would hold that answer back until then.
    limits.write_stall = 60s;
    const std::string big = large_answer(8 << 20);
    std::atomic<bool> big_written{false};
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string tag = tag_of(read_request(s));
        const std::string answer = tag == "big" ? big : answer_tagged(tag);
        if (tag == "big") big_written = true;
        s.write(answer.data(), answer.size());
        return false;
    });
    RawConnection sleeper(listener.port(), 4096);
    reactor.add(listener.accept());
    sleeper.send("GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return big_written.load(); }));

    auto other = listener.connect(reactor);
    other->send("GET /health HTTP/1.1\r\n\r\n");
    // A third of the write stall: answered only if no thread waits on the
    // sleeper, however loaded the machine (the answer itself takes
    // milliseconds).
    EXPECT_EQ(other->receive_answer("", 20s), answer_tagged("health"));

    const std::string got = receive_exactly(sleeper, big.size(), 60s);
    EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
    // The connection goes on after its answer is all sent.
    sleeper.send("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sleeper.receive_answer("", 10s), answer_tagged("after"));
}

// An idle connection keeps no memory of its last answer: connections that
// each took a large quick answer (written at once, so it waited whole in the
// connection's pending output) and now sit idle leave the heap in use about
// where it was before (test programs run on glibc's allocator, whose figures
// count every arena and every mapped block).
TEST(ConnectionReactor, IdleConnectionsKeepNoMemoryOfTheirAnswers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps no glibc heap figures";
#endif
    Listener listener;
    ConnectionLimits limits;
    limits.idle_timeout = 10min;  // idle, not closed, while the heap is looked at
    constexpr int kConnections = 64;
    const std::string big = large_answer(1 << 20);
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        (void)read_request(s);
        s.write(big.data(), big.size());
        return false;
    });
    const auto heap_in_use = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(listener.connect(reactor));
    const std::size_t before = heap_in_use();
    for (auto& c : clients) {
        c->send("GET /big HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(receive_exactly(*c, big.size(), 60s) == big);
    }
    EXPECT_EQ(reactor.open_connections(), static_cast<std::size_t>(kConnections));
    // Kept, the answers would hold 64 MiB. The last of each answer's bytes
    // may reach its client a moment before the loop lets its memory go.
    std::size_t after = 0;
    EXPECT_TRUE(eventually([&] {
        after = heap_in_use();
        return after < before + (8 << 20);
    }, 10s)) << "heap in use grew by " << (after - before) / 1024 << " KiB";
}

// Clients that pipeline thousands of requests and read nothing for longer
// than the idle timeout get every answer when they read, whole and in order:
// what waits for them is neither lost nor repeated, no answer overtakes
// another, and a connection whose answers wait for its client is held for
// the write stall, not closed as idle.
TEST(ConnectionReactor, SlowReadersOfDeepPipelinesGetEveryAnswerInOrder) {
    Listener listener;
    constexpr int kClients = 50, kPipelined = 4000;
    const ConnectionLimits limits;
    ASSERT_GE(limits.write_stall, 6 * limits.idle_timeout);
    // Answers long enough that a client's fill the socket buffers many
    // times over, so most wait with the connection.
    const std::string padding(120, '.');
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string answer = answer_tagged(tag_of(read_request(s)) + padding);
        s.write(answer.data(), answer.size());
        return false;
    });
    std::vector<std::unique_ptr<RawConnection>> clients;
    std::vector<std::string> pipelines(kClients), wanted(kClients), got(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<RawConnection>(listener.port(), 4096));
        reactor.add(listener.accept());
        for (int i = 0; i < kPipelined; ++i) {
            const std::string tag = std::to_string(c) + "-" + std::to_string(i);
            pipelines[c] += "GET /" + tag + " HTTP/1.1\r\n\r\n";
            wanted[c] += answer_tagged(tag + padding);
        }
    }
    // Sending stops while the server holds back the requests of a client
    // that does not read: each client sends on a thread of its own.
    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) senders.emplace_back([&, c] { clients[c]->send(pipelines[c]); });
    // Twice the idle timeout (5 s), a third of the write stall (30 s): the
    // clients start reading long before even a loaded machine reaches that.
    std::this_thread::sleep_for(2 * limits.idle_timeout);
    std::vector<std::thread> readers;
    for (int c = 0; c < kClients; ++c)
        readers.emplace_back([&, c] { got[c] = receive_exactly(*clients[c], wanted[c].size(), 120s); });
    for (auto& t : readers) t.join();
    for (auto& t : senders) t.join();
    for (int c = 0; c < kClients; ++c) {
        // The first difference, rather than megabytes of text.
        const auto diff = std::mismatch(got[c].begin(), got[c].end(), wanted[c].begin(), wanted[c].end());
        EXPECT_TRUE(got[c] == wanted[c]) << "client " << c << ": " << got[c].size() << " of " << wanted[c].size()
                                         << " bytes, first difference at "
                                         << (diff.first - got[c].begin());
    }
}

namespace {

// Reads from the client at `rate` bytes a second until `stop` is set, paced
// by the clock (a late wake-up catches up), or until the connection ends.
std::string read_slowly(RawConnection& client, std::size_t rate, const std::atomic<bool>& stop) {
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (!stop && !client.closed()) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const std::size_t allowed = rate * static_cast<std::size_t>(elapsed.count()) / 1000;
        if (allowed > got.size()) got += client.receive(allowed - got.size(), 20ms);
        else std::this_thread::sleep_for(20ms);
    }
    return got;
}

}  // namespace

// The write stall counts from the last byte the client took, not from the
// last time the socket had room: clients that read their answers a few
// hundred bytes a second are never dropped, however long the answers take,
// while clients that take nothing are dropped after the stall. Both kinds of
// answer are held to it: quick answers that wait with the loop (a deep
// pipeline of them) and a stream's answer written on its slot in pieces
// larger than the socket takes, so that its writes wait for room.
TEST(ConnectionReactor, WriteStallCountsFromTheLastByteTheClientTook) {
    Listener listener;
    ConnectionLimits limits = reading_posts();
    // The clients' receive buffers are the smallest the kernel allows, whose
    // window reopens only once the client has read what it holds: at 600
    // bytes a second the server sees bytes taken every 1 to 2 s (measured:
    // 1.2 s at 500 bytes a second for large writes, 2.3 s for small ones).
    // The stall leaves five times that for a loaded machine. The socket
    // reports room only once some 40 KB of its buffer is free, which takes
    // over a minute at this rate: a stall counted from the last byte the
    // socket took passes while the clients read.
    constexpr std::size_t kRate = 600;
    limits.write_stall = 10s;
    limits.idle_timeout = 10min;
    const std::string padding(100, '.');
    const std::string streamed = large_answer(400000);
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string request = read_request(s);
        if (request.starts_with("GET")) {
            const std::string answer = answer_tagged(tag_of(request) + padding);
            s.write(answer.data(), answer.size());
            return false;
        }
        // As httplib writes a stream: a look whether the client is there
        // before each piece.
        constexpr std::size_t kPiece = 100000;
        for (std::size_t at = 0; at < streamed.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, streamed.size() - at);
            if (!s.is_writable() || s.write(streamed.data() + at, n) < 0) return true;
        }
        return false;
    });
    std::string pipeline, pipelined_answers;
    for (int i = 0; i < 3000; ++i) {
        pipeline += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
        pipelined_answers += answer_tagged(std::to_string(i) + padding);
    }
    const struct {
        const char* what;
        std::string request, answers;
        bool reads;
    } cases[] = {
        {"quick answers read slowly", pipeline, pipelined_answers, true},
        {"a stream read slowly", post("/stream"), streamed, true},
        {"quick answers never read", pipeline, pipelined_answers, false},
        {"a stream never read", post("/stream"), streamed, false},
    };
    std::vector<std::unique_ptr<RawConnection>> clients;
    std::vector<std::thread> senders, readers;
    std::vector<std::string> got(std::size(cases));
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<RawConnection>(listener.port(), 1));
        reactor.add(listener.accept());
        // A pipeline the server stops reading while its answers wait.
        senders.emplace_back([&client = *clients.back(), &c] { client.send(c.request); });
    }
    std::atomic<bool> stop_reading{false};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].reads) readers.emplace_back([&, i] { got[i] = read_slowly(*clients[i], kRate, stop_reading); });
    // The slow readers go on past one and a half stalls, and for as long as
    // those that take nothing take to be dropped on a loaded machine.
    std::this_thread::sleep_for(15s);
    EXPECT_TRUE(eventually([&] { return reactor.open_connections() == 2; }, 60s)) << reactor.open_connections();
    stop_reading = true;
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].reads) continue;
        const auto& c = cases[i];
        EXPECT_FALSE(clients[i]->closed()) << c.what;
        EXPECT_GE(got[i].size(), kRate * 5) << c.what;
        EXPECT_TRUE(c.answers.starts_with(got[i])) << c.what;
        // The rest comes whole and in order once the client reads it.
        got[i] += receive_exactly(*clients[i], c.answers.size() - got[i].size(), 60s);
        EXPECT_TRUE(got[i] == c.answers) << c.what << ": " << got[i].size() << " of " << c.answers.size() << " bytes";
    }
    reactor.stop();  // ends the sending of those dropped
    for (auto& t : senders) t.join();
}

// An accepted connection's kernel buffers are bounded, where autotuning
// would grow them to MBs: after a large body is read, the receive buffer is
// within its bound (left to autotuning it grows to some 800 KB as the body
// is read), and a client that never reads a huge answer leaves at most the
// bound queued on the server's socket (the rest waits in the connection's
// pending output). The client still gets it all.
TEST(ConnectionReactor, SocketBuffersOfAConnectionAreBounded) {
    Listener listener;
    ConnectionLimits limits = reading_posts();
    ASSERT_GT(limits.send_buffer, 0u);
    ASSERT_GT(limits.receive_buffer, 0u);
    const std::string big = large_answer(16 << 20);
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string request = read_request(s);
        if (request.starts_with("POST")) s.write(kNoContent.data(), kNoContent.size());
        else s.write(big.data(), big.size());
        return false;
    });
    RawConnection client(listener.port(), 4096);
    const int fd = listener.accept();
    reactor.add(fd);
    // Linux takes twice the size set.
    const auto bound = [](std::size_t set) { return static_cast<int>(2 * set); };
    const std::string body(limits.body_limit, 'b');
    client.send(post_head("/body", body.size()) + body);
    ASSERT_EQ(client.receive_answer("", 30s), kNoContent);
    EXPECT_LE(socket_option(fd, SO_RCVBUF), bound(limits.receive_buffer));

    client.send("GET /big HTTP/1.1\r\n\r\n");
    // The queue grows until the socket takes no more, then stays: the same
    // size over ten looks in a row.
    int queued = -1, same = 0;
    ASSERT_TRUE(eventually([&] {
        const int now = queued_to_send(fd);
        same = now > 0 && now == queued ? same + 1 : 0;
        queued = now;
        std::this_thread::sleep_for(50ms);
        return same >= 10;
    }, 30s));
    EXPECT_LE(queued, bound(limits.send_buffer));
    EXPECT_LE(socket_option(fd, SO_SNDBUF), bound(limits.send_buffer));

    const std::string got = receive_exactly(client, big.size(), 60s);
    EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
}

// A stream slot serves its connection's next pipelined streaming request
// itself: with the other slot held by another connection, a connection whose
// first request holds the last slot has its second one answered on that
// slot, not refused for want of a free one.
TEST(ConnectionReactor, StreamSlotServesItsConnectionsNextPipelinedStream) {
    Listener listener;
    ConnectionLimits limits = reading_posts();
    limits.stream_slots = 2;
    Gate held_end;
    std::atomic<int> holding{0};
    std::mutex mutex;
    std::map<std::string, std::thread::id> served_on;
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        const std::string tag = tag_of(read_request(s));
        {
            std::lock_guard lock(mutex);
            served_on[tag] = std::this_thread::get_id();
        }
        if (tag == "held") {
            ++holding;
            held_end.wait();
        }
        const std::string answer = answer_tagged(tag);
        s.write(answer.data(), answer.size());
        return false;
    });
    const OpensOnExit release_held(held_end);
    auto holder = listener.connect(reactor);
    holder->send(post("/held"));
    ASSERT_TRUE(eventually([&] { return holding == 1; }));

    auto client = listener.connect(reactor);
    client->send(post("/first") + post("/second"));
    const std::string want = answer_tagged("first") + answer_tagged("second");
    EXPECT_EQ(receive_exactly(*client, want.size(), 10s), want);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(served_on.count("second"), 1u);
        EXPECT_EQ(served_on["first"], served_on["second"]);
    }
    held_end.open();
    EXPECT_EQ(holder->receive_answer("", 10s), answer_tagged("held"));
}

// The loop reads a connection 64 KiB at a time: a client that has sent a
// deep pipeline at once, all of it waiting in the socket, never has its
// buffer grown past the room of a head plus one such read, so none of the
// body budget is taken for requests that have no body. A larger read would
// take what is waiting whole into the buffer.
TEST(ConnectionReactor, DeepPipelineIsReadAtMostOneTurnAtATime) {
    // A receive buffer that holds the whole pipeline, so that what one turn
    // reads is bounded by the loop, not by the kernel.
    Listener listener(4 << 20);
    ConnectionLimits limits;
    limits.receive_buffer = 0;
    std::atomic<std::size_t> served{0}, most_budget{0};
    ConnectionReactor* reactor_seen = nullptr;
    ConnectionReactor reactor(limits, [&](httplib::Stream& s, const ExchangeFacts&) {
        (void)read_request(s);
        ++served;
        most_budget = std::max(most_budget.load(), reactor_seen->budget_in_use());
        s.write(kNoContent.data(), kNoContent.size());
        return false;
    });
    reactor_seen = &reactor;
    // Every byte waits in the socket before the loop first reads it: four
    // turns' worth, so a first read of all of it would take the buffer to
    // 256 KiB, three times what one turn may (or what the socket's buffer
    // holds where the system caps it lower: half of it, the rest going to
    // the kernel's bookkeeping).
    RawConnection client(listener.port());
    const int fd = listener.accept();
    const std::string one = "GET /p HTTP/1.1\r\n\r\n";
    const std::size_t requests =
        std::min<std::size_t>(256 << 10, static_cast<std::size_t>(std::max(socket_option(fd, SO_RCVBUF), 0)) / 2) /
        one.size();
    std::string pipeline;
    for (std::size_t i = 0; i < requests; ++i) pipeline += one;
    std::thread sending([&] { client.send(pipeline); });
    // On a quiet machine it is all there at once. On one short of socket
    // memory (thousands of loopback connections of other programs holding
    // data) the kernel widens the window of a socket nobody reads slowly,
    // and the client's retries back off: 26 s was seen for 2 MB. Generous,
    // since the wait ends as soon as the bytes are there.
    const bool all_waiting = eventually([&] {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) == pipeline.size();
    }, 120s);
    // Handed over in any case, so that the sending ends.
    reactor.add(fd);
    sending.join();
    ASSERT_TRUE(all_waiting) << "the pipeline did not arrive whole before the loop read it";
    // Some 13,000 quick requests, answered in well under a second on a
    // quiet machine; the wait ends when the answers are there.
    const std::string answers = receive_exactly(client, requests * kNoContent.size(), 120s);
    EXPECT_EQ(answers.size(), requests * kNoContent.size());
    EXPECT_EQ(served.load(), requests);
    // A read appended to the part of a head left over from the last grows
    // the buffer once past the head's room (64 KiB to 128 KiB), and no more.
    EXPECT_LE(most_budget.load(), limits.head.max_bytes);
}
