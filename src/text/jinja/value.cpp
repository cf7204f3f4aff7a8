// Values and Python's data-model rules for them (truth, equality, ordering,
// str and repr).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>


#include "core/unicode.h"
#include "core/utf8.h"
#include "text/jinja/interp.h"

namespace velmor::jinja {

// Every Python-rule error in this file goes through here, so template code sees a TemplateError
// carrying a Python-style message.
void raise(const std::string& message) { throw TemplateError(message); }

// ---------------------------------------------------------------- Value

Value::Value(std::string s) : kind_(Kind::string) {
    // The text sits behind a shared pointer to const, so copies of the Value share one buffer.
    // as_string casts object_ back to std::string, so kind_ and object_ must always be set as a
    // pair.
    object_ = std::make_shared<const std::string>(std::move(s));
}

// A Markup value is still Kind::string, so truth, equality and iteration treat it as plain text.
// Only repr (Markup('...')) and the flag read by is_markup tell it apart.
Value Value::markup(std::string s) {
    Value v(std::move(s));
    v.markup_ = true;
    return v;
}

namespace {
// List payload with its nesting depth computed once, so depth() costs nothing. Depth starts at 1,
// so an empty list still counts as one level.
struct ListData {
    std::vector<Value> items;
    std::uint32_t depth = 1;
};
}  // namespace

Value Value::list(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::list;
    auto data = std::make_shared<ListData>();
    // Depth is taken before the items are moved out. For [1, [2]], item 1 gives 0+1 and item [2]
    // gives 1+1, so the list's depth is 2.
    for (const Value& item : items) data->depth = std::max(data->depth, item.depth() + 1);
    data->items = std::move(items);
    v.object_ = std::move(data);
    return v;
}

std::uint32_t Value::depth() const {
    // A map stores the depth of its values, not its own, so one level is added here. A map of
    // scalars has depth_ 0 and reports 1, the same as a list of scalars.
    if (kind_ == Kind::list) return static_cast<const ListData*>(object_.get())->depth;
    if (kind_ == Kind::map) return as_map().depth() + 1;
    return 0;
}

Value Value::tuple(std::vector<Value> items) {
    // A tuple shares the list payload and differs only by the flag. type_name reports it as tuple,
    // and equal and compare never match it against a list.
    Value v = list(std::move(items));
    v.tuple_ = true;
    return v;
}

Value Value::map(ValueMap entries) {
    Value v;
    v.kind_ = Kind::map;
    v.object_ = std::make_shared<const ValueMap>(std::move(entries));
    return v;
}

Value Value::map(std::vector<std::pair<std::string, Value>> entries) {
    ValueMap m;
    // Keys become string Values, and set replaces a repeated key in place. The entries
    // ("a",1),("a",2) give one entry "a": 2 at the first position.
    for (auto& [k, val] : entries) m.set(Value(k), std::move(val));
    return map(std::move(m));
}

Value Value::function(std::string name, Function fn) {
    // The interpreter argument is ignored. A failed Result becomes a HostError built from
    // long_form, so a host failure ends the render instead of yielding a value.
    return make_callable(name, [fn = std::move(fn)](Interpreter&, Arguments& args) -> Value {
        Result<Value> r = fn(args);
        if (!r) throw HostError(r.error().long_form());
        return std::move(*r);
    });
}

// These casts do not check kind_; they rely on object_ having been set by the matching
// constructor.
const std::string& Value::as_string() const { return *static_cast<const std::string*>(object_.get()); }
const std::vector<Value>& Value::as_list() const {
    return static_cast<const ListData*>(object_.get())->items;
}
const ValueMap& Value::as_map() const { return *static_cast<const ValueMap*>(object_.get()); }

// Lets the engine attach any payload. The kind passed must match the object's real type, because
// callable_of, loop_of and namespace_of cast without checking.
Value Value::from_object(Kind kind, std::shared_ptr<const void> object) {
    Value v;
    v.kind_ = kind;
    v.object_ = std::move(object);
    return v;
}

Value make_callable(std::string name, std::function<Value(Interpreter&, Arguments&)> fn, std::string repr) {
    auto c = std::make_shared<Callable>();
    c->name = std::move(name);
    c->repr = std::move(repr);
    c->call = std::move(fn);
    return Value::from_object(Value::Kind::callable, std::move(c));
}

Value make_namespace(ValueMap attributes) {
    auto n = std::make_shared<Namespace>();
    n->attributes = std::move(attributes);
    return Value::from_object(Value::Kind::ns, std::move(n));
}

// Namespaces are the one mutable kind. The const_cast hands out a writable object, so a write
// through it is seen by every Value copy that shares the pointer.
Namespace& namespace_of(const Value& v) {
    return *const_cast<Namespace*>(static_cast<const Namespace*>(v.object().get()));
}
const Callable& callable_of(const Value& v) { return *static_cast<const Callable*>(v.object().get()); }
const LoopState& loop_of(const Value& v) { return *static_cast<const LoopState*>(v.object().get()); }

// ---------------------------------------------------------------- ValueMap

namespace {
// Python hashes 1, 1.0 and True alike; a number key is found by equality.
bool is_string_key(const Value& k) { return k.is_string(); }
}  // namespace

// String keys go through the hash index in constant time. Other keys are found by a linear scan
// with equal, so 1, 1.0 and True are the same key: set(1, "a") then set(True, "b") leaves one
// entry, key 1 with value "b". Lists that are not tuples and maps are refused as keys.
void ValueMap::set(const Value& key, Value value) {
    depth_ = std::max(depth_, value.depth());
    if (key.kind() == Value::Kind::list && !key.is_tuple()) raise("unhashable type: 'list'");
    if (key.is_map()) raise("unhashable type: 'dict'");
    if (is_string_key(key)) {
        auto it = string_index_.find(key.as_string());
        if (it != string_index_.end()) {
            entries_[it->second].second = std::move(value);
            return;
        }
        // The index is recorded before the push, so it equals the position the new entry takes.
        string_index_.emplace(key.as_string(), entries_.size());
        entries_.emplace_back(key, std::move(value));
        return;
    }
    for (auto& e : entries_) {
        // A string key is never equal to a non-string key, so string entries are skipped without
        // calling equal.
        if (!e.first.is_string() && equal(e.first, key)) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

const Value* ValueMap::find(std::string_view key) const {
    // The lookup builds a std::string to query the unordered_map. Only string keys can be found
    // through this overload.
    auto it = string_index_.find(std::string(key));
    return it == string_index_.end() ? nullptr : &entries_[it->second].second;
}

const Value* ValueMap::find(const Value& key) const {
    if (key.is_string()) return find(std::string_view(key.as_string()));
    // Unhashable keys give nullptr here, whereas set raises for them; neither can be stored, so
    // nothing could match anyway.
    if (key.is_map() || (key.is_list() && !key.is_tuple())) return nullptr;
    for (const auto& e : entries_)
        if (!e.first.is_string() && equal(e.first, key)) return &e.second;
    return nullptr;
}

// ---------------------------------------------------------------- UTF-8

char32_t next_char(std::string_view s, std::size_t& i) {
    // When utf8_sequence_length reports 0, the raw byte is returned as a code point and i moves by
    // one. Every caller's loop therefore makes progress even on malformed bytes.
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return static_cast<unsigned char>(s[i++]);
    char32_t cp = utf8_next(s, i);
    return cp;
}

// Each view covers one character, or one stray byte, and points into s. The views are only valid
// while s lives.
std::vector<std::string_view> split_chars(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        next_char(s, i);
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0, i = 0;
    while (i < s.size()) {
        next_char(s, i);
        ++n;
    }
    return n;
}

// This matches Python's str.isspace. That includes the 0x1c–0x1f separators, 0x85 and the Unicode
// spaces, not just ASCII whitespace.
bool is_python_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// The left side decodes one character at a time and stops at the first non-space.
std::string py_strip(std::string_view s, bool left, bool right) {
    std::size_t begin = 0, end = s.size();
    if (left) {
        while (begin < end) {
            std::size_t j = begin;
            if (!is_python_space(next_char(s, j))) break;
            begin = j;
        }
    }
    if (right) {
        // Walk forward remembering where the trailing run of spaces starts.
        std::size_t i = begin, run = end;
        bool in_run = false;
        while (i < end) {
            std::size_t start = i;
            char32_t c = next_char(s, i);
            if (is_python_space(c)) {
                if (!in_run) run = start, in_run = true;
            } else {
                in_run = false;
            }
        }
        if (in_run) end = run;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string to_upper(std::string_view s) { return to_upper_full(s); }

std::string to_lower(std::string_view s) { return to_lower_full(s); }

// As in Python's islower, the string needs at least one cased character and none upper or title
// case. Both "" and "123" give false, "abc1" gives true and "aBc" gives false.
bool is_lower_str(std::string_view s) {
    bool cased = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (is_uppercase(c) || is_titlecase(c)) return false;
        if (is_lowercase(c)) cased = true;
    }
    return cased;
}

// Mirror of is_lower_str, with the roles of upper and lower case swapped.
bool is_upper_str(std::string_view s) {
    bool cased = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (is_lowercase(c) || is_titlecase(c)) return false;
        if (is_uppercase(c)) cased = true;
    }
    return cased;
}

// ---------------------------------------------------------------- Python rules

std::string type_name(const Value& v) {
    // These are the names shown in error messages such as the ones raised by compare and iterate.
    switch (v.kind()) {
        case Value::Kind::undefined: return "Undefined";
        case Value::Kind::none: return "NoneType";
        case Value::Kind::boolean: return "bool";
        case Value::Kind::integer: return "int";
        case Value::Kind::floating: return "float";
        case Value::Kind::string: return "str";
        case Value::Kind::list: return v.is_tuple() ? "tuple" : "list";
        case Value::Kind::map: return "dict";
        case Value::Kind::callable: return "function";
        case Value::Kind::ns: return "Namespace";
        case Value::Kind::loop: return "LoopContext";
    }
    // Reached only if kind_ holds a value outside the enum.
    return "object";
}

// Undefined is falsy, as in Jinja. Callables, namespaces and loop states are always truthy. NaN
// compares unequal to 0.0, so NaN is truthy, as in Python.
bool truthy(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::undefined:
        case Value::Kind::none: return false;
        case Value::Kind::boolean: return v.as_bool();
        case Value::Kind::integer: return v.as_int() != 0;
        case Value::Kind::floating: return v.as_float() != 0.0;
        case Value::Kind::string: return !v.as_string().empty();
        case Value::Kind::list: return !v.as_list().empty();
        case Value::Kind::map: return !v.as_map().empty();
        default: return true;
    }
}

namespace {
bool is_numeric(const Value& v) { return v.is_int() || v.is_bool() || v.is_float(); }
// A bool counts as a number, so True takes part in arithmetic comparison as 1 and False as 0.
std::int64_t int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// Exact comparison of an integer with a double, as Python does it.
int compare_int_float(std::int64_t i, double d) {
    if (std::isnan(d)) return 2;  // unordered
    // A double of at least 2^63 exceeds every int64, and one below -2^63 is under them all. Past
    // these checks, floor(d) fits in int64, so the cast below is well defined.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double fl = std::floor(d);
    // Comparing against floor(d) in integer arithmetic avoids rounding i to double. For i = 2^53+1
    // and d = 2^53, di is 2^53 and the result is 1, where converting i to double would report
    // equal.
    auto di = static_cast<std::int64_t>(fl);
    if (i < di) return -1;
    if (i > di) return 1;
    // The integer parts are equal here, so any fraction makes d the larger. i=3, d=3.5 gives -1,
    // and i=-4, d=-3.5 gives floor -4 and also -1.
    return fl == d ? 0 : -1;
}

// Returns -1/0/1, or 2 when unordered (NaN).
int compare_numbers(const Value& a, const Value& b) {
    if (!a.is_float() && !b.is_float()) {
        std::int64_t x = int_of(a), y = int_of(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_float() && b.is_float()) {
        double x = a.as_float(), y = b.as_float();
        if (std::isnan(x) || std::isnan(y)) return 2;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // compare_int_float takes the integer first, so when the float is on the left the sign is
    // flipped. The unordered code 2 is passed through unchanged.
    if (a.is_float()) {
        int c = compare_int_float(int_of(b), a.as_float());
        return c == 2 ? 2 : -c;
    }
    return compare_int_float(int_of(a), b.as_float());
}
}  // namespace

// Numbers are compared across kinds first, so True == 1 == 1.0. Every other pair must share a
// kind; markup is not compared.
bool equal(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::undefined:
        case Value::Kind::none: return true;
        case Value::Kind::string: return a.as_string() == b.as_string();
        case Value::Kind::list: {
            // A tuple never equals a list, even with the same items.
            if (a.is_tuple() != b.is_tuple()) return false;
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equal(x[i], y[i])) return false;
            return true;
        }
        case Value::Kind::map: {
            const auto& x = a.as_map();
            const auto& y = b.as_map();
            if (x.size() != y.size()) return false;
            // Order does not matter: each key of a is looked up in b, and equal sizes make the
            // lookup complete.
            for (const auto& [k, v] : x.entries()) {
                const Value* other = y.find(k);
                if (!other || !equal(v, *other)) return false;
            }
            return true;
        }
        // Callables, namespaces and loop states are equal only when they share the same payload
        // object.
        default: return a.object() == b.object();
    }
}

int compare(const Value& a, const Value& b) {
    if (a.is_undefined() || b.is_undefined()) raise("cannot compare an undefined value");
    if (is_numeric(a) && is_numeric(b)) {
        int c = compare_numbers(a, b);
        return c;  // 2 (NaN) makes every ordering false, as in Python
    }
    if (a.is_string() && b.is_string()) {
        // std::string::compare orders bytes, and for valid UTF-8 that matches Python's code point
        // order.
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        // Lexicographic, as in Python: the first unequal pair decides, and that comparison may
        // itself raise. Otherwise the shorter sequence is smaller, so [1, 2] < [1, 2, 0] gives -1.
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (equal(x[i], y[i])) continue;
            return compare(x[i], y[i]);
        }
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    raise("'<' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) + "'");
}

// ---------------------------------------------------------------- str / repr

std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // to_chars without a precision gives the shortest digits that round-trip. Only the sign, digit
    // string and exponent are kept from its output.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = false;
    std::size_t p = 0;
    if (sci[0] == '-') neg = true, p = 1;
    std::size_t epos = sci.find('e');
    std::string digits;
    for (std::size_t i = p; i < epos; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exp10 = std::atoi(sci.c_str() + epos + 1);
    int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
    std::string out = neg ? "-" : "";
    // Python switches to exponent form when the exponent is below -4 or at least 16. 1e16 has
    // decpt 17 and prints as "1e+16", and 0.00001 has decpt -4 and prints as "1e-05".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        int e = decpt - 1;
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
        out += eb;
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(decpt));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
}


std::string python_string_repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes are used unless the text has a single quote and no double quote, so it's
    // prints as "it's". With both kinds present, single quotes are used and the inner ones are
    // escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        // Only the chosen quote and the backslash are escaped. The other quote character is copied
        // as is.
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_printable(c) && utf8_sequence_length(s, start) != 0) {
            out.append(s.substr(start, i - start));
        } else {
            char buf[16];
            if (c <= 0xff) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c <= 0xffff) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += quote;
    return out;
}

