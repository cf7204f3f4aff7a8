// The interpreter's set-up and budgets, statements (output, assignment,
// loops, blocks with scope) and macros, with Jinja's rules for scoping.
// Expressions are evaluated in interp_expr.cpp.
#include "text/jinja/interp.h"
#include "text/jinja/builtin_support.h"

namespace velmor::jinja {

using namespace builtin;

Interpreter::CallGuard::CallGuard(Interpreter& i) : in(i) {
    if (++in.call_depth_ > in.options_.limits.max_call_depth) {
        --in.call_depth_;
        raise("maximum call depth exceeded");
    }
}

Interpreter::Interpreter(const Context& context, const Options& options)
    : context_(context), options_(options), root_frame_(std::make_shared<Frame>()) {
    install_globals();
}

Interpreter::~Interpreter() {
    // Namespaces may refer to themselves (or to macros whose frames hold them);
    // emptying them frees such cycles.
    for (auto& p : namespaces_) {
        auto* ns = const_cast<Namespace*>(static_cast<const Namespace*>(p.get()));
        ns->attributes = ValueMap();
    }
    root_frame_->vars.clear();
}

void Interpreter::tick() {
    if (++work_ > options_.limits.max_iterations) raise("loop iteration limit exceeded");
}

void Interpreter::charge(std::size_t bytes) {
    work_ += bytes / 1024;
    if (work_ > options_.limits.max_iterations) raise("loop iteration limit exceeded");
}

std::vector<Value> Interpreter::items(const Value& v) {
    if (v.is_string()) {
        charge(v.as_string().size());
        if (char_count(v.as_string()) > options_.limits.max_range) raise("value too large");
    }
    if (v.is_list() && v.as_list().size() > 64) charge(v.as_list().size() * 64);
    return iterate(v);
}

void Interpreter::check_size(std::size_t n) const {
    if (n > options_.limits.max_output) raise("value too large");
}

void Interpreter::check_items(std::size_t n) const {
    if (n > options_.limits.max_range) raise("list too long");
}

Value Interpreter::checked(Value v) const {
    if (v.depth() > options_.limits.max_value_depth) raise("value nested too deeply");
    return v;
}

Value Interpreter::make_ns(ValueMap attributes) {
    Value v = make_namespace(std::move(attributes));
    namespaces_.push_back(v.object());
    return v;
}

void Interpreter::append(std::string& out, std::string_view text) const {
    if (out.size() + text.size() > options_.limits.max_output) raise("output size limit exceeded");
    out.append(text);
}

std::string Interpreter::render(const TemplateNode& root) {
    std::string out;
    exec(root.body, root_frame_, out);
    return out;
}

// ------------------------------------------------------------------ statements

void Interpreter::exec(const Body& body, const FramePtr& frame, std::string& out) {
    for (const auto& s : body) exec_stmt(*s, frame, out);
}

void Interpreter::assign(const Target& t, const Value& v, const FramePtr& frame) {
    switch (t.kind) {
        case Target::Kind::name: frame->vars[t.name] = v; return;
        case Target::Kind::attr: {
            Value ns = lookup(t.name, frame);
            if (ns.kind() != Value::Kind::ns) raise("cannot assign attribute on non-namespace object");
            namespace_of(ns).attributes.set(Value(t.attr), v);
            return;
        }
        case Target::Kind::tuple: {
            std::vector<Value> items = this->items(v);
            if (items.size() != t.items.size())
                raise(items.size() > t.items.size() ? "too many values to unpack" : "not enough values to unpack");
            for (std::size_t i = 0; i < items.size(); ++i) assign(t.items[i], items[i], frame);
            return;
        }
    }
}

void Interpreter::exec_for(const Stmt& s, const FramePtr& frame, const Value& iterable, std::size_t depth,
                           std::string& out) {
    std::vector<Value> items = this->items(iterable);
    if (s.filter) {
        std::vector<Value> kept;
        for (const Value& item : items) {
            tick();
            auto test_frame = std::make_shared<Frame>();
            test_frame->parent = frame;
            assign(s.target, item, test_frame);
            if (truthy(eval(*s.filter, test_frame))) kept.push_back(item);
        }
        items = std::move(kept);
    }
    if (items.empty()) {
        auto else_frame = std::make_shared<Frame>();
        else_frame->parent = frame;
        exec(s.else_body, else_frame, out);
        return;
    }
    auto state = std::make_shared<LoopState>();
    state->items = std::make_shared<const std::vector<Value>>(std::move(items));
    state->depth = depth;
    if (s.recursive) {
        state->recursive_stmt = &s;
        state->frame = frame;
    }
    Value loop_value = Value::from_object(Value::Kind::loop, state);
    for (std::size_t i = 0; i < state->items->size(); ++i) {
        tick();
        // Each pass gets fresh locals: what the body sets does not carry over.
        auto iteration = std::make_shared<Frame>();
        iteration->parent = frame;
        state->index = i;
        assign(s.target, (*state->items)[i], iteration);
        iteration->vars["loop"] = loop_value;
        exec(s.body, iteration, out);
    }
}

void Interpreter::exec_stmt(const Stmt& s, const FramePtr& frame, std::string& out) {
    try {
        switch (s.kind) {
            case StmtKind::text: append(out, s.text); return;
            case StmtKind::output: {
                Value v = eval(*s.expr, frame);
                if (v.is_string()) append(out, v.as_string());
                else {
                    std::string text;
                    append_str(text, v);
                    append(out, text);
                }
                return;
            }
            case StmtKind::if_:
                for (const auto& [cond, body] : s.branches) {
                    if (truthy(eval(*cond, frame))) {
                        exec(body, frame, out);
                        return;
                    }
                }
                exec(s.body, frame, out);
                return;
            case StmtKind::for_: exec_for(s, frame, eval(*s.expr, frame), 1, out); return;
            case StmtKind::set: assign(s.target, eval(*s.expr, frame), frame); return;
            case StmtKind::set_block: {
                // The body has its own scope, as in Jinja: names it sets stay inside.
                auto inner = std::make_shared<Frame>();
                inner->parent = frame;
                std::string text;
                exec(s.body, inner, text);
                Value v(std::move(text));
                if (s.filter) v = eval_filter(*s.filter, frame, &v);
                assign(s.target, v, frame);
                return;
            }
            case StmtKind::macro: frame->vars[s.name] = make_macro(s, frame); return;
            case StmtKind::call_block: {
                const Expr& call_expr = *s.expr;
                Value callee = eval(*call_expr.args[0], frame);
                Arguments args;
                eval_args(call_expr, 1, frame, args);
                args.keyword.emplace_back("caller", make_caller(s, frame));
                Value v = call(callee, args);
                append(out, to_str(v));
                return;
            }
            case StmtKind::filter_block: {
                auto inner = std::make_shared<Frame>();
                inner->parent = frame;
                std::string text;
                exec(s.body, inner, text);
                Value body(std::move(text));
                Value v = eval_filter(*s.filter, frame, &body);
                append(out, to_str(v));
                return;
            }
            case StmtKind::with: {
                auto inner = std::make_shared<Frame>();
                inner->parent = frame;
                std::vector<Value> values;
                for (const auto& [t, e] : s.assignments) values.push_back(eval(*e, frame));
                for (std::size_t i = 0; i < values.size(); ++i) assign(s.assignments[i].first, values[i], inner);
                exec(s.body, inner, out);
                return;
            }
            case StmtKind::scope: {
                auto inner = std::make_shared<Frame>();
                inner->parent = frame;
                exec(s.body, inner, out);
                return;
            }
        }
    } catch (const HostError&) {
        throw;
    } catch (const TemplateError& e) {
        std::string msg = e.what();
        if (msg.find(" (line ") == std::string::npos)
            throw TemplateError(msg + " (line " + std::to_string(s.line) + ")");
        throw;
    }
}

// ------------------------------------------------------------------ macros

Value Interpreter::make_macro(const Stmt& s, const FramePtr& frame) {
    std::weak_ptr<Frame> closure = frame;
    const Stmt* stmt = &s;
    return make_callable(
        s.name,
        [stmt, closure](Interpreter& in, Arguments& args) -> Value { return in.invoke_macro(*stmt, closure, args, false); },
        "<Macro '" + s.name + "'>");
}

Value Interpreter::make_caller(const Stmt& s, const FramePtr& frame) {
    std::weak_ptr<Frame> closure = frame;
    const Stmt* stmt = &s;
    return make_callable(
        "caller",
        [stmt, closure](Interpreter& in, Arguments& args) -> Value { return in.invoke_macro(*stmt, closure, args, true); },
        "<Macro anonymous>");
}

Value Interpreter::invoke_macro(const Stmt& s, const std::weak_ptr<Frame>& closure, Arguments& args, bool is_caller) {
    auto frame = std::make_shared<Frame>();
    frame->parent = closure.lock();
    if (!frame->parent) frame->parent = root_frame_;
    const std::string name = is_caller ? "caller" : s.name;
    std::vector<bool> bound(s.params.size(), false);
    std::vector<Value> extra;
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
        if (i < s.params.size()) {
            frame->vars[s.params[i].name] = args.positional[i];
            bound[i] = true;
        } else {
            extra.push_back(args.positional[i]);
        }
    }
    if (!extra.empty() && !s.uses_varargs)
        raise("macro '" + name + "' takes not more than " + std::to_string(s.params.size()) + " argument(s)");
    ValueMap extra_kw;
    Value caller;
    for (auto& [k, v] : args.keyword) {
        bool found = false;
        for (std::size_t i = 0; i < s.params.size(); ++i) {
            if (s.params[i].name == k) {
                if (bound[i]) raise("macro '" + name + "' got multiple values for argument '" + k + "'");
                frame->vars[k] = v;
                bound[i] = true;
                found = true;
            }
        }
        if (found) continue;
        if (k == "caller" && !is_caller && s.uses_caller) {
            caller = v;
            continue;
        }
        if (k == "caller" && !s.uses_kwargs)
            raise("macro '" + name + "' was invoked with two values for the special caller argument");
        if (!s.uses_kwargs) raise("macro '" + name + "' was invoked with an unexpected keyword argument '" + k + "'");
        extra_kw.set(Value(k), v);
    }
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        if (bound[i]) continue;
        frame->vars[s.params[i].name] = s.params[i].default_value ? eval(*s.params[i].default_value, frame) : Value();
    }
    if (s.uses_varargs) frame->vars["varargs"] = Value::tuple(std::move(extra));
    if (s.uses_kwargs) frame->vars["kwargs"] = Value::map(std::move(extra_kw));
    if (!is_caller && s.uses_caller) frame->vars["caller"] = caller;
    std::string out;
    exec(s.body, frame, out);
    return Value(std::move(out));
}

}  // namespace velmor::jinja
