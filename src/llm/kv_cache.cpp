/*
 * Accounts every KvCache's vector capacity against one process-wide byte budget, with in_use as
 * the running total over all caches. grow charges each capacity increase before reserving it, a
 * copy charges its whole capacity, a move hands its charge to the target and leaves the source
 * owing nothing, and destruction or move-assignment refunds the target's charge.
 */
#include "llm/kv_cache.h"

#include <algorithm>
#include <atomic>
#include <unistd.h>

#include "core/error.h"

namespace velmor {

namespace {

std::uint64_t default_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // When sysconf cannot report memory, the budget is unlimited.
    if (pages <= 0 || page <= 0) return UINT64_MAX;
    // Dividing the pages first keeps the product from overflowing: 1000 pages of 4096 bytes give
    // 250 * 3 * 4096 = 3,072,000 bytes.
    return static_cast<std::uint64_t>(pages) / 4 * 3 * static_cast<std::uint64_t>(page);
}

std::atomic<std::uint64_t>& budget() {
    static std::atomic<std::uint64_t> bytes{default_budget()};
    return bytes;
}

std::atomic<std::uint64_t> in_use{0};

// Draws `bytes` from the budget, or stops fatally when it does not hold them.
void charge(std::uint64_t bytes) {
    const std::uint64_t limit = budget().load();
    std::uint64_t used = in_use.load();
    do {
        // Written as used > limit - bytes so that used + bytes cannot overflow; a failed exchange
        // reloads used and checks again.
        if (bytes > limit || used > limit - bytes)
            fatal("KV cache exceeds the memory limit of " + std::to_string(limit) + " bytes");
    } while (!in_use.compare_exchange_weak(used, used + bytes));
}

void refund(std::uint64_t bytes) { in_use.fetch_sub(bytes); }

std::uint64_t capacity_bytes(const KvCache& cache) {
    std::uint64_t bytes = 0;
    for (const KvLayer& l : cache.layers) bytes += (l.k.capacity() + l.v.capacity()) * sizeof(float);
    return bytes;
}

}  // namespace

std::uint64_t kv_cache_budget() { return budget().load(); }
void set_kv_cache_budget(std::uint64_t bytes) { budget().store(bytes); }

KvCache::KvCache(const KvCache& other) : layers(other.layers) {
    // Measures the copy's own capacity, which can differ from the capacity that other was charged
    // for.
    charged_bytes_ = capacity_bytes(*this);
    charge(charged_bytes_);
}

KvCache& KvCache::operator=(const KvCache& other) {
    if (this != &other) {
        // The copy charges its own bytes first; the move-assignment then refunds this cache's old
        // charge.
        KvCache copy(other);
        *this = std::move(copy);
    }
    return *this;
}

KvCache::KvCache(KvCache&& other) noexcept
    : layers(std::move(other.layers)), charged_bytes_(other.charged_bytes_) {
    other.layers.clear();
    other.charged_bytes_ = 0;
}

KvCache& KvCache::operator=(KvCache&& other) noexcept {
    if (this != &other) {
        refund(charged_bytes_);
        layers = std::move(other.layers);
        charged_bytes_ = other.charged_bytes_;
        other.layers.clear();
        other.charged_bytes_ = 0;
    }
    return *this;
}

// A moved-from cache holds 0, so nothing is refunded twice.
KvCache::~KvCache() { refund(charged_bytes_); }

void KvCache::grow(std::vector<float>& list, std::span<const float> add) {
    const std::size_t need = checked_add(list.size(), add.size());
    if (need > list.capacity()) {
        // Grow geometrically, charging the whole new capacity up front.
        const std::size_t capacity = std::max(need, list.capacity() > SIZE_MAX / 2 ? need : list.capacity() * 2);
        const std::uint64_t extra = checked_mul(capacity - list.capacity(), sizeof(float));
        charge(extra);
        charged_bytes_ += extra;
        list.reserve(capacity);
    }
    list.insert(list.end(), add.begin(), add.end());
}

void KvCache::append(std::uint64_t layer, std::span<const float> keys, std::span<const float> values) {
    check_index(layer, layers.size(), "KV cache layer");
    grow(layers[layer].k, keys);
    grow(layers[layer].v, values);
}

}  // namespace velmor
