#pragma once
// The UMT5 encoder's self-attention: unscaled scores plus a learned
// relative-position bias, a softmax, and the weighted sum of value rows, per
// head, with the TF32 and GPU-order softmax variants. Heads run in parallel
// and every value is computed exactly as on one thread; the default scores
// are vectorised across keys, each key keeping its own sum in column order.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "video/umt5_weights.h"

namespace velmor {

// f32 to the nearest TF32 value (10 stored mantissa bits, ties to even);
// infinities and NaNs unchanged.
float tf32_round(float x);

// The 32-lane butterfly sum (offsets 16, 8, 4, 2, 1); lane 0's result.
float warp_sum(const std::array<float, 32>& lanes);

// The attention score's dot product over u columns: s = s + q*k from 0, or
// with `tf32` fused multiply-adds of TF32-rounded operands, in one chain or
// (with `chunks8`) in chunks of 8 whose partial sums are added.
float umt5_score_dot(const float* q, const float* k, std::uint64_t u, bool tf32, bool chunks8);

// umt5_score_dot of q against each of n keys given transposed (kT: u rows of
// n values), on the vector kernels when they are active; same bits either way.
// For the TF32 forms q and kT must hold TF32 values already (neither build
// rounds here; rounding is idempotent, so the rule is unchanged).
void umt5_scores_transposed(const float* q, const float* kT, std::uint64_t n, std::uint64_t u, bool tf32,
                            bool chunks8, float* s);

// Scores become probabilities in place: exp(s - max) over their sum, NaN
// scores ignored for the max. With `cuda512` and at most 512 scores the sum
// is taken as a 512-thread GPU block takes it (16 warp sums, then one).
void umt5_softmax(std::span<float> scores, bool cuda512);

struct Umt5AttentionMode {
    bool tf32 = false;             // TF32 operands with fused multiply-adds
    bool chunks8 = false;          // TF32 dot products in chunks of 8 columns
    bool cuda_softmax512 = false;  // the 512-lane softmax sum (rows of at most 512)
};

// out (n x d) = attention of q, k, v (n x d each) over the heads' columns;
// columns from head_count x key_length on stay zero. `buckets` holds the n x n
// bucket table; rel_b the block's (bucket, head) bias table.
void umt5_self_attention(const Umt5Config& c, std::uint64_t n, const std::vector<float>& q,
                         const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& rel_b,
                         const std::vector<std::uint32_t>& buckets, Umt5AttentionMode mode, std::vector<float>& out);

}  // namespace velmor
