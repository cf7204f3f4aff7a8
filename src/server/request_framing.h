#pragma once
// Where one HTTP/1.1 request ends in the bytes read from a connection, found
// before any of it is handed on: the head, then a body framed by its length
// or by chunked coding. Pipelined requests are thus taken one at a time, and
// heads past the limits are refused before they grow.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace velmor {

struct HeadLimits {
    std::size_t max_bytes = 64 * 1024;  // request line and headers with their line ends
    std::size_t max_fields = 100;       // header lines
};

struct RequestFraming {
    enum class State {
        Incomplete,   // more bytes are needed
        Complete,     // `length` bytes hold the whole request
        HeadOnly,     // the head is complete in `length` bytes; the body must be read as it comes
        TooLarge,     // the head passes the limits
    };
    State state = State::Incomplete;
    std::size_t length = 0;
    // HeadOnly: body bytes still due after the head (UINT64_MAX: unknown, the
    // connection cannot carry another request after this one).
    std::uint64_t body_due = 0;
};

// Whether the server reads the body of a request with this method, target
// and Content-Type (empty when absent). A body it does not read is never
// waited for: the request is answered from its head.
using BodyPolicy = std::function<bool(std::string_view method, std::string_view target, std::string_view content_type)>;

// Frames the request at the start of `bytes`. Empty lines before a request
// line are part of it (they are skipped when read). Bodies up to `body_limit`
// that `reads_body` takes are framed whole; a body it does not take, a longer
// length, an unreadable one, a coding other than chunked, or a client that
// waits for "100 Continue" gives HeadOnly.
RequestFraming frame_request(std::string_view bytes, const HeadLimits& limits, std::size_t body_limit,
                             const BodyPolicy& reads_body);

}  // namespace velmor
