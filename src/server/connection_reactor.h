#pragma once
// The connections of the chat server between their requests. One event loop
// holds every open connection while its next request arrives, body included,
// so idle and slow clients cost a buffer each rather than a thread; a request
// is handed to a worker thread only once every byte the worker will read of
// it is there, and the worker never reads the connection itself. The loop
// also enforces what a client may hold: one deadline for the whole request,
// bounds on the head's size and header count, a budget for the bodies being
// buffered across all connections, a cap on open connections, an idle
// timeout, and bounded kernel socket buffers; a client that stops reading its
// answer is given up on after the write stall.
//
// Requests are served on two sets of threads. One that may stream (its body
// is read: a chat) holds a stream slot for as long as its answer lasts, and
// finds a slot free at once or is refused with 503; the slot writes to the
// socket and waits on its own client, and serves the chats pipelined after
// its own. The others (health, models, refusals answered from the head) are
// quick, served by threads of their own that no stream holds and that never
// wait on a client: a quick answer is written to the connection's pending
// output, and what the socket does not take at once waits with the loop,
// which sends it as the client reads. Only once a connection's pending output
// is all sent does it go on (its next request, quick or streaming, or its
// close), so answers stay in order and a client that never reads holds a
// buffer, not a thread. Quick requests are served one per connection per
// turn, in the order their turns come: a connection's next request waits
// behind those of the others.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/request_framing.h"

namespace httplib {
class Stream;
}

namespace velmor {

// The kernel's send and receive buffers of each accepted connection (each
// way; Linux takes twice this, capped at net.core.wmem_max / rmem_max). Left
// to autotuning, the buffers of a client that never reads grow towards the
// system maximum (MBs each), and a thousand such clients take the host to its
// TCP memory limit.
inline constexpr std::size_t kConnectionSocketBuffer = 64 * 1024;

struct ConnectionLimits {
    // Connections past this many are answered 503 and closed at once.
    std::size_t max_connections = 16384;
    // From the first byte of a request to the end of its head; then 408 and close.
    std::chrono::milliseconds head_deadline{10000};
    // A body the server reads has this much longer for a body of the largest
    // permitted size (`body_limit`, or any chunked body), in proportion for a
    // shorter one; the deadline of the whole request then passes with 408.
    std::chrono::milliseconds body_deadline{30000};
    // An open connection with no request.
    std::chrono::milliseconds idle_timeout{5000};
    // A connection whose answer the client takes no byte of for this long
    // is dropped: a stream slot writing to it gives up, and a quick answer
    // waiting in its pending output is thrown away with the connection,
    // which is reset, so that the kernel keeps none of its unsent bytes. A
    // byte is taken once the client's side acknowledges it, so a client that
    // reads slowly is never dropped while it reads.
    std::chrono::milliseconds write_stall{30000};
    // SO_SNDBUF and SO_RCVBUF of each accepted connection; 0 leaves the
    // system's autotuning (which setting a size turns off).
    std::size_t send_buffer = kConnectionSocketBuffer;
    std::size_t receive_buffer = kConnectionSocketBuffer;
    HeadLimits head;
    // Bodies up to this length are read before the request is handed on.
    std::size_t body_limit = 2 * 1024 * 1024;
    // The bodies being read, across all connections, hold at most this many
    // bytes of buffer past the room of their heads (`head.max_bytes` each),
    // taken as they arrive; a body that cannot grow within it is answered 503
    // and its connection closed.
    std::size_t body_budget = 256 * 1024 * 1024;
    // Requests whose bodies are read (the ones that may stream) are served
    // on threads of their own up to this many; one past them is answered
    // 503 and its connection closed.
    std::size_t stream_slots = 1024;
    // Every other request is served on these threads, waiting its turn for
    // one (a connection's pipelined requests take a turn each); its answer
    // goes to the connection's pending output, and what the socket does not
    // take waits for room without a thread.
    std::size_t quick_threads = 32;
    // The requests whose bodies are read (before the request is handed on).
    BodyPolicy reads_body;
    // The texts (text/plain, UTF-8) of the loop's answers to a body it
    // refuses while reading it, before closing: chunk framing outside the
    // grammar (400), content past `body_limit` (413).
    std::string broken_body_text, oversized_body_text;
};

// What the loop did for a request before handing it on.
struct ExchangeFacts {
    // "100 Continue" went out while the body was read: the answer must not
    // send it again.
    bool continue_sent = false;
    // Nothing after the request is read as another one (its body is left
    // unread, or a reader in front may have framed it otherwise): the
    // connection closes after the answer.
    bool last = false;
    // The client asked for the connection to close after the answer.
    bool close = false;
    // The content of the body handed on with the request (its length, or
    // the sum of its chunks); 0 when it has none or it is left unread.
    std::uint64_t body_bytes = 0;
};

// The peer of a connection has closed or reset it, or shut its sending side
// (a client that sends no more is taken as gone, whatever it sent before
// that is still unread); looked at without waiting.
bool client_has_gone(int fd);

// Serves one request read from the stream (its answer written to it). True
// when the connection must close afterwards. A quick request's stream never
// waits: its writes are kept in order for the loop to send, and is_writable
// only looks whether the client is gone.
using ExchangeFn = std::function<bool(httplib::Stream&, const ExchangeFacts&)>;

class ConnectionReactor {
public:
    ConnectionReactor(ConnectionLimits limits, ExchangeFn exchange);
    ~ConnectionReactor();  // stop(), then waits for the requests in service
    ConnectionReactor(const ConnectionReactor&) = delete;
    ConnectionReactor& operator=(const ConnectionReactor&) = delete;

    // Takes an accepted connection (the reactor closes it).
    void add(int fd);
    // Closes every connection; requests in service end at their next write.
    void stop();
    std::size_t open_connections() const;
    // The bytes of the body budget that buffers hold now.
    std::size_t budget_in_use() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor
