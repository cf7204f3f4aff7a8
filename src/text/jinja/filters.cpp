// The built-in filters, with the behaviour of Jinja's own. Filters that Jinja
// implements as generators (map, select, unique, items, reverse, batch) return
// lists here: the items are the same, only printing the generator object
// itself would differ.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>


#include "core/unicode.h"
#include "text/jinja/builtin_support.h"

namespace velmor::jinja {
namespace {

using namespace builtin;

// Python's float(): optional sign, decimal digits with single underscores,
// optional exponent, or inf / infinity / nan; white space around.
std::optional<double> parse_python_float(std::string_view text) {
    // Surrounding white space is stripped, and the sign is copied into clean before inf / infinity
    // / nan are matched case-insensitively, so "-Infinity" gives negative infinity. Otherwise
    // clean collects the number without underscores. Example: " 1_000.5e-3 " becomes "1000.5e-3",
    // which is 1.0005.
    std::string s = py_strip(text, true, true);
    std::string clean;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    std::string rest = to_lower(s.substr(i));
    if (rest == "inf" || rest == "infinity") return clean == "-" ? -INFINITY : INFINITY;
    if (rest == "nan") return NAN;
    // digits_seen is reset at the exponent, so "1e" and "1e+" fail, and a lone "." fails. Forms
    // such as ".5" and "5." are accepted.
    bool digits_seen = false, dot_seen = false, exp_seen = false;
    char prev = '\0';
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits_seen = true;
            clean += c;
        } else if (c == '_') {
            // An underscore must sit between two digits, so "1__0", "_1", "1_" and "1._5" all
            // fail.
            if (!(prev >= '0' && prev <= '9') || i + 1 >= s.size() || !(s[i + 1] >= '0' && s[i + 1] <= '9'))
                return std::nullopt;
        } else if (c == '.' && !dot_seen && !exp_seen) {
            dot_seen = true;
            clean += c;
        } else if ((c == 'e' || c == 'E') && digits_seen && !exp_seen) {
            exp_seen = true;
            clean += 'e';
            if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) clean += s[++i];
            if (i + 1 >= s.size()) return std::nullopt;
            digits_seen = false;
        } else {
            return std::nullopt;
        }
        prev = c;
    }
    if (!digits_seen) return std::nullopt;
    // clean has been validated by this point; strtod returns infinity for magnitudes beyond
    // double, such as "1e999".
    return std::strtod(clean.c_str(), nullptr);
}

// Python's int(text, base) for bases 2..36.
std::optional<std::int64_t> parse_python_int(std::string_view text, int base) {
    // The 0x, 0o or 0b prefix is skipped only when it matches base, and one underscore may follow
    // it. Example: "-0x_ff" in base 16 is 255 negated. In base 10, "0x10" fails, because 'x' is
    // not a digit there.
    std::string s = py_strip(text, true, true);
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i + 1 < s.size() && s[i] == '0') {
        // OR-ing 0x20 lowercases an ASCII letter, so "0X" and "0x" are treated alike.
        char p = static_cast<char>(s[i + 1] | 0x20);
        if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) {
            i += 2;
            if (i < s.size() && s[i] == '_') ++i;
        }
    }
    if (i >= s.size()) return std::nullopt;
    unsigned __int128 v = 0;
    // prev starts as '_' so that a leading underscore, a doubled underscore or a trailing one each
    // fail.
    char prev = '_';
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (prev == '_' || i + 1 >= s.size()) return std::nullopt;
            prev = c;
            continue;
        }
        // Letters of either case map to 10..35; anything else gets 99, which fails every base.
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : 99;
        if (d >= base) return std::nullopt;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // The magnitude may reach 2^63 only for a negative number, which the check below enforces,
        // so INT64_MIN can be written but INT64_MAX + 1 cannot.
        if (v > static_cast<unsigned __int128>(1) << 63) raise("integer too large");
        prev = c;
    }
    if (!neg && v == static_cast<unsigned __int128>(1) << 63) raise("integer too large");
    auto r = static_cast<std::int64_t>(static_cast<std::uint64_t>(v));
    return neg ? -r : r;
}

// Truncates toward zero like Python's int(), so -2.7 gives -2. NaN and infinity raise, and so do
// values of 2^63 or more or below -2^63.
std::int64_t float_to_int(double d) {
    if (std::isnan(d)) raise("cannot convert float NaN to integer");
    if (std::isinf(d)) raise("cannot convert float infinity to integer");
    double t = std::trunc(d);
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) raise("integer too large");
    return static_cast<std::int64_t>(t);
}

// Python's str.splitlines() line boundaries.
std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t i = 0, start = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        bool boundary = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d ||
                        c == 0x1e || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!boundary) continue;
        lines.emplace_back(s.substr(start, at - start));
        if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
        start = i;
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

// A negative count replaces every occurrence, and room raises once the output would pass limit.
// Example: ("aaa", "a", "bb", 2) replaces at 0 and 1, then stops searching and appends the rest,
// giving "bbbba".
std::string replace_all(const std::string& s, const std::string& old, const std::string& repl, std::int64_t count,
                        std::size_t limit) {
    std::string out;
    std::int64_t done = 0;
    auto room = [&](std::size_t add) {
        if (out.size() + add > limit) raise("value too large");
    };
    // An empty old inserts repl before each character and after the last, as Python does, counting
    // from the left. Example: "ab" with "-" gives "-a-b-", or "-a-b" with count 2.
    if (old.empty()) {
        auto chars = split_chars(s);
        for (std::size_t i = 0; i <= chars.size(); ++i) {
            if (count < 0 || done < count) {
                room(repl.size());
                out += repl;
                ++done;
            }
            if (i < chars.size()) out.append(chars[i]);
        }
        return out;
    }
    std::size_t pos = 0;
    while (true) {
        std::size_t f = (count >= 0 && done >= count) ? std::string::npos : s.find(old, pos);
        if (f == std::string::npos) {
            out.append(s, pos, std::string::npos);
            break;
        }
        room(f - pos + repl.size());
        out.append(s, pos, f - pos);
        out += repl;
        pos = f + old.size();
        ++done;
    }
    return out;
}

// For ndigits of zero or more, this relies on snprintf rounding the exact binary value of x and
// then parses the text back. Example: 2.675 is stored slightly below 2.675, so two digits give
// 2.67.
double round_half_even_digits(double x, std::int64_t ndigits) {
    if (std::isnan(x) || std::isinf(x)) return x;
    if (ndigits > 320) return x;
    if (ndigits >= 0) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(ndigits), x);
        return std::strtod(buf, nullptr);
    }
    // Negative ndigits divide by 10^-ndigits, round to a whole number through %.0f, and multiply
    // back. Example: 1250 at -2 is 12.5, which prints as 12 under round-half-even, giving 1200.
    // Below -320 the result is a zero carrying x's sign.
    if (ndigits < -320) return std::copysign(0.0, x);
    char buf[512];
    double p = std::pow(10.0, static_cast<double>(-ndigits));
    std::snprintf(buf, sizeof buf, "%.0f", x / p);
    return std::strtod(buf, nullptr) * p;
}

using FilterFn = Value (*)(Interpreter&, const Value&, Arguments&);

// ------------------------------------------------------------------ filters

Value f_abs(Interpreter&, const Value& v, Arguments& a) {
    Params p("abs", a, {});
    if (is_intlike(v)) {
        // INT64_MIN has no positive int64 counterpart, so it raises instead of reaching llabs.
        if (int_of(v) == INT64_MIN) raise("integer overflow");
        return Value(static_cast<std::int64_t>(std::llabs(int_of(v))));
    }
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    raise("bad operand type for abs(): '" + type_name(v) + "'");
}

// Only namespace and loop objects are looked up here. Maps and other values give a
// default-constructed Value, and so does a non-string name; an undefined operand raises.
Value f_attr(Interpreter& in, const Value& v, Arguments& a) {
    Params p("attr", a, {"name"});
    Value name = p.get(0);
    if (!name.is_string()) return Value();
    if (v.kind() == Value::Kind::ns || v.kind() == Value::Kind::loop) return in.get_attr(v, name.as_string());
    if (v.is_undefined()) raise("undefined value used");
    return Value();
}

// A group is flushed when the next item arrives and finds it full. The final group, full or
// partial, is flushed after the loop and padded with fill when fill is not None. Example: [1, 2,
// 3, 4, 5] with 2 and fill 0 gives [[1, 2], [3, 4], [5, 0]].
Value f_batch(Interpreter& in, const Value& v, Arguments& a) {
    Params p("batch", a, {"linecount", "fill_with"});
    std::int64_t n = as_index_arg(p.get(0), "linecount");
    Value fill = p.get(1, Value::none());
    std::vector<Value> out, tmp;
    for (const Value& item : in.items(v)) {
        in.tick();
        if (static_cast<std::int64_t>(tmp.size()) == n) {
            out.push_back(Value::list(std::move(tmp)));
            tmp.clear();
        }
        tmp.push_back(item);
    }
    if (!tmp.empty()) {
        if (!fill.is_none())
            while (static_cast<std::int64_t>(tmp.size()) < n) tmp.push_back(fill);
        out.push_back(Value::list(std::move(tmp)));
    }
    return in.checked(Value::list(std::move(out)));
}

Value f_capitalize(Interpreter&, const Value& v, Arguments& a) {
    Params p("capitalize", a, {});
    std::string s = to_str(v);
    if (s.empty()) return Value(s);
    std::size_t i = 0;
    // next_char only advances i past the first code point's bytes, so that character is uppercased
    // and the rest lowercased.
    next_char(s, i);
    return Value(to_upper(s.substr(0, i)) + to_lower(s.substr(i)));
}

