#include "core/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

using namespace velmor;

namespace {

long threads_now() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// The sub-ranges one loop hands out, sorted.
std::vector<std::pair<std::size_t, std::size_t>> ranges_of(std::size_t n, std::size_t grain) {
    std::mutex m;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
        std::lock_guard<std::mutex> lock(m);
        ranges.emplace_back(b, e);
    });
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

}  // namespace

// After the start every worker exists: this thread plus the workers.
TEST(ParallelPool, StartBringsEveryWorkerIn) {
    start_pool_threads(5000);
    EXPECT_GE(threads_now(), static_cast<long>(pool_threads()));
}

// The sub-ranges tile [0, n) exactly, and each but the last holds at least
// `grain` items, whatever the thread limit.
TEST(ParallelPool, RangesTileTheLoopAndRespectTheGrain) {
    struct Case {
        std::size_t n, grain, threads;
    };
    const Case cases[] = {{1, 1, 8}, {2, 1, 8}, {7, 3, 8}, {100, 1, 1}, {100, 1, 3}, {1000, 7, 8},
                          {1000, 999, 8}, {1000, 1000, 8}, {1000, 5000, 8}, {12345, 1, 64}, {64, 0, 8}};
    for (const Case& c : cases) {
        ScopedThreadLimit limit(c.threads);
        const auto ranges = ranges_of(c.n, c.grain);
        ASSERT_FALSE(ranges.empty());
        std::size_t at = 0;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].first, at) << c.n << "/" << c.grain;
            EXPECT_LT(ranges[i].first, ranges[i].second);
            if (i + 1 < ranges.size()) {
                EXPECT_GE(ranges[i].second - ranges[i].first, std::max<std::size_t>(c.grain, 1));
            }
            at = ranges[i].second;
        }
        EXPECT_EQ(at, c.n);
    }
    EXPECT_TRUE(ranges_of(0, 1).empty());
}

// An exception thrown in any piece reaches the caller (a fatal stop keeps its
// type), and the pool serves the next loop as before.
TEST(ParallelPool, AWorkersExceptionReachesTheCaller) {
    ScopedThreadLimit limit(8);
    for (std::size_t bad : {std::size_t{0}, std::size_t{511}, std::size_t{999}}) {
        EXPECT_THROW(parallel_for(1000, 1,
                                  [&](std::size_t b, std::size_t e) {
                                      if (bad >= b && bad < e) fatal("piece failed");
                                  }),
                     FatalStop);
    }
    EXPECT_THROW(parallel_for_each(64, [](std::size_t i) {
                     if (i % 2) throw std::runtime_error("odd");
                 }),
                 std::runtime_error);
    std::atomic<std::size_t> sum{0};
    parallel_for_each(1000, [&](std::size_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2);
}

// Loops inside loops, and loops from many threads at once, all finish with
// every item done once.
TEST(ParallelPool, NestedAndConcurrentLoopsFinish) {
    std::vector<std::atomic<int>> hits(64 * 100);
    parallel_for_each(64, [&](std::size_t i) { parallel_for_each(100, [&](std::size_t j) { ++hits[i * 100 + j]; }); });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);

    std::vector<std::thread> callers;
    std::vector<std::size_t> sums(12, 0);
    for (std::size_t c = 0; c < sums.size(); ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 200; ++round) {
                std::atomic<std::size_t> sum{0};
                parallel_for(257 + c, 1, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) sum += i;
                });
                sums[c] += sum.load();
            }
        });
    for (auto& t : callers) t.join();
    for (std::size_t c = 0; c < sums.size(); ++c) {
        const std::size_t n = 257 + c;
        EXPECT_EQ(sums[c], 200 * (n * (n - 1) / 2)) << c;
    }
}

// The pool starts its threads once: however many loops and callers come
// after, it creates none (a thread it failed to create while running would
// have nowhere to report the failure).
TEST(ParallelPool, RunningLoopsCreatesNoThreads) {
    start_pool_threads(5000);
    const long before = threads_now();
    for (int round = 0; round < 50; ++round) {
        std::atomic<std::size_t> n{0};
        parallel_for_each(1000, [&](std::size_t) { ++n; });
        ASSERT_EQ(n.load(), 1000u);
    }
    EXPECT_EQ(threads_now(), before);
}