namespace {

[[gnu::noinline]] void append_string_repr(std::string& out, const Value& v) {
    if (v.is_markup()) out += "Markup(" + python_string_repr(v.as_string()) + ")";
    else out += python_string_repr(v.as_string());
}

// Everything but lists, maps and namespaces: no recursion.
[[gnu::noinline]] void append_leaf(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::none: out += "None"; return;
        case Value::Kind::boolean: out += v.as_bool() ? "True" : "False"; return;
        case Value::Kind::integer: out += std::to_string(v.as_int()); return;
        case Value::Kind::floating: out += float_repr(v.as_float()); return;
        case Value::Kind::string: out += v.as_string(); return;
        case Value::Kind::callable: {
            const Callable& f = callable_of(v);
            out += f.repr.empty() ? "<function " + f.name + ">" : f.repr;
            return;
        }
        case Value::Kind::loop: {
            const LoopState& l = loop_of(v);
            // The loop prints its 1-based position and item count, for example <LoopContext 2/5>.
            out += "<LoopContext " + std::to_string(l.index + 1) + "/" + std::to_string(l.items->size()) + ">";
            return;
        }
        default: return;
    }
}

// Items are printed with repr, so strings inside are quoted: a list holding a prints as ['a'].
// Each level adds one to depth.
[[gnu::noinline]] void append_list(std::string& out, const Value& v, int depth) {
    const auto& items = v.as_list();
    out += v.is_tuple() ? '(' : '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_repr(out, items[i], depth + 1);
    }
    // A one-element tuple needs the trailing comma, as in Python: (1,).
    if (v.is_tuple() && items.size() == 1) out += ',';
    out += v.is_tuple() ? ')' : ']';
}

