#pragma once
// The processor build's key/value cache: one pair of growable f32 vectors per
// transformer block. Each generation owns its own cache, so concurrent
// generations never share mutable state.
#include <cstdint>
#include <vector>

namespace velmor {

struct KvLayer {
    // Position p occupies [p * kv_dim, (p + 1) * kv_dim); within a position,
    // key/value head j occupies [j * head_dim, (j + 1) * head_dim).
    std::vector<float> k;
    std::vector<float> v;
};

struct KvCache {
    std::vector<KvLayer> layers;  // one per block

    KvCache() = default;
    // A fresh cache: `block_count` pairs of empty vectors.
    explicit KvCache(std::uint64_t block_count) : layers(block_count) {}

    // Positions held by layer `layer` (length of its keys / kv_dim). A kv_dim of
    // 0 or a layer past the end is a fatal stop.
    std::uint64_t positions(std::uint64_t layer, std::uint64_t kv_dim) const;
};

}  // namespace velmor
