#pragma once
// Parsed form of a template: expression and statement trees.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/jinja/internal.h"

namespace velmor::jinja {

enum class ExprKind {
    literal, name, list, tuple, dict, attr, item, slice, call, filter, test,
    neg, pos, not_, binary, compare, cond, and_, or_,
};

enum class BinOp { add, sub, mul, div, floordiv, mod, pow, concat };
enum class CmpOp { eq, ne, lt, le, gt, ge, in, not_in };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind;
    int line = 0;
    Value value;                 // literal
    std::string name;            // name, attribute, filter or test name
    std::vector<ExprPtr> args;   // operands, positional arguments, items (dict: key, value pairs)
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    BinOp bin = BinOp::add;
    std::vector<CmpOp> cmp;      // compare: args[0] cmp[0] args[1] cmp[1] args[2] ...
    bool negated = false;        // test with `is not`
    bool has_operand = true;     // filter: false in a filter block's chain (applied to the body)
    std::uint32_t height = 1;    // levels of the tree below and including this node
    bool constant = false;       // made of literals only (Jinja folds such parts at compile time)
    bool negative_constant_base = false;  // pow whose constant base may print as a negative literal
};

enum class StmtKind { text, output, if_, for_, set, set_block, macro, call_block, filter_block, with, scope };

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

// An assignment target: a name, ns.attr, or a tuple of targets.
struct Target {
    enum class Kind { name, attr, tuple } kind = Kind::name;
    std::string name;
    std::string attr;
    std::vector<Target> items;
};

struct MacroParam {
    std::string name;
    ExprPtr default_value;  // may be null
};

struct Stmt {
    StmtKind kind;
    int line = 0;
    std::string text;                                   // text
    ExprPtr expr;                                       // output, set value, for iterable, call expr
    ExprPtr filter;                                     // for `if` filter; filter-block chain; set-block filter chain
    std::vector<std::pair<ExprPtr, Body>> branches;     // if / elif
    Body body;                                          // for / macro / call / filter / set-block / with / scope body; if: else
    Body else_body;                                     // for-else
    Target target;                                      // for / set
    std::string name;                                   // macro
    std::vector<MacroParam> params;                     // macro / call-block caller parameters
    std::vector<std::pair<Target, ExprPtr>> assignments;  // with
    bool uses_varargs = false, uses_kwargs = false, uses_caller = false;  // macro
    bool recursive = false;  // for
};

struct TemplateNode {
    Body body;
};

}  // namespace velmor::jinja
