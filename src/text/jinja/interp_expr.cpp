// Expressions: name lookup, attributes and items, slices, Python's
// operators, calls and filters.
#include "text/jinja/interp.h"
#include "text/jinja/builtin_support.h"

#include <cmath>
#include <limits>
#include <optional>

namespace velmor::jinja {
namespace {

using namespace builtin;


// Undefined values are strict: every operation that reaches this raises rather than rendering
// empty.
[[noreturn]] void undefined_error() { raise("undefined value used"); }

[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
    raise(std::string("unsupported operand type(s) for ") + op + ": '" + type_name(a) + "' and '" +
          type_name(b) + "'");
}

// Python's float divmod.
void float_divmod(double vx, double wx, double& div, double& mod) {
    if (wx == 0.0) raise("float division by zero");
    // This starts from fmod, whose sign follows vx, then corrects to Python's rule that the
    // remainder takes the divisor's sign. For -7.0 and 2.0, fmod gives -1 and div -3, which become
    // mod 1 and div -4.
    mod = std::fmod(vx, wx);
    div = (vx - mod) / wx;
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) {
            mod += wx;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the divisor's sign, so 6.0 % -3.0 gives -0.0.
        mod = std::copysign(0.0, wx);
    }
    if (div != 0.0) {
        // (vx - mod) / wx can miss a whole number by rounding, so it is snapped to the nearest
        // one.
        double floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
        div = floordiv;
    } else {
        // A zero quotient takes the sign of the true quotient, so 0.0 // -3.0 gives -0.0.
        div = std::copysign(0.0, vx / wx);
    }
}

std::int64_t int_floordiv(std::int64_t a, std::int64_t b) {
    if (b == 0) raise("integer division or modulo by zero");
    // INT64_MIN // -1 has no int64 result, so it is refused before dividing.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) raise("integer overflow");
    std::int64_t q = a / b;
    // C++ division truncates toward zero. Stepping down when there is a remainder and the signs
    // differ gives Python's floor: -7 // 2 truncates to -3, then becomes -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t int_mod(std::int64_t a, std::int64_t b) {
    if (b == 0) raise("integer division or modulo by zero");
    // Any value modulo -1 is 0. Returning early avoids INT64_MIN % -1, which C++ leaves undefined.
    if (b == -1) return 0;
    std::int64_t r = a % b;
    // The C++ remainder has the dividend's sign; adding b gives it the divisor's sign, as in
    // Python. So -7 % 2 is -1, then 1.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

std::int64_t add_ck(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The GCC/Clang builtins report overflow instead of wrapping, so these helpers raise rather
    // than return a wrong result.
    if (__builtin_add_overflow(a, b, &r)) raise("integer overflow");
    return r;
}
std::int64_t sub_ck(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) raise("integer overflow");
    return r;
}
std::int64_t mul_ck(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) raise("integer overflow");
    return r;
}

// Python index normalisation: nullopt when out of range.
std::optional<std::size_t> norm_index(std::int64_t i, std::size_t size) {
    std::int64_t n = static_cast<std::int64_t>(size);
    // Negative indexes count from the end: on size 3, -1 becomes 2 and -4 is out of range.
    if (i < 0) i += n;
    if (i < 0 || i >= n) return std::nullopt;
    return static_cast<std::size_t>(i);
}

}  // namespace

// ------------------------------------------------------------------ lookup

Value Interpreter::lookup(const std::string& name, const FramePtr& frame) {
    // Lookup goes through the frames from innermost outward, then the render context, then
    // globals. A template binding therefore hides a context value of the same name.
    for (Frame* f = frame.get(); f; f = f->parent.get()) {
        auto it = f->vars.find(name);
        if (it != f->vars.end()) return it->second;
    }
    auto c = context_.find(name);
    if (c != context_.end()) return c->second;
    auto g = globals_.find(name);
    if (g != globals_.end()) return g->second;
    // A name found nowhere yields undefined, which raises only when it is used.
    return Value();
}

