/*
 * Compares values of a parsed JSON document, each addressed by a JSON Pointer, with the values the
 * pipeline expects. Each expect_config_* function follows the same steps: resolve the pointer,
 * report a missing field when it is absent or of the wrong kind, then report a difference showing
 * both values. check_config_rules applies a table of rules in order, and the type held in each
 * rule's variant chooses the check. The first failing rule ends the run.
 */
#include "image/pack_config.h"

#include <cmath>
#include <string>

#include "core/format.h"

namespace velmor {

namespace {

// Both values arrive already formatted, so each kind decides how its values are printed.
std::unexpected<Error> differs(std::string_view pointer, const std::string& actual, const std::string& expected) {
    return fail("config field " + std::string(pointer) + " is " + actual + "; expected " + expected);
}

std::unexpected<Error> missing(std::string_view kind, std::string_view pointer) {
    return fail("missing " + std::string(kind) + " config field " + std::string(pointer));
}

}  // namespace

Status expect_config_string(const JsonValue& doc, std::string_view pointer, std::string_view expected) {
    const JsonValue* v = doc.pointer(pointer);
    if (!v || !v->is_string()) return missing("string", pointer);
    if (v->as_string() != expected) return differs(pointer, debug_quote(v->as_string()), debug_quote(expected));
    return {};
}

Status expect_config_integer(const JsonValue& doc, std::string_view pointer, std::uint64_t expected) {
    const JsonValue* v = doc.pointer(pointer);
    // An absent field and a value get_u64 does not accept (such as a string or -4) lead to the
    // same missing-field message.
    const std::optional<std::uint64_t> value = v ? v->get_u64() : std::nullopt;
    if (!value) return missing("integer", pointer);
    // Example: 640 where 320 is expected gives "config field /x is 640; expected 320".
    if (*value != expected) return differs(pointer, std::to_string(*value), std::to_string(expected));
    return {};
}

Status expect_config_bool(const JsonValue& doc, std::string_view pointer, bool expected) {
    const JsonValue* v = doc.pointer(pointer);
    if (!v || !v->is_bool()) return missing("boolean", pointer);
    if (v->as_bool() != expected) {
        return differs(pointer, v->as_bool() ? "true" : "false", expected ? "true" : "false");
    }
    return {};
}

Status expect_config_number(const JsonValue& doc, std::string_view pointer, double expected) {
    const JsonValue* v = doc.pointer(pointer);
    const std::optional<double> value = v ? v->get_f64() : std::nullopt;
    if (!value) return missing("numeric", pointer);
    // Written as a negated comparison so that a NaN on either side differs.
    if (!(std::fabs(*value - expected) <= 1e-12)) {
        return differs(pointer, format_float_plain(*value), format_float_plain(expected));
    }
    return {};
}

Status expect_config_int_array(const JsonValue& doc, std::string_view pointer,
                               const std::vector<std::uint64_t>& expected) {
    const JsonValue* v = doc.pointer(pointer);
    if (!v || !v->is_array()) return missing("array", pointer);
    std::vector<std::uint64_t> values;
    values.reserve(v->as_array().size());
    for (const JsonValue& item : v->as_array()) {
        const std::optional<std::uint64_t> n = item.get_u64();
        // A single element such as 1.5 or "a" fails here, before any comparison, with its own
        // message.
        if (!n) return fail("config field " + std::string(pointer) + " must contain only integers");
        values.push_back(*n);
    }
    // Vector equality depends on order and length: [640, 320] differs from [320, 640], and so does
    // [320].
    if (values != expected) return differs(pointer, debug_list(values), debug_list(expected));
    return {};
}

Status check_config_rules(const JsonValue& doc, const std::vector<ConfigRule>& rules) {
    for (const ConfigRule& rule : rules) {
        // Each alternative of the variant matches exactly one branch, so every instantiation of
        // the lambda returns a Status.
        Status ok = std::visit(
            [&](const auto& value) -> Status {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string_view>) return expect_config_string(doc, rule.pointer, value);
                if constexpr (std::is_same_v<T, std::uint64_t>) return expect_config_integer(doc, rule.pointer, value);
                if constexpr (std::is_same_v<T, bool>) return expect_config_bool(doc, rule.pointer, value);
                if constexpr (std::is_same_v<T, double>) return expect_config_number(doc, rule.pointer, value);
                if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>)
                    return expect_config_int_array(doc, rule.pointer, value);
            },
            rule.expected);
        // The first failing rule is returned as is, and later rules are not checked.
        if (!ok) return ok;
    }
    return {};
}

}  // namespace velmor
