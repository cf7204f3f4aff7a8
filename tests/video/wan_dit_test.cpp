// The Wan DiT weight graph: every tensor found in its fixed order, matrices
// left in the map, the first missing name reported.
#include "video/wan_dit.h"

#include <gtest/gtest.h>

#include "support/wan_pack_writer.h"

namespace velmor::test {
namespace {

// Checks load_wan_dit_weights on fixture files from wan_dit_writer. The loader walks a fixed list
// of names, block by block and then the global tensors. Matrices are kept as pointers into the
// parsed file, with their widths taken from WanDitConfig. Small tensors are read into value
// vectors, and biases are optional. The first name it cannot find ends loading, with a one-entry
// error chain.
TEST(WanDit, LoadsEveryBlockWithTheConfiguredWidths) {
    const GgufFile f = parsed(wan_dit_writer());
    // The default config sets 30 layers and the widths checked below.
    auto w = load_wan_dit_weights(f, WanDitConfig{});
    ASSERT_TRUE(w) << w.error().long_form();
    ASSERT_EQ(w->blocks.size(), 30u);
    EXPECT_EQ(w->gguf, &f);
    const WanDitBlock& b = w->blocks[29];
    EXPECT_EQ(b.self_attn.q.weight->name, "model.diffusion_model.blocks.29.self_attn.q.weight");
    EXPECT_EQ(b.cross_attn.o.weight->name, "model.diffusion_model.blocks.29.cross_attn.o.weight");
    EXPECT_EQ(b.self_attn.k.in_features, 1536u);
    EXPECT_EQ(b.ffn_0.in_features, 1536u);
    // The fixture writes one-element tensors, so widths come from the config and are not checked
    // against the tensor shapes.
    EXPECT_EQ(b.ffn_0.out_features, 8960u);  // recorded, not compared with the one-element tensor
    EXPECT_EQ(b.ffn_2.in_features, 8960u);
    EXPECT_FALSE(b.ffn_0.bias.has_value());
    // The modulation and patch-embedding bias are read as values, with the fixture's single
    // element.
    EXPECT_EQ(b.modulation.size(), 1u);
    EXPECT_EQ(w->text_embedding_0.in_features, 4096u);
    EXPECT_EQ(w->time_embedding_0.in_features, 256u);
    EXPECT_EQ(w->time_projection.out_features, 9216u);
    EXPECT_EQ(w->head.out_features, 64u);
    EXPECT_EQ(w->head.weight->name, "model.diffusion_model.head.head.weight");
    EXPECT_EQ(w->patch_embedding_bias.size(), 1u);
}

TEST(WanDit, BiasesWhenPresent) {
    // A two-block fixture with biases written. num_layers must be set to match, or block 2 would
    // be reported missing.
    const GgufFile f = parsed(wan_dit_writer(2, {}, true));
    WanDitConfig c;
    c.num_layers = 2;
    auto w = load_wan_dit_weights(f, c);
    ASSERT_TRUE(w) << w.error().long_form();
    ASSERT_TRUE(w->blocks[1].ffn_2.bias.has_value());
    EXPECT_EQ(w->blocks[1].ffn_2.bias->size(), 1u);
    ASSERT_TRUE(w->head.bias.has_value());
    ASSERT_TRUE(w->blocks[0].self_attn.v.bias.has_value());
}

TEST(WanDit, FirstMissingTensorInReadingOrder) {
    const std::string p = "model.diffusion_model";
    struct Case {
        std::set<std::string> omit;
        std::string missing;
    };
    // Where two names are left out, the block-3 norm is reported before head.head, so blocks are
    // read before the head. norm3.bias is required even in the fixture without biases.
    const std::vector<Case> cases = {
        {{p + ".blocks.29.ffn.2.weight"}, p + ".blocks.29.ffn.2.weight"},
        {{p + ".head.head.weight"}, p + ".head.head.weight"},
        {{p + ".head.head.weight", p + ".blocks.3.cross_attn.norm_k.weight"}, p + ".blocks.3.cross_attn.norm_k.weight"},
        {{p + ".blocks.0.self_attn.k.weight"}, p + ".blocks.0.self_attn.k.weight"},
        {{p + ".blocks.7.norm3.bias"}, p + ".blocks.7.norm3.bias"},
        {{p + ".time_projection.1.weight"}, p + ".time_projection.1.weight"},
    };
    for (const Case& c : cases) {
        const GgufFile f = parsed(wan_dit_writer(30, c.omit));
        auto w = load_wan_dit_weights(f, WanDitConfig{});
        ASSERT_FALSE(w) << c.missing;
        EXPECT_EQ(w.error().chain(), std::vector<std::string>{"missing tensor " + c.missing});
    }
    // In an empty file the first name looked up is block 0's modulation, so loading starts inside
    // the first block.
    GgufWriter empty;
    auto w = load_wan_dit_weights(parsed(empty), WanDitConfig{});
    EXPECT_EQ(w.error().long_form(), "missing tensor " + p + ".blocks.0.modulation");
}

TEST(WanDit, NoLayersStillNeedsTheGlobalTensors) {
    WanDitConfig c;
    c.num_layers = 0;
    // With zero layers the block loop does nothing, but the global tensors are still required, as
    // the patch-embedding bias case shows.
    auto w = load_wan_dit_weights(parsed(wan_dit_writer(0)), c);
    ASSERT_TRUE(w) << w.error().long_form();
    EXPECT_TRUE(w->blocks.empty());
    auto missing = load_wan_dit_weights(parsed(wan_dit_writer(0, {"model.diffusion_model.patch_embedding.bias"})), c);
    EXPECT_EQ(missing.error().long_form(), "missing tensor model.diffusion_model.patch_embedding.bias");
}

}  // namespace
}  // namespace velmor::test
