#pragma once
// Text forms shared by every message and report: the debug quoting of texts
// ({:?}), the shortest round-trip float forms and fixed-decimal printing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

// A text between double quotes with backslash escapes: \" \\ \n \r \t \0,
// and \u{h} (lower-case hex, no leading zeros) for combining marks
// (Grapheme_Extend) and for characters that are not printable (control,
// format, unassigned, surrogate, private use, separators other than the
// space). Everything else, U+2581 and U+FFFD included, appears as it is. The
// single quote is not escaped. Ill-formed UTF-8 reads as U+FFFD.
std::string debug_quote(std::string_view text);

// Shortest round-trip decimal form written positionally, never with an
// exponent: 10000, 0.00001, 1, 0.5, -0, 30000000000 (3e10f), 1e300 as a 1
// and 300 zeros. Non-finite values as NaN, inf, -inf. The float overload uses
// the fewest digits that read back as the same f32.
std::string format_float_plain(float v);
std::string format_float_plain(double v);

// Debug form: like the plain form with at least one digit after the point
// (1.0, 0.1, -0.0), but in exponent form (1e-5, 2.5e16, 1e16, -1.5e-7; the
// exponent has no "+" and no leading zeros) when the magnitude is non-zero
// and below 0.0001 or at least 10^16. NaN, inf, -inf as in the plain form.
std::string format_float_debug(float v);
std::string format_float_debug(double v);

// Fixed number of decimals, rounded from the exact binary value (ties to
// even): format_fixed(2.0, 3) is "2.000". NaN, inf, -inf spelled so.
std::string format_fixed(double v, int decimals);

// The shortest decimal digits that read back as `v` (finite): v equals
// 0.DIGITS x 10^point, e.g. 1.5 -> {"15", 1}, 0.001 -> {"1", -2}, 0 -> {"0", 1}.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros, except "0" for zero
    int point = 0;       // position of the decimal point relative to the digits
};
ShortestDecimal shortest_decimal(float v);
ShortestDecimal shortest_decimal(double v);

// An optional "+" then ASCII digits, nothing else, within 64 bits (the
// command-line and environment number syntax; strtoull would also take
// spaces and minus signs). Anything else is none.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// "[1, 4, 64, 64]"; "[]" when empty.
std::string debug_list(std::span<const std::uint64_t> values);

}  // namespace velmor
