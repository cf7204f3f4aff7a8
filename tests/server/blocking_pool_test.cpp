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
