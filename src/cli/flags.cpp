/*
 * Looks up flags and their values in the argument list and parses numeric arguments. It also ends
 * a refused mode with status 2, either with a plain line or with a lead text plus an Error.
 */
#include "cli/flags.h"

#include <cstdio>
#include <cstdlib>

#include "core/final_line.h"
#include "core/format.h"

namespace velmor {

namespace {
// A mode that refuses its input or its work ends with this status.
constexpr int kRefusedStatus = 2;
}  // namespace

bool has_flag(const Args& args, std::string_view flag) {
    for (const std::string& a : args) {
        // The match is exact and whole-argument, so "--nosys=1" does not count. Element 0 is
        // searched too.
        if (a == flag) return true;
    }
    return false;
}

std::optional<std::string> flag_value(const Args& args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Only the first occurrence counts: "-o a -o b" gives "a". The next element is taken as it
        // is, even when it is another flag.
        if (args[i] != flag) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_usize_arg(std::string_view text) { return parse_decimal_u64(text); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only ASCII A–Z in `a`, so `lower` must already be lowercase.
        const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// Whether `t` (sign already removed) is digits, optional fraction, optional
// exponent, with at least one mantissa digit.
bool is_decimal_float(std::string_view t) {
    std::size_t i = 0, digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        // The exponent needs a digit after its optional sign, so "1e" and "1e+" fail.
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == start) return false;
    }
    return i == t.size();
}

}  // namespace

std::optional<float> parse_f32_arg(std::string_view text) {
    bool negative = false;
    std::string_view t = text;
    // One sign is stripped and applied last, so "-0" gives −0.0. A second sign or any spaces fail
    // the checks below.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    float value = 0.0f;
    if (equals_ignoring_case(t, "inf") || equals_ignoring_case(t, "infinity")) {
        value = __builtin_inff();
    } else if (equals_ignoring_case(t, "nan")) {
        value = __builtin_nanf("");
    } else if (is_decimal_float(t)) {
        // strtof needs a terminated string, which a view does not promise. The text is already
        // checked, so the end pointer is ignored; "1.5e3" gives 1500.
        const std::string digits(t);
        value = std::strtof(digits.c_str(), nullptr);
    } else {
        return std::nullopt;
    }
    return negative ? -value : value;
}

void exit_with_line(std::string_view line) { end_with_line(kRefusedStatus, {line}); }

void exit_with_error(std::string_view lead, const Error& error) { end_with_error_line(kRefusedStatus, lead, error); }

void fail_sdxl_png_encoding(const Error& e) { exit_with_error("SDXL PNG encoding failed: ", e); }

void fail_cannot_write(std::string_view path, int errnum) {
    const OsErrorText reason(errnum);
    end_with_line(kRefusedStatus, {"cannot write ", path, ": ", reason.view()});
}

void fail_sd15_png_encoding(const Error& e) { exit_with_error("SD1.5 PNG encoding failed: ", e); }

void fail_sdxl_zero_latents(const Error& e) { exit_with_error("cannot allocate SDXL zero latents: ", e); }

void fail_sdxl_vae_decode(const Error& e) { exit_with_error("SDXL VAE decode failed: ", e); }

void fail_sd15_rgb_conversion(const Error& e) { exit_with_error("SD1.5 RGB conversion failed: ", e); }

}  // namespace velmor
