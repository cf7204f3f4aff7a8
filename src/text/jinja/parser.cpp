// Recursive-descent parser with Jinja's grammar and operator precedence.
#include <algorithm>
#include <memory>

#include "text/jinja/ast.h"
#include "text/jinja/interp.h"
#include "text/jinja/lexer.h"
#include "text/jinja/parser.h"

namespace velmor::jinja {
namespace {

// Turns the token vector into a tree by recursive descent. Every parse function starts at the
// cursor and leaves it on the first token it did not use. Syntax errors leave by throwing through
// fail().
class Parser {
public:
    // The options are held by reference. In parse_template they belong to the caller and outlast
    // the parser, which lives for one call only.
    Parser(std::vector<Token> tokens, const Options& options) : toks_(std::move(tokens)), opt_(options) {}

    std::shared_ptr<TemplateNode> run() {
        auto root = std::make_shared<TemplateNode>();
        // With no end names, the only way out of subparse is end of input. Any closing tag met at
        // top level is sent to statement() and reported as an unknown tag.
        root->body = subparse({});
        if (cur().type != Tok::eof) fail("unexpected tag '" + cur().text + "'");
        return root;
    }

private:
    std::vector<Token> toks_;
    // Cursor into toks_. next() never moves it past the last index, so cur() stays valid however
    // often the cursor is advanced.
    std::size_t i_ = 0;
    const Options& opt_;
    // Counts the DepthGuards now alive. It only goes up by recursion through the guarded
    // functions, so it tracks how deep the parser's own calls are.
    std::size_t depth_ = 0;
    // These point into Stmt objects owned by statement()'s unique_ptr. Each object stays at one
    // address while its body is parsed, and the pointer is popped before the body parse returns.
    std::vector<Stmt*> macros_;  // enclosing macro definitions, innermost last

    // Nesting recurses through several of the functions below per level, up
    // to max_nesting levels, on the thread that renders (a server lane's
    // stack is 2 MiB, and the sanitized build's frames are several times the
    // size). Helpers that hold values of their own are kept out of the frames
    // that stack up ([[gnu::noinline]]: g++ folds a function called once into
    // its caller, and the caller's frame then holds both).
    struct DepthGuard {
        Parser& p;
        // An `a + (b + (c ...))` or nested-block input passes through several guarded functions
        // per level. Each one adds one, and parsing stops once the sum exceeds max_nesting.
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > p.opt_.limits.max_nesting) p.fail("template nested too deeply");
        }
        // The destructor runs as the stack unwinds, so depth_ falls back when a nested parse
        // returns or throws after this guard was built.
        ~DepthGuard() { --p.depth_; }
    };

