// The strict JSON reader: the pull reader for typed records and the document
// parse built on it.
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/format.h"
#include "core/utf8.h"

namespace velmor {

// ---------------------------------------------------------------------------
// Reader core

namespace {

constexpr int kDepthLimit = 128;

struct PathSegment {
    enum Kind { Key, Index, Unknown } kind;
    std::string key;
    std::size_t index = 0;
};

// Keys joined by ".", indexes as "[i]", a key that could not be read as "?";
// empty when nothing but unreadable keys (or nothing at all) is known.
std::string path_text(const std::vector<PathSegment>& path) {
    const bool only_unknown =
        std::all_of(path.begin(), path.end(), [](const PathSegment& s) { return s.kind == PathSegment::Unknown; });
    if (only_unknown) return {};
    std::string out;
    const char* sep = "";
    for (const PathSegment& s : path) {
        if (s.kind != PathSegment::Index) out += sep;
        switch (s.kind) {
            case PathSegment::Key: out += s.key; break;
            case PathSegment::Index: out += "[" + std::to_string(s.index) + "]"; break;
            case PathSegment::Unknown: out += "?"; break;
        }
        sep = ".";
    }
    return out;
}

// The error that ends a reading, unwound to the entry point. A record error
// raised by a record itself (missing field and the like) gets its position
// only after the record's closing bracket has been looked for.
struct Thrown {
    JsonError error;
    bool positioned;
};

struct Number {
    JsonValue::NumberKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;

    std::string describe() const {
        switch (kind) {
            case JsonValue::NumberKind::U64: return json_describe_unsigned(u);
            case JsonValue::NumberKind::I64: return json_describe_signed(i);
            default: return json_describe_float(d);
        }
    }
    JsonValue value() const {
        switch (kind) {
            case JsonValue::NumberKind::U64: return JsonValue::u64(u);
            case JsonValue::NumberKind::I64: return JsonValue::i64(i);
            default: return JsonValue::f64(d);
        }
    }
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Nearest f32 of a finite double; values past the largest f32 by at least
// half an ulp become infinite (converting them directly is undefined).
float narrow_to_f32(double v) {
    constexpr double kLimit = 340282356779733661637539395458142568448.0;  // FLT_MAX + 2^103
    if (std::isfinite(v) && std::fabs(v) >= kLimit) {
        return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

}  // namespace

struct JsonReader::Impl {
    std::string_view s;
    std::size_t i = 0;
    int remaining_depth = kDepthLimit;
    std::vector<PathSegment> path;

    explicit Impl(std::string_view text) : s(text) {}

    // ---- positions and errors

    void place(JsonError& e, std::size_t at) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t k = 0; k < at; ++k) {
            if (s[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        e.line = line;
        e.column = at - line_start;
    }

    [[noreturn]] void raise_at(std::string message, JsonErrorKind kind, std::size_t at) const {
        Thrown t{JsonError{std::move(message), kind, 0, 0, path_text(path)}, true};
        place(t.error, at);
        throw t;
    }
    // Position of the bytes consumed so far.
    [[noreturn]] void error(std::string message, JsonErrorKind kind = JsonErrorKind::Syntax) const {
        raise_at(std::move(message), kind, i);
    }
    // Position including the byte looked at but not consumed.
    [[noreturn]] void peek_error(std::string message, JsonErrorKind kind = JsonErrorKind::Syntax) const {
        raise_at(std::move(message), kind, std::min(s.size(), i + 1));
    }
    [[noreturn]] void eof_value() const { peek_error("EOF while parsing a value", JsonErrorKind::Eof); }
    // A record error to be positioned by the record that raised it.
    [[noreturn]] void data_unpositioned(std::string message) const {
        throw Thrown{JsonError{std::move(message), JsonErrorKind::Data, 0, 0, path_text(path)}, false};
    }

    // ---- bytes

    bool at_end() const { return i >= s.size(); }
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s[i]); }
    int peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s[i]); }
    void eat() { ++i; }
    int ws() {
        while (!at_end()) {
            const char c = s[i];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i;
        }
        return peek();
    }

