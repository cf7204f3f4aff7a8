// Building the tokenizer from metadata: vocabulary, merges, kind, special ids
// and the special-token groups.
#include <gtest/gtest.h>

#include "tokenizer_fixture.h"

namespace velmor::test {
namespace {

// A vocabulary token containing this marker makes the tokenizer the SentencePiece kind, as the
// Kind test shows.
const std::string SP = "\xE2\x96\x81";  // U+2581

// Without a token list, or with one that is not an array, there is no tokenizer at all.
TEST(BuildTokenizer, NoTokenListMeansNoTokenizer) {
    TokMeta m;
    EXPECT_FALSE(build_tokenizer(m.file).has_value());
    m.set("tokenizer.ggml.tokens", GgufValue(std::string("a")));
    EXPECT_FALSE(build_tokenizer(m.file).has_value());
}

// Non-string tokens stay in place as empty texts, so later ids keep their positions. Here "" maps
// to the highest id, 2, and the length is 0, unlike the floor of 1 for an empty list.
TEST(BuildTokenizer, NonStringTokensKeepTheirIds) {
    TokMeta m;
    GgufValue::Array a{GgufValue(std::uint32_t{5}), GgufValue(std::uint32_t{6}), GgufValue(std::uint32_t{7})};
    m.set("tokenizer.ggml.tokens", GgufValue(a));
    Tokenizer t = m.build();
    ASSERT_EQ(t.tokens.size(), 3u);
    for (const auto& s : t.tokens) EXPECT_EQ(s, "");
    EXPECT_EQ(t.token_to_id.at(""), 2u);
    EXPECT_EQ(t.max_token_len, 0u);
    EXPECT_EQ(gguf_strings({GgufValue(std::string("x")), GgufValue(1.5f)}), (std::vector<std::string>{"x", ""}));
}

// Here a later duplicate overwrites an earlier one, so "dup" maps to 9, not 7.
TEST(BuildTokenizer, RepeatedTextMapsToHighestId) {
    std::vector<std::string> toks(10);
    for (int i = 0; i < 10; ++i) toks[i] = "t" + std::to_string(i);
    toks[7] = toks[9] = "dup";
    Tokenizer t = TokMeta().tokens(toks).build();
    EXPECT_EQ(t.token_to_id.at("dup"), 9u);
}

// Each entry is split at its first space, so "c d e" becomes ("c", "d e"). Entries without a space
// are skipped. The rank is the list index, and the repeated "a b" takes the later index, 4.
TEST(BuildTokenizer, MergeRanksCutAtFirstSpaceAndLaterPairsWin) {
    Tokenizer t = TokMeta().tokens({"a"}).merges({"a b", "nospace", "c d e", "x", "a b"}).build();
    EXPECT_EQ(t.merge_ranks.size(), 2u);
    EXPECT_EQ(t.merge_ranks.at({"a", "b"}), 4u);
    EXPECT_EQ(t.merge_ranks.at({"c", "d e"}), 2u);

    TokMeta m;
    m.tokens({"a"});
    GgufValue::Array mixed{GgufValue(std::uint32_t{1}), GgufValue(std::string("p q"))};
    m.set("tokenizer.ggml.merges", GgufValue(mixed));
    // The non-string element sits at index 0, so "p q" gets rank 1.
    EXPECT_EQ(m.build().merge_ranks.at({"p", "q"}), 1u);  // the non-string still uses up its index
}

TEST(BuildTokenizer, Kind) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        bool sp_token;
        bool expect_sp;
    };
    // SentencePiece is chosen by the model name "llama" (case-sensitive), by a name containing
    // "sentencepiece", or by a token with U+2581. Otherwise the tokenizer is not SentencePiece.
    const Case cases[] = {
        {"llama without U+2581 tokens", "llama", false, true},
        {"sentencepiece substring", "my-sentencepiece-x", false, true},
        {"other name, U+2581 token", "gpt2", true, true},
        {"no name, no U+2581 token", std::nullopt, false, false},
        {"capital Llama", "Llama", false, false},
        {"gpt2", "gpt2", false, false},
    };
    for (const auto& c : cases) {
        TokMeta m;
        m.tokens({"a", c.sp_token ? SP + "b" : "b"});
        if (c.model) m.model(*c.model);
        Tokenizer t = m.build();
        EXPECT_EQ(t.is_sentencepiece, c.expect_sp) << c.name;
        EXPECT_EQ(t.add_bos, c.expect_sp) << c.name;  // the default follows the kind
    }
}

