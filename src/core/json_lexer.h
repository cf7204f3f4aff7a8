#pragma once
// The byte level of the JSON reader: white space, literals, strings and
// numbers, and every syntax error with its position. The reader
// (core/json.cpp) builds containers, trees and records on top of it. Private
// to core: nothing outside json.cpp/json_lexer.cpp includes this header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmor::json_detail {

// Every syntax error the reader can raise. Each has one message and one
// error kind, both defined in json_syntax_message / json_syntax_kind.
enum class JsonSyntax : std::uint8_t {
    EofValue,
    EofString,
    EofList,
    EofObject,
    ExpectedIdent,
    ExpectedValue,
    ExpectedColon,
    ExpectedCommaOrBracket,
    ExpectedCommaOrBrace,
    KeyNotString,
    TrailingComma,
    TrailingCharacters,
    RecursionLimit,
    InvalidEscape,
    HexEscapeEnd,
    LoneSurrogate,
    InvalidUnicode,
    ControlCharacter,
    InvalidNumber,
    NumberOutOfRange,
};

const char* json_syntax_message(JsonSyntax code);
JsonErrorKind json_syntax_kind(JsonSyntax code);

struct PathSegment {
    enum Kind { Key, Index, Unknown } kind;
    std::string key;
    std::size_t index = 0;
};

// Keys joined by ".", indexes as "[i]", a key that could not be read as "?";
// empty when nothing but unreadable keys (or nothing at all) is known.
std::string path_text(const std::vector<PathSegment>& path);

// The error that ends a reading, unwound to the entry point. A record error
// raised by a record itself (missing field and the like) gets its position
// only after the record's closing bracket has been looked for.
struct Thrown {
    JsonError error;
    bool positioned;
};

// A number as read: the three forms a JsonValue keeps.
struct Number {
    JsonValue::NumberKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;

    std::string describe() const;
    JsonValue value() const;
};

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Nearest f32 of a finite double; values past the largest f32 by at least
// half an ulp become infinite (converting them directly is undefined).
float narrow_to_f32(double v);

class JsonLexer {
public:
    explicit JsonLexer(std::string_view text) : s(text) {}

    std::string_view s;
    std::size_t i = 0;
    std::vector<PathSegment> path;  // reported with every error

    // ---- positions and errors

    void place(JsonError& e, std::size_t at) const;
    [[noreturn]] void raise_at(std::string message, JsonErrorKind kind, std::size_t at) const;
    // Position of the bytes consumed so far.
    [[noreturn]] void error(JsonSyntax code) const;
    // Position including the byte looked at but not consumed.
    [[noreturn]] void peek_error(JsonSyntax code) const;
    [[noreturn]] void eof_value() const { peek_error(JsonSyntax::EofValue); }
    // A record error at the bytes consumed so far.
    [[noreturn]] void data_error(std::string message) const;
    // A record error to be positioned by the record that raised it.
    [[noreturn]] void data_unpositioned(std::string message) const;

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
    // The rest of `null`, `true` or `false` after its first letter.
    void parse_ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (at_end()) error(JsonSyntax::EofValue);
            const char c = s[i++];
            if (c != *p) error(JsonSyntax::ExpectedIdent);
        }
    }

    // ---- strings (called after the opening quote)

    std::string parse_str();
    void ignore_str();

    // ---- numbers (called at '-' or a digit)

    Number read_number_value();
    void ignore_integer();

private:
    std::uint16_t decode_hex_escape();
    int peek_or_eof_string() const;
    void parse_unicode_escape(std::string& out);
    void parse_escape(std::string& out);
    void skip_to_escape();
    Number parse_number(bool positive, std::size_t start);
    Number parse_float_tail(bool positive, std::size_t start, bool zero_so_far);
    static double decimal_value(std::string_view text);
    void ignore_decimal();
    void ignore_exponent();
};

}  // namespace velmor::json_detail
