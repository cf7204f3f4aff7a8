// Chat-template rendering speed: parse once, render conversations of growing
// length with a ChatML-style and a Llama-2-style template (the latter slices
// the list, folds the system turn and checks role order on every turn).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "text/jinja/jinja.h"

namespace {

using namespace velmor::jinja;

// Each message becomes one line: the role, a newline and the content between the two markers.
// Because conversation() sets add_generation_prompt to true, an assistant opener follows the last
// message. The C++ "\\n" reaches the template as the escape '\n'.
const char* kChatml =
    "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// A leading system message is sliced off and folded into the first turn inside <<SYS>>. The
// alternation check requires user at even loop.index0. conversation() puts user first after the
// system turn, so the check passes and raise_exception is never reached.
const char* kLlama2 =
    "{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% set system_message = "
    "messages[0]['content'] %}{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif %}"
    "{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}"
    "{% if loop.index0 == 0 and system_message != false %}{% set content = '<<SYS>>\\n' + system_message + "
    "'\\n<</SYS>>\\n\\n' + message['content'] %}{% else %}{% set content = message['content'] %}{% endif %}"
    "{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + content | trim + ' [/INST]' }}"
    "{% elif message['role'] == 'assistant' %}{{ ' ' + content | trim + ' ' + eos_token }}{% endif %}{% endfor %}";

// Builds turns + 1 messages: the system turn, then turns alternating user and assistant. Each
// content is 200 copies of one letter, cycling a..z. For example, turns = 2 gives system, user
// "aaa…" and assistant "bbb…".
Context conversation(std::int64_t turns) {
    std::vector<Value> messages;
    messages.push_back(Value::map({{"role", Value("system")}, {"content", Value("You are a helpful assistant.")}}));
    for (std::int64_t i = 0; i < turns; ++i) {
        const char* role = i % 2 == 0 ? "user" : "assistant";
        messages.push_back(Value::map({{"role", Value(role)},
                                       {"content", Value(std::string(200, 'a' + static_cast<char>(i % 26)))}}));
    }
    // raise_exception is bound as a callable so the Llama-2 template can call it.
    return Context{{"messages", Value::list(std::move(messages))},
                   {"add_generation_prompt", Value(true)},
                   {"bos_token", Value("<s>")},
                   {"eos_token", Value("</s>")},
                   {"raise_exception", raise_exception_function()}};
}

void render_bench(benchmark::State& state, const char* source) {
    Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    // The template is parsed once, outside the timed loop, so only render is measured.
    auto tmpl = Template::parse(source, options);
    Context ctx = conversation(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = tmpl->render(ctx);
        // A failed render marks the run as errored and adds nothing to bytes.
        if (!out) state.SkipWithError(out.error().long_form().c_str());
        bytes += out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    // The byte count is the total output size, so the reported rate is rendered bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Chatml(benchmark::State& state) { render_bench(state, kChatml); }
void BM_Llama2(benchmark::State& state) { render_bench(state, kLlama2); }

// Parse and render together, as chat rendering does on every request.
void BM_ParseAndRenderLlama2(benchmark::State& state) {
    Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    Context ctx = conversation(state.range(0));
    for (auto _ : state) {
        // Parsing inside the loop makes each iteration pay for both parse and render.
        auto tmpl = Template::parse(kLlama2, options);
        auto out = tmpl->render(ctx);
        benchmark::DoNotOptimize(out);
    }
}

// The argument is the turn count. At 2000 turns the messages hold 2000 × 200 = 400,000 content
// bytes.
BENCHMARK(BM_Chatml)->Arg(2)->Arg(100)->Arg(2000);
BENCHMARK(BM_Llama2)->Arg(2)->Arg(100)->Arg(2000);
// This benchmark stops at 100 turns, because it re-parses on every iteration.
BENCHMARK(BM_ParseAndRenderLlama2)->Arg(2)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
