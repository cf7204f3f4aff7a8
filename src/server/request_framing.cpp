#include "server/request_framing.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

// The header found here must be the version the build checked for.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == VELMOR_HTTPLIB_VERSION,
              "the request framing mirrors another cpp-httplib version's reader");

namespace velmor {

namespace {

constexpr std::uint64_t kChunkedOverhead = 256 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && space_or_tab(s.front())) s.remove_prefix(1);
    while (!s.empty() && space_or_tab(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A character of a token (a field name, a chunk extension's name or value).
bool token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a chunk size line (without its CRLF) from the front, one piece of
// its grammar at a time: each step consumes what it read, or nothing.
class ChunkLineReader {
public:
    explicit ChunkLineReader(std::string_view line) : rest_(line) {}

    bool done() const { return rest_.empty(); }

    // 1*HEXDIG; a size past 64 bits saturates (it is past any limit).
    std::optional<std::uint64_t> size() {
        std::uint64_t size = 0;
        std::size_t n = 0;
        for (; n < rest_.size() && hex_digit(rest_[n]) >= 0; ++n)
            size = size > (UINT64_MAX >> 4) ? UINT64_MAX : size * 16 + static_cast<std::uint64_t>(hex_digit(rest_[n]));
        if (n == 0) return std::nullopt;
        rest_.remove_prefix(n);
        return size;
    }

    // BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ]
    bool extension() {
        if (!(skip_space() && take(';') && skip_space() && token())) return false;
        const std::string_view before_value = rest_;
        if (skip_space() && take('=')) return skip_space() && (rest_.starts_with('"') ? quoted_string() : token());
        rest_ = before_value;
        return true;
    }

private:
    bool skip_space() {
        while (!rest_.empty() && space_or_tab(rest_.front())) rest_.remove_prefix(1);
        return true;
    }

    bool take(char c) {
        if (!rest_.starts_with(c)) return false;
        rest_.remove_prefix(1);
        return true;
    }

    bool token() {
        std::size_t n = 0;
        while (n < rest_.size() && token_char(rest_[n])) ++n;
        rest_.remove_prefix(n);
        return n > 0;
    }

    // DQUOTE *( qdtext / quoted-pair ) DQUOTE, where qdtext is HTAB, SP or
    // any visible or non-ASCII byte but DQUOTE and backslash, and a quoted
    // pair is a backslash and HTAB, SP, or a visible or non-ASCII byte.
    bool quoted_string() {
        rest_.remove_prefix(1);
        const auto text = [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return c == '\t' || (byte >= ' ' && byte != 0x7f);
        };
        while (!rest_.empty()) {
            const char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') return true;
            if (c == '\\') {
                if (rest_.empty() || !text(rest_.front())) return false;
                rest_.remove_prefix(1);
            } else if (!text(c)) {
                return false;
            }
        }
        return false;
    }

    std::string_view rest_;
};

// A chunk's size, from its size line without the CRLF: hexadecimal digits,
// then only well-formed extensions. The request reader accepts more (white
// space, a sign, "0x", anything after the digits); a proxy in front may read
// such a line otherwise, so it is refused here.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    ChunkLineReader reader(line);
    const std::optional<std::uint64_t> size = reader.size();
    if (!size) return std::nullopt;
    while (!reader.done())
        if (!reader.extension()) return std::nullopt;
    return size;
}

bool ends_in_crlf(std::string_view line) { return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n"; }

bool control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The request line, with its line end: CRLF ends it, and it holds no other
// control character.
bool well_formed_request_line(std::string_view line) {
    if (!ends_in_crlf(line)) return false;
    line.remove_suffix(2);
    return std::none_of(line.begin(), line.end(), control_char);
}

// A header line, with its line end: `name ":" value CRLF`, the name of token
// characters, the value of any byte but a control character other than HTAB
// (bytes past ASCII included). A line that starts with white space (folded
// onto the one before) has no name. Lines outside this are ones that readers
// disagree on, the request reader skipping what a proxy may honour.
bool well_formed_field_line(std::string_view line) {
    if (!ends_in_crlf(line)) return false;
    line.remove_suffix(2);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    return std::all_of(name.begin(), name.end(), token_char) &&
           std::none_of(value.begin(), value.end(), [](char c) { return control_char(c) && c != '\t'; });
}

// The path that the request reader routes for a request target: the part
// before any '#' and '?', percent-decoded.
std::string path_of_target(std::string_view target) {
    target = target.substr(0, target.find('#'));
    target = target.substr(0, target.find('?'));
    return httplib::detail::decode_url(std::string(target), false);
}

// Calls `fn` for each element of a comma-separated list, white space around
// it trimmed; empty elements included.
template <typename Fn>
void for_each_element(std::string_view list, Fn fn) {
    for (;;) {
        const std::size_t comma = list.find(',');
        fn(trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

struct HeadFields {
    std::string method, path, version;
    // As the request reader takes them: its first value, percent-decoded.
    std::string content_type;
    std::optional<std::string> expect;
    // As sent, from every line (views into the head): each Content-Length
    // value, empty ones included, and the elements of every Transfer-Encoding
    // list, an empty line giving an empty element.
    std::vector<std::string_view> content_lengths, transfer_codings;
    bool close = false;  // `close` among the Connection tokens
};

// The fields of a well-formed head that decide its route and its framing.
// The request line is split at spaces; the route's headers are read as the
// request reader reads them (the first non-empty value of each, decoded), the
// framing headers as sent.
HeadFields read_fields(std::string_view head) {
    HeadFields f;
    std::size_t at = head.find('\n');
    const std::string_view request_line = head.substr(0, at == std::string_view::npos ? head.size() : at - 1);
    std::vector<std::string> parts;
    httplib::detail::split(request_line.data(), request_line.data() + request_line.size(), ' ',
                           [&](const char* b, const char* e) { parts.emplace_back(b, e); });
    if (!parts.empty()) f.method = parts[0];
    if (parts.size() > 1) f.path = path_of_target(parts[1]);
    if (parts.size() > 2) f.version = parts[2];
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t end = head.find('\n', at + 1);
        if (end == std::string_view::npos) break;
        std::string_view line = head.substr(at + 1, end + 1 - (at + 1));
        at = end;
        if (!ends_in_crlf(line)) continue;
        line.remove_suffix(2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            f.content_lengths.push_back(value);
        } else if (iequals(name, "Transfer-Encoding")) {
            for_each_element(value, [&](std::string_view coding) { f.transfer_codings.push_back(coding); });
        } else if (iequals(name, "Connection")) {
            for_each_element(value, [&](std::string_view token) { f.close = f.close || iequals(token, "close"); });
        } else if (value.empty()) {
            // not recorded by the request reader
        } else if (iequals(name, "Expect")) {
            if (!f.expect) f.expect = httplib::detail::decode_url(std::string(value), false);
        } else if (iequals(name, "Content-Type") && f.content_type.empty()) {
            f.content_type = httplib::detail::decode_url(std::string(value), false);
        }
    }
    return f;
}

// The Content-Length lines give one length that every reader takes alike:
// each holds digits only, and all the same number.
bool lengths_agree(const std::vector<std::string_view>& lengths) {
    const auto significant = [](std::string_view digits) {
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        return digits;
    };
    return std::all_of(lengths.begin(), lengths.end(), [&](std::string_view length) {
        return decimal(length) && significant(length) == significant(lengths.front());
    });
}

// The transfer codings, when there are any, are chunked alone: what the
// request reader and every reader in front take as a chunked body.
bool codings_agree(const std::vector<std::string_view>& codings) {
    return codings.empty() || (codings.size() == 1 && iequals(codings.front(), "chunked"));
}

// The request whose head is `head`, `length` bytes with its body of
// `content` bytes.
RequestFraming whole(const RequestFraming& head, std::size_t length, std::uint64_t content) {
    RequestFraming r = head;
    r.length = length;
    r.content = content;
    return r;
}

RequestFraming refused(RequestFraming::State state) {
    RequestFraming r;
    r.state = state;
    return r;
}

// The head is read and the server reads a body of at most `bound` bytes as
// sent: more bytes are needed (frame() adds where the head ends).
RequestFraming awaiting(std::uint64_t bound, bool awaits_continue) {
    RequestFraming r;
    r.body_bound = bound;
    r.awaits_continue = awaits_continue;
    return r;
}

}  // namespace

std::uint64_t chunked_bound(std::size_t body_limit) { return body_limit + kChunkedOverhead; }

RequestFraming RequestFramer::frame(std::string_view bytes) {
    RequestFraming r = progress_.head_done ? read_body(bytes) : read_head(bytes);
    if (progress_.head_done) r.head_length = progress_.head.head_length;
    r.start = progress_.start;
    r.begun = progress_.started;
    return r;
}

RequestFraming RequestFramer::read_head(std::string_view bytes) {
    using State = RequestFraming::State;
    Progress& p = progress_;
    // Empty lines before the request line count against the head's size
    // like any other byte of it.
    if (!p.started) {
        while (bytes.substr(p.start).starts_with("\r\n")) {
            if (++p.empty_lines > kEmptyLinesIgnored) return refused(State::Malformed);
            p.start += 2;
        }
        if (p.start > limits_->max_bytes) return refused(State::TooLarge);
        const std::string_view rest = bytes.substr(p.start);
        if (rest.empty() || rest == "\r") return {};
        // A bare CR or LF: a line end that readers could take two ways.
        if (rest.front() == '\r' || rest.front() == '\n') return refused(State::Malformed);
        p.started = true;
        p.next_line = p.start;
    }
    std::size_t head_end = 0;
    while (p.next_line < bytes.size()) {
        const std::size_t eol = bytes.find('\n', p.next_line);
        if (eol == std::string_view::npos) break;
        const std::string_view line = bytes.substr(p.next_line, eol + 1 - p.next_line);
        const bool request_line = p.next_line == p.start;
        if (!request_line && line == "\r\n") {
            head_end = eol + 1;
            break;
        }
        if (!request_line) ++p.fields;
        if (p.fields > limits_->max_fields || eol + 1 > limits_->max_bytes) return refused(State::TooLarge);
        if (!(request_line ? well_formed_request_line(line) : well_formed_field_line(line)))
            return refused(State::Malformed);
        p.next_line = eol + 1;
    }
    if (head_end == 0) {
        if (bytes.size() > limits_->max_bytes) return refused(State::TooLarge);
        return {};
    }

    const HeadFields f = read_fields(bytes.substr(p.start, head_end - p.start));
    if (!lengths_agree(f.content_lengths) || !codings_agree(f.transfer_codings)) return refused(State::Malformed);
    const bool chunked = !f.transfer_codings.empty(), has_length = !f.content_lengths.empty();
    p.head_done = true;
    RequestFraming& head = p.head;
    head.state = State::Complete;
    head.length = head.head_length = head_end;
    // Framed by both its length and chunks, a request is read by its chunks,
    // while a proxy in front may have framed it by its length; an HTTP/1.0
    // proxy knows no chunked coding at all. Nothing after such a request can
    // be trusted to be the request the proxy saw next.
    head.last = chunked && (has_length || f.version == "HTTP/1.0");
    head.close = f.close;
    head.awaits_continue = f.expect == "100-continue";
    const bool taken = *reads_body_ && (*reads_body_)(f.method, f.path, f.content_type);
    if (chunked) {
        if (taken) p.body = Body::Chunked;
        else head.last = true;  // a body left unread
    } else if (has_length) {
        const std::uint64_t length = decimal(f.content_lengths.front()).value();
        if (length == 0) {
            // no body
        } else if (taken && length <= body_limit_) {
            p.body = Body::Length;
            p.length = length;
        } else {
            head.last = true;  // a body left unread
        }
    }
    return read_body(bytes);
}

RequestFraming RequestFramer::read_body(std::string_view bytes) {
    const RequestFraming& head = progress_.head;
    switch (progress_.body) {
        case Body::None: return head;
        case Body::Length:
            if (bytes.size() - head.head_length >= progress_.length)
                return whole(head, head.head_length + static_cast<std::size_t>(progress_.length), progress_.length);
            break;
        case Body::Chunked: return read_chunks(bytes);
    }
    return awaiting(progress_.length, head.awaits_continue);
}

RequestFraming RequestFramer::read_chunks(std::string_view bytes) {
    using State = RequestFraming::State;
    Progress& p = progress_;
    const std::size_t head_end = p.head.head_length;
    const std::string_view body = bytes.substr(head_end);
    for (;;) {
        const std::size_t line = p.chunk_at;
        const std::size_t eol = body.find('\n', std::max(line, p.scanned));
        if (eol == std::string_view::npos) {
            p.scanned = body.size();
            break;
        }
        if (eol == line || body[eol - 1] != '\r') return refused(State::BrokenBody);
        const std::optional<std::uint64_t> size = chunk_size(body.substr(line, eol - 1 - line));
        if (!size) return refused(State::BrokenBody);
        const std::size_t data = eol + 1;
        if (*size == 0) {
            // No trailer fields: the reader takes none.
            if (body.size() > data && body[data] != '\r') return refused(State::BrokenBody);
            if (body.size() - data < 2) break;
            if (body[data + 1] != '\n') return refused(State::BrokenBody);
            return whole(p.head, head_end + data + 2, p.content);
        }
        // Refused from its size alone: its bytes are never waited for.
        if (*size > body_limit_ - p.content) return refused(State::BodyTooLarge);
        if (body.size() - data < *size + 2) break;
        if (body.substr(data + static_cast<std::size_t>(*size), 2) != "\r\n") return refused(State::BrokenBody);
        p.content += *size;
        p.chunk_at = p.scanned = data + static_cast<std::size_t>(*size) + 2;
    }
    // Size lines and extensions past any sensible share of the body.
    if (body.size() > chunked_bound(body_limit_)) return refused(State::BrokenBody);
    return awaiting(chunked_bound(body_limit_), p.head.awaits_continue);
}

std::vector<ByteSpan> ignored_fields(std::string_view head) {
    std::vector<ByteSpan> ignored;
    std::size_t at = head.find('\n');  // past the request line
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t start = at + 1, end = head.find('\n', start);
        if (end == std::string_view::npos) break;
        const std::string_view line = head.substr(start, end + 1 - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), "Range") &&
            line.size() <= CPPHTTPLIB_HEADER_MAX_LENGTH)
            ignored.push_back({start, line.size()});
        at = end;
    }
    return ignored;
}

RequestFraming frame_request(std::string_view bytes, const HeadLimits& limits, std::size_t body_limit,
                             const BodyPolicy& reads_body) {
    RequestFramer framer(limits, body_limit, reads_body);
    return framer.frame(bytes);
}

}  // namespace velmor
