#pragma once
// The UMT5 text encoder forward pass on the processor: pre-norm T5 blocks
// with RMS norm, unscaled multi-head self-attention with a per-block learned
// relative-position bias, a gated feed-forward with the tanh form of GELU,
// and a final RMS norm. Three environment variables reproduce a GPU
// reference's rounding (TF32 attention operands, block-wise softmax and norm
// sums); by default every step is plain f32.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tensor/tensor.h"
#include "video/umt5_attention.h"
#include "video/umt5_weights.h"

namespace velmor {

struct WanPack;

// The bucket formula needs B / 2 >= 1: below that its last bucket, B / 2 - 1,
// does not exist. With 2 or 3 buckets no offset is exact (B / 4 is 0), every
// quotient is NaN and counts as 0, so keys at or before the query share
// bucket 0 and later keys bucket 1.
inline constexpr std::uint64_t kUmt5MinBuckets = 2;

// Relative-position bucket of key offset r = key - query for B buckets and
// maximum distance D. B below kUmt5MinBuckets is a fatal stop; a quotient
// that is NaN counts as 0 and one past the last bucket is capped there.
std::uint64_t umt5_relative_bucket(std::int64_t r, std::uint64_t buckets, std::uint64_t max_distance);

// out_i = (x_i / sqrtf(eps + mean(x^2))) * w_i; nothing for an empty row.
// With VELMOR_UMT5_CUDA_NORM present and 4096 values, the sum is taken as a
// 1024-thread GPU block does. `w` and `out` must cover the row.
void umt5_rms_norm(std::span<const float> x, std::span<const float> w, float eps, std::span<float> out);

// ids.size() x d values; only the first min(ids.size(), valid) positions are
// computed, later rows are zero. Shapes the file breaks are fatal stops.
std::vector<float> umt5_encode(const Umt5Weights& weights, std::span<const std::uint32_t> ids, std::uint64_t valid);

// The prompt through the pack's tokenizer and encoder: [context_length,
// embedding_length]. A context whose shape is empty or overflows, and a bucket
// count the relative-position formula cannot use, are error values.
Result<Tensor> encode_wan_prompt(const WanPack& pack, std::string_view prompt);

}  // namespace velmor
