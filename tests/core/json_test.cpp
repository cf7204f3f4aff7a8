/*
 * Exercises the JSON layer in two ways. parse_json and parse_json_detailed build a JsonValue tree,
 * tagging each number as U64, I64 or F64 and reporting errors with line and column, and pointer,
 * write_json and describe work on that tree. json_read instead drives a JsonReader through caller
 * callbacks; the Request and Message records here, read by read_struct either as objects or as
 * positional arrays, show how record errors get a path prefix and a data or syntax class. Values
 * nested 128 deep fail on either path, while skipped record fields have no limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

using namespace velmor;

namespace {

// Returns "OK" or the error's text(), which already ends with the line and column.
std::string parse_error(std::string_view text) {
    auto v = parse_json_detailed(text);
    if (v) return "OK";
    return v.error().text();
}

// A record pair shaped like the chat request, to exercise the record reader.
struct Message {
    std::string role, content;
};
// Optional fields stay empty when absent or null; only messages is required.
struct Request {
    std::vector<Message> messages;
    std::optional<std::uint64_t> max_tokens;
    std::optional<float> temperature;
    std::optional<std::uint64_t> top_k;
    std::optional<float> repeat_penalty;
    std::optional<std::uint64_t> seed;
};

// Both fields are required; the struct name appears in type and length errors, as in "expected
// struct ChatMessage with 2 elements".
void read_message(JsonReader& r, Message& m) {
    r.read_struct("ChatMessage", {
                                     {"role", true, [&](JsonReader& r) { m.role = r.read_string(); }},
                                     {"content", true, [&](JsonReader& r) { m.content = r.read_string(); }},
                                 });
}

std::expected<Request, JsonError> read_request(std::string_view body) {
    Request req;
    // Each helper makes a field reader bound to one slot by reference; it resets first, so an
    // explicit null leaves the slot empty, and req outlives every use because json_read has
    // finished before the return.
    auto opt_u64 = [](std::optional<std::uint64_t>& slot) {
        return [&slot](JsonReader& r) {
            slot.reset();
            if (!r.read_null()) slot = r.read_u64();
        };
    };
    auto opt_f32 = [](std::optional<float>& slot) {
        return [&slot](JsonReader& r) {
            slot.reset();
            if (!r.read_null()) slot = r.read_f32();
        };
    };
    auto st = json_read(body, [&](JsonReader& r) {
        r.read_struct("ChatRequest",
                      {
                          {"messages", true,
                           [&](JsonReader& r) {
                               req.messages.clear();
                               // The index argument is unused here; the reader itself puts it into
                               // error paths, as in messages[0].
                               r.read_seq("a sequence", [&](JsonReader& r, std::size_t) {
                                   req.messages.emplace_back();
                                   read_message(r, req.messages.back());
                               });
                           }},
                          {"max_tokens", false, opt_u64(req.max_tokens)},
                          {"temperature", false, opt_f32(req.temperature)},
                          {"top_k", false, opt_u64(req.top_k)},
                          {"repeat_penalty", false, opt_f32(req.repeat_penalty)},
                          {"seed", false, opt_u64(req.seed)},
                      });
    });
    // json_read reports only the first error, and it is handed on unchanged.
    if (!st) return std::unexpected(st.error());
    return req;
}

std::string request_error(std::string_view body) {
    auto r = read_request(body);
    if (r) return "OK";
    // Data errors come from a value of the wrong type, range or length, syntax errors from
    // malformed text, so the prefix shows which check failed.
    return std::string(r.error().is_data() ? "data: " : "syntax: ") + r.error().text();
}

}  // namespace

TEST(JsonParse, Values) {
    auto v = parse_json(R"( {"a": [1, -2, 3.5, true, false, null, "x\u00e9\ud83d\ude00"], "b": {}} )");
    ASSERT_TRUE(v) << v.error().long_form();
    const JsonValue& a = *v->find("a");
    ASSERT_EQ(a.as_array().size(), 7u);
    // Non-negative integers are U64, negative ones I64, and anything with a point or exponent F64.
    EXPECT_EQ(a.as_array()[0].number_kind(), JsonValue::NumberKind::U64);
    EXPECT_EQ(*a.as_array()[0].get_u64(), 1u);
    EXPECT_EQ(a.as_array()[1].number_kind(), JsonValue::NumberKind::I64);
    EXPECT_EQ(*a.as_array()[1].get_i64(), -2);
    EXPECT_EQ(a.as_array()[2].number_kind(), JsonValue::NumberKind::F64);
    EXPECT_EQ(*a.as_array()[2].get_f64(), 3.5);
    EXPECT_TRUE(a.as_array()[3].as_bool());
    EXPECT_FALSE(a.as_array()[4].as_bool());
    EXPECT_TRUE(a.as_array()[5].is_null());
    EXPECT_EQ(a.as_array()[6].as_string(), "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(v->find("b")->is_object());
    EXPECT_EQ(v->find("c"), nullptr);
}

// An integer outside the u64 and i64 ranges falls back to F64, "-0" becomes F64 so the sign
// survives, and underflow gives a signed zero rather than an error.
TEST(JsonParse, Numbers) {
    struct Case {
        const char* text;
        JsonValue expected;
    } cases[] = {
        {"0", JsonValue::u64(0)},
        {"18446744073709551615", JsonValue::u64(UINT64_MAX)},
        {"18446744073709551616", JsonValue::f64(18446744073709551616.0)},
        {"-9223372036854775808", JsonValue::i64(INT64_MIN)},
        {"-9223372036854775809", JsonValue::f64(-9223372036854775809.0)},
        {"-0", JsonValue::f64(-0.0)},
        {"1e2", JsonValue::f64(100.0)},
        {"1E+2", JsonValue::f64(100.0)},
        {"2.5e-3", JsonValue::f64(0.0025)},
        {"0.1", JsonValue::f64(0.1)},
        {"1e-400", JsonValue::f64(0.0)},
        {"-1e-400", JsonValue::f64(-0.0)},
        {"1e-99999999999", JsonValue::f64(0.0)},
        {"0e99999999999", JsonValue::f64(0.0)},
        {"123456789012345678901234567890", JsonValue::f64(1.2345678901234568e29)},
        {"1.7976931348623157e308", JsonValue::f64(1.7976931348623157e308)},
        {"4.9e-324", JsonValue::f64(4.9e-324)},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().long_form();
        EXPECT_EQ(*v, c.expected) << c.text;
        if (c.expected.number_kind() == JsonValue::NumberKind::F64) {
            // -0.0 == 0.0 holds, so signbit is needed to check the zero's sign.
            EXPECT_EQ(std::signbit(*v->get_f64()), std::signbit(*c.expected.get_f64())) << c.text;
        }
    }
}

TEST(JsonParse, SyntaxErrors) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte order mark
        {"x", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"1e309", "number out of range at line 1 column 5"},
        {"-1e309", "number out of range at line 1 column 6"},
        {"1e99999999999", "number out of range at line 1 column 11"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"/* c */ 1", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;

    // Truncated input is classed Eof and malformed input Syntax; parse_json reports the same
    // message through long_form.
    auto e = parse_json_detailed("[1,");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, JsonErrorKind::Eof);
    EXPECT_EQ(parse_json_detailed("[1,]").error().kind, JsonErrorKind::Syntax);
    auto r = parse_json("[");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().long_form(), "EOF while parsing a list at line 1 column 1");
}

