#pragma once
// Synthetic llama-style models built in memory for the engine and server
// benchmarks: "1.3b" (24 layers, embedding 2048, feed-forward 5632, 32 query /
// 4 key-value heads, vocabulary 32000) and "smol" (the SmolLM2-135M shape: 30
// layers, embedding 576, feed-forward 1536, 9 / 3 heads, vocabulary 49152),
// with random blocks whose scales keep the decoded values near 1/sqrt(in).
// Also the concurrent decode that `bench_engine --concurrent` reports: streams
// fed through one CpuEngine (stepped together) or each through the forward
// pass on its own.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/half.h"
#include "core/mapped_file.h"
#include "core/parallel.h"
#include "formats/ggml_types.h"
#include "formats/gguf.h"
#include "llm/engine.h"
#include "llm/forward_cpu.h"
#include "llm/hparams.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/weights.h"

#include "best_seconds.h"

namespace velmor::bench {

struct Synthetic {
    ModelHparams hp;
    ModelWeights w;
    std::uint64_t bytes_per_token = 0;  // weight bytes one decoded token reads
};

inline std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline void put_half(std::uint8_t* p, float v) {
    const std::uint16_t h = f32_to_half(v);
    std::memcpy(p, &h, 2);
}

// Random blocks with scales that keep the decoded values near 1/sqrt(in).
inline void fill_blocks(std::uint8_t* dst, std::uint64_t bytes, GgmlType type, std::uint64_t in, std::uint64_t seed) {
    const GgmlBlockLayout layout = ggml_block_layout(type);
    const std::uint64_t blocks = bytes / layout.bytes;
    const float sd = 1.0f / std::sqrt(static_cast<float>(in));
    parallel_for(blocks, 4096, [&](std::size_t b0, std::size_t b1) {
        std::uint64_t s = seed * 0x100000001B3ull + b0;
        for (std::size_t b = b0; b < b1; ++b) {
            std::uint8_t* p = dst + b * layout.bytes;
            for (std::uint32_t i = 0; i < layout.bytes; i += 8) {
                const std::uint64_t r = splitmix(s);
                std::memcpy(p + i, &r, std::min<std::uint32_t>(8, layout.bytes - i));
            }
            if (type == ggml::Q8_0) {
                put_half(p, sd / 74.0f);
            } else if (type == ggml::Q4_K) {
                put_half(p, sd / 170.0f);
                put_half(p + 2, 7.5f * sd / 170.0f);
            }
        }
    });
}

struct Shape {
    const char* name;
    std::uint64_t layers, embd, ffn, heads, kv_heads, vocab;
};
inline constexpr Shape kLlama13b{"1.3b", 24, 2048, 5632, 32, 4, 32000};
inline constexpr Shape kSmol{"smol", 30, 576, 1536, 9, 3, 49152};

inline ModelHparams synthetic_hparams(const Shape& shape, std::uint64_t layers) {
    ModelHparams hp;
    hp.vocab_size = shape.vocab;
    hp.embedding_length = shape.embd;
    hp.head_count = shape.heads;
    hp.head_count_kv = shape.kv_heads;
    hp.block_count = layers;
    hp.feed_forward_length = shape.ffn;
    hp.head_dim = 64;
    hp.context_length = 4096;
    hp.rope_theta = 10000.0f;
    hp.norm_eps = 1e-5f;
    return hp;
}

// The matrices of the model in file order, each with its width in and out;
// the blocks of matrix i are filled with seed i + 1.
struct SyntheticMatrix {
    std::string name;
    std::uint64_t in, out;
};
inline std::vector<SyntheticMatrix> synthetic_matrices(const Shape& shape, std::uint64_t layers) {
    const std::uint64_t E = shape.embd, F = shape.ffn, Q = 64 * shape.heads, KV = 64 * shape.kv_heads,
                        V = shape.vocab;
    std::vector<SyntheticMatrix> plans;
    plans.push_back({"token_embd.weight", E, V});
    for (std::uint64_t l = 0; l < layers; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        plans.push_back({b + "attn_q.weight", E, Q});
        plans.push_back({b + "attn_k.weight", E, KV});
        plans.push_back({b + "attn_v.weight", E, KV});
        plans.push_back({b + "attn_output.weight", Q, E});
        plans.push_back({b + "ffn_gate.weight", E, F});
        plans.push_back({b + "ffn_up.weight", E, F});
        plans.push_back({b + "ffn_down.weight", F, E});
    }
    plans.push_back({"output.weight", E, V});
    return plans;
}

// The matrices' records with their offsets in one data block (32-byte aligned).
inline std::vector<TensorInfo> synthetic_tensors(GgmlType type, const std::vector<SyntheticMatrix>& plans,
                                                 std::uint64_t& data_bytes) {
    std::vector<TensorInfo> infos;
    std::uint64_t offset = 0;
    for (const SyntheticMatrix& p : plans) {
        TensorInfo t;
        t.name = p.name;
        t.n_dims = 2;
        t.dims = {p.in, p.out};
        t.ggml_type = type;
        t.offset = offset;
        offset += (t.n_bytes() + 31) / 32 * 32;
        infos.push_back(std::move(t));
    }
    data_bytes = offset;
    return infos;
}

inline Synthetic build(GgmlType type, const Shape& shape, std::uint64_t layers) {
    Synthetic m;
    m.hp = synthetic_hparams(shape, layers);
    const std::uint64_t E = shape.embd, Q = 64 * shape.heads, KV = 64 * shape.kv_heads;
    const std::vector<SyntheticMatrix> plans = synthetic_matrices(shape, layers);
    std::uint64_t data_bytes = 0;
    const std::vector<TensorInfo> infos = synthetic_tensors(type, plans, data_bytes);
    std::vector<std::uint8_t> data(data_bytes);
    for (std::size_t i = 0; i < infos.size(); ++i)
        fill_blocks(data.data() + infos[i].offset, infos[i].n_bytes(), type, plans[i].in, i + 1);

    auto file = std::make_shared<GgufFile>();
    file->mmap = MappedFile::from_bytes(data);
    data = {};
    file->version = 3;
    file->data_offset = 0;
    file->tensors = infos;

    ModelWeights& w = m.w;
    std::size_t k = 0;
    w.token_embd = infos[k++];
    for (std::uint64_t l = 0; l < layers; ++l) {
        w.attn_norm.push_back(std::vector<float>(E, 1.0f));
        w.attn_q_norm.emplace_back();
        w.attn_k_norm.emplace_back();
        w.attn_q.push_back(infos[k++]);
        w.attn_k.push_back(infos[k++]);
        w.attn_v.push_back(infos[k++]);
        w.attn_output.push_back(infos[k++]);
        w.attn_q_bias.push_back(std::vector<float>(Q, 0.0f));
        w.attn_k_bias.push_back(std::vector<float>(KV, 0.0f));
        w.attn_v_bias.push_back(std::vector<float>(KV, 0.0f));
        w.attn_output_bias.emplace_back();
        w.attn_sinks.emplace_back();
        w.ffn_norm.push_back(std::vector<float>(E, 1.0f));
        w.ffn_gate.push_back(infos[k++]);
        w.ffn_up.push_back(infos[k++]);
        w.ffn_down.push_back(infos[k++]);
    }
    w.output = infos[k++];
    w.output_norm = std::vector<float>(E, 1.0f);
    w.file = file;

    for (std::size_t i = 1; i < infos.size(); ++i) m.bytes_per_token += infos[i].n_bytes();
    m.bytes_per_token += ggml_type_size(type, E);  // one embedding row
    return m;
}

// Feeds one stream's tokens: through the engine (stepped together with the
// other streams) or straight into the forward pass (each on its own).
struct StreamFeeder {
    const Synthetic& m;
    const CpuEngine* engine;  // nullptr: the forward pass directly
    std::unique_ptr<EngineContext> context;
    KvCache cache;

