// The JSON document tree, the record-error messages shared by every reader,
// and the writer.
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
// Messages

std::string JsonError::text() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    if (line > 0) {
        out += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return out;
}

// These helpers fix the wording shared by every reader; for example json_invalid_type("boolean
// `true`", "a string") gives "invalid type: boolean `true`, expected a string".
std::string json_invalid_type(std::string_view unexpected, std::string_view expected) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string json_invalid_value(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
// For example json_invalid_length(2, "an array of 3") gives "invalid length 2, expected an array
// of 3".
std::string json_invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
// Field names are wrapped in backticks.
std::string json_missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string json_duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

namespace {

// Shortest round-trip form as JSON writes floats: positional for values
// from 1e-5 up to below 1e16 (with ".0" when whole), exponent form otherwise
// (1e16, 1.5e-7).
std::string json_float_text(double v) {
    // NaN and the infinities get fixed words. append_json writes those values as null and never
    // calls this function with them, so these words only appear in describe messages.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const ShortestDecimal d = shortest_decimal(v);
    std::string out;
    if (d.negative) out += '-';
    // A zero value writes "0.0", with a leading '-' when d.negative is set.
    if (d.digits == "0") return out + "0.0";
    const int len = static_cast<int>(d.digits.size());
    const int kk = d.point;  // value = 0.DIGITS x 10^kk
    const int k = kk - len;  // value = DIGITS x 10^k
    // Whole numbers up to 16 digits before the point: the digits, then k zeros, then ".0". 1500
    // has digits "15" and kk 4, so k is 2 and the text is "1500.0". 1e16 has kk 17, so it falls
    // through to exponent form.
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits[0];
        if (len > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// These build the "unexpected" part of the invalid-type and invalid-value messages; for example
// 0.5 gives "floating point `0.5`".
std::string json_describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string json_describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string json_describe_float(double v) { return "floating point `" + json_float_text(v) + "`"; }
std::string json_describe_string(std::string_view s) { return "string " + debug_quote(s); }
std::string json_describe_bool(bool v) { return std::string("boolean `") + (v ? "true" : "false") + "`"; }

// ---------------------------------------------------------------------------
// JsonValue

JsonValue JsonValue::boolean(bool b) {
    JsonValue v;
    v.v_ = b;
    return v;
}
JsonValue JsonValue::u64(std::uint64_t x) {
    JsonValue v;
    v.v_ = x;
    return v;
}
// Non-negative values are stored as the unsigned alternative, so the I64 kind only ever holds
// negatives, and i64(5) == u64(5) holds.
JsonValue JsonValue::i64(std::int64_t x) {
    JsonValue v;
    if (x >= 0) {
        v.v_ = static_cast<std::uint64_t>(x);
    } else {
        v.v_ = x;
    }
    return v;
}
// Doubles keep their own alternative even when whole, so f64(1.0) != u64(1) under operator==.
JsonValue JsonValue::f64(double x) {
    JsonValue v;
    v.v_ = x;
    return v;
}
JsonValue JsonValue::string(std::string s) {
    JsonValue v;
    v.v_ = std::move(s);
    return v;
}
JsonValue JsonValue::array(Array items) {
    JsonValue v;
    v.v_ = std::move(items);
    return v;
}
JsonValue JsonValue::object(Object members) {
    JsonValue v;
    v.v_ = std::move(members);
    return v;
}

// Maps the variant's alternative index to a kind; the three numeric alternatives (unsigned,
// signed, double) all report Number.
JsonValue::Kind JsonValue::kind() const {
    switch (v_.index()) {
        case 0: return Kind::Null;
        case 1: return Kind::Bool;
        case 2:
        case 3:
        case 4: return Kind::Number;
        case 5: return Kind::String;
        case 6: return Kind::Array;
        default: return Kind::Object;
    }
}

// Calls fatal for any non-number, so callers check kind() first, as append_json does.
JsonValue::NumberKind JsonValue::number_kind() const {
    switch (v_.index()) {
        case 2: return NumberKind::U64;
        case 3: return NumberKind::I64;
        case 4: return NumberKind::F64;
        default: fatal("JSON value is not a number");
    }
}

// The as_ accessors call fatal on a kind mismatch; use kind() or the get_ accessors to probe
// without failing.
bool JsonValue::as_bool() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    fatal("JSON value is not a boolean");
}
const std::string& JsonValue::as_string() const {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    fatal("JSON value is not a string");
}
const JsonValue::Array& JsonValue::as_array() const {
    if (const auto* a = std::get_if<Array>(&v_)) return *a;
    fatal("JSON value is not an array");
}
JsonValue::Array& JsonValue::as_array() {
    if (auto* a = std::get_if<Array>(&v_)) return *a;
    fatal("JSON value is not an array");
}
const JsonValue::Object& JsonValue::as_object() const {
    if (const auto* o = std::get_if<Object>(&v_)) return *o;
    fatal("JSON value is not an object");
}
JsonValue::Object& JsonValue::as_object() {
    if (auto* o = std::get_if<Object>(&v_)) return *o;
    fatal("JSON value is not an object");
}

// Only the unsigned alternative yields a value; negatives and doubles give nullopt, even whole
// doubles.
std::optional<std::uint64_t> JsonValue::get_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}
// Unsigned values above INT64_MAX, such as 2^63, give nullopt instead of wrapping.
std::optional<std::int64_t> JsonValue::get_i64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}
// Every numeric alternative converts; integers above 2^53 may round to the nearest double.
std::optional<double> JsonValue::get_f64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

// Members are scanned from the back, so when a key occurs more than once the last one wins. The
// lookup is linear, and a non-object gives nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* o = std::get_if<Object>(&v_);
    if (!o) return nullptr;
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

// The pointer is split at each '/' and walks the tree one token at a time: objects look the token
// up as a key, arrays parse it as an index. A missing key, a bad index or a scalar on the way
// gives nullptr.
const JsonValue* JsonValue::pointer(std::string_view ptr) const {
    // The empty pointer names the whole value; any other pointer must start with '/'.
    if (ptr.empty()) return this;
    if (ptr.front() != '/') return nullptr;
    const JsonValue* target = this;
    std::size_t pos = 1;
    for (;;) {
        // When no further '/' is found, this token is the last one.
        const std::size_t slash = ptr.find('/', pos);
        const std::string_view raw =
            ptr.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // "~1" is replaced before "~0", so "~01" stands for "~1".
        std::string token;
        // For example "a~1b" becomes the key "a/b"; a lone '~' is kept as it is.
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '~' && k + 1 < raw.size() && raw[k + 1] == '1') {
                token += '/';
                ++k;
            } else {
                token += raw[k];
            }
        }
        std::string unescaped;
        for (std::size_t k = 0; k < token.size(); ++k) {
            if (token[k] == '~' && k + 1 < token.size() && token[k + 1] == '0') {
                unescaped += '~';
                ++k;
            } else {
                unescaped += token[k];
            }
        }
        if (target->is_object()) {
            target = target->find(unescaped);
        } else if (target->is_array()) {
            const std::string& t = unescaped;
            // Index tokens must be plain decimal digits: "0" is accepted but "01", "+1", "" and
            // "-" are not. Digits that overflow size_t make from_chars fail, which also gives
            // nullptr.
            if (t.empty() || t.front() == '+' || (t.front() == '0' && t.size() != 1)) return nullptr;
            std::size_t index = 0;
            const auto res = std::from_chars(t.data(), t.data() + t.size(), index);
            if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return nullptr;
            const Array& items = target->as_array();
            if (index >= items.size()) return nullptr;
            target = &items[index];
        } else {
            return nullptr;
        }
        if (!target) return nullptr;
        // A trailing slash, as in "/a/", leaves an empty last token, which is looked up as the key
        // "".
        if (slash == std::string_view::npos) return target;
        pos = slash + 1;
    }
}

