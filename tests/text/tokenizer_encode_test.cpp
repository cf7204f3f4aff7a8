// Encoding and decoding: the worked cases of both vocabulary kinds, and the fast
// encoders against the plain oracle on random vocabularies and texts.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tokenizer_fixture.h"
#include "tokenizer_oracle.h"

namespace velmor::test {
namespace {

using Ids = std::vector<std::uint32_t>;
// The UTF-8 bytes of U+2581, the character that SentencePiece vocabularies use to spell a space
// inside their tokens.
const std::string SP = "\xE2\x96\x81";  // U+2581

// ---- encode_with_specials ----

TEST(EncodeWithSpecials, EmptyText) {
    // Empty text yields no ids, even when the vocabulary holds a special token.
    Tokenizer t = TokMeta().tokens({"<|end|>", "a"}).build();
    EXPECT_EQ(encode_with_specials(t, ""), Ids{});
}

// No token types are given here, so the special tokens are picked out by their bar shape alone.
TEST(EncodeWithSpecials, LongestSpecialAtAPositionWins) {
    // Byte-level vocabulary; the pieces of "oftext|>" are tokens.
    Tokenizer t = TokMeta().tokens({"<|end|>", "<|endoftext|>", "oftext", "|", ">"}).build();
    // At position 0 both "<|end|>" and "<|endoftext|>" match, and the longer one is chosen.
    EXPECT_EQ(encode_with_specials(t, "<|endoftext|>"), Ids{1});
    // Only "<|end|>" matches here, so the rest, "oftext|>", goes through plain encoding and yields
    // the three ordinary ids.
    EXPECT_EQ(encode_with_specials(t, "<|end|>oftext|>"), (Ids{0, 2, 3, 4}));
}

TEST(EncodeWithSpecials, AdjacentSpecialsAndOrdinaryTextAround) {
    Tokenizer t = TokMeta().tokens({"<|im_start|>", "<|im_end|>", "x", "y"}).build();
    // Specials that touch each other are still matched one after the other, and the ordinary text
    // on either side is encoded on its own, giving x, <|im_end|>, <|im_start|>, y in order.
    EXPECT_EQ(encode_with_specials(t, "x<|im_end|><|im_start|>y"), (Ids{2, 1, 0, 3}));
}

TEST(EncodeWithSpecials, SpecialInsideAWord) {
    // "<s>" is special through the token-type list; "abcd" would be one token.
    Tokenizer t = TokMeta().tokens({"<s>", "ab", "cd", "abcd"}).types({3, 1, 1, 1}).build();
    // The special splits the text, so "ab" and "cd" are encoded apart and "abcd" cannot form
    // across "<s>".
    EXPECT_EQ(encode_with_specials(t, "ab<s>cd"), (Ids{1, 0, 2}));
    // Without a special in the way, the whole piece is one token.
    EXPECT_EQ(encode_with_specials(t, "abcd"), Ids{3});
}

TEST(EncodeWithSpecials, NoSpecialsIsPlainEncoding) {
    Tokenizer t = TokMeta().tokens({"Hello", "\xC4\xA0world", ",", "<|x|>"}).build();
    const std::string text = "Hello, world <|y|>";
    // "<|y|>" has no token, so nothing is special in this text and both functions must return the
    // same ids.
    EXPECT_EQ(encode_with_specials(t, text), encode_text(t, text));
    // encode_text leaves special texts alone.
    EXPECT_EQ(encode_text(t, "<|x|>"), Ids{});  // "<", "|", "x" ... are no tokens
    // Only the specials pass finds "<|x|>" as a whole token.
    EXPECT_EQ(encode_with_specials(t, "<|x|>"), Ids{3});
}

// ---- SentencePiece ----

TEST(EncodeSentencePiece, SpacesBecomeU2581WithoutPrefix) {
    // SentencePiece vocabulary: each space becomes U+2581 and no space is put in front of the
    // text.
    Tokenizer t = TokMeta().model("llama").tokens({"Hello", SP + "world", SP}).build();
    // "Hello world" gives Hello and then ▁world, with no ▁ before Hello.
    EXPECT_EQ(encode_text(t, "Hello world"), (Ids{0, 1}));
    // A leading space of the text turns into a lone U+2581 token.
    EXPECT_EQ(encode_text(t, " Hello"), (Ids{2, 0}));
}

TEST(EncodeSentencePiece, GreedyLongestMatch) {
    Tokenizer t = TokMeta().model("llama").tokens({"ab", "abc", "cd", "d"}).build();
    // The match is greedy: "abc" is taken first, leaving "d", so the result is not the equally
    // short "ab" + "cd".
    EXPECT_EQ(encode_text(t, "abcd"), (Ids{1, 3}));
}

TEST(EncodeSentencePiece, ByteFallbackAndUnknown) {
    const std::string e_acute = "\xC3\xA9";
    {
        Tokenizer t = TokMeta().model("llama").tokens({"<unk>", "<0xC3>", "<0xA9>", "a"}).build();
        // é is the two bytes C3 A9 with no token of its own, so each byte falls back to its <0xNN>
        // byte token.
        EXPECT_EQ(encode_text(t, e_acute), (Ids{1, 2}));
    }
    {
        Tokenizer t = TokMeta().model("llama").tokens({"<unk>", "a"}).build();
        // With no unknown-id metadata, unk_id is the index of the "<unk>" text.
        EXPECT_EQ(t.unk_id, 0u);
        // With no byte tokens, each byte of é gets the unknown id, so one character gives two ids.
        EXPECT_EQ(encode_text(t, e_acute), (Ids{0, 0}));
        EXPECT_EQ(encode_text(t, "a" + e_acute + "a"), (Ids{1, 0, 0, 1}));
    }
    {
        Tokenizer t = TokMeta().model("llama").tokens({"a"}).build();
        // With neither byte tokens nor an unknown token, unmatched bytes are dropped.
        EXPECT_EQ(encode_text(t, e_acute), Ids{});
    }
}

TEST(EncodeSentencePiece, SpaceFallsBackToTheBytesOfU2581) {
    Tokenizer t = TokMeta().model("llama").tokens({"a", "<0xE2>", "<0x96>", "<0x81>", "<0x20>", "<0x09>"}).build();
    // The space has become U+2581, so its fallback is the three bytes E2 96 81 and never <0x20>.
    EXPECT_EQ(encode_text(t, "a a"), (Ids{0, 1, 2, 3, 0}));
    // A tab is not rewritten, so it falls back to its own byte token <0x09>.
    EXPECT_EQ(encode_text(t, "\t"), Ids{5});
}

TEST(EncodeSentencePiece, EmptyVocabularyWithUnknownFromMetadata) {
    Tokenizer t = TokMeta()
                      .model("llama")
                      .tokens({})
                      .set("tokenizer.ggml.unknown_token_id", GgufValue(std::uint32_t{0}))
                      .build();
    // The unknown id comes from metadata and is handed out even though the vocabulary is empty.
    EXPECT_EQ(encode_text(t, "a b"), (Ids{0, 0, 0, 0, 0}));  // a, E2 96 81, b
    Tokenizer none = TokMeta().tokens({}).build();
    // Without the model key and without an unknown id, every byte is dropped.
    EXPECT_EQ(encode_text(none, "a b"), Ids{});
}

TEST(EncodeSentencePiece, AllTokensEmpty) {
    TokMeta m;
    m.model("llama");
    GgufValue::Array a{GgufValue(std::uint32_t{1}), GgufValue(std::uint32_t{2})};
    // The token list holds integers rather than strings, yet the build still succeeds.
    m.set("tokenizer.ggml.tokens", GgufValue(a)).set("tokenizer.ggml.unknown_token_id", GgufValue(std::uint32_t{1}));
    Tokenizer t = m.build();
    // No token has any text, so the longest token length is 0.
    EXPECT_EQ(t.max_token_len, 0u);
    // Each byte of "ab" falls to the unknown id 1.
    EXPECT_EQ(encode_text(t, "ab"), (Ids{1, 1}));
}

// ---- byte-level BPE ----

struct SplitCase {
    const char* text;
    // Every expected piece is made a whole token, so encoding gives one id per piece and shows the
    // pre-split directly.
    std::vector<std::string> pieces;  // UTF-8, each made a token
};

TEST(EncodeBpe, PreSplit) {
    // These cases show that a space joins the word after it, and surplus spaces stand alone ("a
    // b"). Digits never take a leading space (" 42"), and letter, digit and other classes split
    // apart. The Unicode categories decide, not ASCII ranges.
    const SplitCase cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"abc123def", {"abc", "123", "def"}},
        {"a  b", {"a", " ", " b"}},
        {"don't", {"don", "'", "t"}},
        {"\r\n", {"\r", "\n"}},
        {"\xC3\xBC" "ber", {"\xC3\xBC" "ber"}},
        {" 42", {" ", "42"}},
        {"x\t y ", {"x", "\t", " y", " "}},
        {"a\xC2\xA0" "b", {"a", "\xC2\xA0", "b"}},          // no-break space is no space
        {"\xD9\xA3" "7", {"\xD9\xA3", "7"}},                 // Arabic-Indic digit three is no digit
        {"\xC2\xAA\xC2\xA9", {"\xC2\xAA", "\xC2\xA9"}},      // U+00AA is a letter, U+00A9 is not
        {"\xE4\xBD\xA0\xE5\xA5\xBD!", {"\xE4\xBD\xA0\xE5\xA5\xBD", "!"}},
    };
    for (const auto& c : cases) {
        // The probe exists only to reach byte_encoder for bpe_spelling, so its vocabulary does not
        // matter.
        Tokenizer probe = TokMeta().tokens({"z"}).build();
        std::vector<std::string> toks;
        for (const auto& p : c.pieces) toks.push_back(bpe_spelling(probe, p));
        Tokenizer t = TokMeta().tokens(toks).build();
        Ids expect;
        // Ids are looked up after the build because token order decides each id.
        for (const auto& p : c.pieces) expect.push_back(id_of(t, bpe_spelling(t, p)));
        EXPECT_EQ(encode_text(t, c.text), expect) << c.text;
    }
}

