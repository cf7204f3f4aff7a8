#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "failing_allocations.h"
#include "server/app_state.h"
#include "server/server.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

// A generation that fails when memory has run out: its task ends without
// throwing (out of a pool's task, an exception would end the process) and
// its stream ends, whatever it had no memory left to say; with memory, the
// failure is told in the stream before its end.
TEST(GenerationTask, AFailureEndsTheStreamWithOrWithoutMemoryLeft) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "the sanitizer's allocator owns operator new";
    const GenerateFn fails = [](const AppState&, const GenerationSettings&, EventSender&) {
        throw std::runtime_error("the model failed");
    };
    for (const bool memory_left : {true, false}) {
        EventChannel channel = make_event_channel(4);
        {
            const AppState state;
            const GenerationSettings settings;
            std::optional<FailingAllocations> none;
            if (!memory_left) none.emplace();
            EXPECT_NO_THROW(generation_task(fails, state, settings, std::move(channel.sender)));
        }
        std::vector<StreamEvent> events;
        StreamEvent event;
        EventReceiver::Status status;
        while ((status = channel.receiver.receive(event, 20s)) == EventReceiver::Status::Event) events.push_back(event);
        EXPECT_EQ(status, EventReceiver::Status::Closed);
        if (!memory_left) continue;
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<TokenEvent>(events[0]).text, "\n[Error: the model failed]");
        EXPECT_TRUE(std::holds_alternative<DoneEvent>(events[1]));
    }
}
