// Concurrent generations stepped together: rows of several caches in one
// forward step keep the bits each gets alone (logits and every cached key and
// value), the batcher gathers what queues during a step into the next one and
// hands each caller its own result or stop, and concurrent generations on one
// engine give exactly the ids and text each gives by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "forward_fixture.h"
#include "llm/engine.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/step_batcher.h"
#include "server/failing_allocations.h"
#include "support/eventually.h"

namespace velmor::test {
namespace {

struct Variant {
    const char* name;
    TinyModelSpec spec;
};

// Matrices with a several-token kernel (Q4_K, Q6_K, Q8_0), types without one,
// and a mixture-of-experts model with a sliding window, biases and sinks.
std::vector<Variant> variants() {
    std::vector<Variant> v;
    {
        TinyModelSpec s;
        s.n_embd = 256;
        s.n_ff = 512;
        s.n_head = 8;
        s.n_head_kv = 2;
        s.vocab = 100;
        s.attn_type = ggml::Q8_0;
        s.ffn_type = ggml::Q4_K;
        s.embd_type = ggml::Q6_K;
        s.output_type = ggml::Q6_K;
        s.type_overrides = {{"blk.1.ffn_down.weight", ggml::Q6_K}};
        s.seed = 21;
        v.push_back({"k_quants_and_q8_0", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 256;
        s.n_ff = 256;
        s.n_head = 4;
        s.n_head_kv = 4;
        s.vocab = 90;
        s.attn_type = ggml::Q5_0;
        s.ffn_type = ggml::Q5_K;
        s.output_type = ggml::F16;
        s.type_overrides = {{"blk.0.attn_v.weight", ggml::IQ4_NL}};
        s.seed = 22;
        v.push_back({"no_several_token_kernel", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "qwen2";
        s.vocab = 70;
        s.experts = 4;
        s.experts_used = 2;
        s.sliding_window = 3;
        s.qkv_bias = true;
        s.sinks = true;
        s.q_norm = QkNormKind::PerHead;
        s.k_norm = QkNormKind::PerHead;
        s.seed = 23;
        v.push_back({"experts_window_sinks", s});
    }
    return v;
}

std::vector<std::uint64_t> tokens_of(std::size_t n, std::uint64_t mul, std::uint64_t add, std::uint64_t vocab) {
    std::vector<std::uint64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = (i * mul + add) % vocab;
    return t;
}

bool same_cache(const KvCache& a, const KvCache& b) {
    if (a.layers.size() != b.layers.size()) return false;
    for (std::size_t l = 0; l < a.layers.size(); ++l)
        if (!same_bits(a.layers[l].k, b.layers[l].k) || !same_bits(a.layers[l].v, b.layers[l].v)) return false;
    return true;
}

// Three caches at different positions share two steps: a decode row, a
// prompt chunk without logits, a pair of rows; then the prompt's next chunk
// beside two single rows. Each cache must hold, and each part return, what
// feeding its tokens one at a time gives.
TEST(ForwardStep, RowsOfSeveralCachesKeepTheBitsOfEachAlone) {
    for (const Variant& v : variants()) {
        const LoadedModel m = load_tiny(v.spec);
        const std::uint64_t V = m.hp.vocab_size;
        const auto a = tokens_of(7, 13, 1, V);   // 5 before the steps, then 1 and 1
        const auto b = tokens_of(20, 29, 3, V);  // 13 then 7, from position 0
        const auto c = tokens_of(6, 11, 5, V);   // 3 before, then 2 and 1

        // Alone: every token fed by itself.
        KvCache ra(m.hp.block_count), rb(m.hp.block_count), rc(m.hp.block_count);
        std::vector<std::vector<float>> la, lb, lc;
        for (std::uint64_t p = 0; p < a.size(); ++p) la.push_back(forward_logits(a[p], p, m.hp, m.w, ra));
        for (std::uint64_t p = 0; p < b.size(); ++p) lb.push_back(forward_logits(b[p], p, m.hp, m.w, rb));
        for (std::uint64_t p = 0; p < c.size(); ++p) lc.push_back(forward_logits(c[p], p, m.hp, m.w, rc));

        for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
            ScopedThreadLimit limit(threads);
            const std::string where = std::string(v.name) + ", " + std::to_string(threads) + " threads";
            KvCache ca(m.hp.block_count), cb(m.hp.block_count), cc(m.hp.block_count);
            prefill_token_loop(std::span(a).first(5), m.hp, m.w, ca);
            prefill_token_loop(std::span(c).first(3), m.hp, m.w, cc);

            const std::span<const std::uint64_t> sa(a), sb(b), sc(c);
            const StepPart first[3] = {{&ca, sa.subspan(5, 1), 5, true},
                                       {&cb, sb.first(13), 0, false},
                                       {&cc, sc.subspan(3, 2), 3, true}};
            const auto r1 = forward_step(first, m.hp, m.w);
            ASSERT_EQ(r1.size(), 3u);
            EXPECT_TRUE(same_bits(r1[0], la[5])) << where;
            EXPECT_TRUE(r1[1].empty()) << where;
            EXPECT_TRUE(same_bits(r1[2], lc[4])) << where;

            const StepPart second[3] = {{&cc, sc.subspan(5, 1), 5, true},
                                        {&cb, sb.subspan(13), 13, true},
                                        {&ca, sa.subspan(6, 1), 6, true}};
            const auto r2 = forward_step(second, m.hp, m.w);
            ASSERT_EQ(r2.size(), 3u);
            EXPECT_TRUE(same_bits(r2[0], lc[5])) << where;
            EXPECT_TRUE(same_bits(r2[1], lb[19])) << where;
            EXPECT_TRUE(same_bits(r2[2], la[6])) << where;
            EXPECT_TRUE(same_cache(ca, ra)) << where;
            EXPECT_TRUE(same_cache(cb, rb)) << where;
            EXPECT_TRUE(same_cache(cc, rc)) << where;
        }
    }
}

// ---- Parts whose client has gone leave a step between its layers ----

constexpr std::uint64_t kStays = UINT64_MAX;  // asked before every layer, never gone
constexpr std::uint64_t kUnasked = UINT64_MAX - 1;  // no check at all (a decoded token's part)

// Three generations at different positions: a decode row, a chunk of a
// prompt from position 0, a pair of rows; and each one's logits and cache
// when its tokens are fed alone, one at a time.
struct ThreeGenerations {
    explicit ThreeGenerations(const LoadedModel& m)
        : a(tokens_of(7, 13, 1, m.hp.vocab_size)), b(tokens_of(13, 29, 3, m.hp.vocab_size)),
          c(tokens_of(5, 11, 5, m.hp.vocab_size)), alone{KvCache(m.hp.block_count), KvCache(m.hp.block_count),
                                                          KvCache(m.hp.block_count)} {
        const std::vector<std::uint64_t>* all[3] = {&a, &b, &c};
        for (int g = 0; g < 3; ++g)
            for (std::uint64_t p = 0; p < all[g]->size(); ++p)
                last[g] = forward_logits((*all[g])[p], p, m.hp, m.w, alone[g]);
    }
    // The step's parts over fresh caches that hold what comes before them.
    std::vector<StepPart> parts(const LoadedModel& m, std::vector<KvCache>& caches) const {
        caches.assign(3, KvCache(m.hp.block_count));
        prefill_token_loop(std::span(a).first(6), m.hp, m.w, caches[0]);
        prefill_token_loop(std::span(c).first(3), m.hp, m.w, caches[2]);
        return {{&caches[0], std::span(a).subspan(6), 6, true},
                {&caches[1], std::span(b), 0, true},
                {&caches[2], std::span(c).subspan(3), 3, true}};
    }
    std::vector<std::uint64_t> a, b, c;
    KvCache alone[3];
    std::vector<float> last[3];
};

// Each part's client leaves before a given layer of the shared step, or
// stays: a part that leaves gets no logits, its cache holds the layers fed
// until then and no more, and it was asked once per layer until it left;
// the parts that stay get every bit they get alone, and so does their cache.
TEST(ForwardStep, PartsWhoseClientLeftDropOutBetweenLayers) {
    const struct {
        const char* name;
        std::uint64_t leaves_before[3];  // layer, or kStays / kUnasked
    } cases[] = {
        {"nobody leaves", {kUnasked, kStays, kStays}},
        {"the prompt leaves after one layer", {kUnasked, 1, kStays}},
        {"two leave at different layers", {2, kStays, 0}},
        {"one leaves before the last layer", {kStays, 3, kUnasked}},
        {"all leave", {1, 0, 3}},
    };
    for (Variant v : variants()) {
        v.spec.n_layer = 4;
        const LoadedModel m = load_tiny(v.spec);
        const std::uint64_t kv_dim = m.hp.head_count_kv * m.hp.head_dim;
        const ThreeGenerations gens(m);
        for (const auto& c : cases) {
            const std::string where = std::string(v.name) + ", " + c.name;
            std::vector<KvCache> caches;
            std::vector<StepPart> parts = gens.parts(m, caches);
            std::vector<FlippingCheck> checks;
            for (const std::uint64_t at : c.leaves_before) checks.emplace_back(at);
            std::vector<AbandonedFn> fns;
            for (FlippingCheck& check : checks) fns.push_back(check.fn());
            for (std::size_t i = 0; i < parts.size(); ++i)
                if (c.leaves_before[i] != kUnasked) parts[i].abandoned = &fns[i];

            const auto logits = forward_step(parts, m.hp, m.w);
            ASSERT_EQ(logits.size(), 3u) << where;
            for (std::size_t i = 0; i < 3; ++i) {
                const std::uint64_t at = c.leaves_before[i];
                const std::string part = where + ", part " + std::to_string(i);
                if (at == kStays || at == kUnasked) {
                    EXPECT_TRUE(same_bits(logits[i], gens.last[i])) << part;
                    EXPECT_TRUE(same_cache(caches[i], gens.alone[i])) << part;
                    if (at == kStays) {
                        EXPECT_EQ(checks[i].asks, m.hp.block_count) << part;
                    }
                    continue;
                }
                EXPECT_TRUE(logits[i].empty()) << part;
                EXPECT_EQ(checks[i].asks, at + 1) << part;
                const std::uint64_t end = parts[i].pos0 + parts[i].tokens.size();
                for (std::uint64_t l = 0; l < m.hp.block_count; ++l)
                    EXPECT_EQ(caches[i].positions(l, kv_dim), l < at ? end : parts[i].pos0) << part << ", layer " << l;
            }
        }
    }
}

TEST(ForwardStep, BadPartsAreFatal) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    KvCache cache(m.hp.block_count);
    const std::uint64_t bad[1] = {m.hp.vocab_size};
    const StepPart out_of_vocab[1] = {{&cache, bad, 0, true}};
    try {
        forward_step(out_of_vocab, m.hp, m.w);
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_EQ(std::string(e.what()), "token 48 out of vocab range 48");
    }
    const std::uint64_t one[1] = {1};
    const StepPart no_cache[1] = {{nullptr, one, 0, true}};
    EXPECT_THROW(forward_step(no_cache, m.hp, m.w), FatalStop);
    const StepPart no_tokens[1] = {{&cache, {}, 0, true}};
    EXPECT_THROW(forward_step(no_tokens, m.hp, m.w), FatalStop);
    KvCache short_cache(m.hp.block_count - 1);
    const StepPart few_layers[1] = {{&short_cache, one, 0, true}};
    EXPECT_THROW(forward_step(few_layers, m.hp, m.w), FatalStop);
    EXPECT_EQ(cache.positions(0, m.hp.head_dim * m.hp.head_count_kv), 0u);
}

// ---- The batcher's hand-over, with a step the test holds ----

// A step that answers each part with {pos0, first token, parts in the step}
// and, while `hold` is set, waits for the test to let it finish.
struct HeldStep {
    std::mutex mutex;
    std::vector<std::size_t> sizes;  // parts of every step so far
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> hold{true};
    std::atomic<int> fail_step{-1};  // this step (0-based) stops

    std::size_t steps() {
        const std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }

    std::vector<std::vector<float>> operator()(std::span<const StepPart> parts) {
        int index;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            index = static_cast<int>(sizes.size());
            sizes.push_back(parts.size());
        }
        if (hold.exchange(false)) released.wait();
        if (index == fail_step) fatal("the step broke");
        std::vector<std::vector<float>> out;
        for (const StepPart& p : parts)
            out.push_back({static_cast<float>(p.pos0), static_cast<float>(p.tokens[0]),
                           static_cast<float>(parts.size())});
        return out;
    }
};

TEST(StepBatcher, WhatQueuesDuringAStepGoesTogetherIntoTheNext) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    HeldStep held;
    StepBatcher batcher(m.hp, m.w, [&](std::span<const StepPart> p) { return held(p); });
    KvCache c0(m.hp.block_count), c1(m.hp.block_count), c2(m.hp.block_count), c3(m.hp.block_count);
    const std::uint64_t t[4] = {5, 6, 7, 8};

    // The first caller leads at once; three more queue while its step is held.
    auto first = std::async(std::launch::async, [&] { return batcher.feed({&c0, {t, 1}, 10, true}); });
    EXPECT_TRUE(eventually([&] { return held.steps() == 1; }));
    std::vector<std::future<std::vector<float>>> later;
    KvCache* caches[3] = {&c1, &c2, &c3};
    for (int i = 0; i < 3; ++i)
        later.push_back(std::async(std::launch::async, [&, i] {
            return batcher.feed({caches[i], {t + 1 + i, 1}, static_cast<std::uint64_t>(20 + i), true});
        }));
    EXPECT_TRUE(eventually([&] { return batcher.queued() == 3; }));
    held.release.set_value();

    EXPECT_EQ(first.get(), (std::vector<float>{10, 5, 1}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(later[i].get(), (std::vector<float>{static_cast<float>(20 + i), static_cast<float>(6 + i), 3}));
    EXPECT_EQ(held.sizes, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(batcher.queued(), 0u);
}

TEST(StepBatcher, AStopInASharedStepReachesEveryCallerInIt) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    HeldStep held;
    held.fail_step = 1;
    StepBatcher batcher(m.hp, m.w, [&](std::span<const StepPart> p) { return held(p); });
    KvCache c0(m.hp.block_count), c1(m.hp.block_count), c2(m.hp.block_count);
    const std::uint64_t t[1] = {3};

    auto first = std::async(std::launch::async, [&] { return batcher.feed({&c0, t, 0, true}); });
    EXPECT_TRUE(eventually([&] { return held.steps() == 1; }));
    auto b = std::async(std::launch::async, [&] { return batcher.feed({&c1, t, 0, true}); });
    auto c = std::async(std::launch::async, [&] { return batcher.feed({&c2, t, 0, true}); });
    EXPECT_TRUE(eventually([&] { return batcher.queued() == 2; }));
    held.release.set_value();

    EXPECT_EQ(first.get(), (std::vector<float>{0, 3, 1}));
    for (auto* f : {&b, &c}) {
        try {
            f->get();
            ADD_FAILURE() << "no fatal stop";
        } catch (const FatalStop& e) {
            EXPECT_STREQ(e.what(), "the step broke");
        }
    }
    // The batcher serves on after the stop.
    EXPECT_EQ(batcher.feed({&c0, t, 1, true}), (std::vector<float>{1, 3, 1}));
}

// Memory running out in the leader around its step: while it gathers the
// step's parts (its caller gets the failure), or after the step, while it
// records whom the next step waits for (its caller still gets its logits).
// Either way the batcher serves on, rather than staying marked as stepping
// with every later caller waiting for good.
TEST(StepBatcher, MemoryRunningOutAroundAStepLeavesTheBatcherServing) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "the sanitizer's allocator owns operator new";
    const LoadedModel m = load_tiny(TinyModelSpec{});
    enum class Failing { WhileGathering, AfterTheStep };
    const struct {
        const char* what;
        Failing from;
        std::vector<float> first_logits;  // none when the first caller gets the failure
    } cases[] = {
        // The gathering wait is asked for on the leader's thread just before
        // it leads: from there on its allocations fail.
        {"while the leader gathers the parts", Failing::WhileGathering, {}},
        {"after the step", Failing::AfterTheStep, {7, 8}},
    };
    for (const auto& c : cases) {
        std::optional<FailingAllocations> failing;  // the leader's, from its first failing point on
        std::atomic<int> steps{0}, gatherings{0};
        // What a caller waits on: left behind, not destroyed, should it wait for good.
        struct Callers {
            StepBatcher batcher;
            KvCache first, second;
            std::uint64_t token[1] = {3};
        };
        auto* callers = new Callers{
            StepBatcher(
                m.hp, m.w,
                [&](std::span<const StepPart> parts) {
                    std::vector<std::vector<float>> out(parts.size(), std::vector<float>{7, 8});
                    if (c.from == Failing::AfterTheStep && steps++ == 0) failing.emplace();
                    return out;
                },
                [&](std::chrono::steady_clock::duration last_step) {
                    if (c.from == Failing::WhileGathering && gatherings++ == 0) failing.emplace();
                    return StepBatcher::default_gather_wait(last_step);
                }),
            KvCache(m.hp.block_count), KvCache(m.hp.block_count)};
        std::vector<float> logits;
        try {
            logits = callers->batcher.feed({&callers->first, callers->token, 0, true});
        } catch (const std::bad_alloc&) {
        }
        failing.reset();
        EXPECT_EQ(logits, c.first_logits) << c.what;

        std::promise<std::vector<float>> next;
        auto answer = next.get_future();
        std::thread([callers, next = std::move(next)]() mutable {
            next.set_value(callers->batcher.feed({&callers->second, callers->token, 0, true}));
        }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << c.what << ": the next caller waits";
        EXPECT_EQ(answer.get(), (std::vector<float>{7, 8})) << c.what;
        delete callers;
    }
}

TEST(StepBatcher, ABadTokenStopsItsCallerBeforeItQueues) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    HeldStep held;
    held.hold = false;
    StepBatcher batcher(m.hp, m.w, [&](std::span<const StepPart> p) { return held(p); });
    KvCache cache(m.hp.block_count);
    const std::uint64_t bad[2] = {1, 300};
    try {
        batcher.feed({&cache, bad, 0, true});
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "token 300 out of vocab range 48");
    }
    EXPECT_TRUE(held.sizes.empty());
    EXPECT_EQ(batcher.queued(), 0u);
}

// Generations that stepped together come back for their next tokens one
// after the other: the first one back waits for the rest instead of stepping
// alone, and a generation that has ended is not waited for. The wait is a
// minute here, so that how soon the test lets a caller come back does not
// decide what steps together.
TEST(StepBatcher, CallersOfAStepAreGatheredForTheNext) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    HeldStep held;
    StepBatcher batcher(
        m.hp, m.w, [&](std::span<const StepPart> p) { return held(p); },
        [](std::chrono::steady_clock::duration) { return std::chrono::minutes(1); });
    KvCache ca(m.hp.block_count), cb(m.hp.block_count);
    const std::uint64_t t[1] = {1};
    auto feed = [&](KvCache* c, std::uint64_t pos) {
        return std::async(std::launch::async, [&batcher, c, t, pos] { return batcher.feed({c, t, pos, true}); });
    };
    // A caller stepped by another's lead returns with that step, not after
    // waiting out its own gathering.
    auto logits = [](std::future<std::vector<float>>& f) {
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a stepped caller waits on";
        return f.get();
    };

