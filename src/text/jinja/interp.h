#pragma once
// The tree-walking interpreter that renders a parsed template.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/jinja/ast.h"

namespace velmor::jinja {

// A host function's own failure: its message passes through unchanged.
class HostError : public TemplateError {
public:
    using TemplateError::TemplateError;
};

struct Frame {
    std::unordered_map<std::string, Value> vars;
    std::shared_ptr<Frame> parent;
};
using FramePtr = std::shared_ptr<Frame>;

class Interpreter {
public:
    Interpreter(const Context& context, const Options& options);
    ~Interpreter();

    std::string render(const TemplateNode& root);

    // Used by the built-ins.
    Value call(const Value& callee, Arguments& args);
    Value filter(const std::string& name, const Value& operand, Arguments& args);
    bool test(const std::string& name, const Value& operand, Arguments& args);
    Value get_attr(const Value& obj, const std::string& name);
    Value get_item(const Value& obj, const Value& key);
    // Counts one unit of loop work against the render's budget.
    void tick();
    // Counts work proportional to the bytes (1 unit per KiB) that an operation
    // walks, so that loops over long texts stay within the same budget.
    void charge(std::size_t bytes);
    // Checks a byte size against the limit on built strings.
    void check_size(std::size_t n) const;
    // Checks an item count against the limit on built lists.
    void check_items(std::size_t n) const;
    // The items of an iterable (see iterate), within the limits.
    std::vector<Value> items(const Value& v);
    // Checks the nesting depth of a value built by the template.
    Value checked(Value v) const;
    const Limits& limits() const { return options_.limits; }
    Value make_ns(ValueMap attributes);

private:
    const Context& context_;
    const Options& options_;
    std::unordered_map<std::string, Value> globals_;
    FramePtr root_frame_;
    std::size_t work_ = 0;
    std::size_t call_depth_ = 0;
    std::size_t eval_depth_ = 0;  // nested expressions, statements and filters, across macro calls
    std::vector<std::shared_ptr<const void>> namespaces_;  // cleared at the end to break cycles

    struct CallGuard {
        Interpreter& in;
        explicit CallGuard(Interpreter& i);
        ~CallGuard() { --in.call_depth_; }
    };
    // One level of the render's recursion: an expression evaluated, a
    // statement executed, a filter applied. They share one budget, whatever
    // nests in what and across macro calls, so that the stack a render
    // touches is bounded by the limit times the largest step.
    struct DepthGuard {
        Interpreter& in;
        explicit DepthGuard(Interpreter& i) : in(i) {
            if (++in.eval_depth_ > in.options_.limits.max_eval_depth) too_deep();
        }
        ~DepthGuard() { --in.eval_depth_; }
        // Out of line, so that the message is not built in every guarded frame.
        [[noreturn]] void too_deep();
    };

    Value lookup(const std::string& name, const FramePtr& frame);
    Value eval(const Expr& e, const FramePtr& frame);
    Value eval_sequence(const Expr& e, const FramePtr& frame);
    Value eval_dict(const Expr& e, const FramePtr& frame);
    Value eval_subscript(const Expr& e, const FramePtr& frame);
    Value eval_call(const Expr& e, const FramePtr& frame);
    Value eval_test(const Expr& e, const FramePtr& frame);
    Value eval_unary(const Expr& e, const FramePtr& frame);
    Value eval_logical(const Expr& e, const FramePtr& frame);
    Value eval_binary(const Expr& e, const FramePtr& frame);
    Value eval_compare(const Expr& e, const FramePtr& frame);
    Value eval_filter(const Expr& e, const FramePtr& frame, const Value* base);
    void eval_args(const Expr& e, std::size_t first, const FramePtr& frame, Arguments& args);
    void exec(const Body& body, const FramePtr& frame, std::string& out);
    void exec_stmt(const Stmt& s, const FramePtr& frame, std::string& out);
    [[noreturn]] static void rethrow_with_line(const TemplateError& e, int line);
    void exec_output(const Stmt& s, const FramePtr& frame, std::string& out);
    void exec_if(const Stmt& s, const FramePtr& frame, std::string& out);
    void exec_scoped(const Body& body, const FramePtr& frame, std::string& out);
    void exec_set_block(const Stmt& s, const FramePtr& frame);
    void exec_call_block(const Stmt& s, const FramePtr& frame, std::string& out);
    void exec_filter_block(const Stmt& s, const FramePtr& frame, std::string& out);
    FramePtr with_frame(const Stmt& s, const FramePtr& frame);
    void exec_for(const Stmt& s, const FramePtr& frame, const Value& iterable, std::size_t depth, std::string& out);
    std::shared_ptr<LoopState> start_loop(const Stmt& s, const FramePtr& frame, const Value& iterable, std::size_t depth);
    std::vector<Value> loop_items(const Stmt& s, const FramePtr& frame, const Value& iterable);
    FramePtr iteration_frame(const Stmt& s, const FramePtr& frame, const Value& item, const Value& loop);
    void assign(const Target& t, const Value& v, const FramePtr& frame);
    void append(std::string& out, std::string_view text) const;
    Value binary(BinOp op, const Value& a, const Value& b);
    bool contains(const Value& container, const Value& item);
    Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);
    Value make_macro(const Stmt& s, const FramePtr& frame);
    Value make_caller(const Stmt& s, const FramePtr& frame);
    Value invoke_macro(const Stmt& s, const std::weak_ptr<Frame>& closure, Arguments& args, bool is_caller);
    FramePtr bind_macro_arguments(const Stmt& s, const std::weak_ptr<Frame>& closure, Arguments& args, bool is_caller);
    Value call_loop(const LoopState& loop, Arguments& args);
    void install_globals();
};

// Known names, checked when a template is parsed (Jinja rejects unknown
// filters and tests at compile time).
bool is_known_filter(const std::string& name);
bool is_known_test(const std::string& name);

}  // namespace velmor::jinja
