#pragma once
// Chat streams held open against a running server (bench_server_load): many
// chats whose clients never read their answers, each holding its stream for
// as long as the answer lasts, while /health is probed and one more chat is
// sent: how quickly each is answered, and what the holders got.
#include <sys/socket.h>

#include <map>
#include <thread>

#include "load_client.h"

namespace velmor::bench {

// What has arrived first on `fd` ("200", "503", "none"), left unread.
inline std::string peeked_status(int fd) {
    char buf[12];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof buf)) return n == 0 ? "closed" : "none";
    return std::string(buf + 9, 3);
}

// One chat sent on a fresh connection: the wait for its first byte and the
// status it begins with ("none" when nothing came within `timeout_ms`).
inline std::pair<double, std::string> first_byte_of_chat(int port, const std::string& chat_body, int timeout_ms) {
    const auto sent = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return {ms_since(sent), "no connection"};
    send_all(fd, chat_request(chat_body));
    pollfd p{fd, POLLIN, 0};
    const bool arrived = ::poll(&p, 1, timeout_ms) > 0;
    const double waited = ms_since(sent);
    std::string status = "none";
    if (arrived) {
        // The status line may come in pieces: wait briefly for all of it.
        for (int i = 0; i < 100 && (status = peeked_status(fd)) == "none"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return {waited, status};
}

// `holders` chats (body `long_chat`, an answer that lasts) whose clients never
// read, each on a connection with a small receive buffer; once they are sent
// (and `settle_ms` later), /health is probed every 100 ms for `seconds`, and
// then one more chat is sent: its first byte's wait and its status.
inline void held_streams(int port, int holders, double seconds, const std::string& long_chat, int settle_ms = 2000) {
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(holders));
    const auto start = Clock::now();
    for (int i = 0; i < holders; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            !send_all(fd, chat_request(long_chat))) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    const double opened_ms = ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    Probes probes;
    const auto window = Clock::now();
    while (ms_since(window) < seconds * 1000) {
        probes.probe_paced(port);
    }
    const auto [further_ms, further_status] = first_byte_of_chat(port, long_chat, 10000);
    std::map<std::string, int> got;
    for (int fd : fds) ++got[peeked_status(fd)];
    for (int fd : fds) ::close(fd);
    std::printf("held chat streams : %zu of %d chats whose clients never read, sent in %.0f ms; they got", fds.size(),
                holders, opened_ms);
    for (const auto& [what, n] : got) std::printf(" %d x %s", n, what.c_str());
    std::printf("; over %.0f s: %s; a further chat: first byte after %.1f ms, %s\n", seconds,
                probes.summary().c_str(), further_ms,
                further_status == "none" ? "nothing within 10 s" : further_status.c_str());
    std::fflush(stdout);
}

}  // namespace velmor::bench