    const Token& cur() const { return toks_[i_]; }
    // Looking past the end gives the last token, so a two-token lookahead near the end of input
    // compares against it instead of reading out of range.
    const Token& look(std::size_t n = 1) const {
        std::size_t j = i_ + n;
        return j < toks_.size() ? toks_[j] : toks_.back();
    }
    void next() {
        if (i_ + 1 < toks_.size()) ++i_;
    }
    // The line reported is that of the current token. Callers that want an earlier token's line
    // must move the cursor back first, as statement() does for an unknown tag.
    [[noreturn]] void fail(const std::string& msg) const {
        raise("syntax error: " + msg + " (line " + std::to_string(cur().line) + ")");
    }
    bool is_op(const char* op) const { return cur().type == Tok::op && cur().text == op; }
    bool is_name(const char* n) const { return cur().type == Tok::name && cur().text == n; }
    bool skip_op(const char* op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(const char* n) {
        if (!is_name(n)) return false;
        next();
        return true;
    }
    void expect_op(const char* op) {
        if (!skip_op(op)) fail(std::string("expected '") + op + "'" + describe());
    }
    std::string expect_name() {
        if (cur().type != Tok::name) fail("expected a name" + describe());
        std::string n = cur().text;
        next();
        return n;
    }
    void expect_block_end() {
        if (cur().type != Tok::block_end) fail("expected end of statement block" + describe());
        next();
    }
    // These suffixes are appended to messages such as "expected ')'". For example, at a `}}` the
    // message becomes "expected ')', got end of print statement".
    std::string describe() const {
        switch (cur().type) {
            case Tok::eof: return ", got end of template";
            case Tok::block_end: return ", got end of statement block";
            case Tok::var_end: return ", got end of print statement";
            default: return ", got '" + cur().text + "'";
        }
    }

    // Long operator chains (a + b + c ...) build deep trees without deep
    // parser recursion; the evaluator and the destructor recurse over them, so
    // the height of every tree is bounded like the parser's own nesting.
    ExprPtr seal(ExprPtr e) {
        // Only sealed nodes get a height. Null slots, such as a missing slice bound or a block
        // filter's absent operand, add nothing. A parent is one more than its tallest child, so
        // `a+b+c+...` grows one level per operator and is rejected once it exceeds max_nesting.
        std::uint32_t h = 0;
        for (const auto& a : e->args)
            if (a) h = std::max(h, a->height);
        for (const auto& kw : e->kwargs) h = std::max(h, kw.second->height);
        e->height = h + 1;
        if (e->height > opt_.limits.max_nesting) fail("expression nested too deeply");
        // Only these kinds can be marked constant. Names, calls and literals are handled
        // elsewhere: literals set constant themselves, and the others stay non-constant.
        bool foldable = false;
        switch (e->kind) {
            case ExprKind::neg: case ExprKind::pos: case ExprKind::not_: case ExprKind::binary:
            case ExprKind::compare: case ExprKind::and_: case ExprKind::or_: case ExprKind::cond:
            case ExprKind::list: case ExprKind::tuple: case ExprKind::dict: case ExprKind::item:
            case ExprKind::attr: case ExprKind::slice: case ExprKind::test:
                foldable = true;
                break;
            case ExprKind::filter:
                // Filters that need the render context are never folded.
                foldable = e->has_operand && e->name != "map" && e->name != "select" && e->name != "reject" &&
                           e->name != "selectattr" && e->name != "rejectattr";
                break;
            default: break;
        }
        // A null argument counts as constant, so `"abc"[1:]` stays constant even with its stop and
        // step slots empty.
        e->constant = foldable && std::all_of(e->args.begin(), e->args.end(), [](const ExprPtr& a) { return !a || a->constant; }) &&
                      std::all_of(e->kwargs.begin(), e->kwargs.end(), [](const auto& kw) { return kw.second->constant; });
        // Set only for `**` whose base is constant and whose exponent is not. For example, `2 **
        // n` sets it and `2 ** 3` does not.
        if (e->kind == ExprKind::binary && e->bin == BinOp::pow)
            e->negative_constant_base = e->args[0]->constant && !e->args[1]->constant;
        return e;
    }

    // The line recorded is the current token's, so a node made before its first token is consumed
    // reports where that token sits.
    [[gnu::noinline]] ExprPtr make(ExprKind k) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->line = cur().line;
        return e;
    }

    // ------------------------------------------------------------ statements

    // Parses until a block tag whose name is in `ends` (left unconsumed, at the name).
    Body subparse(std::initializer_list<const char*> ends) {
        DepthGuard guard(*this);
        Body body;
        while (true) {
            const Token& t = cur();
            if (t.type == Tok::eof) {
                // Only the first expected name is given. An unclosed `{% if %}` reports 'elif',
                // the first of its three end names.
                if (ends.size() != 0) unexpected_end(*ends.begin());
                return body;
            }
            if (t.type == Tok::data) {
                body.push_back(text_statement());
            } else if (t.type == Tok::var_begin) {
                body.push_back(output_statement());
            } else if (t.type == Tok::block_begin) {
                next();
                if (cur().type != Tok::name) fail("tag name expected");
                // On a match the cursor is left on the end tag's name, so the caller can tell
                // which end was reached (elif, else, endif) and consume it.
                for (const char* e : ends)
                    if (cur().text == e) return body;
                body.push_back(statement());
            } else {
                fail("unexpected token");
            }
        }
    }

    [[noreturn, gnu::noinline]] void unexpected_end(const char* expected) const {
        fail("unexpected end of template, expected '" + std::string(expected) + "'");
    }

    [[gnu::noinline]] StmtPtr text_statement() {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::text;
        s->line = cur().line;
        s->text = cur().text;
        next();
        return s;
    }

    [[gnu::noinline]] StmtPtr output_statement() {
        next();
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::output;
        s->line = cur().line;
        // Conditionals are allowed and a bare comma makes a tuple, so `{{ a, b }}` prints a
        // two-item tuple and `{{ a if b }}` a conditional.
        s->expr = parse_tuple(false, true, {});
        if (cur().type != Tok::var_end) fail("expected end of print statement" + describe());
        next();
        return s;
    }

