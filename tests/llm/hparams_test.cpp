/*
 * Tests for read_model_hparams and model_card, which work on GGUF files built in memory with
 * GgufWriter and then parsed. base_model builds a small dense model holding only the five required
 * keys. Each test or table case starts from a fresh copy of that model and adds or erases keys. It
 * then inspects either the returned ModelHparams through read or the FatalStop text through
 * fatal_message. Together the cases pin down key fallbacks, accepted value types, defaults,
 * per-architecture decisions, the order of fatal checks and the card's text format.
 */
#include "llm/hparams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/gguf_writer.h"

using namespace velmor;
using velmor::test::GgufWriter;

namespace {

// A dense model under `arch` ("" leaves general.architecture out; the keys then
// live under "llama").
GgufWriter base_model(const std::string& arch = "") {
    GgufWriter w;
    const std::string p = arch.empty() ? "llama" : arch;
    if (!arch.empty()) w.architecture(arch);
    // These five keys are exactly the ones FatalStopsInOrder erases to trigger stops, so a model
    // built here always passes the required checks. With no key_length, head_dim derives as 4096 /
    // 32 = 128.
    w.u32(p + ".embedding_length", 4096)
        .u32(p + ".head_count", 32)
        .u32(p + ".block_count", 2)
        .u32(p + ".feed_forward_length", 11008)
        .u32(p + ".vocab_size", 32000);
    return w;
}

// A parse failure is recorded as a non-fatal test failure, and a value-initialised ModelHparams is
// returned so the test keeps running. A FatalStop from read_model_hparams is not caught here and
// escapes into the calling test.
ModelHparams read(const GgufWriter& w) {
    auto f = w.parse();
    if (!f) {
        ADD_FAILURE() << f.error().long_form();
        return {};
    }
    return read_model_hparams(*f);
}

// The result is one of three distinguishable strings: the parse error with a prefix, the FatalStop
// text, or a sentinel when reading finishes. An expected-message comparison therefore fails
// visibly in either wrong case. Exceptions of other types are not caught.
std::string fatal_message(const GgufWriter& w) {
    auto f = w.parse();
    if (!f) return "parse failed: " + f.error().long_form();
    try {
        read_model_hparams(*f);
    } catch (const FatalStop& e) {
        return e.what();
    }
    return "<no fatal stop>";
}

}  // namespace

// Without general.architecture the keys are read under "llama". Here head_count_kv falls back to
// head_count (32) and context_length falls back to 8192. rope_neox stays false because llama is
// not a NEOX architecture.
TEST(ModelHparams, DefaultsWithoutArchitecture) {
    ModelHparams hp = read(base_model());
    EXPECT_EQ(hp.embedding_length, 4096u);
    EXPECT_EQ(hp.head_count, 32u);
    EXPECT_EQ(hp.head_count_kv, 32u);
    EXPECT_EQ(hp.block_count, 2u);
    EXPECT_EQ(hp.feed_forward_length, 11008u);
    EXPECT_EQ(hp.vocab_size, 32000u);
    EXPECT_EQ(hp.context_length, 8192u);
    EXPECT_EQ(hp.head_dim, 128u);
    EXPECT_EQ(hp.expert_count, 0u);
    EXPECT_EQ(hp.expert_used_count, 0u);
    EXPECT_EQ(hp.rope_orig_ctx, 0u);
    EXPECT_EQ(hp.sliding_window, 0u);
    EXPECT_EQ(hp.norm_eps, 1e-5f);
    EXPECT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_EQ(hp.rope_scaling_factor, 1.0f);
    EXPECT_TRUE(hp.expert_weights_norm);
    EXPECT_FALSE(hp.gpt_oss);
    EXPECT_FALSE(hp.rope_neox);
}

