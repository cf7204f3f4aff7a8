// A prompt's prefill that stops once nobody waits for it: both paths ask as
// they go and stop at the first "gone", and while nobody has gone every bit of
// their logits is what it was without asking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forward_fixture.h"
#include "llm/engine.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "core/parallel.h"
#include "support/env_guard.h"
#include "support/eventually.h"

namespace {

using namespace velmor;
using namespace std::chrono_literals;
using test::FlippingCheck;
using test::ModelVariant;
using test::TinyModelSpec;

std::vector<std::uint64_t> prompt_of(std::uint64_t n, std::uint64_t vocab) {
    std::vector<std::uint64_t> p;
    for (std::uint64_t i = 0; i < n; ++i) p.push_back((i * 37 + 1) % vocab);
    return p;
}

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

// Prompts fed at the same time on one engine, on both paths, whose clients
// leave at different points while the others stay: every prefill returns,
// those that left with nothing, those that stayed with the bits of their
// prompt fed alone. The token loop steps them together and drops the parts
// that leave between layers; the batched path runs them side by side, with
// one thread taking turns at each layer.
TEST(PrefillAbandon, ConcurrentPrefillsThatLeaveChangeNoOtherBit) {
    TinyModelSpec spec;
    spec.n_layer = 4;
    const test::LoadedModel m = test::load_tiny(spec);
    // Asks answered "still there" (one slice of the batched path asks 4 times).
    const std::uint64_t leaves_after[5] = {UINT64_MAX, 1, UINT64_MAX, 2, 3};
    std::vector<std::vector<std::uint64_t>> prompts;
    for (std::uint64_t g = 0; g < 5; ++g) {
        std::vector<std::uint64_t> p = prompt_of(280 + 40 * g, m.hp.vocab_size);
        p[0] = g;  // each prompt its own
        prompts.push_back(std::move(p));
    }
    for (const char* path : {static_cast<const char*>(nullptr), "batch"}) {
        const test::EnvGuard env("VESKO_PREFILL", path);
        const CpuEngine engine(m.hp, m.w, nullptr);
        for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
            const ScopedThreadLimit limit(threads);
            const std::string where = std::string(path ? path : "token loop") + ", " + std::to_string(threads);
            std::vector<FlippingCheck> checks(std::begin(leaves_after), std::end(leaves_after));
            std::vector<std::optional<std::vector<float>>> got(5);
            std::vector<std::thread> callers;
            for (std::size_t g = 0; g < 5; ++g)
                callers.emplace_back([&, g] {
                    auto context = engine.new_context();
                    got[g] = engine.prefill_unless_abandoned(*context, prompts[g], checks[g].fn());
                });
            for (std::thread& t : callers) t.join();
            for (std::size_t g = 0; g < 5; ++g) {
                if (leaves_after[g] != UINT64_MAX) {
                    EXPECT_FALSE(got[g].has_value()) << where << ", prompt " << g;
                    continue;
                }
                auto alone = engine.new_context();
                ASSERT_TRUE(got[g].has_value()) << where << ", prompt " << g;
                EXPECT_TRUE(test::same_bits(*got[g], engine.prefill(*alone, prompts[g]))) << where << ", prompt " << g;
            }
        }
    }
}

// Batched prefills beyond the pool's threads wait for their turn at each
// layer, and ask whether their client is there only once it is theirs: with
// one thread, while one of them is about to run a layer, no other asks (so
// none is running one that its client might have left). Waiting for them
// changes no bit.
TEST(PrefillAbandon, BatchedLayersBeyondThePoolTakeTurns) {
    TinyModelSpec spec;
    spec.n_layer = 3;
    const test::LoadedModel m = test::load_tiny(spec);
    const test::EnvGuard env("VESKO_PREFILL", "batch");
    const CpuEngine engine(m.hp, m.w, nullptr);
    const ScopedThreadLimit one(1);
    constexpr std::size_t kPrompts = 4;
    std::atomic<std::uint64_t> asks_of_others{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> first_asks{0};
    // The first prompt, on its second layer, waits a while for another
    // prompt to ask meanwhile.
    const AbandonedFn first = [&] {
        if (++first_asks == 2) {
            const std::uint64_t before = asks_of_others;
            const bool other_asked = test::eventually([&] { return asks_of_others != before; }, 300ms);
            overlapped = overlapped || other_asked;
        }
        return false;
    };
    const AbandonedFn others = [&] {
        ++asks_of_others;
        return false;
    };
    std::vector<std::vector<std::uint64_t>> prompts;
    for (std::uint64_t g = 0; g < kPrompts; ++g) prompts.push_back(prompt_of(600 + g, m.hp.vocab_size));
    std::vector<std::optional<std::vector<float>>> got(kPrompts);
    std::vector<std::thread> callers;
    for (std::size_t g = 0; g < kPrompts; ++g)
        callers.emplace_back([&, g] {
            auto context = engine.new_context();
            got[g] = engine.prefill_unless_abandoned(*context, prompts[g], g == 0 ? first : others);
        });
    for (std::thread& t : callers) t.join();
    EXPECT_FALSE(overlapped);
    for (std::size_t g = 0; g < kPrompts; ++g) {
        KvCache alone(m.hp.block_count);
        ASSERT_TRUE(got[g].has_value()) << g;
        EXPECT_TRUE(test::same_bits(*got[g], prefill_batched(prompts[g], m.hp, m.w, alone))) << g;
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
