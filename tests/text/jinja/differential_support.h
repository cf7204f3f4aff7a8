#pragma once
// Renders template/context pairs in our engine and in Python's jinja2 (the
// reference) so that tests can compare the two exactly.
#include <string>
#include <vector>

#include "core/json.h"
#include "text/jinja/jinja.h"

namespace velmor::jinja::test {

struct Job {
    std::string name;
    std::string source;
    std::string context;  // JSON text of an object: variable name -> value
};

struct Outcome {
    bool ok = false;
    std::string text;  // the rendering, or the error text
};

// JSON data as template values (integers stay integers, other numbers floats).
Value value_from_json(const JsonValue& j);

// Our engine, with the options of chat rendering and raise_exception registered.
Outcome render_ours(const std::string& source, const std::string& context_json);

// The reference: one Python process renders every job.
std::vector<Outcome> render_reference(const std::vector<Job>& jobs);

// Compares both renderings of every job; returns a description of each
// mismatch (empty when all agree). Errors agree with errors whatever their text.
std::vector<std::string> compare_engines(const std::vector<Job>& jobs);

}  // namespace velmor::jinja::test