TEST(EncodeBpe, MergesLowestRankFirstLeftmostOnTies) {
    {
        Tokenizer t = TokMeta().tokens({"a", "b", "ab"}).merges({"a b"}).build();
        // One piece, "abab": both a+b pairs merge, giving two "ab" tokens.
        EXPECT_EQ(encode_text(t, "abab"), (Ids{2, 2}));
    }
    {
        // Only ab, a, b are tokens: after one merge "ab a b" would give ab,a,b.
        Tokenizer t = TokMeta().tokens({"a", "b", "ab", "bc"}).merges({"x y", "b c", "z w", "a b"}).build();
        // The merge lines take ranks 0 to 3 in order. After b+c there is no "a bc" merge, so the
        // result is a, bc.
        EXPECT_EQ(encode_text(t, "abc"), (Ids{0, 3}));  // b+c (rank 1) before a+b (rank 3)
    }
    {
        Tokenizer t = TokMeta().tokens({"aa", "a"}).merges({"a a"}).build();
        // Both a+a pairs have rank 0. Merging the left pair first gives aa, a and not a, aa.
        EXPECT_EQ(encode_text(t, "aaa"), (Ids{0, 1}));  // the leftmost of equal ranks
    }
}

TEST(EncodeBpe, WholePieceTokenSkipsMerges) {
    Tokenizer t = TokMeta().tokens({"a", "bc", "abc"}).merges({"b c"}).build();
    // "abc" is a token, so it is returned at once, although no merge chain ("a bc") could build
    // it.
    EXPECT_EQ(encode_text(t, "abc"), Ids{2});
}

