#pragma once
// One token through every layer on the device: the KV cache row at its
// position is written and, when asked, the logits come back.
#include <cstdint>
#include <span>
#include <vector>

#include "formats/gguf.h"
#include "gpu/forward_state.h"
#include "gpu/upload.h"
#include "llm/hparams.h"
#include "llm/weights.h"

namespace velmor {

// Runs `token` at `position` (clamped to max_seq - 1 with the "KV cache full"
// line). Returns vocab_size logits when want_logits, else an empty list. The
// state must not be used by two callers at once. A launch the host layer
// refused during the pass is the fatal stop "GPU launch of {kernel} refused:
// {reason}" at its end, before any logits are returned.
std::vector<float> gpu_forward_token(GpuState& state, std::uint64_t token, std::uint64_t position,
                                     bool want_logits, const ModelHparams& hp, const ModelWeights& weights,
                                     const GgufFile& file, const GpuWeights& gpu);

// The dense feed-forward on the processor (VELMOR_DENSE_FFN_CPU): SwiGLU of the
// gate and up products, then the down product; embedding_length values.
std::vector<float> cpu_swiglu_ffn(std::span<const float> x, const TensorInfo& gate, const TensorInfo& up,
                                  const TensorInfo& down, const GgufFile& file, const ModelHparams& hp);

// The attention scale: 1/sqrt(head_dim) times the YaRN magnitude correction
// (0.1 ln(factor) + 1)^2 when factor > 1 and an original context is given.
float gpu_attention_scale(const ModelHparams& hp);

// One kept expert and the weight it enters the sum with (w_j / S).
struct ExpertChoice {
    std::uint64_t expert = 0;
    float weight = 0.0f;
};
// The routing of one token from its router scores (bias already added):
// the expert_used_count best (sort_scores_desc order) with their weights.
// expert_used_count > expert count is a fatal stop.
std::vector<ExpertChoice> gpu_route_experts(std::span<const float> scores, std::uint64_t used, bool weights_norm);

}  // namespace velmor
