// Encoding text to ids. The special-token scan and the SentencePiece longest
// match walk byte tries, and the BPE merges run over a heap of candidate pairs,
// so encoding stays close to linear in the text length; the results are those
// of the plain definitions (scan every special, try every length, rescan every
// pair after each merge), which the tests keep as an oracle.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/error.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "text/byte_unicode.h"
#include "text/tokenizer.h"

namespace velmor {

namespace {

// A trie over byte strings with children stored contiguously and sorted by
// their byte, built breadth-first from sorted, distinct keys.
class ByteTrie {
public:
    // `entries` must be sorted by key and have distinct keys.
    explicit ByteTrie(const std::vector<std::pair<std::string_view, std::uint32_t>>& entries) {
        nodes_.push_back({0, 0, NO_TOKEN});
        labels_.push_back(0);
        struct Pending {
            std::uint32_t node;
            std::size_t lo, hi, depth;
        };
        std::vector<Pending> queue{{0, 0, entries.size(), 0}};
        for (std::size_t q = 0; q < queue.size(); ++q) {
            auto [node, lo, hi, depth] = queue[q];
            if (lo < hi && entries[lo].first.size() == depth) {
                nodes_[node].value = entries[lo].second;
                ++lo;
            }
            nodes_[node].first_child = static_cast<std::uint32_t>(nodes_.size());
            std::size_t i = lo;
            while (i < hi) {
                const unsigned char b = static_cast<unsigned char>(entries[i].first[depth]);
                std::size_t j = i + 1;
                while (j < hi && static_cast<unsigned char>(entries[j].first[depth]) == b) ++j;
                if (nodes_.size() >= 0xFFFFFFFFu) fatal("token trie exceeds its node range");
                const auto child = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back({0, 0, NO_TOKEN});
                labels_.push_back(b);
                ++nodes_[node].child_count;
                queue.push_back({child, i, j, depth + 1});
                i = j;
            }
        }
    }

    // The longest key that is a prefix of s[pos..] and ends where accept(end)
    // allows: its length and value, or length 0.
    template <class Accept>
    std::pair<std::size_t, std::uint32_t> longest_match(std::string_view s, std::size_t pos, Accept accept) const {
        std::size_t best_len = 0;
        std::uint32_t best = NO_TOKEN;
        std::uint32_t node = 0;
        for (std::size_t i = pos; i < s.size(); ++i) {
            node = child(node, static_cast<unsigned char>(s[i]));
            if (node == 0) break;
            if (nodes_[node].value != NO_TOKEN && accept(i + 1)) {
                best_len = i + 1 - pos;
                best = nodes_[node].value;
            }
        }
        return {best_len, best};
    }

private:
    struct Node {
        std::uint32_t first_child;
        std::uint32_t child_count;
        std::uint32_t value;
    };
    // The child of `node` along byte b, or 0 (the root is never a child).
    std::uint32_t child(std::uint32_t node, unsigned char b) const {
        const Node& n = nodes_[node];
        std::uint32_t lo = n.first_child, hi = n.first_child + n.child_count;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (labels_[mid] < b) lo = mid + 1;
            else hi = mid;
        }
        return (lo < n.first_child + n.child_count && labels_[lo] == b) ? lo : 0;
    }

    std::vector<Node> nodes_;
    std::vector<unsigned char> labels_;
};

ByteTrie make_trie(std::vector<std::pair<std::string_view, std::uint32_t>> entries) {
    // Stable, so that of two equal keys the first given is kept.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  entries.end());
    return ByteTrie(entries);
}

constexpr std::uint32_t NO_SYMBOL = 0xFFFFFFFFu;

struct MergeResult {
    std::uint32_t rank;
    std::uint32_t merged;  // interned symbol of left + right
};

std::string byte_token_text(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    return buf;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the character at s[i]: its well-formed length, or 1 for a byte
// that starts no well-formed sequence (the input is meant to be valid UTF-8;
// this only keeps stray bytes from being read past).
std::size_t char_len(std::string_view s, std::size_t i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
    const std::size_t n = utf8_sequence_length(s, i);
    return n ? n : 1;
}

}  // namespace

struct TokenizerIndex {
    ByteTrie specials{{}};
    std::array<bool, 256> special_first{};  // bytes that start some special text
    ByteTrie vocab{{}};  // SentencePiece only
    std::array<std::uint32_t, 256> byte_token_id{};
    // BPE merges over interned symbol texts.
    TokenIdMap symbol_ids;
    std::unordered_map<std::uint64_t, MergeResult> merges;
    std::array<std::uint32_t, 256> byte_symbol{};  // the symbol of each mapped byte
    std::array<std::string, 256> byte_mapped;      // byte -> alphabet character (UTF-8)