[[gnu::noinline]] void append_map(std::string& out, const ValueMap& map, int depth) {
    out += '{';
    bool first = true;
    // Entries print in insertion order, with both key and value in repr form: {'a': 1}.
    for (const auto& [k, val] : map.entries()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, k, depth + 1);
        out += ": ";
        append_repr(out, val, depth + 1);
    }
    out += '}';
}

// Raising here when kMaxPrintDepth is passed keeps deeply nested values from growing the stack
// without bound.
[[noreturn, gnu::noinline]] void too_deep_to_print() { raise("value nested too deeply to print"); }

[[gnu::noinline]] void append_namespace(std::string& out, const Value& v, int depth) {
    out += "<Namespace ";
    // The attributes are wrapped in a fresh map Value each time, so a namespace prints as
    // <Namespace {'x': 1}>.
    append_str(out, Value::map(namespace_of(v).attributes), depth + 1);
    out += '>';
}

}  // namespace

// Only Undefined and strings print differently in repr. Every other kind, containers included,
// goes through append_str, which applies the depth limit.
void append_repr(std::string& out, const Value& v, int depth) {
    switch (v.kind()) {
        case Value::Kind::undefined: out += "Undefined"; return;
        case Value::Kind::string: append_string_repr(out, v); return;
        default: append_str(out, v, depth); return;
    }
}

