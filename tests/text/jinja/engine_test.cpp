// The engine's public interface, its options, and its behaviour on hostile
// templates: every failure must come back as an error value, within bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "text/jinja/jinja.h"

namespace velmor::jinja {
namespace {

// These are the settings chat templates render with, and the helpers below default to them. Tests
// that check the engine's own defaults pass a plain Options instead.
Options chat_options() {
    Options o;
    o.trim_blocks = true;
    o.lstrip_blocks = true;
    return o;
}

// Parses and renders in one step, passing a parse error through as the result so callers handle a
// single Result.
Result<std::string> render(const std::string& source, const Context& ctx = {}, const Options& options = chat_options()) {
    auto t = Template::parse(source, options);
    if (!t) return std::unexpected(t.error());
    return t->render(ctx);
}

// Expects success. On failure it records the error and returns an empty string, so the caller's
// EXPECT_EQ shows a mismatch instead of dereferencing an error.
std::string ok(const std::string& source, const Context& ctx = {}, const Options& options = chat_options()) {
    auto r = render(source, ctx, options);
    EXPECT_TRUE(r.has_value()) << source << ": " << (r ? "" : r.error().long_form());
    return r ? *r : std::string();
}

// Expects failure and returns the error's long form for tests that check the message. If rendering
// succeeded, it records a failure and returns empty.
std::string err(const std::string& source, const Context& ctx = {}, const Options& options = chat_options()) {
    auto r = render(source, ctx, options);
    EXPECT_FALSE(r.has_value()) << source << " rendered as " << (r ? *r : "");
    return r ? std::string() : r.error().long_form();
}

TEST(JinjaEngine, ContextValuesOfEveryKind) {
    Context ctx{
        {"messages", Value::list({Value::map({{"role", Value("user")}, {"content", Value("hi")}})})},
        {"flag", Value(true)},
        {"count", Value(std::int64_t{3})},
        {"ratio", Value(0.25)},
        {"nothing", Value::none()},
        {"pair", Value::tuple({Value(1), Value("b")})},
    };
    // Values print in Python style: true as True, none as None, and the tuple with quoted items.
    // An undefined variable prints as nothing, and count 3 times 2 gives 6.
    EXPECT_EQ(ok("{{ messages[0].role }}:{{ messages[0]['content'] }}|{{ flag }}|{{ count * 2 }}|{{ ratio }}|"
                 "{{ nothing }}|{{ pair }}|{{ missing }}",
                 ctx),
              "user:hi|True|6|0.25|None|(1, 'b')|");
}

TEST(JinjaEngine, MapKeepsInsertionOrderAndLaterDuplicateReplaces) {
    // Two keys remain: b keeps its first position while its value becomes 3, so iteration yields
    // "ba".
    Value m = Value::map({{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}});
    ASSERT_EQ(m.as_map().size(), 2u);
    EXPECT_EQ(m.as_map().entries()[0].first.as_string(), "b");
    EXPECT_EQ(m.as_map().find("b")->as_int(), 3);
    EXPECT_EQ(ok("{% for k in m %}{{ k }}{% endfor %}", {{"m", m}}), "ba");
}

TEST(JinjaEngine, RaiseExceptionCarriesItsMessage) {
    Context ctx{{"raise_exception", raise_exception_function()}};
    // The text before the call is discarded, and the long form is exactly the message with nothing
    // added.
    auto r = render("before{{ raise_exception('Conversation roles must alternate') }}after", ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().long_form(), "Conversation roles must alternate");
}

TEST(JinjaEngine, RaiseExceptionArgumentErrors) {
    Context ctx{{"raise_exception", raise_exception_function()}};
    // No argument, two arguments, a non-string, or a keyword argument all give the same message.
    for (const char* src : {"{{ raise_exception() }}", "{{ raise_exception('a', 'b') }}", "{{ raise_exception(1) }}",
                            "{{ raise_exception(msg='x') }}"}) {
        EXPECT_EQ(err(src, ctx), "raise_exception() takes exactly one string argument") << src;
    }
}

TEST(JinjaEngine, HostFunctionsReceiveArgumentsAndResults) {
    Context ctx{{"join2", Value::function("join2", [](const Arguments& a) -> Result<Value> {
                     std::string s = a.positional.at(0).as_string() + "+" + a.positional.at(1).as_string();
                     for (const auto& [k, v] : a.keyword) s += "," + k + "=" + v.as_string();
                     return Value(s);
                 })}};
    // Positional arguments arrive in order, and keyword arguments in the order written, x then y.
    EXPECT_EQ(ok("{{ join2('a', 'b', x='1', y='2') }}", ctx), "a+b,x=1,y=2");
}

TEST(JinjaEngine, UndefinedValuesFollowJinjaDefaults) {
    // An undefined value prints empty, has length 0, iterates as empty and is not defined. The
    // conditional never evaluates nope.attr, and an attribute of none prints empty.
    EXPECT_EQ(ok("[{{ nope }}][{{ nope|length }}][{% for x in nope %}x{% endfor %}][{{ nope is defined }}]"
                 "[{{ (nope.attr is defined) if nope is defined else 'guarded' }}][{{ none.attr }}]"),
              "[][0][][False][guarded][]");
    // Any other use of an undefined value is an error: attribute, item, call, arithmetic,
    // comparison or negation.
    for (const char* src : {"{{ nope.attr }}", "{{ nope['k'] }}", "{{ nope() }}", "{{ nope + 1 }}", "{{ nope < 1 }}",
                            "{{ -nope }}"})
        err(src);
}

TEST(JinjaEngine, WhitespaceOptionsDefaultOff) {
    Options plain;
    // With both options off, the newline after each tag and the indent before it stay. Only the
    // final newline goes, as TrailingNewlineOption shows.
    EXPECT_EQ(ok("  {% if true %}\nx\n  {% endif %}\n", {}, plain), "  \nx\n  ");
    Options trim;
    trim.trim_blocks = true;
    // trim_blocks removes the newline right after a block tag.
    EXPECT_EQ(ok("  {% if true %}\nx\n  {% endif %}\n", {}, trim), "  x\n  ");
    Options lstrip;
    lstrip.lstrip_blocks = true;
    // lstrip_blocks removes the spaces before a tag on its own line.
    EXPECT_EQ(ok("  {% if true %}\nx\n  {% endif %}\n", {}, lstrip), "\nx\n");
    // Both together, the chat default, leave only the body line.
    EXPECT_EQ(ok("  {% if true %}\nx\n  {% endif %}\n"), "x\n");
}

TEST(JinjaEngine, TrailingNewlineOption) {
    Options keep;
    keep.keep_trailing_newline = true;
    EXPECT_EQ(ok("a\n", {}, keep), "a\n");
    EXPECT_EQ(ok("a\n"), "a");
    // Only one trailing newline is removed.
    EXPECT_EQ(ok("a\n\n"), "a\n");
    EXPECT_EQ(ok("a\r\n"), "a");
    // A \r\n pair and a lone \r both become \n, and a trailing \r\n is then stripped like \n.
    EXPECT_EQ(ok("a\r\nb\rc"), "a\nb\nc");
}

TEST(JinjaEngine, SyntaxErrorsNameTheLine) {
    auto t = Template::parse("line one\n{% if x %}\n{% endfor %}");
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().long_form().find("line 3"), std::string::npos) << t.error().long_form();
    EXPECT_NE(err("{{ 1 }}\n\n{{ 1 // 0 }}").find("line 3"), std::string::npos);
}

// A slice is only ever the whole subscript: among several subscripts it is a
// syntax error, never a key evaluated without its object.
TEST(JinjaEngine, SliceAmongSeveralSubscriptsIsASyntaxError) {
    // Each source mixes a slice with another subscript, inside an output tag or a set tag.
    for (const char* src : {"{{ lst[1:2, 0] }}", "{{ lst[0, :] }}", "{{ messages[4:a: 1, 'b'] }}",
                            "{% set x = messages[1:c, c] %}"}) {
        auto t = Template::parse(src);
        ASSERT_FALSE(t.has_value()) << src;
        EXPECT_NE(t.error().long_form().find("a slice cannot be one of several subscripts"), std::string::npos)
            << t.error().long_form();
    }
    // A lone slice still works, and so does a tuple key built from several plain subscripts.
    EXPECT_EQ(ok("{{ [1, 2, 3][1:] }}|{{ {(1, 2): 'p'}[1, 2] }}"), "[2, 3]|p");
}

TEST(JinjaEngine, CheckedIntegerArithmetic) {
    // Each case must fail rather than wrap. These are integer results beyond int64 (max
    // 9223372036854775807, so max + 1, 2 ** 63, min // -1 and -min), division or modulo by zero,
    // oversized literals, and conversions of huge or infinite values to int.
    const char* cases[] = {
        "{{ 9223372036854775807 + 1 }}", "{{ -9223372036854775807 - 2 }}", "{{ 4611686018427387904 * 2 }}",
        "{{ 2 ** 63 }}",  "{{ (-9223372036854775807 - 1) // -1 }}", "{{ -(-9223372036854775807 - 1) }}",
        "{{ (-9223372036854775807 - 1)|abs }}", "{{ 5 // 0 }}", "{{ 5 % 0 }}", "{{ 5 / 0 }}", "{{ 5.0 // 0 }}",
        "{{ 5.0 % 0.0 }}", "{{ 0.0 ** -1 }}", "{{ 9223372036854775808 }}", "{{ 1e300|int }}",
        "{{ 'inf'|float|int }}", "{{ '99999999999999999999'|int }}", "{{ 10 ** 400.0 }}",
        "{{ 0x8000000000000000 }}", "{{ 0b1_0000000000000000000000000000000000000000000000000000000000000000 }}",
    };
    for (const char* src : cases) err(src);
    // These boundary results fit: min % -1 is 0, and (-2) ** 63 is exactly the int64 minimum.
    EXPECT_EQ(ok("{{ (-9223372036854775807 - 1) % -1 }}|{{ 2 ** 62 }}|{{ (-2) ** 63 }}"),
              "0|4611686018427387904|-9223372036854775808");
    // Hex with underscores, 21 octal sevens and plain decimal all spell int64 max and parse.
    EXPECT_EQ(ok("{{ 0x7FFF_FFFF_FFFF_FFFF }}|{{ 0o777777777777777777777 }}|{{ 9223372036854775807 }}"),
              "9223372036854775807|9223372036854775807|9223372036854775807");
}

TEST(JinjaEngine, DeepNestingIsAnErrorNotACrash) {
    // 100000 open parentheses must be refused as too deep instead of exhausting the stack.
    std::string parens(100000, '(');
    err("{{ " + parens + "1" + std::string(100000, ')') + " }}");
    std::string nots;
    for (int i = 0; i < 50000; ++i) nots += "not ";
    err("{{ " + nots + "x }}");
    std::string minus(50000, '-');
    err("{{ " + minus + "1 }}");
    std::string ifs;
    for (int i = 0; i < 20000; ++i) ifs += "{% if true %}";
    err(ifs);
    std::string lists(50000, '[');
    err("{{ " + lists + " }}");
    // Operator chains nest too (((0 + 1) + 1) + ...): a long one is refused, a
    // reasonable one renders.
    std::string sum = "0";
    // Left-associative + nests one level per operator. 200 levels render 200, while 20200 are
    // refused.
    for (int i = 0; i < 200; ++i) sum += " + 1";
    EXPECT_EQ(ok("{{ " + sum + " }}"), "200");
    for (int i = 0; i < 20000; ++i) sum += " + 1";
    err("{{ " + sum + " }}");
    std::string attrs = "x";
    // Long attribute, filter and "and" chains are refused the same way.
    for (int i = 0; i < 20000; ++i) attrs += ".a";
    err("{{ " + attrs + " }}");
    std::string filters = "x";
    for (int i = 0; i < 20000; ++i) filters += "|trim";
    err("{{ " + filters + " }}");
    std::string ands = "x";
    for (int i = 0; i < 20000; ++i) ands += " and x";
    err("{{ " + ands + " }}");
}

TEST(JinjaEngine, RunawayRecursionAndLoopsAreStopped) {
    // Unbounded macro recursion, a macro reentering itself through call, and a recursive loop must
    // each end with an error.
    err("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}");
    err("{% macro f() %}{% call f() %}{% endcall %}{% endmacro %}{{ f() }}");
    err("{% for p in [[1]] recursive %}{{ loop(p) }}{% endfor %}");
    // Deep expressions inside deep macro recursion: bounded overall, also on
    // a thread other than the main one.
    std::string deep = "n";
    for (int i = 0; i < 200; ++i) deep = "(" + deep + " + 0)";
    std::string src = "{% macro f(n) %}{{ f(" + deep + " + 1) }}{% endmacro %}{{ f(0) }}";
    std::string message;
    // The render runs on a separate std::thread, whose stack may be smaller than the main
    // thread's, so the depth bound must hold there too.
    std::thread th([&] { message = err(src); });
    th.join();
    EXPECT_FALSE(message.empty());
    Options small = chat_options();
    // With max_iterations at 10000, nested loops of 200 x 200 = 40000 passes fail, while 50 x 50 =
    // 2500 render.
    small.limits.max_iterations = 10'000;
    err("{% for i in range(200) %}{% for j in range(200) %}{% endfor %}{% endfor %}", {}, small);
    EXPECT_EQ(ok("{% for i in range(50) %}{% for j in range(50) %}{% endfor %}{% endfor %}done", {}, small), "done");
    err("{% set ns = namespace(s='x' * 4096) %}{% for i in range(10000) %}{{ ns.s[0] }}{% endfor %}", {}, small);
}

TEST(JinjaEngine, SizesAreBounded) {
    Options small = chat_options();
    small.limits.max_output = 1000;
    small.limits.max_range = 100;
    // With max_range at 100, range(100) is allowed and range(101) is refused. Under the default
    // limits the full int64 span is refused too.
    EXPECT_EQ(ok("{{ range(100)|length }}", {}, small), "100");
    err("{{ range(101)|length }}", {}, small);
    err("{{ range(-9223372036854775807 - 1, 9223372036854775807)|length }}");
    err("{{ range(0, 9223372036854775807, 1) }}");
    // With max_output at 1000, 2000 x characters, 'ab' * 600 = 1200 characters, and padding or
    // indenting to 2000 all exceed it.
    err("{% for i in range(2000) %}x{% endfor %}", {}, small);
    err("{{ 'ab' * 600 }}", {}, small);
    err("{{ [1, 2] * 600 }}", {}, small);
    err("{{ 'x' * 9223372036854775807 }}");
    err("{{ '%2000s' % 'x' }}", {}, small);
    err("{{ 'x'|center(2000) }}", {}, small);
    err("{{ 'x'|indent(2000) }}", {}, small);
    err("{{ [[[1]]]|tojson(indent=400) }}", {}, small);
    err("{{ [1]|tojson(indent=9223372036854775807) }}");
    // Doubling 40 times from 2 would reach 2 ** 41 characters or items; this must be refused with
    // ~, with + on strings, and with + on lists.
    err("{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}");
    err("{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}");
    err("{% set ns = namespace(v=[1]) %}{% for i in range(40) %}{% set ns.v = ns.v + ns.v %}{% endfor %}");
}

TEST(JinjaEngine, DeeplyNestedValuesAreRefused) {
    // 100000 levels of nested lists or mappings, built one loop step at a time, must be refused.
    err("{% set ns = namespace(v=[]) %}{% for i in range(100000) %}{% set ns.v = [ns.v] %}{% endfor %}{{ ns.v }}");
    err("{% set ns = namespace(v={}) %}{% for i in range(100000) %}{% set ns.v = {'k': ns.v} %}{% endfor %}");
    // A namespace that holds itself cannot be printed forever.
    err("{% set ns = namespace() %}{% set ns.self = ns %}{{ ns }}");
}

TEST(JinjaEngine, ErrorsInsideFiltersAndMacrosAreValues) {
    // Errors raised inside filters, % formatting and macro bodies come back as error values: a
    // mixed-type sort, a string indent, unknown filter or test names, and bad format specs.
    err("{{ [1, 'a']|sort }}");
    err("{{ {'a': 1}|tojson(indent='x') }}");
    err("{{ none|tojson }}{{ nope|tojson }}");
    err("{{ 'x'|map('nosuch')|list }}");
    err("{{ [1]|select('nosuch')|list }}");
    err("{{ 'a'|format(1, x=2) }}");
    err("{{ '%(k)s' % {'j': 1} }}");
    err("{{ '%q' % 1 }}");
    err("{% macro m() %}{{ 1 // 0 }}{% endmacro %}{{ m() }}");
}

TEST(JinjaEngine, ATemplateRendersConcurrently) {
    auto t = Template::parse(
        "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + m.content|length %}"
        "{{ m.role }};{% endfor %}{{ ns.n }}",
        chat_options());
    ASSERT_TRUE(t.has_value());
    std::vector<Value> msgs;
    for (int i = 0; i < 50; ++i)
        msgs.push_back(Value::map({{"role", Value(i % 2 ? "assistant" : "user")}, {"content", Value("hello")}}));
    Context ctx{{"messages", Value::list(msgs)}};
    // The expected text comes from one render first; 8 threads then render the same Template 200
    // times each and compare against it.
    std::string expected = *t->render(ctx);
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int k = 0; k < 8; ++k) {
        // Each thread writes only its own counter in good, so the counters need no
        // synchronisation.
        threads.emplace_back([&, k] {
            for (int r = 0; r < 200; ++r) {
                auto out = t->render(ctx);
                if (out && *out == expected) ++good[static_cast<std::size_t>(k)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int g : good) EXPECT_EQ(g, 200);
}

TEST(JinjaEngine, TemplateCopiesShareTheParsedForm) {
    auto t = Template::parse("{{ x }}!");
    ASSERT_TRUE(t.has_value());
    Template copy = *t;
    // Reassigning t must leave the copy's parsed form usable.
    t = Template::parse("other");
    EXPECT_EQ(*copy.render({{"x", Value("y")}}), "y!");
}

TEST(JinjaEngine, IllFormedUtf8IsHandled) {
    std::string bad = "a\xff\xfe" "b\xc3";
    Context ctx{{"s", Value(bad)}};
    // Ill-formed strings are counted per byte: length 5, s[1] is the single byte \xff, and upper
    // keeps the length.
    EXPECT_EQ(ok("{{ s|length }}|{{ s[1] == '\xff' }}|{{ s|upper|length }}", ctx), "5|True|5");
    EXPECT_EQ(ok("{{ s|tojson }}", ctx), "\"a\\ufffd\\ufffdb\\ufffd\"");
    EXPECT_EQ(ok("x\xff{{ 1 }}"), "x\xff" "1");
    // Escapes that would produce ill-formed UTF-8 are refused.
    err("{{ '\\ud800' }}");
    err("{{ '%c' % 55296 }}");
    EXPECT_EQ(ok("{{ '\\U0001F600' }}{{ '%c' % 233 }}"), "\xF0\x9F\x98\x80\xC3\xA9");
}

}  // namespace
}  // namespace velmor::jinja
