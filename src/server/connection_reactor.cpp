#include "server/connection_reactor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/allocator.h"
#include "core/error.h"
#include "core/thread_start.h"
#include "server/blocking_pool.h"
#include "server/connection_output.h"
#include "server/exchange_stream.h"
#include "server/request_memory.h"

namespace velmor {

using reactor_detail::Clock;
using reactor_detail::ExchangeStream;
using reactor_detail::PendingOutput;
using reactor_detail::WriteStall;
using reactor_detail::bound_buffer;
using reactor_detail::kPeerGone;
using reactor_detail::send_now;
using reactor_detail::send_whole_now;
using reactor_detail::unacknowledged;

namespace {

constexpr const char* kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kMalformed = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kTimedOut = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// After a refusal the connection stays open this long to take the rest of
// what the client is sending, so the refusal is read before the close.
constexpr auto kLinger = std::chrono::milliseconds(2000);
// How often a lingering connection whose client has not taken every byte
// yet is looked at, so that it goes soon after the client has.
constexpr auto kOwedLook = std::chrono::milliseconds(250);
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The most bytes read from one connection per wake-up of the loop. Each
// connection with bytes waiting gets this much in turn: a new connection
// (a /health, say) behind a thousand that each sent a deep pipeline at once
// waits for a read of this size from each, not for all they sent.
constexpr std::size_t kReadBudget = 64 * 1024;
// A request's buffer grows by at most this much at a time (doubling while it
// is smaller), so what a body holds of the budget stays close to what has
// arrived of it.
constexpr std::size_t kGrowthStep = 256 * 1024;
// Quick requests always have this many threads, though memory or address
// space may have run out for new ones (taken by streams, say).
constexpr std::size_t kKeptQuickThreads = 2;
// The threads' stacks: several times what each touches at its deepest, in
// the sanitized build too (the loop some 90 KiB with its read buffer, a
// quick thread or a stream slot under 30 KiB; bench/server_thread_stacks.py
// measures them).
constexpr ThreadSpec kLoopThread{"conn-loop", 512 * 1024};
constexpr ThreadSpec kQuickThread{"conn-quick", 256 * 1024};
constexpr ThreadSpec kStreamSlotThread{"conn-stream", 256 * 1024};

// One of the loop's refusals of a body, with its text.
std::string body_refusal(const char* status_line, const std::string& text) {
    std::string answer = std::string(status_line) + "\r\nConnection: close\r\n";
    if (!text.empty()) answer += "Content-Type: text/plain; charset=utf-8\r\n";
    return answer + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

struct Connection {
    // The buffers draw on the budget past the room of a head: a head never
    // waits for the bodies of others.
    Connection(const ConnectionLimits& limits, BodyBudget& budget)
        : in(budget, limits.head.max_bytes), framer(limits.head, limits.body_limit, limits.reads_body),
          stall(limits.write_stall), request(budget, limits.head.max_bytes) {}

    int fd = -1;
    RequestBuffer in;          // bytes read and not yet handed on
    RequestFramer framer;      // of the request at the start of `in`
    Clock::time_point deadline, request_start;
    // The most bytes `in` needs for the request at its start, once its head
    // tells (0 before): the buffer grows no further for that request.
    std::size_t extent = 0;
    bool head_begun = false;   // `in` holds part of a request
    bool body_begun = false;   // its body has its deadline
    bool continue_sent = false;
    bool busy = false;         // with a worker; the loop leaves it alone
    // The request in `request` has a body the server reads: it may stream,
    // and takes a stream slot.
    bool streams = false;
    // Quick answers the socket has not taken yet. While there are any the
    // loop holds the connection for room to send them (`flushing`), and only
    // then goes on as `after` says: nothing after a request is read or
    // answered before that request's answer is all sent.
    PendingOutput out;
    // How long the client has taken none of them, while flushing, or none
    // of the bytes still unacknowledged once a linger is over.
    WriteStall stall;
    enum class After { NextRequest, Linger, Close } after = After::NextRequest;
    bool flushing = false;
    bool peer_done = false;    // the client sent its last byte
    bool lingering = false;    // sends no more, drains until the close (see ending_due)

    // The request handed to the worker, and its header lines never handed on.
    RequestBuffer request;
    std::vector<ByteSpan> ignored;
    ExchangeFacts facts;
};

}  // namespace

struct ConnectionReactor::Impl {
    enum class Step { Ready, Waiting, Ended };