TEST(BuildTokenizer, MaxTokenLenCountsCharacters) {
    // "ééé" is six bytes but three characters, so the maximum is 3. An empty list gives 1.
    EXPECT_EQ(TokMeta().tokens({"ab", "\xC3\xA9\xC3\xA9\xC3\xA9", ""}).build().max_token_len, 3u);
    EXPECT_EQ(TokMeta().tokens({}).build().max_token_len, 1u);
}

TEST(BuildTokenizer, BosCandidates) {
    struct Case {
        const char* name;
        std::vector<std::string> tokens;
        std::optional<GgufValue> meta;
        std::uint32_t expect;
    };
    const std::vector<std::string> with_s = {"<unk>", "<s>", "x", "y"};
    const std::vector<std::string> s_at_2 = {"<unk>", "x", "<s>", "y"};
    const std::vector<std::string> plain = {"a", "b", "c"};
    const std::vector<std::string> eot = {"a", "b", "c", "<|endoftext|>", "<s>"};
    // The begin id is the smallest candidate among an in-vocabulary <s> or <|endoftext|> and a
    // metadata id in U32 or I32. U64 and -1 are dropped.
    const Case cases[] = {
        {"<s> 1, metadata 2", with_s, GgufValue(std::uint32_t{2}), 1},
        {"<s> 2, metadata 1", s_at_2, GgufValue(std::uint32_t{1}), 1},
        {"metadata only", plain, GgufValue(std::uint32_t{2}), 2},
        {"metadata as I32", plain, GgufValue(std::int32_t{2}), 2},
        {"metadata as U64 is ignored", plain, GgufValue(std::uint64_t{2}), NO_TOKEN},
        {"metadata I32 -1", plain, GgufValue(std::int32_t{-1}), NO_TOKEN},
        {"smallest of <|endoftext|> and <s>", eot, std::nullopt, 3},
        {"nothing", plain, std::nullopt, NO_TOKEN},
    };
    for (const auto& c : cases) {
        TokMeta m;
        m.tokens(c.tokens);
        if (c.meta) m.set("tokenizer.ggml.bos_token_id", *c.meta);
        Tokenizer t = m.build();
        EXPECT_EQ(t.bos_id, c.expect) << c.name;
        // bos_text is the vocabulary text only when the id is in range; otherwise it is empty.
        EXPECT_EQ(t.bos_text, c.expect < c.tokens.size() ? c.tokens[c.expect] : "") << c.name;
    }
}

TEST(BuildTokenizer, BosOutsideVocabularyHasNoText) {
    std::vector<std::string> toks(32000);
    for (std::size_t i = 0; i < toks.size(); ++i) toks[i] = "w" + std::to_string(i);
    // 500000 is far past the 32000 tokens, yet the metadata id is kept as given.
    Tokenizer t = TokMeta().tokens(toks).set("tokenizer.ggml.bos_token_id", GgufValue(std::uint32_t{500000})).build();
    EXPECT_EQ(t.bos_id, 500000u);
    EXPECT_EQ(t.bos_text, "");
    EXPECT_EQ(t.eos_id, 500000u);  // inherited: no end-of-turn text in the vocabulary
    EXPECT_EQ(t.eos_text, "");
}

TEST(BuildTokenizer, UnkIsTheSmallerCandidate) {
    // The unknown id is likewise the smaller of the metadata id and the <unk> position: 0 beats 1,
    // and 1 beats 7.
    EXPECT_EQ(TokMeta().tokens({"a", "<unk>"}).set("tokenizer.ggml.unknown_token_id", GgufValue(std::uint32_t{0})).build().unk_id, 0u);
    EXPECT_EQ(TokMeta().tokens({"a", "<unk>"}).set("tokenizer.ggml.unknown_token_id", GgufValue(std::uint32_t{7})).build().unk_id, 1u);
    EXPECT_EQ(TokMeta().tokens({"a"}).build().unk_id, NO_TOKEN);
}

