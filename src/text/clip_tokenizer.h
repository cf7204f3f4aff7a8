#pragma once
// The CLIP byte-level BPE tokenizer of the Stable Diffusion text encoders,
// built from a tokenizer directory's `vocab.json` and `merges.txt`. Encoding
// always gives 77 ids: start-of-text, at most 75 ids of the prompt, then
// end-of-text repeated to the end.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmor {

inline constexpr std::size_t kClipContextLength = 77;

struct ClipMergePair {
    std::string left;
    std::string right;
};

struct ClipMergeHash {
    using is_transparent = void;
    std::size_t operator()(std::pair<std::string_view, std::string_view> p) const {
        const std::size_t a = std::hash<std::string_view>{}(p.first);
        const std::size_t b = std::hash<std::string_view>{}(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
    std::size_t operator()(const ClipMergePair& p) const {
        return (*this)(std::pair<std::string_view, std::string_view>(p.left, p.right));
    }
};

struct ClipMergeEqual {
    using is_transparent = void;
    static std::pair<std::string_view, std::string_view> view(const ClipMergePair& p) { return {p.left, p.right}; }
    static std::pair<std::string_view, std::string_view> view(std::pair<std::string_view, std::string_view> p) {
        return p;
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return view(a) == view(b); }
};

struct ClipStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ClipTokenizer {
    // Byte value to its character of the byte-level alphabet, as UTF-8.
    std::array<std::string, 256> byte_encoder;
    // Merge pair to rank (the number of pairs stored before it).
    std::unordered_map<ClipMergePair, std::uint32_t, ClipMergeHash, ClipMergeEqual> merge_ranks;
    std::unordered_map<std::string, std::uint32_t, ClipStringHash, std::equal_to<>> vocab;
    std::uint32_t start_of_text_id = 0;
    std::uint32_t end_of_text_id = 0;

    // The rank of (left, right), or nothing.
    const std::uint32_t* rank(std::string_view left, std::string_view right) const {
        auto it = merge_ranks.find(std::pair<std::string_view, std::string_view>(left, right));
        return it == merge_ranks.end() ? nullptr : &it->second;
    }
};

// Reads and validates the vocabulary, then the merges file. Errors, in the
// order checked: "cannot read CLIP vocabulary {path}" / "invalid CLIP
// vocabulary {path}" (over the read or JSON error), "CLIP vocabulary is
// empty", "CLIP vocabulary is missing <|startoftext|>" / "<|endoftext|>",
// "cannot read CLIP merges {path}", "invalid CLIP merge line: {line}", "too
// many CLIP merges", "duplicate CLIP merge pair: {left} {right}", "CLIP merge
// table is empty".
Result<ClipTokenizer> build_clip_tokenizer(const std::string& vocab_path, const std::string& merges_path);

// The 77 ids of `prompt` (UTF-8; ill-formed bytes read as U+FFFD).
std::array<std::uint32_t, kClipContextLength> clip_encode(const ClipTokenizer& tok, std::string_view prompt);

// The words of the prompt after clean-up and lower-casing, in order (exposed
// for tests and diagnostics).
std::vector<std::string> clip_words(std::string_view prompt);

// The final BPE symbols of one word (its UTF-8 bytes), after every merge.
std::vector<std::string> clip_bpe_word(const ClipTokenizer& tok, std::string_view word);

}  // namespace velmor
