/*
 * Answers character-property questions by passing Unicode scalar values to ICU and rejecting every
 * other value first. Case mapping takes the UTF-8 text to UTF-16 lossily, lets ICU map the whole
 * string in one call, and rebuilds UTF-8 from the result. Pure-ASCII texts skip ICU entirely.
 * Trimming and splitting walk the bytes with next_char_lossy, so an ill-formed subpart reads as
 * U+FFFD; U+FFFD is not White_Space, so such bytes always remain inside the returned parts.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/error.h"
#include "core/utf8.h"

namespace velmor {

namespace {

// Surrogates D800 to DFFF and values above 10FFFF are not scalar values.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes the character at text[i] lossily, advancing i past it (or past the
// maximal ill-formed subpart, which reads as U+FFFD).
char32_t next_char_lossy(std::string_view text, std::size_t& i) {
    std::size_t bad = 0;
    // On failure, bad is at least 1, so callers looping on i always advance. For example,
    // "\xE2\x82A" gives one U+FFFD covering two bytes, then 'A'.
    if (utf8_sequence_length(text, i, &bad) == 0) {
        i += bad;
        return 0xFFFD;
    }
    // Reached only after the sequence has been checked, which utf8_next requires.
    return utf8_next(text, i);
}

}  // namespace

bool is_alphabetic(char32_t c) { return is_scalar(c) && u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_white_space(char32_t c) { return is_scalar(c) && u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
    if (!is_scalar(c)) return false;
    const auto t = u_charType(static_cast<UChar32>(c));
    // Nd, Nl and No respectively.
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_grapheme_extend(char32_t c) {
    return is_scalar(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t c) {
    if (!is_scalar(c)) return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        case U_SPACE_SEPARATOR:
            // Of the Zs characters, only U+0020 is printable; NBSP and U+3000 are not.
            return c == U' ';
        default:
            return true;
    }
}

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char b : text)
        if (b >= 0x80) return false;
    return true;
}

using IcuCaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping of the whole text in the root locale. ICU's casing works on
// UTF-16 and sees the whole text, which context rules such as Final_Sigma need.
std::string map_case_full(std::string_view text, IcuCaseMap map, const char* what) {
    std::u16string wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_char_lossy(text, i);
        // Characters above the BMP become a surrogate pair. For U+1F600, c - 0x10000 = 0xF600,
        // giving high unit 0xD800 + 0x3D = 0xD83D and low unit 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(c));
        }
    }
    // The cap keeps wide.size() * 3 + 1 within int32_t for the buffer size passed to ICU.
    if (wide.size() > static_cast<std::size_t>(INT32_MAX / 4)) fatal(std::string("text too long to ") + what);
    const auto src_len = static_cast<int32_t>(wide.size());
    // Full case mapping grows a UTF-16 text at most threefold per unit; start
    // with room for that and retry once if ICU reports more.
    std::u16string mapped(wide.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = map(reinterpret_cast<UChar*>(mapped.data()), static_cast<int32_t>(mapped.size()),
                    reinterpret_cast<const UChar*>(wide.data()), src_len, "", &status);
    // On overflow, ICU returns the length it needs in n. The buffer is made exactly that long,
    // plus one unit, and the mapping is run once more.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        mapped.assign(static_cast<std::size_t>(n) + 1, u'\0');
        status = U_ZERO_ERROR;
        n = map(reinterpret_cast<UChar*>(mapped.data()), static_cast<int32_t>(mapped.size()),
                reinterpret_cast<const UChar*>(wide.data()), src_len, "", &status);
    }
    // Any failure that remains, including on the retry, ends the run through fatal.
    if (U_FAILURE(status)) fatal(std::string(what) + " failed: " + u_errorName(status));
    std::string out;
    // n counts UTF-16 units, so this is only a lower bound on the UTF-8 bytes.
    out.reserve(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        char32_t c = mapped[static_cast<std::size_t>(i)];
        // Joins a high unit with the following low unit, the inverse of the split above.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            const char32_t lo = mapped[static_cast<std::size_t>(i) + 1];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        utf8_append(out, c);
    }
    return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    // Pure ASCII maps byte by byte (no context rules apply).
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    return map_case_full(text, u_strToLower, "lower-casing");
}

std::string to_upper_full(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return out;
    }
    return map_case_full(text, u_strToUpper, "upper-casing");
}

bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool is_titlecase(char32_t c) { return u_istitle(static_cast<UChar32>(c)); }
bool is_alphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }
bool is_identifier_start(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START); }
bool is_identifier_continue(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        // begin moves one whole character at a time, so it always stays on a character boundary.
        if (!is_white_space(next_char_lossy(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // end is the byte offset just after the last non-white character. For "  ab\t", begin is 2 and
    // end is 4, giving "ab". An all-white text leaves end at begin, giving an empty view.
    for (std::size_t i = begin; i < text.size();) {
        const char32_t c = next_char_lossy(text, i);
        if (!is_white_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool in_part = false;
    for (std::size_t i = 0; i < text.size();) {
        // at is the byte offset before decoding, so a part ends right before the white character
        // that closes it.
        const std::size_t at = i;
        const bool space = is_white_space(next_char_lossy(text, i));
        if (space && in_part) {
            parts.push_back(text.substr(start, at - start));
            in_part = false;
        } else if (!space && !in_part) {
            start = at;
            in_part = true;
        }
    }
    // A part that runs to the end of the text has no closing white space and is added here. Empty
    // or all-white text gives no parts.
    if (in_part) parts.push_back(text.substr(start));
    return parts;
}

}  // namespace velmor
