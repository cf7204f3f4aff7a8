// Public entry points: parse, render, and the conventional raise_exception.
#include <new>

#include "text/jinja/interp.h"
#include "text/jinja/parser.h"

namespace velmor::jinja {

Result<Template> Template::parse(std::string_view source, const Options& options) {
    try {
        Template t;
        // The copy is stored before parsing, so the parser works on options owned by the returned
        // Template.
        t.options_ = options;
        t.root_ = parse_template(source, t.options_);
        return t;
    } catch (const TemplateError& e) {
        // Parser and lexer exceptions become a failed Result carrying their message, so no
        // exception leaves this call.
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory while parsing the template");
    } catch (const std::exception& e) {
        return fail(std::string("template error: ") + e.what());
    }
}

Result<std::string> Template::render(const Context& context) const {
    // A Template whose parse never succeeded has a null root, and rendering it fails instead of
    // dereferencing null.
    if (!root_) return fail("template was not parsed");
    try {
        // A fresh interpreter per call, so a render keeps no state between calls on the same
        // Template.
        Interpreter interpreter(context, options_);
        return interpreter.render(*root_);
    } catch (const TemplateError& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory while rendering the template");
    } catch (const std::exception& e) {
        return fail(std::string("template error: ") + e.what());
    }
}

Value raise_exception_function() {
    return Value::function("raise_exception", [](const Arguments& args) -> Result<Value> {
        // The call is valid only with exactly one positional string argument and no keyword
        // arguments.
        if (args.positional.size() != 1 || !args.keyword.empty() || !args.positional[0].is_string())
            return fail("raise_exception() takes exactly one string argument");
        // The caller's string becomes the failure message itself, with no prefix added.
        return fail(args.positional[0].as_string());
    });
}

}  // namespace velmor::jinja
