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

// A chunk size: hexadecimal digits, optionally surrounded by spaces and
// followed by extensions after ';'. The reader accepts more (a sign, "0x",
// anything after the digits); what it accepts beyond this is refused here.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    line = trim(line.substr(0, line.find(';')));
    if (line.empty()) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : line) {
        const int digit = hex_digit(c);
        if (digit < 0 || size > (UINT64_MAX >> 4)) return std::nullopt;
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    return size;
}

bool ends_in_crlf(std::string_view line) { return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n"; }

bool control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A character of a field name (a token).
bool token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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

struct HeadFields {
    std::string method, path, content_type;
    std::optional<std::string> content_length, transfer_encoding, expect;
};

// The request line and the headers that decide the framing, as the request
// reader takes them from a well-formed head: the line split at spaces, the
// first value recorded for each header, an empty value not recorded, values
// percent-decoded.
HeadFields read_fields(std::string_view head) {
    HeadFields f;
    std::size_t at = head.find('\n');
    const std::string_view request_line = head.substr(0, at == std::string_view::npos ? head.size() : at - 1);
    std::vector<std::string> parts;
    httplib::detail::split(request_line.data(), request_line.data() + request_line.size(), ' ',
                           [&](const char* b, const char* e) { parts.emplace_back(b, e); });
    if (!parts.empty()) f.method = parts[0];
    if (parts.size() > 1) f.path = path_of_target(parts[1]);
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t end = head.find('\n', at + 1);
        if (end == std::string_view::npos) break;
        std::string_view line = head.substr(at + 1, end + 1 - (at + 1));
        at = end;
        if (!ends_in_crlf(line)) continue;
        line.remove_suffix(2);
        while (!line.empty() && space_or_tab(line.back())) line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && space_or_tab(value.front())) value.remove_prefix(1);
        if (value.empty()) continue;
        const auto take = [&](std::optional<std::string>& field) {
            if (!field) field = httplib::detail::decode_url(std::string(value), false);
        };
        if (iequals(name, "Content-Length")) take(f.content_length);
        else if (iequals(name, "Transfer-Encoding")) take(f.transfer_encoding);
        else if (iequals(name, "Expect")) take(f.expect);
        else if (iequals(name, "Content-Type") && f.content_type.empty())
            f.content_type = httplib::detail::decode_url(std::string(value), false);
    }
    return f;
}

RequestFraming complete(std::size_t length, bool last) {
    RequestFraming r;
    r.state = RequestFraming::State::Complete;
    r.length = length;
    r.last = last;
    return r;
}

RequestFraming too_large() {
    RequestFraming r;
    r.state = RequestFraming::State::TooLarge;
    return r;
}

RequestFraming malformed() {
    RequestFraming r;
    r.state = RequestFraming::State::Malformed;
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
    return r;
}

RequestFraming RequestFramer::read_head(std::string_view bytes) {
    Progress& p = progress_;
    // Empty lines before the request line count against the head's size
    // like any other byte of it.
    if (!p.started) {
        while (p.start < bytes.size() && (bytes[p.start] == '\r' || bytes[p.start] == '\n')) ++p.start;
        if (p.start > limits_->max_bytes) return too_large();
        if (p.start == bytes.size()) return {};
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
        if (p.fields > limits_->max_fields || eol + 1 > limits_->max_bytes) return too_large();
        if (!(request_line ? well_formed_request_line(line) : well_formed_field_line(line))) return malformed();
        p.next_line = eol + 1;
    }
    if (head_end == 0) {
        if (bytes.size() > limits_->max_bytes) return too_large();
        return {};
    }

    const HeadFields f = read_fields(bytes.substr(p.start, head_end - p.start));
    p.head_done = true;
    RequestFraming& head = p.head;
    head.state = RequestFraming::State::Complete;
    head.length = head.head_length = head_end;
    // Framed by both its length and chunks, a request is read by its chunks,
    // while a proxy in front may have framed it by its length: nothing after
    // it can be trusted to be the request the proxy saw next.
    head.last = f.transfer_encoding && f.content_length;
    head.awaits_continue = f.expect == "100-continue";
    const bool taken = *reads_body_ && (*reads_body_)(f.method, f.path, f.content_type);
    if (f.transfer_encoding) {
        if (taken && iequals(*f.transfer_encoding, "chunked")) p.body = Body::Chunked;
        else head.last = true;  // a body left unread
    } else if (f.content_length) {
        const std::optional<std::uint64_t> length = decimal(*f.content_length);
        if (length && *length == 0) {
            // no body
        } else if (taken && length && *length <= body_limit_) {
            p.body = Body::Length;
            p.length = *length;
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
                return complete(head.head_length + static_cast<std::size_t>(progress_.length), head.last);
            break;
        case Body::Chunked: return read_chunks(bytes);
    }
    return awaiting(progress_.length, head.awaits_continue);
}

RequestFraming RequestFramer::read_chunks(std::string_view bytes) {
    Progress& p = progress_;
    const std::size_t head_end = p.head.head_length;
    const std::string_view body = bytes.substr(head_end);
    // Handed on up to `at`: the reader finds the body cut short there, so
    // it refuses it without reading further (the bytes from `at` on are the
    // ones it would have taken differently).
    const auto cut = [&](std::size_t at) { return complete(head_end + at, true); };
    for (;;) {
        const std::size_t line = p.chunk_at;
        const std::size_t eol = body.find('\n', std::max(line, p.scanned));
        if (eol == std::string_view::npos) {
            p.scanned = body.size();
            break;
        }
        if (eol == line || body[eol - 1] != '\r') return cut(line);
        const std::optional<std::uint64_t> size = chunk_size(body.substr(line, eol - 1 - line));
        if (!size) return cut(line);
        const std::size_t data = eol + 1;
        if (*size == 0) {
            // No trailer fields: the reader takes none.
            if (body.size() > data && body[data] != '\r') return cut(data);
            if (body.size() - data < 2) break;
            if (body[data + 1] != '\n') return cut(data);
            return complete(head_end + data + 2, p.head.last);
        }
        if (*size > body_limit_ - p.content) {
            // Past the limit: handed on with its first byte beyond the limit,
            // which the reader refuses as too large.
            const std::uint64_t need = data + (body_limit_ - p.content) + 1;
            if (body.size() < need) break;
            return cut(static_cast<std::size_t>(need));
        }
        if (body.size() - data < *size + 2) break;
        if (body.substr(data + static_cast<std::size_t>(*size), 2) != "\r\n") return cut(line);
        p.content += *size;
        p.chunk_at = p.scanned = data + static_cast<std::size_t>(*size) + 2;
    }
    if (body.size() > chunked_bound(body_limit_)) return cut(p.chunk_at);
    return awaiting(chunked_bound(body_limit_), p.head.awaits_continue);
}

RequestFraming frame_request(std::string_view bytes, const HeadLimits& limits, std::size_t body_limit,
                             const BodyPolicy& reads_body) {
    RequestFramer framer(limits, body_limit, reads_body);
    return framer.frame(bytes);
}

}  // namespace velmor
