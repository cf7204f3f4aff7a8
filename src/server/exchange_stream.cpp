#include "server/exchange_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>

#include "server/connection_reactor.h"

namespace velmor::reactor_detail {

namespace {

// Writes wait in slices of this length, so a stop is noticed.
constexpr int kWaitSliceMs = 500;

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

}  // namespace

// A peer that has closed or reset the connection (not just stopped sending a
// body) is gone, whatever it sent before that is still unread: the socket's
// own end-of-stream and error states say so, where a look at the next unread
// byte would see that byte instead. A quick answer only looks: its bytes wait
// with the connection, not with the thread.
bool ExchangeStream::is_writable() const {
    if (pending_) return !stopping_ && !gave_up_ && !client_has_gone(fd_);
    const short events = wait_for(POLLOUT | POLLRDHUP);
    return events != 0 && (events & kPeerGone) == 0;
}

ssize_t ExchangeStream::read(char* ptr, std::size_t size) {
    if (pos_ >= size_) return 0;
    std::size_t n = std::min(size, size_ - pos_);
    if (next_ignored_ < ignored_.size()) n = std::min(n, ignored_[next_ignored_].at - pos_);
    std::memcpy(ptr, request_.view().data() + pos_, n);
    pos_ += n;
    skip_ignored();
    if (pos_ == size_) request_.release();
    return static_cast<ssize_t>(n);
}

ssize_t ExchangeStream::write(const char* ptr, std::size_t size) {
    if (pending_) return write_pending(ptr, size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            handed_ += static_cast<std::uint64_t>(n);
            wrote_ = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(POLLOUT) == 0) return -1;
            continue;
        }
        gave_up_ = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

void ExchangeStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(fd_, true, ip, port); }

void ExchangeStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(fd_, false, ip, port); }

void ExchangeStream::skip_ignored() {
    for (; next_ignored_ < ignored_.size() && ignored_[next_ignored_].at == pos_; ++next_ignored_)
        pos_ += ignored_[next_ignored_].length;
}

ssize_t ExchangeStream::write_pending(const char* ptr, std::size_t size) {
    if (stopping_ || gave_up_) {
        gave_up_ = true;
        return -1;
    }
    pending_->append(ptr, size);
    wrote_ = true;
    if (pending_->size() >= kDrainAt && !pending_->send_now(fd_)) {
        gave_up_ = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// Waits for `events` on the socket while its client takes bytes: the events
// that came, or 0 once the client has taken none for the write stall, or the
// reactor stops. The stall counts from the start of the wait (the socket took
// bytes just before, or the stream had just begun) and is looked at every
// slice, so that a stop is noticed.
short ExchangeStream::wait_for(short events) const {
    std::optional<WriteStall> stall;  // once the socket makes the stream wait
    for (;;) {
        if (stopping_) return give_up();
        int wait = 0;
        if (stall) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall->next_look() - Clock::now());
            wait = static_cast<int>(std::clamp<long long>(left.count(), 0, kWaitSliceMs));
        }
        pollfd p{fd_, events, 0};
        const int rc = ::poll(&p, 1, wait);
        if (rc > 0) return p.revents;
        if (rc < 0 && errno != EINTR) return POLLERR;
        const auto now = Clock::now();
        if (!stall) stall.emplace(write_stall_).restart(fd_, handed_, now);
        else if (now >= stall->next_look() && !stall->taking(fd_, handed_, now)) return give_up();
    }
}

}  // namespace velmor::reactor_detail