    void parse_ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (at_end()) error("EOF while parsing a value", JsonErrorKind::Eof);
            const char c = s[i++];
            if (c != *p) error("expected ident");
        }
    }

    void enter() {
        if (--remaining_depth == 0) peek_error("recursion limit exceeded");
    }
    void leave() { ++remaining_depth; }

    // ---- strings

    std::uint16_t decode_hex_escape() {
        if (s.size() - i < 4) {
            i = s.size();
            error("EOF while parsing a string", JsonErrorKind::Eof);
        }
        int v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(s[i + k]));
            if (h < 0) ok = false;
            v = v * 16 + (h < 0 ? 0 : h);
        }
        i += 4;
        if (!ok) error("invalid escape");
        return static_cast<std::uint16_t>(v);
    }

    int peek_or_eof_string() const {
        if (at_end()) error("EOF while parsing a string", JsonErrorKind::Eof);
        return static_cast<unsigned char>(s[i]);
    }

    void parse_unicode_escape(std::string& out) {
        std::uint32_t n = decode_hex_escape();
        if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            utf8_append(out, n);
            return;
        }
        const std::uint32_t n1 = n;
        if (peek_or_eof_string() != '\\') {
            eat();
            error("unexpected end of hex escape");
        }
        eat();
        if (peek_or_eof_string() != 'u') {
            eat();
            error("unexpected end of hex escape");
        }
        eat();
        const std::uint32_t n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
        utf8_append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    void parse_escape(std::string& out) {
        if (at_end()) error("EOF while parsing a string", JsonErrorKind::Eof);
        const char c = s[i++];
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': parse_unicode_escape(out); break;
            default: error("invalid escape");
        }
    }

    void skip_to_escape() {
        while (!at_end()) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i;
        }
    }

    // After the opening quote. The text must be valid UTF-8; an invalid byte
    // is reported once the closing quote has been read.
    std::string parse_str() {
        std::string out;
        std::size_t start = i;
        for (;;) {
            skip_to_escape();
            if (at_end()) error("EOF while parsing a string", JsonErrorKind::Eof);
            const char c = s[i];
            if (c == '"') {
                out.append(s.substr(start, i - start));
                ++i;
                if (!utf8_valid(out)) error("invalid unicode code point");
                return out;
            }
            if (c == '\\') {
                out.append(s.substr(start, i - start));
                ++i;
                parse_escape(out);
                start = i;
            } else {
                ++i;
                error("control character (\\u0000-\\u001F) found while parsing a string");
            }
        }
    }

    // After the opening quote, for a value that is read over: escapes and
    // control characters are checked, the text's encoding is not.
    void ignore_str() {
        for (;;) {
            skip_to_escape();
            if (at_end()) error("EOF while parsing a string", JsonErrorKind::Eof);
            const char c = s[i];
            if (c == '"') {
                ++i;
                return;
            }
            if (c == '\\') {
                ++i;
                if (at_end()) error("EOF while parsing a string", JsonErrorKind::Eof);
                const char e = s[i++];
                switch (e) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                    case 'u': decode_hex_escape(); break;
                    default: error("invalid escape");
                }
            } else {
                error("control character (\\u0000-\\u001F) found while parsing a string");
            }
        }
    }

    // ---- numbers

    // Called after an optional '-' has been consumed; `start` is where the
    // number's text begins (at the '-').
    Number parse_number(bool positive, std::size_t start) {
        if (at_end()) error("EOF while parsing a value", JsonErrorKind::Eof);
        const char c = s[i++];
        std::uint64_t significand = 0;
        if (c == '0') {
            if (is_digit(peek_or_null())) peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            significand = static_cast<std::uint64_t>(c - '0');
            while (is_digit(peek_or_null())) {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (significand > (UINT64_MAX - digit) / 10) {
                    // Too long for u64: the rest reads as a float.
                    while (is_digit(peek_or_null())) eat();
                    return parse_float_tail(positive, start, false);
                }
                eat();
                significand = significand * 10 + digit;
            }
        } else {
            error("invalid number");
        }
        const int next = peek_or_null();
        if (next == '.' || next == 'e' || next == 'E') return parse_float_tail(positive, start, significand == 0);
        Number n;
        if (positive) {
            n.kind = JsonValue::NumberKind::U64;
            n.u = significand;
        } else if (significand == 0) {
            n.kind = JsonValue::NumberKind::F64;  // "-0" is the float -0.0
            n.d = -0.0;
        } else if (significand <= (std::uint64_t{1} << 63)) {
            n.kind = JsonValue::NumberKind::I64;
            n.i = static_cast<std::int64_t>(0 - significand);
        } else {
            n.kind = JsonValue::NumberKind::F64;
            n.d = -static_cast<double>(significand);
        }
        return n;
    }

    // The fraction and exponent parts, then the value of the whole text.
    Number parse_float_tail(bool positive, std::size_t start, bool zero_so_far) {
        bool zero_significand = zero_so_far;
        if (peek_or_null() == '.') {
            eat();
            bool any = false;
            while (is_digit(peek_or_null())) {
                if (peek() != '0') zero_significand = false;
                eat();
                any = true;
            }
            if (!any) {
                if (at_end()) peek_error("EOF while parsing a value", JsonErrorKind::Eof);
                peek_error("invalid number");
            }
        }
        const int e = peek_or_null();
        if (e == 'e' || e == 'E') {
            eat();
            bool positive_exp = true;
            if (peek_or_null() == '+') {
                eat();
            } else if (peek_or_null() == '-') {
                eat();
                positive_exp = false;
            }
            if (at_end()) error("EOF while parsing a value", JsonErrorKind::Eof);
            const char first = s[i++];
            if (!is_digit(first)) error("invalid number");
            std::int32_t exp = first - '0';
            while (is_digit(peek_or_null())) {
                const int digit = peek() - '0';
                if (exp > (INT32_MAX - digit) / 10) {
                    // An exponent past i32: infinite unless the value is zero
                    // or the exponent negative, which both give zero.
                    if (!zero_significand && positive_exp) error("number out of range");
                    while (is_digit(peek_or_null())) eat();
                    Number n;
                    n.kind = JsonValue::NumberKind::F64;
                    n.d = positive ? 0.0 : -0.0;
                    return n;
                }
                eat();
                exp = exp * 10 + digit;
            }
        }
        Number n;
        n.kind = JsonValue::NumberKind::F64;
        n.d = decimal_value(s.substr(start, i - start));
        if (std::isinf(n.d)) error("number out of range");
        return n;
    }

    // Correctly rounded value of a syntactically valid JSON number text.
    static double decimal_value(std::string_view text) {
        double v = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc()) return v;
        if (res.ec != std::errc::result_out_of_range) fatal("JSON number conversion failed");
        // Out of range: either too small (rounds to zero) or too large. Find
        // the decimal magnitude of the first non-zero digit to tell which.
        const bool negative = !text.empty() && text.front() == '-';
        if (negative) text.remove_prefix(1);
        const std::size_t e = text.find_first_of("eE");
        const std::string_view mantissa = text.substr(0, e);
        long long exp10 = 0;
        if (e != std::string_view::npos) {
            std::string_view es = text.substr(e + 1);
            bool neg = false;
            if (!es.empty() && (es.front() == '+' || es.front() == '-')) {
                neg = es.front() == '-';
                es.remove_prefix(1);
            }
            for (char c : es) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1LL << 40);
            if (neg) exp10 = -exp10;
        }
        const std::size_t dot = mantissa.find('.');
        const std::size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
        long long magnitude = 0;
        for (std::size_t k = 0; k < mantissa.size(); ++k) {
            if (mantissa[k] == '.' || mantissa[k] == '0') continue;
            magnitude = k < int_len ? static_cast<long long>(int_len - k - 1) : -static_cast<long long>(k - int_len);
            break;
        }
        const bool huge = exp10 + magnitude > 0;
        const double r = huge ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -r : r;
    }

    Number read_number_value() {
        // At '-' or a digit.
        const std::size_t start = i;
        if (peek() == '-') {
            eat();
            return parse_number(false, start);
        }
        return parse_number(true, start);
    }

    // ---- values read over

    void ignore_integer() {
        const int c = at_end() ? 0 : static_cast<unsigned char>(s[i++]);
        if (c == '0') {
            if (is_digit(peek_or_null())) peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek_or_null())) eat();
        } else {
            error("invalid number");
        }
        const int n = peek_or_null();
        if (n == '.') {
            ignore_decimal();
        } else if (n == 'e' || n == 'E') {
            ignore_exponent();
        }
    }
    void ignore_decimal() {
        eat();
        bool any = false;
        while (is_digit(peek_or_null())) {
            eat();
            any = true;
        }
        if (!any) peek_error("invalid number");
        const int n = peek_or_null();
        if (n == 'e' || n == 'E') ignore_exponent();
    }
    void ignore_exponent() {
        eat();
        const int sign = peek_or_null();
        if (sign == '+' || sign == '-') eat();
        const int c = at_end() ? 0 : static_cast<unsigned char>(s[i++]);
        if (!is_digit(c)) error("invalid number");
        while (is_digit(peek_or_null())) eat();
    }

    // Reads over one value with an explicit stack of open brackets, so deep
    // nesting costs memory, not call depth.
    void ignore_value() {
        std::vector<char> stack;
        int enclosing = 0;
        for (;;) {
            const int p = ws();
            if (p < 0) eof_value();
            int frame = 0;
            switch (p) {
                case 'n': eat(); parse_ident("ull"); break;
                case 't': eat(); parse_ident("rue"); break;
                case 'f': eat(); parse_ident("alse"); break;
                case '-': eat(); ignore_integer(); break;
                case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9': ignore_integer(); break;
                case '"': eat(); ignore_str(); break;
                case '[':
                case '{':
                    if (enclosing) stack.push_back(static_cast<char>(enclosing));
                    enclosing = 0;
                    eat();
                    frame = p;
                    break;
                default: peek_error("expected value");
            }
            bool accept_comma;
            if (frame) {
                accept_comma = false;
            } else if (enclosing) {
                accept_comma = true;
                frame = enclosing;
                enclosing = 0;
            } else if (!stack.empty()) {
                accept_comma = true;
                frame = stack.back();
                stack.pop_back();
            } else {
                return;
            }
            for (;;) {
                const int q = ws();
                if (q == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
                    eat();
                    if (stack.empty()) return;
                    frame = stack.back();
                    stack.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (q < 0) {
                    peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object",
                               JsonErrorKind::Eof);
                }
                if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            if (frame == '{') {
                const int k = ws();
                if (k == '"') {
                    eat();
                } else if (k < 0) {
                    peek_error("EOF while parsing an object", JsonErrorKind::Eof);
                } else {
                    peek_error("key must be a string");
                }
                ignore_str();
                const int colon = ws();
                if (colon == ':') {
                    eat();
                } else if (colon < 0) {
                    peek_error("EOF while parsing an object", JsonErrorKind::Eof);
                } else {
                    peek_error("expected `:`");
                }
            }
            enclosing = frame;
        }
    }

    // ---- containers: separators shared by the tree and the records

    // Before an array element: false at the closing bracket (not consumed).
    bool next_element(bool& first) {
        int p = ws();
        if (p == ']') return false;
        if (p == ',' && !first) {
            eat();
            p = ws();
        } else if (p >= 0) {
            if (!first) peek_error("expected `,` or `]`");
            first = false;
        } else {
            peek_error("EOF while parsing a list", JsonErrorKind::Eof);
        }
        if (p == ']') peek_error("trailing comma");
        if (p < 0) eof_value();
        return true;
    }

    void end_seq() {
        const int p = ws();
        if (p == ']') {
            eat();
            return;
        }
        if (p == ',') {
            eat();
            if (ws() == ']') peek_error("trailing comma");
            peek_error("trailing characters");
        }
        if (p < 0) peek_error("EOF while parsing a list", JsonErrorKind::Eof);
        peek_error("trailing characters");
    }

    // Before an object key: false at the closing brace (not consumed);
    // otherwise reads the key.
    std::optional<std::string> next_key(bool& first) {
        int p = ws();
        if (p == '}') return std::nullopt;
        if (p == ',' && !first) {
            eat();
            p = ws();
        } else if (p >= 0) {
            if (!first) peek_error("expected `,` or `}`");
            first = false;
        } else {
            peek_error("EOF while parsing an object", JsonErrorKind::Eof);
        }
        if (p == '"') {
            eat();
            return parse_str();
        }
        if (p == '}') peek_error("trailing comma");
        if (p < 0) eof_value();
        peek_error("key must be a string");
    }

    void object_colon() {
        const int p = ws();
        if (p == ':') {
            eat();
            return;
        }
        if (p < 0) peek_error("EOF while parsing an object", JsonErrorKind::Eof);
        peek_error("expected `:`");
    }

    void end_map() {
        const int p = ws();
        if (p == '}') {
            eat();
            return;
        }
        if (p == ',') peek_error("trailing comma");
        if (p < 0) peek_error("EOF while parsing an object", JsonErrorKind::Eof);
        peek_error("trailing characters");
    }

    // ---- tree

    JsonValue parse_value() {
        const int p = ws();
        if (p < 0) eof_value();
        switch (p) {
            case 'n': eat(); parse_ident("ull"); return JsonValue();
            case 't': eat(); parse_ident("rue"); return JsonValue::boolean(true);
            case 'f': eat(); parse_ident("alse"); return JsonValue::boolean(false);
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': return read_number_value().value();
            case '"': eat(); return JsonValue::string(parse_str());
            case '[': {
                enter();
                eat();
                JsonValue::Array items;
                bool first = true;
                while (next_element(first)) items.push_back(parse_value());
                end_seq();
                leave();
                return JsonValue::array(std::move(items));
            }
            case '{': {
                enter();
                eat();
                JsonValue::Object members;
                bool first = true;
                while (auto key = next_key(first)) {
                    object_colon();
                    JsonValue v = parse_value();
                    members.emplace_back(std::move(*key), std::move(v));
                }
                end_map();
                leave();
                return JsonValue::object(std::move(members));
            }
            default: peek_error("expected value");
        }
    }

    // ---- records

    // The value at the cursor does not have the kind the caller wants: read
    // a scalar to describe it (containers are described without reading).
    [[noreturn]] void peek_invalid_type(std::string_view expected) {
        std::string unexpected;
        switch (peek_or_null()) {
            case 'n': eat(); parse_ident("ull"); unexpected = "null"; break;
            case 't': eat(); parse_ident("rue"); unexpected = json_describe_bool(true); break;
            case 'f': eat(); parse_ident("alse"); unexpected = json_describe_bool(false); break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': unexpected = read_number_value().describe(); break;
            case '"': eat(); unexpected = json_describe_string(parse_str()); break;
            case '[': unexpected = "sequence"; break;
            case '{': unexpected = "map"; break;
            default: peek_error("expected value");
        }
        error(json_invalid_type(unexpected, expected), JsonErrorKind::Data);
    }

    Number read_number(std::string_view expected) {
        const int p = ws();
        if (p < 0) eof_value();
        if (p == '-' || is_digit(p)) return read_number_value();
        peek_invalid_type(expected);
    }

    // Runs the body of a record; a record error it raises is positioned
    // after `finish` has looked for the record's end.
    template <class Body, class Finish>
    void record(Body&& body, Finish&& finish) {
        try {
            body();
        } catch (Thrown& t) {
            if (!t.positioned) {
                try {
                    finish();
                } catch (Thrown&) {
                }
                place(t.error, i);
                t.positioned = true;
            }
            throw;
        }
        finish();
    }
};

