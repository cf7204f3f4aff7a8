// Python's printf-style `%` formatting, Jinja's tojson and HTML escaping.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/utf8.h"
#include "text/jinja/builtin_support.h"

namespace velmor::jinja {
namespace {

using namespace builtin;


// Conversion flags and sizes from one `%` directive. precision stays empty when no '.' was
// written, so a default (6 for floats) can be told apart from an explicit zero.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    std::size_t width = 0;
    std::optional<std::size_t> precision;
    char conv = 's';
};

// Pads body with spaces to at least width, counting characters rather than bytes, on the left
// unless '-' was given. It raises before appending if out would pass limit. Example: "é" (two
// bytes, one character) at width 3 gets two spaces.
void pad(std::string& out, const std::string& body, const Spec& s, std::size_t limit) {
    std::size_t n = char_count(body);
    std::size_t fill = s.width > n ? s.width - n : 0;
    if (out.size() + body.size() + fill > limit) raise("value too large");
    if (!s.left) out.append(fill, ' ');
    out += body;
    if (s.left) out.append(fill, ' ');
}

// A number already split into sign, prefix and digits, laid out per flags.
void pad_number(std::string& out, bool negative, const std::string& prefix, const std::string& digits,
                const Spec& s, bool allow_zero, std::size_t limit) {
    // A negative value always shows '-'. Otherwise '+' wins over ' ', which wins over no sign.
    std::string sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
    std::size_t len = sign.size() + prefix.size() + digits.size();
    // Here width is measured in bytes, which matches characters because sign, prefix and digits
    // are ASCII.
    std::size_t fill = s.width > len ? s.width - len : 0;
    if (out.size() + len + fill > limit) raise("value too large");
    // '-' overrides '0': left alignment pads with trailing spaces.
    if (s.left) {
        out += sign + prefix + digits;
        out.append(fill, ' ');
    } else if (s.zero && allow_zero) {
        out += sign + prefix;
        out.append(fill, '0');
        out += digits;
    } else {
        out.append(fill, ' ');
        out += sign + prefix + digits;
    }
}

// Renders a magnitude in base 8, 10 or 16 by collecting the least significant digit first and then
// reversing. Zero is handled up front because the loop would produce nothing. Example: 255 in base
// 16 gives 'f','f', so "ff".
std::string to_base(std::uint64_t v, int base, bool upper) {
    if (v == 0) return "0";
    std::string d;
    const char* digs = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (v) {
        d += digs[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    }
    std::reverse(d.begin(), d.end());
    return d;
}

// Appends one converted argument to out according to the conversion letter. Every branch ends in
// pad or pad_number, which enforce limit, and any other letter raises.
void format_one(std::string& out, const Spec& s, const Value& v, std::size_t limit) {
    switch (s.conv) {
        case 's':
        case 'r':
        case 'a': {
            std::string body;
            // 'r' and 'a' both take the same text from append_repr.
            if (s.conv == 's') body = to_str(v);
            else append_repr(body, v);
            // Precision truncates to that many characters, split so a multi-byte character is
            // never cut: "%.2s" of "héllo" gives "hé".
            if (s.precision) {
                auto chars = split_chars(body);
                if (chars.size() > *s.precision) {
                    std::string t;
                    for (std::size_t i = 0; i < *s.precision; ++i) t.append(chars[i]);
                    body = std::move(t);
                }
            }
            pad(out, body, s, limit);
            return;
        }
        case 'c': {
            std::string body;
            // An integer is taken as a code point in 0..0x10FFFF, excluding the surrogate range,
            // and encoded as UTF-8. A string is accepted only if it is exactly one character.
            if (is_intlike(v)) {
                std::int64_t c = int_of(v);
                if (c < 0 || c > 0x10FFFF) raise("%c arg not in range(0x110000)");
                if (c >= 0xD800 && c <= 0xDFFF) raise("%c arg is a surrogate");
                utf8_append(body, static_cast<char32_t>(c));
            } else if (v.is_string() && char_count(v.as_string()) == 1) {
                body = v.as_string();
            } else {
                raise("%c requires int or char");
            }
            pad(out, body, s, limit);
            return;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            std::int64_t i;
            if (is_intlike(v)) {
                i = int_of(v);
            } else if (v.is_float() && (s.conv == 'd' || s.conv == 'i' || s.conv == 'u')) {
                double d = v.as_float();
                if (std::isnan(d) || std::isinf(d)) raise("cannot convert float to integer");
                double t = std::trunc(d);
                // The bounds are ±2^63 as doubles. 2^63 itself does not fit int64 while -2^63
                // does, hence >= above and < below.
                if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) raise("integer too large");
                i = static_cast<std::int64_t>(t);
            } else {
                raise(std::string("%") + s.conv + " format: a number is required, not " + type_name(v));
            }
            bool neg = i < 0;
            // The magnitude is computed in unsigned arithmetic so the most negative int64 needs no
            // signed negation: 0 - 2^63 modulo 2^64 is 2^63.
            std::uint64_t mag = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
            int base = (s.conv == 'o') ? 8 : (s.conv == 'x' || s.conv == 'X') ? 16 : 10;
            std::string digits = to_base(mag, base, s.conv == 'X');
            // On integers, precision is a minimum digit count filled with zeros on the left:
            // "%.4d" % 7 gives "0007".
            if (s.precision && digits.size() < *s.precision) {
                if (*s.precision > limit) raise("value too large");
                digits.insert(0, *s.precision - digits.size(), '0');
            }
            std::string prefix;
            // '#' adds "0o" for octal and "0x" or "0X" for hex; pad_number places it after the
            // sign.
            if (s.alt && base == 8) prefix = "0o";
            if (s.alt && base == 16) prefix = s.conv == 'X' ? "0X" : "0x";
            pad_number(out, neg, prefix, digits, s, true, limit);
            return;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            double d;
            if (is_intlike(v)) d = static_cast<double>(int_of(v));
            else if (v.is_float()) d = v.as_float();
            else raise(std::string("must be real number, not ") + type_name(v));
            // The default precision is 6. The cap of 500 bounds the size of the snprintf output.
            std::size_t prec = s.precision.value_or(6);
            if (prec > 500) raise("precision too big");
            char fmt[16];
            // Builds a C format such as "%#.3e". Sign and width are left out and applied by
            // pad_number, so snprintf only formats the absolute value.
            std::snprintf(fmt, sizeof fmt, "%%%s.%zu%c", s.alt ? "#" : "", prec, s.conv);
            // The first snprintf, with a null buffer, returns the needed length; one extra byte
            // holds the terminator.
            std::vector<char> buf(static_cast<std::size_t>(std::snprintf(nullptr, 0, fmt, std::fabs(d))) + 1);
            std::snprintf(buf.data(), buf.size(), fmt, std::fabs(d));
            // signbit keeps -0.0 negative, so "%f" of it prints "-0.000000". NaN never gets a
            // minus sign.
            bool neg = std::signbit(d) && !std::isnan(d);
            // Zero fill is allowed only for finite values, so "%05f" of infinity pads "inf" with
            // spaces.
            pad_number(out, neg, "", std::string(buf.data()), s, std::isfinite(d), limit);
            return;
        }
        default: raise(std::string("unsupported format character '") + s.conv + "'");
    }
}

}  // namespace

