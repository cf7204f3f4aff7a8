#include "server/connection_reactor.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "core/error.h"
#include "server/blocking_pool.h"

namespace velmor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kTimedOut = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// After a refusal the connection stays open this long to take the rest of
// what the client is sending, so the refusal is read before the close.
constexpr auto kLinger = std::chrono::milliseconds(2000);
// How long a read of a body that comes after its head may wait for bytes.
constexpr int kBodyReadTimeoutMs = 5000;
// The most bytes read from one connection per wake-up of the loop.
constexpr std::size_t kReadBudget = 256 * 1024;
// Writes wait in slices of this length, so a stop is noticed.
constexpr int kWaitSliceMs = 500;

// A short answer on a connection that is about to close: best effort, never
// waiting.
void send_now(int fd, const char* text) { (void)::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT); }

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// One request as the HTTP layer reads it: the bytes framed for it, then (for
// a body read as it comes) at most `direct_due` bytes from the socket. Writes
// go to the socket, waiting for room as long as the client reads at all.
class ExchangeStream final : public httplib::Stream {
public:
    ExchangeStream(int fd, std::string_view framed, std::uint64_t direct_due, const std::atomic<bool>& stopping)
        : fd_(fd), framed_(framed), direct_due_(direct_due), stopping_(stopping) {}

    bool is_readable() const override {
        if (pos_ < framed_.size()) return true;
        if (direct_due_ == 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, kBodyReadTimeoutMs) > 0;
    }

    bool is_writable() const override {
        for (;;) {
            if (stopping_) return false;
            pollfd p{fd_, POLLOUT, 0};
            const int rc = ::poll(&p, 1, kWaitSliceMs);
            if (rc < 0 && errno != EINTR) return false;
            if (rc > 0) break;
        }
        // A peer that has closed (not just stopped sending a body) is gone.
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    ssize_t read(char* ptr, std::size_t size) override {
        if (pos_ < framed_.size()) {
            const std::size_t n = std::min(size, framed_.size() - pos_);
            std::memcpy(ptr, framed_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (direct_due_ == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, direct_due_));
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, want, MSG_DONTWAIT);
            if (n > 0) {
                if (direct_due_ != UINT64_MAX) direct_due_ -= static_cast<std::uint64_t>(n);
                return n;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kBodyReadTimeoutMs) <= 0 || stopping_) return -1;
        }
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                wrote_ = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (stopping_) return -1;
                pollfd p{fd_, POLLOUT, 0};
                (void)::poll(&p, 1, kWaitSliceMs);
                continue;
            }
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    bool wrote() const { return wrote_; }
    // Every byte of the request was read: the next request starts after them.
    bool all_read() const { return pos_ == framed_.size() && direct_due_ == 0; }

private:
    int fd_;
    std::string_view framed_;
    std::size_t pos_ = 0;
    std::uint64_t direct_due_;
    const std::atomic<bool>& stopping_;
    bool wrote_ = false;
};

struct Connection {
    int fd = -1;
    std::string in;            // bytes read and not yet served
    Clock::time_point deadline;
    bool head_begun = false;   // `in` holds part of a request
    bool busy = false;         // with a worker; the loop leaves it alone
    bool peer_done = false;    // the client sent its last byte
    bool lingering = false;    // refused: draining until the close
};

}  // namespace

struct ConnectionReactor::Impl {
    ConnectionLimits limits;
    ExchangeFn exchange;
    std::atomic<bool> stopping{false};
    int ep = -1, wake = -1;
    mutable std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<Connection>> conns;
    BlockingPool workers;
    std::thread loop;

