#pragma once
// Connections that pipeline quick requests against a running server
// (bench_server_load): ones that keep thousands of GET /v1/models sent ahead
// of the answers they read, and ones that send thousands and never read,
// while /health is probed on new connections.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// What the server's side of its connections holds, sampled every 200 ms on a
// thread of its own while they are held: the socket memory of the server's
// sockets on `port` (skmem of `ss -tmn`: r, what waits in the receive queue,
// plus w, what waits in the send queue, summed over them), the host's TCP
// memory in pages (/proc/net/sockstat) and how many of the server's threads
// wait in poll/ppoll (the epoll loop waits in epoll_wait and is not counted)
// or in a send (/proc/PID/task/*/syscall).
class ServerSampler {
public:
    struct Sample {
        long sockets = 0, r = 0, w = 0, rb_max = 0, tb_max = 0, tcp_pages = 0;
        int in_poll = 0, in_send = 0;
    };

    ServerSampler(int port, int pid) : port_(port), pid_(pid), pressures_before_(memory_pressures()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const Sample s = sample();
                if (s.r + s.w >= most_memory_.r + most_memory_.w) most_memory_ = s;
                most_pages_ = std::max(most_pages_, s.tcp_pages);
                if (s.in_poll >= worst_threads_.in_poll) worst_threads_ = s;
                ++samples_;
                for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~ServerSampler() { finish(); }

    // Stops sampling and says the peaks in one line.
    std::string finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        const long pressures_after = memory_pressures();
        long low = 0, pressure = 0, high = 0;
        std::ifstream("/proc/sys/net/ipv4/tcp_mem") >> low >> pressure >> high;
        char line[640];
        std::snprintf(line, sizeof line,
                      "server sockets at peak %.1f MB (r %.1f + w %.1f MB over %ld sockets on :%d, largest rb %ld, tb "
                      "%ld bytes); host TCP memory at peak %ld pages (tcp_mem pressure %ld, max %ld); "
                      "TcpExtTCPMemoryPressures %ld before, %ld after; worst sample: %d threads in poll, %d in a send "
                      "(%ld samples)",
                      static_cast<double>(most_memory_.r + most_memory_.w) / 1e6, static_cast<double>(most_memory_.r) / 1e6,
                      static_cast<double>(most_memory_.w) / 1e6, most_memory_.sockets, port_, most_memory_.rb_max,
                      most_memory_.tb_max, most_pages_, pressure, high, pressures_before_, pressures_after,
                      worst_threads_.in_poll, worst_threads_.in_send, samples_);
        return line;
    }

    // TcpExtTCPMemoryPressures of /proc/net/netstat: how often the host's TCP
    // memory entered pressure since boot.
    static long memory_pressures() {
        std::ifstream in("/proc/net/netstat");
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            if (!names.starts_with("TcpExt:")) continue;
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == "TCPMemoryPressures") return std::atol(value.c_str());
        }
        return -1;
    }

private:
    Sample sample() const {
        Sample s;
        const std::string command = "ss -tmnH '( sport = :" + std::to_string(port_) + " )' 2>/dev/null";
        if (FILE* ss = ::popen(command.c_str(), "r")) {
            std::string text;
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, ss)) > 0;) text.append(buf, n);
            ::pclose(ss);
            for (std::size_t at = text.find("skmem:("); at != std::string::npos; at = text.find("skmem:(", at + 1)) {
                ++s.sockets;
                const std::size_t end = text.find(')', at);
                std::istringstream fields(text.substr(at + 7, end - at - 7));
                for (std::string f; std::getline(fields, f, ',');) {
                    std::size_t digits = 0;
                    while (digits < f.size() && std::isalpha(static_cast<unsigned char>(f[digits]))) ++digits;
                    const std::string key = f.substr(0, digits);
                    const long value = std::atol(f.c_str() + digits);
                    if (key == "r") s.r += value;
                    else if (key == "w") s.w += value;
                    else if (key == "rb") s.rb_max = std::max(s.rb_max, value);
                    else if (key == "tb") s.tb_max = std::max(s.tb_max, value);
                }
            }
        }
        std::ifstream sockstat("/proc/net/sockstat");
        for (std::string line; std::getline(sockstat, line);) {
            if (!line.starts_with("TCP:")) continue;
            const std::size_t mem = line.find(" mem ");
            if (mem != std::string::npos) s.tcp_pages = std::atol(line.c_str() + mem + 5);
        }
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream in(task.path() / "syscall");
            long number = -1;
            if (!(in >> number)) continue;  // "running"
