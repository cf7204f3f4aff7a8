/*
 * Converts floats to the shared text forms and reads strict decimal numbers. shortest_impl pulls
 * the digits and exponent out of to_chars' scientific output into a ShortestDecimal. positional
 * and exponential lay those digits out, and debug_impl picks between them by magnitude.
 * format_fixed leaves rounding to snprintf, debug_quote walks UTF-8 one character at a time
 * choosing an escape for each, and parse_decimal_u64 adds up digits with overflow checks.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/error.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace velmor {

namespace {

// to_chars in scientific form gives the shortest round-trip digits of the
// value's own type; from "d.ddde+XX" take the digits and the exponent and let
// the callers place the point themselves (fixed to_chars would print the
// exact binary value of large floats, 3e10f as 30000001024).
template <class F>
ShortestDecimal shortest_impl(F v) {
    ShortestDecimal out;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (res.ec != std::errc()) fatal("float formatting failed");
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    // The sign is taken off first so that only digits, the point and the exponent remain; -0.0
    // gives negative with digits "0".
    if (!s.empty() && s.front() == '-') {
        out.negative = true;
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    if (e == std::string_view::npos) fatal("float formatting failed");
    for (char c : s.substr(0, e)) {
        if (c != '.') out.digits += c;
    }
    int exp10 = 0;
    std::string_view es = s.substr(e + 1);
    // from_chars takes a leading minus but not a plus, so "+00" must lose its sign before parsing.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    if (out.digits == "0") {
        out.point = 1;
    } else {
        // The point sits one place right of the first digit: "1.5e+00" gives point 1 (0.15 x
        // 10^1), and "1e-03" gives point -2.
        out.point = exp10 + 1;
    }
    return out;
}

std::string non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Positional text of a shortest decimal; with `min_fraction`, at least one
// digit after the point.
std::string positional(const ShortestDecimal& d, bool min_fraction) {
    std::string out;
    if (d.negative) out += '-';
    const int n = static_cast<int>(d.digits.size());
    // All digits lie after the point: digits "1" with point -2 give "0." then two zeros then "1",
    // which is 0.001.
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
        if (min_fraction) out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
}

std::string exponential(const ShortestDecimal& d) {
    std::string out;
    if (d.negative) out += '-';
    // One digit stands before the point, so the exponent is point - 1: digits "25" with point 17
    // give "2.5e16".
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.point - 1);
    return out;
}

template <class F>
std::string debug_impl(F v) {
    // Non-finite values go out before shortest_impl, whose text for them has no 'e' and would end
    // in fatal.
    if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
    const F a = std::fabs(v);
    const ShortestDecimal d = shortest_impl(v);
    // Zero is kept positional so that it prints as "0.0"; the bounds are compared in F, the
    // caller's own type.
    if (v != F(0) && (a < F(1e-4) || a >= F(1e16))) return exponential(d);
    return positional(d, true);
}

}  // namespace

ShortestDecimal shortest_decimal(float v) { return shortest_impl(v); }
ShortestDecimal shortest_decimal(double v) { return shortest_impl(v); }

std::string format_float_plain(float v) {
    if (!std::isfinite(v)) return non_finite(v);
    return positional(shortest_impl(v), false);
}

std::string format_float_plain(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    return positional(shortest_impl(v), false);
}

std::string format_float_debug(float v) { return debug_impl(v); }
std::string format_float_debug(double v) { return debug_impl(v); }

std::string format_fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    // A negative precision would make printf fall back to six decimals, so the range is checked
    // first.
    if (decimals < 0 || decimals > 1074) fatal("format_fixed: decimals out of range: " + std::to_string(decimals));
    // printf rounds the exact binary value, ties to even, as the reports need.
    // The widest text (1074 decimals of the largest double) fits the buffer.
    char buf[1500];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) fatal("float formatting failed");
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        std::size_t bad = 0;
        // A zero length marks ill-formed UTF-8: its `bad` bytes are skipped and shown as one
        // U+FFFD; otherwise utf8_next decodes the character and moves i past it.
        if (utf8_sequence_length(text, i, &bad) == 0) {
            c = 0xFFFD;
            i += bad;
        } else {
            c = utf8_next(text, i);
        }
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (is_grapheme_extend(c) || !is_printable(c)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
            out += hex;
        } else {
            utf8_append(out, c);
        }
    }
    out += '"';
    return out;
}

std::string debug_list(std::span<const std::uint64_t> values) {
    std::string out = "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) out += ", ";
        out += std::to_string(values[k]);
    }
    out += ']';
    return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    // Only one plus is taken off: "+" alone then fails as empty, and "++1" fails on its second
    // plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Each step checks both the multiply and the add: "18446744073709551616" overflows on its
        // last digit and gives none.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace velmor