Value Interpreter::get_attr(const Value& obj, const std::string& name) {
    switch (obj.kind()) {
        case Value::Kind::undefined: undefined_error();
        case Value::Kind::map: {
            const Value* v = obj.as_map().find(std::string_view(name));
            // A missing key gives undefined rather than an error.
            return v ? *v : Value();
        }
        case Value::Kind::ns: {
            const Value* v = namespace_of(obj).attributes.find(std::string_view(name));
            return v ? *v : Value();
        }
        case Value::Kind::loop: {
            const LoopState& l = loop_of(obj);
            // For a 3-item loop at index 0: index is 1, revindex 3, revindex0 2, first true, last
            // false and length 3.
            std::size_t n = l.items->size();
            auto i = static_cast<std::int64_t>(l.index);
            auto len = static_cast<std::int64_t>(n);
            if (name == "index") return Value(i + 1);
            if (name == "index0") return Value(i);
            if (name == "revindex") return Value(len - i);
            if (name == "revindex0") return Value(len - i - 1);
            if (name == "first") return Value(i == 0);
            if (name == "last") return Value(i + 1 == len);
            if (name == "length") return Value(len);
            if (name == "depth") return Value(static_cast<std::int64_t>(l.depth));
            if (name == "depth0") return Value(static_cast<std::int64_t>(l.depth) - 1);
            // previtem and nextitem are undefined at the ends.
            if (name == "previtem") return l.index > 0 ? (*l.items)[l.index - 1] : Value();
            if (name == "nextitem") return l.index + 1 < n ? (*l.items)[l.index + 1] : Value();
            if (name == "cycle") {
                // The index is captured when cycle is read, so the callable keeps that pass's
                // position: at index 3, loop.cycle('a', 'b') gives 'b'.
                std::size_t idx = l.index;
                return make_callable("cycle", [idx](Interpreter&, Arguments& args) -> Value {
                    if (args.positional.empty()) raise("no items for cycling given");
                    return args.positional[idx % args.positional.size()];
                });
            }
            if (name == "changed") {
                // changed keeps its state in the shared LoopState, so its last arguments carry
                // from pass to pass. The first call returns true; later calls return true only
                // when the arguments differ from the previous call's.
                auto state = std::static_pointer_cast<const LoopState>(obj.object());
                return make_callable("changed", [state](Interpreter&, Arguments& args) -> Value {
                    Value cur = Value::list(args.positional);
                    auto* s = const_cast<LoopState*>(state.get());
                    if (s->has_changed && equal(s->last_changed, cur)) return Value(false);
                    s->has_changed = true;
                    s->last_changed = cur;
                    return Value(true);
                });
            }
            return Value();
        }
        default: return Value();
    }
}

Value Interpreter::get_item(const Value& obj, const Value& key) {
    switch (obj.kind()) {
        case Value::Kind::undefined: undefined_error();
        case Value::Kind::map: {
            const Value* v = obj.as_map().find(key);
            return v ? *v : Value();
        }
        case Value::Kind::list: {
            // Non-integer keys and out-of-range indexes give undefined instead of raising.
            if (!is_intlike(key)) return Value();
            auto i = norm_index(int_of(key), obj.as_list().size());
            return i ? obj.as_list()[*i] : Value();
        }
        case Value::Kind::string: {
            if (!is_intlike(key)) return Value();
            // The string is charged by its byte size. The index counts the pieces that split_chars
            // returns, not raw bytes.
            charge(obj.as_string().size());
            auto chars = split_chars(obj.as_string());
            auto i = norm_index(int_of(key), chars.size());
            return i ? Value(std::string(chars[*i])) : Value();
        }
        case Value::Kind::ns:
        case Value::Kind::loop:
            // A namespace or loop indexed by a string reads the attribute of that name.
            if (key.is_string()) return get_attr(obj, key.as_string());
            return Value();
        default: return Value();
    }
}

