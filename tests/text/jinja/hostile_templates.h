#pragma once
// Templates that recurse as deeply as the parser lets them, in every way the
// interpreter recurses: blocks of each kind nested inside a macro that calls
// itself, deep expressions inside those, caller() and loop() chains, macros
// called from default arguments, filters that apply filters, and deep values
// printed at the bottom of it all. Each is built as deep as the parser
// accepts, so the set follows the engine's limits.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/jinja/jinja.h"

namespace velmor::jinja::test {

struct HostileTemplate {
    std::string name;
    std::string source;
};

inline std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// The shape at the largest size that still parses.
inline std::string deepest_parsable(const std::function<std::string(int)>& shape) {
    const auto parses = [&](int n) { return Template::parse(shape(n)).has_value(); };
    if (!parses(1)) return shape(1);
    int good = 1, bad = 2;
    while (parses(bad)) good = bad, bad *= 2;
    while (bad - good > 1) {
        const int mid = good + (bad - good) / 2;
        (parses(mid) ? good : bad) = mid;
    }
    return shape(good);
}

// `leaf ~ '' ~ '' ...`: a tree `height` levels high whose evaluation holds
// every level while it evaluates `leaf`.
inline std::string tall_over(const std::string& leaf, int height) { return leaf + repeated(" ~ ''", height); }

// A list nested 500 levels deep in ns.v (the engine's limit on built values
// is 512), then `tail`.
inline std::string with_deep_value(const std::string& tail) {
    return "{% set ns = namespace(v=[]) %}{% for i in range(500) %}{% set ns.v = [ns.v] %}{% endfor %}" + tail;
}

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

inline std::vector<HostileTemplate> hostile_templates() {
    std::vector<HostileTemplate> out;
    for (const BlockPair& b : block_pairs())
        out.push_back({std::string(b.name) + " blocks in a recursive macro",
                       deepest_parsable([&](int k) { return recursive_macro(b, k); })});
    const BlockPair& for_if = block_pairs().back();
    out.push_back({"a call under a tall expression in a recursive macro",
                   deepest_parsable([&](int h) { return recursive_macro(for_if, 0, "{{ " + tall_over("f(n + 1)", h) + " }}"); })});
    out.push_back({"a call under a tall expression in for/if blocks in a recursive macro",
                   deepest_parsable([&](int k) {
                       return recursive_macro(for_if, k, "{{ " + tall_over("f(n + 1)", 200) + " }}");
                   })});
    out.push_back({"call blocks in a recursive macro",
                   "{% macro id() %}{{ caller() }}{% endmacro %}" +
                       deepest_parsable([](int k) {
                           return recursive_macro({"call", "{% call id() %}", "{% endcall %}"}, k);
                       })});
    out.push_back({"caller() chain through for/if blocks",
                   deepest_parsable([](int k) {
                       return "{% macro f(n) %}{% call f(n + 1) %}" + repeated("{% for i in [n] %}{% if true %}", k) +
                              "{{ caller() }}" + repeated("{% endif %}{% endfor %}", k) +
                              "{% endcall %}{% endmacro %}{% call f(0) %}x{% endcall %}";
                   })});
    out.push_back({"caller() unwinding a chain of call blocks",
                   deepest_parsable([](int k) {
                       return "{% macro f(n) %}{% if n < 40 %}{% call f(n + 1) %}" +
                              repeated("{% for i in [n] %}{% if true %}", k) + "{{ caller() }}" +
                              repeated("{% endif %}{% endfor %}", k) +
                              "{% endcall %}{% else %}{{ caller() }}{% endif %}{% endmacro %}{% call f(0) %}x{% endcall %}";
                   })});
    out.push_back({"recursive loop through for/if blocks",
                   deepest_parsable([](int k) {
                       return "{% for n in [1] recursive %}{% set again = loop %}" +
                              repeated("{% for i in [n] %}{% if true %}", k) + "{{ again([n]) }}" + repeated("{% endif %}{% endfor %}", k) + "{% endfor %}";
                   })});
    out.push_back({"macro called from its own default argument",
                   deepest_parsable([](int h) {
                       return "{% macro f(n, d=" + tall_over("f(n + 1)", h) + ") %}{% endmacro %}{{ f(0) }}";
                   })});
    out.push_back({"map applying map to each character", "{{ 'a'|map(" + repeated("'map', ", 5000) + "'upper')|list }}"});
    out.push_back({"a deep value printed in a recursive macro",
                   with_deep_value(deepest_parsable([&](int k) {
                       return recursive_macro(for_if, k, "{{ ns.v }}{{ ns.v|tojson }}{{ ns.v == ns.v }}{{ f(n + 1) }}");
                   }))});
    return out;
}

}  // namespace velmor::jinja::test