TEST(EncodeBpe, UnknownSymbolsGoByteByByteOrAreDropped) {
    // U+0120 (the mapped space) spells as C4 A0: those are the byte tokens looked up.
    Tokenizer t = TokMeta().tokens({"<0xC4>", "<0xA0>", "<0x20>", "q", "<unk>"}).build();
    // A lone space is spelled U+0120 (C4 A0). With no token for it, the byte tokens of that
    // spelling are used, not <0x20>.
    EXPECT_EQ(encode_text(t, " "), (Ids{0, 1}));
    Tokenizer drop = TokMeta().tokens({"q", "<unk>"}).build();
    EXPECT_NE(drop.unk_id, NO_TOKEN);
    // Byte-level encoding drops symbols that have no token instead of handing out the unknown id,
    // even though unk_id is set.
    EXPECT_EQ(encode_text(drop, "qx"), Ids{0});  // one piece: q, and x, which has no token
    // " x" is a piece of its own, and none of it has a token, so all of it is dropped.
    EXPECT_EQ(encode_text(drop, "q x"), Ids{0});
    EXPECT_EQ(encode_text(drop, "x"), Ids{});
}

// ---- is_special_token and decoding ----

TEST(IsSpecialToken, TextShapes) {
    Tokenizer t = TokMeta().tokens({"<|>", "<|", "<s>", "</s>", "<unk>", "<S>", "[INST]", "<|im_end|>"}).types({1, 1, 1, 1, 1, 1, 3, 1}).build();
    const bool expect[] = {true, false, true, true, true, false, false, true};
    // The answers here follow the text shape only: "[INST]" stays false although its type is 3,
    // "<S>" is false, and "<|>" is true.
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(is_special_token(t, i), expect[i]) << t.tokens[i];
    // Id 8 is past the vocabulary, and it and NO_TOKEN are never special.
    EXPECT_FALSE(is_special_token(t, 8));
    EXPECT_FALSE(is_special_token(t, NO_TOKEN));
}

