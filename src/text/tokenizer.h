#pragma once
// The language model's tokenizer, built once from the GGUF tokenizer metadata
// and read-only afterwards (several threads encode and decode at the same time
// without a lock). Two vocabulary kinds: SentencePiece (spaces spelled U+2581,
// greedy longest match) and byte-level BPE (byte alphabet, ranked merges).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/gguf.h"

namespace velmor {

// A special-token id that the vocabulary lacks.
inline constexpr std::uint32_t NO_TOKEN = 0xFFFFFFFFu;

// Hash for string-keyed maps that can be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenIdMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

struct TextPairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const {
        const std::size_t a = std::hash<std::string>{}(p.first);
        const std::size_t b = std::hash<std::string>{}(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};
using MergeRankMap = std::unordered_map<std::pair<std::string, std::string>, std::uint32_t, TextPairHash>;

struct SpecialToken {
    std::string text;
    std::uint32_t id = NO_TOKEN;
};

// Look-up structures derived from the vocabulary fields (tries, interned merge
// symbols); private to the encoder.
struct TokenizerIndex;

struct Tokenizer {
    std::vector<std::string> tokens;  // index = token id
    TokenIdMap token_to_id;           // repeated text -> its highest id
    MergeRankMap merge_ranks;         // (left, right) -> rank
    std::array<char32_t, 256> byte_encoder{};
    std::unordered_map<char32_t, std::uint8_t> byte_decoder;
    // Special tokens grouped by the first byte of their text, longest first
    // (equal lengths keep list order). An empty vector means no group.
    std::array<std::vector<SpecialToken>, 256> specials_by_first_byte;
    std::uint64_t max_token_len = 1;  // in characters

    std::uint32_t bos_id = NO_TOKEN;
    std::uint32_t eos_id = NO_TOKEN;  // the end-of-turn token of generation
    std::uint32_t unk_id = NO_TOKEN;
    std::uint32_t im_start_id = NO_TOKEN;
    std::uint32_t im_end_id = NO_TOKEN;
    std::uint32_t start_id = NO_TOKEN;
    std::uint32_t end_id = NO_TOKEN;
    std::uint32_t return_id = NO_TOKEN;
    std::uint32_t channel_id = NO_TOKEN;
    std::uint32_t message_id = NO_TOKEN;

    std::string bos_text;
    std::string eos_text;
    std::optional<std::string> chat_template;
    bool is_sentencepiece = false;
    bool add_bos = false;

    // Built by build_tokenizer. Code that edits the fields above afterwards
    // (tests) calls refresh_index(); without an index the encoder builds a
    // temporary one per call.
    std::shared_ptr<const TokenizerIndex> index;
    void refresh_index();
};

// The tokenizer described by the file's metadata, or nothing when the file has
// no "tokenizer.ggml.tokens" array. Never fails otherwise.
std::optional<Tokenizer> build_tokenizer(const GgufFile& file);

// One text per element: a String element's text, any other element "".
std::vector<std::string> gguf_strings(const GgufValue::Array& values);

// Text (UTF-8) to ids, special-token texts recognised anywhere.
std::vector<std::uint32_t> encode_with_specials(const Tokenizer& tok, std::string_view text);
// Text (UTF-8) to ids with the vocabulary's own algorithm; special texts are
// ordinary text here.
std::vector<std::uint32_t> encode_text(const Tokenizer& tok, std::string_view text);

// True for "<|...|>"-shaped texts and for "<unk>", "<s>", "</s>".
bool is_special_token(const Tokenizer& tok, std::uint32_t id);
// The raw bytes of one token (possibly a partial UTF-8 sequence); nothing for a
// special token or an id outside the vocabulary.
std::string decode_token(const Tokenizer& tok, std::uint32_t id);
// The concatenated bytes of the ids as text, ill-formed parts as U+FFFD.
std::string decode_tokens(const Tokenizer& tok, const std::vector<std::uint32_t>& ids);

}  // namespace velmor