    explicit TokenizerIndex(const Tokenizer& tok) {
        std::vector<std::pair<std::string_view, std::uint32_t>> special_entries;
        for (const auto& group : tok.specials_by_first_byte)
            for (const auto& s : group)
                if (!s.text.empty()) {
                    special_entries.emplace_back(s.text, s.id);
                    special_first[static_cast<unsigned char>(s.text[0])] = true;
                }
        specials = make_trie(std::move(special_entries));

        for (int b = 0; b < 256; ++b) {
            auto it = tok.token_to_id.find(byte_token_text(static_cast<unsigned char>(b)));
            byte_token_id[b] = it == tok.token_to_id.end() ? NO_TOKEN : it->second;
        }

        if (tok.is_sentencepiece) {
            std::vector<std::pair<std::string_view, std::uint32_t>> entries;
            entries.reserve(tok.token_to_id.size());
            for (const auto& [text, id] : tok.token_to_id)
                if (!text.empty()) entries.emplace_back(text, id);
            vocab = make_trie(std::move(entries));
            return;
        }

        for (int b = 0; b < 256; ++b) utf8_append(byte_mapped[b], tok.byte_encoder[b]);
        const auto intern = [&](std::string text) {
            // Ids are 32-bit and NO_SYMBOL is reserved.
            if (symbol_ids.size() >= NO_SYMBOL) fatal("merge table has too many distinct symbols");
            auto [it, inserted] = symbol_ids.try_emplace(std::move(text), static_cast<std::uint32_t>(symbol_ids.size()));
            return it->second;
        };
        merges.reserve(tok.merge_ranks.size());
        for (const auto& [pair, rank] : tok.merge_ranks) {
            const std::uint32_t l = intern(pair.first);
            const std::uint32_t r = intern(pair.second);
            const std::uint32_t m = intern(pair.first + pair.second);
            merges[(std::uint64_t{l} << 32) | r] = {rank, m};
        }
        for (int b = 0; b < 256; ++b) {
            auto it = symbol_ids.find(byte_mapped[b]);
            byte_symbol[b] = it == symbol_ids.end() ? NO_SYMBOL : it->second;
        }
    }
};

void Tokenizer::refresh_index() { index = std::make_shared<const TokenizerIndex>(*this); }

namespace {

void encode_sentencepiece(const Tokenizer& tok, const TokenizerIndex& ix, std::string_view text,
                          std::vector<std::uint32_t>& out) {
    std::string s;
    s.reserve(text.size() + text.size() / 2);
    for (char c : text) {
        if (c == ' ') s += "\xE2\x96\x81";
        else s += c;
    }
    const auto at_boundary = [&](std::size_t end) {
        return end == s.size() || !is_continuation(static_cast<unsigned char>(s[end]));
    };
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto [len, id] = tok.max_token_len == 0 ? std::pair<std::size_t, std::uint32_t>{0, NO_TOKEN}
                                                : ix.vocab.longest_match(s, pos, at_boundary);
        if (len > 0) {
            out.push_back(id);
            pos += len;
            continue;
        }
        const std::size_t n = std::min(char_len(s, pos), s.size() - pos);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t b = ix.byte_token_id[static_cast<unsigned char>(s[pos + k])];
            if (b != NO_TOKEN) out.push_back(b);
            else if (tok.unk_id != NO_TOKEN) out.push_back(tok.unk_id);
        }
        pos += n;
    }
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c >= 0xAA && is_alphabetic(c);
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Splits `text` into the BPE pieces: letter runs (optionally led by one
// space), digit runs, and single other characters.
template <class Emit>
void bpe_pre_split(std::string_view text, Emit emit) {
    struct Ch {
        std::size_t pos, len;
        char32_t cp;  // U+FFFD for a stray byte
    };
    const auto at = [&](std::size_t i) -> Ch {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) return {i, 1, b0};
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return {i, 1, 0xFFFD};
        std::size_t j = i;
        return {i, n, utf8_next(text, j)};
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const Ch c = at(i);
        std::size_t end = c.pos + c.len;
        const auto run = [&](auto pred) {
            while (end < text.size()) {
                const Ch d = at(end);
                if (!pred(d.cp)) break;
                end += d.len;
            }
        };
        if (is_letter(c.cp)) {
            run(is_letter);
        } else if (is_digit(c.cp)) {
            run(is_digit);
        } else if (c.cp == ' ' && end < text.size() && is_letter(at(end).cp)) {
            run(is_letter);
        }
        emit(text.substr(i, end - i));
        i = end;
    }
}

// A symbol of a piece being merged, at the index of its first byte; it
// spans the bytes up to the next live symbol's index (or the piece's end).
struct Symbol {
    std::uint32_t prev, next;  // neighbours, NO_SYMBOL at the ends
    std::uint32_t id;          // interned text, NO_SYMBOL when in no merge
};

// The mergeable adjacent pairs of a piece, at most one per left symbol,
// ordered by rank and then by the left symbol's index (which is the index of
// its first byte, so equal ranks go left to right): a binary heap that knows
// each symbol's place in it, so a pair that changes is moved or dropped
// rather than left behind. A piece of n bytes takes 12 bytes per byte here.
class PairQueue {
public:
    void reset(std::size_t symbols) {
        heap_.clear();
        place_.assign(symbols, NO_SYMBOL);
    }
    bool empty() const { return heap_.empty(); }
    // The left symbol of the first pair.
    std::uint32_t first() const { return static_cast<std::uint32_t>(heap_.front()); }
    // The pair at `left` now has `rank`, or is no longer mergeable (nothing).
    void set(std::uint32_t left, std::optional<std::uint32_t> rank) {
        const std::uint32_t at = place_[left];
        if (!rank) {
            if (at != NO_SYMBOL) remove(at);
            return;
        }
        const std::uint64_t key = (std::uint64_t{*rank} << 32) | left;
        if (at == NO_SYMBOL) {
            heap_.push_back(key);
            place(static_cast<std::uint32_t>(heap_.size() - 1));
            sift_up(static_cast<std::uint32_t>(heap_.size() - 1));
        } else {
            heap_[at] = key;
            sift_down(sift_up(at));
        }
    }

private:
    void place(std::uint32_t at) { place_[static_cast<std::uint32_t>(heap_[at])] = at; }
    void swap_entries(std::uint32_t a, std::uint32_t b) {
        std::swap(heap_[a], heap_[b]);
        place(a);
        place(b);
    }
    std::uint32_t sift_up(std::uint32_t at) {
        while (at > 0) {
            const std::uint32_t parent = (at - 1) / 2;
            if (heap_[parent] <= heap_[at]) break;
            swap_entries(parent, at);
            at = parent;
        }
        return at;
    }
    void sift_down(std::uint32_t at) {
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t least = at;
            const std::size_t l = 2 * std::size_t{at} + 1, r = l + 1;
            if (l < n && heap_[l] < heap_[least]) least = l;
            if (r < n && heap_[r] < heap_[least]) least = r;
            if (least == at) return;
            swap_entries(at, static_cast<std::uint32_t>(least));
            at = static_cast<std::uint32_t>(least);
        }
    }
    void remove(std::uint32_t at) {
        place_[static_cast<std::uint32_t>(heap_[at])] = NO_SYMBOL;
        const std::uint32_t last = static_cast<std::uint32_t>(heap_.size() - 1);
        if (at != last) {
            heap_[at] = heap_[last];
            place(at);
        }
        heap_.pop_back();
        if (at != last) sift_down(sift_up(at));
    }

