// The engine interface over the processor engine: its steps are the forward
// pass's, and its generation is the sampler's loop over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "forward_fixture.h"
#include "llm/engine.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/sampler.h"

namespace {

using namespace velmor;

TEST(CpuEngine, StepsAreTheForwardPass) {
    const test::LoadedModel m = test::load_tiny(test::TinyModelSpec{});
    // With nullptr as the third argument, the expected text below renders each id as "[id]" and
    // treats id 2 as the stop.
    const CpuEngine engine(m.hp, m.w, nullptr);
    const std::vector<std::uint64_t> prompt = {3, 17, 5};

    auto context = engine.new_context();
    const std::vector<float> first = engine.prefill(*context, prompt);
    // The next token goes at position prompt.size(), which is 3, the slot just after the prefilled
    // prompt.
    const std::vector<float> next = engine.logits(*context, 9, prompt.size());

    // A separate cache fed the same inputs through the free functions must give identical bits, so
    // the engine's steps add no arithmetic of their own.
    KvCache cache(m.hp.block_count);
    EXPECT_TRUE(test::same_bits(first, prefill(prompt, m.hp, m.w, cache)));
    EXPECT_TRUE(test::same_bits(next, forward_logits(9, prompt.size(), m.hp, m.w, cache)));
}

TEST(CpuEngine, GenerateIsTheGreedyLoopOverItsSteps) {
    const test::LoadedModel m = test::load_tiny(test::TinyModelSpec{});
    const CpuEngine engine(m.hp, m.w, nullptr);
    GenerationSettings settings;
    settings.prompt = {4, 8};
    settings.max_tokens = 6;
    std::string text;
    const auto ids = engine.generate(settings, [&](std::string_view t, bool reasoning) {
        EXPECT_FALSE(reasoning);
        text += t;
    });

    // The same loop by hand: argmax of every step's logits, fed back.
    auto context = engine.new_context();
    std::vector<float> logits = engine.prefill(*context, settings.prompt);
    std::vector<std::uint64_t> want;
    std::string want_text;
    // Positions start at the prompt length because prefill already filled 0 to size-1. The loop
    // ends after max_tokens ids or at the stop id, whichever comes first.
    for (std::uint64_t pos = settings.prompt.size(); want.size() < settings.max_tokens; ++pos) {
        const std::uint64_t t = argmax_total_order(logits);
        if (t == 2) break;  // the stop id without a vocabulary
        want.push_back(t);
        want_text += "[" + std::to_string(t) + "]";
        logits = engine.logits(*context, t, pos);
    }
    EXPECT_EQ(ids, want);
    EXPECT_EQ(text, want_text);
}

TEST(CpuEngine, EmptyPromptAndForeignContextAreFatal) {
    const test::LoadedModel m = test::load_tiny(test::TinyModelSpec{});
    const CpuEngine engine(m.hp, m.w, nullptr);
    try {
        // A default GenerationSettings has an empty prompt, which generate refuses before taking
        // any step.
        engine.generate(GenerationSettings{}, [](std::string_view, bool) {});
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "empty prompt");
    }
    // A context not made by this engine's new_context must be refused by logits with FatalStop.
    EngineContext foreign;
    EXPECT_THROW(engine.logits(foreign, 1, 0), FatalStop);
}

}  // namespace