TEST(JsonParse, RecursionLimit) {
    // 127 nested arrays parse; the 128th opening bracket, at column 128, fails.
    EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "OK");
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int k = 0; k < 200; ++k) objects += "{\"a\":";
    // Each level here is 5 characters, so the 128th brace is at 127 × 5 + 1 = 636.
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
    // Very deep input fails at the limit without exhausting the stack.
    EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

// All three members are kept in order and find returns the later "a"; the default sorted writer
// emits each key once with its later value, while the unsorted writer gives all three.
TEST(JsonParse, DuplicateKeysKeptInOrder) {
    auto v = parse_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->as_object().size(), 3u);
    EXPECT_EQ(v->as_object()[0].first, "a");
    EXPECT_EQ(*v->find("a")->get_u64(), 3u);  // the later one wins on lookup
    EXPECT_EQ(write_json(*v), R"({"a":3,"b":2})");
    EXPECT_EQ(write_json(*v, {.sort_keys = false}), R"({"a":1,"b":2,"a":3})");
}

// A pointer must be empty, for the root, or start with /; inside a token ~1 stands for / and ~0
// for ~, an empty token matches the empty key, and array indices must be plain decimal digits
// without sign or leading zero and within range.
TEST(JsonPointer, Lookup) {
    auto v = parse_json(R"({"text_encoder": ["transformers", "CLIPTextModel"], "a/b": 1, "m~n": 2,
                           "": {"": 3}, "x": {"y": [10, 20]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pointer(""), &*v);
    EXPECT_EQ(v->pointer("/text_encoder/1")->as_string(), "CLIPTextModel");
    EXPECT_EQ(v->pointer("/text_encoder/2"), nullptr);
    EXPECT_EQ(v->pointer("/text_encoder/01"), nullptr);
    EXPECT_EQ(v->pointer("/text_encoder/+1"), nullptr);
    EXPECT_EQ(v->pointer("/text_encoder/-1"), nullptr);
    EXPECT_EQ(v->pointer("/text_encoder/"), nullptr);
    EXPECT_EQ(*v->pointer("/a~1b")->get_u64(), 1u);
    EXPECT_EQ(*v->pointer("/m~0n")->get_u64(), 2u);
    EXPECT_EQ(*v->pointer("//")->get_u64(), 3u);
    EXPECT_EQ(*v->pointer("/x/y/0")->get_u64(), 10u);
    EXPECT_EQ(v->pointer("/x/y/0/z"), nullptr);
    EXPECT_EQ(v->pointer("x"), nullptr);
    EXPECT_EQ(v->pointer("/missing"), nullptr);
}

TEST(JsonWriter, Strings) {
    EXPECT_EQ(json_quote("plain"), "\"plain\"");
    EXPECT_EQ(json_quote("q\"b\\n\nr\rt\tb\bf\f"), "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\"");
    EXPECT_EQ(json_quote(std::string("\0\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
    EXPECT_EQ(json_quote("\x1b"), "\"\\u001b\"");
    EXPECT_EQ(json_quote("\xC3\xA9 \xE2\x80\xA8 /"), "\"\xC3\xA9 \xE2\x80\xA8 /\"");  // raw UTF-8, no \/ escape
}

// A default JsonValue writes as null. Keys are sorted unless sort_keys is false, which keeps
// insertion order.
TEST(JsonWriter, Payloads) {
    JsonValue delta = JsonValue::object();
    delta.set("content", JsonValue::string("Hi \"there\"\n"));
    JsonValue choice = JsonValue::object();
    choice.set("finish_reason", JsonValue());
    choice.set("delta", delta);
    JsonValue root = JsonValue::object();
    root.set("choices", JsonValue::array({choice}));
    EXPECT_EQ(write_json(root), R"({"choices":[{"delta":{"content":"Hi \"there\"\n"},"finish_reason":null}]})");

    JsonValue progress = JsonValue::object();
    progress.set("total", JsonValue::u64(12));
    progress.set("done", JsonValue::u64(3));
    EXPECT_EQ(write_json(progress), R"({"done":3,"total":12})");
    EXPECT_EQ(write_json(progress, {.sort_keys = false}), R"({"total":12,"done":3})");
}