// ---------------------------------------------------------------------------
// JsonReader

JsonReader::JsonReader(std::string_view text) : impl_(nullptr) { (void)text; }

std::string JsonReader::read_string(std::string_view expected) {
    const int p = impl_->ws();
    if (p < 0) impl_->eof_value();
    if (p == '"') {
        impl_->eat();
        return impl_->parse_str();
    }
    impl_->peek_invalid_type(expected);
}

bool JsonReader::read_bool(std::string_view expected) {
    const int p = impl_->ws();
    if (p < 0) impl_->eof_value();
    if (p == 't') {
        impl_->eat();
        impl_->parse_ident("rue");
        return true;
    }
    if (p == 'f') {
        impl_->eat();
        impl_->parse_ident("alse");
        return false;
    }
    impl_->peek_invalid_type(expected);
}

std::uint64_t JsonReader::read_unsigned(std::string_view expected, std::uint64_t max) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        case JsonValue::NumberKind::U64:
            if (n.u <= max) return n.u;
            impl_->error(json_invalid_value(n.describe(), expected), JsonErrorKind::Data);
        case JsonValue::NumberKind::I64:
            impl_->error(json_invalid_value(n.describe(), expected), JsonErrorKind::Data);
        default:
            impl_->error(json_invalid_type(n.describe(), expected), JsonErrorKind::Data);
    }
}

