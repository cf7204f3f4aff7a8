// The strict JSON reader: the pull reader for typed records and the document
// parse built on it, over the byte-level lexer in core/json_lexer.h.
#include "core/json.h"

#include <vector>

#include "core/json_lexer.h"

namespace velmor {

using json_detail::JsonLexer;
using json_detail::JsonSyntax;
using json_detail::Number;
using json_detail::PathSegment;
using json_detail::Thrown;
using json_detail::is_digit;
using json_detail::narrow_to_f32;

namespace {
// enter counts down from this limit and fails at zero, so 127 nested containers are read and the
// 128th is refused.
constexpr int kDepthLimit = 128;
}  // namespace

// Adds the nesting count and the container and record steps to the lexer; a JsonReader reaches it
// through impl_, which json_read points at an Impl on its own stack.
struct JsonReader::Impl : JsonLexer {
    int remaining_depth = kDepthLimit;

    explicit Impl(std::string_view text) : JsonLexer(text) {}

    void enter() {
        if (--remaining_depth == 0) peek_error(JsonSyntax::RecursionLimit);
    }
    void leave() { ++remaining_depth; }

    // Reads over one value with an explicit stack of open brackets, so deep
    // nesting costs memory, not call depth.
    void ignore_value() {
        // `enclosing` is the container whose next element is being read, kept off the stack so
        // that a scalar element costs no push or pop; the stack holds the containers further out.
        // In [[1],2], the inner "[" pushes the outer one, "1" makes the inner one the frame, its
        // "]" pops the outer, the comma is read, and "2" then "]" with an empty stack return.
        std::vector<char> stack;
        int enclosing = 0;
        for (;;) {
            const int p = ws();
            if (p < 0) eof_value();
            // Stays zero unless this value opened a container.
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
                    // The container being read moves onto the stack, and the one just opened
                    // becomes the frame below.
                    if (enclosing) stack.push_back(static_cast<char>(enclosing));
                    enclosing = 0;
                    eat();
                    frame = p;
                    break;
                default: peek_error(JsonSyntax::ExpectedValue);
            }
            bool accept_comma;
            // Just after an opening bracket no comma is allowed but a closing bracket is, so an
            // empty container closes at once.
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
                // After a comma the loop goes on to the next element; a closing bracket instead
                // pops one level and looks again, so "]]" closes two.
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
                    peek_error(frame == '[' ? JsonSyntax::EofList : JsonSyntax::EofObject);
                }
                if (accept_comma) peek_error(frame == '[' ? JsonSyntax::ExpectedCommaOrBracket : JsonSyntax::ExpectedCommaOrBrace);
                // Anything else where no comma is allowed is the first element, read on the next
                // turn.
                break;
            }
            // Object elements are key, colon, value: the key and colon are read here so the next
            // turn reads only the value.
            if (frame == '{') {
                const int k = ws();
                if (k == '"') {
                    eat();
                } else if (k < 0) {
                    peek_error(JsonSyntax::EofObject);
                } else {
                    peek_error(JsonSyntax::KeyNotString);
                }
                ignore_str();
                const int colon = ws();
                if (colon == ':') {
                    eat();
                } else if (colon < 0) {
                    peek_error(JsonSyntax::EofObject);
                } else {
                    peek_error(JsonSyntax::ExpectedColon);
                }
            }
            enclosing = frame;
        }
    }

    // ---- containers: separators shared by the tree and the records

    // Before an array element: false at the closing bracket (not consumed).
    bool next_element(bool& first) {
        // `first` tracks whether an element was read: a comma is needed before every element but
        // the first, and "[1,]" fails as a trailing comma.
        int p = ws();
        if (p == ']') return false;
        if (p == ',' && !first) {
            eat();
            p = ws();
        } else if (p >= 0) {
            if (!first) peek_error(JsonSyntax::ExpectedCommaOrBracket);
            first = false;
        } else {
            peek_error(JsonSyntax::EofList);
        }
        if (p == ']') peek_error(JsonSyntax::TrailingComma);
        if (p < 0) eof_value();
        return true;
    }

    // Besides the normal end after next_element, this runs after a fixed number of elements in
    // read_struct, so a comma here means either a trailing comma ("[1,2,]") or more elements than
    // the struct has.
    void end_seq() {
        const int p = ws();
        if (p == ']') {
            eat();
            return;
        }
        if (p == ',') {
            eat();
            if (ws() == ']') peek_error(JsonSyntax::TrailingComma);
            peek_error(JsonSyntax::TrailingCharacters);
        }
        if (p < 0) peek_error(JsonSyntax::EofList);
        peek_error(JsonSyntax::TrailingCharacters);
    }

    // Before an object key: false at the closing brace (not consumed);
    // otherwise reads the key.
    std::optional<std::string> next_key(bool& first) {
        // Same separator rules as next_element; a key that is not a string, such as in {1:2},
        // fails here.
        int p = ws();
        if (p == '}') return std::nullopt;
        if (p == ',' && !first) {
            eat();
            p = ws();
        } else if (p >= 0) {
            if (!first) peek_error(JsonSyntax::ExpectedCommaOrBrace);
            first = false;
        } else {
            peek_error(JsonSyntax::EofObject);
        }
        if (p == '"') {
            eat();
            return parse_str();
        }
        if (p == '}') peek_error(JsonSyntax::TrailingComma);
        if (p < 0) eof_value();
        peek_error(JsonSyntax::KeyNotString);
    }

    void object_colon() {
        const int p = ws();
        if (p == ':') {
            eat();
            return;
        }
        if (p < 0) peek_error(JsonSyntax::EofObject);
        peek_error(JsonSyntax::ExpectedColon);
    }

    // Reached normally only once next_key has stopped at "}"; the other cases matter when this
    // runs as a record's finish after an error.
    void end_map() {
        const int p = ws();
        if (p == '}') {
            eat();
            return;
        }
        if (p == ',') peek_error(JsonSyntax::TrailingComma);
        if (p < 0) peek_error(JsonSyntax::EofObject);
        peek_error(JsonSyntax::TrailingCharacters);
    }

    // ---- tree

    JsonValue parse_value() {
        // Recursion here is bounded by enter's depth limit. Object members keep input order, and
        // no duplicate-key check is made.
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
            default: peek_error(JsonSyntax::ExpectedValue);
        }
    }

    // ---- records

    // The value at the cursor does not have the kind the caller wants: read
    // a scalar to describe it (containers are described without reading).
    [[noreturn]] void peek_invalid_type(std::string_view expected) {
        // Reading the scalar moves the cursor past it, so the type error is positioned after the
        // offending value.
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
            default: peek_error(JsonSyntax::ExpectedValue);
        }
        data_error(json_invalid_type(unexpected, expected));
    }

    // Only a minus or a digit starts a number; any other value becomes an invalid type naming
    // `expected`.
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
        // On an error not yet positioned, finish is tried so that the cursor reaches the
        // container's end. Any error it raises is dropped so the first one stands, and the error
        // is placed at the cursor. Marking it positioned keeps enclosing records from moving it
        // again, so a missing field in {"a":1} is reported after the closing brace.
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
        // On success finish runs outside the try, so its own error is positioned by the enclosing
        // record or by json_read.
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

