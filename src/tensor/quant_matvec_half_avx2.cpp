// AVX2 row kernels of the matrix-vector products for F16 and BF16 weights,
// for one vector and for several vectors against the same rows (the token
// loop). Both keep the baseline's order: from -0.0, acc = acc + w_k * x[k]
// for k in order, one lane per row, multiplies and adds rounded separately.
// One group of eight rows at a time: with 16 rows, whose power-of-two
// strides put them all in one L1 set, the kernels ran 1.5 times slower.
// Instructions per eight weights (callgrind, rows of 2048): F16 10.0 for one
// vector, 4.2 per vector in passes of eight (three 128-bit unpacks and an
// F16C conversion per vector); BF16 8.5 and 4.0 (1.5 shuffles per vector).
//
// The 16-bit values of eight rows are transposed before they are widened, so
// each widening serves eight rows: BF16 by moving each value to the top half
// of a zeroed dword (its bits shifted left by 16, the exact conversion); F16
// with the F16C conversion, which is exact for every half except that it
// quiets a signalling NaN (payload kept). A weight only enters a product, and
// a multiply quiets a signalling NaN operand in just that way (and returns
// the first operand's NaN when both are NaNs, quiet or not), so every product
// and sum has the bits the software conversion gives.
#include <immintrin.h>

#include <type_traits>

#include "core/half.h"
#include "core/mapped_file.h"
#include "tensor/quant_avx2_blocks.h"
#include "tensor/quant_kernels.h"

namespace velmor::qk {

namespace {

using namespace avx2;

// Columns k0 .. k0 + 7 of eight F16 rows (row r at base + r * stride) as f32
// lanes, lane r = row r, with the F16C conversion. The halves are transposed
// first, so that each conversion serves eight rows.
VELMOR_AVX2 __attribute__((always_inline)) inline void f16_tile(const std::uint8_t* base, std::size_t stride,
                                                                std::size_t k0, __m256* col) {
    __m128i h[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) h[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + r * stride + 2 * k0));
    __m128i a[8], b[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi16(h[2 * i], h[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(h[2 * i], h[2 * i + 1]);
    }
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {  // rows 4i .. 4i + 3
        b[4 * i] = _mm_unpacklo_epi32(a[4 * i], a[4 * i + 2]);          // k0, k1
        b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i], a[4 * i + 2]);      // k2, k3
        b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 1], a[4 * i + 3]);  // k4, k5
        b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 1], a[4 * i + 3]);  // k6, k7
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        col[2 * m] = _mm256_cvtph_ps(_mm_unpacklo_epi64(b[m], b[4 + m]));
        col[2 * m + 1] = _mm256_cvtph_ps(_mm_unpackhi_epi64(b[m], b[4 + m]));
    }
}

// The same for BF16 rows: the values are transposed as pairs (k, k + 1) of
// rows i and i + 4 (one per 128-bit half), so each dword of the result holds
// a pair of one row; the odd element is its top half already (the exact
// conversion: the bits shifted left by 16), the even one is moved there.
VELMOR_AVX2 __attribute__((always_inline)) inline void bf16_tile(const std::uint8_t* base, std::size_t stride,
                                                                 std::size_t k0, __m256* col) {
    __m256i d[4];
    cols16(base, stride, 2 * k0, d);  // d[m]: elements 2m, 2m + 1 of rows 0..7
    const __m256i odd = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m256i even = _mm256_setr_epi8(-1, -1, 0, 1, -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13, -1, -1, 0, 1,
                                          -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13);
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        col[2 * m] = _mm256_castsi256_ps(_mm256_shuffle_epi8(d[m], even));
        col[2 * m + 1] = _mm256_castsi256_ps(_mm256_and_si256(d[m], odd));
    }
}