    // The parsers of the tags are kept out of statement() (and statement()
    // out of subparse()): nested blocks recurse through these frames, which
    // stay small only if each holds its own tag's values alone.
    [[gnu::noinline]] StmtPtr statement() {
        // Copied because the cursor moves past the name before the tag is dispatched.
        const std::string tag = cur().text;
        auto s = std::make_unique<Stmt>();
        s->line = cur().line;
        next();
        if (tag == "if") parse_if(*s);
        else if (tag == "for") parse_for(*s);
        else if (tag == "set") parse_set(*s);
        else if (tag == "macro") parse_macro(*s);
        else if (tag == "call") parse_call_block(*s);
        else if (tag == "filter") parse_filter_block(*s);
        else if (tag == "with") parse_with(*s);
        else if (tag == "block") parse_block(*s);
        else {
            // Steps back onto the name so that the error reports the unknown tag's line.
            --i_;
            fail("unknown tag '" + tag + "'");
        }
        return s;
    }

    [[gnu::noinline]] void parse_if(Stmt& s) {
        s.kind = StmtKind::if_;
        // Without conditional expressions, an `if` here could only be a syntax error and is never
        // read as `x if y`.
        ExprPtr cond = parse_tuple(false, false, {});
        expect_block_end();
        while (true) {
            Body b = subparse({"elif", "else", "endif"});
            // Each branch pairs its condition with its body in source order. An else body goes to
            // s.body and has no condition.
            s.branches.emplace_back(std::move(cond), std::move(b));
            if (skip_name("elif")) {
                cond = parse_tuple(false, false, {});
                expect_block_end();
                continue;
            }
            if (skip_name("else")) {
                expect_block_end();
                s.body = subparse({"endif"});
            }
            // The cursor is on `endif`. subparse only returns here on one of its end names, and
            // the elif and else paths consumed theirs.
            next();  // endif
            expect_block_end();
            return;
        }
    }

    [[gnu::noinline]] void parse_for_head(Stmt& s) {
        s.kind = StmtKind::for_;
        // The target list stops at `in`, so `for k, v in items` gives a two-name tuple target.
        s.target = assign_target(false, {"in"});
        if (!skip_name("in")) fail("expected 'in'" + describe());
        // Conditional expressions are off here, so a trailing `if` stays for the loop filter.
        // `recursive` also ends the tuple: `for x in a, b recursive` iterates the tuple (a, b).
        s.expr = parse_tuple(false, false, {"recursive"});
        // The loop filter may itself hold `x if y else z`, because it is parsed with conditionals
        // on.
        if (skip_name("if")) s.filter = parse_expression(true);
        s.recursive = skip_name("recursive");
        expect_block_end();
    }

    [[gnu::noinline]] void parse_for(Stmt& s) {
        parse_for_head(s);
        // `else` also ends the body. The else branch, stored in else_body, is parsed only when the
        // loop body ended on it.
        s.body = subparse({"endfor", "else"});
        if (skip_name("else")) {
            expect_block_end();
            s.else_body = subparse({"endfor"});
        }
        next();  // endfor
        expect_block_end();
    }

    [[gnu::noinline]] void parse_set(Stmt& s) {
        // Passing true allows the `ns.attr` form, which is tried before a general target.
        s.target = assign_target(true, {});
        if (skip_op("=")) {
            s.kind = StmtKind::set;
            s.expr = parse_tuple(false, true, {});
            expect_block_end();
            return;
        }
        s.kind = StmtKind::set_block;
        // `{% set x | upper %}...{% endset %}` gives a filter chain with no operand. The first `|`
        // is consumed inside parse_filter.
        if (is_op("|")) s.filter = parse_filter(nullptr, false);
        expect_block_end();
        s.body = subparse({"endset"});
        next();
        expect_block_end();
    }

    [[gnu::noinline]] void parse_macro(Stmt& s) {
        s.kind = StmtKind::macro;
        s.name = expect_name();
        parse_signature(s.params);
        expect_block_end();
        // Name lookups inside the body mark this macro's uses_varargs, uses_kwargs and uses_caller
        // flags. The pop comes before the end tag, so names after it are not counted.
        macros_.push_back(&s);
        s.body = subparse({"endmacro"});
        macros_.pop_back();
        next();
        expect_block_end();
    }

