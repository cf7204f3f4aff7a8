/*
 * Turns text into token ids the slow, literal way, as a reference for the fast encoders.
 * encode_with_specials scans for special tokens and sends each stretch of text between them to
 * encode_text. encode_text reads the tokenizer's is_sentencepiece flag and picks one of two paths.
 * The sentencepiece path does a greedy longest match over characters, with byte fallback. The bpe
 * path pre-splits the text, maps its bytes, then merges pairs by rank. The Tokenizer is only read.
 */
#pragma once
// The encoders written the plain way, straight from their definitions: scan
// every special token of the group at each position, try every length from the
// longest down, rescan every adjacent pair after each merge. Slow, and the
// reference the fast encoders are compared with.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include "core/utf8.h"
#include "text/tokenizer.h"

namespace velmor::test::oracle {

// Splits into UTF-8 sequences; a byte that starts no valid sequence becomes a one-byte entry, so
// the loop always advances.
inline std::vector<std::string> chars_of(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) n = 1;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Formats the byte-fallback name, uppercase two-digit hex: 0x0A gives "<0x0A>".
inline std::string byte_token(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    return buf;
}

// Returns a pointer into the tokenizer's map, or null when the text has no id.
inline const std::uint32_t* find(const Tokenizer& tok, const std::string& text) {
    auto it = tok.token_to_id.find(text);
    return it == tok.token_to_id.end() ? nullptr : &it->second;
}

// Spaces are replaced before splitting, so max_token_len and every match count characters of the
// rewritten text.
inline void sentencepiece(const Tokenizer& tok, std::string_view text, std::vector<std::uint32_t>& out) {
    std::string s;
    for (char c : text) {
        if (c == ' ') s += "\xE2\x96\x81";
        else s += c;
    }
    const auto chars = chars_of(s);
    const std::size_t n = chars.size();
    std::size_t e = 0;
    while (e < n) {
        // If max_token_len is 0, f is 0 and no length is tried, so every character goes to byte
        // fallback.
        const std::size_t f = std::min<std::uint64_t>(n - e, tok.max_token_len);
        bool matched = false;
        for (std::size_t len = f; len >= 1; --len) {
            std::string cand;
            for (std::size_t k = 0; k < len; ++k) cand += chars[e + k];
            if (auto id = find(tok, cand)) {
                out.push_back(*id);
                e += len;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // Each byte of the unmatched character gives its byte token, else unk_id, else nothing: a
        // 3-byte character with no byte tokens and an unk gives three unk ids.
        for (unsigned char b : chars[e]) {
            if (auto id = find(tok, byte_token(b))) out.push_back(*id);
            else if (tok.unk_id != NO_TOKEN) out.push_back(tok.unk_id);
        }
        ++e;
    }
}

inline bool letter(char32_t c) {
    // Below 0xAA only ASCII letters count; from 0xAA on, ICU's Alphabetic property decides.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC));
}

inline std::vector<std::string> pre_split(std::string_view text) {
    std::vector<char32_t> cps;
    std::vector<std::string> raw = chars_of(text);
    for (const auto& c : raw) {
        std::size_t i = 0;
        // Invalid bytes classify as U+FFFD, but the piece keeps their raw bytes.
        cps.push_back(utf8_sequence_length(c, 0) ? utf8_next(c, i) : 0xFFFD);
    }
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < cps.size()) {
        std::size_t j = i + 1;
        // Runs of letters, runs of digits, and one space joined to the letters after it; anything
        // else is a one-character piece. Example: "a1 bc!" gives "a", "1", " bc", "!".
        if (letter(cps[i])) {
            while (j < cps.size() && letter(cps[j])) ++j;
        } else if (cps[i] >= '0' && cps[i] <= '9') {
            while (j < cps.size() && cps[j] >= '0' && cps[j] <= '9') ++j;
        } else if (cps[i] == ' ' && j < cps.size() && letter(cps[j])) {
            while (j < cps.size() && letter(cps[j])) ++j;
        }
        std::string piece;
        for (std::size_t k = i; k < j; ++k) piece += raw[k];
        pieces.push_back(piece);
        i = j;
    }
    return pieces;
}

inline void bpe(const Tokenizer& tok, std::string_view text, std::vector<std::uint32_t>& out) {
    for (const std::string& piece : pre_split(text)) {
        std::string mapped;
        for (unsigned char b : piece) utf8_append(mapped, tok.byte_encoder[b]);
        // A whole piece found in the vocabulary skips merging.
        if (auto id = find(tok, mapped)) {
            out.push_back(*id);
            continue;
        }
        std::vector<std::string> syms = chars_of(mapped);
        while (syms.size() >= 2) {
            std::size_t best = 0;
            std::uint32_t best_rank = 0;
            bool found = false;
            for (std::size_t k = 0; k + 1 < syms.size(); ++k) {
                auto it = tok.merge_ranks.find({syms[k], syms[k + 1]});
                if (it == tok.merge_ranks.end()) continue;
                // Strict < keeps the leftmost pair among equal ranks; one merge per pass, then
                // every pair is rescanned.
                if (!found || it->second < best_rank) {
                    found = true;
                    best = k;
                    best_rank = it->second;
                }
            }
            if (!found) break;
            syms[best] += syms[best + 1];
            syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
        for (const auto& s : syms) {
            if (auto id = find(tok, s)) {
                out.push_back(*id);
                continue;
            }
            // Fallback uses the bytes of the mapped symbol; bytes without a byte token are
            // dropped.
            for (unsigned char b : s)
                if (auto id = find(tok, byte_token(b))) out.push_back(*id);
        }
    }
}

inline std::vector<std::uint32_t> encode_text(const Tokenizer& tok, std::string_view text) {
    std::vector<std::uint32_t> out;
    if (tok.is_sentencepiece) sentencepiece(tok, text, out);
    else bpe(tok, text, out);
    return out;
}

inline std::vector<std::uint32_t> encode_with_specials(const Tokenizer& tok, std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t pos = 0, pending = 0;
    while (pos < text.size()) {
        // Only specials starting with this byte are tried, and the first match in the group's
        // order wins.
        const auto& group = tok.specials_by_first_byte[static_cast<unsigned char>(text[pos])];
        const SpecialToken* hit = nullptr;
        for (const auto& s : group) {
            // The size check keeps the compared span inside the text.
            if (s.text.size() <= text.size() - pos && text.compare(pos, s.text.size(), s.text) == 0) {
                hit = &s;
                break;
            }
        }
        if (hit) {
            if (pending < pos) {
                auto part = oracle::encode_text(tok, text.substr(pending, pos - pending));
                out.insert(out.end(), part.begin(), part.end());
            }
            out.push_back(hit->id);
            pos += hit->text.size();
            pending = pos;
        } else {
            // Stepping a whole UTF-8 sequence keeps specials from matching inside a multibyte
            // character.
            std::size_t n = utf8_sequence_length(text, pos);
            pos += n ? n : 1;
        }
    }
    if (pending < text.size()) {
        auto part = oracle::encode_text(tok, text.substr(pending));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace velmor::test::oracle
