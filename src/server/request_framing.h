#pragma once
// Where one HTTP/1.1 request ends in the bytes read from a connection, found
// before any of it is handed on: the head, then a body framed by its length
// or by chunked coding. Pipelined requests are thus taken one at a time, and
// heads past the limits are refused before they grow.
//
// A few empty lines (CRLF) before a request line are ignored, as RFC 9112
// section 2.2 asks: they go with the request's bytes but are never handed on,
// since the request reader would take the first for its request line. More
// of them, or a bare CR or LF there, are refused like any other line outside
// the grammar.
//
// Only a request that every reader frames the same way is handed on: the
// request reader (httplib) behind the framing, and any proxy in front of the
// server. A head line that readers could take two ways (one the request
// reader skips, a proxy may honour) is refused: every line ends in CRLF and
// holds no other control character than HTAB in a header value, and a header
// line is a name of token characters, a colon, a value. The headers that
// frame the body are read as sent, from every line, never percent-decoded
// (the request reader decodes every value, a proxy does not): each
// Content-Length line holds digits only and all give the same number, and
// the Transfer-Encoding lines together list exactly `chunked`; a head outside
// this is refused. `close` among the Connection tokens of any line ends the
// connection after the answer. A chunked body's size lines follow the chunk
// grammar (hexadecimal digits, then extensions, no white space elsewhere and
// no control character) and are refused as soon as one does not.
//
// The headers that choose the route and its reading of the body (the target,
// Content-Type, Expect) are read exactly as the request reader reads them:
// its first value of each, percent-decoded, the target's path what precedes
// '#' and '?', decoded. A request is handed on with every byte the reader
// will take from it and no more, so the reader never waits for the
// connection: a body that the server does not read is left unread, and the
// connection carries no request after it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace velmor {

// The empty lines ignored before a request line; one more is refused.
constexpr std::size_t kEmptyLinesIgnored = 4;

struct HeadLimits {
    std::size_t max_bytes = 64 * 1024;  // request line and headers with their line ends
    std::size_t max_fields = 100;       // header lines
};

struct RequestFraming {
    enum class State {
        Incomplete,    // more bytes are needed
        Complete,      // `length` bytes are the request as it is handed on
        TooLarge,      // the head passes the limits
        Malformed,     // the head is outside the grammar, or readers could frame it two ways
        BrokenBody,    // a chunked body's framing is outside the grammar
        BodyTooLarge,  // a chunked body's content passes the body limit
    };
    State state = State::Incomplete;
    // The request's bytes are those from `start` (past the empty lines
    // before its request line) to `length`; `length` and `head_length`
    // count the empty lines too.
    std::size_t start = 0, length = 0;
    // Incomplete: part of a request line has arrived. Empty lines alone (or
    // the CR of one) are no request yet: the connection is still idle.
    bool begun = false;
    // Complete: nothing after `length` may be read as another request (the
    // body is left unread, or a reader in front may have framed the request
    // otherwise: by its length beside chunks, or as HTTP/1.0, which knows no
    // transfer coding).
    bool last = false;
    // Complete: the client asked for the connection to close after the answer.
    bool close = false;
    // Complete: the body's content handed on with the head (its length, or
    // the sum of its chunks); 0 when it has none or is left unread.
    std::uint64_t content = 0;
    // The head is known: where it ends.
    std::size_t head_length = 0;
    // Incomplete with the head known: the server reads a body of at most
    // this many bytes as sent (its length, or the most a chunked body may
    // take), and the client waits for "100 Continue" before sending it.
    std::uint64_t body_bound = 0;
    bool awaits_continue = false;
};

// Whether the server reads the body of a request with this method, path (as
// the request reader derives it from the target) and Content-Type (empty when
// absent). A body it does not read is never waited for: the request is
// answered from its head.
using BodyPolicy = std::function<bool(std::string_view method, std::string_view path, std::string_view content_type)>;

// Frames the requests of one connection, one at a time. Bytes arrive in
// pieces: each call sees what came before and perhaps more, and the framer
// goes on where it stopped, so a request that trickles in is read once.
class RequestFramer {
public:
    // Bodies up to `body_limit` bytes of content that `reads_body` takes are
    // framed whole (a chunked one with up to chunked_bound(body_limit) bytes
    // as sent); a chunk whose size takes the content past the limit is
    // refused as soon as its size line is there. The limits and the policy
    // must outlive the framer.
    RequestFramer(const HeadLimits& limits, std::size_t body_limit, const BodyPolicy& reads_body)
        : limits_(&limits), body_limit_(body_limit), reads_body_(&reads_body) {}

    // Frames the request at the start of `bytes`: the bytes of the last call
    // and perhaps more.
    RequestFraming frame(std::string_view bytes);
    // The request framed last has been taken off the front of the bytes.
    void reset() { progress_ = {}; }

private:
    enum class Body { None, Length, Chunked };
    struct Progress {
        // The head: where its request line starts (past the empty lines
        // before it), the next line to read, the header lines read.
        std::size_t start = 0, next_line = 0, fields = 0, empty_lines = 0;
        bool started = false, head_done = false;
        RequestFraming head;  // once the head is done: its length and what it says of the body
        Body body = Body::None;
        std::uint64_t length = 0;
        // A chunked body: where its first chunk not yet complete starts, the
        // content before it, and how far its size line was searched.
        std::size_t chunk_at = 0, scanned = 0;
        std::uint64_t content = 0;
    };

    RequestFraming read_head(std::string_view bytes);
    RequestFraming read_body(std::string_view bytes);
    RequestFraming read_chunks(std::string_view bytes);

    const HeadLimits* limits_;
    std::size_t body_limit_;
    const BodyPolicy* reads_body_;
    Progress progress_;
};

// One request framed on its own (a fresh framer).
RequestFraming frame_request(std::string_view bytes, const HeadLimits& limits, std::size_t body_limit,
                             const BodyPolicy& reads_body);

// The most bytes a chunked body of `body_limit` bytes of content may take as
// sent: its size lines and line ends may add up to 256 KiB.
std::uint64_t chunked_bound(std::size_t body_limit);

// Some bytes of a request: `length` of them from `at`.
struct ByteSpan {
    std::size_t at = 0, length = 0;
    bool operator==(const ByteSpan&) const = default;
};

// The header lines of a framed head (from its request line to its empty
// line) that are never handed on, in order: every `Range` field. The request
// reader parses a Range value with a regular expression that recurses once
// per character (an 8 KiB value takes some 5 MB of the serving thread's
// stack); no route serves ranges, and RFC 9110 lets a server ignore the
// field. Dropping it frames nothing otherwise: it is no framing field, and
// the head's bounds were applied to it as sent. A line past the request
// reader's bound on a header line is kept, for it to refuse as it refuses
// any such line (400) before reading its value.
std::vector<ByteSpan> ignored_fields(std::string_view head);

}  // namespace velmor
