#pragma once
// A loopback listener for the tests that run the connection loop in-process:
// the test accepts each connection and hands it to the reactor itself.
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/connection_reactor.h"
#include "support/http_client.h"

namespace velmor::test {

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

}  // namespace velmor::test