    [[gnu::noinline]] void parse_call_block(Stmt& s) {
        s.kind = StmtKind::call_block;
        // `{% call(a, b) target(...) %}` gives the block its own parameters before the called
        // expression.
        if (is_op("(")) parse_signature(s.params);
        s.expr = parse_expression(true);
        // A filter or test after the call wraps it in a node of another kind, so `{% call
        // f()|upper %}` is rejected here.
        if (s.expr->kind != ExprKind::call) fail("expected call");
        expect_block_end();
        s.body = subparse({"endcall"});
        next();
        expect_block_end();
    }

    [[gnu::noinline]] void parse_filter_block(Stmt& s) {
        s.kind = StmtKind::filter_block;
        // Passing true starts the chain without a leading `|`, as in `{% filter upper|trim %}`.
        s.filter = parse_filter(nullptr, true);
        expect_block_end();
        s.body = subparse({"endfilter"});
        next();
        expect_block_end();
    }

    [[gnu::noinline]] void parse_with_assignments(Stmt& s) {
        s.kind = StmtKind::with;
        // Assignments are comma-separated, and an empty list is accepted. `{% with %}` gives a
        // scope with no assignments.
        while (cur().type != Tok::block_end) {
            if (!s.assignments.empty()) expect_op(",");
            Target t = assign_target(false, {});
            expect_op("=");
            s.assignments.emplace_back(std::move(t), parse_expression(true));
        }
        // The loop stops on the block end, which is consumed here instead of in parse_with.
        next();
    }

    [[gnu::noinline]] void parse_with(Stmt& s) {
        parse_with_assignments(s);
        s.body = subparse({"endwith"});
        next();
        expect_block_end();
    }

    [[gnu::noinline]] void parse_block(Stmt& s) {
        s.kind = StmtKind::scope;
        s.name = expect_name();
        // Any number of `scoped` and `required` words, in any order or repeated, are accepted and
        // not recorded.
        while (skip_name("scoped") || skip_name("required")) {
        }
        expect_block_end();
        s.body = subparse({"endblock"});
        next();
        // An optional name after `endblock` is skipped without being compared to s.name.
        if (cur().type == Tok::name) next();
        expect_block_end();
    }

    void parse_signature(std::vector<MacroParam>& params) {
        expect_op("(");
        // No trailing comma is allowed: after a comma expect_name fails on ')'. Every parameter
        // after the first default must also have one, so `(a=1, b)` is rejected.
        while (!is_op(")")) {
            if (!params.empty()) expect_op(",");
            MacroParam p;
            p.name = expect_name();
            if (skip_op("=")) p.default_value = parse_expression(true);
            else if (!params.empty() && params.back().default_value)
                fail("non-default argument follows default argument");
            params.push_back(std::move(p));
        }
        next();
    }

    // Tuples are converted item by item, so `(a, (b, c))` gives a nested tuple target. A subscript
    // or call as a target is rejected.
    Target to_target(ExprPtr& e) {
        Target t;
        if (e->kind == ExprKind::name) {
            if (e->name == "true" || e->name == "false" || e->name == "none" || e->name == "True" ||
                e->name == "False" || e->name == "None")
                fail("cannot assign to '" + e->name + "'");
            t.kind = Target::Kind::name;
            t.name = e->name;
        } else if (e->kind == ExprKind::tuple) {
            t.kind = Target::Kind::tuple;
            for (auto& item : e->args) t.items.push_back(to_target(item));
        } else {
            fail("cannot assign to this expression");
        }
        return t;
    }

    Target assign_target(bool with_namespace, std::initializer_list<const char*> extra_end) {
        // Only `name.name` takes this path. Two tokens of lookahead tell it apart from a plain
        // name before anything is consumed.
        if (with_namespace && cur().type == Tok::name && look().type == Tok::op && look().text == ".") {
            Target t;
            t.kind = Target::Kind::attr;
            t.name = expect_name();
            next();
            t.attr = expect_name();
            return t;
        }
        // In simplified mode each item is a bare primary with no postfix or operators, so `a.b` or
        // `a + b` is not taken as a loop or set target.
        ExprPtr e = parse_tuple(true, true, extra_end);
        return to_target(e);
    }

    // ------------------------------------------------------------ expressions