// Floats always show a point or an exponent: plain from 1e-5 up to below 1e16, otherwise an
// exponent with no plus sign. NaN and infinities have no JSON form and are written as null.
TEST(JsonWriter, Numbers) {
    struct Case {
        JsonValue v;
        const char* text;
    } cases[] = {
        {JsonValue::u64(UINT64_MAX), "18446744073709551615"},
        {JsonValue::i64(-5), "-5"},
        {JsonValue::f64(1.0), "1.0"},
        {JsonValue::f64(0.5), "0.5"},
        {JsonValue::f64(-0.0), "-0.0"},
        {JsonValue::f64(1e15), "1000000000000000.0"},
        {JsonValue::f64(1e16), "1e16"},
        {JsonValue::f64(1.5e17), "1.5e17"},
        {JsonValue::f64(0.0001), "0.0001"},
        {JsonValue::f64(0.00001), "0.00001"},
        {JsonValue::f64(0.000001), "1e-6"},
        {JsonValue::f64(1.25e-7), "1.25e-7"},
        {JsonValue::f64(123.456), "123.456"},
        {JsonValue::f64(NAN), "null"},
        {JsonValue::f64(INFINITY), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(c.v), c.text);
    // Written text reads back as the same value.
    for (double d : {0.1, 1e300, 5e-324, 2.0 / 3.0, 1e21}) {
        auto back = parse_json(write_json(JsonValue::f64(d)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back->get_f64(), d);
    }
}

// describe gives the phrase used in reader errors; floats keep a ".0" or an exponent, so 2.0 reads
// differently from the integer 2, and the json_* helpers assemble the messages seen in the record
// tests.
TEST(JsonDescribe, Values) {
    EXPECT_EQ(JsonValue().describe(), "null");
    EXPECT_EQ(JsonValue::boolean(true).describe(), "boolean `true`");
    EXPECT_EQ(JsonValue::u64(5).describe(), "integer `5`");
    EXPECT_EQ(JsonValue::i64(-1).describe(), "integer `-1`");
    EXPECT_EQ(JsonValue::f64(1.5).describe(), "floating point `1.5`");
    EXPECT_EQ(JsonValue::f64(2.0).describe(), "floating point `2.0`");
    EXPECT_EQ(JsonValue::f64(-0.0).describe(), "floating point `-0.0`");
    EXPECT_EQ(JsonValue::f64(18446744073709551616.0).describe(), "floating point `1.8446744073709552e19`");
    EXPECT_EQ(JsonValue::string("a\"b\n").describe(), "string \"a\\\"b\\n\"");
    EXPECT_EQ(JsonValue::array().describe(), "sequence");
    EXPECT_EQ(JsonValue::object().describe(), "map");
    EXPECT_EQ(json_invalid_type("map", "a string"), "invalid type: map, expected a string");
    EXPECT_EQ(json_invalid_value("integer `-1`", "u64"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(json_invalid_length(1, "struct X with 2 elements"), "invalid length 1, expected struct X with 2 elements");
    EXPECT_EQ(json_missing_field("id"), "missing field `id`");
    EXPECT_EQ(json_duplicate_field("id"), "duplicate field `id`");
}

// Unknown fields are skipped whatever their nesting, null leaves an optional empty, an integer is
// accepted where an f32 is read, and the seed takes the full u64 range.
TEST(JsonRecord, Accepts) {
    auto r = read_request(R"({"messages":[{"role":"user","content":"hi"},{"content":"c","role":"r"}],
                              "max_tokens":7,"temperature":1,"top_k":null,"seed":18446744073709551615,
                              "flag":true,"note":"x","deep":[[[{"a":[1,{"b":null}]}]]]})");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->messages.size(), 2u);
    EXPECT_EQ(r->messages[0].role, "user");
    EXPECT_EQ(r->messages[0].content, "hi");
    EXPECT_EQ(r->messages[1].role, "r");
    EXPECT_EQ(r->max_tokens, 7u);
    EXPECT_EQ(r->temperature, 1.0f);
    EXPECT_FALSE(r->top_k.has_value());
    EXPECT_EQ(r->seed, UINT64_MAX);
    EXPECT_FALSE(r->repeat_penalty.has_value());

    // The positional form gives all six fields in declaration order, and each message as [role,
    // content].
    auto a = read_request(R"([[["user","hi"]],null,null,null,null,null])");
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->messages.size(), 1u);
    EXPECT_EQ(a->messages[0].content, "hi");

    auto e = read_request(R"({"messages":[]})");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->messages.empty());

    // Unknown values are read over without a nesting limit.
    std::string deep = R"({"messages":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(read_request(deep));

    auto t = read_request(R"({"messages":[],"temperature":0.1,"repeat_penalty":-2})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->temperature, 0.1f);
    EXPECT_EQ(t->repeat_penalty, -2.0f);
    // A value past the float range is read as infinity, not rejected.
    auto big = read_request(R"({"messages":[],"temperature":1e300})");
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(*big->temperature));
}

// Errors carry the path to the failing value, fields joined by dots and indices in brackets, and
// the position after the text read so far; for top_k -1 that is column 25, the 1 of -1, after "{",
// "messages":[], and "top_k": fill 23 columns. The array form needs exactly 6 elements: too few is
// a data error, an extra one a syntax error. messages[0].? marks a key not yet read.
TEST(JsonRecord, Errors) {
    struct Case {
        std::string body, error;
    } cases[] = {
        {"", "syntax: EOF while parsing a value at line 1 column 0"},
        {"{}", "data: missing field `messages` at line 1 column 2"},
        {"{\n}", "data: missing field `messages` at line 2 column 1"},
        {"[[]]", "data: invalid length 1, expected struct ChatRequest with 6 elements at line 1 column 4"},
        {"[]", "data: invalid length 0, expected struct ChatRequest with 6 elements at line 1 column 2"},
        {"[[],null,null,null,null,null,1]", "syntax: trailing characters at line 1 column 30"},
        {"[[],null,null,null,null,null,]", "syntax: trailing comma at line 1 column 30"},
        {"\"x\"", "data: invalid type: string \"x\", expected struct ChatRequest at line 1 column 3"},
        {"5", "data: invalid type: integer `5`, expected struct ChatRequest at line 1 column 1"},
        {"null", "data: invalid type: null, expected struct ChatRequest at line 1 column 4"},
        {"{\"messages\":[],\"messages\":[]}", "data: duplicate field `messages` at line 1 column 25"},
        {"{\"messages\":{}}", "data: messages: invalid type: map, expected a sequence at line 1 column 12"},
        {"{\"messages\":[],\"top_k\":-1}",
         "data: top_k: invalid value: integer `-1`, expected u64 at line 1 column 25"},
        {"{\"messages\":[],\"top_k\":1.5}",
         "data: top_k: invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
        {"{\"messages\":[],\"seed\":18446744073709551616}",
         "data: seed: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 42"},
        {"{\"messages\":[],\"top_k\":\"5\"}",
         "data: top_k: invalid type: string \"5\", expected u64 at line 1 column 26"},
        {"{\"messages\":[],\"temperature\":true}",
         "data: temperature: invalid type: boolean `true`, expected f32 at line 1 column 33"},
        {"{\"messages\":[{\"role\":\"user\"}]}",
         "data: messages[0]: missing field `content` at line 1 column 28"},
        {"{\"messages\":[{\"content\":\"x\"}]}", "data: messages[0]: missing field `role` at line 1 column 28"},
        {"{\"messages\":[{\"role\":\"a\",\"content\":null}]}",
         "data: messages[0].content: invalid type: null, expected a string at line 1 column 39"},
        {"{\"messages\":[{\"role\":\"a\",\"content\":\"b\"},5]}",
         "data: messages[1]: invalid type: integer `5`, expected struct ChatMessage at line 1 column 41"},
        {"{\"messages\":[[\"a\"]]}",
         "data: messages[0]: invalid length 1, expected struct ChatMessage with 2 elements at line 1 column 18"},
        {"{\"messages\":[[\"a\",\"b\",\"c\"]]}", "syntax: messages[0]: trailing characters at line 1 column 23"},
        {"[[[\"a\",5]],null,null,null,null,null]",
         "data: [0][0][1]: invalid type: integer `5`, expected a string at line 1 column 8"},
        // A type error early wins over a syntax error later in the body.
        {"{\"top_k\":\"x\", ]", "data: top_k: invalid type: string \"x\", expected u64 at line 1 column 12"},
        // Syntax errors inside values carry the path too.
        {"{\"messages\":[{\"role\":\"a\" \"content\":\"b\"}]}",
         "syntax: messages[0].?: expected `,` or `}` at line 1 column 26"},
        {"{\"messages\":[{\"role\":\"a\",\"content\":\"b\"},]}", "syntax: messages[1]: trailing comma at line 1 column 41"},
        {"{\"messages\" []}", "syntax: messages: expected `:` at line 1 column 13"},
        {"{\"messages\":[],\"x\":[1,}", "syntax: x: expected value at line 1 column 23"},
        {"{\"messages\":[],\"x\":{\"a\" 1}}", "syntax: x: expected `:` at line 1 column 25"},
        {"{\"messages\":[],\"x\":[1 2]}", "syntax: x: expected `,` or `]` at line 1 column 23"},
        {"{\"messages\":[],\"x\":[", "syntax: x: EOF while parsing a list at line 1 column 20"},
        {"{\"messages\":[],\"x\":[1", "syntax: x: EOF while parsing a list at line 1 column 21"},
        {"{\"messages\":[],\"x\":{", "syntax: x: EOF while parsing an object at line 1 column 20"},
        {"{\"messages\":[],\"x\":{1:2}}", "syntax: x: key must be a string at line 1 column 21"},
        {"{\"messages\":[],\"x\":-}", "syntax: x: invalid number at line 1 column 21"},
        {"{\"messages\":[],\"x\":01}", "syntax: x: invalid number at line 1 column 21"},
        {"{\"messages\":[],\"x\":\"\\q\"}", "syntax: x: invalid escape at line 1 column 22"},
        {"{\"messages\":[],\"x\":nul}", "syntax: x: expected ident at line 1 column 23"},
        {"{5:1}", "syntax: key must be a string at line 1 column 2"},
        {"{\"messages\":[]} x", "syntax: trailing characters at line 1 column 17"},
        {"{\"messages\":[]}   \n", "OK"},
        {"{\"messages\":[],", "syntax: EOF while parsing a value at line 1 column 15"},
        {"{\"messages\":[]", "syntax: EOF while parsing an object at line 1 column 14"},
        {"{\"messages\":[],}", "syntax: trailing comma at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_error(c.body), c.error) << c.body;
}

TEST(JsonRecord, SkippedValuesAreCheckedLoosely) {
    // Skipped strings are checked for escapes and control characters only;
    // their encoding and surrogate pairs are not examined, and skipped
    // numbers have no range.
    EXPECT_EQ(request_error("{\"messages\":[],\"x\":\"\xFF\\udc00\"}"), "OK");
    EXPECT_EQ(request_error("{\"messages\":[],\"x\":1e999}"), "OK");
    EXPECT_EQ(request_error("{\"messages\":[],\"x\":\"a\x01\"}"),
              "syntax: x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21");
    // Read values are checked fully.
    EXPECT_EQ(request_error("{\"messages\":[{\"role\":\"\xFF\",\"content\":\"\"}]}"),
              "syntax: messages[0].role: invalid unicode code point at line 1 column 24");
}

// std::function lets the callback name itself, so each level reads another sequence; the limit is
// the parser's 128, and it counts as a syntax error, not a data error.
TEST(JsonRecord, RecursionLimitApplies) {
    std::function<void(JsonReader&, std::size_t)> nested = [&](JsonReader& r, std::size_t) {
        r.read_seq("a sequence", nested);
    };
    auto read_nested = [&](std::size_t depth) {
        const std::string text = std::string(depth, '[') + std::string(depth, ']');
        return json_read(text, [&](JsonReader& r) { r.read_seq("a sequence", nested); });
    };
    EXPECT_TRUE(read_nested(127));
    auto e = read_nested(128);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "recursion limit exceeded");
    EXPECT_EQ(e.error().column, 128u);
    EXPECT_FALSE(e.error().is_data());
}

// read_map hands over every key in document order, duplicates included. Integers must fit the
// width asked for, and a float such as 1.0 is a type error for an integer even when whole.
TEST(JsonRecord, MapsAndIntegers) {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    auto read_vocab = [&](std::string_view text) {
        entries.clear();
        return json_read(text, [&](JsonReader& r) {
            r.read_map("a map", [&](JsonReader& r, std::string key) { entries.emplace_back(key, r.read_u32()); });
        });
    };
    ASSERT_TRUE(read_vocab(R"({"a</w>": 0, "b": 4294967295, "a</w>": 7})"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].second, 7u);
    EXPECT_EQ(read_vocab(R"({"a": 4294967296})").error().text(),
              "a: invalid value: integer `4294967296`, expected u32 at line 1 column 16");
    EXPECT_EQ(read_vocab(R"({"a": -1})").error().text(), "a: invalid value: integer `-1`, expected u32 at line 1 column 8");
    EXPECT_EQ(read_vocab(R"({"a": 1.0})").error().text(),
              "a: invalid type: floating point `1.0`, expected u32 at line 1 column 9");
    // A wrong top-level type for the map is reported at column 0.
    EXPECT_EQ(read_vocab("[]").error().text(), "invalid type: sequence, expected a map at line 1 column 0");

    std::int64_t i = 0;
    auto read_i = [&](std::string_view text) { return json_read(text, [&](JsonReader& r) { i = r.read_i64(); }); };
    ASSERT_TRUE(read_i("-9223372036854775808"));
    EXPECT_EQ(i, INT64_MIN);
    // 9223372036854775808 is 2^63, one past INT64_MAX.
    EXPECT_EQ(read_i("9223372036854775808").error().text(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");

    bool b = false;
    ASSERT_TRUE(json_read(" true ", [&](JsonReader& r) { b = r.read_bool(); }));
    EXPECT_TRUE(b);
    EXPECT_EQ(json_read("1", [&](JsonReader& r) { b = r.read_bool(); }).error().text(),
              "invalid type: integer `1`, expected a boolean at line 1 column 1");

    double d = 0;
    ASSERT_TRUE(json_read("-2.5e1", [&](JsonReader& r) { d = r.read_f64(); }));
    EXPECT_EQ(d, -25.0);

    // A caller's own check fails with its message at the current position.
    auto custom = json_read("[1]", [&](JsonReader& r) {
        r.read_seq("a sequence", [&](JsonReader& r, std::size_t) {
            r.read_u64();
            r.fail_data("value too small");
        });
    });
    // fail_data reports the caller's message with the current path and position, here [0] after
    // the 1 at column 2, classed as data.
    EXPECT_EQ(custom.error().text(), "[0]: value too small at line 1 column 2");
    EXPECT_TRUE(custom.error().is_data());
}

// read_value yields a whole JsonValue from inside a record; written back it is compact, 1 stays an
// integer and 2.5 a float.
TEST(JsonRecord, ValueInsideRecord) {
    JsonValue got;
    auto st = json_read(R"({"k": {"x": [1, 2.5]}})", [&](JsonReader& r) {
        r.read_struct("S", {{"k", true, [&](JsonReader& r) { got = r.read_value(); }}});
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(write_json(got), R"({"x":[1,2.5]})");
}

#include "core/json_lexer.h"

namespace {

// The syntax-message table: one distinct text per code, and the end-of-input
// codes (and only they) classed as Eof.
TEST(JsonSyntaxTable, OneDistinctMessagePerCode) {
    using velmor::json_detail::JsonSyntax;
    // The loop covers codes 0 through NumberOutOfRange, so it relies on the codes being
    // consecutive from 0 with NumberOutOfRange last.
    std::set<std::string> seen;
    for (int c = 0; c <= static_cast<int>(JsonSyntax::NumberOutOfRange); ++c) {
        const auto code = static_cast<JsonSyntax>(c);
        const std::string message = velmor::json_detail::json_syntax_message(code);
        // insert returns false in .second for a text already seen, so two codes sharing a message
        // fail here.
        EXPECT_TRUE(seen.insert(message).second) << message;
        EXPECT_EQ(velmor::json_detail::json_syntax_kind(code) == JsonErrorKind::Eof, message.starts_with("EOF"))
            << message;
    }
}

}  // namespace
