#pragma once
// Templates that recurse as deeply as the parser lets them, in every way the
// parser and the interpreter recurse: expressions of each kind nested, blocks
// of each kind nested inside a macro that calls itself, tall expressions
// inside those, caller() and loop() chains, macros called from default
// arguments, filters that apply filters, and deep values walked at the bottom
// of it all. Each is built as deep as the parser accepts, so the set follows
// the engine's limits.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/jinja/jinja.h"

namespace velmor::jinja::test {

struct HostileTemplate {
    std::string name;
    std::string source;    // as deep as the parser accepts
    std::string too_deep;  // one step deeper, which the parser refuses; empty where the parser sets no bound
    std::string error;     // the render's error; empty: it renders
};

inline const char* kEvaluationTooDeep = "evaluation nested too deeply (line 1)";
inline const char* kTooManyCalls = "maximum call depth exceeded (line 1)";

inline std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// The shape at the largest size that the parser accepts, and one larger.
inline HostileTemplate at_parser_limit(std::string name, const std::function<std::string(int)>& shape,
                                       std::string error = {}) {
    const auto parses = [&](int n) { return Template::parse(shape(n)).has_value(); };
    int good = 1, bad = 2;
    while (parses(bad)) good = bad, bad *= 2;
    while (bad - good > 1) {
        const int mid = good + (bad - good) / 2;
        (parses(mid) ? good : bad) = mid;
    }
    return {std::move(name), shape(good), shape(good + 1), std::move(error)};
}

// `leaf ~ '' ~ '' ...`: a tree `height` levels high whose evaluation holds
// every level while it evaluates `leaf`.
inline std::string tall_over(const std::string& leaf, int height) { return leaf + repeated(" ~ ''", height); }

// deep(): two lists nested 500 levels deep (the engine's limit on built
// values is 512) that differ only at the bottom, printed, written as JSON,
// compared, sorted, and dropped; every one of these walks them recursively.
inline const char* kDeepValues =
    "{% macro deep() %}{% set ns = namespace(v=0, w=1) %}"
    "{% for i in range(500) %}{% set ns.v = [ns.v] %}{% set ns.w = [ns.w] %}{% endfor %}"
    "{{ ns.v }}{{ ns.v|tojson }}{{ ns.v == ns.w }}{{ ns.v < ns.w }}{{ [ns.w, ns.v]|sort|length }}"
    "{% set ns.v = 0 %}{% set ns.w = 0 %}{% endmacro %}";

struct BlockPair {
    const char* name;
    const char* open;
    const char* close;
};

// Every statement that holds a body, as it nests.
inline const std::vector<BlockPair>& block_pairs() {
    static const std::vector<BlockPair> pairs = {
        {"for", "{% for i in [n] %}", "{% endfor %}"},
        {"for-else", "{% for i in [] %}{% else %}", "{% endfor %}"},
        {"filtered for", "{% for i in [n] if i is number %}", "{% endfor %}"},
        {"if", "{% if n is number %}", "{% endif %}"},
        {"elif", "{% if n is none %}{% elif n is number %}", "{% endif %}"},
        {"else", "{% if n is none %}{% else %}", "{% endif %}"},
        {"with", "{% with m = n %}", "{% endwith %}"},
        {"block", "{% block b %}", "{% endblock %}"},
        {"filter block", "{% filter trim %}", "{% endfilter %}"},
        {"set block", "{% set s %}", "{% endset %}{{ s }}"},
        {"for/if", "{% for i in [n] %}{% if i is number %}", "{% endif %}{% endfor %}"},
    };
    return pairs;
}

// A macro that calls itself (`call` is its inner statement) from inside
// `blocks` nested blocks, called once.
inline std::string recursive_macro(const BlockPair& b, int blocks, const std::string& call = "{{ f(n + 1) }}") {
    return "{% macro f(n) %}" + repeated(b.open, blocks) + call + repeated(b.close, blocks) + "{% endmacro %}{{ f(0) }}";
}

// An expression that nests `open`/`close` around `leaf`, printed.
inline HostileTemplate nested_expression(const char* name, const char* open, const char* leaf, const char* close) {
    return at_parser_limit(name, [=](int k) {
        return "{% set x = [0] %}{{ " + repeated(open, k) + leaf + repeated(close, k) + " }}";
    });
}

inline std::vector<HostileTemplate> hostile_templates() {
    std::vector<HostileTemplate> out = {
        nested_expression("nested parentheses", "(", "1", ")"),
        nested_expression("nested subscripts", "x[", "0", "]"),
        nested_expression("nested lists", "[", "", "]"),
        nested_expression("nested dicts", "{'k': ", "1", "}"),
        nested_expression("nested call arguments", "range(", "1", ")|length"),
        nested_expression("nested filter arguments", "1|default(", "1", ")"),
        nested_expression("nested conditionals", "1 if x else ", "1", ""),
        nested_expression("nested not", "not ", "x", ""),
        nested_expression("nested negation", "- ", "1", ""),
        nested_expression("a long filter chain", "", "'a'", "|trim"),
    };
    for (const BlockPair& b : block_pairs())
        out.push_back(at_parser_limit(std::string(b.name) + " blocks in a recursive macro",
                                      [&](int k) { return recursive_macro(b, k); }, kEvaluationTooDeep));
    const BlockPair& for_if = block_pairs().back();
    out.push_back(at_parser_limit(
        "a call under a tall expression in a recursive macro",
        [&](int h) { return recursive_macro(for_if, 0, "{{ " + tall_over("f(n + 1)", h) + " }}"); }, kEvaluationTooDeep));
    out.push_back(at_parser_limit(
        "a call under a filter chain in a recursive macro",
        [&](int h) { return recursive_macro(for_if, 0, "{{ f(n + 1)" + repeated("|trim", h) + " }}"); },
        kEvaluationTooDeep));
    out.push_back(at_parser_limit(
        "a call under a tall expression in for/if blocks in a recursive macro",
        [&](int k) { return recursive_macro(for_if, k, "{{ " + tall_over("f(n + 1)", 200) + " }}"); },
        kEvaluationTooDeep));
    out.push_back(at_parser_limit(
        "call blocks in a recursive macro",
        [](int k) {
            return "{% macro id() %}{{ caller() }}{% endmacro %}" +
                   recursive_macro({"call", "{% call id() %}", "{% endcall %}"}, k);
        },
        kTooManyCalls));
    out.push_back(at_parser_limit(
        "a macro that calls itself from its call block",
        [](int k) {
            return "{% macro f(n) %}{% call f(n + 1) %}" + repeated("{% for i in [n] %}{% if true %}", k) +
                   "{{ caller() }}" + repeated("{% endif %}{% endfor %}", k) +
                   "{% endcall %}{% endmacro %}{% call f(0) %}x{% endcall %}";
        },
        kTooManyCalls));
    out.push_back(at_parser_limit(
        "caller() unwinding a chain of call blocks through for/if blocks",
        [](int k) {
            return "{% macro f(n) %}{% if n < 40 %}{% call f(n + 1) %}" + repeated("{% for i in [n] %}{% if true %}", k) +
                   "{{ caller() }}" + repeated("{% endif %}{% endfor %}", k) +
                   "{% endcall %}{% else %}{{ caller() }}{% endif %}{% endmacro %}{% call f(0) %}x{% endcall %}";
        },
        kEvaluationTooDeep));
    out.push_back(at_parser_limit(
        "a recursive loop through for/if blocks",
        [](int k) {
            return "{% for n in [1] recursive %}{% set again = loop %}" + repeated("{% for i in [n] %}{% if true %}", k) +
                   "{{ again([n]) }}" + repeated("{% endif %}{% endfor %}", k) + "{% endfor %}";
        },
        kEvaluationTooDeep));
    out.push_back(at_parser_limit(
        "a macro called from its own default argument",
        [](int h) { return "{% macro f(n, d=" + tall_over("f(n + 1)", h) + ") %}{% endmacro %}{{ f(0) }}"; },
        kEvaluationTooDeep));
    out.push_back({"map applying map to each character", "{{ 'a'|map(" + repeated("'map', ", 5000) + "'upper')|list }}",
                   "", kEvaluationTooDeep});
    out.push_back(at_parser_limit(
        "deep values walked in a recursive macro",
        [&](int k) { return kDeepValues + recursive_macro(for_if, k, "{{ deep() }}{{ f(n + 1) }}"); },
        kEvaluationTooDeep));
    return out;
}

}  // namespace velmor::jinja::test
