#include "support/tcp_queues.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::test {

std::optional<TcpQueues> loopback_tcp_queues(int local_port, int remote_port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses: no dump
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(static_cast<std::uint16_t>(local_port));
    ask.request.id.idiag_dport = htons(static_cast<std::uint16_t>(remote_port));
    ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<TcpQueues> found;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        // Anything else is an error message: no such socket.
        if (n > 0 && NLMSG_OK(reply, static_cast<unsigned>(n)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg socket_found;
            std::memcpy(&socket_found, NLMSG_DATA(reply), sizeof socket_found);
            // Without a connection of those ports the lookup finds the
            // listener of the local one.
            if (socket_found.id.idiag_dport == ask.request.id.idiag_dport)
                found = TcpQueues{socket_found.idiag_rqueue, socket_found.idiag_wqueue};
        }
    }
    ::close(fd);
    return found;
}

}  // namespace velmor::test