TEST(BuildTokenizer, EndOfTurnChoice) {
    {
        // <|im_end|> becomes the end id even though </s> has the smaller id.
        Tokenizer t = TokMeta().tokens({"<s>", "</s>", "<|im_end|>", "<|im_start|>"}).build();
        EXPECT_EQ(t.eos_id, t.im_end_id);
        EXPECT_EQ(t.eos_id, 2u);
        EXPECT_EQ(t.im_start_id, 3u);
        EXPECT_EQ(t.eos_text, "<|im_end|>");
    }
    {
        Tokenizer t = TokMeta().tokens({"<|start|>", "<|end|>", "<|return|>", "<|channel|>", "<|message|>"}).build();
        EXPECT_EQ(t.eos_id, t.return_id);
        EXPECT_EQ(t.return_id, 2u);
        EXPECT_EQ(t.end_id, 1u);
        EXPECT_EQ(t.start_id, 0u);
        EXPECT_EQ(t.channel_id, 3u);
        EXPECT_EQ(t.message_id, 4u);
        EXPECT_EQ(t.im_end_id, NO_TOKEN);
    }
    {
        Tokenizer t = TokMeta().tokens({"a", "</s>"}).build();
        EXPECT_EQ(t.eos_id, 1u);
    }
    {
        // With no end-of-turn text at all, the end id falls back to the begin id.
        Tokenizer t = TokMeta().tokens({"a", "<s>"}).build();
        EXPECT_EQ(t.eos_id, t.bos_id);
        EXPECT_EQ(t.eos_id, 1u);
    }
}

TEST(BuildTokenizer, AddBosAndChatTemplate) {
    // add_bos is read only from a bool. A U8 value of 1 is ignored, leaving the non-SentencePiece
    // default of false.
    Tokenizer bpe_u8 = TokMeta().tokens({"a"}).set("tokenizer.ggml.add_bos_token", GgufValue(std::uint8_t{1})).build();
    EXPECT_FALSE(bpe_u8.add_bos);
    Tokenizer bpe_true = TokMeta().tokens({"a"}).set("tokenizer.ggml.add_bos_token", GgufValue(true)).build();
    EXPECT_TRUE(bpe_true.add_bos);
    Tokenizer sp_false = TokMeta().tokens({SP + "a"}).set("tokenizer.ggml.add_bos_token", GgufValue(false)).build();
    EXPECT_FALSE(sp_false.add_bos);

    EXPECT_FALSE(TokMeta().tokens({"a"}).build().chat_template.has_value());
    // A chat template is kept only when the metadata value is a string.
    EXPECT_FALSE(TokMeta().tokens({"a"}).set("tokenizer.chat_template", GgufValue(std::uint32_t{1})).build().chat_template);
    EXPECT_EQ(TokMeta().tokens({"a"}).set("tokenizer.chat_template", GgufValue(std::string("{{x}}"))).build().chat_template,
              "{{x}}");
}

TEST(BuildTokenizer, EmptyVocabulary) {
    // Metadata ids are kept even though no token exists. The end id inherits the begin id 4.
    Tokenizer t = TokMeta()
                      .tokens({})
                      .set("tokenizer.ggml.bos_token_id", GgufValue(std::uint32_t{4}))
                      .set("tokenizer.ggml.unknown_token_id", GgufValue(std::uint32_t{9}))
                      .build();
    EXPECT_TRUE(t.tokens.empty());
    EXPECT_EQ(t.max_token_len, 1u);
    EXPECT_EQ(t.bos_id, 4u);
    EXPECT_EQ(t.eos_id, 4u);
    EXPECT_EQ(t.unk_id, 9u);
    EXPECT_EQ(t.im_start_id, NO_TOKEN);
    EXPECT_EQ(t.bos_text, "");
    for (const auto& g : t.specials_by_first_byte) EXPECT_TRUE(g.empty());
}