Value Interpreter::slice(const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
    if (obj.is_undefined()) undefined_error();
    auto bound = [](const Value& v) -> std::optional<std::int64_t> {
        if (v.is_none() || v.is_undefined()) return std::nullopt;
        if (!is_intlike(v)) raise("slice indices must be integers or None");
        return int_of(v);
    };
    std::int64_t step = 1;
    // Missing or None bounds take Python's defaults, and the step defaults to 1.
    if (auto s = bound(step_v)) step = *s;
    if (step == 0) raise("slice step cannot be zero");
    if (step == std::numeric_limits<std::int64_t>::min()) raise("slice step out of range");
    std::vector<Value> items;
    std::vector<std::string_view> chars;
    std::size_t n;
    if (obj.is_list()) {
        n = obj.as_list().size();
    } else if (obj.is_string()) {
        charge(obj.as_string().size());
        chars = split_chars(obj.as_string());
        n = chars.size();
    } else {
        raise("'" + type_name(obj) + "' object is not subscriptable");
    }
    auto len = static_cast<std::int64_t>(n);
    // clamp brings a bound into range as Python does. On length 5, -2 becomes 3, -10 becomes 0 (or
    // -1 when stepping backwards), and 9 becomes 5 (or 4 backwards).
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) -> std::int64_t {
        if (!v) return def;
        std::int64_t x = *v;
        if (x < 0) {
            x += len;
            if (x < 0) x = step < 0 ? -1 : 0;
        } else if (x >= len) {
            x = step < 0 ? len - 1 : len;
        }
        return x;
    };
    // Default bounds depend on direction: [::-1] on length 5 runs from 4 down to, but not
    // including, -1.
    std::int64_t start = clamp(bound(start_v), step < 0 ? len - 1 : 0);
    std::int64_t stop = clamp(bound(stop_v), step < 0 ? -1 : len);
    std::string s;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        auto idx = static_cast<std::size_t>(i);
        if (obj.is_list()) items.push_back(obj.as_list()[idx]);
        else s.append(chars[idx]);
    }
    if (obj.is_string()) return Value(std::move(s));
    // Slicing a tuple yields a tuple, and slicing a list yields a list.
    return obj.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
}

// ------------------------------------------------------------------ operators

