#pragma once
// Command-line lookups shared by every mode, and the status-2 exits. Flags are
// whole arguments compared byte for byte anywhere in the list (the program
// path and the first argument included); a flag's value is the next argument.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor {

using Args = std::vector<std::string>;

bool has_flag(const Args& args, std::string_view flag);
// The argument after the first occurrence of `flag`, whatever it is; nothing
// when the flag is absent or last.
std::optional<std::string> flag_value(const Args& args, std::string_view flag);
// Decimal u64: one optional leading "+", then ASCII digits only, no overflow.
// Anything else gives nothing, which every caller treats as an absent option.
std::optional<std::uint64_t> parse_usize_arg(std::string_view text);

// Decimal f32: an optional sign, then digits with an optional fraction (at
// least one digit in all) and an optional exponent, or inf, infinity or nan
// in any letter case; rounded to nearest. Anything else gives nothing.
std::optional<float> parse_f32_arg(std::string_view text);

// Writes `line` and a newline to standard error and ends the process at once
// with status 2 (standard output is flushed first; nothing is released). The
// line is written without allocating (see core/final_line.h).
[[noreturn]] void exit_with_line(std::string_view line);
// The same, the line being `lead` then the error's long form.
[[noreturn]] void exit_with_error(std::string_view lead, const Error& error);

// The fixed status-2 lines of the image front-ends.
[[noreturn]] void fail_sdxl_png_encoding(const Error& e);            // "SDXL PNG encoding failed: {}"
[[noreturn]] void fail_cannot_write(std::string_view path, int errnum);  // "cannot write {}: {}"
[[noreturn]] void fail_sd15_png_encoding(const Error& e);            // "SD1.5 PNG encoding failed: {}"
[[noreturn]] void fail_sdxl_zero_latents(const Error& e);            // "cannot allocate SDXL zero latents: {}"
[[noreturn]] void fail_sdxl_vae_decode(const Error& e);              // "SDXL VAE decode failed: {}"
[[noreturn]] void fail_sd15_rgb_conversion(const Error& e);          // "SD1.5 RGB conversion failed: {}"

}  // namespace velmor
