// The CLIP BPE tokenizer: the checks of the vocabulary and merges files with
// their messages, the clean-up and word rules, merging, the 77-id framing, and
// a cross check against a Python transcription of the published algorithm.
#include "text/clip_tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/json.h"
#include "support/process.h"
#include "text/byte_unicode.h"

namespace velmor::test {
namespace {

using Words = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;

Ids to_vector(const std::array<std::uint32_t, kClipContextLength>& a) { return Ids(a.begin(), a.end()); }

// start, the given ids, then end to the 77th slot.
Ids framed(std::uint32_t start, std::uint32_t end, const Ids& body) {
    Ids ids{start};
    ids.insert(ids.end(), body.begin(), body.end());
    while (ids.size() < kClipContextLength) ids.push_back(end);
    return ids;
}

struct Files {
    TempDir dir;
    std::string vocab = (dir / "vocab.json").string();
    std::string merges = (dir / "merges.txt").string();
    Files(const std::string& vocab_text, const std::string& merges_text) {
        write_file(vocab, vocab_text);
        write_file(merges, merges_text);
    }
    Result<ClipTokenizer> build() const { return build_clip_tokenizer(vocab, merges); }
};

const std::string kMinimalVocab = R"({"<|startoftext|>": 10, "<|endoftext|>": 11})";

// ---------------------------------------------------------------------------
// Building: the messages in the order of the checks

TEST(ClipBuild, VocabularyMessages) {
    struct Case {
        const char* name;
        std::string vocab;
        std::string message;  // after "<path>: " where the message carries the path
        bool with_path;
    };
    const std::vector<Case> cases = {
        {"invalid UTF-8", "{\"<|startoftext|>\": 1, \"\xFF\": 2}", "cannot read CLIP vocabulary {}: stream did not contain valid UTF-8", true},
        {"BOM", "\xEF\xBB\xBF" + kMinimalVocab, "invalid CLIP vocabulary {}: expected value at line 1 column 1", true},
        {"not an object", "[1, 2]", "invalid CLIP vocabulary {}: invalid type: sequence, expected a map at line 1 column 0", true},
        {"string", "\"a\"", "invalid CLIP vocabulary {}: invalid type: string \"a\", expected a map at line 1 column 3", true},
        {"negative id", R"({"<|startoftext|>": -1})", "invalid CLIP vocabulary {}: invalid value: integer `-1`, expected u32 at line 1 column 22", true},
        {"fraction", R"({"a": 1.5})", "invalid CLIP vocabulary {}: invalid type: floating point `1.5`, expected u32 at line 1 column 9", true},
        {"above u32", R"({"a": 4294967296})", "invalid CLIP vocabulary {}: invalid value: integer `4294967296`, expected u32 at line 1 column 16", true},
        {"string id", R"({"a": "1"})", "invalid CLIP vocabulary {}: invalid type: string \"1\", expected u32 at line 1 column 9", true},
        {"null id", R"({"a": null})", "invalid CLIP vocabulary {}: invalid type: null, expected u32 at line 1 column 10", true},
        {"syntax", R"({"a": 1,})", "invalid CLIP vocabulary {}: trailing comma at line 1 column 9", true},
        {"trailing", kMinimalVocab + " x", "invalid CLIP vocabulary {}: trailing characters at line 1 column 46", true},
        {"empty file", "", "invalid CLIP vocabulary {}: EOF while parsing a value at line 1 column 0", true},
        {"empty object", "{}", "CLIP vocabulary is empty", false},
        {"no start", R"({"<|endoftext|>": 1})", "CLIP vocabulary is missing <|startoftext|>", false},
        {"no end", R"({"<|startoftext|>": 1})", "CLIP vocabulary is missing <|endoftext|>", false},
        {"neither", R"({"a": 1})", "CLIP vocabulary is missing <|startoftext|>", false},
    };
    for (const auto& c : cases) {
        // The merges file is broken too: the vocabulary is checked first.
        Files f(c.vocab, "a b c\n");
        auto t = f.build();
        ASSERT_FALSE(t.has_value()) << c.name;
        std::string expected = c.message;
        if (c.with_path) expected.replace(expected.find("{}"), 2, f.vocab);
        EXPECT_EQ(t.error().long_form(), expected) << c.name;
    }
}

TEST(ClipBuild, MissingFilesAreReadErrors) {
    TempDir dir;
    const std::string vocab = (dir / "vocab.json").string();
    const std::string merges = (dir / "merges.txt").string();
    auto t = build_clip_tokenizer(vocab, merges);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().long_form(), "cannot read CLIP vocabulary " + vocab + ": No such file or directory (os error 2)");
    EXPECT_EQ(t.error().message(), "cannot read CLIP vocabulary " + vocab);