    std::vector<std::uint64_t> heap_;   // rank << 32 | left symbol
    std::vector<std::uint32_t> place_;  // each symbol's index in heap_, NO_SYMBOL when absent
};

// Working memory of the byte-pair encoder, reused from piece to piece.
struct BpeScratch {
    std::string mapped;  // the piece in the byte alphabet
    std::vector<Symbol> syms;
    PairQueue pairs;
};

void encode_bpe_piece(const Tokenizer& tok, const TokenizerIndex& ix, std::string_view piece,
                      std::vector<std::uint32_t>& out, BpeScratch& scratch) {
    std::string& mapped = scratch.mapped;
    mapped.clear();
    for (unsigned char b : piece) mapped += ix.byte_mapped[b];
    if (auto it = tok.token_to_id.find(std::string_view(mapped)); it != tok.token_to_id.end()) {
        out.push_back(it->second);
        return;
    }
    // Symbol indexes and offsets in the mapped text are 32-bit; NO_SYMBOL is reserved.
    if (mapped.size() >= NO_SYMBOL || piece.size() >= NO_SYMBOL) fatal("text piece too long to encode");

    std::vector<Symbol>& syms = scratch.syms;
    syms.resize(piece.size());
    for (std::size_t k = 0; k < piece.size(); ++k) {
        const auto idx = static_cast<std::uint32_t>(k);
        syms[k] = {k == 0 ? NO_SYMBOL : idx - 1, k + 1 == piece.size() ? NO_SYMBOL : idx + 1,
                   ix.byte_symbol[static_cast<unsigned char>(piece[k])]};
    }
    const auto merge_of = [&](std::uint32_t l) -> const MergeResult* {
        const std::uint32_t r = syms[l].next;
        if (r == NO_SYMBOL || syms[l].id == NO_SYMBOL || syms[r].id == NO_SYMBOL) return nullptr;
        auto it = ix.merges.find((std::uint64_t{syms[l].id} << 32) | syms[r].id);
        return it == ix.merges.end() ? nullptr : &it->second;
    };
    PairQueue& pairs = scratch.pairs;
    pairs.reset(syms.size());
    const auto refresh = [&](std::uint32_t l) {
        const MergeResult* m = merge_of(l);
        pairs.set(l, m ? std::optional<std::uint32_t>(m->rank) : std::nullopt);
    };
    for (std::uint32_t k = 0; k + 1 < syms.size(); ++k) refresh(k);

    while (!pairs.empty()) {
        const std::uint32_t left = pairs.first();
        const std::uint32_t merged = merge_of(left)->merged;
        Symbol& l = syms[left];
        const std::uint32_t right = l.next;
        pairs.set(right, std::nullopt);
        l.id = merged;
        l.next = syms[right].next;
        if (l.next != NO_SYMBOL) syms[l.next].prev = left;
        refresh(left);
        if (l.prev != NO_SYMBOL) refresh(l.prev);
    }

    std::uint32_t offset = 0;  // in the mapped text, of symbol k's first byte
    for (std::uint32_t k = 0; k != NO_SYMBOL; k = syms[k].next) {
        const std::size_t end = syms[k].next == NO_SYMBOL ? piece.size() : syms[k].next;
        std::uint32_t length = 0;
        for (std::size_t b = k; b < end; ++b)
            length += static_cast<std::uint32_t>(ix.byte_mapped[static_cast<unsigned char>(piece[b])].size());
        const std::string_view text = std::string_view(mapped).substr(offset, length);
        offset += length;
        if (auto it = tok.token_to_id.find(text); it != tok.token_to_id.end()) {
            out.push_back(it->second);
            continue;
        }
        for (unsigned char b : text)
            if (ix.byte_token_id[b] != NO_TOKEN) out.push_back(ix.byte_token_id[b]);
    }
}

