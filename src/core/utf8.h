#pragma once
// Strict UTF-8 validation and lossy decoding (U+FFFD for each maximal subpart
// of an ill-formed sequence, as the Unicode standard recommends).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there are ill-formed. On 0, *subpart (if given) receives the length
// of the maximal subpart to replace (at least 1).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* subpart = nullptr);

bool utf8_valid(std::string_view s);
inline bool utf8_valid(std::span<const std::uint8_t> b) {
    return utf8_valid(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Replaces every maximal ill-formed subpart with U+FFFD.
std::string utf8_lossy(std::string_view s);
inline std::string utf8_lossy(std::span<const std::uint8_t> b) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Appends code point `cp` as UTF-8.
void utf8_append(std::string& out, char32_t cp);

// Decodes the code point at s[i] (which must start a well-formed sequence),
// advancing i.
char32_t utf8_next(std::string_view s, std::size_t& i);

}  // namespace velmor