    bool tuple_end(std::initializer_list<const char*> extra_end) const {
        // A closing parenthesis ends the tuple too, which lets `()` and `(a,)` close inside
        // parse_parenthesized.
        if (cur().type == Tok::var_end || cur().type == Tok::block_end || is_op(")")) return true;
        for (const char* e : extra_end)
            if (is_name(e)) return true;
        return false;
    }

    ExprPtr parse_tuple(bool simplified, bool with_condexpr, std::initializer_list<const char*> extra_end,
                        bool explicit_parens = false) {
        DepthGuard guard(*this);
        auto tuple = make(ExprKind::tuple);
        bool is_tuple = false;
        while (true) {
            // A comma is only required before later items. A comma followed by an end token is a
            // trailing comma, so `a,` makes a one-item tuple.
            if (!tuple->args.empty()) expect_op(",");
            if (tuple_end(extra_end)) break;
            if (simplified) tuple->args.push_back(parse_primary());
            else tuple->args.push_back(parse_expression(with_condexpr));
            if (is_op(",")) is_tuple = true;
            else break;
        }
        // A single item without a comma is returned unwrapped: `(a)` is just `a`. An empty list is
        // allowed only inside parentheses, where `()` becomes an empty tuple. `{{ }}` fails.
        if (!is_tuple) {
            if (!tuple->args.empty()) return std::move(tuple->args[0]);
            if (!explicit_parens) fail("expected an expression" + describe());
        }
        return seal(std::move(tuple));
    }

    // `a if b else c` gives args [b, a, c]. Without `else` there are only two args. The else part
    // recurses with conditionals on, so `a if b else c if d else e` nests to the right.
    ExprPtr parse_expression(bool with_condexpr) {
        DepthGuard guard(*this);
        if (!with_condexpr) return parse_or();
        ExprPtr e = parse_or();
        while (skip_name("if")) {
            auto c = make(ExprKind::cond);
            ExprPtr test = parse_or();
            ExprPtr other;
            if (skip_name("else")) other = parse_expression(true);
            c->args.push_back(std::move(test));
            c->args.push_back(std::move(e));
            if (other) c->args.push_back(std::move(other));
            e = seal(std::move(c));
        }
        return e;
    }

    // The precedence ladder, loosest first: or, and, not, comparisons, `+ -`, `~`, `* / // %`,
    // `**`, then unary operators with postfix, filters and tests. Each binary level folds its
    // operands to the left.
    ExprPtr parse_or() {
        ExprPtr left = parse_and();
        while (skip_name("or")) {
            auto n = make(ExprKind::or_);
            n->args.push_back(std::move(left));
            n->args.push_back(parse_and());
            left = seal(std::move(n));
        }
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_not();
        while (skip_name("and")) {
            auto n = make(ExprKind::and_);
            n->args.push_back(std::move(left));
            n->args.push_back(parse_not());
            left = seal(std::move(n));
        }
        return left;
    }

    // `not not x` recurses here, and `not a == b` negates the whole comparison.
    ExprPtr parse_not() {
        DepthGuard guard(*this);
        if (is_name("not")) {
            auto n = make(ExprKind::not_);
            next();
            n->args.push_back(parse_not());
            return seal(std::move(n));
        }
        return parse_compare();
    }

    // A chain shares one node: `a < b <= c` gives args [a, b, c] and cmp [lt, le]. A lone operand
    // is returned unwrapped.
    [[gnu::noinline]] ExprPtr parse_compare() {
        ExprPtr first = parse_math1();
        std::unique_ptr<Expr> cmp;
        while (true) {
            CmpOp op;
            if (is_op("==")) op = CmpOp::eq;
            else if (is_op("!=")) op = CmpOp::ne;
            else if (is_op("<")) op = CmpOp::lt;
            else if (is_op("<=")) op = CmpOp::le;
            else if (is_op(">")) op = CmpOp::gt;
            else if (is_op(">=")) op = CmpOp::ge;
            else if (is_name("in")) op = CmpOp::in;
            else if (is_name("not") && look().type == Tok::name && look().text == "in") {
                op = CmpOp::not_in;
                next();
            } else {
                break;
            }
            next();
            if (!cmp) {
                cmp = make(ExprKind::compare);
                cmp->args.push_back(std::move(first));
            }
            cmp->cmp.push_back(op);
            cmp->args.push_back(parse_math1());
        }
        return cmp ? seal(std::move(cmp)) : std::move(first);
    }

