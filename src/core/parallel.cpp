#include "core/parallel.h"

#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmor {

struct ScopedThreadLimit::Impl {
    tbb::global_control control;
    explicit Impl(std::size_t n)
        : control(tbb::global_control::max_allowed_parallelism, n == 0 ? 1 : n) {}
};

ScopedThreadLimit::ScopedThreadLimit(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}
ScopedThreadLimit::~ScopedThreadLimit() = default;

std::size_t pool_threads() {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

void start_pool_threads(int patience_ms) {
    // One item per thread, each held until every thread has taken one: the
    // pool has to bring all its workers in to finish.
    const std::size_t n = pool_threads();
    std::atomic<std::size_t> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        arrived += e - b;
        while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
}

}  // namespace velmor
