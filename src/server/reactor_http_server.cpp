#include "server/reactor_http_server.h"

#include <chrono>
#include <string>

namespace velmor {

namespace {

thread_local const ExchangeFacts* serving = nullptr;
thread_local int serving_socket = -1;

// The request this thread serves, for current_exchange() and
// current_socket(), while it lives.
class ServingExchange {
public:
    ServingExchange(const ExchangeFacts& facts, int socket) {
        serving = &facts;
        serving_socket = socket;
    }
    ~ServingExchange() {
        serving = nullptr;
        serving_socket = -1;
    }
    ServingExchange(const ServingExchange&) = delete;
    ServingExchange& operator=(const ServingExchange&) = delete;
};

// The accept loop hands each connection over at once: the reactor only
// registers it, so no thread is taken for it here.
class HandOverQueue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

ReactorHttpServer::ReactorHttpServer(const ConnectionLimits& limits)
    : reactor_(limits, [this](httplib::Stream& stream, const ExchangeFacts& facts) {
          const ServingExchange serving_now(facts, stream.socket());
          bool closed = false;
          const bool ok = process_request(stream, false, closed, [&](httplib::Request& req) {
              // The connection loop answered "100 Continue" while it read the
              // body; the client must not be told twice.
              if (facts.continue_sent) req.headers.erase("Expect");
              // What follows the request on the connection is not read as
              // another request: the answer says the connection closes.
              if (facts.last || facts.close) {
                  req.headers.erase("Connection");
                  req.headers.emplace("Connection", "close");
              }
          });
          return closed || !ok || facts.last || facts.close;
      }) {
    new_task_queue = [] { return new HandOverQueue(); };
    // httplib states its own terms (5 s, 5 requests) on each answer that
    // leaves the connection open, but the connection loop serves any number
    // of requests on it and closes it after its idle timeout: the answer
    // names that timeout instead. This handler runs once httplib has set
    // the header and before the head is written; an answer that closes the
    // connection has no Keep-Alive to restate.
    const auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count();
    set_post_routing_handler([terms = "timeout=" + std::to_string(idle_seconds)](const httplib::Request&,
                                                                                 httplib::Response& res) {
        if (!res.has_header("Keep-Alive")) return;
        res.headers.erase("Keep-Alive");
        res.set_header("Keep-Alive", terms);
    });
    // A failing handler is answered without its exception text.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 503;
        res.headers.clear();
        res.body.clear();
    });
}

ReactorHttpServer::~ReactorHttpServer() { reactor_.stop(); }

const ExchangeFacts* ReactorHttpServer::current_exchange() { return serving; }

int ReactorHttpServer::current_socket() { return serving_socket; }

bool ReactorHttpServer::process_and_close_socket(socket_t sock) {
    reactor_.add(sock);
    return true;
}

}  // namespace velmor
