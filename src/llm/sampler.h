#pragma once
// Choosing the next token from the logits: the repeat penalty, greedy choice
// under the IEEE total order, and temperature-scaled top-k sampling driven by
// the ChaCha12 stream.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/rng.h"
#include "llm/sort_scores.h"

namespace velmor {

struct SamplerSettings {
    float temperature = 0.0f;   // <= 0: greedy
    std::uint64_t top_k = 40;   // 0 is a fatal stop on the sampling path
    float repeat_penalty = 1.0f;  // > 1 penalises the last 64 generated ids
};

// The generator of one generation: ChaCha12 keyed from `seed` through PCG32,
// or from the clock's sub-second nanoseconds when there is no seed.
ChaCha12Rng make_generation_rng(std::optional<std::uint64_t> seed);
// Nanoseconds within the current second of the wall clock (0 before the epoch).
std::uint64_t clock_seed();

// For each of the last min(64, len) generated ids, oldest first, divides a
// positive logit by `penalty` and multiplies any other by it (once per
// occurrence). Does nothing unless penalty > 1. An id outside the logits is a
// fatal stop.
void apply_repeat_penalty(std::span<float> logits, std::span<const std::uint64_t> generated,
                          float penalty);

// Index of the largest value under the IEEE total order; the highest index
// wins among equal values. Empty logits are a fatal stop.
std::uint64_t argmax_total_order(std::span<const float> logits);

// The first k pairs of (i, logits[i] / temperature) in descending score
// order, equal scores by ascending index, without sorting the whole list.
// k larger than the list is clamped.
std::vector<ScorePair> top_scores_desc(std::span<const float> logits, float temperature,
                                       std::uint64_t k);

// The candidate that a uniform value u in [0, 1] picks from the sorted top-k
// pairs: softmax over their scores (relative to the first), then the first
// candidate whose running f32 sum reaches u; the first candidate when none
// does. Empty `top` is a fatal stop.
std::uint64_t pick_top_k(std::span<const ScorePair> top, float u);
// The uniform value of one 64-bit draw: the draw as f64 times 2^-64, as f32.
float draw_unit_f32(ChaCha12Rng& rng);

// Top-k sampling with temperature > 0 (one 64-bit draw from rng).
std::uint64_t sample_top_k(std::span<const float> logits, float temperature, std::uint64_t top_k,
                           ChaCha12Rng& rng);

// One sampler step: the repeat penalty on `logits` (in place), then greedy or
// top-k choice.
std::uint64_t sample_next(std::span<float> logits, std::span<const std::uint64_t> generated,
                          const SamplerSettings& settings, ChaCha12Rng& rng);

}  // namespace velmor
