#pragma once
// Feeding a whole prompt into a KvCache. The token loop is the default;
// VESKO_PREFILL=batch selects the batched path for dense models.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "llm/generate.h"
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

// The batched path for a prompt whose client may leave: `abandoned`, when
// set, is asked before each layer of each slice of rows; once it is true the
// prefill stops and gives nothing (the cache then holds part of the prompt).
// While it stays false the logits are prefill_batched's, bit for bit.
std::optional<std::vector<float>> prefill_batched_unless_abandoned(std::span<const std::uint64_t> tokens,
                                                                   const ModelHparams& hp, const ModelWeights& w,
                                                                   KvCache& cache, const AbandonedFn& abandoned);

// Whether the environment asks for the batched path (exactly "batch").
bool prefill_batch_requested();

namespace detail {

// The batched path takes the prompt in slices of this many rows, each through
// every layer before the next: a multiple of quant_matmul's row blocks (256
// rows), so every row meets the weights in the same block, with the same
// arithmetic, as in one product over the whole prompt. Rows left after the
// last whole slice that would make a slice shorter than this join the one
// before (a product over a single row takes another path).
inline constexpr std::uint64_t kPrefillSliceRows = 256;

// The batched path with slices of `slice_rows` rows (tests compare slicings).
std::optional<std::vector<float>> prefill_batched_in_slices(std::span<const std::uint64_t> tokens,
                                                            const ModelHparams& hp, const ModelWeights& w,
                                                            KvCache& cache, const AbandonedFn& abandoned,
                                                            std::uint64_t slice_rows);

}  // namespace detail

}  // namespace velmor