Value f_center(Interpreter& in, const Value& v, Arguments& a) {
    Params p("center", a, {"width"});
    std::string s = to_str(v);
    std::int64_t width = as_index_arg(p.get(0, Value(std::int64_t{80})), "width");
    auto len = static_cast<std::int64_t>(char_count(s));
    if (width <= len) return Value(s);
    in.check_size(static_cast<std::size_t>(width));
    // str.center puts the odd space on the left only when the width is odd.
    std::int64_t pad = width - len;
    // The extra space goes left only when both pad and width are odd. Example: "ab" at width 9 has
    // pad 7, so left is 4 and right is 3. "abc" at width 8 has pad 5, so left is 2 and right is 3.
    std::int64_t left = pad / 2 + (pad & width & 1);
    return Value(std::string(static_cast<std::size_t>(left), ' ') + s +
                 std::string(static_cast<std::size_t>(pad - left), ' '));
}

Value f_forceescape(Interpreter&, const Value& v, Arguments& a) {
    Params p("forceescape", a, {});
    // Escapes even a value already marked as markup, unlike f_escape.
    return Value::markup(html_escape(to_str(v)));
}

// Splits the items into `slices` columns. The first length % slices columns hold one extra item,
// and the others receive fill when it is not None. Example: 7 items in 3 slices gives per 2 and
// extra 1, so the ranges are [0,3), [3,5) and [5,7).
Value f_slice(Interpreter& in, const Value& v, Arguments& a) {
    Params p("slice", a, {"slices", "fill_with"});
    std::int64_t slices = as_index_arg(p.get(0), "slices");
    Value fill = p.get(1, Value::none());
    std::vector<Value> seq = in.items(v);
    auto length = static_cast<std::int64_t>(seq.size());
    if (slices == 0) raise("integer division or modulo by zero");
    // Bounding slices by max_range caps the number of lists built, even for an empty input.
    if (slices < 0 || slices > static_cast<std::int64_t>(in.limits().max_range)) raise("slice count out of range");
    std::int64_t per = length / slices, extra = length % slices, offset = 0;
    std::vector<Value> out;
    for (std::int64_t n = 0; n < slices; ++n) {
        in.tick();
        std::int64_t start = offset + n * per;
        if (n < extra) ++offset;
        std::int64_t end = offset + (n + 1) * per;
        std::vector<Value> part(seq.begin() + start, seq.begin() + end);
        if (!fill.is_none() && n >= extra) part.push_back(fill);
        out.push_back(Value::list(std::move(part)));
    }
    return in.checked(Value::list(std::move(out)));
}

