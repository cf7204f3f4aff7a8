// The connection loop on its own when memory runs out in an exchange.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "failing_allocations.h"
#include "reactor_fixture.h"
#include "server/connection_reactor.h"
#include "support/eventually.h"
#include "support/http_client.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// Every allocation on a thread fails from the moment its exchange says so
// until the next exchange on that thread begins (or the thread ends): the
// reactor's handling of the failure in between runs with none to be had.
thread_local std::optional<FailingAllocations> allocations_failing;

const std::string kBegun = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first";

// Everything the client receives until the server closes the connection.
std::string receive_all(RawConnection& client) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!client.closed() && std::chrono::steady_clock::now() < until) all += client.receive(4096, 100ms);
    return all;
}

}  // namespace

// Memory that ran out while an answer was written may leave none for the
// refusal: when none of the answer went out, the client gets exactly the
// 503, written without allocating, and the reactor serves the next
// connections as usual. A quick answer begun (held back, unsent) is taken
// back for it; a stream that wrote nothing is refused the same way.
TEST(ConnectionReactor, RefusalOfAnExchangeWithoutMemoryNeedsNone) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "the sanitizer's allocator owns operator new";
    ConnectionLimits limits;
    limits.reads_body = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
    // "/ok" is answered; "/begun" writes the start of an answer first; any
    // other target fails at once.
    ConnectionReactor reactor(limits, [](httplib::Stream& s, const ExchangeFacts&) {
        allocations_failing.reset();
        char buf[512];
        const ssize_t n = s.read(buf, sizeof buf);
        const std::string_view request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (request.find(" /ok ") != std::string_view::npos) {
            s.write(kNoContent.data(), kNoContent.size());
            return false;
        }
        if (request.find(" /begun ") != std::string_view::npos) s.write(kBegun.data(), kBegun.size());
        allocations_failing.emplace();
        throw std::bad_alloc();
    });
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"a quick answer not begun", "GET /fails HTTP/1.1\r\n\r\n"},
        {"a quick answer begun", "GET /begun HTTP/1.1\r\n\r\n"},
        {"a stream", post_head("/fails", 2) + "{}"},
    };
    Listener listener;
    for (const auto& c : cases) {
        auto client = listener.connect(reactor);
        client->send(c.request);
        EXPECT_EQ(receive_all(*client), kUnavailable) << c.what;
        for (const char* request : {"GET /ok HTTP/1.1\r\n\r\n", "POST /ok HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}) {
            auto next = listener.connect(reactor);
            next->send(request);
            EXPECT_EQ(next->receive_answer("", 10s), kNoContent) << c.what << ", then " << request;
        }
    }
}

// Memory running out on a worker after an answer, as it reads the head of
// the next pipelined request: what is thrown out of the worker's
// serving of the connection closes that connection, rather than leaving it
// marked as the worker's with nobody serving it, and the reactor's open
// connections drop back.
TEST(ConnectionReactor, MemoryRunningOutAsAWorkerReadsTheNextRequestClosesTheConnection) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "the sanitizer's allocator owns operator new";
    ConnectionLimits limits;
    // "/arm" is answered, and then the worker's allocations fail.
    ConnectionReactor reactor(limits, [](httplib::Stream& s, const ExchangeFacts&) {
        allocations_failing.reset();
        char buf[512];
        const ssize_t n = s.read(buf, sizeof buf);
        const std::string_view request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        s.write(kNoContent.data(), kNoContent.size());
        if (request.find(" /arm ") != std::string_view::npos) allocations_failing.emplace();
        return false;
    });
    Listener listener;
    auto client = listener.connect(reactor);
    client->send("GET /arm HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive_all(*client), kNoContent);
    EXPECT_TRUE(client->closed()) << "the connection stays open with nobody serving it";
    EXPECT_TRUE(eventually([&] { return reactor.open_connections() == 0; }, 10s))
        << reactor.open_connections() << " open";
}