const TokenizerIndex& index_of(const Tokenizer& tok, std::shared_ptr<const TokenizerIndex>& temp) {
    if (tok.index) return *tok.index;
    temp = std::make_shared<const TokenizerIndex>(tok);
    return *temp;
}

void encode_text_into(const Tokenizer& tok, const TokenizerIndex& ix, std::string_view text,
                      std::vector<std::uint32_t>& out) {
    if (tok.is_sentencepiece) {
        encode_sentencepiece(tok, ix, text, out);
        return;
    }
    BpeScratch scratch;
    bpe_pre_split(text, [&](std::string_view piece) { encode_bpe_piece(tok, ix, piece, out, scratch); });
}

}  // namespace

std::vector<std::uint32_t> encode_text(const Tokenizer& tok, std::string_view text) {
    std::shared_ptr<const TokenizerIndex> temp;
    const TokenizerIndex& ix = index_of(tok, temp);
    std::vector<std::uint32_t> out;
    encode_text_into(tok, ix, text, out);
    return out;
}

std::vector<std::uint32_t> encode_with_specials(const Tokenizer& tok, std::string_view text) {
    std::shared_ptr<const TokenizerIndex> temp;
    const TokenizerIndex& ix = index_of(tok, temp);
    std::vector<std::uint32_t> out;
    const auto any = [](std::size_t) { return true; };
    std::size_t pos = 0, pending = 0;
    while (pos < text.size()) {
        if (!ix.special_first[static_cast<unsigned char>(text[pos])]) {
            pos += std::min(char_len(text, pos), text.size() - pos);
            continue;
        }
        auto [len, id] = ix.specials.longest_match(text, pos, any);
        if (len > 0) {
            if (pending < pos) encode_text_into(tok, ix, text.substr(pending, pos - pending), out);
            out.push_back(id);
            pos += len;
            pending = pos;
        } else {
            pos += std::min(char_len(text, pos), text.size() - pos);
        }
    }
    if (pending < text.size()) encode_text_into(tok, ix, text.substr(pending), out);
    return out;
}

}  // namespace velmor
