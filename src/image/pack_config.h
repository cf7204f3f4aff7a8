#pragma once
// Configuration checks of the image packs: one value of a parsed JSON
// document, addressed by JSON Pointer ("/text_encoder/1"), compared with the
// value the pipeline relies on. A pointer that leads nowhere counts as an
// absent field. Messages show the pointer as written.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace velmor {

// A JSON string equal byte for byte. "missing string config field {}";
// "config field {} is {}; expected {}" with both texts debug-quoted.
Status expect_config_string(const JsonValue& doc, std::string_view pointer, std::string_view expected);

// A number held as a non-negative integer (64.0 or -4 count as absent).
// "missing integer config field {}"; "config field {} is {}; expected {}".
Status expect_config_integer(const JsonValue& doc, std::string_view pointer, std::uint64_t expected);

// true or false. "missing boolean config field {}"; the difference message.
Status expect_config_bool(const JsonValue& doc, std::string_view pointer, bool expected);

// Any number, as f64, within 1e-12 of `expected`. "missing numeric config
// field {}"; the difference message with both values in their shortest plain
// decimal form (0.00001, 1000).
Status expect_config_number(const JsonValue& doc, std::string_view pointer, double expected);

// An array of non-negative integers equal to `expected`. "missing array
// config field {}"; "config field {} must contain only integers"; the
// difference message with both lists as [320, 640].
Status expect_config_int_array(const JsonValue& doc, std::string_view pointer,
                               const std::vector<std::uint64_t>& expected);

// One row of a configuration table: pointer and expected value; the kind of
// check (string, integer, boolean, number, integer list) follows from the
// type of the value.
struct ConfigRule {
    std::string_view pointer;
    std::variant<std::string_view, std::uint64_t, bool, double, std::vector<std::uint64_t>> expected;
};

// The rules from top to bottom; the first failure is the error.
Status check_config_rules(const JsonValue& doc, const std::vector<ConfigRule>& rules);

}  // namespace velmor
