#include "llm/sampler.h"

#include <algorithm>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <bit>
#include <chrono>
#include <cmath>

#include "core/error.h"
#include "core/thread_buffer.h"

namespace velmor {

std::uint64_t clock_seed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return static_cast<std::uint64_t>(ns % 1000000000);
}

ChaCha12Rng make_generation_rng(std::optional<std::uint64_t> seed) {
    return ChaCha12Rng::from_seed(seed ? *seed : clock_seed());
}

void apply_repeat_penalty(std::span<float> logits, std::span<const std::uint64_t> generated,
                          float penalty) {
    if (!(penalty > 1.0f)) return;
    const std::size_t take = std::min<std::size_t>(64, generated.size());
    for (std::uint64_t id : generated.subspan(generated.size() - take)) {
        check_index(id, logits.size(), "repeat penalty logits");
        float& l = logits[id];
        l = l > 0.0f ? l / penalty : l * penalty;
    }
}

namespace {

// An integer whose order is the IEEE total order of f32: negative values get
// their magnitude bits flipped. The same order as score_ranks_above (the test
// checks them against each other), inlined because the sampler compares every
// logit of a 150k vocabulary at every step.
inline std::int32_t rank_key(float f) {
    const auto i = std::bit_cast<std::int32_t>(f);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// out[i] = x[i] / t. SSE division rounds each lane exactly like the scalar
// one (SSE2 is part of every x86-64 processor).
void divide_all(std::span<const float> x, float t, float* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 tv = _mm_set1_ps(t);
    for (; i + 4 <= x.size(); i += 4) _mm_storeu_ps(out + i, _mm_div_ps(_mm_loadu_ps(x.data() + i), tv));
#endif
    for (; i < x.size(); ++i) out[i] = x[i] / t;
}

}  // namespace

std::uint64_t argmax_total_order(std::span<const float> logits) {
    if (logits.empty()) fatal("empty logits");
    std::size_t best = 0;
    std::int32_t best_key = rank_key(logits[0]);
    for (std::size_t i = 1; i < logits.size(); ++i) {
        // ">=": a later equal value takes over.
        const std::int32_t k = rank_key(logits[i]);
        if (k >= best_key) {
            best_key = k;
            best = i;
        }
    }
    return best;
}

namespace {

// Descending score, then ascending index: the order the selection produces.
bool pair_ranks_above(const ScorePair& a, const ScorePair& b) {
    const std::int32_t ka = rank_key(a.second), kb = rank_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
}

}  // namespace

std::vector<ScorePair> top_scores_desc(std::span<const float> logits, float temperature,
                                       std::uint64_t k) {
    const std::size_t n = logits.size();
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
    std::vector<ScorePair> heap;
    if (keep == 0) return heap;
    heap.reserve(keep);
    // A heap of the best `keep` pairs seen so far with the weakest on top.
    // Indexes arrive in ascending order, so a newcomer that only ties the
    // weakest kept score ranks below it and is skipped: the kept set is
    // exactly the first `keep` pairs of the full descending order.
    // The divisions first, in a loop the compiler can vectorise.
    // The scratch list stays with the thread: a fresh 600 KB list per step
    // would cost more in page faults than the selection itself.
    ThreadBuffer kept(n);
    float* const scores = kept.data();
    divide_all(logits, temperature, scores);
    std::size_t i = 0;
    for (; i < n && heap.size() < keep; ++i) {
        heap.emplace_back(i, scores[i]);
        std::push_heap(heap.begin(), heap.end(), pair_ranks_above);
    }
    std::int32_t weakest = rank_key(heap.front().second);
    for (; i < n; ++i) {
        if (rank_key(scores[i]) > weakest) {
            std::pop_heap(heap.begin(), heap.end(), pair_ranks_above);
            heap.back() = ScorePair(i, scores[i]);
            std::push_heap(heap.begin(), heap.end(), pair_ranks_above);
            weakest = rank_key(heap.front().second);
        }
    }
    std::sort_heap(heap.begin(), heap.end(), pair_ranks_above);
    return heap;
}

float draw_unit_f32(ChaCha12Rng& rng) {
    const double unit = static_cast<double>(rng.next_u64()) * 0x1p-64;
    return static_cast<float>(unit);
}

std::uint64_t pick_top_k(std::span<const ScorePair> top, float u) {
    // k = 0 (no candidates) has no first pair to fall back on.
    check_index(0, top.size(), "top-k candidates");
    const float mx = top[0].second;
    std::vector<float> p(top.size());
    float sum = -0.0f;
    for (std::size_t j = 0; j < top.size(); ++j) {
        p[j] = std::exp(top[j].second - mx);
        sum += p[j];
    }
    for (float& v : p) v /= sum;
    float acc = 0.0f;
    for (std::size_t j = 0; j < top.size(); ++j) {
        acc += p[j];
        if (acc >= u) return top[j].first;
    }
    // The f32 sum of the probabilities can stay below u.
    return top[0].first;
}

std::uint64_t sample_top_k(std::span<const float> logits, float temperature, std::uint64_t top_k,
                           ChaCha12Rng& rng) {
    const std::vector<ScorePair> top = top_scores_desc(logits, temperature, top_k);
    check_index(0, top.size(), "top-k candidates");
    return pick_top_k(top, draw_unit_f32(rng));
}

std::uint64_t sample_next(std::span<float> logits, std::span<const std::uint64_t> generated,
                          const SamplerSettings& settings, ChaCha12Rng& rng) {
    apply_repeat_penalty(logits, generated, settings.repeat_penalty);
    if (settings.temperature <= 0.0f) return argmax_total_order(logits);
    return sample_top_k(logits, settings.temperature, settings.top_k, rng);
}

}  // namespace velmor
