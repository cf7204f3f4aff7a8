#pragma once
// The output side of a connection the connection loop holds: its quick
// answers waiting for room in the socket, and the write stall that tells a
// client taking its answer from one that has stopped, with the socket calls
// they share. Kept apart from the loop, which only decides when to use them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::reactor_detail {

using Clock = std::chrono::steady_clock;

// A quick answer that has piled up this much in its connection's pending
// output is offered to the socket while it is still being written, so a
// large answer to a client that reads does not wait whole in memory.
inline constexpr std::size_t kDrainAt = 64 * 1024;

// A short answer on a connection that is about to close: best effort, never
// waiting.
void send_now(int fd, const char* text);

// A short message on a connection that goes on: false when it could not all
// be sent at once (the client then could not read what follows).
bool send_whole_now(int fd, const char* text);

// Bounds a kernel buffer of the connection (`option` SO_SNDBUF or
// SO_RCVBUF); 0 leaves the system's autotuning, which grows the buffers of a
// client that never reads towards the system maximum.
void bound_buffer(int fd, int option, std::size_t bytes);

// The bytes handed to a socket that its peer has not acknowledged yet, or
// nothing when the socket cannot say.
std::optional<std::int64_t> unacknowledged(int fd);

// How long the client of a connection has taken none of the bytes handed to
// its socket: the write stall counts from the last byte it took. Room in the
// socket is no measure of that, since the kernel reports room (EPOLLOUT,
// POLLOUT) only once a large share of the socket's bounded buffer is free,
// which a client reading a few hundred bytes a second takes minutes to free.
// What the client's side has acknowledged is: the bytes handed to the socket
// less those it still holds unacknowledged. That figure only grows, and once
// the client's own buffer is full it grows only as the client reads.
class WriteStall {
public:
    explicit WriteStall(std::chrono::milliseconds stall) : stall_(stall) {}

    // The count starts now, as if the client had just taken a byte;
    // `handed` is every byte handed to the socket so far.
    void restart(int fd, std::uint64_t handed, Clock::time_point now);

    // When to look again: a few times per stall, so that a client that stops
    // taking is dropped soon after the stall has passed, and never before.
    Clock::time_point next_look() const { return next_look_; }

    // Looks at what the client has taken: false once it has taken nothing
    // for the stall.
    bool taking(int fd, std::uint64_t handed, Clock::time_point now);

private:
    static std::optional<std::int64_t> taken(int fd, std::uint64_t handed);
    std::chrono::milliseconds look_interval() const { return stall_ / 4; }

    std::chrono::milliseconds stall_;
    // What the client had taken at the last look (bytes sent outside the
    // count, such as a "100 Continue", lower it while unacknowledged).
    std::int64_t taken_ = 0;
    Clock::time_point last_taken_, next_look_;
};

// The bytes of quick answers that the socket has not taken yet, in order.
// They belong to the connection, not to a thread: what the socket does not
// take at once waits with the loop for room.
class PendingOutput {
public:
    bool empty() const { return sent_ == bytes_.size(); }
    std::size_t size() const { return bytes_.size() - sent_; }
    void append(const char* ptr, std::size_t n) { bytes_.append(ptr, n); }
    // Every byte appended so far, sent or not: where the next answer starts.
    std::uint64_t appended() const { return handed_ + size(); }
    // Takes back the bytes appended from `from` on, when none of them was
    // sent: true then.
    bool take_back(std::uint64_t from);

    // Sends what the socket takes now, never waiting: false when the
    // connection is broken.
    bool send_now(int fd);

    // Every byte the socket has taken from this output.
    std::uint64_t handed() const { return handed_; }

private:
    std::string bytes_;
    std::size_t sent_ = 0;      // the bytes before this are with the socket
    std::uint64_t handed_ = 0;  // of which bytes_[sent_] is the next
};

}  // namespace velmor::reactor_detail