// A stored key_length replaces the derived head_dim, giving 96 rather than 4096 / 32 = 128. qwen2
// turns rope_neox on with no key asking for it.
TEST(ModelHparams, EveryKeyRead) {
    GgufWriter w = base_model("qwen2");
    w.u32("qwen2.head_count_kv", 8)
        .u32("qwen2.context_length", 32768)
        .f32("qwen2.rope.freq_base", 1e6f)
        .f32("qwen2.attention.layer_norm_rms_epsilon", 1e-6f)
        .u32("qwen2.attention.key_length", 96)
        .u32("qwen2.expert_count", 8)
        .u32("qwen2.expert_used_count", 3)
        .boolean("qwen2.expert_weights_norm", false)
        .f32("qwen2.rope.scaling.factor", 4.0f)
        .u32("qwen2.rope.scaling.original_context_length", 4096);
    ModelHparams hp = read(w);
    EXPECT_EQ(hp.head_count_kv, 8u);
    EXPECT_EQ(hp.context_length, 32768u);
    EXPECT_EQ(hp.rope_theta, 1e6f);
    EXPECT_EQ(hp.norm_eps, 1e-6f);
    EXPECT_EQ(hp.head_dim, 96u);
    EXPECT_EQ(hp.expert_count, 8u);
    EXPECT_EQ(hp.expert_used_count, 3u);
    EXPECT_FALSE(hp.expert_weights_norm);
    EXPECT_EQ(hp.rope_scaling_factor, 4.0f);
    EXPECT_EQ(hp.rope_orig_ctx, 4096u);
    EXPECT_TRUE(hp.rope_neox);
}

