// The built-in tests and global functions, with the behaviour of Jinja's own.
#include <memory>

#include "text/jinja/builtin_support.h"

namespace velmor::jinja {
namespace {

using namespace builtin;

using TestFn = bool (*)(Interpreter&, const Value&, Arguments&);

// ------------------------------------------------------------------ tests

bool t_boolean(Interpreter&, const Value& v, Arguments&) { return v.is_bool(); }
bool t_callable(Interpreter&, const Value& v, Arguments&) {
    // Jinja's Undefined defines __call__ (to fail), so Python calls it callable.
    return v.is_undefined() || v.is_callable() || v.kind() == Value::Kind::loop;
}
bool t_defined(Interpreter&, const Value& v, Arguments&) { return !v.is_undefined(); }
bool t_undefined(Interpreter&, const Value& v, Arguments&) { return v.is_undefined(); }
bool t_none(Interpreter&, const Value& v, Arguments&) { return v.is_none(); }
bool t_true(Interpreter&, const Value& v, Arguments&) { return v.is_bool() && v.as_bool(); }
bool t_false(Interpreter&, const Value& v, Arguments&) { return v.is_bool() && !v.as_bool(); }
bool t_string(Interpreter&, const Value& v, Arguments&) { return v.is_string(); }
bool t_number(Interpreter&, const Value& v, Arguments&) { return is_num(v); }
bool t_integer(Interpreter&, const Value& v, Arguments&) { return v.is_int(); }
bool t_float(Interpreter&, const Value& v, Arguments&) { return v.is_float(); }
bool t_mapping(Interpreter&, const Value& v, Arguments&) { return v.is_map(); }
// Undefined values count as sequences here, and t_iterable below accepts exactly the same kinds.
bool t_sequence(Interpreter&, const Value& v, Arguments&) {
    return v.is_undefined() || v.is_string() || v.is_list() || v.is_map() || v.kind() == Value::Kind::loop;
}
bool t_iterable(Interpreter&, const Value& v, Arguments&) {
    return v.is_undefined() || v.is_string() || v.is_list() || v.is_map() || v.kind() == Value::Kind::loop;
}
bool t_escaped(Interpreter&, const Value& v, Arguments&) { return v.is_string() && v.is_markup(); }
// The operand is first converted with to_str, so a non-string is tested on its printed form;
// t_upper does the same.
bool t_lower(Interpreter&, const Value& v, Arguments&) { return is_lower_str(to_str(v)); }
bool t_upper(Interpreter&, const Value& v, Arguments&) { return is_upper_str(to_str(v)); }

// Binds exactly one parameter and raises when it is absent, so eq(3) and eq(other=3) reach the
// same value.
Value one_arg(const char* fn, Arguments& a, const char* name) {
    Params p(fn, a, {name});
    if (!p.has(0)) raise(std::string(fn) + "() missing required argument '" + name + "'");
    return p.get(0);
}
bool t_eq(Interpreter&, const Value& v, Arguments& a) { return equal(v, one_arg("eq", a, "other")); }
bool t_ne(Interpreter&, const Value& v, Arguments& a) { return !equal(v, one_arg("ne", a, "other")); }
// compare's result is matched against -1, 0 and 1 exactly; t_le and t_ge below each accept two of
// these results.
bool t_lt(Interpreter&, const Value& v, Arguments& a) { return compare(v, one_arg("lt", a, "other")) == -1; }
bool t_gt(Interpreter&, const Value& v, Arguments& a) { return compare(v, one_arg("gt", a, "other")) == 1; }
bool t_le(Interpreter&, const Value& v, Arguments& a) {
    int c = compare(v, one_arg("le", a, "other"));
    return c == -1 || c == 0;
}
bool t_ge(Interpreter&, const Value& v, Arguments& a) {
    int c = compare(v, one_arg("ge", a, "other"));
    return c == 1 || c == 0;
}
// The operand is the needle. Interpreter::filter's "__contains__" entry calls contains with seq as
// the container, because seq is passed here as the first positional.
bool t_in(Interpreter& in, const Value& v, Arguments& a) {
    Value seq = one_arg("in", a, "seq");
    Arguments args;
    args.positional = {seq};
    Value r = in.filter("__contains__", v, args);
    return r.as_bool();
}
// Mimics Python's identity test. None is always itself and booleans match by value. Integers match
// only when equal and within -5..256, so 256 sameas 256 is true but 257 sameas 257 is false.
// Floats and undefined never match, and every other kind matches by the object it holds.
bool t_sameas(Interpreter&, const Value& v, Arguments& a) {
    Value o = one_arg("sameas", a, "other");
    if (v.kind() != o.kind()) return false;
    switch (v.kind()) {
        case Value::Kind::undefined: return false;
        case Value::Kind::none: return true;
        case Value::Kind::boolean: return v.as_bool() == o.as_bool();
        case Value::Kind::integer: return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
        case Value::Kind::floating: return false;
        default: return v.object() == o.object();
    }
}

// value % num with Python's semantics (the sign follows the divisor).
Value modulo(Interpreter& in, const Value& v, const Value& n) {
    // Dispatches through the "__mod__" entry of Interpreter::filter, which evaluates BinOp::mod on
    // the two positionals.
    Arguments args;
    args.positional = {v, n};
    return in.filter("__mod__", v, args);
}
bool equals_int(const Value& r, std::int64_t k) { return equal(r, Value(k)); }
bool t_divisibleby(Interpreter& in, const Value& v, Arguments& a) {
    return equals_int(modulo(in, v, one_arg("divisibleby", a, "num")), 0);
}
bool t_even(Interpreter& in, const Value& v, Arguments& a) {
    // An empty names list makes Params raise for any argument, so even and odd take none.
    Params p("even", a, {});
    return equals_int(modulo(in, v, Value(std::int64_t{2})), 0);
}
bool t_odd(Interpreter& in, const Value& v, Arguments& a) {
    Params p("odd", a, {});
    // The remainder's sign follows the divisor, so -3 % 2 is 1 and negative odd numbers pass this
    // test.
    return equals_int(modulo(in, v, Value(std::int64_t{2})), 1);
}
// True only for a string that names an entry in the filter or test table; other kinds give false
// rather than raising.
bool t_filter(Interpreter&, const Value& v, Arguments&) { return v.is_string() && is_known_filter(v.as_string()); }
bool t_test(Interpreter&, const Value& v, Arguments&) { return v.is_string() && is_known_test(v.as_string()); }

struct TestEntry {
    const char* name;
    TestFn fn;
};

// Searched by a linear scan on the exact name. Aliases such as "eq", "equalto" and "==" share one
// function, and each name appears once.
const TestEntry kTests[] = {
    {"boolean", t_boolean}, {"callable", t_callable}, {"defined", t_defined},
    {"divisibleby", t_divisibleby}, {"eq", t_eq}, {"equalto", t_eq}, {"==", t_eq},
    {"escaped", t_escaped}, {"even", t_even}, {"false", t_false}, {"filter", t_filter},
    {"float", t_float}, {"ge", t_ge}, {">=", t_ge}, {"gt", t_gt}, {"greaterthan", t_gt},
    {">", t_gt}, {"in", t_in}, {"integer", t_integer}, {"iterable", t_iterable},
    {"le", t_le}, {"<=", t_le}, {"lower", t_lower}, {"lt", t_lt}, {"lessthan", t_lt},
    {"<", t_lt}, {"mapping", t_mapping}, {"ne", t_ne}, {"!=", t_ne}, {"none", t_none},
    {"number", t_number}, {"odd", t_odd}, {"sameas", t_sameas}, {"sequence", t_sequence},
    {"string", t_string}, {"test", t_test}, {"true", t_true}, {"undefined", t_undefined},
    {"upper", t_upper},
};

}  // namespace

bool is_known_test(const std::string& name) {
    for (const auto& t : kTests)
        if (name == t.name) return true;
    return false;
}

// The first entry with an equal name handles the call, with args passed on mutable; an unknown
// name raises.
bool Interpreter::test(const std::string& name, const Value& operand, Arguments& args) {
    for (const auto& t : kTests)
        if (name == t.name) return t.fn(*this, operand, args);
    raise("no test named '" + name + "'");
}

// ------------------------------------------------------------------ globals

void Interpreter::install_globals() {
    // Follows Python's range. It takes one to three positional integer-like arguments (booleans
    // allowed), no keywords, and a step that must not be zero; a single argument is the stop, with
    // start 0.
    globals_["range"] = make_callable("range", [](Interpreter& in, Arguments& a) -> Value {
        if (!a.keyword.empty()) raise("range() takes no keyword arguments");
        if (a.positional.empty() || a.positional.size() > 3)
            raise("range expected at most 3 arguments, got " + std::to_string(a.positional.size()));
        for (const Value& v : a.positional)
            if (!is_intlike(v)) raise("'" + type_name(v) + "' object cannot be interpreted as an integer");
        std::int64_t start = 0, stop, step = 1;
        if (a.positional.size() == 1) {
            stop = int_of(a.positional[0]);
        } else {
            start = int_of(a.positional[0]);
            stop = int_of(a.positional[1]);
            if (a.positional.size() == 3) step = int_of(a.positional[2]);
        }
        if (step == 0) raise("range() arg 3 must not be zero");
        // Counted in unsigned 128-bit arithmetic so that no bound overflows.
        __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
        __int128 st = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
        // The count is the ceiling of span / |step|, and zero when the span is empty or points the
        // wrong way. Example: range(0, 10, 3) has span 10 and st 3, so (10 + 2) / 3 = 4 items: 0,
        // 3, 6, 9. range(5, 0, -2) has span 5 and st 2, giving 3 items: 5, 3, 1.
        __int128 count = span <= 0 ? 0 : (span + st - 1) / st;
        // Checked before reserve, so a huge range raises instead of allocating.
        if (count > static_cast<__int128>(in.limits().max_range)) raise("range too big");
        std::vector<Value> items;
        items.reserve(static_cast<std::size_t>(count));
        for (__int128 i = 0; i < count; ++i)
            items.emplace_back(static_cast<std::int64_t>(start + i * static_cast<__int128>(step)));
        return Value::list(std::move(items));
    });
    // Shared by dict and namespace. The one optional positional is either a map, copied whole, or
    // an iterable whose elements must each yield exactly two items, a key and a value. Keyword
    // arguments are set last, so dict([("a", 1)], a=2) ends with a = 2.
    auto dict_from = [](Interpreter& in, Arguments& a, const char* fn) {
        if (a.positional.size() > 1) raise(std::string(fn) + " expected at most 1 argument");
        ValueMap m;
        if (!a.positional.empty()) {
            const Value& src = a.positional[0];
            if (src.is_map()) {
                m = src.as_map();
            } else {
                for (const Value& pair : in.items(src)) {
                    std::vector<Value> kv = in.items(pair);
                    if (kv.size() != 2) raise("dictionary update sequence element has wrong length");
                    m.set(kv[0], kv[1]);
                }
            }
        }
        for (auto& [k, v] : a.keyword) m.set(Value(k), v);
        return m;
    };
    globals_["dict"] = make_callable("dict", [dict_from](Interpreter& in, Arguments& a) -> Value {
        return in.checked(Value::map(dict_from(in, a, "dict")));
    });
    globals_["namespace"] = make_callable("namespace", [dict_from](Interpreter& in, Arguments& a) -> Value {
        return in.make_ns(dict_from(in, a, "namespace"));
    });
    // Each call of joiner makes a fresh callable whose first call returns "" and whose later calls
    // return sep (", " by default). The flag lives in a shared_ptr captured by value, so copies of
    // that callable share one state. The inner callable ignores its own arguments.
    globals_["joiner"] = make_callable("joiner", [](Interpreter&, Arguments& a) -> Value {
        Params p("joiner", a, {"sep"});
        std::string sep = to_str(p.get(0, Value(", ")));
        auto used = std::make_shared<bool>(false);
        return make_callable("joiner", [sep, used](Interpreter&, Arguments&) -> Value {
            if (!*used) {
                *used = true;
                return Value("");
            }
            return Value(sep);
        });
    });
}

}  // namespace velmor::jinja
