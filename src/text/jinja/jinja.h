#pragma once
// A Jinja-compatible template engine for the chat templates that model files
// carry. The template text is untrusted: parsing and rendering are bounded
// (nesting, loop work, range sizes, output size), integer arithmetic is
// checked, and every failure comes back as an error value. There is no global
// state; a parsed Template may be rendered by several threads at once.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "text/jinja/value.h"

namespace velmor::jinja {

struct Limits {
    std::size_t max_nesting = 256;          // parser recursion, and height of one expression tree
    std::size_t max_call_depth = 96;        // nested macro / caller / host calls while rendering
    // Work over the whole render: one unit per loop pass or call, plus one per
    // KiB of text that an operation walks (a list item counts 64 bytes).
    std::size_t max_iterations = 5'000'000;
    std::size_t max_range = 1'000'000;      // elements of one range(), or of any list built
    std::size_t max_output = 64u << 20;     // bytes of output, and of any one string built
    // Nesting while rendering, across macro calls: every expression evaluated,
    // statement executed and filter applied is one level, so the stack a
    // render touches is bounded whatever nests in what (twice the parser's
    // nesting; chat templates use a few dozen at most).
    std::size_t max_eval_depth = 512;
    std::size_t max_value_depth = 512;      // nesting of any list or map the template builds
};

struct Options {
    bool trim_blocks = false;            // drop the first newline after a block tag
    bool lstrip_blocks = false;          // drop the white space before a block tag on its line
    bool keep_trailing_newline = false;  // Jinja drops one trailing newline of the source
    Limits limits;
};

// Variables visible to a template, by name. Host functions are values too
// (Value::function), e.g. {"raise_exception", raise_exception_function()}.
using Context = std::map<std::string, Value, std::less<>>;

struct TemplateNode;  // parsed form, private to the engine

class Template {
public:
    // Fails with a syntax error naming the line.
    static Result<Template> parse(std::string_view source, const Options& options = {});
    // Fails with the render error (a host function's own error passes through
    // with its message).
    Result<std::string> render(const Context& context) const;

private:
    std::shared_ptr<const TemplateNode> root_;
    Options options_;
};

// The conventional `raise_exception(message)`: one string argument; the render
// ends with an error whose message is that string. Any other arguments are an
// argument error.
Value raise_exception_function();

}  // namespace velmor::jinja
