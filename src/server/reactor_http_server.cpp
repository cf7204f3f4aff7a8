#include "server/reactor_http_server.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace velmor {

namespace {

thread_local const ExchangeFacts* serving = nullptr;
thread_local int serving_socket = -1;
thread_local std::string_view end_without_memory;

// The request this thread serves, for current_exchange() and
// current_socket(), while it lives.
class ServingExchange {
public:
    ServingExchange(const ExchangeFacts& facts, int socket) {
        serving = &facts;
        serving_socket = socket;
        end_without_memory = {};
    }
    ~ServingExchange() {
        serving = nullptr;
        serving_socket = -1;
        end_without_memory = {};
    }
    ServingExchange(const ServingExchange&) = delete;
    ServingExchange& operator=(const ServingExchange&) = delete;
};

// The exchange's stream as the HTTP layer writes to it, with a record of
// those writes. httplib writes an answer's head with one write, and each
// chunk of a chunked body (each piece of one without a length) with one:
// while every write has gone out whole, the bytes sent end where the head or
// a chunk ends, and bytes written after them are read as what follows.
class RecordedStream final : public httplib::Stream {
public:
    explicit RecordedStream(httplib::Stream& stream) : stream_(stream) {}

    bool is_readable() const override { return stream_.is_readable(); }
    bool is_writable() const override { return stream_.is_writable(); }
    ssize_t read(char* ptr, std::size_t size) override { return stream_.read(ptr, size); }
    using httplib::Stream::write;
    ssize_t write(const char* ptr, std::size_t size) override {
        const ssize_t n = stream_.write(ptr, size);
        if (n != static_cast<ssize_t>(size)) broken_ = true;
        else if (size > 0) begun_ = true;
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { stream_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { stream_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return stream_.socket(); }

    // The answer has begun, and every byte of it sent went out with a whole
    // write.
    bool between_writes() const { return begun_ && !broken_; }

private:
    httplib::Stream& stream_;
    bool begun_ = false, broken_ = false;
};

// Ends the answer with the bytes its handler left for a shortage of memory,
// where they follow whole writes (see RecordedStream). They go straight to
// the exchange's stream: a streaming answer's writes go to the socket and
// allocate nothing.
void end_answer_without_memory(RecordedStream& recorded, httplib::Stream& stream) {
    if (end_without_memory.empty() || !recorded.between_writes()) return;
    try {
        (void)stream.write(end_without_memory.data(), end_without_memory.size());
    } catch (...) {
        // A quick answer's writes are kept, which takes memory: none were
        // kept, and the answer stays cut short.
    }
}

// How often the accept loop looks whether it is to stop, and how long it
// waits before trying again when the system has no file or memory for a
// connection (the connection waits in the listener's backlog meanwhile).
constexpr int kAcceptLookMs = 100;
constexpr int kAcceptBackOffMs = 10;

enum class AcceptFailure { Connection, Resources, Listener };

// What an error of accept() means. Linux passes on a pending error of the
// new connection (its client reset it, the network went) as accept's own.
AcceptFailure accept_failure(int error) {
    switch (error) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN:
        case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
        case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
            return AcceptFailure::Connection;
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return AcceptFailure::Resources;
        default:
            return AcceptFailure::Listener;
    }
}

}  // namespace

ReactorHttpServer::ReactorHttpServer(const ConnectionLimits& limits)
    : reactor_(limits, [this](httplib::Stream& stream, const ExchangeFacts& facts) {
          const ServingExchange serving_now(facts, stream.socket());
          RecordedStream recorded(stream);
          bool closed = false;
          try {
              const bool ok = process_request(recorded, false, closed, [&](httplib::Request& req) {
                  // The connection loop answered "100 Continue" while it read
                  // the body; the client must not be told twice.
                  if (facts.continue_sent) req.headers.erase("Expect");
                  // What follows the request on the connection is not read as
                  // another request: the answer says the connection closes.
                  if (facts.last || facts.close) {
                      req.headers.erase("Connection");
                      req.headers.emplace("Connection", "close");
                  }
              });
              return closed || !ok || facts.last || facts.close;
          } catch (const std::bad_alloc&) {
              // httplib catches what a handler throws, but not what is thrown
              // while the answer is written (by its content provider, or its
              // own framing): that ends the exchange with the answer cut
              // wherever it was. The connection loop then closes the
              // connection, and a stream's client would learn nothing of why
              // (without a length, not even that its stream was cut): the
              // answer's own end goes first, where it can.
              end_answer_without_memory(recorded, stream);
              throw;
          }
      }) {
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

void ReactorHttpServer::set_end_without_memory(std::string_view end) { end_without_memory = end; }

bool ReactorHttpServer::accept_connections(socket_t listener) {
    // httplib's accept loop ends the server on any error of accept() but a
    // few: one client's reset, or a moment without memory, would stop it.
    while (!accepting_stopped_) {
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAcceptLookMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0 || accepting_stopped_) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            reactor_.add(fd);
            continue;
        }
        switch (accept_failure(errno)) {
            case AcceptFailure::Connection: break;
            case AcceptFailure::Resources: (void)::poll(nullptr, 0, kAcceptBackOffMs); break;
            case AcceptFailure::Listener: return false;
        }
    }
    return true;
}

}  // namespace velmor
