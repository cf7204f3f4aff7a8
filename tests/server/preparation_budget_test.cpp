#include "server/preparation_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

using namespace velmor;
using namespace std::chrono_literals;

namespace {

// A budget of 100 bytes whose shares from 50 bytes on are large; counts its trims.
struct CountedBudget {
    std::atomic<int> trims{0};
    PreparationBudget budget{100, 50, [this] { ++trims; }};
};

}  // namespace

// Shares are taken while they fit beside the others; one that does not fit
// is refused after its wait, holding nothing; what is given back (by a
// release, a moved-over share or a destroyed one) makes room again.
TEST(PreparationBudget, SharesFitBesideEachOtherOrAreRefused) {
    CountedBudget b;
    PreparationShare a = b.budget.admit(60, 0ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.bytes(), 60u);
    PreparationShare c = b.budget.admit(40, 0ms);
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.budget.admit(1, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(b.budget.in_use(), 100u);
    EXPECT_EQ(b.budget.shares(), 2u);

    PreparationShare moved = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(b.budget.in_use(), 100u);
    moved = PreparationShare();  // the share it held goes back
    EXPECT_EQ(b.budget.in_use(), 60u);
    EXPECT_TRUE(b.budget.admit(40, 0ms));  // and its room is taken and given back again
    a.release();
    a.release();
    EXPECT_EQ(b.budget.in_use(), 0u);
    EXPECT_EQ(b.budget.shares(), 0u);
}

// A share larger than the whole budget is prepared alone: it takes the whole
// budget once nothing else holds any of it.
TEST(PreparationBudget, AShareBeyondTheBudgetIsTakenAlone) {
    CountedBudget b;
    PreparationShare small = b.budget.admit(1, 0ms);
    EXPECT_FALSE(b.budget.admit(SIZE_MAX, 0ms));
    small.release();
    PreparationShare whole = b.budget.admit(SIZE_MAX, 0ms);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.bytes(), 100u);
    EXPECT_FALSE(b.budget.admit(1, 0ms));
}

// A waiting request is admitted as soon as room comes back, well before its
// wait is over; while a large one waits for room, small ones that fit are
// admitted past it.
TEST(PreparationBudget, WaitersGetRoomAsItComesBack) {
    CountedBudget b;
    PreparationShare held = b.budget.admit(70, 0ms);
    auto large = std::async(std::launch::async, [&] { return b.budget.admit(80, 10s); });
    EXPECT_EQ(large.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(b.budget.admit(30, 0ms)) << "a small request passes the waiting large one";
    const auto start = std::chrono::steady_clock::now();
    held.release();
    PreparationShare got = large.get();
    EXPECT_TRUE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(b.budget.in_use(), 80u);
}

// Memory goes back to the system once per burst: when the last share goes
// back after a large one was held, or when a large request's memory is let
// go outside any share, as soon as no request holds or waits for a share;
// never for small shares alone.
TEST(PreparationBudget, TrimsWhenTheLastRequestLeavesAfterALargeOne) {
    CountedBudget b;
    {
        PreparationShare small = b.budget.admit(10, 0ms);
    }
    EXPECT_EQ(b.trims, 0) << "small shares only";
    {
        PreparationShare large = b.budget.admit(50, 0ms);
        PreparationShare small = b.budget.admit(10, 0ms);
        large.release();
        EXPECT_EQ(b.trims, 0) << "another share is held";
    }
    EXPECT_EQ(b.trims, 1) << "the last share went back";

    b.budget.large_memory_freed();
    EXPECT_EQ(b.trims, 2) << "let go while nothing is prepared";
    {
        PreparationShare small = b.budget.admit(10, 0ms);
        b.budget.large_memory_freed();
        b.budget.large_memory_freed();
        EXPECT_EQ(b.trims, 2) << "a share is held";
    }
    EXPECT_EQ(b.trims, 3) << "one trim for what was let go meanwhile";

    // A request waiting for room holds the trim back: the trim comes when
    // the share it was given goes back, or when it gives up.
    PreparationShare large = b.budget.admit(100, 0ms);
    std::promise<void> done;
    auto waiter = std::async(std::launch::async, [&] {
        PreparationShare share = b.budget.admit(10, 10s);
        done.get_future().wait();
        return static_cast<bool>(share);
    });
    std::this_thread::sleep_for(100ms);
    large.release();
    for (int i = 0; i < 500 && b.budget.shares() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.trims, 3) << "the waiter was admitted";
    done.set_value();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(b.trims, 4) << "its share went back";
    large = b.budget.admit(100, 0ms);
    EXPECT_FALSE(b.budget.admit(10, 50ms));
    EXPECT_EQ(b.trims, 4) << "a refusal while a share is held";
    large.release();
    EXPECT_EQ(b.trims, 5);
}

// Trims asked for from many threads at once never run side by side, and
// none that came due is lost.
TEST(PreparationBudget, TrimsDoNotOverlap) {
    std::atomic<int> running{0}, overlaps{0}, trims{0};
    PreparationBudget budget(1000, 10, [&] {
        if (running++ > 0) ++overlaps;
        std::this_thread::sleep_for(1ms);
        --running;
        ++trims;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (i % 2) {
                    budget.large_memory_freed();
                } else {
                    PreparationShare share = budget.admit(10, 10s);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(trims, 0);
    const int settled = trims;
    budget.large_memory_freed();
    EXPECT_EQ(trims, settled + 1) << "the last one due ran";
}

TEST(PreparationBudget, CostSaturates) {
    const struct {
        std::size_t body, per_byte, base, cost;
    } cases[] = {
        {0, 64, 256, 256},
        {2 << 20, 64, 256, (std::size_t{2} << 20) * 64 + 256},
        {SIZE_MAX / 2, 3, 0, SIZE_MAX},
        {SIZE_MAX / 64, 64, SIZE_MAX / 2, SIZE_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(preparation_cost(c.body, c.per_byte, c.base), c.cost) << c.body;
}
