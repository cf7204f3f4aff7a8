#pragma once
// The SentencePiece unigram tokenizer of the UMT5 text encoder, read from the
// tokenizer metadata of a GGUF file. Encoding picks the segmentation with the
// highest total score (Viterbi over character boundaries); a character that
// no piece covers becomes `unk_id` at a cost of 100.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/gguf.h"

namespace velmor {

struct T5Piece {
    std::uint32_t id = 0;
    float score = 0.0f;
};

struct T5StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct T5Tokenizer {
    // Every token text with the id and score of its first occurrence.
    std::unordered_map<std::string, T5Piece, T5StringHash, std::equal_to<>> pieces;
    // Longest token text in bytes (duplicates included), at least 1.
    std::uint64_t max_piece_len = 1;
    std::uint32_t eos_id = 1;
    std::uint32_t pad_id = 0;
    std::uint32_t unk_id = 2;
    bool add_eos = true;
    bool add_space_prefix = true;

    // Byte trie over the texts of `pieces`, so that the search from one
    // boundary walks forward only as far as some piece continues; a long
    // prompt then costs about N x (length of the matching pieces) steps
    // instead of N x max_piece_len hashed substrings. Built by
    // build_t5_tokenizer (or rebuild_trie after editing `pieces`).
    struct TrieNode {
        std::uint32_t first_edge = 0;  // children: edges [first_edge, first_edge + n_edges)
        std::uint32_t n_edges = 0;
        std::int64_t piece = -1;       // index into trie_pieces, or -1
    };
    std::vector<TrieNode> trie_nodes;         // node 0 is the root (the empty text)
    std::vector<std::uint8_t> trie_labels;    // per edge: the byte, ascending within a node
    std::vector<std::uint32_t> trie_children; // per edge: the child node
    std::vector<T5Piece> trie_pieces;

    void rebuild_trie();
};

// The tokenizer described by "tokenizer.ggml.tokens" and "tokenizer.ggml.scores"
// (both arrays of one length), with the id and flag keys or their defaults.
// Nothing when either array is missing, not an array, or the lengths differ.
std::optional<T5Tokenizer> build_t5_tokenizer(const GgufFile& file);

// The ids of `text` (UTF-8; ill-formed bytes read as U+FFFD), with `eos_id`
// appended when `add_eos` is set.
std::vector<std::uint32_t> t5_encode(const T5Tokenizer& tok, std::string_view text);

// Exactly `length` ids: t5_encode cut to `length` (keeping `eos_id` in the
// last slot when `add_eos` is set) or filled up with `pad_id`. A length of 0
// gives an empty list.
std::vector<std::uint32_t> t5_encode_padded(const T5Tokenizer& tok, std::string_view text,
                                            std::uint64_t length);

}  // namespace velmor