    write_file(vocab, kMinimalVocab);
    t = build_clip_tokenizer(vocab, merges);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().long_form(), "cannot read CLIP merges " + merges + ": No such file or directory (os error 2)");

    t = build_clip_tokenizer(vocab, dir.path().string());  // a directory
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "cannot read CLIP merges " + dir.path().string());
}

TEST(ClipBuild, MergesMessages) {
    struct Case {
        const char* name;
        std::string merges;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"three parts", "a b\n  x y  z\r\n", "invalid CLIP merge line: x y  z"},
        {"three parts after a good one", "a b\nc d e", "invalid CLIP merge line: c d e"},
        {"duplicate", "a b\nc d\na  b\r\n", "duplicate CLIP merge pair: a b"},
        {"only the version header", "#version: 0.2\n", "CLIP merge table is empty"},
        {"a later # line is a merge line", "#version: 0.2\n# a comment\n", "invalid CLIP merge line: # a comment"},
        {"empty file", "", "CLIP merge table is empty"},
        {"only blanks and single parts", "\n \t\r\nabc\n  x  \n", "CLIP merge table is empty"},
        {"three parts before a duplicate", "a b\na b c\na b\n", "invalid CLIP merge line: a b c"},
    };
    for (const auto& c : cases) {
        Files f(kMinimalVocab, c.merges);
        auto t = f.build();
        ASSERT_FALSE(t.has_value()) << c.name;
        EXPECT_EQ(t.error().long_form(), c.message) << c.name;
    }
    Files bad(kMinimalVocab, "a b\n\xC3(\n");
    auto t = bad.build();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().long_form(), "cannot read CLIP merges " + bad.merges + ": stream did not contain valid UTF-8");
}

TEST(ClipBuild, RanksCountOnlyStoredPairs) {
    Files f(R"({"<|startoftext|>": 49406, "<|endoftext|>": 49407, "a": 1, "a": 2})",
            "#version: 0.2\n\nsingle\na b\r\n   # indented\n\tc\u3000d  \nb #c\n\xE2\x80\xA8" "e f");
    auto t = f.build();
    ASSERT_TRUE(t.has_value()) << t.error().long_form();
    EXPECT_EQ(t->start_of_text_id, 49406u);
    EXPECT_EQ(t->end_of_text_id, 49407u);
    EXPECT_EQ(t->vocab.at("a"), 2u);  // the last value of a repeated text
    ASSERT_EQ(t->merge_ranks.size(), 5u);
    ASSERT_NE(t->rank("a", "b"), nullptr);
    EXPECT_EQ(*t->rank("a", "b"), 0u);
    ASSERT_NE(t->rank("#", "indented"), nullptr);
    EXPECT_EQ(*t->rank("#", "indented"), 1u);  // only the first line may be a header
    EXPECT_EQ(*t->rank("c", "d"), 2u);  // U+3000 is white space
    EXPECT_EQ(*t->rank("b", "#c"), 3u);
    EXPECT_EQ(*t->rank("e", "f"), 4u);   // U+2028 is trimmed
    EXPECT_EQ(t->rank("b", "a"), nullptr);
    const auto& alphabet = byte_to_unicode();
    for (int b = 0; b < 256; ++b) EXPECT_EQ(t->byte_encoder[b], alphabet.byte_encoder_utf8[b]);
}