// Calls fatal if this is not an object. Every member with this key is erased and one is appended,
// so the key ends up once, at the end of the member order.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
    Object& o = as_object();
    std::erase_if(o, [&](const Member& m) { return m.first == key; });
    o.emplace_back(std::move(key), std::move(value));
    return o.back().second;
}

// Calls fatal if this is not an array.
JsonValue& JsonValue::push(JsonValue value) {
    Array& a = as_array();
    a.push_back(std::move(value));
    return a.back();
}

// For arrays and objects only the kind is named ("sequence", "map"), not their contents.
std::string JsonValue::describe() const {
    switch (v_.index()) {
        case 0: return "null";
        case 1: return json_describe_bool(std::get<bool>(v_));
        case 2: return json_describe_unsigned(std::get<std::uint64_t>(v_));
        case 3: return json_describe_signed(std::get<std::int64_t>(v_));
        case 4: return json_describe_float(std::get<double>(v_));
        case 5: return json_describe_string(std::get<std::string>(v_));
        case 6: return "sequence";
        default: return "map";
    }
}

// Values are equal only with the same alternative and equal contents, so object members must match
// in the same order, and a NaN never equals itself.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            default:
                // Plain bytes are not copied one by one: start stays put, so each run of them is
                // appended in one piece before the next escape.
                if (c >= 0x20) continue;
        }
        out.append(s.substr(start, k - start));
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        // Moves past the escaped byte, so the next run begins after it.
        start = k + 1;
    }
    out.append(s.substr(start));
    out += '"';
}

