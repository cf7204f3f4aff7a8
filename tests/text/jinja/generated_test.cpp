// Randomly composed templates (fixed seeds, so every run checks the same
// ones), rendered by our engine and by jinja2 and compared exactly. The
// pieces are chosen to combine operators, filters, tests, whitespace control,
// loops, macros, call/filter/set blocks and namespaces in ways that hand-made
// cases would not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "differential_support.h"

namespace velmor::jinja::test {
namespace {

// Deterministic pseudo-random source that every generator draws from. The templates produced for a
// seed depend on the exact sequence of draws, so adding an entry to any pick array, or adding or
// removing a draw anywhere, changes every later template for that seed.
class Gen {
public:
    // The seed is multiplied by an odd constant and 1 is added, so seed 0 still starts from the
    // nonzero state 1; an xorshift state of zero would stay zero forever.
    explicit Gen(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        // xorshift64*: small, and the same sequence on every platform.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 2685821657736338717ull;
    }
    // Maps a draw into [0, n) by taking the remainder. n must be nonzero, which pick guarantees
    // because a C++ array always has at least one element.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Keeps the top 53 bits of a draw, as many as a double holds exactly, and divides by 2^53. The
    // result lies in [0, 1) and never reaches 1; callers compare it against cumulative thresholds
    // to choose a branch.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // Takes the array by reference so that its length N is deduced; a pointer argument would not
    // match this template.
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }

private:
    // Advanced in place by next(); starting from a nonzero value, xorshift never brings it to
    // zero.
    std::uint64_t state_;
};

// Context for the expression templates. It holds an empty string e, a null z, the non-ASCII u,
// negative and fractional numbers, a dict and a chat-shaped list, so atoms reach edge values of
// each filter and operator. The atom missing is absent here and stays undefined.
const char* kExprContext = R"({"n": 3, "m": -4, "s": "ab c", "u": "Ünï", "e": "", "lst": [1, 2, 3], "strs": ["b", "A", "a"],
  "d": {"k": "v", "a": 1}, "t": true, "z": null, "f": 1.5, "g": -0.25,
  "ms": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": " yo "}]})";

// Builds one expression recursively from a single unit() draw: an atom below 0.3, then a binary
// operator 25%, a filter 20%, a test 10%, a conditional 5%, not 5% and unary minus the last 5%. At
// depth 4 and beyond it always returns an atom, so nesting stops at five levels. For example, a
// draw of 0.6 at depth 0 appends a filter to a sub-expression; if that sub-expression's draw is
// 0.1, the result could be lst|length.
std::string expression(Gen& g, int depth) {
    static const char* const atoms[] = {
        "n", "m", "s", "u", "e", "lst", "strs", "d", "t", "z", "f", "g", "ms", "missing", "0", "1", "2", "-1", "0.5",
        "1e3", "'x'", "'a b'", "''", "true", "false", "none", "[]", "[1, 'a']", "{}", "{'q': 1}", "(1, 2)", "ms[0]",
        "ms[1].content", "d.k", "lst[0]", "s[1:]", "lst[::-1]"};
    static const char* const binops[] = {"+", "-", "*", "/", "//", "%", "**", "~", "==", "!=", "<", ">", "<=", ">=",
                                         "in", "not in", "and", "or"};
    static const char* const filters[] = {
        "length", "upper", "lower", "trim", "first", "last", "join(',')", "list", "string", "int", "float", "abs",
        "round", "tojson", "default('D')", "d(0, true)", "capitalize", "title", "reverse|list", "sort", "unique|list",
        "min", "max", "sum", "items|list", "dictsort", "select|list", "reject('none')|list", "map('string')|list",
        "replace('a', 'Z')", "count", "e", "safe", "indent(2)", "center(7)", "truncate(5)", "wordcount",
        "batch(2)|list", "format(1)"};
    static const char* const tests[] = {
        "defined", "undefined", "none", "string", "number", "integer", "float", "mapping", "sequence", "iterable",
        "boolean", "true", "false", "odd", "even", "divisibleby(2)", "eq 3", "ne 3", "lt 2", "gt 2", "in lst",
        "lower", "upper", "callable", "sameas none", "escaped"};
    double r = g.unit();
    if (depth > 3 || r < 0.3) return g.pick(atoms);
    if (r < 0.55) return "(" + expression(g, depth + 1) + " " + g.pick(binops) + " " + expression(g, depth + 1) + ")";
    // The filter and minus forms are not parenthesised. Text such as -n|abs therefore leaves both
    // engines to agree on how tightly the filter binds against the operator before it.
    if (r < 0.75) return expression(g, depth + 1) + "|" + g.pick(filters);
    if (r < 0.85)
        return "(" + expression(g, depth + 1) + " is " + (g.below(2) ? "not " : "") + g.pick(tests) + ")";
    if (r < 0.9)
        return "(" + expression(g, depth + 1) + " if " + expression(g, depth + 1) + " else " + expression(g, depth + 1) + ")";
    if (r < 0.95) return "(not " + expression(g, depth + 1) + ")";
    return "-" + expression(g, depth + 1);
}

// Context for the statement templates. Its messages carry leading, trailing or newline whitespace,
// and it supplies bos_token, eos_token and add_generation_prompt, which expr() and cond() refer
// to.
const char* kStatementContext = R"({"messages": [{"role": "system", "content": " sys "}, {"role": "user", "content": "u1\n"},
  {"role": "assistant", "content": "a1"}, {"role": "user", "content": "u2"}], "n": 3, "s": "ab c", "lst": [1, 2, 3],
  "d": {"k": "v", "a": 1}, "t": true, "z": null, "bos_token": "<s>", "eos_token": "</s>", "add_generation_prompt": true})";

