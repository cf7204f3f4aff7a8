/*
 * Builds tokenizers for tests from an in-memory GGUF file. TokMeta's chained setters write
 * metadata entries, and build() hands the file to build_tokenizer. id_of and bpe_spelling let
 * tests state expected ids in terms of token texts.
 */
#pragma once
// Small in-memory tokenizer metadata for tests.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/gguf.h"
#include "text/tokenizer.h"

namespace velmor::test {

inline GgufValue string_array(const std::vector<std::string>& items) {
    GgufValue::Array a;
    // Each string becomes one element of the GGUF array, in order.
    for (const auto& s : items) a.emplace_back(s);
    return GgufValue(std::move(a));
}

inline GgufValue i32_array(const std::vector<std::int32_t>& items) {
    GgufValue::Array a;
    for (auto v : items) a.emplace_back(v);
    return GgufValue(std::move(a));
}

// Metadata of a tokenizer under construction.
struct TokMeta {
    GgufFile file;

    // A later set with the same key replaces the earlier value.
    TokMeta& set(const std::string& key, GgufValue v) {
        file.metadata[key] = std::move(v);
        return *this;
    }
    TokMeta& tokens(const std::vector<std::string>& t) { return set("tokenizer.ggml.tokens", string_array(t)); }
    TokMeta& merges(const std::vector<std::string>& m) { return set("tokenizer.ggml.merges", string_array(m)); }
    TokMeta& model(const std::string& m) { return set("tokenizer.ggml.model", GgufValue(m)); }
    TokMeta& types(const std::vector<std::int32_t>& t) { return set("tokenizer.ggml.token_type", i32_array(t)); }

    // Throws when build_tokenizer gives no tokenizer, so a test fails loudly rather than working
    // on an empty result.
    Tokenizer build() const {
        auto t = build_tokenizer(file);
        if (!t) throw std::runtime_error("no tokenizer built");
        return *t;
    }
};

// The id of `text` in the vocabulary (throws when absent).
inline std::uint32_t id_of(const Tokenizer& tok, const std::string& text) {
    auto it = tok.token_to_id.find(text);
    if (it == tok.token_to_id.end()) throw std::runtime_error("no token " + text);
    return it->second;
}

// The byte-alphabet spelling of UTF-8 text (a space becomes U+0120).
inline std::string bpe_spelling(const Tokenizer& tok, const std::string& text) {
    std::string out;
    for (unsigned char b : text) {
        // Each byte becomes a code point of the byte alphabet.
        const char32_t c = tok.byte_encoder[b];
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) {
            // Two-byte UTF-8 for U+0080 to U+07FF. For the space, U+0120: 0x120 >> 6 = 4 gives C4,
            // and 0x120 & 0x3F = 0x20 gives A0, so the result is C4 A0.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Code points from U+0800 up are not written.
    return out;
}

}  // namespace velmor::test