// Published merge tables hold real pairs whose left part is "#"; only a
// first line starting with "#version" is a header.
TEST(ClipBuild, HashLinesAreMergesExceptTheVersionHeader) {
    const std::string lrm = "\xE2\x80\x8E";  // U+200E, not white space
    const std::vector<std::pair<std::string, std::string>> hash_pairs = {
        {"#", "#</w>"}, {"#", ":</w>"}, {"#", "@</w>"}, {"#", "...</w>"}, {"#", "\xE2\x80\xA6</w>"}, {"#", lrm + "</w>"}};
    std::string merges = "#version: 0.2\n";
    for (const auto& [l, r] : hash_pairs) merges += l + " " + r + "\n";
    merges += "a b\n. .</w>\n. ..</w>\n";
    Files f(R"({"<|startoftext|>": 1, "<|endoftext|>": 2, "##</w>": 3, "#:</w>": 4, "#@</w>": 5, "#...</w>": 6, "#</w>": 7, "#": 8})",
            merges);
    auto t = f.build();
    ASSERT_TRUE(t.has_value()) << t.error().long_form();
    EXPECT_EQ(t->merge_ranks.size(), 9u);
    for (std::size_t i = 0; i < hash_pairs.size(); ++i) {
        const std::uint32_t* r = t->rank(hash_pairs[i].first, hash_pairs[i].second);
        ASSERT_NE(r, nullptr) << hash_pairs[i].second;
        EXPECT_EQ(*r, i) << hash_pairs[i].second;
    }
    EXPECT_EQ(*t->rank("a", "b"), 6u);
    // Prompts with those character pairs merge into the pack's pieces.
    EXPECT_EQ(to_vector(clip_encode(*t, "## #: #@ #...")), framed(1, 2, {3, 4, 5, 6}));
    EXPECT_EQ(to_vector(clip_encode(*t, "# #")), framed(1, 2, {7, 7}));

    // A version line anywhere else is a merge line like the others; a first
    // line starting with "#" but not "#version" is one too.
    Files later(kMinimalVocab, "a b\n#version: 0.2\n");
    auto u = later.build();
    ASSERT_TRUE(u.has_value()) << u.error().long_form();
    ASSERT_NE(u->rank("#version:", "0.2"), nullptr);
    EXPECT_EQ(*u->rank("#version:", "0.2"), 1u);
    Files first(kMinimalVocab, "# #</w>\n");
    auto v = first.build();
    ASSERT_TRUE(v.has_value()) << v.error().long_form();
    EXPECT_EQ(*v->rank("#", "#</w>"), 0u);
}

// ---------------------------------------------------------------------------
// Words

TEST(ClipWords, RulesInOrder) {
    struct Case {
        std::string prompt;
        Words words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"Hello World", {"hello", "world"}},
        {"we'll see it's", {"we", "'ll", "see", "it", "'s"}},
        {"they're I've you'd I'm don't", {"they", "'re", "i", "'ve", "you", "'d", "i", "'m", "don", "'t"}},
        {"'x", {"'", "x"}},
        {"rock'n'roll", {"rock", "'", "n", "'", "roll"}},
        {"'", {"'"}},
        {"'lx", {"'", "lx"}},  // 'l alone is no contraction
        {"2024", {"2", "0", "2", "4"}},
        {"4k", {"4", "k"}},
        {"!!abc", {"!!", "abc"}},
        {"a, b.", {"a", ",", "b", "."}},
        {"!'s", {"!'", "s"}},  // the apostrophe joins the punctuation run
        {"x<|endoftext|>y", {"x", "<|endoftext|>", "y"}},
        {"<|startoftext|><|endoftext|>", {"<|startoftext|>", "<|endoftext|>"}},
        {"!<|endoftext|>", {"!<|", "endoftext", "|>"}},
        {"<|ENDOFTEXT|>", {"<|endoftext|>"}},  // lower-cased first
        {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}},  // Han letters are alphabetic
        {"\xC2\xBD" "x", {"\xC2\xBD", "x"}},                                               // ½ is numeric (No)
        {"\xD9\xA3\xD9\xA4", {"\xD9\xA3", "\xD9\xA4"}},                                      // Arabic-Indic digits
        {"a\xC2\xA0\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},                          // NBSP, ideographic space
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80!"}},         // emoji: neither letter nor number
    };
    for (const auto& c : cases) EXPECT_EQ(clip_words(c.prompt), c.words) << c.prompt;
}