TEST(DecodeToken, ByteTokenForms) {
    // These all decode to a newline: lowercase hex, one digit, a leading zero and a "+" sign. The
    // ones in `plain` stay literal: an uppercase X, a value above 255, no digits, a non-hex digit,
    // a minus sign or a missing ">".
    const std::vector<std::string> bytes_10 = {"<0x0A>", "<0x0a>", "<0xA>", "<0x00A>", "<0x+0A>"};
    const std::vector<std::string> plain = {"<0X0A>", "<0x100>", "<0x+>", "<0x>", "<0x0G>", "<0x-1>", "<0x0A"};
    std::vector<std::string> toks = bytes_10;
    toks.insert(toks.end(), plain.begin(), plain.end());
    // Byte tokens must be read the same way in both vocabulary kinds.
    for (bool sp : {false, true}) {
        TokMeta m;
        m.tokens(toks);
        if (sp) m.model("llama");
        Tokenizer t = m.build();
        for (std::size_t i = 0; i < bytes_10.size(); ++i) EXPECT_EQ(decode_token(t, i), "\n") << toks[i];
        for (std::size_t i = 0; i < plain.size(); ++i)
            EXPECT_EQ(decode_token(t, bytes_10.size() + i), plain[i]) << plain[i];
    }
}

TEST(DecodeToken, SpecialAndOutOfRangeGiveNothing) {
    Tokenizer t = TokMeta().tokens({"<s>", "a"}).build();
    // Special tokens decode to nothing.
    EXPECT_EQ(decode_token(t, 0), "");
    // Ids past the vocabulary also decode to nothing, and so does NO_TOKEN.
    EXPECT_EQ(decode_token(t, 2), "");
    EXPECT_EQ(decode_token(t, NO_TOKEN), "");
    EXPECT_EQ(decode_token(t, 1), "a");
}

