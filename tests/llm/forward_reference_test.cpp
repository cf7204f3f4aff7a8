// The forward pass against an independent numpy reference, on tiny random
// models that cover every path: both rotation styles, grouped-query attention
// (head counts that do not divide evenly too), biases, per-head and whole Q/K
// norms, YaRN, tied output, sinks with a sliding window, mixture-of-experts
// with both routing normalisations, and quantised matrices of many types.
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

struct RefCase {
    const char* name;
    TinyModelSpec spec;
};

// gtest prints a parameter with PrintTo; the name is what identifies a case.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

TinyModelSpec base() { return TinyModelSpec{}; }

std::vector<RefCase> cases() {
    std::vector<RefCase> c;
    c.push_back({"llama_norm_gqa", base()});
    {
        auto s = base();
        s.architecture = "qwen2";  // NEOX
        s.qkv_bias = true;
        s.q_norm = QkNormKind::PerHead;
        s.k_norm = QkNormKind::PerHead;
        s.seed = 2;
        c.push_back({"neox_bias_per_head_norm", s});
    }
    {
        auto s = base();
        s.architecture = "qwen3";
        s.head_dim = 16;  // q_dim 64 wider than the embedding
        s.q_norm = QkNormKind::Whole;
        s.k_norm = QkNormKind::Whole;
        s.seed = 3;
        c.push_back({"whole_vector_norm_wide_heads", s});
    }
    {
        auto s = base();
        s.n_embd = 48;
        s.n_head = 6;
        s.n_head_kv = 4;  // kv heads 0,0,1,2,2,3
        s.seed = 4;
        c.push_back({"uneven_gqa", s});
    }
    {
        auto s = base();
        s.rope_scale = 4.0f;
        s.rope_orig_ctx = 16;
        s.rope_theta = 500000.0f;
        s.seed = 5;
        c.push_back({"yarn", s});
    }
    {
        auto s = base();
        s.tied_output = true;
        s.post_attention_norm = true;
        s.output_bias = true;
        s.architecture.reset();  // no architecture key: llama prefix, NORM
        s.seed = 6;
        c.push_back({"tied_post_norm_output_bias", s});
    }
    {
        auto s = base();
        s.architecture = "gpt-oss";
        s.sinks = true;
        s.sliding_window = 3;
        s.n_layer = 3;
        s.experts = 4;
        s.experts_used = 2;
        s.router_bias = true;
        s.expert_biases = true;
        s.qkv_bias = true;
        s.output_bias = true;
        s.seed = 7;
        c.push_back({"gpt_oss_sinks_window_moe", s});
    }
    {
        auto s = base();
        s.architecture = "gpt-oss";  // dense: plain SiLU, windowed even layers
        s.sliding_window = 2;
        s.sinks = true;
        s.seed = 13;
        c.push_back({"gpt_oss_dense_silu", s});
    }
    {
        auto s = base();
        s.architecture = "olmoe";  // routing weights from the full softmax
        s.experts = 6;
        s.experts_used = 3;
        s.q_norm = QkNormKind::Whole;
        s.k_norm = QkNormKind::Whole;
        s.seed = 8;
        c.push_back({"olmoe_full_softmax", s});
    }
    {
        auto s = base();
        s.experts = 5;
        s.experts_used = 2;
        s.expert_weights_norm = true;
        s.seed = 9;
        c.push_back({"moe_chosen_softmax", s});
    }
    {
        auto s = base();
        s.n_embd = 256;
        s.n_head = 4;
        s.n_head_kv = 2;
        s.n_ff = 256;
        s.vocab = 40;
        s.attn_type = ggml::Q8_0;
        s.ffn_type = ggml::Q4_K;
        s.embd_type = ggml::Q6_K;
        s.output_type = ggml::Q5_K;
        s.type_overrides = {{"blk.0.attn_k.weight", ggml::Q5_1},
                            {"blk.0.attn_v.weight", ggml::IQ4_NL},
                            {"blk.1.attn_output.weight", ggml::Q5_0},
                            {"blk.1.ffn_down.weight", ggml::Q6_K},
                            {"blk.1.ffn_up.weight", ggml::Q2_K}};
        s.seed = 10;
        c.push_back({"quantised_k_and_legacy", s});
    }
    {
        auto s = base();
        s.n_embd = 256;
        s.n_head = 2;
        s.n_head_kv = 1;
        s.n_ff = 256;
        s.vocab = 36;
        s.attn_type = ggml::F16;
        s.ffn_type = ggml::BF16;
        s.embd_type = ggml::IQ3_S;
        s.output_type = ggml::IQ2_XXS;
        s.type_overrides = {{"blk.0.ffn_gate.weight", ggml::IQ2_XS},
                            {"blk.0.ffn_up.weight", ggml::IQ2_S},
                            {"blk.1.attn_q.weight", ggml::Q4_K}};
        s.seed = 11;
        c.push_back({"half_and_iquants", s});
    }
    {
        auto s = base();
        s.n_embd = 256;
        s.n_head = 4;
        s.n_head_kv = 4;
        s.n_ff = 256;
        s.vocab = 32;
        s.experts = 3;
        s.experts_used = 2;
        s.ffn_type = ggml::Q4_K;
        s.attn_type = ggml::Q6_K;
        s.seed = 12;
        c.push_back({"quantised_moe", s});
    }
    {
        auto s = base();
        s.architecture = "gpt-oss";  // expert gates and up values beyond +-7
        s.experts = 4;
        s.experts_used = 2;
        s.expert_biases = true;
        s.ffn_gate_up_scale = 6.0f;
        s.seed = 14;
        c.push_back({"gpt_oss_clamped_experts", s});
    }
    {
        auto s = base();
        s.norm_eps = 0.5f;  // large enough that where it enters each norm shows
        s.q_norm = QkNormKind::PerHead;
        s.k_norm = QkNormKind::Whole;
        s.seed = 15;
        c.push_back({"large_norm_eps", s});
    }
    {
        auto s = base();
        s.n_head = 2;
        s.n_head_kv = 1;  // head_dim 16: eight frequencies
        s.rope_scale = 8.0f;
        s.rope_orig_ctx = 4096;  // ramp clamped to 1 at high and 0 at low frequencies
        s.seed = 16;
        c.push_back({"yarn_long_original_context", s});
    }
    return c;
}

class ForwardReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(ForwardReference, LogitsMatchReferenceAtEveryPosition) {
    const RefCase& rc = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Models, ForwardReference, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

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