    // a steps alone while b queues; b then waits for a to come back.
    auto a = feed(&ca, 0);
    ASSERT_TRUE(eventually([&] { return held.steps() == 1; }));
    auto b = feed(&cb, 0);
    ASSERT_TRUE(eventually([&] { return batcher.queued() == 1; }));
    held.release.set_value();
    EXPECT_EQ(logits(a), (std::vector<float>{0, 1, 1}));
    a = feed(&ca, 1);
    EXPECT_EQ(logits(a), (std::vector<float>{1, 1, 2}));
    EXPECT_EQ(logits(b), (std::vector<float>{0, 1, 2}));

    // Both were in the last step: b, back first, waits for a.
    b = feed(&cb, 1);
    ASSERT_TRUE(eventually([&] { return batcher.queued() == 1; }));
    a = feed(&ca, 2);
    EXPECT_EQ(logits(a), (std::vector<float>{2, 1, 2}));
    EXPECT_EQ(logits(b), (std::vector<float>{1, 1, 2}));

    // a's generation has ended: b steps without waiting the minute for it.
    batcher.forget(&ca);
    b = feed(&cb, 2);
    EXPECT_EQ(logits(b), (std::vector<float>{2, 1, 1}));
    EXPECT_EQ(held.sizes, (std::vector<std::size_t>{1, 2, 2, 1}));
}

// The leader waits half as long as the previous step took, and never more
// than 20 ms.
TEST(StepBatcher, TheWaitForThePreviousCallersIsBounded) {
    using std::chrono::milliseconds;
    const struct {
        milliseconds last_step, wait;
    } cases[] = {{milliseconds(0), milliseconds(0)},
                 {milliseconds(10), milliseconds(5)},
                 {milliseconds(40), milliseconds(20)},
                 {milliseconds(5000), milliseconds(20)}};
    for (const auto& c : cases)
        EXPECT_EQ(StepBatcher::default_gather_wait(c.last_step), c.wait) << c.last_step.count() << " ms";
}

TEST(StepBatcher, AForgottenGenerationIsNoLongerExpected) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    HeldStep held;
    StepBatcher batcher(m.hp, m.w, [&](std::span<const StepPart> p) { return held(p); });
    KvCache ca(m.hp.block_count), cb(m.hp.block_count);
    const std::uint64_t t[1] = {1};
    EXPECT_FALSE(batcher.others_active(&ca));
    auto first = std::async(std::launch::async, [&] { return batcher.feed({&ca, t, 0, true}); });
    EXPECT_TRUE(eventually([&] { return held.steps() == 1; }));
    auto second = std::async(std::launch::async, [&] { return batcher.feed({&cb, t, 0, true}); });
    EXPECT_TRUE(eventually([&] { return batcher.queued() == 1; }));
    EXPECT_TRUE(batcher.others_active(&ca));  // b is queued
    held.release.set_value();
    first.get();
    second.get();
    EXPECT_TRUE(batcher.others_active(&ca));  // b was in the last step (alone)
    batcher.forget(&cb);
    EXPECT_FALSE(batcher.others_active(&ca));
}

