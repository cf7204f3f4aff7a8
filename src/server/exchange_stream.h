#pragma once
// The adapter through which httplib reads one request the connection loop
// has gathered and writes its answer: the HTTP layer sees a stream, never the
// socket the loop holds, and an answer reaches the client by the way its kind
// allows (a stream slot's own waits, or a quick answer's pending output).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

#include "server/connection_output.h"
#include "server/request_framing.h"
#include "server/request_memory.h"

namespace velmor::reactor_detail {

// What poll() reports of a socket whose peer has gone: its end of stream
// (POLLRDHUP, asked for), or a hang-up or error (always reported).
inline constexpr short kPeerGone = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

// One request as the HTTP layer reads it: the bytes framed for it but the
// header lines never handed on (`ignored`), and nothing from the socket. The
// request's buffer (with its share of the body budget) goes as soon as its
// last byte is read. A streaming answer's writes go to the socket, waiting
// for room while the client takes bytes at all: the stream slot is the
// connection's own. A quick answer's writes go to the connection's pending
// output (`pending`), offered to the socket without waiting, so that no
// quick thread waits on a client.
class ExchangeStream final : public httplib::Stream {
public:
    ExchangeStream(int fd, RequestBuffer& request, const std::vector<ByteSpan>& ignored, PendingOutput* pending,
                   const std::atomic<bool>& stopping, std::chrono::milliseconds write_stall)
        : fd_(fd), request_(request), size_(request.size()), ignored_(ignored), pending_(pending),
          stopping_(stopping), write_stall_(write_stall) {
        skip_ignored();
    }

    bool is_readable() const override { return pos_ < size_; }
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;

    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    bool wrote() const { return wrote_; }
    // Every byte of the request was read: the next request starts after them.
    bool all_read() const { return pos_ == size_; }
    // A write gave up on the client (it took nothing for the write stall,
    // or the reactor stopped) or the socket refused it: the answer was cut
    // short, and what the socket holds of it the client may never take.
    bool gave_up() const { return gave_up_; }

private:
    void skip_ignored();
    ssize_t write_pending(const char* ptr, std::size_t size);
    short wait_for(short events) const;
    // What wait_for answers once it has given up on the client: no events.
    short give_up() const {
        gave_up_ = true;
        return 0;
    }

    int fd_;
    RequestBuffer& request_;
    std::size_t size_, pos_ = 0;
    const std::vector<ByteSpan>& ignored_;
    std::size_t next_ignored_ = 0;  // the first of `ignored_` not yet passed
    PendingOutput* pending_;  // null: writes go to the socket
    const std::atomic<bool>& stopping_;
    std::chrono::milliseconds write_stall_;
    std::uint64_t handed_ = 0;  // bytes the socket took from this stream
    bool wrote_ = false;
    mutable bool gave_up_ = false;  // is_writable, a const look, may give up too
};

}  // namespace velmor::reactor_detail
