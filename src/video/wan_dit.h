#pragma once
// The Wan diffusion transformer's weight graph, built only to prove that a
// DiT file holds every tensor the model needs: matrices stay in the map as
// views, vectors and the patch embedding are converted to f32.
#include <array>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "tensor/weight_views_load.h"

namespace velmor {

struct WanDitConfig {
    std::uint64_t dim = 1536;
    std::uint64_t ffn_dim = 8960;
    std::uint64_t num_heads = 12;
    std::uint64_t head_dim = 128;
    std::uint64_t num_layers = 30;
    std::uint64_t in_dim = 16;
    std::uint64_t out_dim = 16;
    std::uint64_t text_dim = 4096;
    std::uint64_t freq_dim = 256;
    std::array<std::uint64_t, 3> patch_size{1, 2, 2};       // frames, height, width
    std::array<std::uint64_t, 3> rope_axis_dims{44, 42, 42};  // frames, height, width
    float eps = 1e-6f;
    float rope_theta = 10000.0f;
};

struct WanDitBlock {
    std::vector<float> modulation;
    GgufAttention self_attn;
    std::vector<float> norm3_weight;
    std::vector<float> norm3_bias;
    GgufAttention cross_attn;
    GgufLinear ffn_0;
    GgufLinear ffn_2;
};

// Borrows from `gguf`, which must outlive it.
struct WanDitWeights {
    WanDitConfig config;
    const GgufFile* gguf = nullptr;
    std::vector<WanDitBlock> blocks;
    std::vector<float> patch_embedding_weight;
    std::vector<float> patch_embedding_bias;
    GgufLinear text_embedding_0;
    GgufLinear text_embedding_2;
    GgufLinear time_embedding_0;
    GgufLinear time_embedding_2;
    GgufLinear time_projection;
    std::vector<float> head_modulation;
    GgufLinear head;
};

// The first tensor missing in the fixed reading order is "missing tensor {}".
Result<WanDitWeights> load_wan_dit_weights(const GgufFile& file, const WanDitConfig& config);

}  // namespace velmor
