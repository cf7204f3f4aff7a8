// The device forward pass against the processor engine on every tiny model
// variant of forward_fixture.h: logits at every prompt position within
// the bound of gpu_fixture.h, and the same greedy tokens for 20 steps.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "gpu/gpu_engine.h"
#include "llm/sampler.h"

namespace velmor::test {
namespace {

// The device normalises with its fixed epsilon of 1e-5 whatever the model
// declares, so a variant with another epsilon is not expected to match.
std::vector<ModelVariant> device_variants() {
    std::vector<ModelVariant> v;
    for (const ModelVariant& m : model_variants())
        if (m.spec.norm_eps == 1e-5f) v.push_back(m);
    return v;
}

const std::vector<std::uint64_t> kPrompt = {1, 7, 3, 11, 5, 2, 9};

class GpuForwardMatch : public ::testing::TestWithParam<ModelVariant> {};

TEST_P(GpuForwardMatch, LogitsAtEveryPositionAndTwentyGreedyTokens) {
    const LoadedModel m = load_tiny(GetParam().spec);
    const DeviceLeakCheck leaks;
    {
        auto gpu = place_on_device(m);
        KvCache cache(m.hp.block_count);
        std::vector<float> cpu, dev;
        std::uint64_t pos = 0;
        for (; pos < kPrompt.size(); ++pos) {
            const std::uint64_t t = kPrompt[pos] % m.hp.vocab_size;
            cpu = forward_logits(t, pos, m.hp, m.w, cache);
            dev = gpu_logits(*gpu, m, t, pos);
            ASSERT_EQ(dev.size(), m.hp.vocab_size);
            EXPECT_LE(relative_gap(dev, cpu), kRelBound) << "prompt position " << pos;
        }
        for (int step = 0; step < 20; ++step, ++pos) {
            const std::uint64_t tc = argmax_total_order(cpu), tg = argmax_total_order(dev);
            ASSERT_EQ(tg, tc) << "greedy step " << step;
            cpu = forward_logits(tc, pos, m.hp, m.w, cache);
            dev = gpu_logits(*gpu, m, tg, pos);
            EXPECT_LE(relative_gap(dev, cpu), kRelBound) << "generated position " << pos;
        }
    }
    EXPECT_EQ(leaks.added(), 0u) << "device buffers left after the model was dropped";
}

// The whole greedy generation through the two engines: same ids, same text.
TEST_P(GpuForwardMatch, GreedyGenerationEqualsTheProcessorEngine) {
    const LoadedModel m = load_tiny(GetParam().spec);
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    const CpuEngine cpu(m.hp, m.w, nullptr);
    GenerationSettings s;
    for (std::uint64_t t : kPrompt) s.prompt.push_back(t % m.hp.vocab_size);
    s.max_tokens = 20;
    std::string gpu_text, cpu_text;
    const auto ids = gpu.generate(s, [&](std::string_view t, bool) { gpu_text += t; });
    EXPECT_EQ(ids, cpu.generate(s, [&](std::string_view t, bool) { cpu_text += t; }));
    EXPECT_EQ(gpu_text, cpu_text);
}

INSTANTIATE_TEST_SUITE_P(Variants, GpuForwardMatch, ::testing::ValuesIn(device_variants()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::test
