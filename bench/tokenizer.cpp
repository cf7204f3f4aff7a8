// Encoding throughput of the language-model tokenizer (bytes per second as
// MB/s), on English-like text with a byte-level BPE and a SentencePiece
// vocabulary, plus the two worst cases the encoders are built for: a 1 MB run
// of letters without a space, and 100,000 special tokens in a row.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "text/byte_unicode.h"
#include "text/tokenizer.h"

namespace velmor {
namespace {

// The words that the generated text draws from and that both vocabularies are built from, so every
// word in the text has tokens for it in each vocabulary.
const char* kWords[] = {
    "the", "of", "and", "to", "in", "is", "was", "that", "for", "it", "with", "as", "his", "on", "be", "at",
    "by", "this", "had", "not", "are", "but", "from", "or", "have", "an", "they", "which", "one", "you",
    "were", "her", "all", "she", "there", "would", "their", "we", "him", "been", "has", "when", "who",
    "will", "more", "no", "if", "out", "so", "said", "what", "up", "its", "about", "into", "than", "them",
    "can", "only", "other", "new", "some", "could", "time", "these", "two", "may", "then", "do", "first",
    "any", "my", "now", "such", "like", "our", "over", "man", "me", "even", "most", "made", "after",
    "also", "did", "many", "before", "must", "through", "back", "years", "where", "much", "your", "way",
    "well", "down", "should", "because", "each", "just", "those", "people", "how", "too", "little",
    "state", "good", "very", "make", "world", "still", "own", "see", "men", "work", "long", "get", "here",
    "between", "both", "life", "being", "under", "never", "day", "same", "another", "know", "while",
    "last", "might", "us", "great", "old", "year", "off", "come", "since", "against", "go", "came",
    "right", "used", "take", "three", "language", "model", "tokenizer", "encoding", "throughput",
    "inference", "quantised", "transformer", "attention", "generation", "sampling", "benchmark",
};
// Appended after about one word in seven; after the newline the next word starts a line with no
// space, and the entries with a leading space bring that space into the text.
const char* kPunct[] = {",", ".", ";", "!", "?", "'s", "\n", " 1984", " 42"};

// A fixed seed (42), so every benchmark and every run encodes the same text; words are joined by
// one space, except right after a newline.
std::string english_text(std::size_t bytes) {
    std::mt19937 rng(42);
    std::string s;
    const std::size_t nw = std::size(kWords);
    while (s.size() < bytes) {
        if (!s.empty() && s.back() != '\n') s += ' ';
        s += kWords[rng() % nw];
        // One draw decides whether punctuation follows (one chance in seven), and a second draw
        // picks which punctuation.
        if (rng() % 7 == 0) s += kPunct[rng() % std::size(kPunct)];
    }
    // The loop can overshoot by up to one word; cutting back gives exactly `bytes` bytes, so the
    // last word may be cut partway.
    s.resize(bytes);
    return s;
}

// A vocabulary list goes into the file's metadata as one GGUF array of strings.
GgufValue strings(const std::vector<std::string>& v) {
    GgufValue::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return GgufValue(std::move(a));
}

// Rewrites each raw byte as its character in the byte-level alphabet; a mapped character may span
// more than one byte, which is why the words are split by UTF-8 sequence length below.
std::string mapped(const std::string& text) {
    std::string out;
    for (unsigned char b : text) out += byte_to_unicode().byte_encoder_utf8[b];
    return out;
}

// A byte-level vocabulary whose merges build every word (and its space-led
// form) letter by letter; half the words are whole tokens, so both the direct
// look-up and the merge loop are exercised.
Tokenizer bpe_tokenizer() {
    std::vector<std::string> tokens, merges;
    // A token for each of the 256 bytes comes first, so any text can be encoded even where no
    // merge applies.
    for (int b = 0; b < 256; ++b) tokens.push_back(byte_to_unicode().byte_encoder_utf8[b]);
    std::size_t i = 0;
    for (const char* w : kWords) {
        // Each word goes in two forms, bare and space-led, since in the text every word except a
        // line's first follows a space.
        for (const std::string& form : {std::string(w), " " + std::string(w)}) {
            const std::string m = mapped(form);
            std::vector<std::string> chars;
            for (std::size_t k = 0; k < m.size();) {
                const std::size_t n = utf8_sequence_length(m, k);
                chars.push_back(m.substr(k, n));
                k += n;
            }
            std::string prefix = chars[0];
            // The merges extend the prefix by one character at a time: for "the" they are "t h"
            // then "th e", and the tokens added are "th" and, only when i is even, "the".
            for (std::size_t k = 1; k < chars.size(); ++k) {
                merges.push_back(prefix + " " + chars[k]);
                prefix += chars[k];
                if (k + 1 < chars.size() || i % 2 == 0) tokens.push_back(prefix);
            }
        }
        ++i;
    }
    // The three special names go last; BM_RepeatedSpecials encodes a long run of the last one.
    tokens.push_back("<|endoftext|>");
    tokens.push_back("<|im_start|>");
    tokens.push_back("<|im_end|>");
    GgufFile f;
    f.metadata["tokenizer.ggml.tokens"] = strings(tokens);
    f.metadata["tokenizer.ggml.merges"] = strings(merges);
    // The model name "gpt2" selects the byte-level BPE; the SentencePiece vocabulary below uses
    // "llama" and has no merges.
    f.metadata["tokenizer.ggml.model"] = GgufValue(std::string("gpt2"));
    return *build_tokenizer(f);
}

Tokenizer sentencepiece_tokenizer() {
    // Three leading names, then a <0xNN> token for each of the 256 bytes, then every prefix of
    // every word, both bare and behind a fixed three-byte lead.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        tokens.push_back(buf);
    }
    for (const char* w : kWords) {
        const std::string word(w);
        // Every prefix of a word is added: "the" adds "t", "th" and "the" in each of the two
        // forms, six tokens in all.
        for (std::size_t k = 1; k <= word.size(); ++k) {
            tokens.push_back(word.substr(0, k));
            tokens.push_back("\xE2\x96\x81" + word.substr(0, k));
        }
    }
    GgufFile f;
    f.metadata["tokenizer.ggml.tokens"] = strings(tokens);
    f.metadata["tokenizer.ggml.model"] = GgufValue(std::string("llama"));
    return *build_tokenizer(f);
}

// MB/s is computed from the bytes of `text` times the number of iterations; the tokens counter
// holds the length of the last encoding, and DoNotOptimize keeps the encoding from being dropped.
void run(benchmark::State& state, const Tokenizer& tok, const std::string& text, bool specials) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto ids = specials ? encode_with_specials(tok, text) : encode_text(tok, text);
        n = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(n);
}

