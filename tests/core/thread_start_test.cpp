#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "support/this_thread.h"

using namespace velmor;
using namespace velmor::test;

namespace {

// More address space than a process can map: no thread gets such a stack.
constexpr ThreadSpec kImpossible{"impossible", std::size_t{1} << 50};

}  // namespace

// A thread has the stack size and the name asked for, whether it is joined
// or ends by itself; the default stack is the system's (some MiB).
TEST(ThreadStart, AThreadHasTheStackAndNameAsked) {
    struct Case {
        ThreadSpec spec;
        bool detached;
    };
    const Case cases[] = {
        {{"small-stack", 256 * 1024}, false},
        {{"larger-stack", 1024 * 1024}, true},
        {{"default-stack", 0}, false},
    };
    for (const Case& c : cases) {
        std::promise<std::pair<bool, std::string>> seen;
        const auto body = [&seen, asked = c.spec.stack_bytes] {
            seen.set_value({asked ? has_stack_for(asked) : this_thread_stack_bytes() >= (1u << 20), this_thread_name()});
        };
        JoinableThread joined;
        ASSERT_TRUE(c.detached ? start_detached_thread(c.spec, body) : joined.start(c.spec, body)) << c.spec.name;
        const auto [stack_as_asked, name] = seen.get_future().get();
        joined.join();
        EXPECT_EQ(name, c.spec.name);
        EXPECT_TRUE(stack_as_asked) << c.spec.name;
    }
}

// join() returns once the body has run; a thread object ends its thread.
TEST(ThreadStart, JoinWaitsForTheBody) {
    std::atomic<int> done{0};
    {
        JoinableThread a;
        ASSERT_TRUE(a.start({"a", 256 * 1024}, [&] { ++done; }));
        EXPECT_TRUE(a.joinable());
        a.join();
        EXPECT_FALSE(a.joinable());
        EXPECT_EQ(done, 1);
        JoinableThread b;
        ASSERT_TRUE(b.start({"b", 256 * 1024}, [&] { ++done; }));
        a = std::move(b);
        EXPECT_FALSE(b.joinable());
    }
    EXPECT_EQ(done, 2);
}

// A thread the system does not give is reported, never thrown: its body
// never runs and is freed at once.
TEST(ThreadStart, AThreadTheSystemDoesNotGiveIsReported) {
    auto held = std::make_shared<int>(0);
    bool ran = false;
    JoinableThread joined;
    EXPECT_FALSE(joined.start(kImpossible, [held, &ran] { ran = true; }));
    EXPECT_FALSE(joined.joinable());
    EXPECT_FALSE(start_detached_thread(kImpossible, [held, &ran] { ran = true; }));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(ran);
}