TEST(DecodeToken, SentencePieceSpaces) {
    // Every U+2581 becomes a space, whether it leads, repeats or sits inside the token.
    Tokenizer t = TokMeta().model("llama").tokens({SP + "Hello", SP + SP, "a" + SP + "b"}).build();
    EXPECT_EQ(decode_token(t, 0), " Hello");
    EXPECT_EQ(decode_token(t, 1), "  ");
    EXPECT_EQ(decode_token(t, 2), "a b");
}

TEST(DecodeToken, ByteAlphabet) {
    Tokenizer t = TokMeta().tokens({"\xC4\xA0world", "\xC4\x8A", "a\xE2\x82\xAC" "b", "\xC3\xA9"}).build();
    // Each character of the byte alphabet maps back to one byte, so U+0120 gives a space and
    // U+010A gives a newline.
    EXPECT_EQ(decode_token(t, 0), " world");
    EXPECT_EQ(decode_token(t, 1), "\n");
    // Characters outside the alphabet are dropped.
    EXPECT_EQ(decode_token(t, 2), "ab");    // the euro sign is outside the alphabet
    // U+00E9 is in the alphabet and maps to the single byte E9.
    EXPECT_EQ(decode_token(t, 3), "\xE9");  // one raw byte, not UTF-8 on its own
}

TEST(DecodeTokens, JoinsBytesThenRepairsUtf8) {
    Tokenizer t = TokMeta().model("llama").tokens({"<0xE2>", "<0x82>", "<0xAC>", "a"}).build();
    // The bytes of all ids are joined before UTF-8 is checked, so three byte tokens can form the
    // euro sign.
    EXPECT_EQ(decode_tokens(t, {0, 1, 2}), "\xE2\x82\xAC");
    // An incomplete sequence is replaced by U+FFFD (EF BF BD).
    EXPECT_EQ(decode_tokens(t, {0}), "\xEF\xBF\xBD");
    // Only the broken part is replaced, and the "a" after it is kept.
    EXPECT_EQ(decode_tokens(t, {0, 3}), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(decode_tokens(t, {}), "");
}

// ---- fast encoders against the oracle ----

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
    // Picks one element uniformly; `from` must not be empty.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t max_len) {
    std::string s;
    // The count is of alphabet picks, not bytes, so multibyte entries can make the text longer
    // than max_len bytes.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
    for (std::size_t i = 0; i < n; ++i) s += pick(rng, alphabet);
    return s;
}

// The space appears twice to weigh it higher. Whole specials, their bar fragments and multibyte
// characters test matching and byte fallback.
const std::vector<std::string> kTextAlphabet = {
    "a", "b", "c", " ", " ", "1", "2", "\xC3\xA9", "\n", "!", "<|x|>", "<s>", "<|", "|>", "\xE2\x82\xAC",
};

TEST(EncodeOracle, SentencePieceRandom) {
    std::mt19937 rng(1234);
    const std::vector<std::string> pieces = {"a", "b", "c", SP, "1", "\xC3\xA9", "\n"};
    for (int round = 0; round < 40; ++round) {
        // Ids 0 to 2 are fixed, and 1 to 40 random tokens of 1 to 5 pieces follow.
        std::vector<std::string> toks = {"<unk>", "<s>", "<|x|>"};
        const int n = std::uniform_int_distribution<int>(3, 40)(rng);
        for (int i = 0; i < n; ++i) {
            std::string tok;
            const int len = std::uniform_int_distribution<int>(1, 5)(rng);
            for (int k = 0; k < len; ++k) tok += pick(rng, pieces);
            toks.push_back(tok);
        }
        // Each byte token is present in about half the rounds, so both fallback paths get
        // exercised.
        for (const char* b : {"<0x61>", "<0xE2>", "<0x81>", "<0xC3>"})
            if (rng() % 2) toks.push_back(b);
        // In about a third of the rounds the "<unk>" text is renamed, which leaves the vocabulary
        // with no unknown token.
        if (rng() % 3 == 0) toks[0] = "nounk";
        Tokenizer t = TokMeta().model("llama").tokens(toks).build();
        for (int k = 0; k < 30; ++k) {
            const std::string text = random_text(rng, kTextAlphabet, 30);
            // The fast encoders must give exactly the oracle's ids. The round number and text are
            // printed on failure.
            ASSERT_EQ(encode_text(t, text), oracle::encode_text(t, text)) << round << " " << text;
            ASSERT_EQ(encode_with_specials(t, text), oracle::encode_with_specials(t, text)) << round << " " << text;
        }
    }
}

