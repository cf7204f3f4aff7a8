#pragma once
// Feeding a whole prompt into a KvCache. The token loop is the default;
// VESKO_PREFILL=batch selects the batched path for dense models.
#include <cstdint>
#include <span>
#include <vector>

#include "llm/hparams.h"
#include "llm/kv_cache.h"
#include "llm/weights.h"

namespace velmor {

// Returns the logits of the last prompt token. `tokens` must not be empty
// (callers stop with "empty prompt" first; an empty list here is a fatal stop).
std::vector<float> prefill(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                           const ModelWeights& w, KvCache& cache);

// The two paths, callable directly (tests, benchmarks).
std::vector<float> prefill_token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                      const ModelWeights& w, KvCache& cache);
std::vector<float> prefill_batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                   const ModelWeights& w, KvCache& cache);

// Whether the environment asks for the batched path (exactly "batch").
bool prefill_batch_requested();

}  // namespace velmor
