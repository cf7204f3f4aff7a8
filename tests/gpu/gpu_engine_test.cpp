// The GPU engine behind the shared engine interface: the same greedy ids as
// the processor engine, prefill progress before each prompt token, and one
// generation at a time on the one GPU state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "gpu/gpu_engine.h"
#include "gpu_fixture.h"
#include "support/eventually.h"

namespace velmor::test {
namespace {

TEST(GpuEngine, GreedyIdsAndProgressMatchTheProcessorEngine) {
    TinyModelSpec spec;
    spec.experts = 4;
    spec.experts_used = 2;
    spec.seed = 31;
    const LoadedModel m = load_tiny(spec);
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    const CpuEngine cpu(m.hp, m.w, nullptr);
    GenerationSettings s;
    s.prompt = {3, 1, 4, 1, 5};
    s.max_tokens = 20;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::string text;
    const auto ids = gpu.generate(
        s, [&](std::string_view t, bool reasoning) { text += t; EXPECT_FALSE(reasoning); },
        [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_TRUE(text.empty()) << "progress after text";
            progress.emplace_back(done, total);
        });
    EXPECT_EQ(ids, cpu.generate(s, [](std::string_view, bool) {}));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
    EXPECT_EQ(progress, want);
    std::string bracketed;
    for (std::uint64_t id : ids) bracketed += "[" + std::to_string(id) + "]";
    EXPECT_EQ(text, bracketed);

    // max_tokens 0 still reports every prompt token; an empty prompt stops first.
    s.max_tokens = 0;
    progress.clear();
    EXPECT_TRUE(gpu.generate(s, [](std::string_view, bool) {}, [&](std::uint64_t d, std::uint64_t t) {
                       progress.emplace_back(d, t);
                   }).empty());
    EXPECT_EQ(progress.size(), 5u);
    s.prompt.clear();
    try {
        gpu.generate(s, [](std::string_view, bool) {});
        ADD_FAILURE() << "no stop";
    } catch (const FatalStop& stop) {
        EXPECT_STREQ(stop.what(), "empty prompt");
    }
}

TEST(GpuEngine, OneContextAtATime) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    auto first = gpu.new_context();
    std::atomic<bool> second_made{false};
    std::thread other([&] {
        auto second = gpu.new_context();
        second_made = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_made.load()) << "a second generation got the state while the first held it";
    first.reset();
    other.join();
    EXPECT_TRUE(second_made.load());
}

// A generation nobody can receive any more: while waiting for the state it
// gives its turn up without feeding anything; later it stops before the next
// token, prompt or reply.
TEST(GpuEngine, AbandonedGenerationGivesUpOrStops) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    GenerationSettings s;
    s.prompt = {3, 1, 4};
    s.max_tokens = 4;  // this model's reply is longer
    int progress = 0;
    std::string text;
    const auto sink = [&](std::string_view t, bool) { text += t; };
    const auto count = [&](std::uint64_t, std::uint64_t) { ++progress; };

    auto running = gpu.new_context();
    std::atomic<bool> gone{false};
    std::vector<std::uint64_t> ids = {99};
    std::thread waiting([&] { ids = gpu.generate(s, sink, count, [&] { return gone.load(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    gone = true;
    waiting.join();  // returns while the state is still held
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(text, "");
    running.reset();

    struct Case {
        int asks_before_gone;
        int progress;
        std::size_t ids;
    };
    // Three prompt tokens, then one ask before each reply token.
    for (const Case c : {Case{0, 0, 0}, Case{2, 2, 0}, Case{3, 3, 0}, Case{5, 3, 2}, Case{100, 3, 4}}) {
        progress = 0;
        text.clear();
        int asks = 0;
        ids = gpu.generate(s, sink, count, [&] { return asks++ >= c.asks_before_gone; });
        EXPECT_EQ(progress, c.progress) << c.asks_before_gone;
        EXPECT_EQ(ids.size(), c.ids) << c.asks_before_gone;
    }
}

// The engine interface's prefill for a client that may leave: one ask before
// each prompt token, nothing once one says "gone", and with none the logits
// of the plain prefill.
TEST(GpuEngine, PrefillUnlessAbandonedAsksBeforeEachToken) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    const std::vector<std::uint64_t> prompt = {3, 1, 4, 1, 5, 9};
    std::vector<float> plain;
    {
        auto context = gpu.new_context();
        plain = gpu.prefill(*context, prompt);
    }
    for (const std::uint64_t after : {0u, 2u, 5u}) {
        auto context = gpu.new_context();
        std::uint64_t asks = 0;
        EXPECT_FALSE(gpu.prefill_unless_abandoned(*context, prompt, [&] { return ++asks > after; }).has_value());
        EXPECT_EQ(asks, after + 1);
    }
    auto context = gpu.new_context();
    std::uint64_t asks = 0;
    const auto logits = gpu.prefill_unless_abandoned(*context, prompt, [&] { return ++asks > prompt.size(); });
    ASSERT_TRUE(logits.has_value());
    EXPECT_TRUE(same_bits(*logits, plain));
    EXPECT_EQ(asks, prompt.size());
}

// Generations waiting for the state start in the order they asked, whether
// or not they can be abandoned, and each gets the answer it gets alone.
TEST(GpuEngine, WaitingGenerationsStartInArrivalOrder) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const std::shared_ptr<GpuModel> model = place_on_device(m);
    const GpuEngine gpu(m.hp, m.w, nullptr, model);
    GenerationSettings s;
    s.prompt = {3, 1, 4};
    s.max_tokens = 3;
    const std::vector<std::uint64_t> alone = gpu.generate(s, [](std::string_view, bool) {});

    auto running = gpu.new_context();
    std::mutex mutex;
    std::vector<int> started;
    constexpr int kWaiting = 6;
    std::vector<std::vector<std::uint64_t>> ids(kWaiting);
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back([&, i] {
            bool first = true;
            const auto progress = [&](std::uint64_t, std::uint64_t) {
                if (!std::exchange(first, false)) return;
                std::lock_guard lock(mutex);
                started.push_back(i);
            };
            const AbandonedFn still_wanted = [] { return false; };
            ids[i] = gpu.generate(s, [](std::string_view, bool) {}, progress, i % 2 ? still_wanted : nullptr);
        });
        // The next one asks only once this one waits.
        EXPECT_TRUE(eventually([&] { return model->turns.waiting() == static_cast<std::size_t>(i) + 1; }))
            << model->turns.waiting() << " waiting, " << i + 1 << " expected";
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(started.empty()) << "a generation started while the state was held";
    }
    running.reset();
    for (std::thread& t : waiting) t.join();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (const auto& got : ids) EXPECT_EQ(got, alone);
}

TEST(GpuEngine, ReleasingTheLastHolderFreesTheDevice) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const DeviceLeakCheck leaks;
    {
        auto engine = std::make_shared<const GpuEngine>(m.hp, m.w, nullptr, place_on_device(m));
        EXPECT_GT(leaks.added(), 0u);
    }
    EXPECT_EQ(leaks.added(), 0u);
}

}  // namespace
}  // namespace velmor::test