Value Interpreter::binary(BinOp op, const Value& a, const Value& b) {
    // ~ joins the text forms of any two values, so it works on numbers too. The combined size is
    // checked before the strings are joined.
    if (op == BinOp::concat) {
        std::string s = to_str(a);
        std::string t = to_str(b);
        check_size(s.size() + t.size());
        charge(s.size() + t.size());
        return Value(s + t);
    }
    // % on a string is printf-style formatting, capped at max_output. A Markup format string keeps
    // its Markup kind.
    if (op == BinOp::mod && a.is_string()) {
        std::string s = percent_format(a.as_string(), b, options_.limits.max_output);
        return a.is_markup() ? Value::markup(std::move(s)) : Value(std::move(s));
    }
    if (a.is_undefined() || b.is_undefined()) undefined_error();
    // ints is tested before nums, so two integer-like operands give an integer and any float among
    // them gives a float.
    bool ints = is_intlike(a) && is_intlike(b);
    bool nums = is_num(a) && is_num(b);
    switch (op) {
        case BinOp::add:
            if (ints) return Value(add_ck(int_of(a), int_of(b)));
            if (nums) return Value(float_of(a) + float_of(b));
            if (a.is_string() && b.is_string()) {
                check_size(a.as_string().size() + b.as_string().size());
                charge(a.as_string().size() + b.as_string().size());
                // Markup escapes a plain operand it is joined with.
                if (a.is_markup() && !b.is_markup()) return Value::markup(a.as_string() + html_escape(b.as_string()));
                if (b.is_markup() && !a.is_markup()) return Value::markup(html_escape(a.as_string()) + b.as_string());
                if (a.is_markup()) return Value::markup(a.as_string() + b.as_string());
                return Value(a.as_string() + b.as_string());
            }
            // Lists join only with lists and tuples only with tuples. The result's length and
            // nesting depth are both checked.
            if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
                check_items(a.as_list().size() + b.as_list().size());
                charge((a.as_list().size() + b.as_list().size()) * 64);
                std::vector<Value> items = a.as_list();
                items.insert(items.end(), b.as_list().begin(), b.as_list().end());
                return checked(a.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items)));
            }
            if (a.is_string() || b.is_string()) {
                // A string on the left gets Python's concatenation message; a string only on the
                // right falls through to the generic message.
                if (a.is_string()) raise("can only concatenate str (not \"" + type_name(b) + "\") to str");
            }
            unsupported("+", a, b);
        case BinOp::sub:
            if (ints) return Value(sub_ck(int_of(a), int_of(b)));
            if (nums) return Value(float_of(a) - float_of(b));
            unsupported("-", a, b);
        case BinOp::mul: {
            if (ints) return Value(mul_ck(int_of(a), int_of(b)));
            if (nums) return Value(float_of(a) * float_of(b));
            const Value* seq = nullptr;
            const Value* count = nullptr;
            if ((a.is_string() || a.is_list()) && is_intlike(b)) seq = &a, count = &b;
            if ((b.is_string() || b.is_list()) && is_intlike(a)) seq = &b, count = &a;
            if (!seq) unsupported("*", a, b);
            // Repetition works with the count on either side. A negative count is treated as 0 and
            // gives an empty result.
            std::int64_t k = std::max<std::int64_t>(0, int_of(*count));
            if (seq->is_string()) {
                const std::string& s = seq->as_string();
                // Comparing k with the limit divided by the size avoids overflow in size times k:
                // a 10-byte string under a 1000-byte limit repeats at most 100 times.
                if (!s.empty() && static_cast<std::uint64_t>(k) > options_.limits.max_output / s.size())
                    raise("value too large");
                std::string out;
                out.reserve(s.size() * static_cast<std::size_t>(k));
                for (std::int64_t i = 0; i < k; ++i) out += s;
                return seq->is_markup() ? Value::markup(std::move(out)) : Value(std::move(out));
            }
            const auto& items = seq->as_list();
            if (!items.empty() && static_cast<std::uint64_t>(k) > options_.limits.max_range / items.size())
                raise("value too large");
            // Each produced item costs 64 bytes of work, as in items().
            charge(items.size() * static_cast<std::size_t>(k) * 64);
            std::vector<Value> out;
            for (std::int64_t i = 0; i < k; ++i) out.insert(out.end(), items.begin(), items.end());
            return seq->is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
        }
        case BinOp::div:
            if (!nums) unsupported("/", a, b);
            // / is always true division with a float result, so 4 / 2 gives 2.0.
            if (float_of(b) == 0.0) raise("division by zero");
            return Value(float_of(a) / float_of(b));
        case BinOp::floordiv: {
            // Integers stay integers; otherwise the floor comes from float_divmod, so 7.5 // 2 is
            // 3.0.
            if (ints) return Value(int_floordiv(int_of(a), int_of(b)));
            if (!nums) unsupported("//", a, b);
            double div, mod;
            float_divmod(float_of(a), float_of(b), div, mod);
            return Value(div);
        }
        case BinOp::mod: {
            if (ints) return Value(int_mod(int_of(a), int_of(b)));
            if (!nums) unsupported("%", a, b);
            double div, mod;
            float_divmod(float_of(a), float_of(b), div, mod);
            return Value(mod);
        }
        case BinOp::pow: {
            if (!nums) unsupported("** or pow()", a, b);
            // A non-negative integer exponent is computed exactly by repeated squaring, with
            // overflow checks. For 3 ** 5, result becomes 3, base 9, base 81, then result 243.
            if (ints && int_of(b) >= 0) {
                std::int64_t base = int_of(a), e = int_of(b), result = 1;
                while (e > 0) {
                    if (e & 1) result = mul_ck(result, base);
                    e >>= 1;
                    // The last squaring is skipped, so an unused square of the base cannot raise a
                    // false overflow.
                    if (e > 0) base = mul_ck(base, base);
                }
                return Value(result);
            }
            // A negative integer exponent falls through to floats, so 2 ** -1 is 0.5.
            double x = float_of(a), y = float_of(b);
            if (x == 0.0 && y < 0) raise("zero cannot be raised to a negative power");
            if (x < 0 && y != std::floor(y)) raise("negative number cannot be raised to a fractional power");
            double p = std::pow(x, y);
            // Infinity is an error only when both inputs were finite, as in Python.
            if (std::isinf(p) && !std::isinf(x) && !std::isinf(y)) raise("numerical result out of range");
            return Value(p);
        }
        // concat is handled at the top of this function.
        case BinOp::concat: break;
    }
    raise("bad operator");
}