TEST(EncodeOracle, BpeRandom) {
    std::mt19937 rng(99);
    Tokenizer probe = TokMeta().tokens({"z"}).build();
    std::vector<std::string> base;
    for (const char* c : {"a", "b", "c", " ", "1", "2", "\xC3\xA9", "\n", "!"}) {
        // Each byte of the character, spelled in the alphabet.
        for (unsigned char b : std::string(c)) base.push_back(bpe_spelling(probe, std::string(1, static_cast<char>(b))));
    }
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> symbols = base;
        std::vector<std::string> merges;
        const int n_merges = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < n_merges; ++i) {
            // Any two known symbols may merge, and the merged symbol can itself join later merges.
            const std::string l = pick(rng, symbols), r = pick(rng, symbols);
            merges.push_back(l + " " + r);
            symbols.push_back(l + r);
            // Repeats an earlier merge line at a later rank, so both encoders must agree on which
            // rank a repeated pair keeps.
            if (rng() % 8 == 0 && !merges.empty()) merges.push_back(pick(rng, merges));  // a later rank
        }
        std::vector<std::string> toks = {"<|x|>", "<s>"};
        for (const auto& s : symbols)
            if (rng() % 3) toks.push_back(s);
        for (const char* b : {"<0xC4>", "<0xA0>", "<0x61>", "<0xC3>", "<0xA9>"})
            if (rng() % 2) toks.push_back(b);
        // Only "<|x|>", at id 0, gets type 3.
        Tokenizer t = TokMeta().tokens(toks).merges(merges).types({3}).build();
        for (int k = 0; k < 30; ++k) {
            const std::string text = random_text(rng, kTextAlphabet, 30);
            ASSERT_EQ(encode_text(t, text), oracle::encode_text(t, text)) << round << " " << text;
            ASSERT_EQ(encode_with_specials(t, text), oracle::encode_with_specials(t, text)) << round << " " << text;
        }
    }
}

TEST(EncodeOracle, LongPiecesWithManyMerges) {
    // One long letter run merged many times over: heap order must match the rescans.
    std::mt19937 rng(7);
    Tokenizer t = TokMeta()
                      .tokens({"a", "b", "ab", "ba", "aab", "abab", "bb"})
                      .merges({"a b", "b a", "ab ab", "a ab", "b b", "ab a", "ba b"})
                      .build();
    for (int k = 0; k < 50; ++k) {
        // Texts of up to 400 letters give long pieces in which merges overlap and chain.
        const std::string text = random_text(rng, {"a", "b"}, 400);
        ASSERT_EQ(encode_text(t, text), oracle::encode_text(t, text)) << text;
    }
    // Runs of one letter: every pair has the same rank at each level, so the
    // order among equal ranks (left to right) decides every merge.
    Tokenizer runs = TokMeta()
                         .tokens({"x", "xx", "xxx", "xxxx", "xxxxxxxx"})
                         .merges({"x x", "xx xx", "xx x", "x xx", "xxxx xxxx", "xxx x"})
                         .build();
    // The lengths cover a single x, odd counts, and counts on both sides of the powers that the
    // merges build.
    for (std::size_t n : {1, 2, 3, 5, 7, 64, 255, 1000, 1001}) {
        const std::string text(n, 'x');
        ASSERT_EQ(encode_text(runs, text), oracle::encode_text(runs, text)) << n;
    }
}