// A U64 above max and any I64 are invalid values, such as 300 against a max of 255; a number of
// any other kind is an invalid type.
std::uint64_t JsonReader::read_unsigned(std::string_view expected, std::uint64_t max) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        case JsonValue::NumberKind::U64:
            if (n.u <= max) return n.u;
            impl_->data_error(json_invalid_value(n.describe(), expected));
        case JsonValue::NumberKind::I64:
            impl_->data_error(json_invalid_value(n.describe(), expected));
        default:
            impl_->data_error(json_invalid_type(n.describe(), expected));
    }
}

std::int64_t JsonReader::read_i64(std::string_view expected) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        case JsonValue::NumberKind::U64:
            // Within INT64_MAX the unsigned form converts exactly; above it the number is an
            // invalid value.
            if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
            impl_->data_error(json_invalid_value(n.describe(), expected));
        case JsonValue::NumberKind::I64: return n.i;
        default: impl_->data_error(json_invalid_type(n.describe(), expected));
    }
}

double JsonReader::read_f64(std::string_view expected) {
    const Number n = impl_->read_number(expected);
    switch (n.kind) {
        // Every number kind is accepted; integers above 2^53 may be rounded to a nearby double.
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

// Consumes nothing unless the value starts with 'n', so the caller can then use another reader; at
// the end of input ws() is not 'n' and this returns false.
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
                // The element's path segment is pushed before its separator is read, so separator
                // errors and errors inside `element` carry its index; the segment for the index
                // past the end is popped once the bracket is found.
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
                // Unknown while the key is read, then replaced by the key once it is known, so
                // errors in the key itself have no name to show.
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
    // Array form matches fields by position. Fewer elements than fields is an invalid length
    // giving the count read: "[1]" for a two-field struct reports 1 against "struct P with 2
    // elements". Extra elements fail in end_seq.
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
                    // The key's segment comes off before the lookup, so a duplicate-field error is
                    // raised without it.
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
                // Required fields are checked only after the last key, and record then positions
                // that error past the closing brace.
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

// The error is left unpositioned, so the innermost enclosing record, or else json_read, places it.
void JsonReader::fail_data(std::string message) { impl_->data_error(std::move(message)); }

std::expected<void, JsonError> json_read(std::string_view text, const std::function<void(JsonReader&)>& body) {
    JsonReader::Impl impl(text);
    JsonReader reader(text);
    reader.impl_ = &impl;
    try {
        body(reader);
        // After the body, anything but whitespace before the end of the text counts as trailing
        // characters.
        if (impl.ws() >= 0) impl.peek_error(JsonSyntax::TrailingCharacters);
    } catch (Thrown& t) {
        // Errors not placed by a record are placed at the cursor.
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