Value f_truncate(Interpreter& in, const Value& v, Arguments& a) {
    Params p("truncate", a, {"length", "killwords", "end", "leeway"});
    std::int64_t length = as_index_arg(p.get(0, Value(std::int64_t{255})), "length");
    bool killwords = truthy(p.get(1, Value(false)));
    std::string end = to_str(p.get(2, Value("...")));
    Value leeway_v = p.get(3, Value::none());
    std::int64_t leeway = leeway_v.is_none() ? 5 : as_index_arg(leeway_v, "leeway");
    auto end_len = static_cast<std::int64_t>(char_count(end));
    if (length < end_len) raise("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
    if (leeway < 0) raise("expected leeway >= 0, got " + std::to_string(leeway));
    if (!v.is_string()) {
        // Jinja measures any sized value, returning it untouched when short.
        if (length_of(v) <= length + leeway) return v;
        raise("truncate expects a string");
    }
    auto chars = split_chars(v.as_string());
    auto n = static_cast<std::int64_t>(chars.size());
    // Returns the value unchanged while it holds at most length + leeway characters (leeway
    // defaults to 5 when None).
    if (n <= length + leeway) return v;
    std::string head;
    // Keeps length minus the length of end characters. Without killwords, the text is then cut
    // back to its last space. Example: "hello world foo" with length 9, leeway 0 and end "..."
    // keeps "hello ", cuts to "hello" and returns "hello...".
    for (std::int64_t i = 0; i < length - end_len; ++i) head.append(chars[static_cast<std::size_t>(i)]);
    if (!killwords) {
        std::size_t sp = head.rfind(' ');
        if (sp != std::string::npos) head.resize(sp);
    }
    in.check_size(head.size() + end.size());
    return Value(head + end);
}

Value f_length(Interpreter&, const Value& v, Arguments& a) {
    Params p("length", a, {});
    return Value(length_of(v));
}

Value f_default(Interpreter&, const Value& v, Arguments& a) {
    Params p("default", a, {"default_value", "boolean"});
    Value def = p.get(0, Value(""));
    bool boolean = truthy(p.get(1, Value(false)));
    // Replaces undefined values; when boolean is true, it also replaces any falsy value. The
    // default value is "" when none is given.
    if (v.is_undefined() || (boolean && !truthy(v))) return def;
    return v;
}

// Each entry becomes a (key, value) tuple, sorted by element 0 for "key" or element 1 for "value".
// String sort keys are lowered unless case_sensitive is set. The sort is stable, so ties keep the
// map's order.
Value f_dictsort(Interpreter& in, const Value& v, Arguments& a) {
    Params p("dictsort", a, {"case_sensitive", "by", "reverse"});
    bool cs = truthy(p.get(0, Value(false)));
    Value by = p.get(1, Value("key"));
    bool reverse = truthy(p.get(2, Value(false)));
    std::size_t pos;
    if (by.is_string() && by.as_string() == "key") pos = 0;
    else if (by.is_string() && by.as_string() == "value") pos = 1;
    else raise("You can only sort by either \"key\" or \"value\"");
    if (!v.is_map()) raise("'" + type_name(v) + "' object has no attribute 'items'");
    std::vector<Value> items;
    for (const auto& [k, val] : v.as_map().entries()) items.push_back(Value::tuple({k, val}));
    return Value::list(sorted_values(in, std::move(items), reverse, [&](const Value& item) {
        const Value& x = item.as_list()[pos];
        return cs ? x : lower_if_string(x);
    }));
}

Value f_escape(Interpreter&, const Value& v, Arguments& a) {
    Params p("escape", a, {});
    // A markup string is returned as it is, so escaping twice does not escape twice.
    if (v.is_string() && v.is_markup()) return v;
    return Value::markup(html_escape(to_str(v)));
}

// A map yields its first key, and a string yields its first code point rather than its first byte.
// Other kinds go through in.items. Any empty input gives a default-constructed Value.
Value f_first(Interpreter& in, const Value& v, Arguments& a) {
    Params p("first", a, {});
    if (v.is_list()) return v.as_list().empty() ? Value() : v.as_list().front();
    if (v.is_map()) return v.as_map().empty() ? Value() : v.as_map().entries().front().first;
    if (v.is_string()) {
        if (v.as_string().empty()) return Value();
        std::size_t i = 0;
        next_char(v.as_string(), i);
        return Value(v.as_string().substr(0, i));
    }
    auto items = in.items(v);
    return items.empty() ? Value() : items.front();
}

// Unlike f_first, only lists, maps, strings and undefined are handled here; any other kind raises.
Value f_last(Interpreter&, const Value& v, Arguments& a) {
    Params p("last", a, {});
    if (v.is_list()) return v.as_list().empty() ? Value() : v.as_list().back();
    if (v.is_map()) return v.as_map().empty() ? Value() : v.as_map().entries().back().first;
    if (v.is_string()) {
        auto chars = split_chars(v.as_string());
        return chars.empty() ? Value() : Value(std::string(chars.back()));
    }
    if (v.is_undefined()) return Value();
    raise("'" + type_name(v) + "' object is not reversible");
}

// Undefined raises, and numbers and booleans are widened. Strings use Python's float syntax.
// Unparsable strings and other kinds return the default, 0.0 unless one is given.
Value f_float(Interpreter&, const Value& v, Arguments& a) {
    Params p("float", a, {"default"});
    Value def = p.get(0, Value(0.0));
    if (v.is_undefined()) raise("undefined value used");
    if (is_num(v)) return Value(float_of(v));
    if (v.is_string()) {
        auto d = parse_python_float(v.as_string());
        return d ? Value(*d) : def;
    }
    return def;
}

// Strings first try an integer in base, then a float that is truncated, so "3.9" gives 3 and
// "0x1f" in base 16 gives 31. NaN, whether given as a float or parsed from "nan", returns the
// default. The base is checked only on the string path.
Value f_int(Interpreter&, const Value& v, Arguments& a) {
    Params p("int", a, {"default", "base"});
    Value def = p.get(0, Value(std::int64_t{0}));
    Value base_v = p.get(1, Value(std::int64_t{10}));
    if (v.is_undefined()) raise("undefined value used");
    if (is_intlike(v)) return Value(int_of(v));
    if (v.is_float()) {
        if (std::isnan(v.as_float())) return def;
        return Value(float_to_int(v.as_float()));
    }
    if (v.is_string()) {
        std::int64_t base = as_index_arg(base_v, "base");
        if (base < 2 || base > 36) raise("int() base must be >= 2 and <= 36");
        if (auto i = parse_python_int(v.as_string(), static_cast<int>(base))) return Value(*i);
        auto d = parse_python_float(v.as_string());
        if (!d || std::isnan(*d)) return def;
        return Value(float_to_int(*d));
    }
    return def;
}

Value f_format(Interpreter& in, const Value& v, Arguments& a) {
    // Positionals become a tuple and keywords a map for percent_format, whose output is capped at
    // max_output.
    if (!a.positional.empty() && !a.keyword.empty())
        raise("can't handle positional and keyword arguments at the same time");
    Value args;
    if (!a.keyword.empty()) {
        ValueMap m;
        for (auto& [k, val] : a.keyword) m.set(Value(k), val);
        args = Value::map(std::move(m));
    } else {
        args = Value::tuple(a.positional);
    }
    return Value(percent_format(to_str(v), args, in.limits().max_output));
}

// width is used as given when it is a string; otherwise it is a count of spaces, 4 by default.
Value f_indent(Interpreter& in, const Value& v, Arguments& a) {
    Params p("indent", a, {"width", "first", "blank"});
    Value width = p.get(0, Value(std::int64_t{4}));
    bool first = truthy(p.get(1, Value(false)));
    bool blank = truthy(p.get(2, Value(false)));
    std::string indention;
    if (width.is_string()) {
        indention = width.as_string();
    } else {
        std::int64_t w = as_index_arg(width, "width");
        if (w > 0) {
            in.check_size(static_cast<std::size_t>(w));
            indention.assign(static_cast<std::size_t>(w), ' ');
        }
    }
    // Jinja appends a newline to the value itself, which only a string allows.
    if (v.is_undefined()) raise("undefined value used");
    if (!v.is_string()) raise("unsupported operand type(s) for +=: '" + type_name(v) + "' and 'str'");
    // The appended newline keeps a trailing newline in the result. Example: "a\n" splits into
    // ["a", ""] and comes back as "a\n". Likewise "a\nb" becomes "a\n    b".
    std::string s = v.as_string() + "\n";
    std::vector<std::string> lines = split_lines(s);
    std::string rv;
    auto add = [&](const std::string& t) {
        in.check_size(rv.size() + t.size());
        rv += t;
    };
    // With blank, every line after the first gets the indent, empty lines included. Without blank,
    // empty lines stay bare, so "a\n\nb" becomes "a\n\n    b".
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) add("\n" + indention);
            add(lines[i]);
        }
    } else {
        add(lines.empty() ? std::string() : lines[0]);
        if (lines.size() > 1) {
            add("\n");
            for (std::size_t i = 1; i < lines.size(); ++i) {
                if (i > 1) add("\n");
                add(lines[i].empty() ? lines[i] : indention + lines[i]);
            }
        }
    }
    if (first) rv = indention + rv;
    return Value(std::move(rv));
}