    StreamFeeder(const Synthetic& model, const CpuEngine* e)
        : m(model), engine(e), context(e ? e->new_context() : nullptr), cache(model.hp.block_count) {}
    void prefill(std::span<const std::uint64_t> prompt) {
        if (engine)
            engine->prefill(*context, prompt);
        else
            velmor::prefill(prompt, m.hp, m.w, cache);
    }
    void token(std::uint64_t t, std::uint64_t pos) {
        if (engine)
            engine->logits(*context, t, pos);
        else
            forward_logits(t, pos, m.hp, m.w, cache);
    }
};

// Total decode tokens per second of `streams` streams decoding at once for
// `seconds` (each after its own 4-token prompt).
inline double concurrent_tokens_per_second(const Synthetic& m, std::size_t streams, bool together, double seconds) {
    const CpuEngine engine(m.hp, m.w, nullptr);
    std::atomic<std::uint64_t> total{0};
    std::barrier start(static_cast<std::ptrdiff_t>(streams) + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < streams; ++s)
        threads.emplace_back([&, s] {
            StreamFeeder f(m, together ? &engine : nullptr);
            const std::vector<std::uint64_t> prompt = {1, 500 + s, 1000 + s, 1500 + s};
            f.prefill(prompt);
            start.arrive_and_wait();
            std::uint64_t pos = prompt.size(), n = 0;
            while (!stop) {
                f.token((pos * 7919 + s) % m.hp.vocab_size, pos);
                ++pos;
                ++n;
            }
            total += n;
        });
    start.arrive_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(total) / seconds_since(t0);
}

}  // namespace velmor::bench
