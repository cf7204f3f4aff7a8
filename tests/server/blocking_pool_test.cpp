#include "server/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "busy_machine.h"
#include "core/error.h"
#include "support/this_thread.h"

using namespace velmor;
using velmor::test::BusyMachine;
using velmor::test::has_stack_for;
using velmor::test::this_thread_name;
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

// A task handed on with spawn_next goes behind the tasks waiting, and never
// runs before the task that handed it on returns: when none waits, it runs
// next on that thread though others are idle. From a thread that is not the
// pool's (another pool's included) it is spawned as usual.
TEST(BlockingPool, SpawnNextGoesBehindTheWaitingOnItsOwnThread) {
    // What the tasks touch outlives the pools, which wait for their tasks.
    std::vector<std::string> order;
    std::mutex mutex;
    const auto record = [&](const char* what) {
        std::lock_guard lock(mutex);
        order.push_back(what);
    };
    std::promise<void> queued;
    std::shared_future<void> all_queued = queued.get_future().share();
    std::atomic<bool> returned{false}, early{false};
    std::promise<void> handed_on_ran, chained, from_outside;
    constexpr int kHops = 20;
    std::vector<std::thread::id> threads;
    std::function<void()> hop;
    std::promise<std::thread::id> ran_on;
    std::thread::id other_thread;

    {
        BlockingPool pool(1);
        pool.spawn([&] {
            all_queued.wait();
            record("first");
            pool.spawn_next([&] { record("handed on"); });
        });
        pool.spawn([&] { record("waiting"); });
        queued.set_value();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "waiting", "handed on"}));

    BlockingPool pool(8, 8);
    pool.spawn([&] {
        pool.spawn_next([&] {
            early = !returned;
            handed_on_ran.set_value();
        });
        std::this_thread::sleep_for(200ms);  // time for an idle thread to take it, were it queued
        returned = true;
    });
    ASSERT_EQ(handed_on_ran.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(early.load());

    // A chain of hand-ons with every other thread idle stays on one thread.
    hop = [&] {
        threads.push_back(std::this_thread::get_id());
        if (threads.size() < kHops) pool.spawn_next(hop);
        else chained.set_value();
    };
    pool.spawn(hop);
    ASSERT_EQ(chained.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), kHops);

    {
        BlockingPool other(1);
        other.spawn([&] {
            other_thread = std::this_thread::get_id();
            pool.spawn_next([&] { ran_on.set_value(std::this_thread::get_id()); });
        });
    }
    auto ran = ran_on.get_future();
    ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
    EXPECT_NE(ran.get(), other_thread);
    pool.spawn_next([&] { from_outside.set_value(); });
    EXPECT_EQ(from_outside.get_future().wait_for(20s), std::future_status::ready);
}

// A task that throws (one whose own handler had no memory left to run, say)
// ends there: its worker lives on and takes the next task.
TEST(BlockingPool, ATaskThatThrowsEndsThereNotTheProcess) {
    std::promise<void> next_ran;  // before the pool, which waits for its tasks as it goes
    BlockingPool pool(1, 1);
    pool.spawn([] { throw std::bad_alloc(); });
    pool.spawn([&] { next_ran.set_value(); });
    EXPECT_EQ(next_ran.get_future().wait_for(20s), std::future_status::ready);
}

// Every worker, kept or started for a task, has the stack and name the pool
// was given; when the system gives no thread of that stack, a kept one stops
// the pool's making, and a task is refused or thrown back, not kept.
TEST(BlockingPool, WorkersStartWithThePoolsStackAndName) {
    {
        // Before the pool, which waits for its tasks as it goes.
        std::promise<std::pair<bool, std::string>> first, second;
        std::promise<void> release;
        auto released = release.get_future().share();
        BlockingPool pool(2, 1, {"pool-test", 320 * 1024});
        pool.spawn([&] {
            first.set_value({has_stack_for(320 * 1024), this_thread_name()});
            released.wait();
        });
        pool.spawn([&] { second.set_value({has_stack_for(320 * 1024), this_thread_name()}); });
        const auto seen = {first.get_future().get(), second.get_future().get()};
        release.set_value();
        for (const auto& [stack_as_asked, name] : seen) {
            EXPECT_TRUE(stack_as_asked);
            EXPECT_EQ(name, "pool-test");
        }
    }
    constexpr ThreadSpec kImpossible{"impossible", std::size_t{1} << 50};
    EXPECT_THROW(BlockingPool(4, 1, kImpossible), FatalStop);
    BlockingPool pool(4, 0, kImpossible);
    bool ran = false;
    EXPECT_FALSE(pool.try_spawn([&] { ran = true; }));
    EXPECT_THROW(pool.spawn([&] { ran = true; }), std::system_error);
    EXPECT_FALSE(ran);
}
