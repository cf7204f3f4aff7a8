#pragma once
// Everything on the device that the per-token forward pass needs besides the
// weight matrices: working buffers, the KV cache sized from free device
// memory, and device copies of the small f32 tensors.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/device_buffer.h"
#include "llm/context_limit.h"
#include "llm/hparams.h"
#include "llm/weights.h"

namespace velmor {

struct GpuState {
    // Per layer.
    std::vector<DeviceBuffer> k_cache;  // max_seq rows of kv_dim f32
    std::vector<DeviceBuffer> v_cache;
    std::vector<DeviceBuffer> attn_norm;
    std::vector<DeviceBuffer> ffn_norm;
    std::vector<std::optional<DeviceBuffer>> attn_q_norm;
    std::vector<std::optional<DeviceBuffer>> attn_k_norm;
    std::vector<DeviceBuffer> attn_q_bias;
    std::vector<DeviceBuffer> attn_k_bias;
    std::vector<DeviceBuffer> attn_v_bias;
    std::vector<std::optional<DeviceBuffer>> attn_output_bias;
    // Per mixture-of-experts layer.
    std::vector<std::optional<DeviceBuffer>> ffn_gate_exps_bias;
    std::vector<std::optional<DeviceBuffer>> ffn_up_exps_bias;
    std::vector<std::optional<DeviceBuffer>> ffn_down_exps_bias;
    // Per layer: head_count sinks, -inf where the model has none.
    std::vector<DeviceBuffer> attn_sinks;
    std::vector<DeviceBuffer> ffn_gate_inp;  // per mixture-of-experts layer

    std::uint64_t embedding_length = 0, head_count = 0, head_count_kv = 0, head_dim = 0,
                  feed_forward_length = 0, block_count = 0;
    std::uint64_t q_dim = 0, kv_dim = 0;
    std::uint64_t max_seq = 0;

    DeviceBuffer hidden, branch, q, k, v, attn_out, scores;
    DeviceBuffer ffn_gate_out, ffn_up_out, ffn_act;
    DeviceBuffer moe_acc, moe_gate_out, moe_up_out, moe_act, moe_down_out;
    DeviceBuffer output_norm;
    DeviceBuffer router_logits;

    std::uint64_t expert_count = 0;
    DeviceBuffer logits;
    std::uint64_t vocab_size = 0;
};

// Builds the state (upload_iquant_tables first). Writes
// "GPU: allocating forward state... ", the "KV cache: max_seq=..." report and
// "done." to standard error. Every failed allocation is the fatal stop
// "cudaMalloc failed for {} f32s".
GpuState gpu_alloc_forward_state(const ModelWeights& weights, const ModelHparams& hp);

// Frees every device buffer of the state, then its host-side lists.
void drop_gpu_state(GpuState& state);

// ---- KV-cache sizing ----

inline constexpr std::uint64_t kKvReserveBytes = 805306368;  // 768 MiB held back
inline constexpr std::uint64_t kMinKvPositions = 2048;
// Positions reach the kernels as signed 32-bit counts (a position, the number
// attended to, the score row stride): a longer cache could never be used.
inline constexpr std::uint64_t kMaxKernelPositions = 2147483647;

// Positions that fit: (free - lm_head_bytes - 768 MiB) / per_tok, the
// subtraction saturating at 0, per_tok 0 taken as 1, at least 2048.
std::uint64_t kv_capacity(std::uint64_t free_bytes, std::uint64_t lm_head_bytes, std::uint64_t per_tok);
// VELMOR_CTX from the environment, read as the conversation limit reads it
// (at least 2048; unset, not valid UTF-8 or not a number: no cap).
std::optional<std::uint64_t> ctx_cap_from_env();
// max(2048, min(max(2048, context_length), cap, capacity, 2^31 - 1)).
std::uint64_t choose_max_seq(std::uint64_t context_length, std::optional<std::uint64_t> cap,
                             std::uint64_t capacity);

}  // namespace velmor
