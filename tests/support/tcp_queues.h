#pragma once
// What the kernel holds in the queues of one TCP connection on loopback,
// asked for that socket alone: reading /proc/net/tcp walks every socket of
// the system, some 50 ms on a machine that holds 25,000 of them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velmor::test {

struct TcpQueues {
    // Bytes that have arrived and that the owner of the socket has not read.
    std::uint32_t unread = 0;
    // Bytes handed to the socket that its peer has not acknowledged.
    std::uint32_t unacknowledged = 0;
};

// The socket bound to 127.0.0.1:`local_port` and connected to
// 127.0.0.1:`remote_port`, or nothing when there is none; an error when the
// kernel could not be asked (a host without socket diagnostics, say), which
// is not to be taken for "no such socket".
std::expected<std::optional<TcpQueues>, std::string> loopback_tcp_queues(int local_port, int remote_port);

}  // namespace velmor::test