    [[gnu::noinline]] ExprPtr binary(BinOp op, ExprPtr l, ExprPtr r) {
        auto n = make(ExprKind::binary);
        n->bin = op;
        n->args.push_back(std::move(l));
        n->args.push_back(std::move(r));
        return seal(std::move(n));
    }

    // `~` binds tighter than `+` and `-` here, so `a + b ~ c` parses as `a + (b ~ c)`.
    ExprPtr parse_math1() {
        ExprPtr left = parse_concat();
        while (is_op("+") || is_op("-")) {
            BinOp op = is_op("+") ? BinOp::add : BinOp::sub;
            next();
            left = binary(op, std::move(left), parse_concat());
        }
        return left;
    }

    ExprPtr parse_concat() {
        ExprPtr left = parse_math2();
        while (skip_op("~")) left = binary(BinOp::concat, std::move(left), parse_math2());
        return left;
    }

    ExprPtr parse_math2() {
        ExprPtr left = parse_pow();
        while (true) {
            BinOp op;
            if (is_op("*")) op = BinOp::mul;
            else if (is_op("/")) op = BinOp::div;
            else if (is_op("//")) op = BinOp::floordiv;
            else if (is_op("%")) op = BinOp::mod;
            else break;
            next();
            left = binary(op, std::move(left), parse_pow());
        }
        return left;
    }

    // The loop folds to the left, so `2 ** 3 ** 2` is `(2 ** 3) ** 2`. A unary minus is inside
    // each operand, so `-2 ** 2` is `(-2) ** 2`.
    ExprPtr parse_pow() {
        ExprPtr left = parse_unary(true);
        while (skip_op("**")) left = binary(BinOp::pow, std::move(left), parse_unary(true));
        return left;
    }

    ExprPtr parse_unary(bool with_filter) {
        DepthGuard guard(*this);
        ExprPtr node;
        if (is_op("-") || is_op("+")) {
            auto n = make(is_op("-") ? ExprKind::neg : ExprKind::pos);
            next();
            // The operand gets no filters of its own. The outer call applies them to the whole
            // signed value, so `-x|abs` is abs applied to `-x`.
            n->args.push_back(parse_unary(false));
            node = seal(std::move(n));
        } else {
            node = parse_primary();
        }
        // Postfix operators come after the sign, so `-a.b` negates `a.b`.
        node = parse_postfix(std::move(node));
        if (with_filter) node = parse_filter_expr(std::move(node));
        return node;
    }

    // Nested parentheses, lists and dicts recurse through parse_primary: the
    // literals and names, which hold values of their own, are made apart.
    ExprPtr parse_primary() {
        DepthGuard guard(*this);
        const Token& t = cur();
        switch (t.type) {
            case Tok::name: return primary_name();
            case Tok::string:
            case Tok::integer:
            case Tok::floating: return primary_literal();
            case Tok::op:
                if (t.text == "(") return parse_parenthesized();
                if (t.text == "[") return parse_list();
                if (t.text == "{") return parse_dict();
                break;
            default: break;
        }
        unexpected_token();
    }

    // substr(5) drops ", got" from describe(). At end of input the message is "unexpected end of
    // template", and at a `,` it is "unexpected ','".
    [[noreturn, gnu::noinline]] void unexpected_token() const { fail("unexpected" + describe().substr(5)); }