// What a caller of a shared step got back: its logits, or the message of the
// stop that reached it.
struct FedOutcome {
    std::vector<float> logits;
    std::string stop;
};

// `parts` fed through one shared step of forward_step on the model, by a
// caller each: they queue while a first caller's step is held, then step
// together.
std::vector<FedOutcome> feed_together(const LoadedModel& m, const std::vector<StepPart>& parts) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    StepBatcher batcher(m.hp, m.w, [&](std::span<const StepPart> p) {
        if (!first.exchange(false)) return forward_step(p, m.hp, m.w);
        released.wait();
        return std::vector<std::vector<float>>(p.size());
    });
    KvCache lead_cache(m.hp.block_count);
    const std::uint64_t t[1] = {1};
    auto lead = std::async(std::launch::async, [&] { return batcher.feed({&lead_cache, t, 0, false}); });
    EXPECT_TRUE(eventually([&] { return !first; }));
    std::vector<std::future<FedOutcome>> callers;
    for (const StepPart& part : parts)
        callers.push_back(std::async(std::launch::async, [&batcher, part] {
            FedOutcome o;
            try {
                o.logits = batcher.feed(part);
            } catch (const FatalStop& e) {
                o.stop = e.what();
            }
            return o;
        }));
    EXPECT_TRUE(eventually([&] { return batcher.queued() == parts.size(); }));
    release.set_value();
    lead.get();
    std::vector<FedOutcome> out;
    for (auto& f : callers) out.push_back(f.get());
    EXPECT_EQ(batcher.queued(), 0u);
    return out;
}

