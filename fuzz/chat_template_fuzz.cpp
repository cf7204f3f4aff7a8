// Feeds arbitrary bytes as a chat template (the text a model file carries)
// to the template engine, rendered with a small conversation the way the
// chat prompt is built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/jinja/jinja.h"

using namespace velmor;
using namespace velmor::jinja;

namespace {

Value message(const char* role, const char* content) {
    return Value::map(std::vector<std::pair<std::string, Value>>{{"role", role}, {"content", content}});
}

const Context& context() {
    static const Context c = {
        {"messages", Value::list({message("system", "Be brief."), message("user", "hi"),
                                  message("assistant", "hello"), message("user", "again")})},
        {"bos_token", "<s>"},
        {"eos_token", "</s>"},
        {"add_generation_prompt", true},
        {"raise_exception", raise_exception_function()},
    };
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    // Smaller bounds than a served model's keep each run short; what they
    // bound is the same.
    options.limits.max_iterations = 200'000;
    options.limits.max_range = 100'000;
    options.limits.max_output = 1u << 20;
    auto parsed = Template::parse(std::string_view(reinterpret_cast<const char*>(data), size), options);
    if (!parsed) return 0;
    auto rendered = parsed->render(context());
    volatile std::size_t keep = rendered ? rendered->size() : rendered.error().long_form().size();
    (void)keep;
    return 0;
}