TEST(ClipWords, FullLowerCasing) {
    // Capital sigma at the end of a word becomes final sigma; inside a word,
    // the ordinary small sigma.
    EXPECT_EQ(clip_words("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
              (Words{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}));
    EXPECT_EQ(clip_words("\xCE\xA3\xCE\x91"), (Words{"\xCF\x83\xCE\xB1"}));
    // Dotted capital I lower-cases to i and a combining dot above; the dot is
    // not alphabetic, so it stands between two letter runs as its own word.
    EXPECT_EQ(clip_words("\xC4\xB0stanbul"), (Words{"i", "\xCC\x87", "stanbul"}));
    EXPECT_EQ(clip_words("\xCE\xA3\xCE\x91\xCE\xA3 x"), (Words{"\xCF\x83\xCE\xB1\xCF\x82", "x"}));
}

TEST(ClipWords, CleanupMatchesTheCleanedLowerCaseForm) {
    EXPECT_EQ(clip_words("  A   PHOTO\tof\r\n\n a  CAT  "), clip_words("a photo of a cat"));
}

// ---------------------------------------------------------------------------
// Merging

ClipTokenizer make_tokenizer(const std::vector<std::pair<std::string, std::string>>& merges,
                             const std::vector<std::string>& vocab_texts) {
    ClipTokenizer t;
    t.byte_encoder = byte_to_unicode().byte_encoder_utf8;
    for (std::size_t i = 0; i < merges.size(); ++i)
        t.merge_ranks.try_emplace(ClipMergePair{merges[i].first, merges[i].second}, static_cast<std::uint32_t>(i));
    for (std::size_t i = 0; i < vocab_texts.size(); ++i) t.vocab[vocab_texts[i]] = static_cast<std::uint32_t>(i);
    t.vocab["<|startoftext|>"] = 1000;
    t.vocab["<|endoftext|>"] = 1001;
    t.start_of_text_id = 1000;
    t.end_of_text_id = 1001;
    return t;
}

// One pass per step: the lowest-ranked adjacent pair, every occurrence,
// rebuilt left to right; looked up again from scratch on each pass.
Words oracle_bpe(const ClipTokenizer& t, const std::string& word) {
    Words s;
    for (unsigned char b : word) s.push_back(t.byte_encoder[b]);
    if (s.empty()) return s;
    s.back() += "</w>";
    while (s.size() > 1) {
        const std::uint32_t* best = nullptr;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < s.size(); ++i) {
            const std::uint32_t* r = t.rank(s[i], s[i + 1]);
            if (r && (!best || *r < *best)) {
                best = r;
                at = i;
            }
        }
        if (!best) break;
        const std::string left = s[at], right = s[at + 1];
        Words next;
        for (std::size_t i = 0; i < s.size();) {
            if (i + 1 < s.size() && s[i] == left && s[i + 1] == right) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(s[i]);
                i += 1;
            }
        }
        s = std::move(next);
    }
    return s;
}

TEST(ClipMerge, EveryOccurrenceOfTheBestPairInOnePass) {
    // (a, b) is merged at both places before the pair (ab, a), ranked first,
    // is looked at: one-at-a-time merging would give "aba", "b", "a</w>".
    ClipTokenizer t = make_tokenizer({{"ab", "a"}, {"a", "b"}}, {});
    EXPECT_EQ(clip_bpe_word(t, "ababa"), (Words{"ab", "ab", "a</w>"}));
    EXPECT_EQ(oracle_bpe(t, "ababa"), (Words{"ab", "ab", "a</w>"}));
}

TEST(ClipMerge, OverlappingOccurrencesMergeLeftmostFirst) {
    ClipTokenizer t = make_tokenizer({{"a", "a"}, {"aa", "a</w>"}}, {});
    EXPECT_EQ(clip_bpe_word(t, "aaa"), (Words{"aaa</w>"}));
    EXPECT_EQ(clip_bpe_word(t, "aaaa"), (Words{"aa", "a", "a</w>"}));
    EXPECT_EQ(clip_bpe_word(t, "aaaaa"), (Words{"aa", "aaa</w>"}));
}

