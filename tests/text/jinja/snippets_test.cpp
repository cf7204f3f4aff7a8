// Small templates, each exercising one rule of the language, rendered by our
// engine and by Python's jinja2 and compared exactly (an error must meet an
// error).
#include <gtest/gtest.h>

#include "differential_support.h"

namespace velmor::jinja::test {
namespace {

// Context shared by every snippet. The messages carry HTML-special characters, quotes and
// surrounding whitespace for escaping and trimming. uni has non-ASCII letters for upper, lower and
// length. d has keys out of order and in mixed case for dictsort, first and last. people repeats
// an age and omits tags in one entry, for unique, sort, selectattr and map defaults. text has an
// empty line for indent's blank option. undefined_name appears nowhere here, so every snippet that
// uses it tests undefined handling.
const char* kContext = R"({
  "messages": [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": "Hi <there> & 'you'"},
    {"role": "assistant", "content": "  Hello!\n"}
  ],
  "n": 7, "neg": -7, "f": 2.5, "g": -0.5, "big": 9007199254740993,
  "s": "Hello World", "empty": "", "lst": [3, 1, 2], "words": ["b", "A", "c", "a"],
  "d": {"b": 2, "a": 1, "C": 3}, "none": null, "t": true, "no": false,
  "nested": {"x": {"y": [1, {"z": "deep"}]}},
  "uni": "héllo wörld ß ΣΑΣ",
  "people": [{"name": "bo", "age": 30, "tags": ["x"]}, {"name": "Al", "age": 25}, {"name": "cy", "age": 30}],
  "tool": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "<City> & 'name'"}}}},
  "text": "line one\nline two\n\nline four"
})";

