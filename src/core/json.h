#pragma once
// The project's one JSON reader and writer.
//
// Reader: strict RFC 8259 over bytes (no BOM, no comments, no NaN, strings must
// be valid UTF-8 without raw control characters, nesting limited to 128
// levels). Every error carries the position where it was raised, as
// " at line L column C": L counts from 1, C is the number of bytes consumed on
// the current line when the error is raised (0 at the start of a line).
//
// Two ways to read:
//  - parse_json: a whole document into a JsonValue tree (configuration files,
//    SafeTensors headers, vocabularies).
//  - json_read: a pull reader for typed records. The callback reads the value
//    with JsonReader's typed operations; the first error ends the reading at
//    once (it unwinds the callback) and json_read returns it. Record errors
//    ("missing field", "invalid type", ...) carry the path of the value they
//    concern ("messages[0].content") as well as the position.
//
// Writer: compact JSON; strings escaped as \" \\ \n \r \t \b \f and other
// control characters as \u00xx, everything else as raw UTF-8.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace velmor {

// ---------------------------------------------------------------------------
// Errors

enum class JsonErrorKind {
    Syntax,  // malformed JSON (includes trailing characters, recursion limit)
    Eof,     // the input ended inside a value
    Data,    // well-formed JSON that does not fit the record being read
};

struct JsonError {
    std::string message;    // e.g. "missing field `messages`", without path or position
    JsonErrorKind kind = JsonErrorKind::Syntax;
    std::size_t line = 0;   // 0: no position (errors found in an already parsed JsonValue)
    std::size_t column = 0;
    std::string path;       // path of the value the error concerns; empty at the top level

    bool is_data() const { return kind == JsonErrorKind::Data; }
    // "path: message at line L column C" (path part only when there is a path,
    // position part only when line > 0).
    std::string text() const;
    Error to_error() const { return Error(text()); }
};

// Builders of the record-error messages, shared by every typed reader (the
// pull reader below, and readers that walk a parsed JsonValue).
//   json_invalid_type("integer `5`", "a string") -> "invalid type: integer `5`, expected a string"
std::string json_invalid_type(std::string_view unexpected, std::string_view expected);
std::string json_invalid_value(std::string_view unexpected, std::string_view expected);
std::string json_invalid_length(std::size_t length, std::string_view expected);
std::string json_missing_field(std::string_view field);    // "missing field `x`"
std::string json_duplicate_field(std::string_view field);  // "duplicate field `x`"

// Descriptions of an unexpected value inside the messages above.
std::string json_describe_unsigned(std::uint64_t v);  // integer `5`
std::string json_describe_signed(std::int64_t v);     // integer `-1`
std::string json_describe_float(double v);            // floating point `1.5` (always with a point: `1.0`)
std::string json_describe_string(std::string_view s); // string "abc" (debug-quoted)
std::string json_describe_bool(bool v);               // boolean `true`
// "null", "map" and "sequence" need no builder.

// ---------------------------------------------------------------------------
// Document tree