TEST(ClipMerge, WordEndMarkerAndMultiByteCharacters) {
    ClipTokenizer t = make_tokenizer({{"c", "a"}, {"f", "\xC3\x83\xC2\xA9</w>"}, {"ca", "f\xC3\x83\xC2\xA9</w>"}}, {});
    // é is the bytes C3 A9, spelled as the alphabet's characters for them.
    const auto& enc = byte_to_unicode().byte_encoder_utf8;
    ASSERT_EQ(enc[0xC3], "\xC3\x83");
    ASSERT_EQ(enc[0xA9], "\xC2\xA9");
    EXPECT_EQ(clip_bpe_word(t, "caf\xC3\xA9"), (Words{"ca", "f", "\xC3\x83", "\xC2\xA9</w>"}));
    EXPECT_EQ(clip_bpe_word(t, "x"), (Words{"x</w>"}));
    EXPECT_EQ(clip_bpe_word(t, " "), (Words{"\xC4\xA0</w>"}));  // space is Ġ in the alphabet
}

TEST(ClipMerge, AgreesWithPassByPassMergingOnRandomTables) {
    std::mt19937 rng(4242);
    const std::string letters = "abc\xC3\xA9";
    for (int round = 0; round < 300; ++round) {
        // Merge pairs drawn from the pieces that can occur, in random order.
        Words pieces;
        const auto& enc = byte_to_unicode().byte_encoder_utf8;
        for (unsigned char b : letters) pieces.push_back(enc[b]);
        std::vector<std::pair<std::string, std::string>> merges;
        const int nm = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < nm; ++k) {
            std::string l = pieces[rng() % pieces.size()];
            std::string r = pieces[rng() % pieces.size()];
            if (rng() % 3 == 0) r += "</w>";
            merges.emplace_back(l, r);
            if (!r.ends_with("</w>")) pieces.push_back(l + r);
        }
        std::shuffle(merges.begin(), merges.end(), rng);
        ClipTokenizer t = make_tokenizer(merges, {});
        for (int k = 0; k < 10; ++k) {
            std::string word;
            const int len = 1 + static_cast<int>(rng() % 16);
            for (int c = 0; c < len; ++c) word += rng() % 5 == 4 ? std::string("\xC3\xA9") : std::string(1, "abc"[rng() % 3]);
            ASSERT_EQ(clip_bpe_word(t, word), oracle_bpe(t, word)) << "round " << round << " word " << word;
        }
    }
}

TEST(ClipMerge, HugeWordStaysFast) {
    // Doubling merges over a 256 kB word: n log n with the heap; the pass by
    // pass rescan would look up pairs about n^2 / 2 times.
    std::vector<std::pair<std::string, std::string>> merges;
    std::string piece = "a";
    for (int k = 0; k < 18; ++k) {
        merges.emplace_back(piece, piece);
        piece += piece;
    }
    ClipTokenizer t = make_tokenizer(merges, {});
    const std::string word(1 << 18, 'a');
    Words symbols = clip_bpe_word(t, word);
    // All but the last "a" (which carries the word end) merge into one piece.
    ASSERT_EQ(symbols.size(), 18u + 1u);
    std::size_t total = 0;
    for (const auto& s : symbols) total += s.size();
    EXPECT_EQ(total, word.size() + 4);
    EXPECT_EQ(symbols.back(), "a</w>");
}

// ---------------------------------------------------------------------------
// Encoding to 77 ids

ClipTokenizer small_tokenizer() {
    return make_tokenizer({{"h", "i</w>"}, {"c", "a"}, {"ca", "t</w>"}, {"'", "s</w>"}},
                          {"hi</w>", "cat</w>", "'s</w>", "a</w>", "1</w>", "2</w>", "!</w>", "c", "a", "t</w>",
                           "<|</w>", "|></w>", "endoftext</w>"});
}

TEST(ClipEncode, EmptyPromptIsStartThenEnd) {
    ClipTokenizer t = small_tokenizer();
    const Ids ids = to_vector(clip_encode(t, ""));
    EXPECT_EQ(ids, framed(1000, 1001, {}));
    EXPECT_EQ(ids[0], 1000u);
    EXPECT_EQ(ids[1], 1001u);
    EXPECT_EQ(to_vector(clip_encode(t, " \t\r\n")), ids);
}

