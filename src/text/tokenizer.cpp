// Building the tokenizer from GGUF metadata, and decoding ids back to bytes.
#include "text/tokenizer.h"

#include <algorithm>

#include "core/utf8.h"
#include "text/byte_unicode.h"

namespace velmor {

namespace {

// U32, or I32 by its bit pattern (so -1 reads as NO_TOKEN).
std::uint32_t u32_or_i32(const GgufValue* v) {
    // A missing key, or a value that is neither U32 nor I32, reads as NO_TOKEN; the std::min calls
    // below then treat it as absent, since NO_TOKEN is the largest u32.
    if (!v) return NO_TOKEN;
    if (auto p = v->get<std::uint32_t>()) return *p;
    if (auto p = v->get<std::int32_t>()) return static_cast<std::uint32_t>(*p);
    return NO_TOKEN;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts 1 and a
// stray lead or ASCII byte counts 1 each.
std::uint64_t char_count(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

bool starts_with_bar_shape(std::string_view t) {
    // "<|" ... "|>", where the two may share the middle "|" of a 3-byte text.
    return t.size() >= 3 && t.starts_with("<|") && t.ends_with("|>");
}

}  // namespace

std::vector<std::string> gguf_strings(const GgufValue::Array& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    // Every element keeps its position, so the index of a text in the result stays its token id.
    for (std::size_t i = 0; i < values.size(); ++i) out.emplace_back(values.string_at(i).value_or(""));
    return out;
}

std::optional<Tokenizer> build_tokenizer(const GgufFile& file) {
    const GgufValue* tokens_value = file.find("tokenizer.ggml.tokens");
    if (!tokens_value || !tokens_value->as_array()) return std::nullopt;

    Tokenizer tok;
    tok.tokens = gguf_strings(*tokens_value->as_array());
    const std::size_t n_tokens = tok.tokens.size();
    // A list of exactly NO_TOKEN entries is allowed: its highest id is 0xFFFFFFFE, so no id
    // collides with NO_TOKEN.
    if (n_tokens > NO_TOKEN) fatal("token list of " + std::to_string(n_tokens) + " entries exceeds the id range");

    tok.token_to_id.reserve(n_tokens);
    // Ids are written in ascending order, so a later duplicate text overwrites an earlier one.
    for (std::size_t i = 0; i < n_tokens; ++i) tok.token_to_id[tok.tokens[i]] = static_cast<std::uint32_t>(i);

    if (const GgufValue* merges = file.find("tokenizer.ggml.merges"); merges && merges->as_array()) {
        const auto& elems = *merges->as_array();
        tok.merge_ranks.reserve(elems.size());
        // The rank is the element's index, skipped elements included, so ranks may have gaps. A
        // pair listed twice keeps the later, larger rank. The split is at the first space: "a b c"
        // gives ("a", "b c").
        for (std::size_t r = 0; r < elems.size(); ++r) {
            const std::optional<std::string_view> s = elems.string_at(r);
            if (!s) continue;
            const std::size_t sp = s->find(' ');
            if (sp == std::string_view::npos) continue;
            // A rank past the u32 range cannot be stored; such a table would
            // hold more than four billion merges.
            if (r > 0xFFFFFFFFull) fatal("merge table exceeds the rank range");
            tok.merge_ranks[{std::string(s->substr(0, sp)), std::string(s->substr(sp + 1))}] = static_cast<std::uint32_t>(r);
        }
    }

    const ByteAlphabet& alphabet = byte_to_unicode();
    tok.byte_encoder = alphabet.byte_encoder;
    tok.byte_decoder.insert(alphabet.byte_decoder.begin(), alphabet.byte_decoder.end());

    std::string_view model_name;
    if (const GgufValue* m = file.find("tokenizer.ggml.model"); m && m->as_string()) model_name = *m->as_string();
    // A name without either word falls back to looking for any token starting with U+2581 (bytes
    // E2 96 81).
    if (model_name.find("llama") != std::string_view::npos ||
        model_name.find("sentencepiece") != std::string_view::npos) {
        tok.is_sentencepiece = true;
    } else {
        tok.is_sentencepiece = std::any_of(tok.tokens.begin(), tok.tokens.end(),
                                           [](const std::string& t) { return t.starts_with("\xE2\x96\x81"); });
    }

    // The maximum is in characters, not bytes. A vocabulary whose texts are all empty leaves 0, a
    // case encode_sentencepiece checks for.
    if (n_tokens == 0) {
        tok.max_token_len = 1;
    } else {
        tok.max_token_len = 0;
        for (const auto& t : tok.tokens) tok.max_token_len = std::max(tok.max_token_len, char_count(t));
    }

    const auto lookup = [&](std::string_view text) -> std::uint32_t {
        if (tok.token_to_id.empty()) return NO_TOKEN;
        auto it = tok.token_to_id.find(text);
        return it == tok.token_to_id.end() ? NO_TOKEN : it->second;
    };

    // The lowest present candidate wins. For example, "<s>" at id 1 and a metadata id of 2 give 1,
    // and a metadata value of -1 counts as absent.
    tok.bos_id = std::min({lookup("<|endoftext|>"), lookup("<s>"), u32_or_i32(file.find("tokenizer.ggml.bos_token_id"))});
    tok.unk_id = std::min(lookup("<unk>"), u32_or_i32(file.find("tokenizer.ggml.unknown_token_id")));

    tok.im_end_id = lookup("<|im_end|>");
    tok.im_start_id = lookup("<|im_start|>");
    tok.end_id = lookup("<|end|>");
    tok.return_id = lookup("<|return|>");
    tok.start_id = lookup("<|start|>");
    tok.channel_id = lookup("<|channel|>");
    tok.message_id = lookup("<|message|>");

    tok.eos_id = tok.bos_id;
    // The candidates are tried in this order, so a vocabulary with both "<|im_end|>" and "</s>"
    // takes "<|im_end|>". With none present, eos stays equal to bos.
    for (std::uint32_t candidate : {tok.return_id, tok.end_id, tok.im_end_id, lookup("</s>")}) {
        if (candidate != NO_TOKEN) {
            tok.eos_id = candidate;
            break;
        }
    }

    if (const GgufValue* t = file.find("tokenizer.chat_template"); t && t->as_string()) tok.chat_template = *t->as_string();
    // bos_id may be NO_TOKEN or a metadata id past the list, hence the bound checks before
    // indexing tokens.
    if (tok.bos_id < n_tokens) tok.bos_text = tok.tokens[tok.bos_id];
    if (tok.eos_id < n_tokens) tok.eos_text = tok.tokens[tok.eos_id];
    tok.add_bos = tok.is_sentencepiece;
    // The default is kept unless the key holds a bool.
    if (const GgufValue* b = file.find("tokenizer.ggml.add_bos_token"); b && b->get<bool>()) tok.add_bos = *b->get<bool>();

    std::vector<SpecialToken> specials;
    if (const GgufValue* types = file.find("tokenizer.ggml.token_type"); types && types->as_array()) {
        const auto& elems = *types->as_array();
        // Type entries past the token list are ignored so that j always indexes tokens; elements
        // that are neither U32 nor I32 are skipped.
        const std::size_t n = std::min(elems.size(), n_tokens);
        for (std::size_t j = 0; j < n; ++j) {
            const std::optional<std::uint32_t> u = elems.get<std::uint32_t>(j);
            const std::optional<std::int32_t> s = elems.get<std::int32_t>(j);
            if (!u && !s) continue;
            const std::int64_t kind = u ? static_cast<std::int64_t>(*u) : static_cast<std::int64_t>(*s);
            if ((kind == 3 || kind == 4) && !tok.tokens[j].empty())
                specials.push_back({tok.tokens[j], static_cast<std::uint32_t>(j)});
        }
    }
    // Used only when the type array is missing or marks nothing.
    if (specials.empty()) {
        for (const auto& [text, id] : tok.token_to_id)
            if (starts_with_bar_shape(text)) specials.push_back({text, id});
        // The map's order is arbitrary; sort by id so the groups come out the
        // same on every run (their texts are distinct, so nothing depends on it).
        std::sort(specials.begin(), specials.end(),
                  [](const SpecialToken& a, const SpecialToken& b) { return a.id < b.id; });
    }
    // Every text here is non-empty (the type path checks it and the bar shape needs 3 bytes), so
    // text[0] exists.
    for (auto& s : specials) tok.specials_by_first_byte[static_cast<unsigned char>(s.text[0])].push_back(std::move(s));
    for (auto& group : tok.specials_by_first_byte) {
        // Both paths list specials in ascending id order, so equal lengths stay ordered by id
        // within a group.
        std::stable_sort(group.begin(), group.end(), [](const SpecialToken& a, const SpecialToken& b) {
            return a.text.size() > b.text.size();
        });
    }

    // Must come after every field above is set, because the index is derived from them and is not
    // updated later.
    tok.refresh_index();
    return tok;
}

bool is_special_token(const Tokenizer& tok, std::uint32_t id) {
    if (id >= tok.tokens.size()) return false;
    const std::string& t = tok.tokens[id];
    return starts_with_bar_shape(t) || t == "<unk>" || t == "<s>" || t == "</s>";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<0x" [+] hex-digits ">" with a value of at most 255.
std::optional<std::uint8_t> byte_token_value(std::string_view t) {
    // The shortest accepted text is "<0xA>" (5 bytes). The digits are the part between "<0x" and
    // ">".
    if (t.size() < 5 || !t.starts_with("<0x") || !t.ends_with(">")) return std::nullopt;
    std::string_view digits = t.substr(3, t.size() - 4);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
        // The check runs after each digit, so a long digit string cannot overflow: "<0x100>" stops
        // at 256, while leading zeros pass, "<0x00FF>" giving 255.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string decode_token(const Tokenizer& tok, std::uint32_t id) {
    if (id >= tok.tokens.size() || is_special_token(tok, id)) return {};
    const std::string& t = tok.tokens[id];
    // A byte token yields one raw byte, which may be part of a UTF-8 sequence that later tokens
    // complete.
    if (auto b = byte_token_value(t)) return std::string(1, static_cast<char>(*b));
    std::string out;
    // Each U+2581 becomes a space and every other byte is copied as is; a leading space is kept.
    if (tok.is_sentencepiece) {
        out.reserve(t.size());
        for (std::size_t i = 0; i < t.size();) {
            if (t.compare(i, 3, "\xE2\x96\x81") == 0) {
                out += ' ';
                i += 3;
            } else {
                out += t[i++];
            }
        }
        return out;
    }
    // Byte-level vocabularies map each alphabet character back to its byte, and characters outside
    // the alphabet are dropped.
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t n = utf8_sequence_length(t, i);
        if (n == 0) {  // not a character at all, so not in the alphabet
            ++i;
            continue;
        }
        const char32_t c = utf8_next(t, i);
        auto it = tok.byte_decoder.find(c);
        if (it != tok.byte_decoder.end()) out += static_cast<char>(it->second);
    }
    return out;
}

std::string decode_tokens(const Tokenizer& tok, const std::vector<std::uint32_t>& ids) {
    std::string bytes;
    // The bytes of all ids are joined before utf8_lossy, so a character split over several byte
    // tokens is rebuilt rather than replaced piece by piece.
    for (std::uint32_t id : ids) bytes += decode_token(tok, id);
    return utf8_lossy(bytes);
}

}  // namespace velmor
