// Turns on the one GPU state: served in the order they were asked for, with
// or without a question whether the waiter is still wanted, and a waiter that
// leaves lets those behind it move up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gpu/turn_queue.h"
#include "support/eventually.h"

namespace velmor::test {
namespace {

using namespace std::chrono_literals;

// Records the order in which turns are taken.
class TurnLog {
public:
    void taken(int who) {
        std::lock_guard lock(mutex_);
        order_.push_back(who);
    }
    std::vector<int> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> order_;
};

TEST(TurnQueue, WaitersAreServedInTheOrderTheyAsked) {
    TurnQueue queue;
    TurnLog log;
    std::optional<TurnQueue::Turn> holder = queue.wait();
    std::vector<std::thread> waiters;
    constexpr int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            // Both ways of waiting share one line.
            if (i % 2 == 0) {
                const TurnQueue::Turn turn = queue.wait();
                log.taken(i);
            } else {
                const auto turn = queue.wait([] { return false; }, 1ms);
                if (turn) log.taken(i);
            }
        });
        // The next one asks only once this one is in the line.
        EXPECT_TRUE(eventually([&] { return queue.waiting() == static_cast<std::size_t>(i) + 1; })) << i;
    }
    holder.reset();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(log.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(TurnQueue, AWaiterThatLeavesGivesItsPlaceUp) {
    TurnQueue queue;
    TurnLog log;
    std::optional<TurnQueue::Turn> holder = queue.wait();
    std::atomic<bool> second_leaves{false};
    std::atomic<int> second_asked{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            const auto turn = queue.wait(
                [&, i] {
                    if (i != 1) return false;
                    ++second_asked;
                    return second_leaves.load();
                },
                1ms);
            if (turn) log.taken(i);
        });
        EXPECT_TRUE(eventually([&] { return queue.waiting() == static_cast<std::size_t>(i) + 1; })) << i;
    }
    EXPECT_TRUE(eventually([&] { return second_asked.load() > 0; }));
    second_leaves = true;
    // It leaves while the state is still held.
    EXPECT_TRUE(eventually([&] { return queue.waiting() == 2; }));
    EXPECT_TRUE(log.order().empty());
    holder.reset();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(log.order(), (std::vector<int>{0, 2}));
}

// A question that fails takes its waiter out of the line like a "yes": a
// ticket left at the head would keep the state from everyone after it.
TEST(TurnQueue, AWaiterWhoseQuestionThrowsLeavesTheLine) {
    TurnQueue queue;
    std::optional<TurnQueue::Turn> holder = queue.wait();
    bool threw = false;
    std::thread failing([&] {
        try {
            (void)queue.wait([]() -> bool { throw std::runtime_error("the client is gone"); }, 1ms);
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    failing.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(queue.waiting(), 0u);

    // A later waiter gets the state once it is free (and gives up rather than
    // hang the test if it never comes).
    bool taken = false;
    std::thread later([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        taken = queue.wait([&] { return std::chrono::steady_clock::now() > until; }, 1ms).has_value();
    });
    EXPECT_TRUE(eventually([&] { return queue.waiting() > 0; }));
    holder.reset();
    later.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(TurnQueue, AFreeTurnIsTakenWithoutAsking) {
    TurnQueue queue;
    int asked = 0;
    {
        const auto turn = queue.wait([&] { return ++asked, true; }, 1ms);
        EXPECT_TRUE(turn.has_value());
    }
    EXPECT_EQ(asked, 0);
    // Released with its holder: the next one takes it at once as well.
    const auto again = queue.wait([&] { return ++asked, true; }, 1ms);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace velmor::test
