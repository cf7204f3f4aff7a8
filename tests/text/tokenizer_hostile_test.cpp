// Vocabularies and texts that a hostile or broken model file or request can
// carry: nothing may crash, read past the end or hand out an id that neither
// the vocabulary nor the metadata supplied.
#include <gtest/gtest.h>

#include <random>

#include "text/chat_template.h"
#include "tokenizer_fixture.h"
#include "tokenizer_oracle.h"

namespace velmor::test {
namespace {

using Ids = std::vector<std::uint32_t>;

GgufValue mixed_array(std::vector<GgufValue> elems) { return GgufValue(GgufValue::Array(std::move(elems))); }

// Empty texts, NULs, repeated texts, bar fragments, a very long token,
// merges whose texts no token has, and ids in the metadata that are negative
// or past the vocabulary.
TokMeta hostile_meta(bool sentencepiece) {
    TokMeta m;
    std::vector<std::string> toks = {"",    "",     std::string("\0", 1), std::string("a\0b", 3), "<|", "|>",
                                     "<||>", "<|>", "a",                  "ab",                   "a",  "<0x00>",
                                     "<0xZZ>", std::string(5000, 'a'), "x\xE2\x96\x81", "\xC4\xA0"};
    m.tokens(toks);
    m.merges({" ", "a ", " b", "missing1 missing2", "a b c", "", "x", "a a", "aa aa", "\xC4\xA0 a", "a\xC4\xA0 x"});
    // token_type: a negative I32, a U32 control on an empty text, a control
    // "a", a user-defined long token, a non-integer element.
    m.set("tokenizer.ggml.token_type",
          mixed_array({GgufValue(std::int32_t{-1}), GgufValue(std::uint32_t{3}), GgufValue(std::int32_t{4}),
                       GgufValue(std::int32_t{3}), GgufValue(1.5f), GgufValue(std::int32_t{1}),
                       GgufValue(std::int32_t{1}), GgufValue(std::int32_t{1}), GgufValue(std::uint32_t{3}),
                       GgufValue(std::int32_t{1}), GgufValue(std::int32_t{1}), GgufValue(std::int32_t{1}),
                       GgufValue(std::int32_t{1}), GgufValue(std::int32_t{4})}));
    m.set("tokenizer.ggml.bos_token_id", GgufValue(std::int32_t{-7}));
    m.set("tokenizer.ggml.unknown_token_id", GgufValue(std::uint32_t{4000000000u}));
    m.set("tokenizer.chat_template", GgufValue(std::string("{% for m in messages %}{{ m.content }}{% endfor %}")));
    if (sentencepiece) m.model("llama");
    return m;
}

TEST(HostileTokenizer, BuildKeepsTheInvariants) {
    Tokenizer t = hostile_meta(false).build();
    const std::size_t n = t.tokens.size();
    EXPECT_EQ(t.bos_id, 0xFFFFFFF9u);  // -7 by its bits; smaller than NO_TOKEN, larger than the vocabulary
    EXPECT_EQ(t.bos_text, "");
    EXPECT_EQ(t.eos_id, t.bos_id);
    EXPECT_EQ(t.eos_text, "");
    EXPECT_EQ(t.unk_id, 4000000000u);
    EXPECT_EQ(t.token_to_id.at(""), 1u);
    EXPECT_EQ(t.token_to_id.at("a"), 10u);
    EXPECT_EQ(t.max_token_len, 5000u);
    for (const auto& [text, id] : t.token_to_id) EXPECT_LT(id, n);
    // Specials: the U32 3 on "", skipped (empty); "\0" (I32 4), "a\0b" (3),
    // "a" at 8 (U32 3) and the long token (4). No bar-shaped fallback.
    EXPECT_EQ(t.specials_by_first_byte[0].size(), 1u);
    ASSERT_EQ(t.specials_by_first_byte['a'].size(), 3u);
    EXPECT_EQ(t.specials_by_first_byte['a'][0].id, 13u);  // longest first
    EXPECT_EQ(t.specials_by_first_byte['a'][1].text, std::string("a\0b", 3));
    EXPECT_EQ(t.specials_by_first_byte['a'][2].id, 8u);
    EXPECT_TRUE(t.specials_by_first_byte['<'].empty());
    EXPECT_EQ(t.merge_ranks.at({"", ""}), 0u);
    EXPECT_EQ(t.merge_ranks.at({"a", "b c"}), 4u);
    EXPECT_FALSE(t.merge_ranks.contains({"", "x"}));  // "" and "x" have no space
}

TEST(HostileTokenizer, EncodingStaysInBoundsAndMatchesTheOracle) {
    std::mt19937 rng(11);
    const std::vector<std::string> alphabet = {"a", "a", "b", " ", std::string("\0", 1), "\xC4\xA0", "<|", "|>",
                                               "x", "\xFF", "\x80", "\xE2\x96", "\xF0\x9F\x98\x80", "<0x00>"};
    for (bool sp : {false, true}) {
        Tokenizer t = hostile_meta(sp).build();
        for (int k = 0; k < 300; ++k) {
            std::string text;
            const int n = std::uniform_int_distribution<int>(0, 60)(rng);
            for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
            const bool long_run = k % 7 == 0;
            if (long_run) text += std::string(6000, 'a');
            for (const Ids& ids : {encode_text(t, text), encode_with_specials(t, text)})
                for (std::uint32_t id : ids)
                    ASSERT_TRUE(id < t.tokens.size() || id == t.unk_id) << sp << " " << id;
            // The oracle rescans every pair after each merge: short texts only.
            if (!long_run && utf8_valid(text)) {
                ASSERT_EQ(encode_text(t, text), oracle::encode_text(t, text)) << sp;
                ASSERT_EQ(encode_with_specials(t, text), oracle::encode_with_specials(t, text)) << sp;
            }
        }
    }
}

TEST(HostileTokenizer, NulsAreOrdinaryCharacters) {
    {
        Tokenizer t = TokMeta().model("llama").tokens({"a", std::string("a\0b", 3), "<0x00>"}).build();
        EXPECT_EQ(encode_text(t, std::string("a\0b\0", 4)), (Ids{1, 2}));
        EXPECT_EQ(decode_token(t, 2), std::string("\0", 1));
    }
    {
        // Byte-level: NUL is a piece of its own, spelled U+0100.
        Tokenizer t = TokMeta().tokens({"a", "\xC4\x80", "b"}).build();
        EXPECT_EQ(encode_text(t, std::string("a\0b", 3)), (Ids{0, 1, 2}));
        EXPECT_EQ(decode_tokens(t, {0, 1, 2}), std::string("a\0b", 3));
    }
}

TEST(HostileTokenizer, DecodingAnyIdIsSafe) {
    Tokenizer t = hostile_meta(false).build();
    for (std::uint32_t id : {0u, 2u, 3u, 11u, 12u, 15u, 16u, 1000u, 0xFFFFFFF9u, NO_TOKEN}) {
        const std::string text = decode_tokens(t, {id});
        EXPECT_TRUE(utf8_valid(text)) << id;
    }
    EXPECT_EQ(decode_token(t, 12), "<0xZZ>");  // not a byte token: the alphabet keeps its characters
    EXPECT_EQ(decode_token(t, 15), " ");
}

TEST(HostileTokenizer, ChatRenderingWithOutOfRangeBos) {
    // add_bos on, bos_id from the metadata outside the vocabulary: the id is
    // still put in front (the model's embedding lookup guards its range).
    TokMeta m = hostile_meta(true);
    Tokenizer t = m.build();
    ASSERT_TRUE(t.add_bos);
    const Ids ids = render_chat_template(t, {{"user", "ab"}});
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 0xFFFFFFF9u);
    EXPECT_EQ(Ids(ids.begin() + 1, ids.end()), encode_with_specials(t, "ab"));
}

TEST(HostileTokenizer, LargeInputs) {
    // Long texts in both kinds: a long letter run merged into ever larger
    // symbols, and long runs of spaces and unknown characters.
    {
        std::vector<std::string> toks = {"a"};
        std::vector<std::string> merges;
        std::string sym = "a";
        for (int i = 0; i < 12; ++i) {
            merges.push_back(sym + " " + sym);
            sym += sym;
            toks.push_back(sym);
        }
        Tokenizer t = TokMeta().tokens(toks).merges(merges).build();
        const std::size_t n = std::size_t{1} << 18;  // one piece of 2^18 letters
        const Ids ids = encode_text(t, std::string(n, 'a'));
        ASSERT_EQ(ids.size(), n >> 12);
        for (std::uint32_t id : ids) ASSERT_EQ(id, 12u);
    }
    {
        Tokenizer t = TokMeta().model("llama").tokens({"<unk>", "\xE2\x96\x81", "x"}).build();
        std::string text;
        for (int i = 0; i < 100000; ++i) text += i % 3 ? " " : "\xE4\xBD\xA0";
        const Ids ids = encode_with_specials(t, text);
        std::size_t unks = 0, spaces = 0;
        for (std::uint32_t id : ids) (id == 0 ? unks : spaces) += 1;
        EXPECT_EQ(spaces, 66666u);
        EXPECT_EQ(unks, 3u * 33334u);  // one per byte of each unknown character
    }
}

TEST(HostileTokenizer, ManyTokens) {
    std::vector<std::string> toks(100000);
    for (std::size_t i = 0; i < toks.size(); ++i) toks[i] = "<|" + std::to_string(i) + "|>";
    Tokenizer t = TokMeta().tokens(toks).build();
    std::size_t specials = 0;
    for (const auto& g : t.specials_by_first_byte) specials += g.size();
    EXPECT_EQ(specials, toks.size());
    EXPECT_EQ(encode_with_specials(t, "<|99999|><|12|>3|>"), (Ids{99999, 12}));  // "3", "|", ">" are no tokens
}

}  // namespace
}  // namespace velmor::test
