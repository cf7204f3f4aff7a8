#pragma once
// The best time of a few runs, in seconds: on a shared machine the fastest run
// is the one least disturbed by other work.
#include <algorithm>
#include <chrono>

namespace velmor::bench {

template <class F>
double best_seconds(F f, int reps) {
    using Clock = std::chrono::steady_clock;
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace velmor::bench
