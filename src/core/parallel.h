#pragma once
// The data-parallel pool: one oneTBB arena behind a small parallel_for.
// Work is split only at whole items, so results never depend on the thread
// count. An exception thrown by a worker (a FatalStop included) is rethrown in
// the caller.
#include <cstddef>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velmor {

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
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Calls body(i) for every i in [0, n).
template <class Body>
void parallel_for_each(std::size_t n, Body&& body) {
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

// Number of threads the pool may use now.
std::size_t pool_threads();

// Starts every worker thread of the pool now (waiting at most `patience_ms`
// for them). The pool otherwise starts them on first need, from inside its
// own threads, where a failure to create one (no memory left) can be caught
// by nothing and ends the process; a long-running server starts them early.
void start_pool_threads(int patience_ms = 1000);

// Limits the pool to `threads` threads while it lives (tests use it to compare
// one thread against many).
class ScopedThreadLimit {
public:
    explicit ScopedThreadLimit(std::size_t threads);
    ~ScopedThreadLimit();
    ScopedThreadLimit(const ScopedThreadLimit&) = delete;
    ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor
