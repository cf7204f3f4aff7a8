#pragma once
// Values of the template language: Jinja's data model reduced to what chat
// templates handle (no Python objects, no methods). Strings, lists and maps are
// immutable and shared, so copying a value is cheap and a rendered context can
// be read by several renders at once; only namespaces are mutable (they are
// shared by reference, as Jinja's namespace objects are).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmor::jinja {

class Value;

// The arguments of a call: positional ones in order, then keyword ones in the
// order written.
struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keyword;
};

// A function offered to templates by the host. A failure ends the render with
// that error.
using Function = std::function<Result<Value>(const Arguments&)>;

// An insertion-ordered map (Python's dict). Keys are usually strings; numbers,
// booleans and none are accepted as Python accepts them.
class ValueMap {
public:
    ValueMap() = default;
    // Adds or replaces (keeping the first position, as a dict does).
    void set(const Value& key, Value value);
    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    const Value* find(const char* key) const { return find(std::string_view(key)); }
    const Value* find(const std::string& key) const { return find(std::string_view(key)); }
    std::size_t size() const;
    bool empty() const;
    const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
    // Nesting depth of the values held (0 for a map of scalars).
    std::uint32_t depth() const { return depth_; }

private:
    std::vector<std::pair<Value, Value>> entries_;
    std::uint32_t depth_ = 0;
    std::unordered_map<std::string, std::size_t> string_index_;
};

struct Callable;    // a host function, a built-in, a macro or a bound helper
struct Namespace;   // the mutable object made by namespace()
struct LoopState;   // the `loop` variable of a for loop

class Value {
public:
    enum class Kind : std::uint8_t {
        undefined, none, boolean, integer, floating, string, list, map, callable, ns, loop
    };

    Value() = default;  // undefined
    static Value none() { Value v; v.kind_ = Kind::none; return v; }
    Value(bool b) : kind_(Kind::boolean) { scalar_.b = b; }
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : kind_(Kind::integer) { scalar_.i = i; }
    Value(double d) : kind_(Kind::floating) { scalar_.d = d; }
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    static Value list(std::vector<Value> items);
    static Value tuple(std::vector<Value> items);  // a list that prints as (a, b)
    static Value map(ValueMap entries);
    // A map with string keys, in the order given (a later duplicate replaces).
    static Value map(std::vector<std::pair<std::string, Value>> entries);
    static Value function(std::string name, Function fn);

    Kind kind() const { return kind_; }
    bool is_undefined() const { return kind_ == Kind::undefined; }
    bool is_none() const { return kind_ == Kind::none; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_int() const { return kind_ == Kind::integer; }
    bool is_float() const { return kind_ == Kind::floating; }
    bool is_number() const { return kind_ == Kind::integer || kind_ == Kind::floating || kind_ == Kind::boolean; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_list() const { return kind_ == Kind::list; }
    bool is_map() const { return kind_ == Kind::map; }
    bool is_callable() const { return kind_ == Kind::callable; }

    bool as_bool() const { return scalar_.b; }
    std::int64_t as_int() const { return scalar_.i; }
    double as_float() const { return scalar_.d; }
    // Valid only for the kind that they name.
    const std::string& as_string() const;
    const std::vector<Value>& as_list() const;
    const ValueMap& as_map() const;
    // Nesting depth: 0 for a scalar, 1 for a list or map of scalars, ...
    std::uint32_t depth() const;

    // Strings made by tojson, safe and escape: `+` escapes the other operand
    // and escape leaves them alone (Jinja's Markup).
    bool is_markup() const { return markup_; }
    static Value markup(std::string s);
    bool is_tuple() const { return tuple_; }

    // Internal access for the engine.
    const std::shared_ptr<const void>& object() const { return object_; }
    static Value from_object(Kind kind, std::shared_ptr<const void> object);

private:
    Kind kind_ = Kind::undefined;
    bool markup_ = false;
    bool tuple_ = false;
    union {
        bool b;
        std::int64_t i;
        double d;
    } scalar_{.i = 0};
    std::shared_ptr<const void> object_;  // string, list, map, callable, namespace or loop
};

// Defined where Value is complete: a vector of an incomplete type may be
// declared, but not measured.
inline std::size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }

}  // namespace velmor::jinja
