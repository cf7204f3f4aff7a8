// The interpreter's set-up and budgets, statements (output, assignment,
// loops, blocks with scope) and macros, with Jinja's rules for scoping.
// Expressions are evaluated in interp_expr.cpp.
#include "text/jinja/interp.h"
#include "text/jinja/builtin_support.h"

namespace velmor::jinja {

using namespace builtin;

namespace {

// A scope of its own, inside `parent`: names set in it stay in it.
FramePtr child_frame(const FramePtr& parent) {
    // The child holds a strong pointer to its parent, so an inner frame keeps every enclosing
    // frame alive while it lives, and lookups walk up through them.
    auto frame = std::make_shared<Frame>();
    frame->parent = parent;
    return frame;
}

}  // namespace

Interpreter::CallGuard::CallGuard(Interpreter& i) : in(i) {
    // The counter is raised before the test. A constructor that throws never runs its destructor,
    // so the count is undone here; otherwise every caught failure would leave call_depth_ one
    // level too high.
    if (++in.call_depth_ > in.options_.limits.max_call_depth) {
        --in.call_depth_;
        raise("maximum call depth exceeded");
    }
}

void Interpreter::DepthGuard::too_deep() {
    // The DepthGuard constructor that calls this is about to throw, so its destructor never runs;
    // this undoes its increment to keep eval_depth_ balanced.
    --in.eval_depth_;
    raise("evaluation nested too deeply");
}

Interpreter::Interpreter(const Context& context, const Options& options)
    : context_(context), options_(options), root_frame_(std::make_shared<Frame>()) {
    install_globals();
}

Interpreter::~Interpreter() {
    // Namespaces may refer to themselves (or to macros whose frames hold them);
    // emptying them frees such cycles.
    for (auto& p : namespaces_) {
        // namespaces_ stores type-erased const pointers, and the entries pushed by make_ns are
        // namespace objects. Replacing the attributes drops every value they hold, which breaks
        // any reference cycle running through them.
        auto* ns = const_cast<Namespace*>(static_cast<const Namespace*>(p.get()));
        ns->attributes = ValueMap();
    }
    // Values bound at the top level are released here too, before the members themselves are
    // destroyed.
    root_frame_->vars.clear();
}

void Interpreter::tick() {
    // work_ is one budget for loop passes, calls, filter tests and the byte charges of charge(). A
    // long loop, deep recursion or long text all exhaust the same max_iterations.
    if (++work_ > options_.limits.max_iterations) raise("loop iteration limit exceeded");
}

void Interpreter::charge(std::size_t bytes) {
    // This is integer division, so a call under 1024 bytes adds nothing and 5000 bytes adds 4
    // units. Remainders are not carried from one call to the next.
    work_ += bytes / 1024;
    if (work_ > options_.limits.max_iterations) raise("loop iteration limit exceeded");
}

std::vector<Value> Interpreter::items(const Value& v) {
    if (v.is_string()) {
        // A string costs its byte size. It is refused when it has more characters than max_range,
        // the same cap that applies to lists built by the template.
        charge(v.as_string().size());
        if (char_count(v.as_string()) > options_.limits.max_range) raise("value too large");
    }
    // Lists pay 64 bytes per item, which is one unit per 16 items: a 1000-item list adds 62 units.
    // Lists of 64 items or fewer are not charged at all.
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
    // depth() is measured on the whole value, so callers pass the finished list, tuple or map.
    if (v.depth() > options_.limits.max_value_depth) raise("value nested too deeply");
    return v;
}

Value Interpreter::make_ns(ValueMap attributes) {
    Value v = make_namespace(std::move(attributes));
    // Registering the object is what lets the destructor clear its attributes.
    namespaces_.push_back(v.object());
    return v;
}

void Interpreter::append(std::string& out, std::string_view text) const {
    // The check comes before the append, so out never exceeds max_output. Buffers that capture
    // text (set and filter blocks, macro bodies) are each checked on their own, and checked again
    // when their result is appended.
    if (out.size() + text.size() > options_.limits.max_output) raise("output size limit exceeded");
    out.append(text);
}

std::string Interpreter::render(const TemplateNode& root) {
    std::string out;
    // The top level runs directly in root_frame_, so top-level set and macro statements bind
    // there. Expired macro closures and recursive loops also fall back to this frame.
    exec(root.body, root_frame_, out);
    return out;
}

// ------------------------------------------------------------------ statements

void Interpreter::exec(const Body& body, const FramePtr& frame, std::string& out) {
    for (const auto& s : body) exec_stmt(*s, frame, out);
}

void Interpreter::assign(const Target& t, const Value& v, const FramePtr& frame) {
    switch (t.kind) {
        // A plain name is always written into the given frame, never into a parent. A set inside a
        // child scope therefore shadows the outer name instead of changing it.
        case Target::Kind::name: frame->vars[t.name] = v; return;
        case Target::Kind::attr: {
            // Attribute targets are the only way to change a value across scopes. The namespace is
            // found through the frame chain and its attributes are changed in place.
            Value ns = lookup(t.name, frame);
            if (ns.kind() != Value::Kind::ns) raise("cannot assign attribute on non-namespace object");
            namespace_of(ns).attributes.set(Value(t.attr), v);
            return;
        }
        case Target::Kind::tuple: {
            // Unpacking needs an exact count: a, b = [1, 2, 3] raises too many values, and a, b =
            // [1] raises not enough. Nested targets recurse, so a, (b, c) = [1, [2, 3]] binds all
            // three.
            std::vector<Value> items = this->items(v);
            if (items.size() != t.items.size())
                raise(items.size() > t.items.size() ? "too many values to unpack" : "not enough values to unpack");
            for (std::size_t i = 0; i < items.size(); ++i) assign(t.items[i], items[i], frame);
            return;
        }
    }
}

std::vector<Value> Interpreter::loop_items(const Stmt& s, const FramePtr& frame, const Value& iterable) {
    std::vector<Value> items = this->items(iterable);
    // Without a loop filter the items are used as they are. With one, the filter runs before the
    // loop starts, so loop.length and loop.last count only the kept items.
    if (!s.filter) return items;
    std::vector<Value> kept;
    for (const Value& item : items) {
        tick();
        // Each test gets a throwaway frame holding only the loop target. The filter sees the item
        // but no loop variable, and nothing it binds leaks out.
        const FramePtr test_frame = child_frame(frame);
        assign(s.target, item, test_frame);
        if (truthy(eval(*s.filter, test_frame))) kept.push_back(item);
    }
    return kept;
}

std::shared_ptr<LoopState> Interpreter::start_loop(const Stmt& s, const FramePtr& frame, const Value& iterable,
                                                   std::size_t depth) {
    auto state = std::make_shared<LoopState>();
    // The items are shared as an immutable vector, so the loop value and every callable made from
    // it read the same list.
    state->items = std::make_shared<const std::vector<Value>>(loop_items(s, frame, iterable));
    state->depth = depth;
    // Only a recursive loop keeps its statement and frame. call checks recursive_stmt to decide
    // whether the loop value can be called as loop(...).
    if (s.recursive) {
        state->recursive_stmt = &s;
        state->frame = frame;
    }
    return state;
}

// Each pass gets fresh locals: what the body sets does not carry over.
FramePtr Interpreter::iteration_frame(const Stmt& s, const FramePtr& frame, const Value& item, const Value& loop) {
    const FramePtr iteration = child_frame(frame);
    // The target is bound before loop, so a loop target named loop is replaced by the loop object.
    assign(s.target, item, iteration);
    iteration->vars["loop"] = loop;
    return iteration;
}

// The frames of loops nest with the template's loops: what a loop holds while
// its body runs is built in frames of its own.
void Interpreter::exec_for(const Stmt& s, const FramePtr& frame, const Value& iterable, std::size_t depth,
                           std::string& out) {
    const std::shared_ptr<LoopState> state = start_loop(s, frame, iterable, depth);
    // The else body runs in its own child scope. It runs when the iterable is empty and also when
    // filtering leaves nothing.
    if (state->items->empty()) {
        exec_scoped(s.else_body, frame, out);
        return;
    }
    // One loop value serves every pass. Setting state->index before each body is what makes
    // loop.index and the other attributes read the current pass.
    const Value loop = Value::from_object(Value::Kind::loop, state);
    for (std::size_t i = 0; i < state->items->size(); ++i) {
        tick();
        state->index = i;
        exec(s.body, iteration_frame(s, frame, (*state->items)[i], loop), out);
    }
}

// Every statement that holds a body passes through exec_stmt, so its frame is
// kept small: each kind holds its values in a frame of its own.
void Interpreter::exec_stmt(const Stmt& s, const FramePtr& frame, std::string& out) {
    try {
        // Statements, expressions and filters share this depth budget, so deeply nested if or for
        // blocks count just like deeply nested expressions.
        DepthGuard depth(*this);
        switch (s.kind) {
            case StmtKind::text: append(out, s.text); return;
            case StmtKind::output: exec_output(s, frame, out); return;
            case StmtKind::if_: exec_if(s, frame, out); return;
            // Depth starts at 1 here; call_loop passes one more for each level of loop(...)
            // recursion.
            case StmtKind::for_: exec_for(s, frame, eval(*s.expr, frame), 1, out); return;
            case StmtKind::set: assign(s.target, eval(*s.expr, frame), frame); return;
            case StmtKind::set_block: exec_set_block(s, frame); return;
            // The macro is bound in the current frame, like a set, and keeps that frame as its
            // closure.
            case StmtKind::macro: frame->vars[s.name] = make_macro(s, frame); return;
            case StmtKind::call_block: exec_call_block(s, frame, out); return;
            case StmtKind::filter_block: exec_filter_block(s, frame, out); return;
            case StmtKind::with: exec(s.body, with_frame(s, frame), out); return;
            case StmtKind::scope: exec_scoped(s.body, frame, out); return;
        }
    } catch (const HostError&) {
        // A host function's error passes through with its message unchanged and no line number.
        throw;
    } catch (const TemplateError& e) {
        // Any other template error gets the line of this statement added.
        rethrow_with_line(e, s.line);
    }
}

void Interpreter::rethrow_with_line(const TemplateError& e, int line) {
    std::string msg = e.what();
    // Only the innermost statement adds its line. Outer statements find the marker already in the
    // message and rethrow it unchanged, so a failure inside a macro body reports the line of the
    // failing statement there.
    if (msg.find(" (line ") == std::string::npos) throw TemplateError(msg + " (line " + std::to_string(line) + ")");
    throw;
}

void Interpreter::exec_output(const Stmt& s, const FramePtr& frame, std::string& out) {
    Value v = eval(*s.expr, frame);
    // A string is appended directly. Any other value is first rendered into a temporary by
    // append_str, so the limit check sees its full size.
    if (v.is_string()) {
        append(out, v.as_string());
        return;
    }
    std::string text;
    append_str(text, v);
    append(out, text);
}

void Interpreter::exec_if(const Stmt& s, const FramePtr& frame, std::string& out) {
    // Branches are tried in order and the first truthy one runs; s.body is the else part. No child
    // frame is made, so a set inside an if stays visible after it.
    for (const auto& [cond, body] : s.branches) {
        if (truthy(eval(*cond, frame))) {
            exec(body, frame, out);
            return;
        }
    }
    exec(s.body, frame, out);
}

void Interpreter::exec_scoped(const Body& body, const FramePtr& frame, std::string& out) {
    exec(body, child_frame(frame), out);
}

void Interpreter::exec_set_block(const Stmt& s, const FramePtr& frame) {
    std::string text;
    // The body renders into its own buffer in a child scope, but the captured text is assigned in
    // the outer frame.
    exec(s.body, child_frame(frame), text);
    Value v(std::move(text));
    // The filter has no operand of its own and takes the captured text as its base.
    if (s.filter) v = eval_filter(*s.filter, frame, &v);
    assign(s.target, v, frame);
}

void Interpreter::exec_call_block(const Stmt& s, const FramePtr& frame, std::string& out) {
    const Expr& call_expr = *s.expr;
    // args[0] is the callee and the remaining args are its positional arguments. caller is added
    // last, after the call's own keywords.
    Value callee = eval(*call_expr.args[0], frame);
    Arguments args;
    eval_args(call_expr, 1, frame, args);
    args.keyword.emplace_back("caller", make_caller(s, frame));
    // The call's result is turned into text with to_str before it is appended.
    append(out, to_str(call(callee, args)));
}

void Interpreter::exec_filter_block(const Stmt& s, const FramePtr& frame, std::string& out) {
    std::string text;
    exec(s.body, child_frame(frame), text);
    Value body(std::move(text));
    append(out, to_str(eval_filter(*s.filter, frame, &body)));
}

FramePtr Interpreter::with_frame(const Stmt& s, const FramePtr& frame) {
    const FramePtr inner = child_frame(frame);
    std::vector<Value> values;
    // All values are evaluated in the outer frame before any is bound. So with a = 1, b = a gives
    // b the outer a, not 1.
    for (const auto& [t, e] : s.assignments) values.push_back(eval(*e, frame));
    for (std::size_t i = 0; i < values.size(); ++i) assign(s.assignments[i].first, values[i], inner);
    return inner;
}

// ------------------------------------------------------------------ macros

Value Interpreter::make_macro(const Stmt& s, const FramePtr& frame) {
    // The closure is weak because the frame's vars hold the macro, and a strong pointer would form
    // a cycle. The Stmt is kept as a raw pointer, so the parsed template must outlive the macro
    // value.
    std::weak_ptr<Frame> closure = frame;
    const Stmt* stmt = &s;
    return make_callable(
        s.name,
        [stmt, closure](Interpreter& in, Arguments& args) -> Value { return in.invoke_macro(*stmt, closure, args, false); },
        "<Macro '" + s.name + "'>");
}

// Works like make_macro but is invoked with is_caller set. It cannot itself receive a caller, and
// its errors name it caller.
Value Interpreter::make_caller(const Stmt& s, const FramePtr& frame) {
    std::weak_ptr<Frame> closure = frame;
    const Stmt* stmt = &s;
    return make_callable(
        "caller",
        [stmt, closure](Interpreter& in, Arguments& args) -> Value { return in.invoke_macro(*stmt, closure, args, true); },
        "<Macro anonymous>");
}

// The macro's frame with its parameters, varargs, kwargs and caller bound.
FramePtr Interpreter::bind_macro_arguments(const Stmt& s, const std::weak_ptr<Frame>& closure, Arguments& args,
                                           bool is_caller) {
    auto frame = std::make_shared<Frame>();
    // If the defining frame is gone, the macro runs against root_frame_ instead.
    frame->parent = closure.lock();
    if (!frame->parent) frame->parent = root_frame_;
    const std::string name = is_caller ? "caller" : s.name;
    std::vector<bool> bound(s.params.size(), false);
    std::vector<Value> extra;
    // Positional arguments fill parameters in order. The rest go to extra, which is an error
    // unless the body uses varargs.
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
    // Each keyword must name a parameter that is not yet bound: for m(a), the call m(1, a=2)
    // raises multiple values.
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
        // caller is taken as the special argument only by a macro whose body uses caller, and
        // never by a caller itself. Otherwise it is an error unless kwargs can take it.
        if (k == "caller" && !is_caller && s.uses_caller) {
            caller = v;
            continue;
        }
        if (k == "caller" && !s.uses_kwargs)
            raise("macro '" + name + "' was invoked with two values for the special caller argument");
        if (!s.uses_kwargs) raise("macro '" + name + "' was invoked with an unexpected keyword argument '" + k + "'");
        extra_kw.set(Value(k), v);
    }
    // Defaults are evaluated in the new frame in parameter order, so a default can use earlier
    // parameters: m(a, b=a) called as m(1) binds b to 1. A missing argument with no default
    // becomes undefined.
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        if (bound[i]) continue;
        frame->vars[s.params[i].name] = s.params[i].default_value ? eval(*s.params[i].default_value, frame) : Value();
    }
    if (s.uses_varargs) frame->vars["varargs"] = Value::tuple(std::move(extra));
    if (s.uses_kwargs) frame->vars["kwargs"] = Value::map(std::move(extra_kw));
    if (!is_caller && s.uses_caller) frame->vars["caller"] = caller;
    return frame;
}

Value Interpreter::invoke_macro(const Stmt& s, const std::weak_ptr<Frame>& closure, Arguments& args, bool is_caller) {
    const FramePtr frame = bind_macro_arguments(s, closure, args, is_caller);
    std::string out;
    exec(s.body, frame, out);
    // The rendered body is returned as a plain string value.
    return Value(std::move(out));
}

}  // namespace velmor::jinja
