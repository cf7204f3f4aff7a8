// Where the device pass differs from the processor engine on purpose (the
// fixed RMS-norm epsilon, the processor feed-forward switch), the routing
// weights, and the checks made when the state is allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "gpu_fixture.h"
#include "llm/sampler.h"

namespace velmor::test {
namespace {

const std::vector<std::uint64_t> kTokens = {4, 1, 8, 15, 2};

// Logits of kTokens at every position, on the device and on the processor
// with the settings and weights given.
void expect_match(const LoadedModel& dev_model, const ModelHparams& cpu_hp, const ModelWeights& cpu_w,
                  double bound = kRelBound) {
    auto gpu = place_on_device(dev_model);
    KvCache cache(cpu_hp.block_count);
    for (std::uint64_t p = 0; p < kTokens.size(); ++p) {
        const auto dev = gpu_logits(*gpu, dev_model, kTokens[p], p);
        const auto cpu = forward_logits(kTokens[p], p, cpu_hp, cpu_w, cache);
        EXPECT_LE(relative_gap(dev, cpu), bound) << "position " << p;
    }
}

double largest_gap(const LoadedModel& m, const ModelHparams& cpu_hp) {
    auto gpu = place_on_device(m);
    KvCache cache(cpu_hp.block_count);
    double worst = 0;
    for (std::uint64_t p = 0; p < kTokens.size(); ++p)
        worst = std::max(worst, relative_gap(gpu_logits(*gpu, m, kTokens[p], p),
                                             forward_logits(kTokens[p], p, cpu_hp, m.w, cache)));
    return worst;
}

// The device normalises with the kernel's fixed 1e-5 whatever the model
// declares: it matches the processor engine given epsilon 1e-5, and differs
// from it given the model's own.
TEST(GpuRules, RmsNormUsesTheFixedEpsilon) {
    TinyModelSpec spec;
    spec.norm_eps = 0.5f;
    spec.q_norm = QkNormKind::PerHead;
    spec.k_norm = QkNormKind::Whole;
    spec.seed = 15;
    const LoadedModel m = load_tiny(spec);
    ASSERT_EQ(m.hp.norm_eps, 0.5f);
    ModelHparams gpu_rule = m.hp;
    gpu_rule.norm_eps = 1e-5f;
    expect_match(m, gpu_rule, m.w);
    EXPECT_GT(largest_gap(m, m.hp), 1e-2) << "the model's own epsilon should show";
}

// A Q/K norm weight is per head when it has one head's length and covers the
// whole projection otherwise; any other length stops, as on the processor.
TEST(GpuRules, QkNormLengthsAndTheStopForOthers) {
    TinyModelSpec spec;
    spec.n_head = 1;  // one head: a per-head and a whole-vector weight coincide
    spec.n_head_kv = 1;
    spec.q_norm = spec.k_norm = QkNormKind::Whole;
    spec.seed = 21;
    const LoadedModel one_head = load_tiny(spec);
    expect_match(one_head, one_head.hp, one_head.w);

    TinyModelSpec odd;
    odd.q_norm = QkNormKind::PerHead;
    LoadedModel m = load_tiny(odd);
    m.w.attn_q_norm[1].resize(m.hp.head_dim + 1);
    const DeviceLeakCheck leaks;
    testing::internal::CaptureStderr();
    try {
        gpu_alloc_forward_state(m.w, m.hp);
        ADD_FAILURE() << "no stop";
    } catch (const FatalStop& stop) {
        EXPECT_STREQ(stop.what(), "Q/K norm weight shape does not match projection");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(leaks.added(), 0u);
}

TEST(GpuRules, DenseFeedForwardOnTheProcessorWhenAsked) {
    TinyModelSpec spec;
    spec.architecture = "gpt-oss";  // the processor path keeps the standard SwiGLU
    spec.seed = 22;
    const LoadedModel m = load_tiny(spec);
    ::setenv("VELMOR_DENSE_FFN_CPU", "", 1);  // set, even empty, selects it
    expect_match(m, m.hp, m.w);
    ::unsetenv("VELMOR_DENSE_FFN_CPU");
}

// Sinks shorter than the head count: the missing heads get -inf (no sink),
// as the processor engine treats them; nothing past the tensor is read.
TEST(GpuRules, ShortSinkTensorIsPaddedWithNoSink) {
    TinyModelSpec spec;
    spec.architecture = "gpt-oss";
    spec.sinks = true;
    spec.seed = 23;
    LoadedModel m = load_tiny(spec);
    for (auto& s : m.w.attn_sinks) s.resize(1);
    auto gpu = place_on_device(m);
    std::vector<float> sinks(m.hp.head_count);
    cuda_memcpy_d2h(sinks.data(), gpu->state.attn_sinks[0].get(), sinks.size() * 4);
    EXPECT_EQ(gpu->state.attn_sinks[0].bytes(), m.hp.head_count * 4);
    EXPECT_EQ(sinks[0], m.w.attn_sinks[0][0]);
    for (std::size_t h = 1; h < sinks.size(); ++h) EXPECT_EQ(sinks[h], -std::numeric_limits<float>::infinity());
    expect_match(m, m.hp, m.w);
}

TEST(GpuRules, RouterBiasShorterThanTheExpertsAddsToTheFirstScores) {
    TinyModelSpec spec;
    spec.experts = 4;
    spec.experts_used = 2;
    spec.router_bias = true;
    spec.seed = 24;
    LoadedModel m = load_tiny(spec);
    for (auto& layer : m.w.moe) {
        layer.router_bias.resize(2);
        layer.router_bias[0] = 3.0f;  // enough to change the choice
    }
    expect_match(m, m.hp, m.w);
}

// Router and expert-bias lengths are checked before any kernel can read them.
TEST(GpuRules, ShortRouterOrExpertBiasStopsWhenTheStateIsAllocated) {
    TinyModelSpec spec;
    spec.experts = 4;
    spec.experts_used = 2;
    spec.expert_biases = true;
    spec.qkv_bias = true;
    const LoadedModel base = load_tiny(spec);
    struct Case {
        const char* name;
        void (*damage)(ModelWeights&);
        const char* message;
    };
    const Case cases[] = {
        {"router", [](ModelWeights& w) { w.moe[1].router.pop_back(); },
         "router ffn_gate_inp of layer 1 has 127 values; 128 are needed"},
        {"gate bias", [](ModelWeights& w) { w.moe[0].gate_exps_bias.resize(64); },
         "ffn_gate_exps bias of layer 0 has 64 values; 256 are needed"},
        {"down bias", [](ModelWeights& w) { w.moe[1].down_exps_bias.resize(100); },
         "ffn_down_exps bias of layer 1 has 100 values; 128 are needed"},
        {"query bias", [](ModelWeights& w) { w.attn_q_bias[0].resize(3); },
         "attn_q bias of layer 0 has 3 values; 32 are needed"},
        {"norm", [](ModelWeights& w) { w.ffn_norm[1].resize(31); },
         "ffn_norm of layer 1 has 31 values; 32 are needed"},
        {"missing layer", [](ModelWeights& w) { w.attn_sinks.pop_back(); }, nullptr},
    };
    for (const Case& c : cases) {
        LoadedModel m = base;
        c.damage(m.w);
        const DeviceLeakCheck leaks;
        testing::internal::CaptureStderr();
        try {
            gpu_alloc_forward_state(m.w, m.hp);
            ADD_FAILURE() << c.name << ": no stop";
        } catch (const FatalStop& stop) {
            if (c.message) { EXPECT_STREQ(stop.what(), c.message) << c.name; }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(leaks.added(), 0u) << c.name;
    }
}

TEST(GpuRules, ExpertWeights) {
    std::vector<float> scores(32);
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = std::sin(static_cast<float>(i) * 1.7f);
    const auto all = gpu_route_experts(scores, 4, false);
    const auto kept = gpu_route_experts(scores, 4, true);
    ASSERT_EQ(all.size(), 4u);
    float sum_all = 0, sum_kept = 0;
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(all[j].expert, kept[j].expert);
        sum_all += all[j].weight;
        sum_kept += kept[j].weight;
        if (j > 0) { EXPECT_GE(scores[all[j - 1].expert], scores[all[j].expert]); }
    }
    EXPECT_LT(sum_all, 0.5f);
    EXPECT_NEAR(sum_kept, 1.0f, 1e-6f);
    EXPECT_TRUE(gpu_route_experts(scores, 0, true).empty());
    try {
        gpu_route_experts(std::vector<float>(3, 0.0f), 4, true);
        ADD_FAILURE() << "no stop";
    } catch (const FatalStop& stop) {
        EXPECT_STREQ(stop.what(), "expert_used_count 4 exceeds expert_count 3");
    }
}

TEST(GpuRules, AttentionScale) {
    ModelHparams hp;
    hp.head_dim = 64;
    hp.rope_scaling_factor = 4.0f;
    hp.rope_orig_ctx = 4096;
    const float mscale = (0.1f * std::log(4.0f) + 1.0f) * (0.1f * std::log(4.0f) + 1.0f);
    EXPECT_NEAR(mscale, 1.2965f, 1e-4f);
    EXPECT_EQ(gpu_attention_scale(hp), (1.0f / 8.0f) * mscale);
    hp.rope_orig_ctx = 0;
    EXPECT_EQ(gpu_attention_scale(hp), 1.0f / 8.0f);
    hp.rope_orig_ctx = 4096;
    hp.rope_scaling_factor = 1.0f;
    EXPECT_EQ(gpu_attention_scale(hp), 1.0f / 8.0f);
}

// A prefill call returns nothing and still fills the cache: the logits that
// follow have the bits of a run that asked for logits at every position.
TEST(GpuRules, CallsWithoutLogitsReturnNothingAndFillTheCache) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    auto quiet = place_on_device(m);
    auto loud = place_on_device(m);
    std::vector<float> a, b;
    for (std::uint64_t p = 0; p < kTokens.size(); ++p) {
        const bool last = p + 1 == kTokens.size();
        a = gpu_logits(*quiet, m, kTokens[p], p, last);
        b = gpu_logits(*loud, m, kTokens[p], p, true);
        if (!last) { EXPECT_TRUE(a.empty()); }
    }
    EXPECT_TRUE(same_bits(a, b));
}

TEST(GpuRules, TokenWithoutAnEmbeddingRowStops) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    auto gpu = place_on_device(m);
    // No vocabulary check of its own: the last row works, the next one stops.
    EXPECT_EQ(gpu_logits(*gpu, m, m.hp.vocab_size - 1, 0).size(), m.hp.vocab_size);
    try {
        gpu_logits(*gpu, m, m.hp.vocab_size, 1);
        ADD_FAILURE() << "no stop";
    } catch (const FatalStop& stop) {
        EXPECT_STREQ(stop.what(), "token 48 has no embedding row in token_embd.weight (6144 bytes)");
    }
}

}  // namespace
}  // namespace velmor::test