Value f_items(Interpreter&, const Value& v, Arguments& a) {
    Params p("items", a, {});
    // Undefined gives an empty list; any value other than a map raises.
    if (v.is_undefined()) return Value::list({});
    if (!v.is_map()) raise("Can only get item pairs from a mapping.");
    std::vector<Value> items;
    for (const auto& [k, val] : v.as_map().entries()) items.push_back(Value::tuple({k, val}));
    return Value::list(std::move(items));
}

Value f_join(Interpreter& in, const Value& v, Arguments& a) {
    Params p("join", a, {"d", "attribute"});
    std::string sep = to_str(p.get(0, Value("")));
    AttrGetter getter(p.get(1, Value::none()), false);
    std::string out;
    bool first = true;
    // The separator is prefixed to every item but the first, and the size is checked before each
    // append. With no attribute, the getter returns the item itself.
    for (const Value& item : in.items(v)) {
        in.tick();
        std::string s = to_str(getter(in, item));
        if (!first) s = sep + s;
        first = false;
        in.check_size(out.size() + s.size());
        out += s;
    }
    return Value(std::move(out));
}

Value f_list(Interpreter& in, const Value& v, Arguments& a) {
    Params p("list", a, {});
    return Value::list(in.items(v));
}

Value f_lower(Interpreter&, const Value& v, Arguments& a) {
    Params p("lower", a, {});
    return Value(to_lower(to_str(v)));
}

Value f_upper(Interpreter&, const Value& v, Arguments& a) {
    Params p("upper", a, {});
    return Value(to_upper(to_str(v)));
}

// Used when map has no positional arguments: only the keywords attribute and default are allowed.
// A default that is not None replaces undefined lookups at every step of the path.
[[gnu::noinline]] Value map_attribute(Interpreter& in, const std::vector<Value>& items, const Arguments& a) {
    Value attribute, def = Value::none();
    bool has_attr = false;
    for (auto& [k, val] : a.keyword) {
        if (k == "attribute") attribute = val, has_attr = true;
        else if (k == "default") def = val;
        else raise("Unexpected keyword argument '" + k + "'");
    }
    if (!has_attr) raise("map requires a filter argument");
    AttrGetter getter(attribute, false);
    if (!def.is_none()) getter.default_value = def, getter.has_default = true;
    std::vector<Value> out;
    for (const Value& item : items) {
        in.tick();
        out.push_back(getter(in, item));
    }
    return Value::list(std::move(out));
}

// The arguments after the filter's name.
[[gnu::noinline]] Arguments arguments_after_name(const Arguments& a) {
    // f_map sends a call here only when positional is non-empty, so element 0 exists.
    if (!a.positional[0].is_string()) raise("map filter name must be a string");
    Arguments rest;
    rest.positional.assign(a.positional.begin() + 1, a.positional.end());
    rest.keyword = a.keyword;
    return rest;
}

[[gnu::noinline]] Value filter_one(Interpreter& in, const std::string& name, const Value& item, const Arguments& rest) {
    // Copied for each call because Interpreter::filter takes its Arguments as mutable.
    Arguments args = rest;
    return in.filter(name, item, args);
}

// The filter applied to each item may be map again (on the characters of a
// string, without end), so this frame, f_map's and filter_one's are part of
// the render's recursion: what they hold is kept to the least.
[[gnu::noinline]] Value map_filter(Interpreter& in, const std::vector<Value>& items, const Arguments& a) {
    const Arguments rest = arguments_after_name(a);
    const std::string& name = a.positional[0].as_string();
    // Sized up front so that each slot is filled in place.
    std::vector<Value> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        in.tick();
        out[i] = filter_one(in, name, items[i], rest);
    }
    return in.checked(Value::list(std::move(out)));
}