    ConnectionLimits limits;
    ExchangeFn exchange;
    const std::string broken_body, oversized_body;
    std::atomic<bool> stopping{false};
    int ep = -1, wake = -1;
    mutable std::mutex mutex;
    // Before the connections: their buffers give their shares back to it.
    BodyBudget budget;
    std::unordered_map<int, std::unique_ptr<Connection>> conns;
    // Emptied (their workers done) before what is left of the connections
    // closes. A request goes to a pool under `dispatch_mutex` and only
    // before the stop, so neither pool gets a task once they are emptied.
    std::optional<BlockingPool> stream_workers, quick_workers;
    std::mutex dispatch_mutex;
    JoinableThread loop;

    Impl(ConnectionLimits l, ExchangeFn e)
        : limits(std::move(l)), exchange(std::move(e)),
          broken_body(body_refusal("HTTP/1.1 400 Bad Request", limits.broken_body_text)),
          oversized_body(body_refusal("HTTP/1.1 413 Payload Too Large", limits.oversized_body_text)),
          budget(limits.body_budget) {
        stream_workers.emplace(limits.stream_slots, 0, kStreamSlotThread);
        quick_workers.emplace(limits.quick_threads, kKeptQuickThreads, kQuickThread, /*thread_cache=*/true);
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ep < 0 || wake < 0) fatal("cannot create the connection event loop: " + os_error_text(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
        if (!loop.start(kLoopThread, [this] { run(); }))
            fatal("cannot start the connection event loop: " + os_error_text(EAGAIN));
    }

    ~Impl() {
        stop();
        // A busy connection is its worker's (a queued task's too) until the
        // worker closes it: once the loop has stopped, every way back to the
        // loop closes the connection instead (hand_back, dispatch). The pools
        // are emptied before the connections go, so no worker outlives the
        // connection it serves; none should be left after them.
        stream_workers.reset();
        quick_workers.reset();
        for (const auto& entry : conns) ::close(entry.first);
        conns.clear();
        ::close(ep);
        ::close(wake);
    }

    void stop() {
        {
            std::lock_guard lock(dispatch_mutex);
            if (stopping.exchange(true)) return;
        }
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

    // Wakes the loop once for `events` on the connection: its bytes (and its
    // end), or room to write an answer, which is not armed with the end of
    // stream: that would wake the loop at once again while there is no room.
    static constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP;
    static constexpr std::uint32_t kWritable = EPOLLOUT;
    void arm(int fd, std::uint32_t events, bool first = false) {
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.fd = fd;
        ::epoll_ctl(ep, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    }

    // A busy connection goes back to the loop, to wake it for `events`, or
    // is closed once the reactor stops. The flag is cleared and the
    // connection armed under one lock: the stop's sweep of idle connections
    // (which frees them) and the loop's lookup of an event's connection both
    // see it busy, or armed and idle, never in between. With no events the
    // connection wakes nothing: only its deadline brings it up again (see
    // expire).
    static constexpr std::uint32_t kNoEvents = 0;
    void hand_back(Connection* c, std::uint32_t events) {
        std::unique_lock lock(mutex);
        if (stopping) {
            lock.unlock();
            return close_connection(c->fd);
        }
        c->busy = false;
        if (events != kNoEvents) arm(c->fd, events);
    }

    void set_busy(Connection* c, bool busy) {
        std::lock_guard lock(mutex);
        c->busy = busy;
    }

    // An orderly close (FIN) leaves the kernel sending what the socket still
    // holds after the server has let go of it; a reset (RST) discards that
    // at once. A connection whose client does not take its answer is reset:
    // closed in order, its socket would be kept by the kernel for minutes
    // against a closed window, outside every bound of the server, holding
    // bytes that client will never take.
    enum class Close { Orderly, Reset };

    // A connection with answers its socket has not taken is reset, however
    // it ends: they are lost with it in any case, and its client learns that
    // its answers were cut short.
    void close_connection(int fd, Close how = Close::Orderly) {
        {
            std::lock_guard lock(mutex);
            const auto it = conns.find(fd);
            if (it == conns.end()) return;
            if (!it->second->out.empty()) how = Close::Reset;
            conns.erase(it);
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        if (how == Close::Reset) {
            const ::linger discard{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
        }
        ::close(fd);
    }

    void add(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        bound_buffer(fd, SO_SNDBUF, limits.send_buffer);
        bound_buffer(fd, SO_RCVBUF, limits.receive_buffer);
        try {
            auto c = std::make_unique<Connection>(limits, budget);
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
        arm(fd, kReadable, true);
    }

    Connection* find_idle(int fd) {
        std::lock_guard lock(mutex);
        auto it = conns.find(fd);
        if (it == conns.end() || it->second->busy) return nullptr;
        return it->second.get();
    }

    void run() {
        allocator::use_thread_cache();
        epoll_event events[256];
        auto next_scan = Clock::now();
        while (!stopping) {
            const int n = ::epoll_wait(ep, events, 256, 100);
            for (int i = 0; i < n && !stopping; ++i) {
                if (events[i].data.fd == wake) continue;
                try {
                    on_event(events[i].data.fd);
                } catch (...) {
                    // No memory for this connection's bytes, or no thread to
                    // serve it: refuse it, serve the rest.
                    send_now(events[i].data.fd, kUnavailable);
                    close_connection(events[i].data.fd);
                }
            }
            if (Clock::now() >= next_scan) {
                try {
                    expire(Clock::now());
                } catch (const std::bad_alloc&) {
                    // No memory for the list of the due: the next scan.
                }
                next_scan = Clock::now() + std::chrono::milliseconds(100);
            }
        }
        allocator::drop_thread_cache();
    }

    // The largest buffer a request may need before the framing decides.
    std::size_t read_cap() const {
        return limits.head.max_bytes + static_cast<std::size_t>(chunked_bound(limits.body_limit)) + 65536;
    }

    void on_event(int fd) {
        Connection* c = find_idle(fd);
        if (!c) return;
        if (c->flushing) return flush(c);
        char buf[65536];
        bool over_budget = false;
        // One client's bytes are taken a bounded amount at a time, so a flood
        // is judged (and refused) early and others are not kept waiting; what
        // is left wakes the loop again.
        for (std::size_t taken = 0; taken < kReadBudget;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                if (c->lingering) continue;
                if (!make_room(c, static_cast<std::size_t>(n))) {
                    over_budget = true;
                    break;
                }
                c->in.append(buf, static_cast<std::size_t>(n));
                if (c->in.size() >= read_cap()) break;
                continue;
            }
            if (n == 0) c->peer_done = true;
            else if (errno == EINTR) continue;
            else if (errno != EAGAIN && errno != EWOULDBLOCK) c->peer_done = true;
            break;
        }
        // The bytes that did not fit are the body's: it cannot grow.
        if (over_budget) return refuse(c, kUnavailable);
        if (c->lingering) {
            if (!c->peer_done) return arm(fd, kReadable);
            // Nothing more will come to discard: what is left is the client
            // taking what it is owed.
            c->deadline = Clock::now();
            if (!owes_bytes(fd)) close_connection(fd);
            return;
        }
        if (next_request(c) == Step::Ready) dispatch(c);
    }

    // Sends what the connection's pending output has room for, and once it
    // is all sent goes on as the answer's end decided. Runs on the loop.
    void flush(Connection* c) {
        if (!c->out.send_now(c->fd)) return close_connection(c->fd);
        // Until all is sent, the deadline is the write stall's next look
        // (see expire).
        if (!c->out.empty()) return arm(c->fd, kWritable);
        const auto now = Clock::now();
        c->flushing = false;
        set_busy(c, true);
        if (!go_on(c, c->after)) return;
        c->deadline = now + limits.idle_timeout;
        if (next_request(c) == Step::Ready) dispatch(c);
    }

    // Hands the connection's request (the connection busy) to a worker of
    // its kind. One that may stream takes a free stream slot or is refused
    // at once: waiting for a stream to end could take as long as a whole
    // generation. A quick one waits for a quick thread in turn; its answer
    // never waits for the client on that thread (see serve_one).
    // Runs on the loop, or on the worker that served the request before.
    void dispatch(Connection* c) {
        std::unique_lock lock(dispatch_mutex);
        if (stopping) {
            lock.unlock();
            return close_connection(c->fd);
        }
        const bool streams = c->streams;
        auto task = [this, c, streams] {
            // The task boundary: nothing a request does may end the process.
            try {
                serve(c, streams);
            } catch (...) {
                close_connection(c->fd);
            }
        };
        // A quick worker handing on its connection's next request takes
        // the first one waiting instead, its own when none waits.
        if (!streams) return quick_workers->spawn_next(std::move(task));
        if (stream_workers->try_spawn(std::move(task))) return;
        lock.unlock();
        c->request.release();
        refuse(c, kUnavailable);
    }

    // Room in the connection's buffer for `n` more bytes, its growth past
    // the room of a head taken from the body budget: false when that does not
    // fit. The buffer grows in steps, no further than the request at its
    // start needs when that is known.
    bool make_room(Connection* c, std::size_t n) {
        const std::size_t need = c->in.size() + n, capacity = c->in.capacity();
        if (need <= capacity) return true;
        std::size_t room = std::max(need, capacity + std::min(capacity, kGrowthStep));
        if (c->extent >= need) room = std::min(room, c->extent);
        return c->in.try_reserve(room);
    }

    // Decides what the buffered bytes allow: a request ready for a worker
    // (moved to the connection's `request`, the connection left busy), a
    // head past the limits refused, or more bytes awaited (the connection
    // back with the loop). Runs on the loop, or on the worker that owns the
    // connection.
    Step next_request(Connection* c) {
        const RequestFraming f = c->framer.frame(c->in.view());
        switch (f.state) {
            case RequestFraming::State::TooLarge: refuse(c, kTooLarge); return Step::Ended;
            case RequestFraming::State::Complete:
                take_request(c, f);
                return Step::Ready;
            case RequestFraming::State::Incomplete: break;
            case RequestFraming::State::Malformed: refuse(c, kMalformed); return Step::Ended;
            case RequestFraming::State::BrokenBody: refuse(c, broken_body.c_str()); return Step::Ended;
            case RequestFraming::State::BodyTooLarge: refuse(c, oversized_body.c_str()); return Step::Ended;
        }
        // What the client sent last is not a whole request, and it sends
        // nothing more.
        if (c->peer_done) {
            linger(c);
            return Step::Ended;
        }
        const auto now = Clock::now();
        // Empty lines after the last request leave the connection idle.
        if (f.begun && !c->head_begun) {
            c->head_begun = true;
            c->request_start = now;
            c->deadline = now + limits.head_deadline;
        }
        if (f.body_bound > 0 && !c->body_begun) {
            // The body takes its memory, and its share of the budget, as it
            // arrives: a head that declares a large body holds nothing for it.
            c->body_begun = true;
            c->extent = f.head_length + static_cast<std::size_t>(f.body_bound);
            c->deadline = c->request_start + limits.head_deadline + body_time(f.body_bound);
            // The client sends its body once told to go on: the answer to a
            // head the server would refuse is never this, since such heads
            // leave their bodies unread and are handed on at once.
            if (f.awaits_continue) {
                if (!send_whole_now(c->fd, kContinue)) {
                    // No room in the socket for these few bytes (the
                    // client has not taken what it was sent before), or
                    // the connection is broken.
                    linger(c, Clock::duration::zero());
                    return Step::Ended;
                }
                c->continue_sent = true;
            }
        }
        hand_back(c, kReadable);
        return Step::Waiting;
    }

    // A body's share of the time: the whole body deadline for the largest
    // permitted body, in proportion for a smaller one.
    std::chrono::milliseconds body_time(std::uint64_t bound) const {
        const double share = std::min(1.0, static_cast<double>(bound) / static_cast<double>(std::max<std::size_t>(limits.body_limit, 1)));
        return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(limits.body_deadline.count()) * share));
    }

    void take_request(Connection* c, const RequestFraming& f) {
        set_busy(c, true);
        // The empty lines before the request line would be read as a broken
        // request line: they are dropped.
        if (f.start > 0) c->in.erase_front(f.start);
        c->request = c->in.take_front(f.length - f.start);
        c->ignored = ignored_fields(c->request.view().substr(0, f.head_length - f.start));
        // Body bytes go with a request only when the server reads its body.
        c->streams = f.length > f.head_length;
        c->facts = ExchangeFacts{
            .continue_sent = c->continue_sent, .last = f.last, .close = f.close, .body_bytes = f.content};
        c->framer.reset();
        c->extent = 0;
        c->head_begun = c->body_begun = c->continue_sent = false;
    }

    void refuse(Connection* c, const char* answer) {
        send_now(c->fd, answer);
        linger(c);
    }

    // Ends a connection whose client may still be sending: closing at once
    // would reset it and could destroy the answer before the client reads it.
    // What arrives is discarded until the client closes or the time is up
    // (`wait`), and the connection is held on while its client takes what it
    // is owed (see ending_due). A client that has sent its last byte already
    // (a half-close) has nothing left to discard: its connection goes as
    // soon as it has taken everything, and is not read again, since its end
    // of stream would wake the loop at every turn.
    void linger(Connection* c, Clock::duration wait = kLinger) {
        begin_linger(*c, Clock::now(), c->peer_done ? Clock::duration::zero() : wait);
        if (!c->peer_done) return hand_back(c, kReadable);
        if (!owes_bytes(c->fd)) return close_connection(c->fd);
        hand_back(c, kNoEvents);
    }

    // The connection sends nothing more, and reads only to discard.
    void begin_linger(Connection& c, Clock::time_point now, Clock::duration wait) {
        ::shutdown(c.fd, SHUT_WR);
        c.in.release();
        c.framer.reset();
        c.extent = 0;
        c.lingering = true;
        c.deadline = now + wait;
        c.stall.restart(c.fd, c.out.handed(), now);
    }

    // A worker's loop over the requests of one connection, pipelined ones
    // included, in order. A stream slot serves the streaming requests after
    // its own, since a slot is the connection's alone while its answers
    // last. A quick request is one turn: the next one waits again, behind
    // those of other connections, so a connection with thousands of requests
    // buffered keeps a request elsewhere waiting for one of its answers, not
    // for all of them.
    void serve(Connection* c, bool streams) {
        for (;;) {
            if (!serve_one(c)) return;
            c->deadline = Clock::now() + limits.idle_timeout;
            if (next_request(c) != Step::Ready) return;
            if (!streams || !c->streams) return dispatch(c);
        }
    }

    // Serves the request in `request`: false when the worker is done with
    // the connection (closed, lingering to close, or back with the loop to
    // send the rest of a quick answer). A quick answer is written to the
    // connection's pending output and offered to the socket once, without
    // waiting: what the socket does not take waits with the loop, which
    // sends it as the client reads and only then goes on with the
    // connection, so a client that does not read holds no quick thread.
    bool serve_one(Connection* c) {
        bool close = true, all_read = false, gave_up = false;
        PendingOutput* pending = c->streams ? nullptr : &c->out;
        const std::uint64_t answer_from = pending ? pending->appended() : 0;
        {
            ExchangeStream stream(c->fd, c->request, c->ignored, pending, stopping, limits.write_stall);
            try {
                close = exchange(stream, c->facts);
            } catch (...) {
                // No exception text goes to the client; an answer not yet
                // begun, or none of which was sent (memory ran out while it
                // was written), becomes a refusal.
                if (!stream.wrote() || (pending && pending->take_back(answer_from))) {
                    // Nothing waits before it: straight to the socket, which
                    // takes no memory (there may be none left).
                    if (pending && !pending->empty()) pending->append(kUnavailable, std::strlen(kUnavailable));
                    else send_now(c->fd, kUnavailable);
                }
                close = true;
            }
            all_read = stream.all_read();
            gave_up = stream.gave_up();
        }
        c->request.release();
        std::vector<ByteSpan>().swap(c->ignored);
        if (stopping || gave_up) {
            close_connection(c->fd, gave_up ? Close::Reset : Close::Orderly);
            return false;
        }
        // Bytes after a request that was not read whole, or that may have
        // been framed otherwise by another reader, are not a request.
        Connection::After after = Connection::After::NextRequest;
        if (!all_read || c->facts.last) after = Connection::After::Linger;
        else if (close) after = c->in.empty() ? Connection::After::Close : Connection::After::Linger;
        if (!c->out.empty()) {
            if (!c->out.send_now(c->fd)) {
                close_connection(c->fd);
                return false;
            }
            if (!c->out.empty()) {
                c->after = after;
                c->flushing = true;
                c->stall.restart(c->fd, c->out.handed(), Clock::now());
                c->deadline = c->stall.next_look();
                hand_back(c, kWritable);
                return false;
            }
        }
        return go_on(c, after);
    }

    // What follows a request whose answer is all sent: false when that ends
    // the connection (lingering to close, or closed).
    bool go_on(Connection* c, Connection::After after) {
        switch (after) {
            case Connection::After::NextRequest: return true;
            case Connection::After::Linger: linger(c); return false;
            case Connection::After::Close:
                // Closed at once, the socket would be left to the kernel
                // with whatever its client has not taken yet.
                if (owes_bytes(c->fd)) linger(c, Clock::duration::zero());
                else close_connection(c->fd);
                return false;
        }
        return false;
    }

    enum class Ending { Close, Reset };

    void expire(Clock::time_point now) {
        std::vector<std::pair<int, Ending>> due;
        {
            std::lock_guard lock(mutex);
            for (auto& [fd, c] : conns) {
                if (c->busy || now < c->deadline) continue;
                if (const std::optional<Ending> ending = ending_due(*c, now)) due.emplace_back(fd, *ending);
            }
        }
        for (auto [fd, ending] : due) close_connection(fd, ending == Ending::Reset ? Close::Reset : Close::Orderly);
    }

    // How a connection whose deadline has passed ends, or nothing while its
    // client still takes bytes it is owed: those of an answer waiting in its
    // pending output, or those its socket still holds unacknowledged when the
    // server is done with the connection (a linger over, an idle timeout, a
    // request not whole in time).
    //
    // A connection whose client's side has acknowledged every byte ends in
    // an orderly close. One with bytes unacknowledged is not reset then:
    // that says nothing of whether the client reads, and a reset could
    // destroy the rest of an answer a slow client is still reading. Nor is it
    // closed in order, which would leave the kernel holding those bytes for
    // minutes if the client never reads, outside every bound of the server.
    // It is held, lingering, under the write stall like an answer being sent:
    // closed in order once all is acknowledged, and reset once its client has
    // taken nothing for the stall, when a reset loses nothing it would read.
    // Runs on the loop, under the lock; the connection is the loop's.
    std::optional<Ending> ending_due(Connection& c, Clock::time_point now) {
        if (c.flushing || (c.lingering && owes_bytes(c.fd))) {
            if (c.stall.taking(c.fd, c.out.handed(), now)) {
                // Pending output wakes the loop as the socket has room; the
                // last bytes of a lingering one are only looked at.
                c.deadline = c.flushing ? c.stall.next_look() : std::min(c.stall.next_look(), now + kOwedLook);
                return std::nullopt;
            }
            // A client that takes no byte of its answers is dropped without
            // another answer: it would not read one.
            return Ending::Reset;
        }
        if (c.lingering) return Ending::Close;
        // Idle past its timeout, or a request not whole by its deadline.
        if (c.head_begun) send_now(c.fd, kTimedOut);
        if (!owes_bytes(c.fd)) return Ending::Close;
        begin_linger(c, now, Clock::duration::zero());
        return std::nullopt;
    }

    // The connection's socket holds bytes its client's side has not
    // acknowledged.
    static bool owes_bytes(int fd) { return unacknowledged(fd).value_or(0) > 0; }
};

bool client_has_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int rc;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & kPeerGone) != 0;
}

ConnectionReactor::ConnectionReactor(ConnectionLimits limits, ExchangeFn exchange)
    : impl_(std::make_unique<Impl>(limits, std::move(exchange))) {}

ConnectionReactor::~ConnectionReactor() = default;

void ConnectionReactor::add(int fd) { impl_->add(fd); }

void ConnectionReactor::stop() { impl_->stop(); }

std::size_t ConnectionReactor::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->conns.size();
}

std::size_t ConnectionReactor::budget_in_use() const { return impl_->budget.in_use(); }

}  // namespace velmor
