#pragma once
// Timing in seconds: the time since a moment, and the best time of a few runs
// (on a shared machine the fastest run is the one least disturbed by other
// work).
#include <algorithm>
#include <chrono>

namespace velmor::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double best_seconds(F f, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

}  // namespace velmor::bench
