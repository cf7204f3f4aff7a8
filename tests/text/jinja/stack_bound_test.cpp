// A chat template comes from a model file: however deeply it nests, parsing
// and rendering it must end with the engine's error, never overflow the stack
// of the thread that renders it (the server's preparation lanes have 2 MiB).
#include <gtest/gtest.h>

#include <string>

#include "core/thread_start.h"
#include "text/jinja/hostile_templates.h"

namespace velmor::jinja::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's frames are several times larger: the lanes' own stack.
constexpr std::size_t kSmallStack = 2u << 20;
#else
// Half a preparation lane's stack.
constexpr std::size_t kSmallStack = 1u << 20;
#endif

struct Outcome {
    bool parsed = false;
    bool rendered = false;
    std::string text;  // the output, or the error
};

Outcome parse_and_render(const std::string& source, const Options& options) {
    auto tmpl = Template::parse(source, options);
    if (!tmpl) return {false, false, tmpl.error().long_form()};
    auto out = tmpl->render({});
    return out ? Outcome{true, true, *out} : Outcome{true, false, out.error().long_form()};
}

// Parses and renders `source` on a thread with kSmallStack of stack.
Outcome on_small_stack(const std::string& source, const Options& options = {}) {
    Outcome outcome;
    JoinableThread thread;
    const bool started =
        thread.start({"jinja-small", kSmallStack}, [&] { outcome = parse_and_render(source, options); });
    EXPECT_TRUE(started);
    thread.join();
    return outcome;
}

// Each template, as deep as the parser accepts it, renders or ends with the
// limit that the table names; one step deeper, the parser refuses it.
TEST(JinjaStackBound, TemplatesAtAndPastTheLimitsEndWithinASmallStack) {
    for (const HostileTemplate& t : hostile_templates()) {
        SCOPED_TRACE(t.name);
        const Outcome at_limit = on_small_stack(t.source);
        EXPECT_TRUE(at_limit.parsed) << at_limit.text;
        if (t.error.empty()) EXPECT_TRUE(at_limit.rendered) << at_limit.text;
        else EXPECT_EQ(at_limit.text, t.error);
        if (t.too_deep.empty()) continue;
        const Outcome past_limit = on_small_stack(t.too_deep);
        EXPECT_FALSE(past_limit.parsed);
        EXPECT_NE(past_limit.text.find("nested too deeply"), std::string::npos) << past_limit.text;
    }
}

// Statements nest within one budget with expressions, across macro calls:
// a macro whose body nests 30 blocks, called 3 deep, needs over 90 levels,
// and map applying map 80 deep over 80.
TEST(JinjaStackBound, NestedStatementsCountTowardTheEvaluationDepthAcrossCalls) {
    const std::string nested_macro = "{% macro f(n) %}" + repeated("{% if true %}", 30) +
                                     "{% if n < 3 %}{{ f(n + 1) }}{% else %}{{ n }}{% endif %}" +
                                     repeated("{% endif %}", 30) + "{% endmacro %}{{ f(0) }}";
    const std::string nested_filters =
        "{{ 'a'|map(" + repeated("'map', ", 80) + "'upper')|list|string|length }}";
    Options roomy;
    roomy.limits.max_eval_depth = 200;
    Options tight;
    tight.limits.max_eval_depth = 60;
    for (const std::string& source : {nested_macro, nested_filters}) {
        SCOPED_TRACE(source);
        EXPECT_TRUE(on_small_stack(source, roomy).rendered);
        EXPECT_EQ(on_small_stack(source, tight).text, kEvaluationTooDeep);
    }
}

}  // namespace
}  // namespace velmor::jinja::test