// Parts that leave a shared step hand it back to their callers as it ends:
// every caller returns, those that left with no logits, the one that stayed
// with its own.
TEST(StepBatcher, EveryCallerReturnsWhenPartsLeaveTheStep) {
    TinyModelSpec spec;
    spec.n_layer = 3;
    const LoadedModel m = load_tiny(spec);
    const ThreeGenerations gens(m);
    std::vector<KvCache> caches;
    std::vector<StepPart> parts = gens.parts(m, caches);
    FlippingCheck leaves_first(0), leaves_later(1);
    const AbandonedFn first = leaves_first.fn(), later = leaves_later.fn();
    parts[0].abandoned = &later;
    parts[2].abandoned = &first;
    const std::vector<FedOutcome> got = feed_together(m, parts);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].logits.empty());
    EXPECT_TRUE(same_bits(got[1].logits, gens.last[1]));
    EXPECT_TRUE(got[2].logits.empty());
    for (const FedOutcome& o : got) EXPECT_EQ(o.stop, "");
}

// A fatal stop in the step after a part left it still reaches that part's
// caller, as it reaches every caller of the step: here the cache budget runs
// out at the third layer, after the second part left before the second.
TEST(StepBatcher, AStopAfterAPartLeftReachesEveryCaller) {
    TinyModelSpec spec;
    spec.n_layer = 3;
    const LoadedModel m = load_tiny(spec);
    const std::uint64_t row_bytes = 2 * m.hp.head_count_kv * m.hp.head_dim * sizeof(float);
    KvCache ca(m.hp.block_count), cb(m.hp.block_count);
    const std::uint64_t ta[3] = {1, 2, 3}, tb[4] = {4, 5, 6, 7};
    FlippingCheck leaves(1);
    const AbandonedFn fn = leaves.fn();
    std::vector<StepPart> parts = {{&ca, ta, 0, true}, {&cb, tb, 0, true, &fn}};
    // Both parts' first layer and the first part's second fit, in caches
    // that grow one row at a time by doubling (8 + 4 rows); the third layer
    // of the first part does not.
    const std::uint64_t limit = 12 * row_bytes;
    const std::uint64_t saved = kv_cache_budget();
    set_kv_cache_budget(limit);
    const std::vector<FedOutcome> got = feed_together(m, parts);
    set_kv_cache_budget(saved);
    ASSERT_EQ(got.size(), 2u);
    const std::string stop = "KV cache exceeds the memory limit of " + std::to_string(limit) + " bytes";
    EXPECT_EQ(got[0].stop, stop);
    EXPECT_EQ(got[1].stop, stop);
    EXPECT_EQ(leaves.asks, 2u);
    EXPECT_EQ(cb.positions(1, m.hp.head_count_kv * m.hp.head_dim), 0u);
}

