// The connection event loop on its own, with exchanges written by the test.
#include "server/connection_reactor.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// A loopback listener whose accepted connections the test hands on.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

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
// is left to the exchange, which sees only this request's bytes.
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
    client.send(a + b + c);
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
