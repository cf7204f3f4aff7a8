#pragma once
// The processor build's key/value cache: one pair of growable f32 vectors per
// transformer block. Each generation owns its own cache, so concurrent
// generations never share mutable state.
//
// Every cache draws its memory from one process-wide budget (three quarters of
// the physical memory by default). A generation whose cache would outgrow it
// ends with a fatal stop, which the server reports in the stream, instead of
// the process being killed for lack of memory.
#include <cstdint>
#include <span>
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
    KvCache(const KvCache& other);
    KvCache& operator=(const KvCache& other);
    KvCache(KvCache&& other) noexcept;
    KvCache& operator=(KvCache&& other) noexcept;
    ~KvCache();

    // Appends keys and values (whole positions) to layer `layer`. Growing past
    // the process-wide budget is the fatal stop "KV cache exceeds the memory
    // limit of {} bytes".
    void append(std::uint64_t layer, std::span<const float> keys, std::span<const float> values);

    // Positions held by layer `layer` (length of its keys / kv_dim). A kv_dim of
    // 0 or a layer past the end is a fatal stop.
    std::uint64_t positions(std::uint64_t layer, std::uint64_t kv_dim) const;

private:
    void grow(std::vector<float>& list, std::span<const float> add);
    std::uint64_t charged_bytes_ = 0;  // drawn from the budget, returned on release
};

// The budget shared by every KvCache of the process, in bytes (tests lower it).
std::uint64_t kv_cache_budget();
void set_kv_cache_budget(std::uint64_t bytes);

}  // namespace velmor