// ---- Concurrent generations on one engine ----

struct Stream {
    GenerationSettings settings;
    std::size_t start_after = 0;  // starts once stream 0 has sent this many pieces
    std::size_t abandon_after = 0;  // != 0: its client leaves after this many pieces
};

struct Outcome {
    std::vector<std::uint64_t> ids;
    std::string text;
};

Outcome run_stream(const Engine& engine, const Stream& s) {
    Outcome o;
    std::size_t pieces = 0;
    o.ids = engine.generate(
        s.settings,
        [&](std::string_view t, bool) {
            o.text += t;
            ++pieces;
        },
        nullptr, [&] { return s.abandon_after != 0 && pieces >= s.abandon_after; });
    return o;
}

std::vector<Stream> streams_for(std::uint64_t vocab) {
    std::vector<Stream> s(6);
    const float temps[6] = {0.0f, 0.8f, 1.0f, 0.7f, 0.9f, 0.6f};
    const std::uint64_t lens[6] = {24, 30, 12, 20, 16, 40};
    const std::size_t prompt_lens[6] = {3, 5, 150, 1, 9, 4};  // stream 2: a prompt of several chunks
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i].settings.prompt = tokens_of(prompt_lens[i], 7 + 6 * i, 1 + i, vocab);
        s[i].settings.max_tokens = lens[i];
        s[i].settings.temperature = temps[i];
        s[i].settings.top_k = 40;
        s[i].settings.repeat_penalty = 1.1f;
        s[i].settings.seed = 100 + i;
    }
    s[3].start_after = 3;  // these two join while the others are mid-way
    s[4].start_after = 6;
    s[5].abandon_after = 4;
    return s;
}

