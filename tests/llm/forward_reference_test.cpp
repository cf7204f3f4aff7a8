// The forward pass against an independent numpy reference, on the tiny random
// models of forward_fixture.h that cover every path.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "core/parallel.h"
#include "forward_fixture.h"
#include "llm/forward_cpu.h"
#include "llm/prefill.h"
#include "tensor/quant_matvec.h"

namespace velmor::test {
namespace {

class ForwardReference : public ::testing::TestWithParam<ModelVariant> {};

TEST_P(ForwardReference, LogitsMatchReferenceAtEveryPosition) {
    const ModelVariant& rc = GetParam();
    const LoadedModel m = load_tiny(rc.spec);
    std::vector<std::uint64_t> tokens;
    for (std::uint64_t i = 0; i < 7; ++i) tokens.push_back((i * 7 + 3) % m.hp.vocab_size);
    const auto ref = reference_logits(m, tokens);

    KvCache cache(m.hp.block_count);
    std::vector<std::vector<float>> got;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        got.push_back(forward_logits(tokens[t], t, m.hp, m.w, cache));
        const Diff d = compare(got.back(), ref[t]);
        EXPECT_LE(d.max_abs, 2e-3 * std::max(1.0, d.max_ref)) << rc.name << " position " << t;
    }

    // The prefill's token loop gives the same bits as feeding the tokens one
    // at a time, and leaves as many positions in the cache.
    KvCache pc(m.hp.block_count);
    const auto logits = prefill_token_loop(tokens, m.hp, m.w, pc);
    EXPECT_TRUE(same_bits(logits, got.back())) << rc.name;
    const std::uint64_t kv_dim = m.hp.head_dim * m.hp.head_count_kv;
    for (std::uint64_t l = 0; l < m.hp.block_count; ++l) {
        EXPECT_EQ(pc.positions(l, kv_dim), tokens.size());
        EXPECT_TRUE(same_bits(pc.layers[l].k, cache.layers[l].k));
        EXPECT_TRUE(same_bits(pc.layers[l].v, cache.layers[l].v));
    }