#if defined(__x86_64__)
            if (number == 7 || number == 271) ++s.in_poll;                                   // poll, ppoll
            else if (number == 1 || number == 20 || number == 44 || number == 46) ++s.in_send;  // write, writev, sendto, sendmsg
#elif defined(__aarch64__)
            if (number == 73) ++s.in_poll;                                                    // ppoll
            else if (number == 64 || number == 66 || number == 206 || number == 211) ++s.in_send;
#endif
        }
        return s;
    }

    int port_, pid_;
    long pressures_before_;
    std::atomic<bool> stop_{false};
    Sample most_memory_, worst_threads_;
    long most_pages_ = 0, samples_ = 0;
    std::thread thread_;
};

// Sends what `fds` still have in `out` (from `at`) as the server takes it,
// without blocking, until all is sent or `limit_ms` passes; how many sent all.
inline int send_without_blocking(const std::vector<int>& fds, const std::string& out, std::vector<std::size_t>& at,
                                 double limit_ms) {
    const auto start = Clock::now();
    std::vector<pollfd> polled(fds.size());
    for (;;) {
        int left = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const bool more = at[i] < out.size();
            left += more;
            polled[i] = {more ? fds[i] : -1, POLLOUT, 0};
        }
        if (left == 0 || ms_since(start) >= limit_ms) return static_cast<int>(fds.size()) - left;
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (polled[i].revents & (POLLERR | POLLHUP)) at[i] = out.size() + 1;  // broken: given up
            else if (polled[i].revents & POLLOUT) {
                const ssize_t n = ::send(fds[i], out.data() + at[i], out.size() - at[i], MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) at[i] += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) at[i] = out.size() + 1;
            }
        }
    }
}

// `connections` connections each send `requests` GET /v1/models at once and
// never read an answer; /health is probed from the first until `seconds`
// after the last has sent its requests (or 10 s of trying has passed), and
// the server's side is sampled meanwhile (ServerSampler).
inline void pipelines_unread(int port, int pid, int connections, int requests, double seconds) {
    const std::string all = repeated(kModelsKeptAlive, requests);
    ProbingThread probing(port, 0);
    ServerSampler sampler(port, pid);
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    // A server that stops reading leaves a send unfinished rather than held.
    std::vector<std::size_t> at(fds.size(), 0);
    const int whole = send_without_blocking(fds, all, at, 10000);
    const double opened_ms = ms_since(start);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Probes& probes = probing.finish();
    const long rss = rss_kb(pid), server_threads = threads(pid);
    const std::string sampled = sampler.finish();
    std::printf("pipelines unread  : %zu of %d connections sent %d GET /v1/models each (%d whole) in %.0f ms and read "
                "nothing; server %ld kB resident, %ld threads; %s (target: none over 500 ms)\n",
                fds.size(), connections, requests, whole, opened_ms, rss, server_threads, probes.summary().c_str());
    std::printf("unread, server    : %s\n", sampled.c_str());
    std::fflush(stdout);
    for (int fd : fds) ::close(fd);
}

// One connection that sends its requests, reads nothing for a while, then
// reads every answer and checks each in turn: /health ("ok") for even ones,
// /v1/models (a {"data": list) for odd ones.
struct LateReader {
    int fd = -1;
    std::size_t out_at = 0;
    std::string in;
    std::size_t in_at = 0;
    long answers = 0, in_order = 0;
    bool broken = false, closed = false;

