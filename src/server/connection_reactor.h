#pragma once
// The connections of the chat server between their requests. One event loop
// holds every open connection while its next request arrives, so idle and
// slow clients cost a buffer each rather than a thread; a request is handed to
// a worker thread only once it is complete (or, for a body that must be read
// as it comes, once its head is). It also enforces what a client may hold:
// a deadline for the whole request head, bounds on the head's size and
// header count, a cap on open connections, and an idle timeout.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "server/request_framing.h"

namespace httplib {
class Stream;
}

namespace velmor {

struct ConnectionLimits {
    // Connections past this many are answered 503 and closed at once.
    std::size_t max_connections = 16384;
    // From the first byte of a request to the end of its head (and of a body
    // read before the request is handed on); then 408 and close.
    std::chrono::milliseconds head_deadline{10000};
    // An open connection with no request, or a body that stops coming.
    std::chrono::milliseconds idle_timeout{5000};
    HeadLimits head;
    // Bodies up to this length are read before the request is handed on.
    std::size_t body_limit = 2 * 1024 * 1024;
    // Requests are served on threads of their own up to this many.
    std::size_t worker_threads = 1024;
    // The requests whose bodies are read (before the request is handed on).
    BodyPolicy reads_body;
};

// Serves one request read from the stream (its answer written to it). True
// when the connection must close afterwards.
using ExchangeFn = std::function<bool(httplib::Stream&)>;

class ConnectionReactor {
public:
    ConnectionReactor(ConnectionLimits limits, ExchangeFn exchange);
    ~ConnectionReactor();  // stop()
    ConnectionReactor(const ConnectionReactor&) = delete;
    ConnectionReactor& operator=(const ConnectionReactor&) = delete;

    // Takes an accepted connection (the reactor closes it).
    void add(int fd);
    // Closes every connection and waits for the requests in service.
    void stop();
    std::size_t open_connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor
