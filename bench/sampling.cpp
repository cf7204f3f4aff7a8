// Cost of one sampler step at a large vocabulary: top-k sampling by partial
// selection against a full sort of every score, and the greedy choice.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "llm/sampler.h"
#include "llm/sort_scores.h"

namespace {

std::vector<float> make_logits(std::size_t n) {
    std::mt19937 gen(1234);
    std::normal_distribution<float> dist(0.0f, 4.0f);
    std::vector<float> l(n);
    for (auto& v : l) v = dist(gen);
    return l;
}

void BM_SampleTopK(benchmark::State& state) {
    const auto logits = make_logits(static_cast<std::size_t>(state.range(0)));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    auto rng = velmor::ChaCha12Rng::from_seed(7);
    for (auto _ : state) benchmark::DoNotOptimize(velmor::sample_top_k(logits, 0.8f, k, rng));
    state.SetLabel("vocab " + std::to_string(state.range(0)) + ", top-k " + std::to_string(k));
}
BENCHMARK(BM_SampleTopK)->Args({150000, 40})->Args({150000, 1})->Args({150000, 1000})->Args({32000, 40})
    ->Unit(benchmark::kMicrosecond);

// The step with the repeat penalty as the server runs it (64 ids penalised).
void BM_SampleNextWithPenalty(benchmark::State& state) {
    const auto base = make_logits(150000);
    std::vector<std::uint64_t> generated(64);
    for (std::size_t i = 0; i < generated.size(); ++i) generated[i] = i * 997;
    auto rng = velmor::ChaCha12Rng::from_seed(7);
    const velmor::SamplerSettings settings{0.8f, 40, 1.1f};
    std::vector<float> logits;
    for (auto _ : state) {
        logits = base;
        benchmark::DoNotOptimize(velmor::sample_next(logits, generated, settings, rng));
    }
    state.SetLabel("vocab 150000, top-k 40, penalty 1.1 (includes a logits copy)");
}
BENCHMARK(BM_SampleNextWithPenalty)->Unit(benchmark::kMicrosecond);

// Baseline: what the step would cost if it sorted the whole vocabulary.
void BM_FullSortBaseline(benchmark::State& state) {
    const auto logits = make_logits(150000);
    std::vector<velmor::ScorePair> pairs(logits.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < logits.size(); ++i) pairs[i] = {i, logits[i] / 0.8f};
        velmor::sort_scores_desc(pairs);
        benchmark::DoNotOptimize(pairs.data());
    }
    state.SetLabel("vocab 150000, full sort_scores_desc");
}
BENCHMARK(BM_FullSortBaseline)->Unit(benchmark::kMicrosecond);

void BM_Greedy(benchmark::State& state) {
    const auto logits = make_logits(150000);
    for (auto _ : state) benchmark::DoNotOptimize(velmor::argmax_total_order(logits));
    state.SetLabel("vocab 150000");
}
BENCHMARK(BM_Greedy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
