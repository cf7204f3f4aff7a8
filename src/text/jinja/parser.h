#pragma once
#include <memory>
#include <string_view>

#include "text/jinja/ast.h"

namespace velmor::jinja {
// Raises TemplateError on a syntax error.
std::shared_ptr<const TemplateNode> parse_template(std::string_view source, const Options& options);
}  // namespace velmor::jinja
