#include "server/request_framing.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmor {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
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

struct HeadFields {
    std::string_view method, target, content_type;
    std::optional<std::string_view> content_length;
    std::optional<std::string_view> transfer_encoding;
    bool expect_continue = false;
};

// The first value of each header that decides the framing, as the request
// reader takes them.
HeadFields read_fields(std::string_view head) {
    HeadFields f;
    std::size_t at = head.find('\n');  // past the request line
    const std::string_view request_line = head.substr(0, at);
    const std::size_t sp1 = request_line.find(' ');
    if (sp1 != std::string_view::npos) {
        f.method = request_line.substr(0, sp1);
        const std::size_t sp2 = request_line.find(' ', sp1 + 1);
        f.target = request_line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    }
    bool have_type = false;
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t end = head.find('\n', at + 1);
        const std::string_view line = head.substr(at + 1, (end == std::string_view::npos ? head.size() : end) - at - 1);
        at = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            if (!f.content_length) f.content_length = value;
        } else if (iequals(name, "Transfer-Encoding")) {
            if (!f.transfer_encoding) f.transfer_encoding = value;
        } else if (iequals(name, "Content-Type")) {
            if (!have_type) f.content_type = value;
            have_type = true;
        } else if (iequals(name, "Expect")) {
            f.expect_continue = f.expect_continue || iequals(value, "100-continue");
        }
    }
    return f;
}

// The end of a chunked body that starts at `body` (its size lines, data,
// last chunk and trailers), npos while incomplete; `bad` when its framing is
// broken (the reader then refuses it; it is handed on as it is).
std::size_t chunked_end(std::string_view body, bool& bad) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t eol = body.find("\r\n", at);
        if (eol == std::string_view::npos) return std::string_view::npos;
        std::string_view size_text = body.substr(at, eol - at);
        size_text = size_text.substr(0, size_text.find(';'));
        size_text = trim(size_text);
        std::uint64_t size = 0;
        if (size_text.empty()) {
            bad = true;
            return eol + 2;
        }
        for (char c : size_text) {
            const int digit = hex_digit(c);
            if (digit < 0 || size > (UINT64_MAX >> 4)) {
                bad = true;
                return eol + 2;
            }
            size = size * 16 + static_cast<std::uint64_t>(digit);
        }
        at = eol + 2;
        if (size == 0) {
            // Trailer lines up to an empty one.
            for (;;) {
                const std::size_t t = body.find("\r\n", at);
                if (t == std::string_view::npos) return std::string_view::npos;
                if (t == at) return t + 2;
                at = t + 2;
            }
        }
        if (size > body.size() - at || body.size() - at - size < 2) return std::string_view::npos;
        at += static_cast<std::size_t>(size) + 2;
    }
}

}  // namespace

RequestFraming frame_request(std::string_view bytes, const HeadLimits& limits, std::size_t body_limit,
                             const BodyPolicy& reads_body) {
    RequestFraming r;
    // The head ends at the first empty line after the request line; empty
    // lines before it are skipped.
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) ++start;
    // They count against the head's size like any other byte of it.
    if (start > limits.max_bytes) {
        r.state = RequestFraming::State::TooLarge;
        return r;
    }
    std::size_t fields = 0, line_start = start, head_end = std::string_view::npos;
    while (line_start < bytes.size()) {
        const std::size_t eol = bytes.find('\n', line_start);
        if (eol == std::string_view::npos) break;
        const std::size_t len = eol - line_start;
        if (len == 0 || (len == 1 && bytes[line_start] == '\r')) {
            if (line_start > start) {
                head_end = eol + 1;
                break;
            }
        } else if (line_start > start) {
            ++fields;
        }
        if (fields > limits.max_fields || eol + 1 > limits.max_bytes) {
            r.state = RequestFraming::State::TooLarge;
            return r;
        }
        line_start = eol + 1;
    }
    if (head_end == std::string_view::npos) {
        if (bytes.size() > limits.max_bytes) r.state = RequestFraming::State::TooLarge;
        return r;
    }
    const HeadFields f = read_fields(bytes.substr(start, head_end - start));
    r.length = head_end;
    const std::string_view rest = bytes.substr(head_end);
    const bool taken = reads_body && reads_body(f.method, f.target, f.content_type);
    if (f.transfer_encoding) {
        if (!taken || !iequals(*f.transfer_encoding, "chunked") || f.expect_continue) {
            r.state = RequestFraming::State::HeadOnly;
            r.body_due = UINT64_MAX;
            return r;
        }
        bool bad = false;
        const std::size_t end = chunked_end(rest, bad);
        if (end != std::string_view::npos && !bad) {
            r.state = RequestFraming::State::Complete;
            r.length = head_end + end;
        } else if (bad || rest.size() > body_limit) {
            // Handed on as far as it goes: the reader refuses it and the
            // connection closes.
            r.state = RequestFraming::State::HeadOnly;
            r.body_due = UINT64_MAX;
        }
        return r;
    }
    if (!f.content_length) {
        r.state = RequestFraming::State::Complete;
        return r;
    }
    const std::optional<std::uint64_t> length = decimal(*f.content_length);
    if (length && *length == 0) {
        r.state = RequestFraming::State::Complete;
        return r;
    }
    if (!taken || !length || *length > body_limit || f.expect_continue) {
        r.state = RequestFraming::State::HeadOnly;
        r.body_due = length && *length <= body_limit ? *length : UINT64_MAX;
        return r;
    }
    if (rest.size() >= *length) {
        r.state = RequestFraming::State::Complete;
        r.length = head_end + static_cast<std::size_t>(*length);
    }
    return r;
}

}  // namespace velmor
