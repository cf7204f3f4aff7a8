#pragma once
// The raw loopback client of bench_server_load, and what it reads of the
// server process from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False when the connection broke before every byte was sent.
inline bool send_all(int fd, std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes or `timeout_ms` passes without a byte;
// `arrived`, when given, sees what has come so far after each read.
inline std::string read_all(int fd, int timeout_ms,
                            const std::function<void(const std::string&)>& arrived = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (arrived) arrived(out);
    }
    return out;
}

// What has arrived on `fd` already, without waiting; `closed` when the peer
// has closed.
inline std::string read_ready(int fd, bool& closed) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return out;
    }
}

inline std::string exchange(int port, const std::string& raw, int timeout_ms = 10000) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, raw);
    std::string out = read_all(fd, timeout_ms);
    ::close(fd);
    return out;
}

inline long status_field(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    }
    return -1;
}
inline long rss_kb(int pid) { return status_field(pid, "VmRSS:"); }
inline long threads(int pid) { return status_field(pid, "Threads:"); }
inline long open_files(int pid) {
    long n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        (void)e;
        ++n;
    }
    return n;
}

inline const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
inline const std::string kHealthOk = "\r\n\r\nok";

inline std::string chat_request(const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Latencies of /health probes: how many were answered, the median and the
// longest wait (a probe not answered counts with its timeout).
struct Probes {
    std::vector<double> ms;
    int answered = 0;

    void probe(int port, int timeout_ms) {
        const auto t = Clock::now();
        const std::string r = exchange(port, kHealth, timeout_ms);
        ms.push_back(ms_since(t));
        if (r.starts_with("HTTP/1.1 200 OK\r\n") && r.ends_with(kHealthOk)) ++answered;
    }
    // One probe every 100 ms: probes, then sleeps out the rest of the interval.
    void probe_paced(int port) {
        const auto t = Clock::now();
        probe(port, 5000);
        const double left = 100 - ms_since(t);
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
    }
    std::string summary() {
        if (ms.empty()) return "no probes";
        std::sort(ms.begin(), ms.end());
        char line[160];
        std::snprintf(line, sizeof line, "/health %d of %zu answered, median %.1f ms, max %.1f ms", answered, ms.size(),
                      ms[ms.size() / 2], ms.back());
        return line;
    }
};

// The status of the first answer in `raw` ("100" then the next one's, as
// "100+408"), or "none".
inline std::string statuses(const std::string& raw) {
    std::string out;
    for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos && at + 12 <= raw.size();
         at = raw.find("HTTP/1.1 ", at + 1)) {
        out += (out.empty() ? "" : "+") + raw.substr(at + 9, 3);
        if (raw.compare(at + 9, 3, "100") != 0) break;
    }
    return out.empty() ? "none" : out;
}

}  // namespace velmor::bench