// Each case edits a fresh base model and checks one lookup rule. Among the type rules,
// context_length of 0 or any negative I32 counts as absent and yields 8192. U64 context and F64
// freq_base are ignored rather than converted. A negative I32 block_count is taken by its bit
// pattern, so -1 becomes 4294967295.
TEST(ModelHparams, AlternativeKeysInOrder) {
    struct Case {
        const char* what;
        std::function<void(GgufWriter&)> edit;
        std::function<void(const ModelHparams&)> check;
    } cases[] = {
        {"attention.head_count",
         [](GgufWriter& w) { w.erase("llama.head_count").u32("llama.attention.head_count", 16); },
         [](const ModelHparams& hp) {
             // With llama.head_count erased, attention.head_count supplies 16 heads. head_count_kv
             // follows it, and head_dim becomes 4096 / 16 = 256.
             EXPECT_EQ(hp.head_count, 16u);
             EXPECT_EQ(hp.head_count_kv, 16u);
             EXPECT_EQ(hp.head_dim, 256u);
         }},
        {"head_count wins", [](GgufWriter& w) { w.u32("llama.attention.head_count", 16); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.head_count, 32u); }},
        {"attention.head_count_kv", [](GgufWriter& w) { w.u32("llama.attention.head_count_kv", 4); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.head_count_kv, 4u); }},
        {"expert ffn first",
         [](GgufWriter& w) {
             // expert_feed_forward_length wins even though llama.feed_forward_length (11008) and
             // attention.feed_forward_length are both present.
             w.u32("llama.expert_feed_forward_length", 512).u32("llama.attention.feed_forward_length", 7);
         },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.feed_forward_length, 512u); }},
        {"attention.feed_forward_length",
         [](GgufWriter& w) { w.erase("llama.feed_forward_length").u32("llama.attention.feed_forward_length", 7); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.feed_forward_length, 7u); }},
        {"attention.rope.freq_base", [](GgufWriter& w) { w.f32("llama.attention.rope.freq_base", 500000.0f); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.rope_theta, 500000.0f); }},
        {"freq_base as F64 ignored", [](GgufWriter& w) { w.f64("llama.rope.freq_base", 1e6); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.rope_theta, 10000.0f); }},
        {"unprefixed epsilon", [](GgufWriter& w) { w.f32("llama.layer_norm_rms_epsilon", 0.5f); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.norm_eps, 0.5f); }},
        {"context 0", [](GgufWriter& w) { w.u32("llama.context_length", 0); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.context_length, 8192u); }},
        {"context as I32", [](GgufWriter& w) { w.i32("llama.context_length", 2048); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.context_length, 2048u); }},
        {"negative context as none", [](GgufWriter& w) { w.i32("llama.context_length", -1); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.context_length, 8192u); }},
        {"context -5 as none", [](GgufWriter& w) { w.i32("llama.context_length", -5); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.context_length, 8192u); }},
        {"context as U64 ignored", [](GgufWriter& w) { w.u64("llama.context_length", 2048); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.context_length, 8192u); }},
        {"negative I32 widened from its bits", [](GgufWriter& w) { w.i32("llama.block_count", -1); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.block_count, 4294967295u); }},
        {"head_dim rounds down",
         [](GgufWriter& w) { w.u32("llama.embedding_length", 100).u32("llama.head_count", 3); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.head_dim, 33u); }},
        {"key_length unchecked", [](GgufWriter& w) { w.u32("llama.attention.key_length", 7); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.head_dim, 7u); }},
        {"vocab from tokens",
         [](GgufWriter& w) {
             // The tokens array length is used only after vocab_size is erased; the next case
             // shows a stored vocab_size overrides a two-entry token list.
             w.erase("llama.vocab_size");
             w.strings("tokenizer.ggml.tokens", std::vector<std::string>(32000, "t"));
         },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.vocab_size, 32000u); }},
        {"vocab_size wins over tokens",
         [](GgufWriter& w) { w.strings("tokenizer.ggml.tokens", {"a", "b"}); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.vocab_size, 32000u); }},
        {"experts_count and experts_used",
         [](GgufWriter& w) { w.u32("llama.experts_count", 4).u32("llama.experts_used", 1); },
         [](const ModelHparams& hp) {
             // experts_count and experts_used are accepted as alternative spellings of the expert
             // counts.
             EXPECT_EQ(hp.expert_count, 4u);
             EXPECT_EQ(hp.expert_used_count, 1u);
         }},
        {"num_experts, used defaults to 2", [](GgufWriter& w) { w.u32("llama.num_experts", 32); },
         [](const ModelHparams& hp) {
             // When an expert count is given without a used count, expert_used_count defaults to
             // 2.
             EXPECT_EQ(hp.expert_count, 32u);
             EXPECT_EQ(hp.expert_used_count, 2u);
         }},
        {"used count kept for a dense model", [](GgufWriter& w) { w.u32("llama.expert_used_count", 5); },
         [](const ModelHparams& hp) {
             // A used count is kept as stored even though expert_count is 0.
             EXPECT_EQ(hp.expert_count, 0u);
             EXPECT_EQ(hp.expert_used_count, 5u);
         }},
        {"expert_weights_norm not Bool ignored", [](GgufWriter& w) { w.u32("llama.expert_weights_norm", 0); },
         [](const ModelHparams& hp) { EXPECT_TRUE(hp.expert_weights_norm); }},
        {"expert_weights_norm false", [](GgufWriter& w) { w.boolean("llama.expert_weights_norm", false); },
         [](const ModelHparams& hp) { EXPECT_FALSE(hp.expert_weights_norm); }},
        {"sliding window ignored for llama", [](GgufWriter& w) { w.u32("llama.attention.sliding_window", 128); },
         [](const ModelHparams& hp) { EXPECT_EQ(hp.sliding_window, 0u); }},
    };
    // SCOPED_TRACE tags any failing expectation with the case label, since every case shares the
    // same loop body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GgufWriter w = base_model();
        c.edit(w);
        c.check(read(w));
    }
}

