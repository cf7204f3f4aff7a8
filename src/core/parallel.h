#pragma once
// The data-parallel pool: a fixed set of worker threads behind a small
// parallel_for. Work is split only at whole items, so results never depend on
// the thread count. An exception thrown by a worker (a FatalStop included) is
// rethrown in the caller.
//
// The workers are started once, when the pool is first used, and live as long
// as the process: no thread is ever created while work is running, so running
// out of memory can fail a caller's allocation (which its caller can catch)
// but never the pool itself. Several threads may call parallel_for at once
// (concurrent generations); each caller works on its own loop while the
// workers help whichever loops are waiting. A body may call parallel_for
// again (nesting).
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmor {

namespace detail {
// Runs body(ctx, begin, end) over [0, n) in sub-ranges of at least `grain`
// items (except the last), on the caller and the pool's workers.
void run_parallel(std::size_t n, std::size_t grain, void (*body)(void*, std::size_t, std::size_t), void* ctx);
}  // namespace detail

// Calls body(begin, end) on disjoint sub-ranges that cover [0, n). `grain` is
// the smallest number of items a sub-range holds (except the last).
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain) {
        body(std::size_t{0}, n);
        return;
    }
    using Fn = std::remove_reference_t<Body>;
    detail::run_parallel(
        n, grain, [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Fn*>(ctx))(b, e); },
        const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// Calls body(i) for every i in [0, n).
template <class Body>
void parallel_for_each(std::size_t n, Body&& body) {
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

// Number of threads loops are split for now (the caller included): the
// smallest live ScopedThreadLimit, else the pool's workers plus the caller.
std::size_t pool_threads();

// Starts the pool's workers now and waits at most `patience_ms` for all of
// them to be running. A long-running server calls it before it takes work,
// so the workers exist before memory can run short.
void start_pool_threads(int patience_ms = 1000);

// Limits loops to `threads` threads while it lives (tests use it to compare
// one thread against many). Limits nest: the smallest one holds.
class ScopedThreadLimit {
public:
    explicit ScopedThreadLimit(std::size_t threads);
    ~ScopedThreadLimit();
    ScopedThreadLimit(const ScopedThreadLimit&) = delete;
    ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

private:
    std::size_t threads_;
};

}  // namespace velmor