Value f_map(Interpreter& in, const Value& v, Arguments& a) {
    // A falsy input gives an empty list before any argument is checked.
    if (!truthy(v)) return Value::list({});
    const std::vector<Value> items = in.items(v);
    return a.positional.empty() ? map_attribute(in, items, a) : map_filter(in, items, a);
}

// Without case_sensitive, string keys are lowered for comparison, but the original item is
// returned. A strict comparison keeps the first of equal keys. Example: min of ["b", "A", "a"]
// returns "A". An empty input returns a default-constructed Value.
Value min_max(Interpreter& in, const Value& v, Arguments& a, bool want_max, const char* fn) {
    Params p(fn, a, {"case_sensitive", "attribute"});
    bool cs = truthy(p.get(0, Value(false)));
    AttrGetter getter(p.get(1, Value::none()), !cs);
    std::vector<Value> items = in.items(v);
    if (items.empty()) return Value();
    std::size_t best = 0;
    Value best_key = getter(in, items[0]);
    for (std::size_t i = 1; i < items.size(); ++i) {
        in.tick();
        Value k = getter(in, items[i]);
        if (want_max ? compare(k, best_key) == 1 : compare(k, best_key) == -1) best = i, best_key = k;
    }
    return items[best];
}
Value f_max(Interpreter& in, const Value& v, Arguments& a) { return min_max(in, v, a, true, "max"); }
Value f_min(Interpreter& in, const Value& v, Arguments& a) { return min_max(in, v, a, false, "min"); }

// With lookup_attr, the first positional names the attribute. The next positional is the test's
// name, and the remaining positionals plus all keywords go to the test. Without a test name,
// truthiness decides. Items whose result equals keep_if are kept. Example: selectattr("age", "gt",
// 18) tests item.age with gt and other=18.
Value select_common(Interpreter& in, const Value& v, Arguments& a, bool lookup_attr, bool keep_if) {
    // Jinja looks at the arguments and the items only when the value is truthy.
    if (!truthy(v)) return Value::list({});
    std::size_t off = 0;
    std::optional<AttrGetter> getter;
    if (lookup_attr) {
        if (a.positional.empty()) raise("Missing parameter for attribute name");
        getter.emplace(a.positional[0], false);
        off = 1;
    }
    std::optional<std::string> test_name;
    Arguments rest;
    if (a.positional.size() > off) {
        if (!a.positional[off].is_string()) raise("test name must be a string");
        test_name = a.positional[off].as_string();
        rest.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(off) + 1, a.positional.end());
    }
    rest.keyword = a.keyword;
    std::vector<Value> out;
    for (const Value& item : in.items(v)) {
        in.tick();
        Value x = getter ? (*getter)(in, item) : item;
        bool r;
        if (test_name) {
            // Copied for each item because Interpreter::test takes its Arguments as mutable.
            Arguments args = rest;
            r = in.test(*test_name, x, args);
        } else {
            r = truthy(x);
        }
        if (r == keep_if) out.push_back(item);
    }
    return Value::list(std::move(out));
}
Value f_select(Interpreter& in, const Value& v, Arguments& a) { return select_common(in, v, a, false, true); }
Value f_reject(Interpreter& in, const Value& v, Arguments& a) { return select_common(in, v, a, false, false); }
Value f_selectattr(Interpreter& in, const Value& v, Arguments& a) { return select_common(in, v, a, true, true); }
Value f_rejectattr(Interpreter& in, const Value& v, Arguments& a) { return select_common(in, v, a, true, false); }

Value f_replace(Interpreter& in, const Value& v, Arguments& a) {
    Params p("replace", a, {"old", "new", "count"});
    if (!p.has(0) || !p.has(1)) raise("replace() missing required arguments");
    Value count_v = p.get(2, Value::none());
    // A count of None means every occurrence is replaced; the output is capped at max_output.
    std::int64_t count = count_v.is_none() ? -1 : as_index_arg(count_v, "count");
    return Value(replace_all(to_str(v), to_str(p.get(0)), to_str(p.get(1)), count, in.limits().max_output));
}

// A string is reversed by code point. Lists and maps are reversed in the order in.items yields
// them. Undefined gives an empty list, and any other kind raises.
Value f_reverse(Interpreter& in, const Value& v, Arguments& a) {
    Params p("reverse", a, {});
    if (v.is_string()) {
        auto chars = split_chars(v.as_string());
        std::string out;
        out.reserve(v.as_string().size());
        for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(*it);
        return Value(std::move(out));
    }
    if (v.is_undefined()) return Value::list({});
    if (v.is_list() || v.is_map()) {
        std::vector<Value> items = in.items(v);
        std::reverse(items.begin(), items.end());
        return Value::list(std::move(items));
    }
    raise("argument must be iterable");
}