std::int64_t JsonReader::read_i64(std::string_view expected) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        case JsonValue::NumberKind::U64:
            if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
            impl_->error(json_invalid_value(n.describe(), expected), JsonErrorKind::Data);
        case JsonValue::NumberKind::I64: return n.i;
        default: impl_->error(json_invalid_type(n.describe(), expected), JsonErrorKind::Data);
    }
}

double JsonReader::read_f64(std::string_view expected) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        case JsonValue::NumberKind::U64: return static_cast<double>(n.u);
        case JsonValue::NumberKind::I64: return static_cast<double>(n.i);
        default: return n.d;
    }
}

float JsonReader::read_f32(std::string_view expected) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        case JsonValue::NumberKind::U64: return static_cast<float>(n.u);
        case JsonValue::NumberKind::I64: return static_cast<float>(n.i);
        default: return narrow_to_f32(n.d);
    }
}

bool JsonReader::read_null() {
    if (impl_->ws() != 'n') return false;
    impl_->eat();
    impl_->parse_ident("ull");
    return true;
}

void JsonReader::skip() { impl_->ignore_value(); }

JsonValue JsonReader::read_value() { return impl_->parse_value(); }

void JsonReader::read_seq(std::string_view expected, const std::function<void(JsonReader&, std::size_t)>& element) {
    Impl& r = *impl_;
    const int p = r.ws();
    if (p < 0) r.eof_value();
    if (p != '[') r.peek_invalid_type(expected);
    r.enter();
    r.eat();
    r.record(
        [&] {
            bool first = true;
            for (std::size_t index = 0;; ++index) {
                r.path.push_back({PathSegment::Index, {}, index});
                if (!r.next_element(first)) {
                    r.path.pop_back();
                    break;
                }
                element(*this, index);
                r.path.pop_back();
            }
        },
        [&] { r.end_seq(); });
    r.leave();
}

