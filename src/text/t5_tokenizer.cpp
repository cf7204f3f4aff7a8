/*
 * Builds a UMT5 tokenizer from GGUF metadata and splits text into the piece sequence with the
 * highest total score. build_t5_tokenizer reads the piece texts, scores and special ids into
 * pieces, then rebuild_trie flattens every non-empty piece into a byte trie made of parallel
 * arrays: nodes, sorted edge labels, child indices and piece records. t5_encode reads only that
 * trie, so rebuild_trie must run again after any change to pieces. Encoding replaces spaces with a
 * word-start marker, runs a forward dynamic programme over character boundaries, falls back to the
 * unknown id at a fixed cost, backtracks and appends the end id. t5_encode_padded then cuts or
 * pads the result to a fixed length.
 */
#include "text/t5_tokenizer.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "core/error.h"
#include "core/utf8.h"
#include "text/tokenizer.h"

namespace velmor {
namespace {

// Each space, and a leading one when add_space_prefix is set, becomes this marker, so pieces that
// begin a word carry it.
constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581
// Score given up for covering one character with unk_id when no piece ends there.
constexpr float kUnknownCost = 100.0f;

// Accepts either a signed or an unsigned 32-bit value. A missing key or any other type gives
// fallback.
std::uint32_t id_or(const GgufFile& file, std::string_view key, std::uint32_t fallback) {
    const GgufValue* v = file.find(key);
    if (!v) return fallback;
    if (const auto* u = v->get<std::uint32_t>()) return *u;
    if (const auto* i = v->get<std::int32_t>()) return static_cast<std::uint32_t>(*i);
    return fallback;
}

bool flag_or(const GgufFile& file, std::string_view key, bool fallback) {
    const GgufValue* v = file.find(key);
    if (!v) return fallback;
    if (const auto* b = v->get<bool>()) return *b;
    return fallback;
}

// A byte not of the form 10xxxxxx begins a UTF-8 character, so pieces are only allowed to end
// before such a byte or at the end of the text.
bool starts_character(unsigned char byte) { return (byte & 0xC0) != 0x80; }

std::int64_t trie_child(const T5Tokenizer& tok, std::uint32_t node, std::uint8_t byte) {
    const T5Tokenizer::TrieNode& n = tok.trie_nodes[node];
    auto first = tok.trie_labels.begin() + n.first_edge;
    auto last = first + n.n_edges;
    // A node's edges sit in trie_labels from first_edge for n_edges entries in ascending byte
    // order, which lower_bound requires. trie_children is parallel to trie_labels.
    auto it = std::lower_bound(first, last, byte);
    if (it == last || *it != byte) return -1;
    return tok.trie_children[static_cast<std::size_t>(it - tok.trie_labels.begin())];
}

}  // namespace

// All four arrays are cleared first, so the trie can be rebuilt from scratch whenever pieces
// changes.
void T5Tokenizer::rebuild_trie() {
    trie_nodes.clear();
    trie_labels.clear();
    trie_children.clear();
    trie_pieces.clear();

    // The empty text can never be matched (a piece spans at least one
    // character), so it stays out of the trie.
    std::vector<std::pair<std::string_view, T5Piece>> sorted;
    sorted.reserve(pieces.size());
    for (const auto& [text, piece] : pieces) {
        if (!text.empty()) sorted.emplace_back(text, piece);
    }
    // string_view ordering compares characters as unsigned bytes, matching the uint8 edge labels.
    // Texts sharing a prefix also end up adjacent.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // Breadth first with an explicit queue: a node's children are laid out
    // together, and a very long piece cannot exhaust the stack.
    struct Item {
        std::uint32_t node;
        std::size_t lo, hi, depth;
    };
    std::deque<Item> queue;
    trie_nodes.push_back({});
    // The root, node 0, covers the whole sorted range at depth 0.
    queue.push_back({0, 0, sorted.size(), 0});
    while (!queue.empty()) {
        Item item = queue.front();
        queue.pop_front();
        std::size_t i = item.lo;
        // Texts are unique, and the one equal to the shared prefix sorts first.
        if (i < item.hi && sorted[i].first.size() == item.depth) {
            // For the texts "a", "ab" and "ac", the node for "a" at depth 1 gets the piece "a".
            // The other two are then split on their second byte.
            trie_nodes[item.node].piece = static_cast<std::int64_t>(trie_pieces.size());
            trie_pieces.push_back(sorted[i].second);
            ++i;
        }
        if (trie_labels.size() > std::numeric_limits<std::uint32_t>::max())
            fatal("UMT5 vocabulary too large for its trie");
        trie_nodes[item.node].first_edge = static_cast<std::uint32_t>(trie_labels.size());
        std::uint32_t n_edges = 0;
        while (i < item.hi) {
            // Every text left in the range is longer than depth, so indexing at depth is in
            // bounds. Because the range is sorted, texts with the same next byte are consecutive
            // and share one child.
            const auto byte = static_cast<std::uint8_t>(sorted[i].first[item.depth]);
            std::size_t j = i + 1;
            while (j < item.hi && static_cast<std::uint8_t>(sorted[j].first[item.depth]) == byte) ++j;
            if (trie_nodes.size() >= std::numeric_limits<std::uint32_t>::max())
                fatal("UMT5 vocabulary too large for its trie");
            const auto child = static_cast<std::uint32_t>(trie_nodes.size());
            trie_nodes.push_back({});
            trie_labels.push_back(byte);
            trie_children.push_back(child);
            ++n_edges;
            // Labels pushed in this loop are contiguous, so this node's edges start at first_edge
            // and number n_edges.
            queue.push_back({child, i, j, item.depth + 1});
            i = j;
        }
        trie_nodes[item.node].n_edges = n_edges;
    }
}

std::optional<T5Tokenizer> build_t5_tokenizer(const GgufFile& file) {
    const GgufValue* tokens_value = file.find("tokenizer.ggml.tokens");
    // Returns nullopt when the token or score array is missing, or when the two lengths differ.
    // More tokens than 32-bit ids can hold is fatal.
    if (!tokens_value || !tokens_value->as_array()) return std::nullopt;
    const GgufValue* scores_value = file.find("tokenizer.ggml.scores");
    if (!scores_value || !scores_value->as_array()) return std::nullopt;

    const std::vector<std::string> texts = gguf_strings(*tokens_value->as_array());
    const GgufValue::Array& score_elems = *scores_value->as_array();
    if (texts.size() != score_elems.size()) return std::nullopt;
    if (texts.size() > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
        fatal("UMT5 vocabulary has more tokens than 32-bit ids: " + std::to_string(texts.size()));

    T5Tokenizer tok;
    tok.pieces.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A missing or non-float score counts as 0.
        const float score = score_elems.get<float>(i).value_or(0.0f);
        // try_emplace keeps the first id of a repeated text. Later duplicates are ignored, so
        // encoding never produces their ids.
        tok.pieces.try_emplace(texts[i], T5Piece{static_cast<std::uint32_t>(i), score});
        tok.max_piece_len = std::max<std::uint64_t>(tok.max_piece_len, texts[i].size());
    }
    // These defaults apply only when the metadata lacks the key.
    tok.eos_id = id_or(file, "tokenizer.ggml.eos_token_id", 1);
    tok.pad_id = id_or(file, "tokenizer.ggml.padding_token_id", 0);
    tok.unk_id = id_or(file, "tokenizer.ggml.unknown_token_id", 2);
    tok.add_eos = flag_or(file, "tokenizer.ggml.add_eos_token", true);
    tok.add_space_prefix = flag_or(file, "tokenizer.ggml.add_space_prefix", true);
    tok.rebuild_trie();
    return tok;
}

std::vector<std::uint32_t> t5_encode(const T5Tokenizer& tok, std::string_view text) {
    // Ill-formed input is read as U+FFFD so that character boundaries exist.
    std::string repaired;
    if (!utf8_valid(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }

    std::string norm;
    norm.reserve(text.size() + kWordStart.size());
    // With add_space_prefix set, "hi there" becomes "▁hi▁there". A text that already starts with a
    // space becomes "▁hi", not "▁▁hi". An empty text becomes a lone marker.
    if (tok.add_space_prefix && (text.empty() || text.front() != ' ')) norm += kWordStart;
    // Replacing byte by byte is sound because 0x20 never occurs inside a multi-byte UTF-8
    // sequence. Only the ASCII space is replaced; tabs and newlines stay.
    for (char c : text) {
        if (c == ' ')
            norm += kWordStart;
        else
            norm += c;
    }

    std::vector<std::uint32_t> ids;
    const std::size_t n = norm.size();
    if (n > 0) {
        constexpr float kNone = -std::numeric_limits<float>::infinity();
        // best[k] is the highest total score of a split of norm[0, k), and -inf marks a position
        // nothing reaches yet. checked_add guards n + 1 against overflow.
        std::vector<float> best(checked_add(n, 1), kNone);
        std::vector<std::size_t> back_start(n + 1);
        std::vector<std::uint32_t> back_id(n + 1, 0);
        for (std::size_t i = 0; i <= n; ++i) back_start[i] = i;  // "unset": points at itself
        auto is_boundary = [&](std::size_t pos) {
            return pos == n || starts_character(static_cast<unsigned char>(norm[pos]));
        };
        best[0] = 0.0f;

        // Forward relaxation: every piece that starts at boundary s is offered
        // to its end as soon as best(s) is final. For a fixed end the offers
        // come in increasing s and replace only a strictly greater value, so
        // among equal totals the smallest start (the longest last piece) wins.
        std::size_t prev_boundary = 0;
        for (std::size_t s = 0; s <= n; ++s) {
            if (!is_boundary(s)) continue;
            if (s > 0) {
                // Only a boundary that no piece reached gets the unknown step, and it spans
                // exactly one character, from the previous boundary. Since each boundary is
                // reached this way or by a piece, best[n] is always reachable. For an unmatched
                // character at [3, 4), best[4] is best[3] - 100.
                if (best[s] == kNone && best[prev_boundary] != kNone) {
                    best[s] = best[prev_boundary] - kUnknownCost;
                    back_start[s] = prev_boundary;
                    back_id[s] = tok.unk_id;
                }
                prev_boundary = s;
            }
            if (s == n) break;
            if (best[s] == kNone || tok.trie_nodes.empty()) continue;
            std::uint32_t node = 0;
            // Walks the trie one byte at a time from s and stops when no edge matches. A piece
            // ending in the middle of a character is skipped.
            for (std::size_t e = s + 1; e <= n; ++e) {
                const std::int64_t child = trie_child(tok, node, static_cast<std::uint8_t>(norm[e - 1]));
                if (child < 0) break;
                node = static_cast<std::uint32_t>(child);
                const std::int64_t p = tok.trie_nodes[node].piece;
                if (p < 0 || !is_boundary(e)) continue;
                const T5Piece& piece = tok.trie_pieces[static_cast<std::size_t>(p)];
                const float v = best[s] + piece.score;
                if (v > best[e]) {
                    best[e] = v;
                    back_start[e] = s;
                    back_id[e] = piece.id;
                }
            }
        }

        // Follows predecessors from n back to 0, then reverses into text order. A back_start still
        // pointing at its own position ends the walk.
        for (std::size_t pos = n; pos != 0;) {
            const std::size_t s = back_start[pos];
            if (s == pos) break;
            ids.push_back(back_id[pos]);
            pos = s;
        }
        std::reverse(ids.begin(), ids.end());
    }
    // With add_space_prefix off, an empty text gives just the end id, or nothing when add_eos is
    // also off.
    if (tok.add_eos) ids.push_back(tok.eos_id);
    return ids;
}

std::vector<std::uint32_t> t5_encode_padded(const T5Tokenizer& tok, std::string_view text,
                                            std::uint64_t length) {
    std::vector<std::uint32_t> ids = t5_encode(tok, text);
    // No slot exists to hold the end id: nothing is the only sound answer.
    if (length == 0) return {};
    if (ids.size() > length) {
        // When the ids are cut, the last kept slot is overwritten with the end id, so [5, 6, 7, 1]
        // at length 2 becomes [5, 1].
        if (tok.add_eos) ids[length - 1] = tok.eos_id;
        ids.resize(length);
    } else if (ids.size() < length) {
        if (length > ids.max_size()) fatal("padded UMT5 length too large: " + std::to_string(length));
        // Shorter results are filled with pad_id: [5, 1] at length 4 with pad 0 becomes [5, 1, 0,
        // 0]. A result already at length is returned unchanged.
        ids.resize(length, tok.pad_id);
    }
    return ids;
}

}  // namespace velmor
