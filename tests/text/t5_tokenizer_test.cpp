// The UMT5 unigram tokenizer: building from GGUF metadata, the Viterbi
// segmentation with its tie and unknown rules, the padded form, and a cross
// check against SentencePiece's own unigram encoder.
#include "text/t5_tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "core/json.h"
#include "support/gguf_writer.h"
#include "support/process.h"

namespace velmor::test {
namespace {

// The normaliser turns every space, and the optional leading prefix, into these three bytes before
// the search. Pieces meant to match at a word start therefore carry them as their first bytes.
const std::string M = "\xE2\x96\x81";  // U+2581, the word-start marker

// Wraps the texts as a GGUF array with one string element each, which is the shape
// build_t5_tokenizer reads for tokenizer.ggml.tokens.
GgufValue strings_value(const std::vector<std::string>& texts) {
    GgufValue::Array a;
    for (const auto& t : texts) a.emplace_back(t);
    return GgufValue(std::move(a));
}

// Elements are emplaced as float so the array holds F32 values.
// T5Build.ScoresOfOtherTypesCountAsZero shows that F64 elements would be read as score zero.
GgufValue floats_value(const std::vector<float>& values) {
    GgufValue::Array a;
    for (float v : values) a.emplace_back(v);
    return GgufValue(std::move(a));
}

// Metadata of a tokenizer whose tokens all score `score` unless given.
GgufFile vocab_file(const std::vector<std::string>& texts, std::vector<float> scores = {}) {
    // A default of -1 per token keeps both arrays the same length. Uneven arrays make
    // build_t5_tokenizer return nothing, as the first building test checks.
    if (scores.empty()) scores.assign(texts.size(), -1.0f);
    GgufFile f;
    f.metadata["tokenizer.ggml.tokens"] = strings_value(texts);
    f.metadata["tokenizer.ggml.scores"] = floats_value(scores);
    return f;
}

// Throws instead of dereferencing an empty result, so a vocabulary that fails to build ends the
// test with an exception rather than undefined behaviour.
T5Tokenizer build(const GgufFile& f) {
    auto t = build_t5_tokenizer(f);
    if (!t) throw std::runtime_error("no tokenizer");
    return *t;
}

T5Tokenizer build(const std::vector<std::string>& texts, std::vector<float> scores = {}) {
    return build(vocab_file(texts, std::move(scores)));
}

using Ids = std::vector<std::uint32_t>;

// The search as a direct transcription: for each end boundary j, every start
// boundary s in the window in increasing order, hashed lookups; then the
// unknown rule. The trie-based encoder must agree with it on every input.
Ids oracle_encode(const T5Tokenizer& tok, const std::string& text) {
    // The prefix marker is skipped when the text already starts with a space, because that space
    // becomes the marker itself. So " hello" gets one marker, not two. Every other byte, tabs and
    // newlines included, passes through unchanged.
    std::string norm;
    if (tok.add_space_prefix && (text.empty() || text[0] != ' ')) norm += M;
    for (char c : text) norm += c == ' ' ? M : std::string(1, c);
    Ids ids;
    const std::size_t n = norm.size();
    if (n > 0) {
        const float ninf = -std::numeric_limits<float>::infinity();
        // best[j] is the highest total score of any segmentation of the first j bytes, and -inf
        // marks a position not yet reached. back[j] holds the start and id of the last piece. The
        // self link {i, 0} means "never set".
        std::vector<float> best(n + 1, ninf);
        std::vector<std::pair<std::size_t, std::uint32_t>> back(n + 1);
        for (std::size_t i = 0; i <= n; ++i) back[i] = {i, 0};
        // A position is a boundary at the end of the text or where the byte is not a UTF-8
        // continuation byte (10xxxxxx). Pieces may only start and end at boundaries.
        auto boundary = [&](std::size_t p) { return p == n || (static_cast<unsigned char>(norm[p]) & 0xC0) != 0x80; };
        best[0] = 0.0f;
        for (std::size_t j = 1; j <= n; ++j) {
            if (!boundary(j)) continue;
            // No piece is longer than max_piece_len bytes, so only starts within that many bytes
            // before j can match. lo clamps at 0 near the beginning.
            const std::size_t lo = j > tok.max_piece_len ? j - tok.max_piece_len : 0;
            for (std::size_t s = lo; s < j; ++s) {
                // Starts are tried in increasing order and a total replaces the current best only
                // if strictly greater (below). On equal totals the smallest start is kept, which
                // means the longest last piece. A NaN total never compares greater, so it is never
                // taken.
                if (!boundary(s) || best[s] == ninf) continue;
                auto it = tok.pieces.find(norm.substr(s, j - s));
                if (it == tok.pieces.end()) continue;
                const float v = best[s] + it->second.score;
                if (v > best[j]) {
                    best[j] = v;
                    back[j] = {s, it->second.id};
                }
            }
            // The unknown rule applies only when no piece ends at j. It steps back to the previous
            // boundary p, so the whole last character becomes one unknown id costing 100. Example
            // "aya" with a at -1: best[1] = -1, best[2] = -101, best[3] = -102.
            if (best[j] == ninf) {
                std::size_t p = j - 1;
                while (!boundary(p)) --p;
                if (best[p] != ninf) {
                    best[j] = best[p] - 100.0f;
                    back[j] = {p, tok.unk_id};
                }
            }
        }
        // Follows back links from the end toward position 0, stopping early at a self link. The
        // ids are then reversed into text order.
        for (std::size_t pos = n; pos != 0;) {
            auto [s, d] = back[pos];
            if (s == pos) break;
            ids.push_back(d);
            pos = s;
        }
        std::reverse(ids.begin(), ids.end());
    }
    // The end id is appended even for empty text. This is why an empty input with the prefix
    // encodes as marker then end.
    if (tok.add_eos) ids.push_back(tok.eos_id);
    return ids;
}

// ---------------------------------------------------------------------------
// Building

TEST(T5Build, AbsentWhenArraysAreMissingMistypedOrUneven) {
    // Each edit breaks exactly one requirement of an otherwise valid three-token file.
    struct Case {
        const char* name;
        std::function<void(GgufFile&)> edit;
    };
    const std::vector<Case> cases = {
        {"no tokens", [](GgufFile& f) { f.metadata.erase("tokenizer.ggml.tokens"); }},
        {"no scores", [](GgufFile& f) { f.metadata.erase("tokenizer.ggml.scores"); }},
        {"tokens not an array", [](GgufFile& f) { f.metadata["tokenizer.ggml.tokens"] = GgufValue(std::string("a")); }},
        {"scores not an array", [](GgufFile& f) { f.metadata["tokenizer.ggml.scores"] = GgufValue(1.0f); }},
        {"scores one shorter", [](GgufFile& f) { f.metadata["tokenizer.ggml.scores"] = floats_value({-1, -2}); }},
        {"scores one longer", [](GgufFile& f) { f.metadata["tokenizer.ggml.scores"] = floats_value({-1, -2, -3, -4}); }},
    };
    for (const auto& c : cases) {
        GgufFile f = vocab_file({"a", "b", "c"});
        // Confirms the unedited file builds, so a failure after the edit is caused by that edit
        // alone.
        ASSERT_TRUE(build_t5_tokenizer(f).has_value());
        c.edit(f);
        EXPECT_FALSE(build_t5_tokenizer(f).has_value()) << c.name;
    }
}

TEST(T5Build, EmptyArraysGiveAnEmptyVocabulary) {
    // With no pieces, max_piece_len is floored at 1 rather than 0, and only the unknown rule can
    // fill the lattice.
    T5Tokenizer t = build(vocab_file({}, {}));
    EXPECT_TRUE(t.pieces.empty());
    EXPECT_EQ(t.max_piece_len, 1u);
    // Every character becomes the unknown id, then the end id.
    EXPECT_EQ(t5_encode(t, "ab"), (Ids{2, 2, 2, 1}));
    // The bytes are the marker, é (two bytes) and 日 (three bytes). That is three characters and so
    // three unknown ids: the unknown rule counts characters, not bytes.
    EXPECT_EQ(t5_encode(t, "\xC3\xA9\xE6\x97\xA5"), (Ids{2, 2, 2, 1}));  // marker, é, 日: one id each
}

// The defaults are eos 1, pad 0, unk 2, and both flags true.
TEST(T5Build, DefaultsAndExplicitKeys) {
    T5Tokenizer d = build(vocab_file({"a"}));
    EXPECT_EQ(d.eos_id, 1u);
    EXPECT_EQ(d.pad_id, 0u);
    EXPECT_EQ(d.unk_id, 2u);
    EXPECT_TRUE(d.add_eos);
    EXPECT_TRUE(d.add_space_prefix);

    GgufFile f = vocab_file({"a"});
    f.metadata["tokenizer.ggml.eos_token_id"] = GgufValue(std::uint32_t{7});
    f.metadata["tokenizer.ggml.padding_token_id"] = GgufValue(std::int32_t{-1});
    f.metadata["tokenizer.ggml.unknown_token_id"] = GgufValue(std::int32_t{9});
    f.metadata["tokenizer.ggml.add_eos_token"] = GgufValue(false);
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    T5Tokenizer t = build(f);
    EXPECT_EQ(t.eos_id, 7u);
    // The I32 value -1 is reinterpreted as its 32-bit pattern, giving 0xFFFFFFFF, not rejected.
    EXPECT_EQ(t.pad_id, 0xFFFFFFFFu);  // I32 taken by its bits
    EXPECT_EQ(t.unk_id, 9u);
    EXPECT_FALSE(t.add_eos);
    EXPECT_FALSE(t.add_space_prefix);
}

// Ids accept only the U32 and I32 types used in the previous test, and the flags accept only bool.
// U64, U16, string, U8 and I32 values here all leave the defaults in place.
TEST(T5Build, KeysOfOtherTypesFallBack) {
    GgufFile f = vocab_file({"a"});
    f.metadata["tokenizer.ggml.eos_token_id"] = GgufValue(std::uint64_t{5});
    f.metadata["tokenizer.ggml.padding_token_id"] = GgufValue(std::uint16_t{5});
    f.metadata["tokenizer.ggml.unknown_token_id"] = GgufValue(std::string("5"));
    f.metadata["tokenizer.ggml.add_eos_token"] = GgufValue(std::uint8_t{0});
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(std::int32_t{0});
    T5Tokenizer t = build(f);
    EXPECT_EQ(t.eos_id, 1u);
    EXPECT_EQ(t.pad_id, 0u);
    EXPECT_EQ(t.unk_id, 2u);
    EXPECT_TRUE(t.add_eos);
    EXPECT_TRUE(t.add_space_prefix);
}

// F64 elements are not converted: each score of another type reads as 0.
TEST(T5Build, ScoresOfOtherTypesCountAsZero) {
    GgufFile f = vocab_file({"a", "b"});
    GgufValue::Array f64s{GgufValue(-3.5), GgufValue(-4.5)};
    f.metadata["tokenizer.ggml.scores"] = GgufValue(f64s);
    T5Tokenizer t = build(f);
    EXPECT_EQ(t.pieces.at("a").score, 0.0f);
    EXPECT_EQ(t.pieces.at("b").score, 0.0f);
}

// "dup" appears at ids 5 and 9, and "longest!" at ids 3 and 7. The first occurrence keeps its id
// and score, so 10 texts give 8 pieces. The 8-byte repeat still counts toward max_piece_len.
TEST(T5Build, FirstOccurrenceWinsAndLengthCountsEveryText) {
    std::vector<std::string> texts(10);
    std::vector<float> scores(10);
    for (int i = 0; i < 10; ++i) {
        texts[i] = "t" + std::to_string(i);
        scores[i] = -static_cast<float>(i);
    }
    texts[5] = texts[9] = "dup";
    texts[3] = "longest!";
    texts[7] = "longest!";
    T5Tokenizer t = build(texts, scores);
    EXPECT_EQ(t.pieces.at("dup").id, 5u);
    EXPECT_EQ(t.pieces.at("dup").score, -5.0f);
    EXPECT_EQ(t.pieces.at("longest!").id, 3u);
    EXPECT_EQ(t.pieces.size(), 8u);
    EXPECT_EQ(t.max_piece_len, 8u);
}

// Both numbers become the empty text, and the first one (id 0) keeps it. The search only tries
// pieces of at least one byte, so "" never matches. "x" then encodes as unknown marker, unknown x,
// end.
TEST(T5Build, NonStringTokensAreEmptyTextsThatNeverMatch) {
    GgufFile f = vocab_file({"a", "b"});
    GgufValue::Array nums{GgufValue(std::uint32_t{1}), GgufValue(std::uint32_t{2})};
    f.metadata["tokenizer.ggml.tokens"] = GgufValue(nums);
    T5Tokenizer t = build(f);
    ASSERT_EQ(t.pieces.size(), 1u);
    EXPECT_EQ(t.pieces.at("").id, 0u);
    EXPECT_EQ(t.max_piece_len, 1u);
    EXPECT_EQ(t5_encode(t, "x"), (Ids{2, 2, 1}));
}

// Goes through the writer and parser, with eos given as I32. "hi" gains the prefix marker and
// matches piece 3 as a whole.
TEST(T5Build, ReadsAWrittenGgufFile) {
    GgufWriter w;
    w.strings("tokenizer.ggml.tokens", {"<pad>", "</s>", "<unk>", M + "hi"});
    w.f32s("tokenizer.ggml.scores", {0, 0, 0, -1});
    w.i32("tokenizer.ggml.eos_token_id", 1);
    auto file = w.parse();
    ASSERT_TRUE(file.has_value()) << file.error().long_form();
    T5Tokenizer t = build(*file);
    EXPECT_EQ(t5_encode(t, "hi"), (Ids{3, 1}));
}

// ---------------------------------------------------------------------------
// Encoding

// Ids: 0 <pad>, 1 </s>, 2 <unk>, then the pieces below.
const std::vector<std::string> kWords = {"<pad>", "</s>", "<unk>", M,  M + "hello", M + "world",
                                         "hello", "world", "h",     "e",  "l",         "o",
                                         "w",     "r",     "d",     "\t"};

TEST(T5Encode, NormalisationOfSpaces) {
    // Drops the last element, the tab piece, so tabs are uncovered in these cases.
    std::vector<std::string> words(kWords.begin(), kWords.end() - 1);  // no tab piece
    T5Tokenizer t = build(words);
    struct Case {
        std::string text;
        Ids ids;
    };
    // Only spaces become markers. A tab or newline stays its own byte, so "world" after it matches
    // the unmarked piece 7, not M + "world".
    const std::vector<Case> cases = {
        {"hello world", {4, 5, 1}},       // marker, hello, marker, world
        {" hello", {4, 1}},               // the leading space is the marker
        {"hello  world", {4, 3, 5, 1}},   // two spaces, two markers
        {"hello ", {4, 3, 1}},            // a trailing space stays
        {"", {3, 1}},                     // the marker alone
        {"hello\tworld", {4, 2, 7, 1}},   // the tab is one unknown character
        {"hello\nworld", {4, 2, 7, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(t5_encode(t, c.text), c.ids) << c.text;
}

TEST(T5Encode, TabPieceIsUsedWhenPresent) {
    T5Tokenizer t = build(kWords);
    EXPECT_EQ(t5_encode(t, "hello\tworld"), (Ids{4, 15, 7, 1}));
}

TEST(T5Encode, WithoutSpacePrefixOrEnd) {
    GgufFile f = vocab_file(kWords);
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    T5Tokenizer t = build(f);
    // Without the prefix, "hello" matches the unmarked piece 6, while the space before "world"
    // still becomes the marker.
    EXPECT_EQ(t5_encode(t, "hello world"), (Ids{6, 5, 1}));
    EXPECT_EQ(t5_encode(t, ""), (Ids{1}));
    f.metadata["tokenizer.ggml.add_eos_token"] = GgufValue(false);
    t = build(f);
    EXPECT_EQ(t5_encode(t, ""), Ids{});
    EXPECT_EQ(t5_encode(t, "hello"), (Ids{6}));
}

TEST(T5Encode, HighestTotalScoreWins) {
    // "hello" as one piece (-10) loses to h+e+l+l+o (5 x -1); at -4 it wins.
    std::vector<float> scores(kWords.size(), -1.0f);
    scores[6] = -10.0f;
    GgufFile f = vocab_file(kWords, scores);
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    // As one piece, "hello" totals -10, against -5 for five letters, so the letters win. At -4 the
    // single piece beats -5.
    EXPECT_EQ(t5_encode(build(f), "hello"), (Ids{8, 9, 10, 10, 11, 1}));
    scores[6] = -4.0f;
    f.metadata["tokenizer.ggml.scores"] = floats_value(scores);
    EXPECT_EQ(t5_encode(build(f), "hello"), (Ids{6, 1}));
}

TEST(T5Encode, EqualTotalsKeepTheLongerLastPiece) {
    GgufFile f = vocab_file({"<pad>", "</s>", "<unk>", "a", "b", "ab", "c", "bc"}, {0, 0, 0, -1, -1, -2, -1, -2});
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    f.metadata["tokenizer.ggml.add_eos_token"] = GgufValue(false);
    T5Tokenizer t = build(f);
    // ab (-2) ties with a+b (-2). The tie rule keeps the longer last piece.
    EXPECT_EQ(t5_encode(t, "ab"), (Ids{5}));       // ab beats a+b
    // a+bc and ab+c both total -3. The last piece bc is longer than c, so a+bc is kept.
    EXPECT_EQ(t5_encode(t, "abc"), (Ids{3, 7}));   // at the end, a+bc (last piece bc) beats ab+c
    EXPECT_EQ(t5_encode(t, "abcab"), (Ids{3, 7, 5}));
}

TEST(T5Encode, UnknownCharactersCostOneHundredEach) {
    // A covering piece always wins over the unknown rule, however badly it
    // scores: the rule only applies where no piece ends.
    GgufFile f = vocab_file({"<pad>", "</s>", "<unk>", "a", "x", "ax"}, {0, 0, 0, -1, -1000, -500});
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    T5Tokenizer t = build(f);
    // x at -1000 is still taken, since a piece ends there. ax at -500 beats a+x at -1001.
    EXPECT_EQ(t5_encode(t, "x"), (Ids{4, 1}));
    EXPECT_EQ(t5_encode(t, "ax"), (Ids{5, 1}));
    // "y" is uncovered: alone as unknown, then the lattice goes on.
    EXPECT_EQ(t5_encode(t, "aya"), (Ids{3, 2, 3, 1}));
    EXPECT_EQ(t5_encode(t, "ayx"), (Ids{3, 2, 4, 1}));
    // A whole uncovered multi-byte character is one unknown id.
    EXPECT_EQ(t5_encode(t, "a\xE2\x82\xAC" "a"), (Ids{3, 2, 3, 1}));
}

TEST(T5Encode, UnknownCostIsExactlyOneHundred) {
    // "ayb": a (-1), unknown y (-100), b (-1) totals -102; the whole-text
    // piece wins when it scores at least that (a tie keeps the longer piece).
    for (auto [whole, expected] : std::vector<std::pair<float, Ids>>{
             {-102.5f, {3, 2, 4, 1}}, {-102.0f, {5, 1}}, {-101.5f, {5, 1}}}) {
        // The whole-text piece is ayb. A tie at -102 keeps it because it is the longer last piece,
        // and -102.5 loses to the split.
        GgufFile f = vocab_file({"<pad>", "</s>", "<unk>", "a", "b", "ayb"}, {0, 0, 0, -1, -1, whole});
        f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
        EXPECT_EQ(t5_encode(build(f), "ayb"), expected) << whole;
    }
}

TEST(T5Encode, PiecesEndingInsideACharacterNeverMatch) {
    // "a\xC3" ends inside é; the lattice only ends pieces at boundaries.
    GgufFile f = vocab_file({"<pad>", "</s>", "<unk>", "a\xC3", "\xA9", "a"}, {0, 0, 0, 10, 10, -1});
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    // a\xC3 and \xA9 score 10 each but end or start inside é, so neither can match. The result is
    // a, then é as one unknown.
    EXPECT_EQ(t5_encode(build(f), "a\xC3\xA9"), (Ids{5, 2, 1}));
}

TEST(T5Encode, IllFormedInputReadsAsReplacementCharacters) {
    GgufFile f = vocab_file({"<pad>", "</s>", "<unk>", "a", "\xEF\xBF\xBD"}, {0, 0, 0, -1, -1});
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    T5Tokenizer t = build(f);
    // The lone \xFF byte reads as U+FFFD, so piece 4 (the UTF-8 of U+FFFD) matches it.
    EXPECT_EQ(t5_encode(t, "a\xFF" "a"), (Ids{3, 4, 3, 1}));
    EXPECT_EQ(t5_encode(t, "\xE2\x96"), (Ids{4, 1}));  // a cut-off sequence is one U+FFFD
}

TEST(T5Encode, AgreesWithTheDirectSearchOnRandomVocabularies) {
    // Few distinct scores so that ties are frequent; non-finite scores and
    // uncovered characters too.
    const std::vector<std::string> alphabet = {"a", "b", M, "\xC3\xA9", "\xE6\x97\xA5", "c", " "};
    const float inf = std::numeric_limits<float>::infinity();
    // -1 and -2 appear twice each to make ties more likely. -inf, NaN and +inf exercise the
    // comparisons.
    const std::vector<float> score_set = {-1.0f, -2.0f, -0.5f, -3.0f, -1.0f, -2.0f, -inf, 0.0f,
                                          std::numeric_limits<float>::quiet_NaN(), inf};
    // The fixed seed makes every round reproducible from the round number in the failure message.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> texts = {"<pad>", "</s>", "<unk>"};
        std::vector<float> scores = {0, 0, 0};
        const int nv = 1 + static_cast<int>(rng() % 25);
        for (int i = 0; i < nv; ++i) {
            std::string p;
            const int len = 1 + static_cast<int>(rng() % 5);
            for (int k = 0; k < len; ++k) p += alphabet[rng() % 6];  // no raw space in pieces
            texts.push_back(p);
            scores.push_back(score_set[rng() % score_set.size()]);
        }
        GgufFile f = vocab_file(texts, scores);
        f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(rng() % 2 == 0);
        f.metadata["tokenizer.ggml.add_eos_token"] = GgufValue(rng() % 2 == 0);
        T5Tokenizer t = build(f);
        for (int k = 0; k < 10; ++k) {
            std::string text;
            const int len = static_cast<int>(rng() % 14);
            for (int c = 0; c < len; ++c) text += alphabet[rng() % alphabet.size()];
            // ASSERT stops at the first disagreement so one bad vocabulary does not flood the
            // output.
            ASSERT_EQ(t5_encode(t, text), oracle_encode(t, text)) << "round " << round << " text " << text;
        }
    }
}

TEST(T5Encode, LongInputWithALongPiece) {
    // One piece of 4000 bytes and a 400 kB prompt: the forward walk stops as
    // soon as no piece continues, so this stays fast.
    std::string longest(4000, 'a');
    GgufFile f = vocab_file({"<pad>", "</s>", "<unk>", "a", "b", longest}, {0, 0, 0, -1, -1, -1});
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    T5Tokenizer t = build(f);
    EXPECT_EQ(t.max_piece_len, 4000u);
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "ab";
    Ids ids = t5_encode(t, text);
    // The input is 200000 copies of "ab", which is 400000 single-letter ids plus the end id. The
    // 4000-byte piece never matches, since the text never has two a's in a row.
    ASSERT_EQ(ids.size(), 400001u);
    EXPECT_EQ(ids[0], 3u);
    EXPECT_EQ(ids[1], 4u);
    EXPECT_EQ(ids.back(), 1u);
    // Exactly 4000 a's match the long piece once, then b.
    EXPECT_EQ(t5_encode(t, longest + "b"), (Ids{5, 4, 1}));
}

TEST(T5Encode, SameResultsFromManyThreads) {
    T5Tokenizer t = build(kWords);
    const Ids expected = t5_encode(t, "hello world hello\tworld");
    std::vector<std::thread> threads;
    // This is int rather than bool. std::vector<bool> packs bits, so threads writing neighbouring
    // elements would share storage, whereas each thread here writes only its own int.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            bool all = true;
            for (int k = 0; k < 200; ++k) all = all && t5_encode(t, "hello world hello\tworld") == expected;
            ok[i] = all;
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_TRUE(v);
}

// ---------------------------------------------------------------------------
// Padded form

TEST(T5Padded, CutPadOrKeep) {
    // Single letters as pieces, so that every character is its own id.
    std::vector<std::string> texts = {"<pad>", "</s>", "<unk>"};
    // Letters a to z get ids 3 to 28, so letter(i) gives the id of the i-th character of the
    // generated text.
    for (char c = 'a'; c <= 'z'; ++c) texts.emplace_back(1, c);
    GgufFile f = vocab_file(texts);
    f.metadata["tokenizer.ggml.add_space_prefix"] = GgufValue(false);
    f.metadata["tokenizer.ggml.padding_token_id"] = GgufValue(std::uint32_t{0});
    std::string text599;
    for (int i = 0; i < 599; ++i) text599 += static_cast<char>('a' + i % 26);
    auto letter = [](int i) { return static_cast<std::uint32_t>(3 + i % 26); };

    T5Tokenizer with_eos = build(f);
    Ids full = t5_encode(with_eos, text599);
    ASSERT_EQ(full.size(), 600u);
    // 599 letters plus the end id make 600 ids. Cutting to 512 keeps the first 511 letters and
    // puts the end id in the last slot.
    Ids cut = t5_encode_padded(with_eos, text599, 512);
    ASSERT_EQ(cut.size(), 512u);
    for (int i = 0; i < 511; ++i) EXPECT_EQ(cut[i], letter(i));
    EXPECT_EQ(cut[511], 1u);

    f.metadata["tokenizer.ggml.add_eos_token"] = GgufValue(false);
    T5Tokenizer no_eos = build(f);
    std::string text600 = text599 + "z";
    // Without the end id, the cut simply keeps the first 512 letters.
    Ids cut2 = t5_encode_padded(no_eos, text600, 512);
    ASSERT_EQ(cut2.size(), 512u);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(cut2[i], letter(i));

    // A short text ends with the end id after its 6 letters, and every remaining slot holds pad id
    // 0.
    Ids padded = t5_encode_padded(with_eos, "abcdef", 512);
    ASSERT_EQ(padded.size(), 512u);
    EXPECT_EQ(Ids(padded.begin(), padded.begin() + 7), (Ids{3, 4, 5, 6, 7, 8, 1}));
    for (std::size_t i = 7; i < 512; ++i) EXPECT_EQ(padded[i], 0u);

    EXPECT_EQ(t5_encode_padded(with_eos, "abc", 4), (Ids{3, 4, 5, 1}));  // n = L
    // A length of 1 leaves room only for the end id, which takes precedence over the letters.
    EXPECT_EQ(t5_encode_padded(with_eos, "abc", 1), (Ids{1}));
    EXPECT_EQ(t5_encode_padded(no_eos, "abc", 1), (Ids{3}));
    // No slot for anything: an empty list rather than a write before the start.
    EXPECT_EQ(t5_encode_padded(with_eos, "abc", 0), Ids{});
    EXPECT_EQ(t5_encode_padded(no_eos, "", 0), Ids{});
}

// ---------------------------------------------------------------------------
// Cross-check with SentencePiece

TEST(T5CrossCheck, MatchesSentencePieceUnigramIds) {
    // The reference script prints JSON with the vocabulary pieces, their scores, and test cases of
    // text and expected ids.
    RunResult r = run_python({(source_dir() / "tests/text/t5_sentencepiece_reference.py").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = parse_json(r.out);
    ASSERT_TRUE(doc.has_value()) << doc.error().long_form();
    const auto& pieces = doc->find("pieces")->as_array();
    const auto& scores = doc->find("scores")->as_array();
    const auto& cases = doc->find("cases")->as_array();
    ASSERT_EQ(pieces.size(), scores.size());
    // Guards against the script succeeding with too few cases to be a meaningful comparison.
    ASSERT_GT(cases.size(), 50u);

    // Through a real GGUF file, as a pack would hold it.
    GgufWriter w;
    std::vector<std::string> texts;
    std::vector<float> values;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        texts.push_back(pieces[i].as_string());
        // Scores arrive as doubles and are narrowed to float, because the writer stores F32 and
        // F64 elements would be read as zero.
        values.push_back(static_cast<float>(*scores[i].get_f64()));
    }
    w.strings("tokenizer.ggml.tokens", texts);
    w.f32s("tokenizer.ggml.scores", values);
    w.str("tokenizer.ggml.model", "t5");
    auto file = w.parse();
    ASSERT_TRUE(file.has_value()) << file.error().long_form();
    T5Tokenizer t = build(*file);

    for (const auto& c : cases) {
        const std::string& text = c.find("text")->as_string();
        Ids expected;
        for (const auto& id : c.find("ids")->as_array()) expected.push_back(static_cast<std::uint32_t>(*id.get_u64()));
        // The reference ids are extended with end id 1, since the built tokenizer keeps the
        // default add_eos.
        expected.push_back(1);  // the end id
        EXPECT_EQ(t5_encode(t, text), expected) << text;
    }
}

}  // namespace
}  // namespace velmor::test
