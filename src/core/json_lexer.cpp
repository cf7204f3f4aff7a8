// The byte level of the JSON reader: literals, strings, numbers and the one
// table of syntax-error messages.
#include "core/json_lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.h"

namespace velmor::json_detail {

namespace {

// One row of the syntax table: the message text, and whether the error counts as an unexpected end
// of input (Eof) or as malformed input (Syntax).
struct SyntaxEntry {
    const char* message;
    JsonErrorKind kind;
};

// Indexed by JsonSyntax; the one place each syntax message is written.
constexpr SyntaxEntry kSyntax[] = {
    {"EOF while parsing a value", JsonErrorKind::Eof},
    {"EOF while parsing a string", JsonErrorKind::Eof},
    {"EOF while parsing a list", JsonErrorKind::Eof},
    {"EOF while parsing an object", JsonErrorKind::Eof},
    {"expected ident", JsonErrorKind::Syntax},
    {"expected value", JsonErrorKind::Syntax},
    {"expected `:`", JsonErrorKind::Syntax},
    {"expected `,` or `]`", JsonErrorKind::Syntax},
    {"expected `,` or `}`", JsonErrorKind::Syntax},
    {"key must be a string", JsonErrorKind::Syntax},
    {"trailing comma", JsonErrorKind::Syntax},
    {"trailing characters", JsonErrorKind::Syntax},
    {"recursion limit exceeded", JsonErrorKind::Syntax},
    {"invalid escape", JsonErrorKind::Syntax},
    {"unexpected end of hex escape", JsonErrorKind::Syntax},
    {"lone leading surrogate in hex escape", JsonErrorKind::Syntax},
    {"invalid unicode code point", JsonErrorKind::Syntax},
    {"control character (\\u0000-\\u001F) found while parsing a string", JsonErrorKind::Syntax},
    {"invalid number", JsonErrorKind::Syntax},
    {"number out of range", JsonErrorKind::Syntax},
};
// Ties the table's length to the enum, given that NumberOutOfRange stays the last enumerator; rows
// must also stay in enum order, which this check cannot see.
static_assert(std::size(kSyntax) == static_cast<std::size_t>(JsonSyntax::NumberOutOfRange) + 1);

// Value of one hexadecimal digit in either case, or -1 for any other byte; for example 'b' and 'B'
// both give 11.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The enumerator's numeric value is the row index, so both lookups read the same row for a given
// code.
const char* json_syntax_message(JsonSyntax code) { return kSyntax[static_cast<std::size_t>(code)].message; }
JsonErrorKind json_syntax_kind(JsonSyntax code) { return kSyntax[static_cast<std::size_t>(code)].kind; }

// Example: segments Key "messages", Index 0, Key "content" give "messages[0].content". An index
// attaches directly to whatever precedes it, and every other segment is preceded by the separator,
// which is empty only before the first segment. A path of only Unknown segments gives the empty
// string, so the error text then shows no path.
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

// The builder is chosen by the number's form, so "-0", which is stored as F64, is described as a
// float and not as an integer.
std::string Number::describe() const {
    switch (kind) {
        case JsonValue::NumberKind::U64: return json_describe_unsigned(u);
        case JsonValue::NumberKind::I64: return json_describe_signed(i);
        default: return json_describe_float(d);
    }
}

// parse_number gives I64 only to negative integers, so the U64/I64 split read from the text
// carries over into the tree unchanged.
JsonValue Number::value() const {
    switch (kind) {
        case JsonValue::NumberKind::U64: return JsonValue::u64(u);
        case JsonValue::NumberKind::I64: return JsonValue::i64(i);
        default: return JsonValue::f64(d);
    }
}

float narrow_to_f32(double v) {
    constexpr double kLimit = 340282356779733661637539395458142568448.0;  // FLT_MAX + 2^103
    // Infinities and NaN skip the check and go straight to the cast. Finite values below the limit
    // are converted by the cast with the usual rounding.
    if (std::isfinite(v) && std::fabs(v) >= kLimit) {
        return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

// ---------------------------------------------------------------------------
// Positions and errors

void JsonLexer::place(JsonError& e, std::size_t at) const {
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

void JsonLexer::raise_at(std::string message, JsonErrorKind kind, std::size_t at) const {
    // The path is turned into text when the error is raised, so later pushes and pops on the path
    // stack cannot alter it. positioned is true because place() sets the position right here.
    Thrown t{JsonError{std::move(message), kind, 0, 0, path_text(path)}, true};
    place(t.error, at);
    throw t;
}

void JsonLexer::error(JsonSyntax code) const { raise_at(json_syntax_message(code), json_syntax_kind(code), i); }

void JsonLexer::peek_error(JsonSyntax code) const {
    // Counts the byte under the cursor as consumed, clamped to the text's length, so an error at
    // the end of input still reports a column inside the text. Example: for the text "1." the
    // cursor is at 2 and the position stays 2.
    raise_at(json_syntax_message(code), json_syntax_kind(code), std::min(s.size(), i + 1));
}

void JsonLexer::data_error(std::string message) const { raise_at(std::move(message), JsonErrorKind::Data, i); }

void JsonLexer::data_unpositioned(std::string message) const {
    // Line and column stay 0 and positioned is false, so the catcher can tell that the error still
    // needs a position.
    throw Thrown{JsonError{std::move(message), JsonErrorKind::Data, 0, 0, path_text(path)}, false};
}

// ---------------------------------------------------------------------------
// Strings

std::uint16_t JsonLexer::decode_hex_escape() {
    // With fewer than four bytes left, the cursor moves to the end so the error reads as an
    // unterminated string rather than a bad escape.
    if (s.size() - i < 4) {
        i = s.size();
        error(JsonSyntax::EofString);
    }
    int v = 0;
    bool ok = true;
    // All four bytes are consumed before a bad digit is reported, so the error position lies after
    // the whole escape.
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(s[i + k]));
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
    }
    i += 4;
    if (!ok) error(JsonSyntax::InvalidEscape);
    return static_cast<std::uint16_t>(v);
}

int JsonLexer::peek_or_eof_string() const {
    if (at_end()) error(JsonSyntax::EofString);
    return static_cast<unsigned char>(s[i]);
}

void JsonLexer::parse_unicode_escape(std::string& out) {
    std::uint32_t n = decode_hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) error(JsonSyntax::LoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        utf8_append(out, n);
        return;
    }
    const std::uint32_t n1 = n;
    if (peek_or_eof_string() != '\\') {
        // The offending byte is consumed before raising, so the reported column includes it.
        eat();
        error(JsonSyntax::HexEscapeEnd);
    }
    eat();
    if (peek_or_eof_string() != 'u') {
        eat();
        error(JsonSyntax::HexEscapeEnd);
    }
    eat();
    const std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error(JsonSyntax::LoneSurrogate);
    utf8_append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

void JsonLexer::parse_escape(std::string& out) {
    if (at_end()) error(JsonSyntax::EofString);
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
        default: error(JsonSyntax::InvalidEscape);
    }
}

void JsonLexer::skip_to_escape() {
    while (!at_end()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Stops at the closing quote, a backslash or a raw control byte. Bytes 0x80 and above
        // pass, so multi-byte UTF-8 is copied in whole runs.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
    }
}

// After the opening quote. The text must be valid UTF-8; an invalid byte
// is reported once the closing quote has been read.
std::string JsonLexer::parse_str() {
    std::string out;
    std::size_t start = i;
    for (;;) {
        skip_to_escape();
        if (at_end()) error(JsonSyntax::EofString);
        const char c = s[i];
        if (c == '"') {
            // Each unescaped run is appended as one slice from start to the cursor, not byte by
            // byte.
            out.append(s.substr(start, i - start));
            ++i;
            // Validation runs once over the decoded string, and its error is placed just past the
            // closing quote.
            if (!utf8_valid(out)) error(JsonSyntax::InvalidUnicode);
            return out;
        }
        if (c == '\\') {
            out.append(s.substr(start, i - start));
            ++i;
            parse_escape(out);
            start = i;
        } else {
            // The control byte is consumed first, so the reported column points past it.
            ++i;
            error(JsonSyntax::ControlCharacter);
        }
    }
}

// After the opening quote, for a value that is read over: escapes and
// control characters are checked, the text's encoding is not.
void JsonLexer::ignore_str() {
    for (;;) {
        skip_to_escape();
        if (at_end()) error(JsonSyntax::EofString);
        const char c = s[i];
        if (c == '"') {
            ++i;
            return;
        }
        if (c == '\\') {
            ++i;
            if (at_end()) error(JsonSyntax::EofString);
            const char e = s[i++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': decode_hex_escape(); break;
                default: error(JsonSyntax::InvalidEscape);
            }
        } else {
            error(JsonSyntax::ControlCharacter);
        }
    }
}

// ---------------------------------------------------------------------------
// Numbers

// Called after an optional '-' has been consumed; `start` is where the
// number's text begins (at the '-').
Number JsonLexer::parse_number(bool positive, std::size_t start) {
    if (at_end()) error(JsonSyntax::EofValue);
    const char c = s[i++];
    // Integer digits accumulate in significand while they fit u64. The test before each digit
    // keeps significand * 10 + digit from wrapping: 18446744073709551615 fits, and any further
    // digit moves to the float path.
    std::uint64_t significand = 0;
    if (c == '0') {
        // A leading zero may not be followed by another digit; the error position includes that
        // second digit.
        if (is_digit(peek_or_null())) peek_error(JsonSyntax::InvalidNumber);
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
        error(JsonSyntax::InvalidNumber);
    }
    const int next = peek_or_null();
    // A fraction or an exponent makes the number a float. The last argument tells parse_float_tail
    // that the integer part was zero.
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
Number JsonLexer::parse_float_tail(bool positive, std::size_t start, bool zero_so_far) {
    // zero_significand stays true only while every digit seen is 0. It decides below whether an
    // overflowing exponent gives zero or an error.
    bool zero_significand = zero_so_far;
    if (peek_or_null() == '.') {
        eat();
        bool any = false;
        while (is_digit(peek_or_null())) {
            if (peek() != '0') zero_significand = false;
            eat();
            any = true;
        }
        // A point with no digits after it is an EOF error at the end of input and an invalid
        // number otherwise; both positions include the byte looked at.
        if (!any) {
            if (at_end()) peek_error(JsonSyntax::EofValue);
            peek_error(JsonSyntax::InvalidNumber);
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
        // After the e and an optional sign, at least one digit is required.
        if (at_end()) error(JsonSyntax::EofValue);
        const char first = s[i++];
        if (!is_digit(first)) error(JsonSyntax::InvalidNumber);
        std::int32_t exp = first - '0';
        while (is_digit(peek_or_null())) {
            const int digit = peek() - '0';
            if (exp > (INT32_MAX - digit) / 10) {
                // An exponent past i32: infinite unless the value is zero
                // or the exponent negative, which both give zero.
                if (!zero_significand && positive_exp) error(JsonSyntax::NumberOutOfRange);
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
    // The whole text, sign included, is converted at once so that it is correctly rounded. A
    // finite text too large for a double becomes an out-of-range error.
    n.d = decimal_value(s.substr(start, i - start));
    if (std::isinf(n.d)) error(JsonSyntax::NumberOutOfRange);
    return n;
}

// Correctly rounded value of a syntactically valid JSON number text.
double JsonLexer::decimal_value(std::string_view text) {
    double v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc()) return v;
    // Only a range error is expected, because the text has already passed the syntax checks; any
    // other failure stops the program.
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
        // Exponent digits accumulate with a cap of 2^40, so even a very long exponent cannot
        // overflow a long long.
        for (char c : es) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1LL << 40);
        if (neg) exp10 = -exp10;
    }
    const std::size_t dot = mantissa.find('.');
    const std::size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
    long long magnitude = 0;
    for (std::size_t k = 0; k < mantissa.size(); ++k) {
        if (mantissa[k] == '.' || mantissa[k] == '0') continue;
        // magnitude is the power of ten of the first non-zero digit: in "0.005" it is -3, and in
        // "120" it is 2.
        magnitude = k < int_len ? static_cast<long long>(int_len - k - 1) : -static_cast<long long>(k - int_len);
        break;
    }
    // The value is about 10^(exp10 + magnitude), so a positive sum means overflow and anything
    // else means underflow. Example: 1e400 gives 400, which is infinity; 0.001e-330 gives -333,
    // which is zero.
    const bool huge = exp10 + magnitude > 0;
    const double r = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -r : r;
}

Number JsonLexer::read_number_value() {
    // At '-' or a digit.
    const std::size_t start = i;
    // Precondition: the cursor is at '-' or a digit, so start marks the first byte of the number's
    // text.
    if (peek() == '-') {
        eat();
        return parse_number(false, start);
    }
    return parse_number(true, start);
}

// ---------------------------------------------------------------------------
// Numbers read over

void JsonLexer::ignore_integer() {
    // Follows parse_number's grammar without building a value, so there is no u64 limit and no
    // out-of-range error. At the end of input it reports an invalid number rather than EOF.
    const int c = at_end() ? 0 : static_cast<unsigned char>(s[i++]);
    if (c == '0') {
        if (is_digit(peek_or_null())) peek_error(JsonSyntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek_or_null())) eat();
    } else {
        error(JsonSyntax::InvalidNumber);
    }
    const int n = peek_or_null();
    if (n == '.') {
        ignore_decimal();
    } else if (n == 'e' || n == 'E') {
        ignore_exponent();
    }
}
void JsonLexer::ignore_decimal() {
    // Called at the '.', which it consumes; at least one digit must follow.
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
        eat();
        any = true;
    }
    if (!any) peek_error(JsonSyntax::InvalidNumber);
    const int n = peek_or_null();
    if (n == 'e' || n == 'E') ignore_exponent();
}
void JsonLexer::ignore_exponent() {
    // Called at the 'e' or 'E', which it consumes, followed by an optional sign and at least one
    // digit.
    eat();
    const int sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    const int c = at_end() ? 0 : static_cast<unsigned char>(s[i++]);
    if (!is_digit(c)) error(JsonSyntax::InvalidNumber);
    while (is_digit(peek_or_null())) eat();
}

}  // namespace velmor::json_detail
