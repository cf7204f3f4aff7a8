#pragma once
// What the tests of the connection loop on its own share: a loopback
// listener whose accepted connections the test hands to the reactor, and
// the answers the tests' exchanges and the loop itself write.
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server/connection_reactor.h"
#include "support/http_client.h"

namespace velmor::test {

// A loopback listener whose accepted connections the test hands on.
class Listener {
public:
    // receive_buffer > 0 sets the receive buffer of the accepted connections
    // before their handshake, so that their window is sized by it.
    explicit Listener(int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // A client connection whose server side `reactor` now holds.
    std::unique_ptr<RawConnection> connect(ConnectionReactor& reactor) const {
        auto client = std::make_unique<RawConnection>(port_);
        reactor.add(accept());
        return client;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

inline std::string post_head(const std::string& target, std::size_t length, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// With its length, so that the client knows the answer is whole.
inline const std::string kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
// The loop's refusal, after which it closes the connection.
inline const std::string kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace velmor::test
