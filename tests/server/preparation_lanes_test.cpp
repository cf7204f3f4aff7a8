#include "server/preparation_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "core/error.h"
#include "support/gate.h"
#include "support/this_thread.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// Bodies up to 10 bytes are small; from 100 bytes on they trim.
PreparationLaneSizes lane_sizes(std::size_t large, std::size_t small) {
    return {.large_lanes = large, .small_lanes = small, .small_body = 10, .trim_from = 100};
}
constexpr std::size_t kSmall = 10, kLarge = 11, kTrimming = 100;

// Lanes that count their trims.
struct CountedLanes {
    explicit CountedLanes(PreparationLaneSizes sizes) : lanes(sizes, [this] { ++trims; }) {}
    std::atomic<int> trims{0};
    PreparationLanes lanes;
};

// Runs a chat of `body` bytes that waits at `gate`, on a thread of its own.
std::future<bool> run_held(PreparationLanes& lanes, std::size_t body, Gate& gate,
                           std::chrono::milliseconds wait = 10s) {
    return std::async(std::launch::async, [&lanes, body, &gate, wait] {
        return lanes.run(body, [&gate] { gate.wait(); }, wait);
    });
}

// Waits until the lanes show `preparing` chats under way and `waiting` queued.
bool settles(const PreparationLanes& lanes, std::size_t preparing, std::size_t waiting) {
    return eventually([&] { return lanes.preparing() == preparing && lanes.waiting() == waiting; }, 5s);
}

}  // namespace

// Chats are prepared on the lanes' own threads, never the caller's, and on
// no more threads than there are lanes, however many callers there are.
TEST(PreparationLanes, ChatsArePreparedOnTheLanesAlone) {
    PreparationLanes lanes(lane_sizes(2, 1), {});
    std::mutex mutex;
    std::set<std::thread::id> preparers, callers;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            {
                std::lock_guard lock(mutex);
                callers.insert(std::this_thread::get_id());
            }
            for (int i = 0; i < 20; ++i) {
                const bool ran = lanes.run(t % 2 ? kSmall : kLarge, [&] {
                    std::lock_guard lock(mutex);
                    preparers.insert(std::this_thread::get_id());
                }, 10s);
                EXPECT_TRUE(ran);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(preparers.size(), 3u);
    for (const auto& id : preparers) EXPECT_EQ(callers.count(id), 0u);
}

// Large chats take turns on the large lanes; a small chat is prepared at
// once beside them, on a lane of its own.
TEST(PreparationLanes, ASmallChatNeverWaitsForLargeOnes) {
    PreparationLanes lanes(lane_sizes(2, 1), {});
    Gate gate;
    std::vector<std::future<bool>> large;
    for (int i = 0; i < 4; ++i) large.push_back(run_held(lanes, kLarge, gate));
    ASSERT_TRUE(settles(lanes, 2, 2)) << "two large chats under way, two waiting";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lanes.run(kSmall, [] {}, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(lanes.waiting(), 2u) << "the large chats still wait";
    gate.open();
    for (auto& f : large) EXPECT_TRUE(f.get());

}

// With its own lane held, a small chat takes a free large lane, which is
// woken for it: the chats come once both lanes are asleep, so that neither
// finds them on its way to sleep.
TEST(PreparationLanes, ASmallChatTakesAFreeLargeLane) {
    PreparationLanes lanes(lane_sizes(1, 1), {});
    ASSERT_TRUE(eventually([&] { return lanes.idle_lanes() == 2; }, 5s));
    Gate gate;
    auto first = run_held(lanes, kSmall, gate);
    ASSERT_TRUE(settles(lanes, 1, 0));
    auto second = run_held(lanes, kSmall, gate);
    EXPECT_TRUE(settles(lanes, 2, 0));
    gate.open();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

// Each kind is taken in the order it came, and a large lane takes a waiting
// large chat before any small one: small chats coming all the time never
// keep a large one waiting.
TEST(PreparationLanes, WaitersAreTakenInTurn) {
    PreparationLanes lanes(lane_sizes(1, 0), {});
    Gate gate;
    auto first = run_held(lanes, kLarge, gate);
    ASSERT_TRUE(settles(lanes, 1, 0));
    std::mutex mutex;
    std::string order;
    std::vector<std::future<bool>> waiters;
    const struct {
        char name;
        std::size_t body;
    } arrivals[] = {{'a', kSmall}, {'B', kLarge}, {'c', kSmall}, {'D', kLarge}, {'e', kSmall}};
    for (const auto& a : arrivals) {
        waiters.push_back(std::async(std::launch::async, [&, a] {
            return lanes.run(a.body, [&] {
                std::lock_guard lock(mutex);
                order += a.name;
            }, 10s);
        }));
        ASSERT_TRUE(settles(lanes, 1, waiters.size()));
    }
    gate.open();
    EXPECT_TRUE(first.get());
    for (auto& w : waiters) EXPECT_TRUE(w.get());
    EXPECT_EQ(order, "BDace");
}

// A chat that no lane takes within its wait is refused after the wait,
// leaves the queue, and never runs.
TEST(PreparationLanes, AChatNoLaneTakesInTimeIsRefused) {
    PreparationLanes lanes(lane_sizes(1, 1), {});
    Gate gate;
    auto held = run_held(lanes, kLarge, gate);
    ASSERT_TRUE(settles(lanes, 1, 0));
    std::atomic<bool> ran{false};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lanes.run(kLarge, [&] { ran = true; }, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(lanes.waiting(), 0u);
    gate.open();
    EXPECT_TRUE(held.get());
    EXPECT_TRUE(lanes.run(kLarge, [] {}, 5s));
    EXPECT_FALSE(ran);
}

// Lanes being ended still prepare every chat handed over before: the chats
// waiting when the end begins are prepared, and their callers told so.
TEST(PreparationLanes, EndingLanesPrepareWhatWasHandedOver) {
    auto lanes = std::make_unique<PreparationLanes>(lane_sizes(1, 0), std::function<void()>{});
    Gate gate;
    auto held = run_held(*lanes, kLarge, gate);
    ASSERT_TRUE(settles(*lanes, 1, 0));
    constexpr int kWaiting = 3;
    std::atomic<int> prepared{0};
    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return lanes->run(kLarge, [&] { ++prepared; }, 30s); }));
        ASSERT_TRUE(settles(*lanes, 1, waiting.size()));
    }
    // The end begins while the lane is held; its wait for the lane to end is
    // under way (or about to be) when the lane is let go.
    std::thread ending([&] { lanes.reset(); });
    std::this_thread::sleep_for(100ms);
    gate.open();
    ending.join();
    EXPECT_TRUE(held.get());
    for (auto& w : waiting) EXPECT_TRUE(w.get());
    EXPECT_EQ(prepared, kWaiting);
}