// Walks fmt, copying literal bytes and expanding each directive. The argument comes either from
// the positional list in order or from the mapping through a "(key)". The result is bounded by
// limit.
std::string percent_format(std::string_view fmt, const Value& args, std::size_t limit) {
    std::vector<Value> positional;
    const ValueMap* mapping = nullptr;
    // Python treats any subscriptable argument other than a tuple or a string
    // as a possible mapping: then unused arguments are not an error.
    bool mapping_like = false;
    // Only a tuple is spread into separate arguments. A list, a map or a single value becomes one
    // argument.
    if (args.is_list() && args.is_tuple()) positional = args.as_list();
    else if (args.is_map()) mapping = &args.as_map(), positional = {args}, mapping_like = true;
    else positional = {args}, mapping_like = args.is_list() || args.is_undefined();
    std::size_t next = 0;
    bool used_mapping = false;
    std::string out;
    std::size_t i = 0;
    // Hands out positional arguments in order. '*' widths and precisions consume them too, before
    // the value itself.
    auto take = [&]() -> Value {
        if (next >= positional.size()) raise("not enough arguments for format string");
        return positional[next++];
    };
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            // Each literal byte is checked against limit as it is copied.
            if (out.size() >= limit) raise("value too large");
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= fmt.size()) raise("incomplete format");
        Spec s;
        std::optional<Value> keyed;
        // Parentheses may nest inside the key: "%(a(b))s" looks up "a(b)", because the key ends at
        // the matching close parenthesis.
        if (fmt[i] == '(') {
            if (!mapping) raise(args.is_undefined() ? "undefined value used" : "format requires a mapping");
            std::size_t depth = 1, start = ++i;
            while (i < fmt.size() && depth) {
                if (fmt[i] == '(') ++depth;
                else if (fmt[i] == ')') --depth;
                ++i;
            }
            if (depth) raise("incomplete format key");
            std::string key(fmt.substr(start, i - 1 - start));
            const Value* v = mapping->find(std::string_view(key));
            if (!v) raise("format key '" + key + "' not found");
            keyed = *v;
            used_mapping = true;
        }
        // Flags may repeat and come in any order; the first byte that is not a flag ends them.
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-') s.left = true;
            else if (f == '+') s.plus = true;
            else if (f == ' ') s.space = true;
            else if (f == '#') s.alt = true;
            else if (f == '0') s.zero = true;
            else break;
        }
        // Reads a width or precision, either as digits or as '*' taking an int argument. A
        // negative '*' value sets left alignment and uses its magnitude, for precision as well as
        // width.
        auto number = [&](std::size_t& target) {
            if (i < fmt.size() && fmt[i] == '*') {
                ++i;
                Value w = take();
                if (!is_intlike(w)) raise("* wants int");
                std::int64_t n = int_of(w);
                if (n < 0) {
                    s.left = true;
                    n = -n;
                }
                target = static_cast<std::size_t>(n);
            } else {
                std::size_t n = 0;
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                    n = n * 10 + static_cast<std::size_t>(fmt[i] - '0');
                    // Checked after every digit, so a long run of digits raises before n can wrap.
                    if (n > limit) raise("width too big");
                    ++i;
                }
                target = n;
            }
            if (target > limit) raise("width too big");
        };
        number(s.width);
        // A '.' with no digits after it gives precision 0, so "%.s" prints nothing.
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            std::size_t p = 0;
            number(p);
            s.precision = p;
        }
        while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
        if (i >= fmt.size()) raise("incomplete format");
        s.conv = fmt[i++];
        // "%%" emits one percent sign and consumes no argument. Any flags or width before it are
        // parsed but ignored.
        if (s.conv == '%') {
            out += '%';
            continue;
        }
        // A keyed directive uses its mapping value; otherwise the next positional argument is
        // taken.
        Value v = keyed ? *keyed : take();
        format_one(out, s, v, limit);
    }
    // Leftover arguments raise only for a tuple or a plain scalar. With a map, list or undefined
    // argument, as in "hi" % [1], an unused argument is accepted.
    if (!mapping_like && next < positional.size()) raise("not all arguments converted during string formatting");
    (void)used_mapping;
    return out;
}

