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
    // AVX2 build: x prepared for the kernel of the type (Q4_K:
    // q4k_prepare_x; Q6_K and Q8_0: prepare_x_scaled24); nullptr when some
    // element is too small for the scaling to be exact.
    const float* x_pre = nullptr;
};

// Fills xq[0..n) (n a multiple of 256) for the AVX2 Q4_K kernel: element
// 64g + l of a block is x scaled by 2^-(8 (l % 4)) and element 64g + 32 + l
// by 2^-(8 (l % 4) + 4), except the top nibble (l % 4 == 3), which stays
// unscaled. A nibble q masked in place is the integer q * 2^s, so
// (q * 2^s) * (x * 2^-s) is the real product q * x and rounds to the same
// f32 as q * x, provided x * 2^-s is exact: false (and xq unusable) when a
// non-zero finite |x| lies below 2^-102, where the scaled value would lose
// bits as a subnormal.
bool q4k_prepare_x(const float* x, std::size_t n, float* xq);
// xs[i] = x[i] * 2^-24 for the kernels that read each quant as its integer
// times 2^24 (Q6_K, Q8_0); false (xs unusable) under the same condition.
bool prepare_x_scaled24(const float* x, std::size_t n, float* xs);

// ---- Row kernels of the matrix-vector product, chosen per type through
// tensor/type_traits.h.

// Baseline builds: one row, one accumulator, the fixed order of the type.
float scalar_row_f32(const MatvecRows& m, std::size_t r);
float scalar_row_bf16(const MatvecRows& m, std::size_t r);
float scalar_row_q5_1(const MatvecRows& m, std::size_t r);
float scalar_row_iq4_nl(const MatvecRows& m, std::size_t r);
float scalar_row_q4_k(const MatvecRows& m, std::size_t r);  // reads m.xsum32
float scalar_row_q6_k(const MatvecRows& m, std::size_t r);