    // Takes the whole answers that have arrived, in turn.
    void take() {
        for (;;) {
            const std::size_t head_end = in.find("\r\n\r\n", in_at);
            if (head_end == std::string::npos) break;
            const std::string head = in.substr(in_at, head_end - in_at);
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t length_at = lower.find("\r\ncontent-length:");
            if (length_at == std::string::npos) {  // not an answer this check knows how to frame
                broken = true;
                in_at = in.size();
                break;
            }
            const std::size_t length = std::strtoul(lower.c_str() + length_at + 17, nullptr, 10);
            const std::size_t body_at = head_end + 4;
            if (in.size() - body_at < length) break;
            const std::string_view body(in.data() + body_at, length);
            const bool ok = head.starts_with("HTTP/1.1 200 ") &&
                            (answers % 2 == 0 ? body == "ok" : body.starts_with("{\"data\""));
            if (!ok) broken = true;
            if (!broken) ++in_order;
            ++answers;
            in_at = body_at + length;
        }
        if (in_at > (1u << 20)) {
            in.erase(0, in_at);
            in_at = 0;
        }
    }
};

// `connections` connections each pipeline `requests` requests alternating
// GET /health and GET /v1/models, read nothing for `wait_seconds` (sending on
// as the server takes the requests), then read everything: how many answers
// arrived whole and in order, and how long the reading took (bounded by
// `limit_seconds`).
inline void pipelines_read_late(int port, int connections, int requests, double wait_seconds, double limit_seconds) {
    static const std::string kHealthKeptAlive = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string all = repeated(kHealthKeptAlive + kModelsKeptAlive, requests / 2);
    const long wanted = static_cast<long>(requests / 2) * 2;
    std::vector<LateReader> readers;
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        readers.emplace_back().fd = fd;
    }
    std::vector<int> fds;
    for (const LateReader& r : readers) fds.push_back(r.fd);
    std::vector<std::size_t> at(fds.size(), 0);
    const auto waiting = Clock::now();
    const int sent_before = send_without_blocking(fds, all, at, wait_seconds * 1000);
    const double rest_ms = wait_seconds * 1000 - ms_since(waiting);  // when all were sent early
    if (rest_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(rest_ms));
    for (std::size_t i = 0; i < readers.size(); ++i) readers[i].out_at = at[i];

    const auto start = Clock::now();
    double last_ms = 0;
    std::vector<pollfd> polled(readers.size());
    char buf[65536];
    for (;;) {
        int open = 0;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const LateReader& r = readers[i];
            const bool done = r.closed || r.answers >= wanted;
            open += !done;
            polled[i] = {done ? -1 : r.fd, static_cast<short>(POLLIN | (r.out_at < all.size() ? POLLOUT : 0)), 0};
        }
        if (open == 0 || ms_since(start) >= limit_seconds * 1000) break;
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            LateReader& r = readers[i];
            if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    r.in.append(buf, static_cast<std::size_t>(n));
                    r.take();
                    last_ms = ms_since(start);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    r.closed = true;
                }
            }
            if (!r.closed && r.out_at < all.size() && (polled[i].revents & POLLOUT)) {
                const ssize_t n = ::send(r.fd, all.data() + r.out_at, all.size() - r.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) r.out_at += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) r.closed = true;
            }
        }
    }
    long whole = 0, answers = 0;
    int broken = 0, closed = 0, complete = 0;
    for (const LateReader& r : readers) {
        whole += r.in_order;
        answers += r.answers;
        broken += r.broken;
        closed += r.closed && r.answers < wanted;
        complete += r.in_order == wanted;
        ::close(r.fd);
    }
    std::printf("pipelines late    : %zu of %d connections pipelined %ld requests each (/health and /v1/models in "
                "turn; %d had sent all after %.0f s), read nothing for %.0f s, then read: %ld of %ld answers whole and "
                "in order (%ld arrived; %d connections complete, %d out of order or malformed, %d closed early) in "
                "%.0f ms of reading\n",
                readers.size(), connections, wanted, sent_before, wait_seconds, wait_seconds, whole,
                wanted * static_cast<long>(connections), answers, complete, broken, closed, last_ms);
    std::fflush(stdout);
}

}  // namespace velmor::bench