// Escapes the five HTML-significant ASCII characters, with numeric references for the quotes.
// Bytes of multi-byte UTF-8 never match and pass through unchanged.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Writes raw as a JSON string literal. Invalid UTF-8 is first replaced through utf8_lossy, so
// utf8_next decodes only well-formed text.
void json_string(std::string& out, std::string_view raw) {
    std::string s = utf8_valid(raw) ? std::string(raw) : utf8_lossy(raw);
    out += '"';
    std::size_t i = 0;
    char buf[16];
    while (i < s.size()) {
        char32_t c = utf8_next(s, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            // HTML-safe: these never appear literally, so the text can sit in a <script>.
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else if (c < 0x10000) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    unsigned v = static_cast<unsigned>(c) - 0x10000;
                    std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
                    out += buf;
                }
        }
    }
    out += '"';
}

void json_value(std::string& out, const Value& v, int indent, int level, std::size_t limit);

// Starts a new line indented by indent*level spaces, raising first if that would push out past
// limit.
void json_newline(std::string& out, int indent, int level, std::size_t limit) {
    std::size_t n = static_cast<std::size_t>(indent) * static_cast<std::size_t>(level);
    if (out.size() + n + 1 > limit) raise("value too large");
    out += '\n';
    out.append(n, ' ');
}

