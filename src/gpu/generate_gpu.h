#pragma once
// Generation on the GPU model: the prompt fed token by token through the
// device forward pass, then the shared decoding loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gpu/gpu_model.h"
#include "llm/generate.h"
#include "llm/stream_event.h"

namespace velmor {

// Called before prompt token `done` of `total` is fed.
using PrefillProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Feeds prompt[i] at position i (logits for the last one only) and returns
// the last token's logits. The caller holds model.generation. An empty prompt
// is the fatal stop "empty prompt".
std::vector<float> gpu_prefill(GpuModel& model, std::span<const std::uint64_t> prompt, const ModelHparams& hp,
                               const ModelWeights& weights, const PrefillProgressFn& progress);

// The GPU build's generation function for the server: "empty prompt" stops
// before any other work; a PrefillProgress event goes out before each prompt
// token; sampling, stop rules and streaming as in the processor build, with
// the channel handling of HarmonyTokenHandler. Holds model.generation for the
// whole run, so generations on the one state never overlap. Never sends Done.
std::vector<std::uint64_t> generate_gpu(std::span<const std::uint64_t> prompt, std::uint64_t max_tokens,
                                        float temperature, std::uint64_t top_k, float repeat_penalty,
                                        std::optional<std::uint64_t> seed, const ModelHparams& hparams,
                                        const ModelWeights& weights, GpuModel& model, const Tokenizer* tokenizer,
                                        EventSender events);

}  // namespace velmor