Value f_round(Interpreter&, const Value& v, Arguments& a) {
    Params p("round", a, {"precision", "method"});
    std::int64_t precision = as_index_arg(p.get(0, Value(std::int64_t{0})), "precision");
    Value method = p.get(1, Value("common"));
    std::string m = method.is_string() ? method.as_string() : "";
    // The method is validated before the operand's type.
    if (m != "common" && m != "ceil" && m != "floor") raise("method must be common, ceil or floor");
    if (!is_num(v)) raise("type " + type_name(v) + " doesn't define __round__ method");
    if (m == "common") {
        if (is_intlike(v)) {
            std::int64_t x = int_of(v);
            if (precision >= 0 || precision < -18) return Value(precision < -18 ? std::int64_t{0} : x);
            std::int64_t pw = 1;
            for (std::int64_t i = 0; i < -precision; ++i) pw *= 10;
            // Floor division and a non-negative remainder, then ties go to the even quotient.
            // Example at precision -1: 25 has q 2 and r 5, so it stays 20. 35 has q 3, which is
            // odd, so it becomes 40. -15 gives q -2 and r 5, so it becomes -20.
            std::int64_t q = x / pw, r = x % pw;
            if (r < 0) r += pw, --q;
            if (2 * r > pw || (2 * r == pw && (q & 1))) ++q;
            std::int64_t out;
            if (__builtin_mul_overflow(q, pw, &out)) raise("integer overflow");
            return Value(out);
        }
        return Value(round_half_even_digits(v.as_float(), precision));
    }
    // ceil and floor scale by 10^precision, round, and divide back, so they return a float even
    // for an integer. Example: 2.345 floored at precision 2 is 234 / 100 = 2.34.
    if (precision > 308 || precision < -308) raise("precision out of range");
    double scale = std::pow(10.0, static_cast<double>(precision));
    double x = float_of(v) * scale;
    x = m == "ceil" ? std::ceil(x) : std::floor(x);
    return Value(x / scale);
}

Value f_safe(Interpreter&, const Value& v, Arguments& a) {
    Params p("safe", a, {});
    // The text is marked as markup without escaping.
    return Value::markup(to_str(v));
}

Value f_sort(Interpreter& in, const Value& v, Arguments& a) {
    Params p("sort", a, {"reverse", "case_sensitive", "attribute"});
    bool reverse = truthy(p.get(0, Value(false)));
    bool cs = truthy(p.get(1, Value(false)));
    AttrGetter getter(p.get(2, Value::none()), !cs);
    std::vector<Value> items = in.items(v);
    // One tick per item charges the sort's cost before the sort runs. String keys are lowered
    // unless case_sensitive is set, and the sort is stable.
    for (std::size_t i = 0; i < items.size(); ++i) in.tick();
    return Value::list(sorted_values(in, std::move(items), reverse, [&](const Value& x) { return getter(in, x); }));
}

Value f_string(Interpreter&, const Value& v, Arguments& a) {
    Params p("string", a, {});
    // A string is returned as it is, so its markup flag is kept.
    if (v.is_string()) return v;
    return Value(to_str(v));
}

// Additions go through the "__add__" entry of Interpreter::filter, so mixed kinds follow
// BinOp::add. The start defaults to 0, a string start is rejected, and an empty sequence returns
// the start.
Value f_sum(Interpreter& in, const Value& v, Arguments& a) {
    Params p("sum", a, {"attribute", "start"});
    AttrGetter getter(p.get(0, Value::none()), false);
    Value total = p.get(1, Value(std::int64_t{0}));
    if (total.is_string()) raise("sum() can't sum strings [use ''.join(seq) instead]");
    for (const Value& item : in.items(v)) {
        in.tick();
        Value x = getter(in, item);
        Arguments args;
        args.positional = {total, x};
        total = in.filter("__add__", total, args);
    }
    return total;
}

Value f_title(Interpreter&, const Value& v, Arguments& a) {
    Params p("title", a, {});
    std::string s = to_str(v);
    // Words begin after runs of '-', white space, '(', '{', '[' or '<'.
    std::string out;
    std::size_t i = 0;
    bool word_start = true;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        // Separators are copied as they are. The character after a separator is uppercased and the
        // rest are lowercased, so "hello-WORLD (x)" becomes "Hello-World (X)".
        bool sep = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || is_python_space(c);
        std::string_view ch(s.data() + start, i - start);
        if (sep) {
            out.append(ch);
            word_start = true;
        } else if (word_start) {
            out += to_upper(ch);
            word_start = false;
        } else {
            out += to_lower(ch);
        }
    }
    return Value(std::move(out));
}

Value f_tojson(Interpreter& in, const Value& v, Arguments& a) {
    Params p("tojson", a, {"indent"});
    Value ind = p.get(0, Value::none());
    int indent = -1;
    if (!ind.is_none()) {
        std::int64_t n = as_index_arg(ind, "indent");
        // Python treats a negative indent like 0 (newlines, no spaces).
        if (n > static_cast<std::int64_t>(in.limits().max_output)) raise("value too large");
        indent = static_cast<int>(std::max<std::int64_t>(n, 0));
    }
    return Value::markup(to_json(v, indent, in.limits().max_output));
}