// Holds the caller's Gen by reference, so it must not outlive that Gen, and its draws continue the
// same stream as any other use of it.
struct StatementGen {
    Gen& g;
    std::string space() {
        // Tabs, blank lines and CRLF give the trim markers every kind of whitespace to strip or
        // keep.
        static const char* const ws[] = {"", " ", "\n", " \n", "\n  ", "\t", "\n\n", "\r\n"};
        return g.pick(ws);
    }
    std::string open() {
        // The plain opener is listed twice, so it is chosen half the time and the - and + markers
        // a quarter each; close() weights its closers the same way.
        static const char* const o[] = {"{% ", "{% ", "{%- ", "{%+ "};
        return g.pick(o);
    }
    std::string close() {
        static const char* const c[] = {" %}", " %}", " -%}", " +%}"};
        return g.pick(c);
    }
    std::string expr() {
        // Many of these names exist only inside a loop (loop.*, m, k, x), a call block (caller()),
        // after a macro definition (mac) or after ns is set. Placed elsewhere, they exercise
        // undefined values or render errors, which both engines must produce alike.
        static const char* const e[] = {
            "x", "y", "v", "n", "s", "lst", "d", "ns.c", "ns.t", "loop.index", "loop.first", "loop.last",
            "loop.length", "loop.revindex", "loop.previtem", "loop.nextitem", "loop.cycle('a', 'b')", "m.role",
            "m.content|trim", "m['content']", "messages|length", "n + 1", "x ~ y", "caller()", "k", "ns.c + 1",
            "ns.t ~ '!'", "bos_token", "eos_token", "mac(1)", "mac(n, b='B')", "mac()", "v|upper", "missing",
            "lst|select('odd')|list", "x is defined"};
        return g.pick(e);
    }
    std::string cond() {
        static const char* const c[] = {"t", "z", "n > 2", "loop.first", "loop.last", "m.role == 'user'", "x",
                                        "not y", "ns.c > 1", "x is defined", "loop.index0 % 2 == 0",
                                        "add_generation_prompt"};
        return g.pick(c);
    }
    // Emits one to four items, each chosen by one unit() draw against cumulative thresholds. The
    // forms that recurse into block(depth + 1) are allowed only below depth 3, or below 2 for
    // macro and call. When a band is closed, the draw falls through to a later branch: at depth 3,
    // a draw of 0.1 yields a set assignment instead of an if.
    std::string block(int depth) {
        std::string out;
        std::size_t n = 1 + g.below(4);
        for (std::size_t i = 0; i < n; ++i) {
            double r = g.unit();
            if (depth < 3 && r < 0.12) {
                out += space() + open() + "if " + cond() + close() + block(depth + 1);
                // Adds an elif to 30% of ifs and an else to 40%, each with its own body. These
                // tags, and endif, get no leading space().
                if (g.unit() < 0.3) out += open() + "elif " + cond() + close() + block(depth + 1);
                if (g.unit() < 0.4) out += open() + "else" + close() + block(depth + 1);
                out += open() + "endif" + close();
            } else if (depth < 3 && r < 0.24) {
                static const char* const loops[] = {"m in messages", "x in lst", "x in range(2)", "x in []",
                                                    "k, v in d|items", "x in s", "m in messages[1:]",
                                                    "m in messages if m.role != 'system'", "x in lst if x is odd"};
                out += space() + open() + "for " + g.pick(loops) + close() + block(depth + 1);
                if (g.unit() < 0.3) out += open() + "else" + close() + block(depth + 1);
                out += open() + "endfor" + close();
            } else if (depth < 2 && r < 0.30) {
                // The square brackets mark where the macro body's output starts and ends in the
                // compared text.
                out += space() + open() + "macro mac(a=0, b='b')" + close() + "[{{ a }}{{ b }}" + block(depth + 1) + "]" +
                       open() + "endmacro" + close();
            } else if (depth < 2 && r < 0.34) {
                // (k) mac(2) gives the call body a parameter k that caller() must supply. That
                // body appears only if the mac in scope calls caller(), and the prelude's mac
                // never does.
                static const char* const calls[] = {"mac()", "(k) mac(2)", "mac(k=1)"};
                out += space() + open() + "call " + g.pick(calls) + close() + block(depth + 1) + open() + "endcall" + close();
            } else if (depth < 3 && r < 0.38) {
                static const char* const f[] = {"upper", "trim", "replace('a', '_')", "indent(2)"};
                out += space() + open() + "filter " + g.pick(f) + close() + block(depth + 1) + open() + "endfilter" + close();
            } else if (depth < 3 && r < 0.42) {
                // Block set of v or y, optionally filtered through trim, capturing the rendered
                // body as the value.
                out += space() + open() + "set " + (g.below(2) ? "v" : "y") + (g.below(2) ? " | trim" : "") + close() +
                       block(depth + 1) + open() + "endset" + close();
            } else if (r < 0.55) {
                static const char* const names[] = {"x", "y", "v", "ns.c", "ns.t"};
                out += space() + open() + "set " + g.pick(names) + " = " + expr() + close();
            } else if (r < 0.58) {
                static const char* const init[] = {"0", "n", "x"};
                // Rebinds ns; c may start from x, which can be undefined at this point.
                out += space() + open() + "set ns = namespace(c=" + g.pick(init) + ", t='" + (g.below(2) ? "t" : "") + "')" + close();
            } else if (r < 0.6) {
                static const char* const raw[] = {"{{ x }}", " {% y %} ", "\n"};
                // Raw bodies hold text that would otherwise parse as an output, a tag or a newline
                // to be trimmed.
                out += space() + open() + "raw" + close() + g.pick(raw) + open() + "endraw" + close();
            } else if (r < 0.63) {
                // with has no depth check. It recurses only on 3% of draws, so its nesting is
                // bounded by chance rather than by depth.
                out += space() + open() + "with x = " + expr() + close() + block(depth + 1) + open() + "endwith" + close();
            } else if (r < 0.85) {
                // Output tag in which each side independently gets a trim marker one time in
                // three.
                out += space() + "{{" + (g.below(3) ? " " : "- ") + expr() + (g.below(3) ? " " : " -") + "}}" + space();
            } else {
                static const char* const text[] = {"T", "a b", "", "[x]"};
                // Literal text, possibly empty, followed by whitespace.
                out += std::string(g.pick(text)) + space();
            }
        }
        return out;
    }
};