TEST(EncodeOracle, ArbitraryBytesStayInBounds) {
    // Callers hand over valid UTF-8; stray bytes must still never be read past
    // or produce ids outside the vocabulary.
    std::mt19937 rng(5);
    std::vector<std::string> toks = {"<unk>", "<|x|>", "\xC3", "ab", "\xE2\x96\x81" "a"};
    // Byte tokens for every third byte value, so many bytes have no fallback token.
    for (int b = 0; b < 256; b += 3) toks.push_back(oracle::byte_token(static_cast<unsigned char>(b)));
    for (bool sp : {false, true}) {
        TokMeta m;
        m.tokens(toks);
        if (sp) m.model("llama");
        Tokenizer t = m.build();
        for (int k = 0; k < 300; ++k) {
            std::string text(std::uniform_int_distribution<int>(0, 40)(rng), '\0');
            for (char& c : text) c = static_cast<char>(rng() % 256);
            // A special followed by a four-byte sequence cut off at the end of the text.
            if (k % 3 == 0) text += "<|x|>\xF0\x9F";
            // Only the bounds are checked here, since invalid UTF-8 is outside what the oracle is
            // compared on.
            for (std::uint32_t id : encode_with_specials(t, text)) ASSERT_LT(id, t.tokens.size());
            for (std::uint32_t id : encode_text(t, text)) ASSERT_LT(id, t.tokens.size());
        }
    }
}

TEST(EncodeOracle, EditedFieldsWithoutIndex) {
    // Without an index (fields edited by hand) the encoder builds one per call.
    Tokenizer t = TokMeta().model("llama").tokens({"a", "b"}).build();
    // The fields are edited behind the index, so the index would not know "ab".
    t.tokens.push_back("ab");
    t.token_to_id["ab"] = 2;
    t.max_token_len = 2;
    t.index.reset();
    // Without an index the longest match still finds "ab", giving ab, b.
    EXPECT_EQ(encode_text(t, "abb"), (Ids{2, 1}));
    // After the rebuild the same text must give the same ids.
    t.refresh_index();
    EXPECT_EQ(encode_text(t, "abb"), (Ids{2, 1}));
}

TEST(EncodeOracle, OneTokenizerSharedByThreads) {
    // Request handlers encode and generation tasks decode on one Tokenizer at
    // the same time, without a lock.
    std::vector<std::string> toks = {"<|im_start|>", "<|im_end|>", "a", "b", "ab", "\xC4\xA0" "b"};
    for (int b = 0; b < 256; b += 5) toks.push_back(oracle::byte_token(static_cast<unsigned char>(b)));
    const Tokenizer t = TokMeta().tokens(toks).merges({"a b", "\xC4\xA0 b"}).build();
    std::vector<std::string> texts;
    std::mt19937 rng(3);
    // Every text ends in a special and a mergeable tail, so each thread uses both paths.
    for (int k = 0; k < 64; ++k) texts.push_back(random_text(rng, kTextAlphabet, 40) + "<|im_end|>ab b");
    std::vector<Ids> expect;
    // The expected ids are computed once, on one thread, before any worker starts.
    for (const auto& s : texts) expect.push_back(oracle::encode_with_specials(t, s));
    // Each worker counts only in its own slot, so the counters are never written by two threads.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t k = 0; k < texts.size(); ++k) {
                    const Ids ids = encode_with_specials(t, texts[k]);
                    if (ids != expect[k]) ++mismatches[w];
                    // The decoded text is thrown away, and only the concurrent decode path itself
                    // is exercised.
                    for (std::uint32_t id : ids) (void)decode_tokens(t, {id});
                }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace velmor::test
