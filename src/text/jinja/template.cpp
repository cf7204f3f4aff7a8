// Public entry points: parse, render, and the conventional raise_exception.
#include "text/jinja/internal.h"

namespace velmor::jinja {

Result<Template> Template::parse(std::string_view source, const Options& options) {
    return fail("template engine not built yet");
}

Result<std::string> Template::render(const Context& context) const {
    return fail("template engine not built yet");
}

Value raise_exception_function() {
    return Value::function("raise_exception", [](const Arguments& args) -> Result<Value> {
        if (args.positional.size() != 1 || !args.keyword.empty() || !args.positional[0].is_string())
            return fail("raise_exception() takes exactly one string argument");
        return fail(args.positional[0].as_string());
    });
}

}  // namespace velmor::jinja