// Names each job generated i, after its index in sources, so a reported problem can be matched to
// its template by regenerating with the same seed; every job shares one context.
std::vector<std::string> run(const std::vector<std::string>& sources, const char* context) {
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < sources.size(); ++i) jobs.push_back({"generated " + std::to_string(i), sources[i], context});
    return compare_engines(jobs);
}

TEST(JinjaGenerated, ExpressionsMatchJinja2) {
    // Changing this seed, or anything that alters the draws, replaces all 600 templates.
    Gen g(20261214);
    std::vector<std::string> sources;
    for (int i = 0; i < 600; ++i) sources.push_back("{{ " + expression(g, 0) + " }}");
    // Each mismatch is reported as a separate non-fatal failure, so one run lists every
    // disagreeing template.
    for (const auto& p : run(sources, kExprContext)) ADD_FAILURE() << p;
}

TEST(JinjaGenerated, StatementsAndWhitespaceMatchJinja2) {
    Gen g(7);
    StatementGen sg{g};
    std::vector<std::string> sources;
    // The prelude sets ns and mac exactly as the generated statements can. It is prepended only to
    // odd-numbered templates, so even ones meet ns and mac undefined unless their own block
    // defines them first.
    const std::string prelude = "{% set ns = namespace(c=0, t='') %}{% macro mac(a=0, b='b') %}<{{ a }}{{ b }}>{% endmacro %}";
    // The prelude consumes no draws, so whether it is prepended does not shift the templates that
    // follow.
    for (int i = 0; i < 400; ++i) sources.push_back((i % 2 ? prelude : std::string()) + sg.block(0));
    for (const auto& p : run(sources, kStatementContext)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace velmor::jinja::test
