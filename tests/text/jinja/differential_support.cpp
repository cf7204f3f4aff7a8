/*
 * Runs each job through our engine and through a Python jinja2 process, and reports where the two
 * disagree. compare_engines first gathers every reference outcome in one batch with
 * render_reference. That function writes all jobs to a temporary JSON file, runs the script once,
 * and reads back a results array in job order. compare_engines then renders each job locally with
 * render_ours and compares the two outcomes by index. render_ours turns the JSON context into
 * template values with value_from_json and registers raise_exception, so error paths can be
 * compared as well.
 */
#include "differential_support.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace velmor::jinja::test {

Value value_from_json(const JsonValue& j) {
    switch (j.kind()) {
        case JsonValue::Kind::Null: return Value::none();
        case JsonValue::Kind::Bool: return Value(j.as_bool());
        case JsonValue::Kind::Number:
            // A number stays an integer when it is not marked F64 and get_i64 yields a value;
            // otherwise the float form is used. So 3 arrives as an int and 0.25 as a float.
            if (j.number_kind() != JsonValue::NumberKind::F64 && j.get_i64()) return Value(*j.get_i64());
            return Value(*j.get_f64());
        case JsonValue::Kind::String: return Value(j.as_string());
        case JsonValue::Kind::Array: {
            std::vector<Value> items;
            for (const auto& item : j.as_array()) items.push_back(value_from_json(item));
            return Value::list(std::move(items));
        }
        case JsonValue::Kind::Object: {
            ValueMap m;
            // Keys are inserted in the order as_object() yields them.
            for (const auto& [k, v] : j.as_object()) m.set(Value(k), value_from_json(v));
            return Value::map(std::move(m));
        }
    }
    return Value();
}

Outcome render_ours(const std::string& source, const std::string& context_json) {
    auto context = parse_json(context_json);
    // A malformed context becomes a failed outcome rather than an exception, so compare_engines
    // counts it as an error on our side.
    if (!context) return {false, "bad test context: " + context.error().long_form()};
    Options options;
    // These are the chat-rendering options named in the header; changing either one changes the
    // whitespace around every block tag.
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    auto tmpl = Template::parse(source, options);
    if (!tmpl) return {false, tmpl.error().long_form()};
    Context ctx;
    for (const auto& [k, v] : context->as_object()) ctx[k] = value_from_json(v);
    // This is set after the context is copied, so a context key named raise_exception cannot
    // replace the function.
    ctx["raise_exception"] = raise_exception_function();
    auto text = tmpl->render(ctx);
    if (!text) return {false, text.error().long_form()};
    return {true, *text};
}

std::vector<Outcome> render_reference(const std::vector<Job>& jobs) {
    velmor::test::TempDir dir;
    // Written by hand so that the contexts keep their key order.
    std::string list = "[";
    for (const auto& job : jobs) {
        // A separator goes before every element except the first, which is detected by the list
        // still holding only "[".
        if (list.size() > 1) list += ",\n";
        // The context text is spliced in as it stands, so it must already be a JSON object.
        list += "{\"template\": " + json_quote(job.source) + ", \"context\": " + job.context + "}";
    }
    list += "]";
    velmor::test::write_file(dir / "jobs.json", list);
    auto script = velmor::test::source_dir() / "tests/text/jinja/reference_render.py";
    auto run = velmor::test::run_python({script.string(), (dir / "jobs.json").string(), (dir / "results.json").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Outcome> out;
    // A failed run yields an empty list, which compare_engines reports as a size mismatch.
    if (run.status != 0) return out;
    auto parsed = parse_json(velmor::test::read_file(dir / "results.json"));
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return out;
    for (const auto& r : parsed->as_array()) {
        Outcome o;
        o.ok = r.find("ok")->as_bool();
        // For a failed render the error text goes into text, the same way render_ours fills an
        // Outcome.
        o.text = o.ok ? r.find("text")->as_string() : r.find("error")->as_string();
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<std::string> compare_engines(const std::vector<Job>& jobs) {
    std::vector<std::string> problems;
    std::vector<Outcome> ref = render_reference(jobs);
    // Outcomes are matched by position, so a missing or extra answer would misalign every later
    // job; the whole comparison is abandoned instead.
    if (ref.size() != jobs.size()) {
        problems.push_back("the reference renderer did not answer every job");
        return problems;
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Outcome ours = render_ours(jobs[i].source, jobs[i].context);
        // Error texts are not compared: two failures agree whatever their messages, while two
        // renderings must be byte-equal.
        if (ours.ok != ref[i].ok || (ours.ok && ours.text != ref[i].text)) {
            problems.push_back(jobs[i].name + "\n  template: " + jobs[i].source +
                               "\n  reference: " + (ref[i].ok ? "text " : "error ") + json_quote(ref[i].text) +
                               "\n  ours:      " + (ours.ok ? "text " : "error ") + json_quote(ours.text));
        }
    }
    return problems;
}

}  // namespace velmor::jinja::test