// Non-finite floats are written as NaN, Infinity and -Infinity. Lists and maps never reach this
// function because json_value routes them elsewhere; any other kind raises.
[[gnu::noinline]] void json_scalar(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::none: out += "null"; return;
        case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
        case Value::Kind::integer: out += std::to_string(v.as_int()); return;
        case Value::Kind::floating: {
            double d = v.as_float();
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
            else out += float_repr(d);
            return;
        }
        case Value::Kind::string: json_string(out, v.as_string()); return;
        default: raise("Object of type " + type_name(v) + " is not JSON serializable");
    }
}

// A negative indent keeps everything on one line with ", " separators. An indent of 0 or more puts
// each item on its own line one level deeper, after a bare ",". An empty list prints "[]" with no
// newline.
[[gnu::noinline]] void json_list(std::string& out, const std::vector<Value>& items, int indent, int level, std::size_t limit) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) json_newline(out, indent, level + 1, limit);
        json_value(out, items[i], indent, level + 1, limit);
    }
    if (indent >= 0) json_newline(out, indent, level, limit);
    out += ']';
}

// Sorts pointers to the entries by key with compare, without copying the entries. stable_sort
// keeps insertion order for keys that compare equal, and compare raises for keys that cannot be
// ordered.
[[gnu::noinline]] std::vector<const std::pair<Value, Value>*> sorted_entries(const ValueMap& map) {
    std::vector<const std::pair<Value, Value>*> sorted;
    for (const auto& e : map.entries()) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return compare(a->first, b->first) == -1; });
    return sorted;
}

// A key as JSON writes it: always a string.
[[gnu::noinline]] void json_key(std::string& out, const Value& k, std::size_t limit) {
    if (k.is_string()) json_string(out, k.as_string());
    else if (k.is_none()) out += "\"null\"";
    else if (k.is_bool()) out += k.as_bool() ? "\"true\"" : "\"false\"";
    else if (k.is_int()) out += "\"" + std::to_string(k.as_int()) + "\"";
    else if (k.is_float()) {
        std::string f;
        // Float keys reuse json_value on a scratch string, so 1.5 becomes "1.5" and NaN becomes
        // "NaN", both in quotes.
        json_value(f, k, -1, 0, limit);
        out += "\"" + f + "\"";
    } else raise("keys must be str, int, float, bool or None, not " + type_name(k));
}

// Same layout as json_list, with keys in sorted order and ": " between each key and value even
// when indented.
[[gnu::noinline]] void json_map(std::string& out, const ValueMap& map, int indent, int level, std::size_t limit) {
    if (map.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    for (const auto* e : sorted_entries(map)) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) json_newline(out, indent, level + 1, limit);
        json_key(out, e->first, limit);
        out += ": ";
        json_value(out, e->second, indent, level + 1, limit);
    }
    if (indent >= 0) json_newline(out, indent, level, limit);
    out += '}';
}

// Nested lists and maps recurse through json_value, json_list and json_map:
// what the other kinds need is kept out of their frames.
void json_value(std::string& out, const Value& v, int indent, int level, std::size_t limit) {
    // Checked before each value rather than after each append, so out may pass limit by the last
    // value written; to_json checks once more at the end.
    if (out.size() > limit) raise("value too large");
    // level counts enclosing lists and maps; past kMaxPrintDepth this raises before recursing any
    // deeper.
    if (level > kMaxPrintDepth) raise("value nested too deeply");
    if (v.is_list()) json_list(out, v.as_list(), indent, level, limit);
    else if (v.is_map()) json_map(out, v.as_map(), indent, level, limit);
    else json_scalar(out, v);
}

}  // namespace

// Starts at level 0. A negative indent gives the one-line form.
std::string to_json(const Value& v, int indent, std::size_t limit) {
    std::string out;
    json_value(out, v, indent, 0, limit);
    if (out.size() > limit) raise("value too large");
    return out;
}

}  // namespace velmor::jinja
