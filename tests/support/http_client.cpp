/*
 * Speaks HTTP to a loopback server over plain sockets. connect_local() opens the connection,
 * send_all() writes the request, and the readers poll against a deadline so a silent server ends
 * the wait. parse() is rerun over everything received so far and reports a whole answer by
 * Content-Length or the zero-size chunk. RawConnection keeps one socket across calls and marks it
 * closed when the peer closes or it is closed locally.
 */
#include "support/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::test {

namespace {

int connect_local(int port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The buffer size is set before connect(), and a failing setsockopt is ignored; the default of
    // 0 leaves the system's size.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        // An error or a closed peer ends the write quietly with the rest unsent, and MSG_NOSIGNAL
        // keeps a closed peer from raising SIGPIPE.
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parses what has arrived; complete when the body is whole.
bool parse(const std::string& raw, HttpResponse& r) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    r.headers.clear();
    // The status is the three characters after the first space, so "HTTP/1.1 503 ..." gives 503;
    // header lines start after the first CRLF.
    std::size_t line_start = raw.find("\r\n") + 2;
    r.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
    while (line_start < head_end) {
        const auto line_end = raw.find("\r\n", line_start);
        const std::string line = raw.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are lowercased, leading spaces are stripped from values, and a repeated header
            // keeps its last value.
            r.headers[lower(line.substr(0, colon))] = value;
        }
        line_start = line_end + 2;
    }
    const std::string rest = raw.substr(head_end + 4);
    // The chunked body is rebuilt on every call, and the zero-size chunk completes the answer
    // without any trailer being read.
    if (r.headers.count("transfer-encoding") && lower(r.headers["transfer-encoding"]) == "chunked") {
        r.body.clear();
        std::size_t pos = 0;
        for (;;) {
            const auto size_end = rest.find("\r\n", pos);
            if (size_end == std::string::npos) return false;
            const std::size_t size = std::stoul(rest.substr(pos, size_end - pos), nullptr, 16);
            if (size == 0) return true;
            // When a chunk's data and closing CRLF have not all arrived, the part that is present
            // is added and the answer is reported incomplete; for example, size 10 with 4 bytes in
            // hand adds those 4.
            if (rest.size() < size_end + 2 + size + 2) {
                r.body += rest.substr(size_end + 2, std::min(size, rest.size() - (size_end + 2)));
                return false;
            }
            r.body += rest.substr(size_end + 2, size);
            pos = size_end + 2 + size + 2;
        }
    }
    r.body = rest;
    // The answer is whole once at least Content-Length body bytes have arrived; any extra bytes
    // stay in body.
    if (r.headers.count("content-length")) return rest.size() >= std::stoul(r.headers["content-length"]);
    return false;  // until the peer closes
}

}  // namespace

HttpResponse http_exchange(int port, const std::string& raw, std::chrono::milliseconds timeout) {
    const int fd = connect_local(port);
    send_all(fd, raw);
    std::string received;
    HttpResponse r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error ends the exchange with whatever was parsed, without setting
        // complete.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On close or error the answer is parsed as it stands. One with neither length header is
        // complete because of the close, while a chunked or sized body that was cut short stays
        // incomplete.
        if (n <= 0) {
            parse(received, r);
            if (!r.headers.count("transfer-encoding") && !r.headers.count("content-length")) r.complete = true;
            break;
        }
        received.append(buf, static_cast<std::size_t>(n));
        if (parse(received, r)) {
            r.complete = true;
            break;
        }
    }
    ::close(fd);
    return r;
}

HttpResponse http_get(int port, const std::string& path) {
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

HttpResponse http_post_json(int port, const std::string& path, const std::string& body,
                            const std::string& content_type) {
    std::string raw = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return http_exchange(port, raw);
}

std::string http_send_and_abandon(int port, const std::string& raw, std::size_t read_bytes) {
    const int fd = connect_local(port);
    send_all(fd, raw);
    std::string received;
    while (received.size() < read_bytes) {
        char buf[4096];
        // Reads at most read_bytes in total, then closes with the rest of the answer unread.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, read_bytes - received.size()), 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

}  // namespace velmor::test

namespace velmor::test {

std::string http_raw(int port, const std::string& raw, std::chrono::milliseconds timeout) {
    const int fd = connect_local(port);
    send_all(fd, raw);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Nothing is parsed: bytes are collected until the peer closes, an error occurs or the
        // deadline passes.
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

HttpResponse parse_http_response(const std::string& raw) {
    HttpResponse r;
    // complete holds parse()'s verdict, so an answer without length headers is never complete
    // here, because no close can end it.
    r.complete = parse(raw, r);
    return r;
}

RawConnection::RawConnection(int port, int receive_buffer) : fd_(connect_local(port, receive_buffer)) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& data) { send_all(fd_, data); }

void RawConnection::reset() {
    if (fd_ < 0) return;
    // Lingering with a zero time makes close() drop unsent data and send a reset instead of an
    // orderly close.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
}

std::size_t RawConnection::close() {
    if (fd_ < 0) return 0;
    int unread = 0;
    // The count of unread bytes is taken before closing, so a test can learn how much the server
    // sent that was never read; a failing ioctl counts as 0.
    if (::ioctl(fd_, FIONREAD, &unread) != 0) unread = 0;
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
    return static_cast<std::size_t>(std::max(unread, 0));
}

int RawConnection::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void RawConnection::half_close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string RawConnection::receive(std::size_t max, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns empty without setting closed_, so only closed() tells silence from the
    // peer's close.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string buf(max, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), max, 0);
    // Zero from recv is the peer's orderly close and a negative value is an error; both mark the
    // connection closed.
    if (n <= 0) {
        closed_ = true;
        return {};
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string RawConnection::receive_through(const std::string& mark, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    // The whole accumulated string is searched each round, so a mark split across two reads is
    // still found.
    while (received.find(mark) == std::string::npos && !closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        received += receive(65536, left);
    }
    // Bytes that came with or after the mark are read too.
    for (;;) {
        const std::string more = closed_ ? std::string() : receive(65536, std::chrono::milliseconds(0));
        if (more.empty()) break;
        received += more;
    }
    return received;
}

std::string RawConnection::receive_answer(std::string received, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HttpResponse r;
    // Parsing is done again from the start, so for a chunked answer only once
    // its terminator may have arrived.
    const auto may_be_complete = [&] {
        const auto head_end = received.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        const std::string head = lower(received.substr(0, head_end));
        // An answer that is not chunked goes straight to parse(), which judges it by
        // Content-Length; one with neither length header keeps the loop waiting until the close.
        if (head.find("transfer-encoding: chunked") == std::string::npos) return true;
        return received.ends_with("0\r\n\r\n");
    };
    // Ends on a complete parse, the peer's close or the deadline, and returns the text either way.
    while (!(may_be_complete() && parse(received, r)) && !closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        received += receive(65536, left);
    }
    return received;
}

}  // namespace velmor::test