void JsonReader::read_map(std::string_view expected, const std::function<void(JsonReader&, std::string)>& entry) {
    Impl& r = *impl_;
    const int p = r.ws();
    if (p < 0) r.eof_value();
    if (p != '{') r.peek_invalid_type(expected);
    r.enter();
    r.eat();
    r.record(
        [&] {
            bool first = true;
            for (;;) {
                r.path.push_back({PathSegment::Unknown, {}, 0});
                auto key = r.next_key(first);
                if (!key) {
                    r.path.pop_back();
                    break;
                }
                r.path.back() = {PathSegment::Key, *key, 0};
                r.object_colon();
                entry(*this, std::move(*key));
                r.path.pop_back();
            }
        },
        [&] { r.end_map(); });
    r.leave();
}

void JsonReader::read_struct(std::string_view name, std::initializer_list<JsonField> fields) {
    read_struct(name, std::vector<JsonField>(fields));
}

void JsonReader::read_struct(std::string_view name, const std::vector<JsonField>& fields) {
    Impl& r = *impl_;
    const int p = r.ws();
    if (p < 0) r.eof_value();
    if (p == '[') {
        r.enter();
        r.eat();
        r.record(
            [&] {
                bool first = true;
                for (std::size_t k = 0; k < fields.size(); ++k) {
                    r.path.push_back({PathSegment::Index, {}, k});
                    if (!r.next_element(first)) {
                        r.path.pop_back();
                        r.data_unpositioned(json_invalid_length(
                            k, "struct " + std::string(name) + " with " + std::to_string(fields.size()) +
                                   (fields.size() == 1 ? " element" : " elements")));
                    }
                    fields[k].read(*this);
                    r.path.pop_back();
                }
            },
            [&] { r.end_seq(); });
        r.leave();
        return;
    }
    if (p == '{') {
        r.enter();
        r.eat();
        std::vector<bool> seen(fields.size(), false);
        r.record(
            [&] {
                bool first = true;
                for (;;) {
                    r.path.push_back({PathSegment::Unknown, {}, 0});
                    auto key = r.next_key(first);
                    r.path.pop_back();
                    if (!key) break;
                    std::size_t j = 0;
                    while (j < fields.size() && fields[j].key != *key) ++j;
                    if (j < fields.size() && seen[j]) r.data_unpositioned(json_duplicate_field(*key));
                    r.path.push_back({PathSegment::Key, *key, 0});
                    r.object_colon();
                    if (j == fields.size()) {
                        r.ignore_value();
                    } else {
                        fields[j].read(*this);
                        seen[j] = true;
                    }
                    r.path.pop_back();
                }
                for (std::size_t j = 0; j < fields.size(); ++j) {
                    if (fields[j].required && !seen[j]) r.data_unpositioned(json_missing_field(fields[j].key));
                }
            },
            [&] { r.end_map(); });
        r.leave();
        return;
    }
    r.peek_invalid_type("struct " + std::string(name));
}

void JsonReader::fail_data(std::string message) { impl_->error(std::move(message), JsonErrorKind::Data); }

std::expected<void, JsonError> json_read(std::string_view text, const std::function<void(JsonReader&)>& body) {
    JsonReader::Impl impl(text);
    JsonReader reader(text);
    reader.impl_ = &impl;
    try {
        body(reader);
        if (impl.ws() >= 0) impl.peek_error("trailing characters");
    } catch (Thrown& t) {
        if (!t.positioned) impl.place(t.error, impl.i);
        return std::unexpected(std::move(t.error));
    }
    return {};
}

std::expected<JsonValue, JsonError> parse_json_detailed(std::string_view text) {
    JsonValue out;
    auto st = json_read(text, [&](JsonReader& r) { out = r.read_value(); });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

Result<JsonValue> parse_json(std::string_view text) {
    auto v = parse_json_detailed(text);
    if (!v) return fail(v.error().to_error());
    return std::move(*v);
}

}  // namespace velmor