    // The batched prefill computes the same function (dense models only).
    if (m.hp.expert_count == 0) {
        KvCache bc(m.hp.block_count);
        const auto batched = prefill_batched(tokens, m.hp, m.w, bc);
        const Diff d = compare(batched, ref.back());
        EXPECT_LE(d.max_abs, 2e-3 * std::max(1.0, d.max_ref)) << rc.name << " batched";
        for (std::uint64_t l = 0; l < m.hp.block_count; ++l) EXPECT_EQ(bc.positions(l, kv_dim), tokens.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ForwardReference, ::testing::ValuesIn(model_variants()),
                         [](const ::testing::TestParamInfo<ModelVariant>& info) { return std::string(info.param.name); });

// The batched prefill numbers its rows from the positions the cache already
// holds, so a prompt fed in two batched pieces continues where the first
// stopped.
TEST(PrefillBatched, ContinuesFromThePositionsAlreadyCached) {
    TinyModelSpec s;
    s.sliding_window = 3;
    s.architecture = "gpt-oss";
    s.sinks = true;
    s.qkv_bias = true;
    const LoadedModel m = load_tiny(s);
    const std::vector<std::uint64_t> tokens = {4, 17, 9, 30, 2, 41};
    const auto ref = reference_logits(m, tokens);
    KvCache cache(m.hp.block_count);
    const std::vector<std::uint64_t> head(tokens.begin(), tokens.begin() + 4), tail(tokens.begin() + 4, tokens.end());
    const auto first = prefill_batched(head, m.hp, m.w, cache);
    const auto second = prefill_batched(tail, m.hp, m.w, cache);
    for (const auto& [got, want] : {std::pair{&first, &ref[3]}, std::pair{&second, &ref[5]}}) {
        const Diff d = compare(*got, *want);
        EXPECT_LE(d.max_abs, 2e-3 * std::max(1.0, d.max_ref));
    }
    const std::uint64_t kv_dim = m.hp.head_dim * m.hp.head_count_kv;
    for (std::uint64_t l = 0; l < m.hp.block_count; ++l) EXPECT_EQ(cache.positions(l, kv_dim), tokens.size());
}

// Results do not depend on the number of pool threads, on any path.
TEST(ForwardThreads, OneThreadAndManyGiveTheSameBits) {
    TinyModelSpec s;
    s.n_embd = 256;
    s.n_ff = 512;
    s.n_head = 8;
    s.n_head_kv = 2;
    s.vocab = 300;
    s.ffn_type = ggml::Q4_K;
    s.attn_type = ggml::Q8_0;
    s.output_type = ggml::Q6_K;
    const LoadedModel m = load_tiny(s);
    std::vector<std::uint64_t> tokens;
    for (std::uint64_t i = 0; i < 40; ++i) tokens.push_back((i * 37 + 1) % s.vocab);

    auto run = [&](std::size_t threads) {
        ScopedThreadLimit limit(threads);
        std::vector<std::vector<float>> r;
        KvCache a(m.hp.block_count);
        r.push_back(prefill_token_loop(tokens, m.hp, m.w, a));
        r.push_back(forward_logits(5, tokens.size(), m.hp, m.w, a));
        KvCache b(m.hp.block_count);
        r.push_back(prefill_batched(tokens, m.hp, m.w, b));
        KvCache c(m.hp.block_count);
        std::vector<float> last;
        for (std::uint64_t t = 0; t < tokens.size(); ++t) last = forward_logits(tokens[t], t, m.hp, m.w, c);
        EXPECT_TRUE(same_bits(last, r[0])) << "token loop against one token at a time, " << threads << " threads";
        return r;
    };
    // Three threads cut the matrices into row blocks that are not whole
    // register groups, so the kernels' tail rows are exercised too.
    const auto one = run(1);
    const auto three = run(3);
    const auto many = run(8);
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_TRUE(same_bits(one[i], three[i])) << i;
        EXPECT_TRUE(same_bits(one[i], many[i])) << i;
    }
}

// Runs of 13 and 11 tokens take the token loop's passes of 8, 4, 2 and 1
// tokens per decoded weight group: the logits and every cached key and value
// keep the bits of feeding the tokens one at a time, on one thread and many.
TEST(ForwardThreads, TokenLoopPassesKeepTheBitsOfOneTokenAtATime) {
    for (const auto& [attn, ffn, n] : {std::tuple{ggml::Q6_K, ggml::Q8_0, 13}, std::tuple{ggml::Q8_0, ggml::Q6_K, 11},
                                        std::tuple{ggml::Q4_K, ggml::Q4_K, 13}}) {
        TinyModelSpec s;
        s.n_embd = 256;
        s.n_ff = 768;
        s.n_head = 8;
        s.n_head_kv = 2;
        s.vocab = 100;
        s.attn_type = attn;
        s.ffn_type = ffn;
        const LoadedModel m = load_tiny(s);
        std::vector<std::uint64_t> tokens;
        for (int i = 0; i < n; ++i) tokens.push_back(static_cast<std::uint64_t>(i * 29 + 3) % s.vocab);
        KvCache one(m.hp.block_count);
        std::vector<float> last;
        for (std::uint64_t t = 0; t < tokens.size(); ++t) last = forward_logits(tokens[t], t, m.hp, m.w, one);
        for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
            ScopedThreadLimit limit(threads);
            KvCache run(m.hp.block_count);
            EXPECT_TRUE(same_bits(prefill_token_loop(tokens, m.hp, m.w, run), last))
                << "types " << attn << "/" << ffn << ", " << threads << " threads";
            for (std::uint64_t l = 0; l < m.hp.block_count; ++l) {
                EXPECT_TRUE(same_bits(run.layers[l].k, one.layers[l].k)) << "layer " << l;
                EXPECT_TRUE(same_bits(run.layers[l].v, one.layers[l].v)) << "layer " << l;
            }
        }
    }
}

// The AVX2 builds of the attention (and of the matrix kernels) give the bits
// of the scalar builds, at odd widths and window edges too.
TEST(ForwardVariants, ScalarAndAvx2GiveTheSameBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    TinyModelSpec s;
    s.n_embd = 36;
    s.n_head = 3;
    s.head_dim = 12;
    s.n_head_kv = 3;
    s.sinks = true;
    s.sliding_window = 11;
    s.architecture = "gpt-oss";
    const LoadedModel m = load_tiny(s);
    std::vector<std::uint64_t> prompt;
    for (std::uint64_t i = 0; i < 37; ++i) prompt.push_back((i * 5 + 2) % m.hp.vocab_size);
    auto run = [&](KernelVariant v) {
        ScopedKernelVariant variant(v);
        std::vector<std::vector<float>> r;
        KvCache a(m.hp.block_count), b(m.hp.block_count);
        r.push_back(prefill_token_loop(prompt, m.hp, m.w, a));
        for (std::uint64_t t = 0; t < 5; ++t) r.push_back(forward_logits(t + 1, prompt.size() + t, m.hp, m.w, a));
        r.push_back(prefill_batched(prompt, m.hp, m.w, b));
        return r;
    };
    const auto scalar = run(KernelVariant::Scalar);
    const auto avx2 = run(KernelVariant::Avx2);
    for (std::size_t i = 0; i < scalar.size(); ++i) EXPECT_TRUE(same_bits(scalar[i], avx2[i])) << i;
}

// Concurrent generations, each with its own cache, share only read-only
// model data: each gets the bits it gets alone.
TEST(ForwardThreads, ConcurrentGenerationsDoNotInterfere) {
    TinyModelSpec s;
    s.experts = 4;
    s.experts_used = 2;
    s.sinks = true;
    s.sliding_window = 3;
    const LoadedModel m = load_tiny(s);
    auto generate = [&](std::uint64_t seed) {
        std::vector<std::uint64_t> prompt;
        for (std::uint64_t i = 0; i < 9; ++i) prompt.push_back((seed * 31 + i * 7) % m.hp.vocab_size);
        KvCache cache(m.hp.block_count);
        std::vector<std::vector<float>> out;
        out.push_back(prefill(prompt, m.hp, m.w, cache));
        for (std::uint64_t t = 0; t < 6; ++t)
            out.push_back(forward_logits((seed + t) % m.hp.vocab_size, prompt.size() + t, m.hp, m.w, cache));
        return out;
    };
    const auto alone_a = generate(1), alone_b = generate(2);
    std::vector<std::vector<float>> a, b;
    std::thread ta([&] { a = generate(1); });
    std::thread tb([&] { b = generate(2); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.size(), alone_a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(same_bits(a[i], alone_a[i]));
        EXPECT_TRUE(same_bits(b[i], alone_b[i]));
    }
}

}  // namespace
}  // namespace velmor::test
