// The GPU engine behind the shared engine interface: the same greedy ids as
// the processor engine, prefill progress before each prompt token, and one
// generation at a time on the one GPU state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/gpu_engine.h"
#include "gpu_fixture.h"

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
