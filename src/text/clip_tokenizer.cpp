#include "text/clip_tokenizer.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

#include "core/json.h"
#include "core/mapped_file.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "text/byte_unicode.h"

namespace velmor {
namespace {

constexpr std::string_view kStartOfText = "<|startoftext|>";
constexpr std::string_view kEndOfText = "<|endoftext|>";
constexpr std::string_view kWordEnd = "</w>";
// Ids from the prompt stop once the list (start id included) holds this many.
constexpr std::size_t kTextIdLimit = kClipContextLength - 1;

// The whole file as text; an unreadable file or one that is not UTF-8 is an
// error whose message is the cause alone (callers add what was being read).
Result<std::string> read_utf8_file(const std::string& path) {
    auto map = MappedFile::open(path);
    if (!map) return fail(std::move(map.error().error));
    const auto bytes = (*map)->bytes();
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!utf8_valid(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Status read_vocabulary(const std::string& path, ClipTokenizer& tok) {
    auto text = read_utf8_file(path);
    if (!text) return fail(std::move(text.error()).context("cannot read CLIP vocabulary " + path));
    auto parsed = json_read(*text, [&](JsonReader& r) {
        r.read_map("a map", [&](JsonReader& entry, std::string key) {
            const std::uint32_t id = entry.read_u32("u32");
            tok.vocab.insert_or_assign(std::move(key), id);  // the last value of a repeated text wins
        });
    });
    if (!parsed) {
        JsonError e = parsed.error();
        e.path.clear();  // the vocabulary's errors are reported by position only
        return fail(Error(e.text()).context("invalid CLIP vocabulary " + path));
    }
    if (tok.vocab.empty()) return fail("CLIP vocabulary is empty");
    auto start = tok.vocab.find(kStartOfText);
    if (start == tok.vocab.end()) return fail("CLIP vocabulary is missing <|startoftext|>");
    auto end = tok.vocab.find(kEndOfText);
    if (end == tok.vocab.end()) return fail("CLIP vocabulary is missing <|endoftext|>");
    tok.start_of_text_id = start->second;
    tok.end_of_text_id = end->second;
    return {};
}

Status read_merges(const std::string& path, ClipTokenizer& tok) {
    auto text = read_utf8_file(path);
    if (!text) return fail(std::move(text.error()).context("cannot read CLIP merges " + path));
    constexpr std::uint64_t kMaxMerges = std::uint64_t{1} << 32;
    std::uint64_t stored = 0;
    std::string_view rest = *text;
    // Only a leading "#version" line is a header: published merge tables hold
    // real pairs whose left part is "#" (such as "# #</w>").
    bool first = true;
    while (true) {
        const std::size_t nl = rest.find('\n');
        const std::string_view raw = rest.substr(0, nl);
        const std::string_view line = trim_white_space(raw);
        const bool header = first && line.starts_with("#version");
        first = false;
        if (!line.empty() && !header) {
            const std::vector<std::string_view> parts = split_white_space(line);
            if (parts.size() > 2) return fail("invalid CLIP merge line: " + std::string(line));
            if (parts.size() == 2) {
                if (stored == kMaxMerges) return fail("too many CLIP merges");
                auto [it, inserted] = tok.merge_ranks.try_emplace(
                    ClipMergePair{std::string(parts[0]), std::string(parts[1])},
                    static_cast<std::uint32_t>(stored));
                if (!inserted)
                    return fail("duplicate CLIP merge pair: " + std::string(parts[0]) + " " + std::string(parts[1]));
                ++stored;
            }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (stored == 0) return fail("CLIP merge table is empty");
    return {};
}

bool starts_with_at(std::string_view text, std::size_t at, std::string_view what) {
    return text.substr(at).starts_with(what);
}

// The end of the contraction word starting with the apostrophe at `at`, or 0.
std::size_t contraction_end(std::string_view text, std::size_t at) {
    for (std::string_view tail : {"re", "ve", "ll"}) {
        if (starts_with_at(text, at + 1, tail)) return at + 1 + tail.size();
    }
    if (at + 1 < text.size()) {
        const char c = text[at + 1];
        if (c == 's' || c == 't' || c == 'm' || c == 'd') return at + 2;
    }
    return 0;
}

// A well-formed text (the callers make it so).
char32_t char_at(std::string_view text, std::size_t at, std::size_t& next) {
    next = at;
    return utf8_next(text, next);
}

// Splits the cleaned, lower-cased text into words, calling `emit` for each in
// order until it returns false.
template <class Emit>
void for_each_word(std::string_view text, Emit&& emit) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (starts_with_at(text, i, kStartOfText) || starts_with_at(text, i, kEndOfText)) {
            const std::size_t len = starts_with_at(text, i, kStartOfText) ? kStartOfText.size() : kEndOfText.size();
            if (!emit(text.substr(i, len))) return;
            i += len;
            continue;
        }
        std::size_t next = 0;
        const char32_t c = char_at(text, i, next);
        if (is_white_space(c)) {
            i = next;
            continue;
        }
        if (c == U'\'') {
            if (const std::size_t end = contraction_end(text, i)) {
                if (!emit(text.substr(i, end - i))) return;
                i = end;
                continue;
            }
        }
        if (is_alphabetic(c)) {
            std::size_t end = next;
            while (end < text.size()) {
                std::size_t after = 0;
                if (!is_alphabetic(char_at(text, end, after))) break;
                end = after;
            }
            if (!emit(text.substr(i, end - i))) return;
            i = end;
            continue;
        }
        if (is_numeric(c)) {
            if (!emit(text.substr(i, next - i))) return;
            i = next;
            continue;
        }
        std::size_t end = next;
        while (end < text.size()) {
            std::size_t after = 0;
            const char32_t d = char_at(text, end, after);
            if (is_white_space(d) || is_alphabetic(d) || is_numeric(d)) break;
            end = after;
        }
        if (!emit(text.substr(i, end - i))) return;
        i = end;
    }
}

std::string clean_prompt(std::string_view prompt) {
    std::string repaired;
    if (!utf8_valid(prompt)) {
        repaired = utf8_lossy(prompt);
        prompt = repaired;
    }
    std::string joined;
    joined.reserve(prompt.size());
    for (std::string_view part : split_white_space(prompt)) {
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    return to_lower_full(joined);
}

// Applies the merges to one word and calls `emit` with each final symbol.
//
// Each pass merges every non-overlapping occurrence of the lowest-ranked
// adjacent pair, leftmost first. Instead of rescanning the whole word on every
// pass, pairs wait in a heap ordered by (rank, position); a pass takes all
// entries of the lowest rank at once, drops those that no longer describe a
// current pair, and merges the rest from left to right. Only the pairs next to
// a merge are looked up again, so a long word costs n log n rather than n^2.
template <class Emit>
void bpe_word(const ClipTokenizer& tok, std::string_view word, Emit&& emit) {
    // The word in the byte alphabet, with the word-end marker; every symbol is
    // a contiguous range of it.
    std::string spelled;
    spelled.reserve(word.size() * 2 + kWordEnd.size());
    std::vector<std::size_t> begins;
    begins.reserve(word.size() + 1);
    for (unsigned char b : word) {
        begins.push_back(spelled.size());
        spelled += tok.byte_encoder[b];
    }
    spelled += kWordEnd;
    const std::size_t n = begins.size();
    if (n == 0) return;

    struct Symbol {
        std::size_t begin, end;
        std::size_t prev, next;  // kNone at the ends
        bool alive;
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Symbol> syms(n);
    for (std::size_t k = 0; k < n; ++k) {
        syms[k] = {begins[k], k + 1 < n ? begins[k + 1] : spelled.size(), k == 0 ? kNone : k - 1,
                   k + 1 < n ? k + 1 : kNone, true};
    }
    const std::string_view sv = spelled;
    auto text_of = [&](std::size_t k) { return sv.substr(syms[k].begin, syms[k].end - syms[k].begin); };
    auto pair_rank = [&](std::size_t k) -> const std::uint32_t* {
        if (k == kNone || !syms[k].alive || syms[k].next == kNone) return nullptr;
        return tok.rank(text_of(k), text_of(syms[k].next));
    };

    using Entry = std::pair<std::uint32_t, std::size_t>;  // (rank, left symbol)
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    auto offer = [&](std::size_t k) {
        if (const std::uint32_t* r = pair_rank(k)) heap.push({*r, k});
    };
    for (std::size_t k = 0; k + 1 < n; ++k) offer(k);

    std::size_t live = n;
    std::vector<std::size_t> candidates, merged;
    while (live > 1 && !heap.empty()) {
        const std::uint32_t rank = heap.top().first;
        candidates.clear();
        while (!heap.empty() && heap.top().first == rank) {
            candidates.push_back(heap.top().second);
            heap.pop();
        }
        // Entries come off the heap in increasing position already; equal
        // entries (a pair offered from both of its sides) collapse here.
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        merged.clear();
        for (std::size_t k : candidates) {
            const std::uint32_t* r = pair_rank(k);
            if (!r || *r != rank) continue;  // stale, or absorbed by a merge to its left in this pass
            const std::size_t right = syms[k].next;
            syms[k].end = syms[right].end;
            syms[k].next = syms[right].next;
            if (syms[right].next != kNone) syms[syms[right].next].prev = k;
            syms[right].alive = false;
            --live;
            merged.push_back(k);
        }
        // Pairs formed by this pass wait for the next one, as a pass decides
        // on the symbols it started with.
        for (std::size_t k : merged) {
            if (!syms[k].alive) continue;
            offer(syms[k].prev);
            offer(k);
        }
    }
    for (std::size_t k = 0; k != kNone; k = syms[k].next) {
        if (!emit(text_of(k))) return;
    }
}

}  // namespace

Result<ClipTokenizer> build_clip_tokenizer(const std::string& vocab_path, const std::string& merges_path) {
    ClipTokenizer tok;
    if (auto s = read_vocabulary(vocab_path, tok); !s) return fail(std::move(s.error()));
    if (auto s = read_merges(merges_path, tok); !s) return fail(std::move(s.error()));
    const ByteAlphabet& alphabet = byte_to_unicode();
    tok.byte_encoder = alphabet.byte_encoder_utf8;
    return tok;
}

std::vector<std::string> clip_words(std::string_view prompt) {
    std::vector<std::string> words;
    for_each_word(clean_prompt(prompt), [&](std::string_view w) {
        words.emplace_back(w);
        return true;
    });
    return words;
}

std::vector<std::string> clip_bpe_word(const ClipTokenizer& tok, std::string_view word) {
    std::vector<std::string> symbols;
    bpe_word(tok, word, [&](std::string_view s) {
        symbols.emplace_back(s);
        return true;
    });
    return symbols;
}

std::array<std::uint32_t, kClipContextLength> clip_encode(const ClipTokenizer& tok, std::string_view prompt) {
    std::array<std::uint32_t, kClipContextLength> ids;
    std::size_t count = 0;
    ids[count++] = tok.start_of_text_id;
    const std::string cleaned = clean_prompt(prompt);
    for_each_word(cleaned, [&](std::string_view word) {
        bpe_word(tok, word, [&](std::string_view symbol) {
            auto it = tok.vocab.find(symbol);
            ids[count++] = it == tok.vocab.end() ? tok.end_of_text_id : it->second;
            return count < kTextIdLimit;
        });
        return count < kTextIdLimit;
    });
    while (count < kClipContextLength) ids[count++] = tok.end_of_text_id;
    return ids;
}

}  // namespace velmor
