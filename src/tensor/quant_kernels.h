#pragma once
// Internal interface between the quantised products and their AVX2 builds.
#include <cstddef>
#include <cstdint>

#include "formats/ggml_types.h"

namespace velmor::qk {

// One matrix-vector product as the row kernels see it. Row r starts at
// w + r * row_bytes. `n` is the number of leading elements of each row that
// are dotted: `in` for the kernel types (their whole blocks), min(in, x
// length) for the generic path.
struct MatvecRows {
    const std::uint8_t* w = nullptr;
    std::size_t row_bytes = 0;
    const float* x = nullptr;
    std::size_t in = 0;
    std::size_t n = 0;
    GgmlType type = 0;
    const float* xsum32 = nullptr;  // Q4_K: sums of each 32-value run of x, from +0.0 in order
};

// Whether the AVX2 build has an 8-row kernel for `type` (with in % B == 0).
bool avx2_matvec_has(GgmlType type);
// Computes rows [r0, r0 + 8) into out[0..7] with the AVX2 build; the same bits
// as the baseline row kernels. Only call when cpu_has_avx2().
void avx2_matvec_rows8(const MatvecRows& m, std::size_t r0, float* out);
// The number of rows (a multiple of 8) that the widest AVX2 kernel of `type`
// computes at once, and that kernel: rows [r0, r0 + avx2_matvec_group_rows).
std::size_t avx2_matvec_group_rows(GgmlType type);
void avx2_matvec_group(const MatvecRows& m, std::size_t r0, float* out);

// quant_matmul's inner step for 8 consecutive weight rows whose decoded values
// for a run of `len` elements sit transposed in wt[k * 8 + lane]: for each
// activation row r, s = +0.0; s = s + a[r*a_stride + k] * wt[k] for k in
// order; then dst[r * dst_stride + lane] = s + dst[...] when `accumulate`,
// else s. The AVX2 build of the same arithmetic.
void avx2_matmul_rows8(const float* wt, std::size_t len, const float* a, std::size_t a_stride,
                       std::size_t rows, float* dst, std::size_t dst_stride, bool accumulate);

// Exact 32-bit integer dot products of the 8-bit kernels (AVX2 builds).
// Q4_K: sum over k of nibble(k) * q8[k], 32 values; `high` picks the nibble.
int avx2_dot_q4_32(const std::uint8_t* qs, const std::int8_t* q8, bool high);

}  // namespace velmor::qk
