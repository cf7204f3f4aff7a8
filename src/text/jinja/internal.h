#pragma once
// Engine internals shared by the parser, the interpreter and the built-ins.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/jinja/jinja.h"

namespace velmor::jinja {

// Raised inside the engine and turned into an error value at the public API;
// it never leaves the library.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
[[noreturn]] void raise(const std::string& message);

class Interpreter;

struct Callable {
    std::string name;
    std::string repr;  // how it prints; empty: "<function name>"
    // The interpreter is passed so that built-ins can call filters, tests and
    // macros (map, select, caller) under the same limits.
    std::function<Value(Interpreter&, Arguments&)> call;
};

struct Namespace {
    mutable ValueMap attributes;
};

struct Stmt;
struct Frame;

struct LoopState {
    std::shared_ptr<const std::vector<Value>> items;
    std::size_t index = 0;   // zero-based position of the current item
    std::size_t depth = 1;
    // loop.changed() remembers the last arguments it saw.
    Value last_changed;
    bool has_changed = false;
    // A recursive loop can be called as loop(items) to run its body again.
    const Stmt* recursive_stmt = nullptr;
    std::weak_ptr<Frame> frame;
};

// Building values of the engine's own kinds.
Value make_callable(std::string name, std::function<Value(Interpreter&, Arguments&)> fn, std::string repr = {});
Value make_namespace(ValueMap attributes);
Namespace& namespace_of(const Value& v);
const Callable& callable_of(const Value& v);
const LoopState& loop_of(const Value& v);

// Python semantics of the data model.
bool truthy(const Value& v);
bool equal(const Value& a, const Value& b);
// -1, 0, 1; raises for values that Python cannot order.
int compare(const Value& a, const Value& b);
std::string type_name(const Value& v);
// How deep printing (str, repr, tojson) follows nested values. The host's
// values are not bound by Limits::max_value_depth, so printing has a bound of
// its own.
inline constexpr int kMaxPrintDepth = 600;
// str(v) as Jinja prints it (undefined prints as nothing).
std::string to_str(const Value& v);
void append_str(std::string& out, const Value& v, int depth = 0);
// repr(v) as Python writes it inside a printed list or dict.
void append_repr(std::string& out, const Value& v, int depth = 0);
std::string float_repr(double d);
std::string python_string_repr(std::string_view s);

// UTF-8 helpers that tolerate ill-formed bytes (each counts as one unit).
std::vector<std::string_view> split_chars(std::string_view s);
std::size_t char_count(std::string_view s);
bool is_python_space(char32_t c);
// Decodes the unit at s[i] (advancing i); an ill-formed byte decodes as itself.
char32_t next_char(std::string_view s, std::size_t& i);
std::string py_strip(std::string_view s, bool left, bool right);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
bool is_lower_str(std::string_view s);
bool is_upper_str(std::string_view s);

// Python's printf-style formatting (`"%s" % x` and the format filter).
std::string percent_format(std::string_view fmt, const Value& args, std::size_t limit);
// Jinja's tojson: sorted keys, HTML-safe escapes, optional indent.
std::string to_json(const Value& v, int indent, std::size_t limit);
std::string html_escape(std::string_view s);

// Items of an iterable (list, tuple, string characters, map keys; undefined is
// empty); raises for values that are not iterable.
std::vector<Value> iterate(const Value& v);

}  // namespace velmor::jinja
