#pragma once
// Connections that pipeline quick requests against a running server
// (bench_server_load): ones that keep thousands of GET /v1/models sent ahead
// of the answers they read, and ones that send thousands and never read,
// while /health is probed on new connections.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "load_client.h"

namespace velmor::bench {

inline const std::string kModelsKeptAlive = "GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n";

inline std::string repeated(const std::string& s, int times) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(std::max(times, 0)));
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// /health probed every 100 ms on new connections, on a thread of its own,
// from `delay_ms` after it is made until it is finished.
class ProbingThread {
public:
    ProbingThread(int port, int delay_ms)
        : thread_([this, port, delay_ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              while (!stop_) probes_.probe_paced(port);
          }) {}
    ~ProbingThread() { finish(); }
    Probes& finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return probes_;
    }

private:
    std::atomic<bool> stop_{false};
    Probes probes_;
    std::thread thread_;
};

// One connection that keeps requests sent ahead of the answers it reads.
struct Pipeline {
    int fd = -1;
    std::string out;  // requests not yet sent
    std::size_t out_at = 0;
    long sent = 0, answered = 0;
    std::string tail;  // the last bytes read: a status line may span two reads
    bool closed = false;

    // Counts the answers in newly read bytes by their status lines (the
    // answers' bodies are JSON, which holds none).
    void count(const std::string& bytes) {
        static const std::string kStatus = "HTTP/1.1 ";
        const std::string seen = tail + bytes;
        for (std::size_t at = seen.find(kStatus); at != std::string::npos; at = seen.find(kStatus, at + 1)) ++answered;
        tail = seen.substr(seen.size() - std::min(seen.size(), kStatus.size() - 1));
    }
};

// `connections` connections each keep `in_flight` GET /v1/models sent ahead
// of the answers they read (another half sent whenever half are answered),
// for `seconds` after a second of warming up; /health is probed meanwhile.
inline void pipelines_read(int port, int connections, int in_flight, double seconds) {
    std::vector<Pipeline> pipes;
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        Pipeline& p = pipes.emplace_back();
        p.fd = fd;
        p.out = repeated(kModelsKeptAlive, in_flight);
        p.sent = in_flight;
    }
    const int half = std::max(1, in_flight / 2);
    const std::string refill = repeated(kModelsKeptAlive, half);
    ProbingThread probing(port, 1000);
    const auto start = Clock::now();
    std::vector<pollfd> polled(pipes.size());
    char buf[65536];
    while (ms_since(start) < 1000 + seconds * 1000) {
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            const Pipeline& p = pipes[i];
            polled[i] = {p.closed ? -1 : p.fd, static_cast<short>(POLLIN | (p.out_at < p.out.size() ? POLLOUT : 0)), 0};
        }
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            Pipeline& p = pipes[i];
            if (p.closed || polled[i].revents == 0) continue;
            if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) p.count(std::string(buf, static_cast<std::size_t>(n)));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) p.closed = true;
            }
            if (!p.closed && p.out_at < p.out.size() && (polled[i].revents & POLLOUT)) {
                const ssize_t n = ::send(p.fd, p.out.data() + p.out_at, p.out.size() - p.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) p.out_at += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) p.closed = true;
            }
            if (!p.closed && p.out_at == p.out.size() && p.sent - p.answered <= half) {
                p.out = refill;
                p.out_at = 0;
                p.sent += half;
            }
        }
    }
    Probes& probes = probing.finish();
    long answered = 0;
    int closed = 0;
    for (const Pipeline& p : pipes) {
        answered += p.answered;
        closed += p.closed;
        ::close(p.fd);
    }
    std::printf("pipelines read    : %zu of %d connections keeping %d GET /v1/models in flight, %.0f answers/s, %d "
                "closed by the server; %s (targets: median under 50 ms, none over 500 ms)\n",
                pipes.size(), connections, in_flight, static_cast<double>(answered) / (ms_since(start) / 1000), closed,
                probes.summary().c_str());
    std::fflush(stdout);
}

// `connections` connections each send `requests` GET /v1/models at once and
// never read an answer; /health is probed from the first until `seconds`
// after the last has sent its requests.
inline void pipelines_unread(int port, int pid, int connections, int requests, double seconds) {
    const std::string all = repeated(kModelsKeptAlive, requests);
    ProbingThread probing(port, 0);
    std::vector<int> fds;
    int whole = 0;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        // A server that stops reading fails the send rather than holding it.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        whole += send_all(fd, all);
        fds.push_back(fd);
    }
    const double opened_ms = ms_since(start);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Probes& probes = probing.finish();
    std::printf("pipelines unread  : %zu of %d connections sent %d GET /v1/models each (%d whole) in %.0f ms and read "
                "nothing; server %ld kB resident, %ld threads; %s (target: none over 500 ms)\n",
                fds.size(), connections, requests, whole, opened_ms, rss_kb(pid), threads(pid),
                probes.summary().c_str());
    std::fflush(stdout);
    for (int fd : fds) ::close(fd);
}

}  // namespace velmor::bench
