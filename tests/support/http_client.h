#pragma once
// A raw-socket HTTP/1.1 client for the server tests: sends exact bytes and
// reads the exact answer, chunked event streams included.
#include <chrono>
#include <map>
#include <string>

namespace velmor::test {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;                            // de-chunked
    bool complete = false;                       // the whole body arrived
};

// Sends `raw` to 127.0.0.1:port ("Connection: close" is the caller's choice)
// and reads until the response is complete or the peer closes.
HttpResponse http_exchange(int port, const std::string& raw,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

HttpResponse http_get(int port, const std::string& path);
HttpResponse http_post_json(int port, const std::string& path, const std::string& body,
                            const std::string& content_type = "application/json");

// Sends `raw` and returns every byte of the answer, unparsed, until the peer
// closes or `timeout` passes (several pipelined answers, 100 Continue, ...).
std::string http_raw(int port, const std::string& raw,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Parses one complete answer from raw bytes (as http_exchange does).
HttpResponse parse_http_response(const std::string& raw);

// One client connection that the test drives by hand (slow readers).
class RawConnection {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer before connecting.
    explicit RawConnection(int port, int receive_buffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& data);
    // Up to `max` bytes, waiting at most `timeout`; empty at timeout or close.
    std::string receive(std::size_t max, std::chrono::milliseconds timeout);
    // Everything until the peer closes, or the answer ends (chunked terminator
    // or full length), or `timeout` passes.
    std::string receive_answer(std::string already, std::chrono::milliseconds timeout);
    // Everything until `mark` has arrived (or the peer closes, or `timeout`
    // passes), and then whatever else has already arrived.
    std::string receive_through(const std::string& mark, std::chrono::milliseconds timeout);
    bool closed() const { return closed_; }
    // The loopback port this end of the connection is bound to.
    int local_port() const;
    // Leaves at once with a reset (SO_LINGER of zero), not an orderly close.
    void reset();
    // Leaves with an orderly close. Returns the bytes that had arrived unread:
    // with any, the kernel answers the close with a reset instead of a FIN.
    std::size_t close();
    // Sends nothing more (a FIN) but goes on reading: the answer can still come.
    void half_close();

private:
    int fd_ = -1;
    bool closed_ = false;
};

// Opens a connection, sends `raw`, reads `read_bytes` bytes of the answer (or
// less if the peer closes first) and closes the socket: a client that leaves
// mid-stream.
std::string http_send_and_abandon(int port, const std::string& raw, std::size_t read_bytes);

}  // namespace velmor::test