// AVX2 builds: rows [r0, r0 + 8) into out[0..7], the same bits as the
// baseline rows (the generic one: the whole-matrix decode order, dotted from
// -0.0). Only call when cpu_has_avx2().
void avx2_rows8_f32(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_bf16(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_f16(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_q8_0(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_q6_k(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_q4_k(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_q5_1(const MatvecRows& m, std::size_t r0, float* out);
// The grid i-quants (the generic path's order, from their exact values).
void avx2_rows8_iq2_xxs(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_iq2_xs(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_iq2_s(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_iq3_s(const MatvecRows& m, std::size_t r0, float* out);
// IQ4_NL (its own order); the widest kernel carries kAvx2WideIq4Nl groups of
// 8 rows, one add chain each.
inline constexpr int kAvx2WideIq4Nl = 4;
void avx2_rows8_iq4_nl(const MatvecRows& m, std::size_t r0, float* out);
void avx2_group_iq4_nl(const MatvecRows& m, std::size_t r0, float* out);

// Groups of 8 rows that the Q6_K and Q8_0 kernels carry together, each group
// one add chain (measured: four for Q8_0; Q6_K computes as fast with four
// but reads memory slower with 32 interleaved row streams than with 16, so
// two). The Q4_K kernel has four chains of its own within one group; its
// widest kernel carries two groups so that each broadcast of x serves both.
inline constexpr int kAvx2WideQ8 = 4;
inline constexpr int kAvx2WideQ6 = 2;
inline constexpr int kAvx2WideQ4 = 2;
// Rows [r0, r0 + 8 * kAvx2Wide..) with the widest kernel of the type.
void avx2_group_q8_0(const MatvecRows& m, std::size_t r0, float* out);
void avx2_group_q6_k(const MatvecRows& m, std::size_t r0, float* out);
void avx2_group_q4_k(const MatvecRows& m, std::size_t r0, float* out);
// `groups` of those widest groups one after another, rows [r0, r0 + groups *
// 8 * kAvx2Wide..) into out: each group's values as avx2_group_* gives them,
// with the prefetch running on from one group into the next.
void avx2_groups_q8_0(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out);
void avx2_groups_q6_k(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out);
void avx2_groups_q4_k(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out);

// The Q5_0, Q5_1, Q5_K, Q2_K, F16 and BF16 kernels. Only Q5_0 gains from a
// second 8-row group (measured: Q5_1, Q5_K and Q2_K run as fast or faster one
// group at a time, and the F16 and BF16 rows, whose power-of-two strides put
// every row in the same L1 set, much faster with 8 rows than with 16).
inline constexpr int kAvx2WideQ5_0 = 2;
void avx2_rows8_q5_0(const MatvecRows& m, std::size_t r0, float* out);
void avx2_group_q5_0(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_q5_k(const MatvecRows& m, std::size_t r0, float* out);
void avx2_rows8_q2_k(const MatvecRows& m, std::size_t r0, float* out);

// ---- Several vectors against the same rows (the token loop over a run of
// tokens): each 8-row group is decoded once per pass and serves every vector
// of the pass, and each vector keeps its own accumulators in the one-vector
// kernel's order, so every result has the bits the one-vector kernels give.

// Most vectors one pass carries; a pass carries 1, 2, 4 or 8.
inline constexpr std::size_t kTokensPerPass = 8;

struct MatvecTokens {
    const std::uint8_t* w = nullptr;  // row r at w + r * row_bytes
    std::size_t row_bytes = 0;
    std::size_t in = 0;               // whole blocks only
    std::size_t count = 0;            // vectors in the pass: 1, 2, 4 or 8
    // Element k of vector t at x[k * count + t]: the prepared form when
    // `prepared` (every vector's preparation exact), else the plain values.
    const float* x = nullptr;
    bool prepared = false;
    const float* xsum32 = nullptr;    // Q4_K: sum j of vector t at xsum32[j * count + t]
    float* out = nullptr;             // row r of vector t at out[t * out_stride + r]
    std::size_t out_stride = 0;
};
// Rows [r0, r0 + 8) for every vector of the pass.
void avx2_tokens_q8_0(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_q4_k(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_q6_k(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_iq2_xxs(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_iq2_xs(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_iq2_s(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_iq3_s(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_iq4_nl(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_q5_0(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_q5_1(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_q5_k(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_q2_k(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_f16(const MatvecTokens& m, std::size_t r0);
void avx2_tokens_bf16(const MatvecTokens& m, std::size_t r0);
// `groups` 8-row groups one after another, rows [r0, r0 + 8 * groups), each
// as avx2_tokens_* gives it, with the prefetch running on into the next group.
void avx2_tokens_groups_q8_0(const MatvecTokens& m, std::size_t r0, std::size_t groups);
void avx2_tokens_groups_q4_k(const MatvecTokens& m, std::size_t r0, std::size_t groups);
void avx2_tokens_groups_q6_k(const MatvecTokens& m, std::size_t r0, std::size_t groups);

// How a tile's sums start and end: Fresh: s = +0.0, dst = s; Continue: s =
// dst (a sum carried over from the previous run of elements; storing and
// reloading an f32 leaves it unchanged), dst = s; AddTo: s = +0.0, dst =
// s + dst.
enum class TileMode { Fresh, Continue, AddTo };
// quant_matmul's inner step for up to 16 consecutive weight rows whose
// decoded values for a run of `len` elements sit transposed in
// wt[k * 16 + lane]: for each activation row r and live lane (lane < lanes),
// s = s + a[r*a_stride + k] * wt[k * 16 + lane] for k in order, s starting
// and ending as `mode` says at dst[r * dst_stride + lane]. Dead lanes of dst
// are not touched. The AVX2 build of the baseline's arithmetic.
void avx2_matmul_tile16(const float* wt, std::size_t len, const float* a, std::size_t a_stride,
                        std::size_t rows, float* dst, std::size_t dst_stride, std::size_t lanes, TileMode mode);
// wt[k * stride + i] = rows[i * len + k] for 8 rows of `len` values.
void avx2_transpose_rows8(const float* rows, std::size_t len, float* wt, std::size_t stride);

// One weight row of the 8-bit kernels against every activation row, with
// eight activation rows per vector (lane i = activation row 8g + i). Each lane
// performs exactly the baseline element's operations and fused multiply-adds
// in order. `q8` holds rows * (in/32) blocks (40 bytes each: 32 quants, the
// scale, the sum); `scale_t` / `sum_t` hold the blocks' scales and sums
// regrouped as [row group][sub-block][lane]; split[r] is the split block
// position of element (r, o) or -1. Results go to dst[r * dst_stride].
struct Int8Column {
    const std::uint8_t* row = nullptr;  // the weight row's blocks
    std::size_t nb = 0;                 // blocks of 256 per row
    const std::int8_t* q8 = nullptr;    // quants of block i at q8 + i * q8_stride
    std::size_t q8_stride = 0;
    std::size_t rows = 0;
    const float* scale_t = nullptr;
    const float* sum_t = nullptr;
    const std::int64_t* split = nullptr;
    float* dst = nullptr;
    std::size_t dst_stride = 0;
};
// Q4_K: dsc[8j + t] and mneg[8j + t] are the half-rounded sub-block factors.
void avx2_q4k_column(const Int8Column& c, const float* dsc, const float* mneg);
// Q6_K: qu holds the row's quants + 32 (0..63), 256 per block.
void avx2_q6k_column(const Int8Column& c, const std::uint8_t* qu);
// The 256 raw 6-bit quants (quant + 32) of one Q6_K block, in value order.
void avx2_q6k_raw(const std::uint8_t* blk, std::uint8_t* qu);
// AVX2 builds of the Q4_K and Q6_K block decoders (same values as dequantize).
void avx2_decode_q4_k(const std::uint8_t* blk, float* y);
void avx2_decode_q6_k(const std::uint8_t* blk, float* y);
void avx2_decode_q8_0(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_iq2_xxs(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_iq2_xs(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_iq2_s(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_iq3_s(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_iq4_nl(const std::uint8_t* p, std::size_t blocks, float* y);
// Whole blocks (elements for F16 and BF16) from p into y, as dequantize.
void avx2_decode_q5_0(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_q5_1(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_q5_k(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_q2_k(const std::uint8_t* p, std::size_t blocks, float* y);
void avx2_decode_f16(const std::uint8_t* p, std::size_t n, float* y);
void avx2_decode_bf16(const std::uint8_t* p, std::size_t n, float* y);

}  // namespace velmor::qk