TEST(CpuEngineConcurrency, EachGenerationGetsWhatItGetsAlone) {
    for (const Variant& v : variants()) {
        const LoadedModel m = load_tiny(v.spec);
        const std::vector<Stream> streams = streams_for(m.hp.vocab_size);
        std::vector<Outcome> alone;
        {
            const CpuEngine engine(m.hp, m.w, nullptr);
            for (const Stream& s : streams) alone.push_back(run_stream(engine, s));
        }
        for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
            ScopedThreadLimit limit(threads);
            const CpuEngine engine(m.hp, m.w, nullptr);
            std::vector<Outcome> together(streams.size());
            std::atomic<std::size_t> lead_pieces{0};
            std::vector<std::thread> workers;
            for (std::size_t i = 0; i < streams.size(); ++i)
                workers.emplace_back([&, i] {
                    const Stream& s = streams[i];
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (lead_pieces < s.start_after && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    if (i != 0) {
                        together[i] = run_stream(engine, s);
                        return;
                    }
                    together[0].ids = engine.generate(s.settings, [&](std::string_view t, bool) {
                        together[0].text += t;
                        ++lead_pieces;
                    });
                });
            for (auto& w : workers) w.join();
            for (std::size_t i = 0; i < streams.size(); ++i) {
                EXPECT_EQ(together[i].ids, alone[i].ids) << v.name << ", stream " << i << ", " << threads << " threads";
                EXPECT_EQ(together[i].text, alone[i].text) << v.name << ", stream " << i;
            }
            EXPECT_LE(together[5].ids.size(), 4u);
        }
    }
}

// The chunked prompt gives the logits, and leaves the cache, of the token
// loop over the whole prompt.
TEST(CpuEngineConcurrency, AChunkedPromptIsTheTokenLoop) {
    for (const Variant& v : variants()) {
        const LoadedModel m = load_tiny(v.spec);
        const CpuEngine engine(m.hp, m.w, nullptr);
        for (std::size_t n : {std::size_t{31}, std::size_t{97}, std::size_t{128}, std::size_t{129}, std::size_t{300}}) {
            const auto prompt = tokens_of(n, 17, 2, m.hp.vocab_size);
            auto context = engine.new_context();
            const std::vector<float> got = engine.prefill(*context, prompt);
            KvCache want(m.hp.block_count);
            EXPECT_TRUE(same_bits(got, prefill_token_loop(prompt, m.hp, m.w, want))) << v.name << ", " << n;
            // The context's cache is reached through the next step's logits.
            EXPECT_TRUE(same_bits(engine.logits(*context, 4, n), forward_logits(4, n, m.hp, m.w, want)))
                << v.name << ", " << n;
        }
    }
}

}  // namespace
}  // namespace velmor::test