bool Interpreter::contains(const Value& container, const Value& item) {
    switch (container.kind()) {
        // An undefined container holds nothing, unlike most operations, which raise on undefined.
        case Value::Kind::undefined: return false;
        case Value::Kind::string:
            if (!item.is_string())
                raise("'in <string>' requires string as left operand, not " + type_name(item));
            charge(container.as_string().size());
            // This is a substring test, so 'b' in 'abc' is true.
            return container.as_string().find(item.as_string()) != std::string::npos;
        case Value::Kind::list:
            for (const Value& v : container.as_list())
                if (equal(v, item)) return true;
            return false;
        case Value::Kind::map:
            // Dicts and lists cannot be map keys, as in Python; tuples can.
            if (item.is_map()) raise("unhashable type: 'dict'");
            if (item.is_list() && !item.is_tuple()) raise("unhashable type: 'list'");
            return container.as_map().find(item) != nullptr;
        default: raise("argument of type '" + type_name(container) + "' is not iterable");
    }
}

// ------------------------------------------------------------------ expressions

void Interpreter::eval_args(const Expr& e, std::size_t first, const FramePtr& frame, Arguments& args) {
    // Arguments are evaluated left to right: positional ones first, then keywords in their written
    // order.
    for (std::size_t i = first; i < e.args.size(); ++i) args.positional.push_back(eval(*e.args[i], frame));
    for (const auto& [k, v] : e.kwargs) args.keyword.emplace_back(k, eval(*v, frame));
}

Value Interpreter::eval_filter(const Expr& e, const FramePtr& frame, const Value* base) {
    // A chain x|a|b recurses here without passing through eval: each filter
    // of it is a level of its own.
    DepthGuard depth(*this);
    Value operand;
    if (e.has_operand) {
        const Expr& inner = *e.args[0];
        // An inner filter is handled by recursion with the same base, so in a filter block the
        // innermost filter of a chain receives the block's text.
        operand = inner.kind == ExprKind::filter ? eval_filter(inner, frame, base) : eval(inner, frame);
    } else {
        operand = *base;
    }
    Arguments args;
    eval_args(e, 1, frame, args);
    return filter(e.name, operand, args);
}

// Every evaluation passes through eval, so its frame is kept small: the
// kinds that hold values while their operands are evaluated do so in frames
// of their own.
Value Interpreter::eval(const Expr& e, const FramePtr& frame) {
    // Every expression counts one level toward max_eval_depth. Nested expressions, statements and
    // macro calls all share that budget.
    DepthGuard depth(*this);
    switch (e.kind) {
        case ExprKind::literal: return e.value;
        case ExprKind::name: return lookup(e.name, frame);
        case ExprKind::list:
        case ExprKind::tuple: return eval_sequence(e, frame);
        case ExprKind::dict: return eval_dict(e, frame);
        case ExprKind::attr:
        case ExprKind::item:
        case ExprKind::slice: return eval_subscript(e, frame);
        case ExprKind::call: return eval_call(e, frame);
        case ExprKind::filter: return eval_filter(e, frame, nullptr);
        case ExprKind::test: return eval_test(e, frame);
        case ExprKind::neg:
        case ExprKind::pos:
        case ExprKind::not_: return eval_unary(e, frame);
        case ExprKind::and_:
        case ExprKind::or_:
        case ExprKind::cond: return eval_logical(e, frame);
        case ExprKind::binary: return eval_binary(e, frame);
        case ExprKind::compare: return eval_compare(e, frame);
    }
    raise("bad expression");
}

