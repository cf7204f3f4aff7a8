// UMT5 settings from metadata and the weight graph's lookups.
#include "video/umt5_weights.h"

#include <gtest/gtest.h>

#include <set>

#include "support/wan_pack_writer.h"

namespace velmor::test {
namespace {

// Checks read_umt5_config and load_umt5_weights. With no keys the reader falls back to its
// defaults. Under the t5encoder. prefix it reads integers only from u32 and i32 values and the
// epsilon only from f32. The loader takes the block count from that config and keeps matrices as
// pointers into the parsed file. It reads the small vectors into values and stops at the first
// missing tensor in its loading order, with a one-entry error chain.
TEST(Umt5Config, DefaultsWithoutKeys) {
    GgufWriter w;
    const Umt5Config c = read_umt5_config(parsed(w));
    EXPECT_EQ(c.block_count, 24u);
    EXPECT_EQ(c.embedding_length, 4096u);
    EXPECT_EQ(c.feed_forward_length, 10240u);
    EXPECT_EQ(c.head_count, 64u);
    EXPECT_EQ(c.key_length, 64u);
    EXPECT_EQ(c.relative_buckets_count, 32u);
    EXPECT_EQ(c.max_distance, 128u);
    EXPECT_EQ(c.context_length, 512u);
    // The default epsilon is compared exactly as the float 1e-6f.
    EXPECT_EQ(c.layer_norm_rms_epsilon, 1e-6f);
}

TEST(Umt5Config, OnlyU32AndI32IntegersAndF32Epsilon) {
    GgufWriter w;
    w.u64("t5encoder.block_count", 3);                   // ignored
    w.i32("t5encoder.embedding_length", 8);              // used
    w.i32("t5encoder.feed_forward_length", -1);          // bit pattern, widened
    w.str("t5encoder.attention.head_count", "2");        // ignored
    w.f32("t5encoder.attention.key_length", 4.0f);       // ignored
    w.u32("t5encoder.attention.relative_buckets_count", 6);
    // A zero context length is accepted here with no range check. The CLI test shows the encoder
    // failing on it later.
    w.u32("t5encoder.context_length", 0);
    w.f64("t5encoder.attention.layer_norm_rms_epsilon", 1e-3);  // ignored
    w.u32("t5.block_count", 9);                                   // other prefix: ignored
    Umt5Config c = read_umt5_config(parsed(w));
    EXPECT_EQ(c.block_count, 24u);
    EXPECT_EQ(c.embedding_length, 8u);
    EXPECT_EQ(c.feed_forward_length, 0xFFFFFFFFu);
    EXPECT_EQ(c.head_count, 64u);
    EXPECT_EQ(c.key_length, 64u);
    EXPECT_EQ(c.relative_buckets_count, 6u);
    EXPECT_EQ(c.context_length, 0u);
    EXPECT_EQ(c.layer_norm_rms_epsilon, 1e-6f);
    // The same writer is parsed again with the right-typed keys added. The f32 epsilon and the u32
    // block count now replace the defaults.
    w.f32("t5encoder.attention.layer_norm_rms_epsilon", 1e-3f);
    w.u32("t5encoder.block_count", 2);
    c = read_umt5_config(parsed(w));
    EXPECT_EQ(c.layer_norm_rms_epsilon, 1e-3f);
    EXPECT_EQ(c.block_count, 2u);
}

TEST(Umt5Weights, LoadsBlocksConvertsSmallTensorsAndReferencesMatrices) {
    Umt5Spec s;
    // Storing the matrices as F16 shows that the loader keeps the stored type rather than
    // converting it.
    s.store_as = ggml::F16;
    Umt5Fixture fx = umt5_fixture(s);
    const GgufFile f = parsed(fx.writer);
    auto w = load_umt5_weights(f);
    ASSERT_TRUE(w) << w.error().long_form();
    ASSERT_EQ(w->blocks.size(), 2u);
    // The weights point back at f itself, so f must outlive w.
    EXPECT_EQ(w->gguf, &f);
    EXPECT_EQ(w->blocks[1].attn_q->name, "enc.blk.1.attn_q.weight");
    EXPECT_EQ(w->blocks[1].attn_q->ggml_type, ggml::F16);
    EXPECT_EQ(w->blocks[0].ffn_down->name, "enc.blk.0.ffn_down.weight");
    EXPECT_EQ(w->token_embd->name, "token_embd.weight");
    // Norm and relative-bias tensors come out as value vectors equal to what the fixture wrote.
    EXPECT_EQ(w->blocks[1].attn_rel_b, fx.values.at("enc.blk.1.attn_rel_b.weight"));
    EXPECT_EQ(w->blocks[0].ffn_norm, fx.values.at("enc.blk.0.ffn_norm.weight"));
    EXPECT_EQ(w->output_norm, fx.values.at("enc.output_norm.weight"));
}

TEST(Umt5Weights, MissingTensorsInLoadingOrder) {
    {  // 23 blocks and no block-count key: block 23 is missing
        Umt5Spec s;
        // Only block_count has no key here, so the default of 24 applies. Blocks 0 to 22 exist,
        // and the first name read for block 23 is its attn_norm.
        s.blocks = 23;
        s.write_config = false;
        // Small widths keep the 23-block fixture small.
        s.d = 4;
        s.ff = 4;
        s.heads = 1;
        s.key_length = 4;
        auto w = load_umt5_weights(parsed(umt5_fixture(s).writer));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().long_form(), "missing tensor enc.blk.23.attn_norm.weight");
    }
    {  // more blocks than the key says: the extra ones are ignored
        Umt5Fixture fx = umt5_fixture(Umt5Spec{});
        // The default fixture writes two blocks, as the first load test shows. A key of 1 makes
        // the loader read block 0 only and ignore block 1.
        fx.writer.u32("t5encoder.block_count", 1);
        auto w = load_umt5_weights(parsed(fx.writer));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->blocks.size(), 1u);
    }
    struct Case {
        std::set<std::string> omit;
        const char* missing;
    };
    // With two names left out, the error names the one read first. token_embd is read before
    // output_norm, and block 0 is read before block 1.
    for (const Case& c : std::vector<Case>{
             {{"enc.output_norm.weight"}, "enc.output_norm.weight"},
             {{"token_embd.weight", "enc.output_norm.weight"}, "token_embd.weight"},
             {{"enc.blk.1.ffn_up.weight", "enc.blk.0.attn_v.weight"}, "enc.blk.0.attn_v.weight"},
             {{"enc.blk.0.attn_rel_b.weight"}, "enc.blk.0.attn_rel_b.weight"},
             {{"enc.blk.1.ffn_down.weight"}, "enc.blk.1.ffn_down.weight"},
         }) {
        Umt5Spec s;
        s.omit = c.omit;
        auto w = load_umt5_weights(parsed(umt5_fixture(s).writer));
        ASSERT_FALSE(w) << c.missing;
        // The chain holds exactly one message, with no outer context added.
        EXPECT_EQ(w.error().chain(), std::vector<std::string>{std::string("missing tensor ") + c.missing});
    }
}

}  // namespace
}  // namespace velmor::test