    [[gnu::noinline]] ExprPtr primary_name() {
        const Token& t = cur();
        ExprPtr node;
        // Both spellings of each keyword become literal values, so they never reach the
        // name-lookup path or the macro flags.
        if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
            node = make(ExprKind::literal);
            node->constant = true;
            node->value = Value(t.text[0] == 't' || t.text[0] == 'T');
        } else if (t.text == "none" || t.text == "None") {
            node = make(ExprKind::literal);
            node->constant = true;
            node->value = Value::none();
        } else {
            node = make(ExprKind::name);
            node->name = t.text;
            // Only the innermost enclosing macro is marked. A use inside a nested macro does not
            // mark the outer one.
            if (!macros_.empty()) {
                if (t.text == "varargs") macros_.back()->uses_varargs = true;
                if (t.text == "kwargs") macros_.back()->uses_kwargs = true;
                if (t.text == "caller") macros_.back()->uses_caller = true;
            }
        }
        next();
        return node;
    }

    // A string (adjacent ones joined) or a number.
    [[gnu::noinline]] ExprPtr primary_literal() {
        ExprPtr node = make(ExprKind::literal);
        node->constant = true;
        if (cur().type == Tok::integer) node->value = Value(cur().int_value);
        if (cur().type == Tok::floating) node->value = Value(cur().float_value);
        if (cur().type != Tok::string) {
            next();
            return node;
        }
        std::string s;
        while (cur().type == Tok::string) {
            s += cur().text;
            next();
        }
        node->value = Value(std::move(s));
        return node;
    }

    ExprPtr parse_parenthesized() {
        next();
        ExprPtr node = parse_tuple(false, true, {}, true);
        expect_op(")");
        return node;
    }

    // A trailing comma is allowed, so `[1, 2,]` has two items and `[]` is empty.
    ExprPtr parse_list() {
        ExprPtr node = make(ExprKind::list);
        next();
        while (!is_op("]")) {
            if (!node->args.empty()) expect_op(",");
            if (is_op("]")) break;
            node->args.push_back(parse_expression(true));
        }
        next();
        return seal(std::move(node));
    }

    // Keys and values alternate in args. For example, `{"a": 1}` gives args ["a", 1].
    ExprPtr parse_dict() {
        ExprPtr node = make(ExprKind::dict);
        next();
        while (!is_op("}")) {
            if (!node->args.empty()) expect_op(",");
            if (is_op("}")) break;
            node->args.push_back(parse_expression(true));
            expect_op(":");
            node->args.push_back(parse_expression(true));
        }
        next();
        return seal(std::move(node));
    }

    // Calls nested in arguments recurse through parse_postfix: attributes and
    // subscripts are parsed in frames of their own.
    ExprPtr parse_postfix(ExprPtr node) {
        while (true) {
            if (is_op(".")) node = parse_attribute(std::move(node));
            else if (is_op("[")) node = parse_subscript(std::move(node));
            else if (is_op("(")) node = parse_call(std::move(node));
            else return node;
        }
    }

    // `.name` or `.0`
    [[gnu::noinline]] ExprPtr parse_attribute(ExprPtr node) {
        next();
        if (cur().type == Tok::name) {
            auto n = make(ExprKind::attr);
            n->name = cur().text;
            n->args.push_back(std::move(node));
            next();
            return seal(std::move(n));
        }
        // `x.0` becomes the same item node as `x[0]`, with a constant integer key.
        if (cur().type != Tok::integer) fail("expected name or number");
        auto n = make(ExprKind::item);
        auto key = make(ExprKind::literal);
        key->constant = true;
        key->value = Value(cur().int_value);
        n->args.push_back(std::move(node));
        n->args.push_back(std::move(key));
        next();
        return seal(std::move(n));
    }

    [[gnu::noinline]] ExprPtr parse_subscript(ExprPtr node) {
        next();
        std::vector<ExprPtr> subs;
        while (!is_op("]")) {
            if (!subs.empty()) {
                expect_op(",");
                if (is_op("]")) break;
            }
            subs.push_back(parse_subscribed());
        }
        next();
        if (subs.empty()) fail("expected subscript");
        ExprPtr key;
        // A trailing comma does not make a tuple key: `x[a,]` has one subscript and is `x[a]`.
        // `x[a, b]` uses the tuple (a, b) as its key.
        if (subs.size() == 1) {
            key = std::move(subs[0]);
        } else {
            // A slice holds its object as its first part, so it can
            // only be a subscript alone; in a tuple key it would have none.
            key = make(ExprKind::tuple);
            for (auto& s : subs) {
                if (s->kind == ExprKind::slice) fail("a slice cannot be one of several subscripts");
                key->args.push_back(std::move(s));
            }
        }
        // The object is put in front of the bounds and only then sealed, so the slice's height
        // counts the object too. `x[1:2]` gives args [x, 1, 2, null].
        if (key->kind == ExprKind::slice) {
            key->args.insert(key->args.begin(), std::move(node));
            return seal(std::move(key));
        }
        auto n = make(ExprKind::item);
        n->args.push_back(std::move(node));
        n->args.push_back(std::move(key));
        return seal(std::move(n));
    }

    // One subscript: an expression or a slice (args: start, stop, step, each
    // possibly null; the sliced object is put first by the caller).
    ExprPtr parse_subscribed() {
        ExprPtr first;
        if (!is_op(":")) {
            first = parse_expression(true);
            // A plain expression with no colon after it is an ordinary subscript. An empty first
            // slot leaves the start null, as in `x[:3]`.
            if (!is_op(":")) return first;
        }
        auto slice = make(ExprKind::slice);
        next();  // ':'
        slice->args.push_back(std::move(first));
        ExprPtr stop, step;
        // `x[::2]` skips the stop because a colon follows, then reads the step. Its args become
        // [null, null, 2] before the object is added.
        if (!is_op("]") && !is_op(",") && !is_op(":")) stop = parse_expression(true);
        if (skip_op(":")) {
            if (!is_op("]") && !is_op(",")) step = parse_expression(true);
        }
        slice->args.push_back(std::move(stop));
        slice->args.push_back(std::move(step));
        return slice;
    }

    // This serves calls, filters and tests alike. Positional arguments follow whatever args the
    // caller already placed there, such as the callee or the operand. A trailing comma is
    // accepted.
    void parse_call_args(Expr& n) {
        expect_op("(");
        bool need_comma = false;
        while (!is_op(")")) {
            if (need_comma) {
                expect_op(",");
                if (is_op(")")) break;
            }
            if (is_op("*") || is_op("**")) fail("argument unpacking is not supported");
            // A name followed by `=` is a keyword argument. Two tokens of lookahead keep `f(a ==
            // b)` positional, since `==` is a different operator token.
            if (cur().type == Tok::name && look().type == Tok::op && look().text == "=") {
                std::string key = cur().text;
                next();
                next();
                n.kwargs.emplace_back(std::move(key), parse_expression(true));
            } else {
                // Any positional argument after the first keyword is rejected, as in `f(a=1, b)`.
                if (!n.kwargs.empty()) fail("positional argument follows keyword argument");
                n.args.push_back(parse_expression(true));
            }
            need_comma = true;
        }
        next();
    }

    ExprPtr parse_call(ExprPtr callee) {
        auto n = make(ExprKind::call);
        n->args.push_back(std::move(callee));
        parse_call_args(*n);
        return seal(std::move(n));
    }

    std::string dotted_name() {
        std::string name = expect_name();
        while (is_op(".")) {
            next();
            name += "." + expect_name();
        }
        return name;
    }

    // Filters: args[0] is the operand (absent for a block's chain, marked by has_operand).
    ExprPtr parse_filter(ExprPtr node, bool start_inline) {
        while (is_op("|") || start_inline) {
            if (!start_inline) next();
            start_inline = false;
            auto f = make(ExprKind::filter);
            f->name = dotted_name();
            // Filter names are checked while parsing, so an unknown filter fails even in a branch
            // that never renders.
            if (!is_known_filter(f->name)) fail("no filter named '" + f->name + "'");
            f->has_operand = node != nullptr;
            f->args.push_back(std::move(node));
            if (is_op("(")) parse_call_args(*f);
            node = seal(std::move(f));
        }
        return node;
    }

    ExprPtr parse_test(ExprPtr node) {
        next();  // 'is'
        auto t = make(ExprKind::test);
        t->negated = skip_name("not");
        t->name = dotted_name();
        if (!is_known_test(t->name)) fail("no test named '" + t->name + "'");
        t->args.push_back(std::move(node));
        if (is_op("(")) {
            parse_call_args(*t);
        } else if ((cur().type == Tok::name || cur().type == Tok::string || cur().type == Tok::integer ||
                    cur().type == Tok::floating || is_op("(") || is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            // Reached when a value-like token follows the test name. Without parentheses the one
            // argument is a primary with postfix: `x is divisibleby 3` takes 3. The excluded words
            // keep `x is defined and y` working.
            if (is_name("is")) fail("you cannot chain multiple tests with is");
            t->args.push_back(parse_postfix(parse_primary()));
        }
        return seal(std::move(t));
    }

    // Filters, tests and calls may follow one another in any order after a unary operand, as in
    // `x|f is t`.
    ExprPtr parse_filter_expr(ExprPtr node) {
        while (true) {
            if (is_op("|")) node = parse_filter(std::move(node), false);
            else if (is_name("is")) node = parse_test(std::move(node));
            else if (is_op("(")) node = parse_call(std::move(node));
            else return node;
        }
    }
};

}  // namespace

// Lexical and syntax errors both leave this call as exceptions. Nothing is returned on failure.
std::shared_ptr<const TemplateNode> parse_template(std::string_view source, const Options& options) {
    Parser p(tokenize(source, options), options);
    return p.run();
}

}  // namespace velmor::jinja