    Impl(ConnectionLimits l, ExchangeFn e)
        : limits(l), exchange(std::move(e)), workers(l.worker_threads) {
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ep < 0 || wake < 0) fatal("cannot create the connection event loop: " + os_error_text(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
        loop = std::thread([this] { run(); });
    }

    ~Impl() {
        stop();
        ::close(ep);
        ::close(wake);
    }

    void stop() {
        if (stopping.exchange(true)) return;
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        if (loop.joinable()) loop.join();
        std::vector<int> idle;
        {
            std::lock_guard lock(mutex);
            for (auto& [fd, c] : conns) {
                ::shutdown(fd, SHUT_RDWR);  // a busy connection's worker sees its writes fail
                if (!c->busy) idle.push_back(fd);
            }
        }
        for (int fd : idle) close_connection(fd);
    }

    void arm(int fd, bool first) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.fd = fd;
        ::epoll_ctl(ep, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    }

    void close_connection(int fd) {
        {
            std::lock_guard lock(mutex);
            if (conns.erase(fd) == 0) return;
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }

    void add(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        try {
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->deadline = Clock::now() + limits.idle_timeout;
            std::unique_lock lock(mutex);
            if (stopping || conns.size() >= limits.max_connections) {
                lock.unlock();
                send_now(fd, kUnavailable);
                ::close(fd);
                return;
            }
            conns.emplace(fd, std::move(c));
        } catch (const std::bad_alloc&) {
            send_now(fd, kUnavailable);
            ::close(fd);
            return;
        }
        arm(fd, true);
    }

    Connection* find_idle(int fd) {
        std::lock_guard lock(mutex);
        auto it = conns.find(fd);
        if (it == conns.end() || it->second->busy) return nullptr;
        return it->second.get();
    }

    void run() {
        epoll_event events[256];
        auto next_scan = Clock::now();
        while (!stopping) {
            const int n = ::epoll_wait(ep, events, 256, 100);
            for (int i = 0; i < n && !stopping; ++i) {
                if (events[i].data.fd == wake) continue;
                try {
                    on_readable(events[i].data.fd);
                } catch (...) {
                    // No memory for this connection's bytes, or no thread to
                    // serve it: refuse it, serve the rest.
                    send_now(events[i].data.fd, kUnavailable);
                    close_connection(events[i].data.fd);
                }
            }
            if (Clock::now() >= next_scan) {
                expire(Clock::now());
                next_scan = Clock::now() + std::chrono::milliseconds(100);
            }
        }
    }

    // The largest buffer a request may need before the framing decides.
    std::size_t read_cap() const { return limits.head.max_bytes + limits.body_limit + 65536; }

    void on_readable(int fd) {
        Connection* c = find_idle(fd);
        if (!c) return;
        char buf[65536];
        // One client's bytes are taken a bounded amount at a time, so a flood
        // is judged (and refused) early and others are not kept waiting; what
        // is left wakes the loop again.
        for (std::size_t taken = 0; taken < kReadBudget;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                if (c->lingering) continue;
                c->in.append(buf, static_cast<std::size_t>(n));
                if (c->in.size() >= read_cap()) break;
                continue;
            }
            if (n == 0) c->peer_done = true;
            else if (errno == EINTR) continue;
            else if (errno != EAGAIN && errno != EWOULDBLOCK) c->peer_done = true;
            break;
        }
        if (c->lingering) {
            if (c->peer_done) close_connection(fd);
            else arm(fd, false);
            return;
        }
        next_request(c);
    }

    // Decides what the buffered bytes allow: hand a request to a worker,
    // refuse a head past the limits, or wait for more. Runs on the loop, or
    // on the worker that owns the connection.
    void next_request(Connection* c) {
        const RequestFraming f = frame_request(c->in, limits.head, limits.body_limit, limits.reads_body);
        switch (f.state) {
            case RequestFraming::State::TooLarge: return refuse(c, kTooLarge);
            case RequestFraming::State::Complete:
            case RequestFraming::State::HeadOnly: {
                {
                    std::lock_guard lock(mutex);
                    c->busy = true;
                }
                workers.spawn([this, c, f] {
                    // The task boundary: nothing a request does may end the process.
                    try {
                        serve(c, f);
                    } catch (...) {
                        close_connection(c->fd);
                    }
                });
                return;
            }
            case RequestFraming::State::Incomplete: break;
        }
        if (c->peer_done) return close_connection(c->fd);
        const auto now = Clock::now();
        if (!c->in.empty() && !c->head_begun) {
            c->head_begun = true;
            c->deadline = now + limits.head_deadline;
        }
        {
            std::lock_guard lock(mutex);
            c->busy = false;
        }
        arm(c->fd, false);
    }

    void refuse(Connection* c, const char* answer) {
        send_now(c->fd, answer);
        linger(c);
    }

    // Ends a connection whose client may still be sending: closing at once
    // would reset it and could destroy the answer before the client reads it.
    // What arrives is discarded until the client closes or the time is up.
    void linger(Connection* c) {
        ::shutdown(c->fd, SHUT_WR);
        c->in.clear();
        c->in.shrink_to_fit();
        c->lingering = true;
        c->deadline = Clock::now() + kLinger;
        if (c->peer_done) return close_connection(c->fd);
        {
            std::lock_guard lock(mutex);
            c->busy = false;
        }
        arm(c->fd, false);
    }

    // A worker's loop over the requests of one connection, pipelined ones
    // included, in order.
    void serve(Connection* c, RequestFraming f) {
        for (;;) {
            // A body read as it comes starts with what is buffered already.
            std::size_t framed = f.length;
            std::uint64_t direct = 0;
            if (f.state == RequestFraming::State::HeadOnly) {
                const std::size_t buffered = c->in.size() - f.length;
                if (f.body_due == UINT64_MAX) {
                    framed = c->in.size();
                    direct = UINT64_MAX;
                } else {
                    framed += static_cast<std::size_t>(std::min<std::uint64_t>(buffered, f.body_due));
                    direct = f.body_due - (framed - f.length);
                }
            }
            ExchangeStream stream(c->fd, std::string_view(c->in).substr(0, framed), direct, stopping);
            bool close = true;
            try {
                close = exchange(stream);
            } catch (...) {
                // No exception text goes to the client; an answer not yet
                // begun becomes a refusal.
                if (!stream.wrote()) send_now(c->fd, kUnavailable);
                close = true;
            }
            // Bytes of this request left unread would be taken for the next one.
            const bool unread = !stream.all_read() || direct == UINT64_MAX;
            if (unread && !stopping) return linger(c);
            if (close || stopping) return close_connection(c->fd);
            try {
                c->in.erase(0, framed);
            } catch (...) {
                return close_connection(c->fd);
            }
            // A large body's buffer is not kept for the rest of the connection.
            if (c->in.capacity() > 65536) c->in.shrink_to_fit();
            c->head_begun = false;
            c->deadline = Clock::now() + limits.idle_timeout;
            f = frame_request(c->in, limits.head, limits.body_limit, limits.reads_body);
            if (f.state != RequestFraming::State::Complete && f.state != RequestFraming::State::HeadOnly) break;
        }
        // Back to the loop: more bytes of the next request, or none yet.
        next_request(c);
    }

    void expire(Clock::time_point now) {
        std::vector<std::pair<int, bool>> due;  // fd, answer 408 first
        {
            std::lock_guard lock(mutex);
            for (auto& [fd, c] : conns) {
                if (c->busy || now < c->deadline) continue;
                due.emplace_back(fd, c->head_begun && !c->lingering);
            }
        }
        for (auto [fd, timed_out] : due) {
            if (timed_out) send_now(fd, kTimedOut);
            close_connection(fd);
        }
    }
};

ConnectionReactor::ConnectionReactor(ConnectionLimits limits, ExchangeFn exchange)
    : impl_(std::make_unique<Impl>(limits, std::move(exchange))) {}

ConnectionReactor::~ConnectionReactor() = default;

void ConnectionReactor::add(int fd) { impl_->add(fd); }

void ConnectionReactor::stop() { impl_->stop(); }

std::size_t ConnectionReactor::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->conns.size();
}

}  // namespace velmor
