/*
 * Asks the kernel, over a NETLINK_SOCK_DIAG socket, about one IPv4 TCP socket named by its
 * loopback addresses and ports, and returns its two queue byte counts. loopback_tcp_queues sends
 * one request for that exact socket and reads one reply. read_answer turns the reply into queues,
 * into nothing, or into an error text. The netlink socket is closed on every path before the
 * result is returned.
 */
#include "support/tcp_queues.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::test {

namespace {

std::string failed(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The one socket of the kernel's answer, nothing when it says there is no
// such socket, or an error.
std::expected<std::optional<TcpQueues>, std::string> read_answer(const char* answer, ssize_t n,
                                                                 std::uint16_t asked_remote_port) {
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    // NLMSG_OK checks that the bytes received cover a header and the length that header claims; an
    // empty read fails here as well.
    if (n <= 0 || !NLMSG_OK(reply, static_cast<unsigned>(n))) return std::unexpected("a short answer from the kernel");
    if (reply->nlmsg_type == NLMSG_ERROR) {
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected("a short error from the kernel");
        nlmsgerr error;
        std::memcpy(&error, NLMSG_DATA(reply), sizeof error);
        // The kernel reports a negative errno. ENOENT means no socket matches, which is the empty
        // result rather than an error.
        if (error.error == -ENOENT) return std::nullopt;
        return std::unexpected(failed("the socket lookup", -error.error));
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::unexpected("an answer of another kind from the kernel");
    inet_diag_msg socket_found;
    // Copied out of the buffer, not read in place, so the message payload needs no alignment of
    // its own.
    std::memcpy(&socket_found, NLMSG_DATA(reply), sizeof socket_found);
    // Without a connection of those ports the lookup finds the listener of
    // the local one.
    if (socket_found.id.idiag_dport != asked_remote_port) return std::nullopt;
    // idiag_rqueue fills `unread` and idiag_wqueue fills `unacknowledged`, following the field
    // order of TcpQueues.
    return TcpQueues{socket_found.idiag_rqueue, socket_found.idiag_wqueue};
}

}  // namespace

std::expected<std::optional<TcpQueues>, std::string> loopback_tcp_queues(int local_port, int remote_port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::unexpected(failed("a socket diagnostics socket", errno));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    // Header and request are sent as one datagram, so the length covers both.
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses: no dump
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state bit is set, so the socket is found whatever state it is in.
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(static_cast<std::uint16_t>(local_port));
    ask.request.id.idiag_dport = htons(static_cast<std::uint16_t>(remote_port));
    ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // No cookie is given, so the kernel finds the socket by its addresses and ports alone.
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    // An nl_pid of zero addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    std::expected<std::optional<TcpQueues>, std::string> found;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        found = std::unexpected(failed("asking the kernel", errno));
    } else {
        // Aligned so the start of the reply can be read as an nlmsghdr.
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        // A failed recv is reported here; a zero-byte answer goes on to read_answer, which rejects
        // it as short.
        found = n < 0 ? std::unexpected(failed("the kernel's answer", errno))
                      : read_answer(answer, n, ask.request.id.idiag_dport);
    }
    ::close(fd);
    return found;
}

}  // namespace velmor::test
