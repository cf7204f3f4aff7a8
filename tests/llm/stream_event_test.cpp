/*
 * Tests the bounded event channel from make_event_channel. The sender and receiver deliver
 * StreamEvent values in order and report Closed once the sender is gone and the queue is drained.
 * A send fails, even one already blocked, as soon as the receiver closes, and receive returns
 * Timeout when nothing arrives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "llm/stream_event.h"

using namespace velmor;
using namespace std::chrono_literals;

TEST(EventChannel, DeliversInOrderThenCloses) {
    // Capacity 2 with five sends makes the producer block until the main thread drains, so the
    // order is checked under backpressure.
    auto [tx, rx] = make_event_channel(2);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(TokenEvent{std::to_string(i), false}));
    });
    StreamEvent ev;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(rx.receive(ev, 5s), EventReceiver::Status::Event);
        EXPECT_EQ(std::get<TokenEvent>(ev).text, std::to_string(i));
    }
    producer.join();
    // The sender was moved into the thread and destroyed when it finished, so after the join the
    // drained channel must report Closed rather than Timeout.
    EXPECT_EQ(rx.receive(ev, 5s), EventReceiver::Status::Closed);
}

TEST(EventChannel, SendFailsAtOnceWhenReceiverLeavesEvenWhileWaiting) {
    auto ch = make_event_channel(1);
    ASSERT_TRUE(ch.sender.send(DoneEvent{}));
    std::thread closer([&] {
        // The pause gives the main thread time to block in its second send on the full capacity-1
        // channel before close runs.
        std::this_thread::sleep_for(50ms);
        ch.receiver.close();
    });
    EXPECT_FALSE(ch.sender.send(DoneEvent{}));  // was blocked on a full channel
    closer.join();
    EXPECT_FALSE(ch.sender.send(DoneEvent{}));
}

TEST(EventChannel, ReceiveTimesOutWhenIdle) {
    auto ch = make_event_channel();
    StreamEvent ev;
    EXPECT_EQ(ch.receiver.receive(ev, 10ms), EventReceiver::Status::Timeout);
}
