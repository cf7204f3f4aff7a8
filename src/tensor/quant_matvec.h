#pragma once
// The processor's quantised matrix-vector product: a weight matrix left in its
// stored ggml form times one f32 vector.
//
// F32, BF16, Q5_1, IQ4_NL, Q4_K and Q6_K rows are decoded on the fly inside
// their row kernels; every other supported type is decoded to f32 and dotted
// from -0.0 (see the .cpp for the exact order of each kernel). Rows are spread
// over the data-parallel pool at whole rows, so the result does not depend on
// the thread count, and the AVX2 builds of the kernels give the same bits as
// the baseline builds.
#include <cstdint>
#include <span>
#include <vector>

#include "formats/ggml_types.h"
#include "tensor/kernel_variant.h"

namespace velmor {

// Returns `out` values: value r is weight row r (`in` elements) dotted with x.
// Fatal stops: weight bytes shorter than the matrix, a vector shorter than a
// kernel row needs (the generic path dots only min(in, x.size()) elements),
// an unsupported type ("dequant: unsupported ggml_type {}"), size overflow.
std::vector<float> quant_matvec(std::span<const float> x, std::span<const std::uint8_t> w,
                                GgmlType type, std::uint64_t in, std::uint64_t out);

// The same product written into `result` (exactly `out` values): no
// allocation on the hot path of the kernel types.
void quant_matvec_into(std::span<const float> x, std::span<const std::uint8_t> w, GgmlType type,
                       std::uint64_t in, std::uint64_t out, std::span<float> result);

// One product of quant_matvec_multi: `out` rows of `in` elements of type
// `type` in `w`, written into `result` (exactly `out` values).
struct MatvecJob {
    std::span<const std::uint8_t> w;
    GgmlType type = 0;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::span<float> result;
};

// Several products of the same vector x (the Q, K and V projections; the
// gate and up projections) run as one parallel region over the union of
// their row groups, so the pool wakes once instead of once per matrix. Every
// result has the bits quant_matvec_into gives for that job alone; products
// the fused path cannot take run one after another through it.
void quant_matvec_multi(std::span<const float> x, std::span<const MatvecJob> jobs);

// n vectors against the same matrix: xs holds n vectors of `in` values back to
// back, and ys receives n x `out` values (vector t's results at t * out).
// Where the AVX2 build has a kernel that serves several vectors at once, each
// group of weight rows is decoded once per pass of up to eight vectors and
// every result has the bits quant_matvec_into gives for its vector alone.
// Returns false, computing nothing, when no such kernel serves the product
// (the caller then takes the vectors one at a time).
bool quant_matvec_tokens(std::span<const float> xs, std::uint64_t n, std::span<const std::uint8_t> w,
                         GgmlType type, std::uint64_t in, std::uint64_t out, std::span<float> ys);

// Sum of a[k] * b[k] for k = 0 .. a.size()-1, in increasing k from +0.0, one
// multiply and one add per term. b must hold at least a.size() values.
float dot_f32(std::span<const float> a, std::span<const float> b);

}  // namespace velmor
