// The device forward pass against the processor engine on every tiny model
// variant the engine's own tests cover: logits at every prompt position within
// the bound of gpu_fixture.h, and the same greedy tokens for 20 steps.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "gpu/gpu_engine.h"
#include "llm/sampler.h"

namespace velmor::test {
namespace {

struct GpuCase {
    const char* name;
    TinyModelSpec spec;
};
void PrintTo(const GpuCase& c, std::ostream* os) { *os << c.name; }

std::vector<GpuCase> cases() {
    std::vector<GpuCase> c;
    c.push_back({"llama_norm_gqa", TinyModelSpec{}});
    {
        TinyModelSpec s;
        s.architecture = "qwen2";  // rotate halves
        s.qkv_bias = true;
        s.q_norm = s.k_norm = QkNormKind::PerHead;
        s.seed = 2;
        c.push_back({"neox_bias_per_head_norm", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "qwen3";
        s.head_dim = 16;  // q_dim 64 wider than the embedding
        s.q_norm = s.k_norm = QkNormKind::Whole;
        s.seed = 3;
        c.push_back({"whole_vector_norm_wide_heads", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 48;
        s.n_head = 6;
        s.n_head_kv = 4;  // head counts that do not divide evenly
        s.seed = 4;
        c.push_back({"uneven_gqa", s});
    }
    {
        TinyModelSpec s;
        s.rope_scale = 4.0f;
        s.rope_orig_ctx = 16;
        s.rope_theta = 500000.0f;
        s.seed = 5;
        c.push_back({"yarn", s});
    }
    {
        TinyModelSpec s;
        s.n_head = 2;
        s.n_head_kv = 1;
        s.rope_scale = 8.0f;
        s.rope_orig_ctx = 4096;
        s.seed = 16;
        c.push_back({"yarn_long_original_context", s});
    }
    {
        TinyModelSpec s;
        s.tied_output = true;
        s.post_attention_norm = true;
        s.output_bias = true;
        s.architecture.reset();
        s.seed = 6;
        c.push_back({"tied_post_norm_output_bias", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";
        s.sinks = true;
        s.sliding_window = 3;
        s.n_layer = 3;
        s.experts = 4;
        s.experts_used = 2;
        s.router_bias = s.expert_biases = s.qkv_bias = s.output_bias = true;
        s.seed = 7;
        c.push_back({"gpt_oss_sinks_window_moe", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";
        s.experts = 4;
        s.experts_used = 2;
        s.expert_biases = true;
        s.ffn_gate_up_scale = 6.0f;  // gates and up values beyond +-7
        s.seed = 14;
        c.push_back({"gpt_oss_clamped_experts", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";  // dense: the standard activation
        s.sliding_window = 2;
        s.sinks = true;
        s.seed = 13;
        c.push_back({"gpt_oss_dense", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "olmoe";  // weights from the all-expert softmax
        s.experts = 6;
        s.experts_used = 3;
        s.q_norm = s.k_norm = QkNormKind::Whole;
        s.seed = 8;
        c.push_back({"moe_all_expert_softmax", s});
    }
    {
        TinyModelSpec s;
        s.experts = 5;
        s.experts_used = 2;
        s.expert_weights_norm = true;
        s.seed = 9;
        c.push_back({"moe_kept_softmax", s});
    }
    {
        TinyModelSpec s;
        s.experts = 6;
        s.experts_used = 4;  // the fused four-expert path
        s.expert_biases = true;
        s.seed = 17;
        c.push_back({"moe_four_fused", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";
        s.experts = 5;
        s.experts_used = 4;  // one launch per product for Q5_1 experts
        s.expert_biases = true;
        s.ffn_type = ggml::Q5_1;
        s.seed = 18;
        c.push_back({"moe_four_fused_q5_1_gpt_oss", s});
    }
    {
        TinyModelSpec s;
        s.experts = 8;
        s.experts_used = 8;
        s.expert_weights_norm = false;
        s.seed = 19;
        c.push_back({"moe_all_eight", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 256;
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
        TinyModelSpec s;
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
        TinyModelSpec s;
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
    return c;
}

const std::vector<std::uint64_t> kPrompt = {1, 7, 3, 11, 5, 2, 9};

class GpuForwardMatch : public ::testing::TestWithParam<GpuCase> {};

TEST_P(GpuForwardMatch, LogitsAtEveryPositionAndTwentyGreedyTokens) {
    const LoadedModel m = load_tiny(GetParam().spec);
    const DeviceLeakCheck leaks;
    {
        auto gpu = place_on_device(m);
        KvCache cache(m.hp.block_count);
        std::vector<float> cpu, dev;
        std::uint64_t pos = 0;
        for (; pos < kPrompt.size(); ++pos) {
            const std::uint64_t t = kPrompt[pos] % m.hp.vocab_size;
            cpu = forward_logits(t, pos, m.hp, m.w, cache);
            dev = gpu_logits(*gpu, m, t, pos);
            ASSERT_EQ(dev.size(), m.hp.vocab_size);
            EXPECT_LE(relative_gap(dev, cpu), kRelBound) << "prompt position " << pos;
        }
        for (int step = 0; step < 20; ++step, ++pos) {
            const std::uint64_t tc = argmax_total_order(cpu), tg = argmax_total_order(dev);
            ASSERT_EQ(tg, tc) << "greedy step " << step;
            cpu = forward_logits(tc, pos, m.hp, m.w, cache);
            dev = gpu_logits(*gpu, m, tg, pos);
            EXPECT_LE(relative_gap(dev, cpu), kRelBound) << "generated position " << pos;
        }
    }
    EXPECT_EQ(leaks.added(), 0u) << "device buffers left after the model was dropped";
}

// The whole greedy generation through the two engines: same ids, same text.
TEST_P(GpuForwardMatch, GreedyGenerationEqualsTheProcessorEngine) {
    const LoadedModel m = load_tiny(GetParam().spec);
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    const CpuEngine cpu(m.hp, m.w, nullptr);
    GenerationSettings s;
    for (std::uint64_t t : kPrompt) s.prompt.push_back(t % m.hp.vocab_size);
    s.max_tokens = 20;
    std::string gpu_text, cpu_text;
    const auto ids = gpu.generate(s, [&](std::string_view t, bool) { gpu_text += t; });
    EXPECT_EQ(ids, cpu.generate(s, [&](std::string_view t, bool) { cpu_text += t; }));
    EXPECT_EQ(gpu_text, cpu_text);
}

INSTANTIATE_TEST_SUITE_P(Variants, GpuForwardMatch, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::test