Value Interpreter::eval_sequence(const Expr& e, const FramePtr& frame) {
    std::vector<Value> items;
    items.reserve(e.args.size());
    for (const auto& a : e.args) items.push_back(eval(*a, frame));
    // Elements are evaluated in order, then the finished value's depth is checked.
    return checked(e.kind == ExprKind::list ? Value::list(std::move(items)) : Value::tuple(std::move(items)));
}

Value Interpreter::eval_dict(const Expr& e, const FramePtr& frame) {
    ValueMap m;
    // args alternate key and value, and each key is evaluated before its value, pair by pair.
    for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
        Value k = eval(*e.args[i], frame);
        m.set(k, eval(*e.args[i + 1], frame));
    }
    return checked(Value::map(std::move(m)));
}

Value Interpreter::eval_subscript(const Expr& e, const FramePtr& frame) {
    Value obj = eval(*e.args[0], frame);
    if (e.kind == ExprKind::attr) return get_attr(obj, e.name);
    if (e.kind == ExprKind::item) return get_item(obj, eval(*e.args[1], frame));
    Value parts[3];
    // A missing slice part becomes None, which slice treats as its default.
    for (std::size_t i = 0; i < 3; ++i) parts[i] = e.args[i + 1] ? eval(*e.args[i + 1], frame) : Value::none();
    return slice(obj, parts[0], parts[1], parts[2]);
}

Value Interpreter::eval_call(const Expr& e, const FramePtr& frame) {
    Value callee = eval(*e.args[0], frame);
    Arguments args;
    eval_args(e, 1, frame, args);
    return call(callee, args);
}

Value Interpreter::eval_test(const Expr& e, const FramePtr& frame) {
    Value operand = eval(*e.args[0], frame);
    Arguments args;
    eval_args(e, 1, frame, args);
    bool r = test(e.name, operand, args);
    // negated inverts the test's result.
    return Value(e.negated ? !r : r);
}

Value Interpreter::eval_unary(const Expr& e, const FramePtr& frame) {
    Value v = eval(*e.args[0], frame);
    // not accepts any value through truthy; - and + need a number.
    if (e.kind == ExprKind::not_) return Value(!truthy(v));
    if (v.is_undefined()) undefined_error();
    const char* op = e.kind == ExprKind::neg ? "-" : "+";
    if (is_intlike(v)) {
        if (e.kind == ExprKind::pos) return Value(int_of(v));
        // Negating INT64_MIN has no int64 result.
        if (int_of(v) == std::numeric_limits<std::int64_t>::min()) raise("integer overflow");
        return Value(-int_of(v));
    }
    if (v.is_float()) return e.kind == ExprKind::neg ? Value(-v.as_float()) : v;
    raise(std::string("bad operand type for unary ") + op + ": '" + type_name(v) + "'");
}

// and, or, and the conditional expression: operands evaluated only as needed.
Value Interpreter::eval_logical(const Expr& e, const FramePtr& frame) {
    Value first = eval(*e.args[0], frame);
    switch (e.kind) {
        // and and or return one of their operands rather than a bool, as in Python: 0 or 'x' gives
        // 'x'.
        case ExprKind::and_: return truthy(first) ? eval(*e.args[1], frame) : first;
        case ExprKind::or_: return truthy(first) ? first : eval(*e.args[1], frame);
        default:
            // For the conditional, args hold the condition, the value if true and an optional else
            // value. Without an else, a false condition gives undefined.
            if (truthy(first)) return eval(*e.args[1], frame);
            if (e.args.size() > 2) return eval(*e.args[2], frame);
            return Value();
    }
}