// Elements [0, 8 * (n / 8)) of eight rows against T vectors (element k of
// vector t at x[k * T + t]), continuing the sums acc[t]; `tile` gives the f32
// columns of 8 elements.
template <int T, class Tile>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE inline void run_tiles(const std::uint8_t* base, std::size_t stride, std::size_t n,
                                                       const float* x, __m256 (&sums)[T], Tile tile) {
    // The sums in locals (written back at the end): a store through the
    // caller's array could be a store to x, which would reload every broadcast.
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = sums[t];
    for (std::size_t k0 = 0; k0 + 8 <= n; k0 += 8) {
        // One cache line of every row per 32 elements, 256 bytes ahead.
        if (k0 % 32 == 0 && 2 * k0 + 256 < 2 * n) prefetch_rows_loop(base, stride, 8, 2 * k0 + 256, 64);
        __m256 col[8];
        tile(base, stride, k0, col);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const float* xk = x + (k0 + k) * T;
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) acc[t] = _mm256_add_ps(acc[t], _mm256_mul_ps(col[k], _mm256_broadcast_ss(xk + t)));
        }
    }
    for (int t = 0; t < T; ++t) sums[t] = acc[t];
}

struct F16Tile {
    VELMOR_AVX2 __attribute__((always_inline)) void operator()(const std::uint8_t* base, std::size_t stride,
                                                               std::size_t k0, __m256* col) const {
        f16_tile(base, stride, k0, col);
    }
    static float widen(std::uint16_t h) { return half_to_f32(h); }
};
struct Bf16Tile {
    VELMOR_AVX2 __attribute__((always_inline)) void operator()(const std::uint8_t* base, std::size_t stride,
                                                               std::size_t k0, __m256* col) const {
        bf16_tile(base, stride, k0, col);
    }
    static float widen(std::uint16_t h) { return bf16_to_f32(h); }
};

// One vector, rows [r0, r0 + 8); the last n % 8 elements of each row in
// scalar steps.
template <class Tile>
VELMOR_AVX2 void one_vector(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    __m256 acc[1] = {_mm256_set1_ps(-0.0f)};
    run_tiles<1>(base, m.row_bytes, m.n, m.x, acc, Tile{});
    alignas(32) float a[8];
    _mm256_store_ps(a, acc[0]);
    const std::size_t k0 = m.n / 8 * 8;
    for (int r = 0; r < 8; ++r) {
        const std::uint8_t* row = base + r * m.row_bytes;
        float s = a[r];
        for (std::size_t k = k0; k < m.n; ++k) s = s + Tile::widen(load_le<std::uint16_t>(row + 2 * k)) * m.x[k];
        out[r] = s;
    }
}

template <int T, class Tile>
VELMOR_AVX2 void several_vectors(const MatvecTokens& m, std::size_t r0) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_set1_ps(-0.0f);
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    run_tiles<T>(base, m.row_bytes, m.in, m.x, acc, Tile{});
    alignas(32) float a[T][8];
    for (int t = 0; t < T; ++t) _mm256_store_ps(a[t], acc[t]);
    for (std::size_t k = m.in / 8 * 8; k < m.in; ++k)
        for (int r = 0; r < 8; ++r) {
            const float w = Tile::widen(load_le<std::uint16_t>(base + r * m.row_bytes + 2 * k));
            for (int t = 0; t < T; ++t) a[t][r] = a[t][r] + w * m.x[k * T + t];
        }
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < 8; ++r) m.out[t * m.out_stride + r0 + r] = a[t][r];
}

template <class Tile>
void tokens_dispatch(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) { several_vectors<T, Tile>(m, r0); });
}

}  // namespace

void avx2_rows8_f16(const MatvecRows& m, std::size_t r0, float* out) { one_vector<F16Tile>(m, r0, out); }
void avx2_tokens_f16(const MatvecTokens& m, std::size_t r0) { tokens_dispatch<F16Tile>(m, r0); }

void avx2_rows8_bf16(const MatvecRows& m, std::size_t r0, float* out) { one_vector<Bf16Tile>(m, r0, out); }
void avx2_tokens_bf16(const MatvecTokens& m, std::size_t r0) { tokens_dispatch<Bf16Tile>(m, r0); }

}  // namespace velmor::qk
