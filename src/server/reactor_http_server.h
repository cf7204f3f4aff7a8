#pragma once
// httplib's request handling on connections held by the connection reactor:
// httplib parses each request and writes each answer as before, while the
// reactor decides when a request is complete and what a connection may hold.
// Connections are accepted here, not by httplib's own loop, and go straight
// to the reactor. The post-routing handler is this class's own: it states
// the reactor's keep-alive terms on the answers.
#include <httplib.h>

#include <atomic>
#include <string_view>

#include "server/connection_reactor.h"

namespace velmor {

class ReactorHttpServer final : public httplib::Server {
public:
    explicit ReactorHttpServer(const ConnectionLimits& limits);
    ~ReactorHttpServer() override;

    // Accepts connections on `listener` (bound and listening) and hands each
    // to the connection loop, until stop_accepting(). What fails for one
    // connection (reset before it was taken) or for a while (no file or
    // memory left for it) is waited out: false only when the listener
    // itself fails, errno saying why.
    bool accept_connections(socket_t listener);
    // Ends accept_connections within a tenth of a second.
    void stop_accepting() { accepting_stopped_ = true; }
    // Closes every connection; requests in service end at their next write.
    void stop_connections() { reactor_.stop(); }
    std::size_t open_connections() const { return reactor_.open_connections(); }

    // What the connection loop found of the request that the calling thread
    // is serving (read inside a handler: httplib's request has no room for
    // it), or nullptr on a thread serving none.
    static const ExchangeFacts* current_exchange();
    // The socket of that request's connection, or -1. It stays the
    // connection's while the request is in service (another thread may look
    // at it meanwhile, with client_has_gone).
    static int current_socket();
    // The bytes that end the answer of the request the calling thread serves
    // should memory run out once that answer has begun: without them the
    // client gets an answer cut off with no end it can tell (a stream whose
    // head went out, then a close). They go out as they are, allocating
    // nothing, and only where they make a well-formed answer: after whole
    // writes of the HTTP layer (its head, each chunk of a chunked body),
    // none having failed. `end` must outlive the exchange; empty (as every
    // exchange begins) sends nothing.
    static void set_end_without_memory(std::string_view end);

private:
    ConnectionReactor reactor_;
    std::atomic<bool> accepting_stopped_{false};
};

}  // namespace velmor