// Copies the specials whose text starts with that byte. The unsigned cast keeps bytes at 0x80 and
// above as valid indices.
std::vector<SpecialToken> group(const Tokenizer& t, char first) {
    return t.specials_by_first_byte[static_cast<unsigned char>(first)];
}
std::vector<std::pair<std::string, std::uint32_t>> flat(const std::vector<SpecialToken>& g) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& s : g) out.emplace_back(s.text, s.id);
    return out;
}
using Flat = std::vector<std::pair<std::string, std::uint32_t>>;

TEST(BuildTokenizer, FallbackSpecialsAreBarShapedTexts) {
    // Without a type list, specials are texts starting "<|" and ending "|>". "<|" and "x|>" fail
    // that test, and longer texts come first.
    Tokenizer t = TokMeta().tokens({"<|", "<|>", "<|a|>", "<|ab|>", "<s>", "x|>", "<|b|>"}).build();
    EXPECT_EQ(flat(group(t, '<')), (Flat{{"<|ab|>", 3}, {"<|a|>", 2}, {"<|b|>", 6}, {"<|>", 1}}));
    EXPECT_TRUE(group(t, 'x').empty());
}

TEST(BuildTokenizer, TokenTypeList) {
    const std::vector<std::string> toks = {"<s>", "[INST]", "", "<|x|>", "word", "<|y|>"};
    {
        // 3 and 4 mark specials; an empty text never counts; the extra element is ignored.
        Tokenizer t = TokMeta().tokens(toks).types({3, 4, 3, 1, 1, 1, 3}).build();
        EXPECT_EQ(flat(group(t, '<')), (Flat{{"<s>", 0}}));
        EXPECT_EQ(flat(group(t, '[')), (Flat{{"[INST]", 1}}));
    }
    {
        // No 3 or 4: the bar-shaped fallback.
        Tokenizer t = TokMeta().tokens(toks).types({1, 1, 1, 1, 1, 1}).build();
        EXPECT_EQ(flat(group(t, '<')), (Flat{{"<|x|>", 3}, {"<|y|>", 5}}));
        EXPECT_TRUE(group(t, '[').empty());
    }
    {
        // A U8 array is not read at all.
        TokMeta m;
        m.tokens(toks);
        GgufValue::Array u8s;
        // U8 elements are ignored, so the bar-shaped fallback applies as if no type list were
        // given.
        for (int i = 0; i < 6; ++i) u8s.emplace_back(std::uint8_t{3});
        m.set("tokenizer.ggml.token_type", GgufValue(u8s));
        EXPECT_EQ(flat(group(m.build(), '<')), (Flat{{"<|x|>", 3}, {"<|y|>", 5}}));
    }
    {
        // Equal texts under two control ids: the lower id first; longer texts first.
        Tokenizer t = TokMeta().tokens({"<a>", "<a>", "<abc>", "<b>"}).types({3, 3, 4, 3}).build();
        // Longer texts sort first, and identical texts sort by ascending id.
        EXPECT_EQ(flat(group(t, '<')), (Flat{{"<abc>", 2}, {"<a>", 0}, {"<a>", 1}, {"<b>", 3}}));
    }
}

TEST(BuildTokenizer, ByteAlphabet) {
    // Printable bytes map to themselves. Others map to code points from U+0100, such as space to
    // U+0120 and newline to U+010A. The decoder is the exact inverse over all 256 bytes.
    Tokenizer t = TokMeta().tokens({"a"}).build();
    EXPECT_EQ(t.byte_encoder[65], U'A');
    EXPECT_EQ(t.byte_encoder[32], U'\u0120');
    EXPECT_EQ(t.byte_encoder[10], U'\u010A');
    EXPECT_EQ(t.byte_encoder[173], U'\u0143');
    EXPECT_EQ(t.byte_decoder.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(t.byte_decoder.at(t.byte_encoder[b]), b);
}

}  // namespace
}  // namespace velmor::test