Value Interpreter::eval_binary(const Expr& e, const FramePtr& frame) {
    Value l = eval(*e.args[0], frame);
    Value r = eval(*e.args[1], frame);
    // signbit counts -0.0 as negative, and NaN is excluded.
    bool negative = (l.is_int() && l.as_int() < 0) || (l.is_float() && std::signbit(l.as_float()) && !std::isnan(l.as_float()));
    if (e.bin == BinOp::pow && e.negative_constant_base && negative) {
        // Jinja folds a constant base such as -2 into the literal "-2"
        // of the Python code it generates, where `-2 ** y` means
        // -(2 ** y). Templates render that way, so we do too.
        if (l.is_int() && l.as_int() == std::numeric_limits<std::int64_t>::min()) raise("integer overflow");
        // So -2 ** 2 becomes -(2 ** 2), which is -4.
        Value base = l.is_int() ? Value(-l.as_int()) : Value(-l.as_float());
        Value p = binary(BinOp::pow, base, r);
        if (p.is_int()) return Value(-p.as_int());
        return Value(-p.as_float());
    }
    return binary(e.bin, l, r);
}

Value Interpreter::eval_compare(const Expr& e, const FramePtr& frame) {
    Value left = eval(*e.args[0], frame);
    // Comparisons chain as in Python: a < b < c tests a < b, then b < c, and stops at the first
    // false without evaluating later operands.
    for (std::size_t i = 0; i < e.cmp.size(); ++i) {
        Value right = eval(*e.args[i + 1], frame);
        bool ok = false;
        switch (e.cmp[i]) {
            case CmpOp::eq: ok = equal(left, right); break;
            case CmpOp::ne: ok = !equal(left, right); break;
            // compare gives -1, 0 or 1; any other result makes lt, le, gt and ge all false.
            case CmpOp::lt: ok = compare(left, right) == -1; break;
            case CmpOp::le: { int c = compare(left, right); ok = c == -1 || c == 0; break; }
            case CmpOp::gt: ok = compare(left, right) == 1; break;
            case CmpOp::ge: { int c = compare(left, right); ok = c == 1 || c == 0; break; }
            // x in y asks whether y contains x, so the operands swap.
            case CmpOp::in: ok = contains(right, left); break;
            case CmpOp::not_in: ok = !contains(right, left); break;
        }
        if (!ok) return Value(false);
        left = std::move(right);
    }
    return Value(true);
}

Value Interpreter::call(const Value& callee, Arguments& args) {
    if (callee.is_undefined()) undefined_error();
    // The loop value of a recursive loop is callable and skips the callable check.
    if (callee.kind() == Value::Kind::loop && loop_of(callee).recursive_stmt) return call_loop(loop_of(callee), args);
    if (!callee.is_callable()) raise("'" + type_name(callee) + "' object is not callable");
    // The guard holds for the whole call, so nested macro calls stack up against max_call_depth,
    // and each call also costs one unit of work.
    CallGuard guard(*this);
    tick();
    return callable_of(callee).call(*this, args);
}

// loop(items) in a recursive for loop: its body again, one level deeper.
Value Interpreter::call_loop(const LoopState& loop, Arguments& args) {
    // loop(...) takes exactly one positional argument: the items for the next level.
    if (args.positional.size() != 1 || !args.keyword.empty()) raise("loop() takes exactly one argument");
    CallGuard guard(*this);
    tick();
    FramePtr frame = loop.frame.lock();
    // If the loop's frame is gone, the next level runs against root_frame_.
    if (!frame) frame = root_frame_;
    std::string out;
    // The nested loop renders into its own buffer at one more depth, and its output is returned as
    // a string value.
    exec_for(*loop.recursive_stmt, frame, args.positional[0], loop.depth + 1, out);
    return Value(std::move(out));
}

}  // namespace velmor::jinja
