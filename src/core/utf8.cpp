/*
 * Everything here rests on utf8_sequence_length, which checks a lead byte and the continuation
 * bytes after it against the well-formed ranges. utf8_valid and utf8_lossy walk a text with it.
 * utf8_next decodes a sequence that has already passed it. utf8_append writes a code point's UTF-8
 * bytes without checking the value.
 */
#include "core/utf8.h"

namespace velmor {

// i must be less than s.size(), since s[i] is read without a check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* subpart) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t need;
    // Only the second byte has a narrowed range. This rejects overlong forms after E0 and F0,
    // surrogates after ED, and values above 10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        if (subpart) *subpart = 1;
        return 0;
    }
    std::size_t k = 1;
    // k counts the lead byte plus the continuation bytes that matched. The loop stops early at the
    // end of the text or at a byte out of range.
    for (; k < need; ++k) {
        if (i + k >= s.size()) break;
        const unsigned char b = byte(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need) return need;
    // The subpart is the matched prefix. "\xED\xA0\x80" stops at k = 1, so its three bytes become
    // three U+FFFD.
    if (subpart) *subpart = k;
    return 0;
}

bool utf8_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence_length(s, i, &bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // One replacement character per subpart. i moves forward by at least one byte, so the
            // loop always ends.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For U+00E9: 0xE9 >> 6 = 3 gives 0xC3, and 0xE9 & 0x3F = 0x29 gives 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t utf8_next(std::string_view s, std::size_t& i) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The sequence length comes from the lead byte alone; the caller has already checked the
    // sequence.
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t cp = b0 & (0x7F >> n);
    // Each continuation byte adds six bits. "\xC3\xA9" gives (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

}  // namespace velmor
