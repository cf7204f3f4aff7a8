#pragma once
// Unicode character properties and case mapping for the tokenizers and the
// debug quoting of texts, answered by ICU. Every function is stateless and
// safe to call from any number of threads.
//
// Texts are UTF-8. A text that is not well-formed UTF-8 is read lossily: each
// maximal ill-formed subpart counts as one U+FFFD.
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// The Alphabetic property (covers every letter, including the ASCII ones).
bool is_alphabetic(char32_t c);
// The White_Space property (space, tab, line breaks, NBSP, U+3000, ...).
bool is_white_space(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
// The Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t c);
// False for the general categories Cc, Cf, Cn, Cs, Co, Zl, Zp and for Zs other
// than the space U+0020; also false for values that are not Unicode scalar
// values. True otherwise.
bool is_printable(char32_t c);

// Full lower-case mapping in the root locale: may change lengths (U+0130
// becomes "i" + U+0307) and applies the Final_Sigma rule to capital sigma.
std::string to_lower_full(std::string_view text);

// Full upper-case mapping in the root locale (U+00DF becomes "SS").
std::string to_upper_full(std::string_view text);

// The Uppercase, Lowercase properties and the Lt (title-case) category.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
bool is_titlecase(char32_t c);
// Letters and digits (general categories L* and Nd).
bool is_alphanumeric(char32_t c);
// XID_Start and XID_Continue: the characters of identifiers.
bool is_identifier_start(char32_t c);
bool is_identifier_continue(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The non-empty parts of `text` between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace velmor