void BM_BpeEnglish(benchmark::State& state) {
    // The statics build the tokenizer and the text once, on the first call, before the timed loop
    // begins.
    static const Tokenizer tok = bpe_tokenizer();
    static const std::string text = english_text(1 << 20);
    // The English text never contains "<|", so the specials pass finds nothing here, yet its scan
    // still counts toward the time.
    run(state, tok, text, true);
}
void BM_SentencePieceEnglish(benchmark::State& state) {
    static const Tokenizer tok = sentencepiece_tokenizer();
    static const std::string text = english_text(1 << 20);
    run(state, tok, text, true);
}
void BM_BpeLettersWithoutSpaces(benchmark::State& state) {
    static const Tokenizer tok = bpe_tokenizer();
    static const std::string text = [] {
        // Keeps the lowercase letters of 2 MiB of generated text, dropping spaces, punctuation and
        // digits, then cuts to 1 MiB: word pieces run together with no split point.
        std::string s = english_text(1 << 21), out;
        for (char c : s)
            if (c >= 'a' && c <= 'z') out += c;
        out.resize(1 << 20);
        return out;
    }();
    run(state, tok, text, false);
}
void BM_SentencePieceLettersWithoutSpaces(benchmark::State& state) {
    static const Tokenizer tok = sentencepiece_tokenizer();
    // No word in kWords begins with "ee", so no vocabulary entry longer than the single letter "e"
    // matches anywhere in this run.
    static const std::string text(1 << 20, 'e');
    run(state, tok, text, false);
}
void BM_RepeatedSpecials(benchmark::State& state) {
    static const Tokenizer tok = bpe_tokenizer();
    static const std::string text = [] {
        std::string s;
        // 100,000 copies of the 10-byte "<|im_end|>", 1,000,000 bytes in all, with no other text
        // between them.
        for (int i = 0; i < 100000; ++i) s += "<|im_end|>";
        return s;
    }();
    run(state, tok, text, true);
}

// Times are reported in milliseconds.
BENCHMARK(BM_BpeEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SentencePieceEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BpeLettersWithoutSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SentencePieceLettersWithoutSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedSpecials)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor

// Supplies main, which runs the five benchmarks registered above.
BENCHMARK_MAIN();
