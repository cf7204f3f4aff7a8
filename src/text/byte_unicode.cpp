/*
 * Builds, once and on first use, a mapping of each of the 256 byte values to one character, its
 * inverse, and each character's UTF-8 spelling.
 */
#include "text/byte_unicode.h"

#include "core/utf8.h"

namespace velmor {

namespace {
ByteAlphabet build_alphabet() {
    ByteAlphabet a{};
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        // Other bytes take consecutive code points from 0x100 in byte order. For example, byte 0
        // maps to U+0100 and space (byte 32) to U+0120.
        a.byte_encoder[b] = printable ? static_cast<char32_t>(b) : next++;
        a.byte_decoder[a.byte_encoder[b]] = static_cast<unsigned char>(b);
        utf8_append(a.byte_encoder_utf8[b], a.byte_encoder[b]);
    }
    return a;
}
}  // namespace

const ByteAlphabet& byte_to_unicode() {
    static const ByteAlphabet alphabet = build_alphabet();
    return alphabet;
}

}  // namespace velmor