TEST(ClipEncode, IdsOfWordsAndUnknownPieces) {
    ClipTokenizer t = small_tokenizer();
    EXPECT_EQ(to_vector(clip_encode(t, "hi cat's 12!")), framed(1000, 1001, {0, 1, 2, 4, 5, 6}));
    // "dog" has no merges and its pieces are not in the vocabulary.
    EXPECT_EQ(to_vector(clip_encode(t, "hi dog")), framed(1000, 1001, {0, 1001, 1001, 1001}));
    EXPECT_EQ(to_vector(clip_encode(t, "  HI\t\tCAT  ")), to_vector(clip_encode(t, "hi cat")));
}

TEST(ClipEncode, TypedSpecialTextIsOrdinaryText) {
    ClipTokenizer t = small_tokenizer();
    // "<|endoftext|>" is one word, spelled out and merged like other text; the
    // symbols here are not in the vocabulary, so they read as the end id, but
    // never as one id.
    EXPECT_EQ(to_vector(clip_encode(t, "hi <|endoftext|>")), framed(1000, 1001, {0}));
    ClipTokenizer u = make_tokenizer({{"<", "|"}}, {"<|"});
    const Ids v = to_vector(clip_encode(u, "<|endoftext|>"));
    EXPECT_EQ(v[1], 0u);  // the word's first symbol "<|" is in the vocabulary
}

TEST(ClipEncode, SeventyFiveIdsFromTheText) {
    ClipTokenizer t = small_tokenizer();
    std::string many;
    for (int i = 0; i < 100; ++i) many += "hi ";
    const Ids ids = to_vector(clip_encode(t, many));
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids[0], 1000u);
    for (int i = 1; i <= 75; ++i) EXPECT_EQ(ids[i], 0u) << i;
    EXPECT_EQ(ids[76], 1001u);

    // A word cut in the middle: 74 words, then a word of three symbols.
    std::string cut;
    for (int i = 0; i < 74; ++i) cut += "hi ";
    cut += "cta";  // c, t, a</w>: no merge applies
    const Ids c = to_vector(clip_encode(t, cut));
    EXPECT_EQ(c[74], 0u);
    EXPECT_EQ(c[75], 7u);  // "c"
    EXPECT_EQ(c[76], 1001u);
}

TEST(ClipEncode, SameResultsFromManyThreads) {
    ClipTokenizer t = small_tokenizer();
    const Ids expected = to_vector(clip_encode(t, "hi cat's 12! dog"));
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            bool all = true;
            for (int k = 0; k < 200; ++k) all = all && to_vector(clip_encode(t, "hi cat's 12! dog")) == expected;
            ok[i] = all;
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_TRUE(v);
}

// ---------------------------------------------------------------------------
// Cross-check with a Python transcription of the published algorithm

TEST(ClipCrossCheck, MatchesThePythonTranscriptionOnAsciiPrompts) {
    TempDir dir;
    RunResult r = run_python({(source_dir() / "tests/text/clip_bpe_reference.py").string(), dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = parse_json(r.out);
    ASSERT_TRUE(doc.has_value()) << doc.error().long_form();
    auto t = build_clip_tokenizer((dir / "vocab.json").string(), (dir / "merges.txt").string());
    ASSERT_TRUE(t.has_value()) << t.error().long_form();
    const auto& cases = doc->find("cases")->as_array();
    ASSERT_GT(cases.size(), 100u);
    std::size_t long_prompts = 0;
    for (const auto& c : cases) {
        const std::string& prompt = c.find("prompt")->as_string();
        Ids expected;
        for (const auto& id : c.find("ids")->as_array()) expected.push_back(static_cast<std::uint32_t>(*id.get_u64()));
        EXPECT_EQ(to_vector(clip_encode(*t, prompt)), expected) << prompt;
        if (expected[75] != t->end_of_text_id) ++long_prompts;
    }
    EXPECT_GT(long_prompts, 5u);  // the budget is exercised
}

}  // namespace
}  // namespace velmor::test
