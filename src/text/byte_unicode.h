#pragma once
// The byte-level BPE alphabet published with GPT-2: every byte maps to one
// printable character, so byte strings can live in a text vocabulary.
#include <array>
#include <string>
#include <unordered_map>

namespace velmor {

struct ByteAlphabet {
    std::array<char32_t, 256> byte_encoder;               // byte -> character
    std::unordered_map<char32_t, unsigned char> byte_decoder;  // character -> byte
    std::array<std::string, 256> byte_encoder_utf8;       // byte -> character as UTF-8
};

// The same table every call (built once per process).
const ByteAlphabet& byte_to_unicode();

}  // namespace velmor