Value f_trim(Interpreter&, const Value& v, Arguments& a) {
    Params p("trim", a, {"chars"});
    std::string s = to_str(v);
    Value chars = p.get(0, Value::none());
    // None or undefined strip Python white space. Otherwise, any code point found in chars is
    // stripped from both ends, so "xxhixy" with "xy" gives "hi".
    if (chars.is_none() || chars.is_undefined()) return Value(py_strip(s, true, true));
    if (!chars.is_string()) raise("strip arg must be None or str");
    auto set = split_chars(chars.as_string());
    auto in_set = [&](std::string_view c) { return std::find(set.begin(), set.end(), c) != set.end(); };
    auto units = split_chars(s);
    std::size_t b = 0, e = units.size();
    while (b < e && in_set(units[b])) ++b;
    while (e > b && in_set(units[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) out.append(units[i]);
    return Value(std::move(out));
}

// Keeps the first item for each key. Keys are lowered unless case_sensitive is set, and each new
// key is compared with every earlier one, with a tick per comparison. Lists and maps are rejected
// as unhashable, but tuples are accepted.
Value f_unique(Interpreter& in, const Value& v, Arguments& a) {
    Params p("unique", a, {"case_sensitive", "attribute"});
    bool cs = truthy(p.get(0, Value(false)));
    AttrGetter getter(p.get(1, Value::none()), !cs);
    std::vector<Value> out, seen;
    for (const Value& item : in.items(v)) {
        Value key = getter(in, item);
        if (key.is_list() && !key.is_tuple()) raise("unhashable type: 'list'");
        if (key.is_map()) raise("unhashable type: 'dict'");
        bool dup = false;
        for (const Value& s : seen) {
            in.tick();
            if (equal(s, key)) {
                dup = true;
                break;
            }
        }
        if (!dup) seen.push_back(key), out.push_back(item);
    }
    return Value::list(std::move(out));
}

Value f_wordcount(Interpreter&, const Value& v, Arguments& a) {
    Params p("wordcount", a, {});
    std::string s = to_str(v);
    std::int64_t n = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        // Counts runs of alphanumerics and underscores, so "it's a-b" has 4 words: it, s, a and b.
        bool w = c == '_' || is_alphanumeric(c);
        if (w && !in_word) ++n;
        in_word = w;
    }
    return Value(n);
}

struct FilterEntry {
    const char* name;
    FilterFn fn;
};
// Searched linearly by exact name; "count", "d" and "e" are aliases of length, default and escape.
const FilterEntry kFilters[] = {
    {"abs", f_abs}, {"attr", f_attr}, {"batch", f_batch}, {"capitalize", f_capitalize}, {"center", f_center},
    {"count", f_length}, {"d", f_default}, {"default", f_default}, {"dictsort", f_dictsort},
    {"e", f_escape}, {"escape", f_escape}, {"first", f_first}, {"forceescape", f_forceescape}, {"float", f_float},
    {"format", f_format}, {"indent", f_indent}, {"int", f_int}, {"items", f_items},
    {"join", f_join}, {"last", f_last}, {"length", f_length}, {"list", f_list},
    {"lower", f_lower}, {"map", f_map}, {"max", f_max}, {"min", f_min},
    {"reject", f_reject}, {"rejectattr", f_rejectattr}, {"replace", f_replace},
    {"reverse", f_reverse}, {"round", f_round}, {"safe", f_safe}, {"select", f_select},
    {"selectattr", f_selectattr}, {"slice", f_slice}, {"sort", f_sort}, {"string", f_string}, {"sum", f_sum},
    {"title", f_title}, {"tojson", f_tojson}, {"trim", f_trim}, {"truncate", f_truncate}, {"unique", f_unique},
    {"upper", f_upper}, {"wordcount", f_wordcount},
};


}  // namespace

// Only table names are known; the internal "__add__", "__mod__" and "__contains__" are not.
bool is_known_filter(const std::string& name) {
    for (const auto& f : kFilters)
        if (name == f.name) return true;
    return false;
}

namespace {
[[noreturn, gnu::noinline]] void no_filter_named(const std::string& name) { raise("no filter named '" + name + "'"); }
}  // namespace

// Filters may apply filters (map), so this frame is part of the render's
// recursion: kept small.
Value Interpreter::filter(const std::string& name, const Value& operand, Arguments& args) {
    DepthGuard depth(*this);
    // A string operand is charged by its byte size before dispatch.
    if (operand.is_string()) charge(operand.as_string().size());
    // Internal names used by sum, modulo and the in test are handled before the table. For
    // "__contains__", positional[0] is the container and the operand is the needle.
    if (name == "__add__") return binary(BinOp::add, args.positional[0], args.positional[1]);
    if (name == "__mod__") return binary(BinOp::mod, args.positional[0], args.positional[1]);
    if (name == "__contains__") return Value(contains(args.positional[0], operand));
    for (const auto& f : kFilters)
        if (name == f.name) return f.fn(*this, operand, args);
    no_filter_named(name);
}

}  // namespace velmor::jinja
