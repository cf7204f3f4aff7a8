// A prompt's prefill that stops once nobody waits for it: both paths ask as
// they go and stop at the first "gone", and while nobody has gone every bit of
// their logits is what it was without asking.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forward_fixture.h"
#include "llm/engine.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "support/env_guard.h"

namespace {

using namespace velmor;
using test::ModelVariant;
using test::TinyModelSpec;

std::vector<std::uint64_t> prompt_of(std::uint64_t n, std::uint64_t vocab) {
    std::vector<std::uint64_t> p;
    for (std::uint64_t i = 0; i < n; ++i) p.push_back((i * 37 + 1) % vocab);
    return p;
}

// A check that answers "gone" from its (after + 1)-th ask on, counting asks.
struct FlippingCheck {
    explicit FlippingCheck(std::uint64_t after) : after(after) {}
    AbandonedFn fn() {
        return [this] { return ++asks > after; };
    }
    std::uint64_t after;
    std::uint64_t asks = 0;
};

// A dense model whose products take the block-quantised paths too.
TinyModelSpec quantised_spec() {
    TinyModelSpec s;
    s.n_embd = 256;
    s.n_head = 4;
    s.n_head_kv = 2;
    s.n_ff = 512;
    s.vocab = 300;
    s.attn_type = ggml::Q8_0;
    s.ffn_type = ggml::Q4_K;
    s.output_type = ggml::Q6_K;
    s.seed = 11;
    return s;
}

// The batched path in slices of 256 rows gives the bits of one pass over all
// rows, for every dense variant and prompt lengths around the slice size.
TEST(PrefillAbandon, BatchedSlicesKeepEveryBit) {
    std::vector<ModelVariant> variants;
    for (const ModelVariant& v : test::model_variants())
        if (v.spec.experts == 0) variants.push_back(v);
    variants.push_back({"quantised", quantised_spec()});
    for (const ModelVariant& v : variants) {
        const test::LoadedModel m = test::load_tiny(v.spec);
        for (const std::uint64_t n : {255u, 511u, 512u, 513u, 700u}) {
            const std::vector<std::uint64_t> prompt = prompt_of(n, m.hp.vocab_size);
            KvCache whole(m.hp.block_count), sliced(m.hp.block_count);
            const auto one_pass = detail::prefill_batched_in_slices(prompt, m.hp, m.w, whole, nullptr, n);
            const auto slices = prefill_batched(prompt, m.hp, m.w, sliced);
            ASSERT_TRUE(one_pass.has_value());
            EXPECT_TRUE(test::same_bits(slices, *one_pass)) << v.name << ", " << n << " rows";
            // The caches go on alike.
            EXPECT_TRUE(test::same_bits(forward_logits(5, n, m.hp, m.w, sliced),
                                        forward_logits(5, n, m.hp, m.w, whole)))
                << v.name << ", " << n << " rows";
        }
    }
}

// The batched path asks before each layer of each slice and stops at the
// first "gone": the cache holds the layers fed until then, and nothing more.
TEST(PrefillAbandon, BatchedPathStopsWhereItIsAbandoned) {
    TinyModelSpec spec;
    spec.n_layer = 3;
    const test::LoadedModel m = test::load_tiny(spec);
    const std::vector<std::uint64_t> prompt = prompt_of(700, m.hp.vocab_size);  // slices of 256 and 444
    const std::uint64_t kv_dim = m.hp.head_count_kv * m.hp.head_dim;
    const struct {
        std::uint64_t after;  // asks answered "still there"
        std::vector<std::uint64_t> positions;  // per layer when it stops
    } cases[] = {
        {0, {0, 0, 0}},
        {1, {256, 0, 0}},
        {3, {256, 256, 256}},
        {5, {700, 700, 256}},
    };
    for (const auto& c : cases) {
        KvCache cache(m.hp.block_count);
        FlippingCheck check(c.after);
        EXPECT_FALSE(prefill_batched_unless_abandoned(prompt, m.hp, m.w, cache, check.fn()).has_value());
        EXPECT_EQ(check.asks, c.after + 1) << c.after;
        for (std::uint64_t l = 0; l < m.hp.block_count; ++l)
            EXPECT_EQ(cache.positions(l, kv_dim), c.positions[l]) << c.after << ", layer " << l;
    }
    // Never gone: the same bits as without asking, and one ask per layer of each slice.
    KvCache plain(m.hp.block_count), asked(m.hp.block_count);
    FlippingCheck never(UINT64_MAX);
    const auto logits = prefill_batched_unless_abandoned(prompt, m.hp, m.w, asked, never.fn());
    ASSERT_TRUE(logits.has_value());
    EXPECT_TRUE(test::same_bits(*logits, prefill_batched(prompt, m.hp, m.w, plain)));
    EXPECT_EQ(never.asks, 2 * m.hp.block_count);
}

// The engine's prefill on both paths: asked as it goes, it stops soon after
// the first "gone" (long before a whole prompt's asks), and gives nothing; a
// check that never says "gone" leaves every bit of the logits as they were.
TEST(PrefillAbandon, EngineStopsOnBothPaths) {
    TinyModelSpec spec;
    spec.n_layer = 4;
    const test::LoadedModel m = test::load_tiny(spec);
    const CpuEngine engine(m.hp, m.w, nullptr);
    const std::vector<std::uint64_t> prompt = prompt_of(1000, m.hp.vocab_size);
    for (const char* path : {static_cast<const char*>(nullptr), "batch"}) {
        const test::EnvGuard env("VESKO_PREFILL", path);
        const std::string name = path ? path : "token loop";

        FlippingCheck never(UINT64_MAX);
        auto context = engine.new_context();
        const auto logits = engine.prefill_unless_abandoned(*context, prompt, never.fn());
        ASSERT_TRUE(logits.has_value()) << name;
        auto plain = engine.new_context();
        EXPECT_TRUE(test::same_bits(*logits, engine.prefill(*plain, prompt))) << name;
        EXPECT_GE(never.asks, 12u) << name;

        for (const std::uint64_t after : {0u, 3u}) {
            FlippingCheck check(after);
            auto abandoned = engine.new_context();
            EXPECT_FALSE(engine.prefill_unless_abandoned(*abandoned, prompt, check.fn()).has_value()) << name;
            // The "gone" answer, and at most one more question of the caller.
            EXPECT_GE(check.asks, after + 1) << name;
            EXPECT_LE(check.asks, after + 2) << name;
        }
    }
}

// A generation abandoned during its prompt ends quietly: no token, no text.
TEST(PrefillAbandon, GenerationEndsWithoutText) {
    const test::LoadedModel m = test::load_tiny(TinyModelSpec{});
    const CpuEngine engine(m.hp, m.w, nullptr);
    GenerationSettings settings;
    settings.prompt = prompt_of(300, m.hp.vocab_size);
    settings.max_tokens = 5;
    for (const std::uint64_t after : {0u, 1u, 2u}) {
        FlippingCheck check(after);
        std::string text;
        const auto ids = engine.generate(
            settings, [&](std::string_view t, bool) { text += t; }, nullptr, check.fn());
        EXPECT_TRUE(ids.empty()) << after;
        EXPECT_EQ(text, "") << after;
    }
    // Never gone: the generation of an engine that is never asked.
    FlippingCheck never(UINT64_MAX);
    EXPECT_EQ(engine.generate(settings, [](std::string_view, bool) {}, nullptr, never.fn()),
              engine.generate(settings, [](std::string_view, bool) {}));
}

}  // namespace
