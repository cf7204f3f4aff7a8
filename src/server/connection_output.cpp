/*
 * Wraps the non-blocking socket calls on a connection's output side: one-shot sends, kernel buffer
 * bounds, and the SIOCOUTQ count of unacknowledged bytes. WriteStall subtracts that count from the
 * bytes handed so far to get what the client has acknowledged, and times how long that figure
 * stops rising. PendingOutput keeps unsent answer bytes and counts what the socket took, and its
 * handed() total is the figure WriteStall needs.
 */
#include "server/connection_output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace velmor::reactor_detail {

void send_now(int fd, const char* text) { (void)::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT); }

bool send_whole_now(int fd, const char* text) {
    const std::size_t n = std::strlen(text);
    return ::send(fd, text, n, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(n);
}

void bound_buffer(int fd, int option, std::size_t bytes) {
    if (bytes == 0) return;
    // setsockopt takes an int, so larger sizes are clamped to INT_MAX.
    const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

std::optional<std::int64_t> unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
}

void WriteStall::restart(int fd, std::uint64_t handed, Clock::time_point now) {
    // When the socket cannot report, the previous figure is kept.
    taken_ = taken(fd, handed).value_or(taken_);
    last_taken_ = now;
    next_look_ = now + look_interval();
}

bool WriteStall::taking(int fd, std::uint64_t handed, Clock::time_point now) {
    const std::optional<std::int64_t> now_taken = taken(fd, handed);
    if (now_taken && *now_taken > taken_) {
        taken_ = *now_taken;
        last_taken_ = now;
    }
    // With a 20 s stall, looks come every 5 s but never later than last_taken_ plus the stall, so
    // the drop lands when the stall ends.
    if (now - last_taken_ >= stall_) return false;
    next_look_ = std::min(now + look_interval(), last_taken_ + stall_);
    return true;
}

std::optional<std::int64_t> WriteStall::taken(int fd, std::uint64_t handed) {
    const std::optional<std::int64_t> queued = unacknowledged(fd);
    if (!queued) return std::nullopt;
    // Handed minus still queued: 10000 handed with 3000 queued means 7000 taken.
    return static_cast<std::int64_t>(handed) - *queued;
}

bool PendingOutput::take_back(std::uint64_t from) {
    // All bytes from `from` on are unsent only when from is at least handed_. The bytes kept then
    // end at sent_ plus the unsent part that lies before `from`.
    if (from < handed_) return false;
    bytes_.resize(sent_ + static_cast<std::size_t>(from - handed_));
    return true;
}

bool PendingOutput::send_now(int fd) {
    while (!empty()) {
        const ssize_t n = ::send(fd, bytes_.data() + sent_, size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            handed_ += static_cast<std::uint64_t>(n);
            continue;
        }
        // EINTR retries and EAGAIN leaves the rest for later. A zero return or any other error
        // means the connection is broken.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (empty()) {
        // An idle connection keeps no memory of its last answer.
        std::string().swap(bytes_);
        sent_ = 0;
    } else if (sent_ >= kDrainAt && sent_ >= bytes_.size() / 2) {
        // What was sent goes, so appending to a long answer stays linear.
        bytes_.erase(0, sent_);
        sent_ = 0;
    }
    return true;
}

}  // namespace velmor::reactor_detail