// Each string becomes one job, compared in full against jinja2, and most join several cases with |
// so a single render checks many. Since an error is compared only as an error, a case that raises
// makes its whole string's expected result that error, so a case that can fail belongs in a string
// of its own. Jobs are named by position, so inserting a string renumbers every later job in
// failure messages.
const char* const kSnippets[] = {
    // output and literals
    "{{ 1 }}|{{ -3 }}|{{ 1.5 }}|{{ 1e3 }}|{{ 1_000 }}|{{ 0x1F }}|{{ 0o17 }}|{{ 0b101 }}",
    "{{ 2.0 }}|{{ 1e16 }}|{{ 1e15 }}|{{ 0.0001 }}|{{ 0.00001 }}|{{ 1/3 }}|{{ -0.0 }}",
    "{{ 'a' 'b' }}|{{ \"q\\\"uote\" }}|{{ 'tab\\there' }}|{{ '\\u00e9\\x41' }}",
    "{{ true }}|{{ True }}|{{ none }}|{{ None }}|{{ false }}",
    "{{ [1, 'a', none, true, 1.0] }}|{{ (1,) }}|{{ (1, 2) }}|{{ {'a': 1, 'b': [2]} }}|{{ () }}",
    "{{ ['it\\'s', \"q\\\"\", 'both\\'\"', 'nl\\n'] }}",
    "{{ 1, 2 }}",
    "{{ undefined_name }}|{{ undefined_name is defined }}|{{ undefined_name is undefined }}",
    "{{ lst }}|{{ d }}|{{ nested }}|{{ messages[0] }}",
    // arithmetic
    "{{ 7 // 2 }}|{{ -7 // 2 }}|{{ 7 % 3 }}|{{ -7 % 3 }}|{{ 7 % -3 }}|{{ 7 / 2 }}|{{ 6 / 3 }}",
    "{{ 7.5 // 2 }}|{{ -7.5 // 2 }}|{{ 7.5 % 2 }}|{{ -7.5 % 2 }}|{{ 2 ** 10 }}|{{ 2 ** -1 }}|{{ 2 ** 3 ** 2 }}",
    "{{ 1 + 2 * 3 }}|{{ (1 + 2) * 3 }}|{{ -2 ** 2 }}|{{ 10 - 2 - 3 }}|{{ 1 + 1.5 }}|{{ true + 1 }}",
    "{{ 'ab' * 3 }}|{{ 3 * 'ab' }}|{{ 'ab' * -1 }}|{{ [1] * 3 }}|{{ [1] + [2] }}|{{ 'a' + 'b' }}",
    "{{ 'a' ~ 1 ~ none ~ true ~ undefined_name ~ [1] }}",
    "{{ 1 / 0 }}",
    "{{ 1 // 0 }}",
    "{{ 1 % 0 }}",
    "{{ 'a' + 1 }}",
    "{{ 1 + none }}",
    "{{ undefined_name + 1 }}",
    "{{ -n }}|{{ +n }}|{{ -f }}|{{ not n }}|{{ not empty }}",
    "{{ big }}|{{ big + 1 }}|{{ n * 1000000000 }}",
    // comparisons and logic
    "{{ 1 < 2 < 3 }}|{{ 3 > 2 > 2 }}|{{ 1 == 1.0 }}|{{ 1 != 2 }}|{{ 'a' < 'b' }}|{{ [1, 2] < [1, 3] }}",
    "{{ 'ell' in s }}|{{ 'x' not in s }}|{{ 2 in lst }}|{{ 'a' in d }}|{{ 'z' in d }}|{{ 1 in undefined_name }}",
    "{{ 1 in s }}",
    "{{ 1 < 'a' }}",
    "{{ none < 1 }}",
    "{{ 0 or 'x' }}|{{ 1 and 'y' }}|{{ empty or none }}|{{ n and lst }}|{{ none or empty or 0 }}",
    "{{ 'y' if t else 'n' }}|{{ 'y' if no else 'n' }}|{{ 'y' if no }}|{{ 1 if none is none else 2 }}",
    "{{ undefined_name == undefined_name }}|{{ undefined_name == none }}|{{ none == none }}",
    "{{ d == {'a': 1, 'b': 2, 'C': 3} }}|{{ (1, 2) == [1, 2] }}|{{ [1, 2] == [1, 2] }}",
    "{{ undefined_name < 1 }}",
    // attribute and item access
    "{{ messages[1].role }}|{{ messages[1]['content'] }}|{{ messages[-1].role }}|{{ messages[5] }}|{{ nested.x.y[1].z }}",
    "{{ s[0] }}|{{ s[-1] }}|{{ s[1:4] }}|{{ s[::-1] }}|{{ s[::2] }}|{{ lst[1:] }}|{{ lst[:-1] }}|{{ lst[5:] }}|{{ uni[1] }}",
    "{{ lst.0 }}|{{ nested.x.y.1.z }}|{{ d.missing }}|{{ none.attr }}|{{ s.missing }}",
    "{{ undefined_name.attr }}",
    "{{ undefined_name[0] }}",
    "{{ lst[::0] }}",
    "{{ d['missing'] is defined }}|{{ d.b }}|{{ d['b'] }}",
    // filters
    "{{ '  pad  '|trim }}|{{ 'xxhixx'|trim('x') }}|{{ s|length }}|{{ lst|count }}|{{ d|length }}|{{ uni|length }}|{{ undefined_name|length }}",
    "{{ lst|first }}|{{ lst|last }}|{{ s|first }}|{{ s|last }}|{{ d|first }}|{{ []|first }}|{{ d|last }}",
    "{{ lst|join(', ') }}|{{ lst|join }}|{{ people|join('/', attribute='name') }}|{{ [1, none, 'a']|join('-') }}",
    "{{ undefined_name|default('dflt') }}|{{ empty|default('dflt') }}|{{ empty|default('dflt', true) }}|{{ none|d('x') }}|{{ none|d('x', boolean=true) }}",
    "{{ s|upper }}|{{ s|lower }}|{{ 'hELLO wORLD'|capitalize }}|{{ 'hello big-world (x) [y]'|title }}|{{ uni|upper }}|{{ uni|lower }}",
    "{{ s|replace('o', '0') }}|{{ s|replace('o', '0', 1) }}|{{ 'abc'|replace('', '-') }}|{{ s|replace('l', '') }}",
    "{{ n|string }}|{{ none|string }}|{{ lst|string }}|{{ '42'|int }}|{{ '4.7'|int }}|{{ 'x'|int }}|{{ 'x'|int(5) }}|{{ 4.7|int }}|{{ -4.7|int }}|{{ ' 12 '|int }}|{{ '1_0'|int }}",
    "{{ '3.5'|float }}|{{ 'x'|float }}|{{ 3|float }}|{{ ' 1e2 '|float }}|{{ 'inf'|float }}|{{ true|int }}|{{ none|int }}|{{ '0x1A'|int(base=16) }}",
    "{{ neg|abs }}|{{ g|abs }}|{{ 2.5|round }}|{{ 3.5|round }}|{{ 2.675|round(2) }}|{{ 7|round }}|{{ 2.1|round(0, 'ceil') }}|{{ 2.9|round(method='floor') }}|{{ -2.5|round }}",
    "{{ tool|tojson }}",
    "{{ messages|tojson }}|{{ 'é ☃ 😀'|tojson }}|{{ [1.0, 2.5, none, true, 1e20]|tojson }}",
    "{{ d|tojson(indent=2) }}|{{ []|tojson(indent=2) }}|{{ {}|tojson }}|{{ [[1, 2], {'k': []}]|tojson(indent=1) }}",
    "{{ undefined_name|tojson }}",
    "{{ d|items|list }}|{% for k, v in d|items %}{{ k }}={{ v }};{% endfor %}|{{ undefined_name|items|list }}",
    "{{ s|list }}|{{ d|list }}|{{ lst|list }}",
    "{{ d|dictsort }}|{{ d|dictsort(true) }}|{{ d|dictsort(by='value', reverse=true) }}",
    "{{ people|map(attribute='name')|list }}|{{ lst|map('string')|join }}|{{ people|map(attribute='tags.0', default='-')|list }}|{{ words|map('upper')|list }}",
    "{{ lst|select('odd')|list }}|{{ lst|reject('odd')|list }}|{{ [0, 1, '', 'a', none]|select|list }}|{{ lst|select('gt', 1)|list }}|{{ lst|select('in', [1, 3])|list }}",
    "{{ people|selectattr('age', 'equalto', 30)|map(attribute='name')|join(',') }}|{{ people|rejectattr('tags')|map(attribute='name')|join(',') }}|{{ people|selectattr('tags', 'defined')|list|length }}",
    "{{ text|indent }}|{{ text|indent(2, true) }}|{{ text|indent(2, blank=true) }}|{{ text|indent('> ', first=true) }}",
    "{{ words|unique|list }}|{{ words|unique(case_sensitive=true)|list }}|{{ people|unique(attribute='age')|map(attribute='name')|list }}",
    "{{ words|sort }}|{{ words|sort(case_sensitive=true) }}|{{ words|sort(reverse=true) }}|{{ people|sort(attribute='age')|map(attribute='name')|join }}|{{ people|sort(attribute='age', reverse=true)|map(attribute='name')|join }}",
    "{{ lst|reverse|list }}|{{ s|reverse }}|{{ lst|min }}|{{ lst|max }}|{{ words|min }}|{{ words|max }}|{{ people|max(attribute='age')|attr('x') }}|{{ []|max }}",
    "{{ lst|sum }}|{{ people|sum(attribute='age') }}|{{ [1.5, 2]|sum(start=10) }}|{{ [[1], [2]]|sum(start=[]) }}",
    "{{ '%s and %s'|format('a', 'b') }}|{{ '%d%%'|format(50) }}|{{ '%5.2f|%-4d|%04d|%x|%X|%o|%e'|format(3.14159, 7, 42, 255, 255, 8, 12345.678) }}|{{ '%(a)s'|format(a=1) }}|{{ '%r'|format('q') }}",
    "{{ '%s' % 'x' }}|{{ '%s-%s' % (1, 2) }}|{{ '%5s|%-5s|%.2s' % ('ab', 'cd', 'xyz') }}|{{ '%+d % d %#x %#o' % (5, 5, 255, 8) }}|{{ '%c%c' % (65, 'b') }}",
    "{{ '%s %s' % (1,) }}",
    "{{ '%d' % 'x' }}",
    "{{ 'a b  c\\nd'|wordcount }}|{{ lst|batch(2)|list }}|{{ lst|batch(2, 0)|list }}",
    "{{ '<b>'|e }}|{{ '<b>'|escape }}|{{ '<b>'|safe }}|{{ ('<b>'|safe) + '<i>' }}|{{ ('a'|tojson) + '<' }}|{{ '<'|e|e }}",
    "{{ s|nosuchfilter }}",
    "{{ s is nosuchtest }}",
    // tests
    "{{ n is number }}|{{ f is number }}|{{ t is number }}|{{ n is integer }}|{{ t is integer }}|{{ f is float }}|{{ s is string }}|{{ lst is sequence }}|{{ d is mapping }}|{{ d is sequence }}|{{ s is iterable }}|{{ n is iterable }}|{{ undefined_name is iterable }}",
    "{{ none is none }}|{{ t is boolean }}|{{ t is true }}|{{ no is false }}|{{ 1 is true }}|{{ n is odd }}|{{ n is even }}|{{ 9 is divisibleby 3 }}|{{ 9 is divisibleby(4) }}",
    "{{ n is eq 7 }}|{{ n is ne 7 }}|{{ n is lt 8 }}|{{ n is gt 8 }}|{{ n is le 7 }}|{{ n is ge 8 }}|{{ n is == 7 }}|{{ 2 is in lst }}|{{ n is sameas 7 }}|{{ none is sameas none }}",
    "{{ 'abc' is lower }}|{{ 'Abc' is lower }}|{{ 'ABC' is upper }}|{{ '1' is upper }}|{{ raise_exception is callable }}|{{ s is callable }}|{{ n is not string }}|{{ 'upper' is filter }}|{{ 'odd' is test }}",
    "{{ s is defined and s is string }}|{{ undefined_name is defined or 'fallback' }}",
    "{{ n is divisibleby 0 }}",
    // statements
    "{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}|{% if none %}x{% elif empty %}y{% else %}z{% endif %}",
    "{% for m in messages %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% endfor %}",
    "{% for x in lst %}{{ loop.previtem }}>{{ x }}>{{ loop.nextitem }} {{ loop.cycle('a', 'b') }}|{% endfor %}",
    "{% for x in [] %}no{% else %}empty{% endfor %}|{% for x in lst if x > 1 %}{{ x }}{{ loop.index }}{{ loop.length }}{% else %}none{% endfor %}|{% for x in lst if x > 9 %}{% else %}filtered out{% endfor %}",
    "{% for k, v in [('a', 1), ('b', 2)] %}{{ k }}{{ v }}{% endfor %}|{% for a, b in ['xy', 'zw'] %}{{ b }}{{ a }}{% endfor %}",
    "{% for a, b in [(1, 2, 3)] %}{% endfor %}",
    "{% for x in n %}{% endfor %}",
    "{% for x in s %}{{ x }}.{% endfor %}|{% for k in d %}{{ k }}{% endfor %}|{% for x in undefined_name %}x{% endfor %}",
    "{% for i in range(3) %}{% for j in range(2) %}{{ loop.depth }}{{ i }}{{ j }} {% endfor %}{% endfor %}",
    "{{ range(5)|list }}|{{ range(2, 10, 3)|list }}|{{ range(5, 0, -2)|list }}|{{ range(0)|list }}",
    "{{ range(1, 2, 0)|list }}",
    "{% set x = 5 %}{{ x }}|{% set a, b = 1, 2 %}{{ a }}{{ b }}|{% set t = 1, 2 %}{{ t }}",
    "{% set x = 1 %}{% for i in range(2) %}{% set x = x + 10 %}{{ x }},{% endfor %}{{ x }}",
    "{% set x = 1 %}{% if true %}{% set x = 2 %}{% endif %}{{ x }}",
    "{% set ns = namespace(count=0, found=false) %}{% for m in messages %}{% if m.role == 'user' %}{% set ns.count = ns.count + 1 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.count }}{{ ns.found }}",
    "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{{ ns.c }}|{% set x = dict(a=1, b='z') %}{{ x }}|{{ dict() }}",
    "{% set notns = 1 %}{% set notns.attr = 2 %}",
    "{% set block_var %}inside {{ n }}{% endset %}[{{ block_var }}]|{% set up | upper %}shout{% endset %}{{ up }}",
    "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('a') }}|{{ greet('b', '?') }}|{{ greet(punct='.', name='c') }}|{{ greet() }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(b=2) }}",
    "{% macro v() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ v(1, 2, k=3) }}",
    "{% macro outer() %}[{{ caller() }}]{% endmacro %}{% call outer() %}body {{ n }}{% endcall %}|{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(x) each(lst) %}<{{ x }}>{% endcall %}",
    "{% macro rec(k) %}{{ k }}{% if k > 0 %}{{ rec(k - 1) }}{% endif %}{% endmacro %}{{ rec(5) }}",
    "{% set g = 'outer' %}{% macro showg() %}{{ g }}{% endmacro %}{{ showg() }}",
    "{% filter upper %}hello {{ s }}{% endfilter %}|{% filter replace('a', 'b')|upper %}aaa{% endfilter %}",
    "{% raw %}{{ not rendered }}{% endraw %}|{%- raw -%}  {% x %}  {%- endraw -%}|",
    "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}",
    "{% for x in lst %}{% set inner = x %}{% endfor %}{{ inner }}",
    "{{ raise_exception('bad role') }}",
    "{{ raise_exception() }}",
    "{{ raise_exception(1) }}",
    "{% if messages[0].role != 'user' %}{{ raise_exception('first message must be user') }}{% endif %}",
    "{% set j = joiner('|') %}{% for x in lst %}{{ j() }}{{ x }}{% endfor %}",
    "{{ loop }}",
    "{% for x in lst %}{{ loop.changed(x > 1) }}{% endfor %}",
    // whitespace control
    "a  {{- ' b ' -}}  c",
    "a\n  {%- if true -%}\n  b\n  {%- endif -%}\n  c",
    "a\n  {% if true %}\n  b\n  {% endif %}\n  c\n",
    "a\n  {%+ if true %}\n  b\n  {% endif +%}\n  c\n\n",
    "  {# comment #}\nx\n  {#- c2 -#}  y {# c3 +#}\nz",
    "{% for x in lst %}\n  {{ x }}\n{% endfor %}\n",
    "line\r\nnext\r\n{% if true %}\r\nin\r\n{% endif %}\r\n",
    "\t{% if true %}tab{% endif %}\n {{ 'var not stripped' }}",
    "{{ 'x' }}\n{{ 'y' }}\n",
    // syntax errors
    "{% if %}",
    "{% if true %}unclosed",
    "{% for x in lst %}{% endif %}",
    "{{ }}",
    "{{ 1 + }}",
    "{% endfor %}",
    "{% unknown_tag %}",
    "{% break %}",
    "{{ 'unterminated }}",
    "{# unterminated",
    "{{ (1 }}",
    "{{ foo(a=1, 2) }}",
    "{% set true = 1 %}",
    "{{ x is is defined }}",
    "{% for x in lst recursive %}{% endfor %}",
    "{% for x in lst recursive %}{{ x }}{% endfor %}",
    "{% for p in [{'n': 'a', 'c': [{'n': 'b', 'c': [{'n': 'c'}]}]}, {'n': 'd'}] recursive %}{{ loop.depth }}{{ p.n }}{% if p.c %}({{ loop(p.c) }}){% endif %}{% endfor %}",
    "{% set x = 1 %}{% for i in range(3) %}{% if i == 2 %}{{ y }}{% endif %}{% set y = i %}{% endfor %}",
    "{% for i in range(2) %}{% set x = i %}{% for j in range(2) %}{{ x }}{% set x = 9 %}{{ x }}{% endfor %}{{ x }}{% endfor %}",
    "{% set ns = namespace(v=[]) %}{% for i in range(3) %}{% set ns.v = ns.v + [i] %}{% endfor %}{{ ns.v }}",
    "{% macro m() %}{% set inner = 1 %}{{ inner }}{% endmacro %}{{ m() }}{{ inner }}",
};

// Builds one job per snippet and compares them all in a single call to compare_engines. The test
// passes only when that call returns no problems.
TEST(JinjaSnippets, MatchPythonJinja2) {
    std::vector<Job> jobs;
    // Incremented in step with the range-for, so each job's number equals its snippet's index in
    // kSnippets.
    std::size_t i = 0;
    // Every job uses kContext. The C++ literal adds its own escape layer: \\n in this source
    // reaches the template as a backslash followed by n, which Jinja's string literal turns into a
    // newline. A bare \n is a real newline in the template text, which is what the
    // whitespace-control snippets rely on, and \r\n likewise puts CRLF into the template.
    for (const char* s : kSnippets) jobs.push_back({"snippet " + std::to_string(i++), s, kContext});
    // Returns one printable description for each job whose result differs between the two engines,
    // including a job where only one engine reported an error.
    auto problems = compare_engines(jobs);
    // Each problem becomes its own non-fatal failure, so a single run reports every mismatching
    // snippet instead of stopping at the first.
    for (const auto& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace velmor::jinja::test
