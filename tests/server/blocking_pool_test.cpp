#include "server/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "busy_machine.h"

using namespace velmor;
using velmor::test::BusyMachine;
using namespace std::chrono_literals;

// A burst of tasks on a pool with one idle worker starts a worker for each
// task, though the woken worker has not yet run when the next task comes.
TEST(BlockingPool, BurstGetsAWorkerPerTask) {
    constexpr int kBurst = 6;
    BlockingPool pool(64);
    std::atomic<bool> warmed{false};
    pool.spawn([&] { warmed = true; });
    for (int i = 0; i < 1000 && pool.idle_threads() != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(warmed.load());
    ASSERT_EQ(pool.idle_threads(), 1u);

    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    bool released = false;
    {
        BusyMachine busy;
        for (int i = 0; i < kBurst; ++i)
            pool.spawn([&] {
                std::unique_lock lock(mutex);
                ++running;
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
            });
    }
    std::unique_lock lock(mutex);
    const bool together = cv.wait_for(lock, 20s, [&] { return running == kBurst; });
    EXPECT_TRUE(together) << running << " of " << kBurst << " tasks ran at once";
    released = true;
    cv.notify_all();
}

// Past the cap, tasks wait for a free worker and all of them run.
TEST(BlockingPool, TasksBeyondTheCapWaitTheirTurn) {
    std::atomic<int> done{0};
    {
        BlockingPool pool(2);
        for (int i = 0; i < 20; ++i) pool.spawn([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 20);
}

// A task handed over with try_spawn runs at once, on a free thread or a new
// one, or is refused and never runs: it never waits behind a busy thread.
TEST(BlockingPool, TrySpawnRunsAtOnceOrRefuses) {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    bool released = false;
    std::atomic<bool> refused_ran{false}, later_ran{false};
    {
        BlockingPool pool(2);
        const auto hold = [&] {
            std::unique_lock lock(mutex);
            ++running;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        };
        EXPECT_TRUE(pool.try_spawn(hold));
        EXPECT_TRUE(pool.try_spawn(hold));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 2; }));
        }
        EXPECT_FALSE(pool.try_spawn([&] { refused_ran = true; }));
        {
            std::lock_guard lock(mutex);
            released = true;
            cv.notify_all();
        }
        for (int i = 0; i < 2000 && pool.idle_threads() != 2; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(pool.idle_threads(), 2u);
        EXPECT_TRUE(pool.try_spawn([&] { later_ran = true; }));
    }
    EXPECT_TRUE(later_ran.load());
    EXPECT_FALSE(refused_ran.load());
}