class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    // Numbers keep the reader's three forms: a non-negative integer that fits
    // u64, a negative integer that fits i64, and anything else as f64 (note:
    // "-0" reads as the float -0.0).
    enum class NumberKind : std::uint8_t { U64, I64, F64 };
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    // Members in document order; a key that occurs twice is kept twice. Use
    // find() (last occurrence wins) or members() as the caller's rules need.
    using Object = std::vector<Member>;

    JsonValue() = default;  // null
    static JsonValue null() { return JsonValue(); }
    static JsonValue boolean(bool b);
    static JsonValue u64(std::uint64_t v);
    static JsonValue i64(std::int64_t v);  // non-negative values are stored as U64
    static JsonValue f64(double v);
    static JsonValue string(std::string s);
    static JsonValue array(Array items = {});
    static JsonValue object(Object members = {});

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const { return kind() == Kind::Number; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    NumberKind number_kind() const;  // only for numbers (fatal stop otherwise)

    // Typed access; each is a fatal stop when the value has another kind.
    bool as_bool() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Checked conversions: nullopt when the value is not of that form.
    std::optional<std::uint64_t> get_u64() const;  // NumberKind::U64 only
    std::optional<std::int64_t> get_i64() const;   // U64 up to i64 max, or I64
    std::optional<double> get_f64() const;         // any number, converted to f64

    // Member lookup in an object: the last member with that key (later
    // occurrences replace earlier ones), or nullptr. nullptr for non-objects.
    const JsonValue* find(std::string_view key) const;
    // RFC 6901 JSON Pointer ("" is the value itself; "/a/0" is element 0 of
    // member "a"; "~1" stands for "/" and "~0" for "~"; array indexes are
    // decimal without "+" or leading zeros). nullptr when it leads nowhere.
    const JsonValue* pointer(std::string_view ptr) const;

    // Building: sets member `key` of an object (replacing every member with
    // that key). Fatal stop for non-objects.
    JsonValue& set(std::string key, JsonValue value);
    // Appends to an array. Fatal stop for non-arrays.
    JsonValue& push(JsonValue value);

    // How this value reads in a record error: null, boolean `true`,
    // integer `5`, floating point `1.5`, string "abc", sequence, map.
    std::string describe() const;

    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// Parses one document: a value followed by nothing but white space.
std::expected<JsonValue, JsonError> parse_json_detailed(std::string_view text);
// The same, with the error as an Error value (its message is JsonError::text()).
Result<JsonValue> parse_json(std::string_view text);

// ---------------------------------------------------------------------------
// Pull reader for typed records

class JsonReader;

// One field of a record read by JsonReader::read_struct. `read` reads the
// field's value (for an optional field it first tries read_null()).
struct JsonField {
    std::string_view key;  // the JSON key, matched exactly
    bool required = true;  // a missing required field is "missing field `key`"
    std::function<void(JsonReader&)> read;
};

class JsonReader {
public:
    // Scalars. Each reads the next value; a value of another JSON kind is
    // "invalid type: U, expected E" with E = `expected`.
    std::string read_string(std::string_view expected = "a string");
    bool read_bool(std::string_view expected = "a boolean");
    // Non-negative integer up to `max`. A negative integer, or one above max,
    // is "invalid value"; a float is "invalid type".
    std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
    std::uint64_t read_u64(std::string_view expected = "u64") { return read_unsigned(expected, UINT64_MAX); }
    std::uint32_t read_u32(std::string_view expected = "u32") {
        return static_cast<std::uint32_t>(read_unsigned(expected, UINT32_MAX));
    }
    std::uint64_t read_usize(std::string_view expected = "usize") { return read_unsigned(expected, SIZE_MAX); }
    std::int64_t read_i64(std::string_view expected = "i64");
    // Any number, converted to the nearest value of the type.
    double read_f64(std::string_view expected = "f64");
    float read_f32(std::string_view expected = "f32");

    // For optional values: when the next value is `null`, consumes it and
    // returns true; otherwise consumes nothing and returns false.
    bool read_null();
    // Reads over one value of any kind (full syntax check, no nesting limit,
    // no recursion) and drops it.
    void skip();
    // The next value as a tree.
    JsonValue read_value();

    // An array of any length: calls element(reader, index) for each element,
    // which must read exactly that element. A non-array is an invalid type
    // naming `expected`.
    void read_seq(std::string_view expected, const std::function<void(JsonReader&, std::size_t)>& element);
    // An object of any keys: calls entry(reader, key) for each member in
    // document order, which must read the member's value.
    void read_map(std::string_view expected, const std::function<void(JsonReader&, std::string)>& entry);
    // A record named `name` ("ChatRequest"): either an object (fields by key,
    // unknown keys skipped, a field key twice is "duplicate field", missing
    // required fields reported in declaration order after the closing brace)
    // or an array of the field values in declaration order (too few is
    // "invalid length N, expected struct NAME with K elements", too many is a
    // syntax error). Anything else is "invalid type: U, expected struct NAME".
    void read_struct(std::string_view name, std::initializer_list<JsonField> fields);
    void read_struct(std::string_view name, const std::vector<JsonField>& fields);

    // Ends the reading with a record error of the caller's own (for example a
    // value out of the caller's range), at the current position and path.
    [[noreturn]] void fail_data(std::string message);

private:
    friend std::expected<void, JsonError> json_read(std::string_view, const std::function<void(JsonReader&)>&);
    explicit JsonReader(std::string_view text);
    struct Impl;
    Impl* impl_;
};

// Reads `text` as one value with `body`, then requires that only white space
// follows. Returns the first error (syntax or record error).
std::expected<void, JsonError> json_read(std::string_view text, const std::function<void(JsonReader&)>& body);

// ---------------------------------------------------------------------------
// Writer

// Appends `s` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);

struct JsonWriteOptions {
    // Object members in ascending byte order of their keys (for a key that
    // occurs twice only the last member is written) instead of stored order.
    bool sort_keys = true;
};
// Compact JSON (no spaces or line breaks). Integers in decimal; floats in
// their shortest round-trip form (1.0, 0.5, 1e16, 1e-7); non-finite floats
// as null.
std::string write_json(const JsonValue& value, JsonWriteOptions options = {});
void append_json(std::string& out, const JsonValue& value, JsonWriteOptions options = {});

}  // namespace velmor