// rope_neox is false for the listed llama-family names and true for the others. gpt_oss is set
// whenever "gpt-oss" appears anywhere in the name, but the match is case-sensitive: "GPT-OSS" gets
// NEOX but not gpt_oss. Only gpt_oss architectures keep the sliding window. olmoe alone defaults
// expert_weights_norm to false, while olmoe2 does not.
TEST(ModelHparams, ArchitectureDecisions) {
    struct Case {
        std::string arch;
        bool neox, gpt_oss, weights_norm;
        std::uint64_t window;
    } cases[] = {
        {"llama", false, false, true, 0},      {"orion", false, false, true, 0},
        {"plamo", false, false, true, 0},      {"xverse", false, false, true, 0},
        {"minicpm", false, false, true, 0},    {"baichuan", false, false, true, 0},
        {"starcoder", false, false, true, 0},  {"internlm2", false, false, true, 0},
        {"llama3", true, false, true, 0},      {"qwen2", true, false, true, 0},
        {"olmoe", true, false, false, 0},      {"olmoe2", true, false, true, 0},
        {"gpt-oss", true, true, true, 128},    {"my-gpt-oss-2", true, true, true, 128},
        {"GPT-OSS", true, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arch);
        GgufWriter w = base_model(c.arch);
        // Every architecture is given a 128 sliding window, so the window column shows whether
        // that architecture keeps it or reads 0.
        w.u32(c.arch + ".attention.sliding_window", 128);
        ModelHparams hp = read(w);
        EXPECT_EQ(hp.rope_neox, c.neox);
        EXPECT_EQ(hp.gpt_oss, c.gpt_oss);
        EXPECT_EQ(hp.expert_weights_norm, c.weights_norm);
        EXPECT_EQ(hp.sliding_window, c.window);
    }
    // olmoe with the key stored as Bool true.
    GgufWriter w = base_model("olmoe");
    // A stored Bool true overrides olmoe's false default.
    w.boolean("olmoe.expert_weights_norm", true);
    EXPECT_TRUE(read(w).expert_weights_norm);
    // A non-string architecture counts as absent: the prefix is llama.
    GgufWriter n = base_model();
    // A non-string general.architecture makes the reader fall back to the llama prefix, so
    // rope_neox is false.
    n.u32("general.architecture", 1);
    EXPECT_FALSE(read(n).rope_neox);
}

// The checks run as embedding_length, head_count, block_count, feed_forward_length, then
// vocab_size. When several keys are missing, the message names the first one in that order. For
// example, erasing all five still reports embedding_length.
TEST(ModelHparams, FatalStopsInOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> erase;
        std::string message;
    } cases[] = {
        {"embedding", {"llama.embedding_length"}, "missing embedding_length"},
        {"all", {"llama.embedding_length", "llama.head_count", "llama.block_count", "llama.feed_forward_length",
                 "llama.vocab_size"},
         "missing embedding_length"},
        {"head count", {"llama.head_count", "llama.block_count"}, "missing head_count"},
        {"block count", {"llama.block_count", "llama.feed_forward_length"}, "missing block_count"},
        {"ffn", {"llama.feed_forward_length", "llama.vocab_size"}, "missing feed_forward_length"},
        {"vocab", {"llama.vocab_size"}, "cannot determine vocab_size"},
    };
    for (const auto& c : cases) {
        GgufWriter w = base_model();
        for (const auto& k : c.erase) w.erase(k);
        EXPECT_EQ(fatal_message(w), c.message) << c.what;
    }
    // Tokens that are not an array do not give a vocabulary size.
    GgufWriter s = base_model();
    // A string value for tokenizer.ggml.tokens is not an array, so it supplies no vocabulary size
    // and the vocab stop still fires.
    s.erase("llama.vocab_size").str("tokenizer.ggml.tokens", "abc");
    EXPECT_EQ(fatal_message(s), "cannot determine vocab_size");
    // Keys under another prefix do not count.
    GgufWriter o = base_model();
    // With no architecture set, only llama-prefixed keys are read, so a qwen2.block_count does not
    // satisfy the check.
    o.erase("llama.block_count").u32("qwen2.block_count", 2);
    EXPECT_EQ(fatal_message(o), "missing block_count");
}

