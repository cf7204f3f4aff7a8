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

// A port that was free a moment ago.
int free_port();

// Opens a connection, sends `raw`, reads `read_bytes` bytes of the answer (or
// less if the peer closes first) and closes the socket: a client that leaves
// mid-stream.
std::string http_send_and_abandon(int port, const std::string& raw, std::size_t read_bytes);

}  // namespace velmor::test
