#pragma once
// Attention of one query head over cached keys and values, the processor
// kernels of the language model's decode step. Keys and values sit in rows of
// `stride` floats (one row per position); a head's elements start at `offset`
// in each row. Callers check every range first: these kernels index without
// checks.
//
// Each score is its own sequential dot product from -0.0 (one multiply, one
// add per term), then times scale. The AVX2 build computes eight positions at
// once, one per lane, with the same operations in the same order, so both
// builds give the same bits.
#include <cstdint>
#include <vector>

namespace velmor {

// Whether the AVX2 build takes rows of `stride` floats: the active variant
// (tensor/kernel_variant.h) is Avx2 and the 32-bit lane offsets of its
// gathers reach every row.
bool cached_attention_vector(std::uint64_t stride);

// out[p - first] = score of position p, for p in [first, last].
void cached_scores(const float* keys, std::uint64_t offset, const float* q, float scale, std::uint64_t first,
                   std::uint64_t last, std::uint64_t stride, std::uint64_t head_dim, float* out, bool vector);

// One query head: scores, softmax (maximum skipping NaN, then with the sink
// when it is not -inf; sum from -0.0 in position order, the sink's term
// last), and the probability-weighted sum of the values added to
// a[0..head_dim) as a[d] = p * v[d] + a[d] in position order. `s` is scratch.
void attend_cached_head(const float* keys, const float* values, std::uint64_t offset, const float* q, float sink,
                        float scale, std::uint64_t first, std::uint64_t last, std::uint64_t stride,
                        std::uint64_t head_dim, std::vector<float>& s, float* a, bool vector);

}  // namespace velmor