TEST(ModelHparams, ZeroHeadCountStopsEvenWithKeyLength) {
    GgufWriter w = base_model();
    // A stored key_length does not skip the embedding_length / head_count division, so a head
    // count of 0 still stops with a division-by-zero message.
    w.u32("llama.head_count", 0).u32("llama.attention.key_length", 128);
    EXPECT_NE(fatal_message(w).find("division by zero"), std::string::npos) << fatal_message(w);
}

// Numbers print without trailing zeros, and norm_eps prints as a plain decimal rather than in
// exponent form. The MoE line appears only when there are experts, and a YARN line is printed even
// at scale 1.
TEST(ModelCard, Lines) {
    ModelHparams hp = read(base_model());
    EXPECT_EQ(model_card(hp),
              "embed=4096 heads=32 kv_heads=32 head_dim=128 layers=2 ffn=11008 vocab=32000 rope_theta=10000 "
              "norm_eps=0.00001\n"
              "YARN         : scale=1 orig_ctx=0\n"
              "RoPE         : NORM (rotate-pairs)\n");

    // qwen3moe sets 32 experts with no used count, so the card reports top-2 from the default and
    // uses NEOX rotation.
    GgufWriter w = base_model("qwen3moe");
    w.f32("qwen3moe.rope.freq_base", 1e6f)
        .f32("qwen3moe.attention.layer_norm_rms_epsilon", 1e-6f)
        .u32("qwen3moe.expert_count", 32)
        .u32("qwen3moe.head_count_kv", 4)
        .f32("qwen3moe.rope.scaling.factor", 0.5f)
        .u32("qwen3moe.rope.scaling.original_context_length", 4096);
    EXPECT_EQ(model_card(read(w)),
              "embed=4096 heads=32 kv_heads=4 head_dim=128 layers=2 ffn=11008 vocab=32000 rope_theta=1000000 "
              "norm_eps=0.000001\n"
              "MoE          : 32 experts, top-2\n"
              "YARN         : scale=0.5 orig_ctx=4096\n"
              "RoPE         : NEOX (rotate-halves)\n");

    // Non-finite values print as inf and NaN. The 0.1f scale prints as 0.1, with no long float
    // expansion.
    hp.rope_theta = std::numeric_limits<float>::infinity();
    hp.norm_eps = std::numeric_limits<float>::quiet_NaN();
    hp.rope_scaling_factor = 0.1f;
    const std::string card = model_card(hp);
    EXPECT_NE(card.find("rope_theta=inf norm_eps=NaN\n"), std::string::npos) << card;
    EXPECT_NE(card.find("scale=0.1 "), std::string::npos) << card;
}

// A head count past the embedding width (2^31 - 1 and 2^31 were seen in the
// wild) leaves heads of width 0; so does a stored key length of 0.
TEST(ModelHparams, EmptyHeadWidthStops) {
    // Every head count here exceeds 4096, so the integer division gives 0 (for example 4096 / 4097
    // = 0). The message includes both operands.
    for (std::uint32_t heads : {4097u, 2147483647u, 2147483648u}) {
        GgufWriter w = base_model();
        w.u32("llama.head_count", heads);
        EXPECT_EQ(fatal_message(w), "head_dim is 0 (embedding_length 4096, head_count " + std::to_string(heads) +
                                        "): attention heads would be empty");
    }
    GgufWriter k = base_model();
    // A stored key_length of 0 hits the same stop even with a valid head count.
    k.u32("llama.attention.key_length", 0);
    EXPECT_NE(fatal_message(k).find("head_dim is 0"), std::string::npos);
    GgufWriter ok = base_model();
    // A head count equal to the embedding width gives 4096 / 4096 = 1, the smallest head_dim that
    // is accepted.
    ok.u32("llama.head_count", 4096);
    EXPECT_EQ(read(ok).head_dim, 1u);
}
