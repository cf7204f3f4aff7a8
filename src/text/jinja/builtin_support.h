/*
 * Supplies the value coercions, argument binding, attribute lookup, sorting and length rules that
 * the built-in filters and tests share. A filter first builds a Params from its Arguments, then
 * reads each slot by the index of its name in the list it passed. AttrGetter is built once from an
 * attribute argument and then called on each item, walking the item through Interpreter::get_item.
 * sorted_values computes every key once and sorts the key/item pairs stably with compare. Failures
 * are reported by calling raise, not by return values.
 */
#pragma once
// Helpers shared by the built-in filters, tests and globals.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "text/jinja/interp.h"

namespace velmor::jinja::builtin {

// Booleans count as integers, as in Python: int_of maps true to 1 and false to 0, and float_of
// widens either kind to double.
inline bool is_intlike(const Value& v) { return v.is_int() || v.is_bool(); }
inline std::int64_t int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }
inline double float_of(const Value& v) { return v.is_float() ? v.as_float() : static_cast<double>(int_of(v)); }
inline bool is_num(const Value& v) { return v.is_int() || v.is_bool() || v.is_float(); }

// Binds positional and keyword arguments to parameter names, as Python does.
class Params {
public:
    // Positionals fill slots from the left, then each keyword fills the slot that has its name.
    // Example: names {"width", "first"} with positional 8 and keyword first=true give slot 0 = 8
    // and slot 1 = true. A further keyword width=4 would raise "got multiple values". Too many
    // positionals or an unknown keyword also raise.
    Params(const std::string& fn, Arguments& args, std::initializer_list<const char*> names)
        : values_(names.size()) {
        // Copied into a vector so the matched name's distance from begin() can serve as the slot
        // index.
        std::vector<const char*> n(names);
        if (args.positional.size() > n.size())
            raise(fn + "() takes at most " + std::to_string(n.size()) + " argument(s)");
        for (std::size_t i = 0; i < args.positional.size(); ++i) values_[i] = args.positional[i];
        for (auto& [k, v] : args.keyword) {
            auto it = std::find_if(n.begin(), n.end(), [&](const char* p) { return k == p; });
            if (it == n.end()) raise(fn + "() got an unexpected keyword argument '" + k + "'");
            auto idx = static_cast<std::size_t>(it - n.begin());
            if (values_[idx]) raise(fn + "() got multiple values for argument '" + k + "'");
            values_[idx] = v;
        }
    }
    bool has(std::size_t i) const { return values_[i].has_value(); }
    // The default is used only for an empty slot. An argument passed explicitly as None comes back
    // as None, so callers that treat None as "not given" test for it themselves.
    Value get(std::size_t i, Value def = Value()) const { return values_[i] ? *values_[i] : def; }

private:
    std::vector<std::optional<Value>> values_;
};

// Accepts booleans as 0 or 1; `what` names the parameter in the error message.
inline std::int64_t as_index_arg(const Value& v, const char* what) {
    if (!is_intlike(v)) raise(std::string(what) + " must be an integer");
    return int_of(v);
}

inline Value lower_if_string(const Value& v) { return v.is_string() ? Value(to_lower(v.as_string())) : v; }

// Jinja's make_attrgetter: dotted parts, digits as integer indexes.
struct AttrGetter {
    std::vector<Value> parts;
    bool ignore_case = false;
    Value default_value;
    bool has_default = false;

    // None or undefined leave parts empty, so the getter returns each item itself. A non-string
    // attribute becomes a single key. A string is split on every dot, and each all-digit part of
    // at most 17 digits becomes an integer key, so "users.0.name" yields ["users", 0, "name"].
    // Longer digit runs stay strings, which keeps std::stoll within int64.
    AttrGetter(const Value& attribute, bool lower) : ignore_case(lower) {
        if (attribute.is_none() || attribute.is_undefined()) return;
        if (!attribute.is_string()) {
            parts.push_back(attribute);
            return;
        }
        const std::string& s = attribute.as_string();
        std::size_t start = 0;
        while (true) {
            std::size_t dot = s.find('.', start);
            std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits && part.size() < 18) parts.emplace_back(static_cast<std::int64_t>(std::stoll(part)));
            else parts.emplace_back(part);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    // Each part is looked up on the result of the previous one. When has_default is set, an
    // undefined result at any step is replaced by default_value before the next lookup. Only the
    // final value is lowered, and only if it is a string.
    Value operator()(Interpreter& in, Value item) const {
        for (const Value& p : parts) {
            item = in.get_item(item, p);
            if (has_default && item.is_undefined()) item = default_value;
        }
        return ignore_case ? lower_if_string(item) : item;
    }
};

// The reverse flag flips the comparison rather than reversing the output, so items with equal keys
// keep their input order either way. Example: keys [2, 1, 2] for items [a, b, c] with reverse give
// [a, c, b].
inline std::vector<Value> sorted_values(Interpreter& in, std::vector<Value> items, bool reverse,
                                 const std::function<Value(const Value&)>& key) {
    std::vector<std::pair<Value, Value>> keyed;
    keyed.reserve(items.size());
    for (auto& v : items) keyed.emplace_back(key(v), std::move(v));
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return reverse ? compare(b.first, a.first) == -1 : compare(a.first, b.first) == -1;
    });
    std::vector<Value> out;
    out.reserve(keyed.size());
    for (auto& kv : keyed) out.push_back(std::move(kv.second));
    return out;
}

// Strings are measured in characters as counted by char_count, not in bytes. Undefined has length
// 0, and any kind not listed raises Python's "has no len()" error.
inline std::int64_t length_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::undefined: return 0;
        case Value::Kind::string: return static_cast<std::int64_t>(char_count(v.as_string()));
        case Value::Kind::list: return static_cast<std::int64_t>(v.as_list().size());
        case Value::Kind::map: return static_cast<std::int64_t>(v.as_map().size());
        case Value::Kind::loop: return static_cast<std::int64_t>(loop_of(v).items->size());
        default: raise("object of type '" + type_name(v) + "' has no len()");
    }
}

}  // namespace velmor::jinja::builtin