std::string json_quote(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// Writes compactly with no whitespace, recursing once for each level of nesting.
void append_json(std::string& out, const JsonValue& value, JsonWriteOptions options) {
    switch (value.kind()) {
        case JsonValue::Kind::Null: out += "null"; return;
        case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
        case JsonValue::Kind::Number:
            switch (value.number_kind()) {
                case JsonValue::NumberKind::U64: out += std::to_string(*value.get_u64()); return;
                case JsonValue::NumberKind::I64: out += std::to_string(*value.get_i64()); return;
                case JsonValue::NumberKind::F64: {
                    const double d = *value.get_f64();
                    // Finite doubles always come out with a '.' or an 'e' (2.0 gives "2.0"), so
                    // they read back as floats. Non-finite doubles are written as null.
                    out += std::isfinite(d) ? json_float_text(d) : "null";
                    return;
                }
            }
            // Not reached: each number kind returns inside the inner switch.
            return;
        case JsonValue::Kind::String: append_json_string(out, value.as_string()); return;
        case JsonValue::Kind::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& item : value.as_array()) {
                if (!first) out += ',';
                first = false;
                append_json(out, item, options);
            }
            out += ']';
            return;
        }
        case JsonValue::Kind::Object: {
            out += '{';
            bool first = true;
            auto write_member = [&](std::string_view key, const JsonValue& v) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json(out, v, options);
            };
            // The sorted map holds views into this object's own keys and orders them bytewise.
            // With duplicate keys the later member replaces the earlier, so sorted output writes
            // each key once, with its last value, while unsorted output writes every member.
            if (options.sort_keys) {
                std::map<std::string_view, const JsonValue*> sorted;
                for (const auto& [k, v] : value.as_object()) sorted[k] = &v;
                for (const auto& [k, v] : sorted) write_member(k, *v);
            } else {
                for (const auto& [k, v] : value.as_object()) write_member(k, v);
            }
            out += '}';
            return;
        }
    }
}

// Output is compact, with no whitespace.
std::string write_json(const JsonValue& value, JsonWriteOptions options) {
    std::string out;
    append_json(out, value, options);
    return out;
}

}  // namespace velmor