// What a preparation throws reaches its caller; the lane goes on.
TEST(PreparationLanes, APreparationsFailureReachesItsCaller) {
    PreparationLanes lanes(lane_sizes(1, 0), {});
    EXPECT_THROW(lanes.run(kLarge, [] { throw std::runtime_error("no memory"); }, 5s), std::runtime_error);
    EXPECT_TRUE(lanes.run(kLarge, [] {}, 5s));
}

// Memory goes back to the system once per burst: after a chat of a body
// worth it, or a large chat's memory let go after its preparation, as soon
// as nothing is being prepared or waiting; never for smaller chats alone.
TEST(PreparationLanes, TrimsOnceNothingIsPreparedAfterALargeChat) {
    CountedLanes b(lane_sizes(2, 0));
    EXPECT_TRUE(b.lanes.run(kLarge, [] {}, 5s));
    EXPECT_EQ(b.trims, 0) << "no body worth a trim";
    EXPECT_TRUE(b.lanes.run(kTrimming, [] {}, 5s));
    EXPECT_EQ(b.trims, 1);

    Gate gate;
    auto held = run_held(b.lanes, kLarge, gate);
    ASSERT_TRUE(settles(b.lanes, 1, 0));
    EXPECT_TRUE(b.lanes.run(kTrimming, [] {}, 5s));
    b.lanes.large_memory_freed();
    EXPECT_EQ(b.trims, 1) << "a chat is being prepared";
    gate.open();
    EXPECT_TRUE(held.get());
    EXPECT_EQ(b.trims, 2) << "one trim for what came due meanwhile";
    b.lanes.large_memory_freed();
    EXPECT_EQ(b.trims, 3) << "let go while nothing is prepared";

    // Nor while a chat waits for a lane: the trim comes once that one has
    // been prepared too.
    Gate held_gate;
    auto trimming = run_held(b.lanes, kTrimming, held_gate), other = run_held(b.lanes, kLarge, held_gate);
    ASSERT_TRUE(settles(b.lanes, 2, 0));
    auto waiter = std::async(std::launch::async, [&] { return b.lanes.run(kLarge, [] {}, 10s); });
    ASSERT_TRUE(settles(b.lanes, 2, 1));
    EXPECT_EQ(b.trims, 3);
    held_gate.open();
    EXPECT_TRUE(trimming.get());
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(b.trims, 4);
}

// Trims asked for from many threads at once never run side by side, and
// none that came due is lost.
TEST(PreparationLanes, TrimsDoNotOverlap) {
    std::atomic<int> running{0}, overlaps{0}, trims{0};
    PreparationLanes lanes(lane_sizes(2, 2), [&] {
        if (running++ > 0) ++overlaps;
        std::this_thread::sleep_for(1ms);
        --running;
        ++trims;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (i % 2) lanes.large_memory_freed();
                else EXPECT_TRUE(lanes.run(kTrimming, [] {}, 10s));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(trims, 0);
    const int settled = trims;
    lanes.large_memory_freed();
    EXPECT_EQ(trims, settled + 1) << "the last one due ran";
}

// Each lane lives its whole life inside the scope given (where the server
// holds the lane's arena), on a thread of its own with the stack asked for:
// the scope ends with the lane. A lane the system gives no thread for
// stops the making of the lanes.
TEST(PreparationLanes, EachLaneLivesInItsScopeOnItsOwnStack) {
    std::mutex mutex;
    std::set<std::thread::id> scopes;
    std::atomic<int> inside{0};
    {
        const auto scope = [&](const std::function<void()>& lane) {
            {
                std::lock_guard lock(mutex);
                scopes.insert(std::this_thread::get_id());
            }
            ++inside;
            lane();
            --inside;
        };
        PreparationLaneSizes sizes = lane_sizes(2, 1);
        sizes.stack_bytes = 384 * 1024;
        PreparationLanes lanes(sizes, {}, scope);
        ASSERT_TRUE(eventually([&] { return inside == 3; }, 20s));
        bool stack_as_asked = false, in_scope = false;
        ASSERT_TRUE(lanes.run(kLarge,
                              [&] {
                                  stack_as_asked = has_stack_for(384 * 1024);
                                  std::lock_guard lock(mutex);
                                  in_scope = scopes.contains(std::this_thread::get_id());
                              },
                              5s));
        EXPECT_TRUE(stack_as_asked);
        EXPECT_TRUE(in_scope);
    }
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(scopes.size(), 3u);
    PreparationLaneSizes impossible = lane_sizes(1, 1);
    impossible.stack_bytes = std::size_t{1} << 50;
    EXPECT_THROW(PreparationLanes(impossible, {}), FatalStop);
}
