#pragma once
// Splits a template into text and tag tokens, applying Jinja's whitespace
// control (-, +, trim_blocks, lstrip_blocks) and newline normalisation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/jinja/jinja.h"

namespace velmor::jinja {

enum class Tok { data, var_begin, var_end, block_begin, block_end, name, string, integer, floating, op, eof };

struct Token {
    Tok type;
    int line;
    std::string text;  // data text, name, decoded string literal, operator
    std::int64_t int_value = 0;
    double float_value = 0;
};

// Raises TemplateError on a lexical error.
std::vector<Token> tokenize(std::string_view source, const Options& options);

}  // namespace velmor::jinja