// Nested values recurse through append_str, append_repr and append_list or
// append_map: what the other kinds need is kept out of their frames.
void append_str(std::string& out, const Value& v, int depth) {
    // Both str and repr of a container pass through here, so every nesting level is counted
    // against the limit.
    if (depth > kMaxPrintDepth) too_deep_to_print();
    switch (v.kind()) {
        case Value::Kind::list: append_list(out, v, depth); return;
        case Value::Kind::map: append_map(out, v.as_map(), depth); return;
        case Value::Kind::ns: append_namespace(out, v, depth); return;
        default: append_leaf(out, v); return;
    }
}

std::string to_str(const Value& v) {
    // A string, Markup or not, is returned without building a buffer.
    if (v.is_string()) return v.as_string();
    std::string out;
    append_str(out, v);
    return out;
}

std::vector<Value> iterate(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::undefined: return {};
        // Iteration returns a copy of the items. Undefined iterates as empty, and tuples iterate
        // like lists.
        case Value::Kind::list: return v.as_list();
        case Value::Kind::string: {
            std::vector<Value> out;
            // A string yields one string Value per UTF-8 character, or per stray byte.
            for (auto c : split_chars(v.as_string())) out.emplace_back(std::string(c));
            return out;
        }
        case Value::Kind::map: {
            std::vector<Value> out;
            out.reserve(v.as_map().size());
            // A map yields its keys in insertion order, as a dict does.
            for (const auto& e : v.as_map().entries()) out.push_back(e.first);
            return out;
        }
        default: raise("'" + type_name(v) + "' object is not iterable");
    }
}

}  // namespace velmor::jinja
