// AVX2 kernels of the i-quants for several vectors against the same rows: a
// pass decodes each group of eight rows once, exactly as the one-vector
// kernels do, and every vector continues its own accumulator (lane i = row i)
// with the one-vector kernel's operations in its order, so each result has
// the bits of that vector's one-vector product. The vectors of a pass are
// interleaved (element k of vector t at x[k * T + t]). Instructions per eight
// weight-vector products in passes of eight (callgrind, rows of 2048): IQ2_XXS
// 7.3, IQ2_XS 7.5, IQ2_S 7.6, IQ3_S 7.8 (the decoding, about 20 per eight
// weights and its pass through the stack, is shared; each vector adds a
// broadcast, a multiply and an add), IQ4_NL 5.2.
#include <immintrin.h>

#include <type_traits>

#include "tensor/dequant.h"
#include "tensor/quant_iquant_avx2.h"
#include "tensor/quant_kernels.h"

namespace velmor::qk {

namespace {

using namespace avx2;
using namespace iq;

// ---- The grid i-quants: start -0.0, acc = acc + y_k × x[k].

// The decoder's values of one block of the eight rows, for the blocks whose
// d is a NaN (see quant_iquant_avx2.h).
template <class P, int T>
VELMOR_AVX2 void tokens_exact_block(const std::uint8_t* blk, std::size_t stride, const float* x, __m256 (&acc)[T]) {
    alignas(32) float y[8][256];
    for (int r = 0; r < 8; ++r) P::decode(blk + r * stride, y[r]);
    for (int k = 0; k < 256; ++k) {
        const __m256 v = _mm256_setr_ps(y[0][k], y[1][k], y[2][k], y[3][k], y[4][k], y[5][k], y[6][k], y[7][k]);
        for (int t = 0; t < T; ++t) acc[t] = _mm256_add_ps(acc[t], _mm256_mul_ps(v, _mm256_broadcast_ss(x + k * T + t)));
    }
}

// Run L of the eight rows: the values ±G × db of rows 0-3 and 4-7, formed as
// in the one-vector kernel, parked on the stack as y[value][row].
template <class P, int L>
VELMOR_AVX2 __attribute__((always_inline)) inline void tokens_run_values(const char* t, const typename P::Group& grp,
                                                                         const __m128 (&db)[2][2], float (*y)[8]) {
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
        __m128 c[8];
        quad_columns<P, L>(t, grp, 4 * q, c);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) _mm_store_ps(y[8 * L + j] + 4 * q, _mm_mul_ps(c[j], db[q][L / 2]));
    }
}

// A group's 32 values are decoded first and then serve every vector: the
// register file holds the sums of eight vectors or one quad's columns, not
// both, so the sums stay in registers while the values pass through memory.
template <class P, int T>
VELMOR_AVX2 __attribute__((always_inline)) inline void tokens_group(__m256 (&acc)[T], const char* t,
                                                                    const typename P::Group& grp,
                                                                    const __m128 (&db)[2][2], const float* x) {
    alignas(32) float y[32][8];
    tokens_run_values<P, 0>(t, grp, db, y);
    tokens_run_values<P, 1>(t, grp, db, y);
    tokens_run_values<P, 2>(t, grp, db, y);
    tokens_run_values<P, 3>(t, grp, db, y);
    __asm__ volatile("" ::: "memory");
#pragma GCC unroll 4
    for (int j = 0; j < 32; ++j) {
        // Two 16-byte loads, each forwarded from its store.
        const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(y[j])), _mm_load_ps(y[j] + 4), 1);
        const float* xj = x + j * T;
#pragma GCC unroll 8
        for (int i = 0; i < T; ++i) acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(v, _mm256_broadcast_ss(xj + i)));
    }
    __asm__ volatile("" ::: "memory");
}

template <class P, int T>
VELMOR_AVX2 void tokens_grid(const MatvecTokens& m, std::size_t r0) {
    const typename P::Table& table = P::table();
    const char* t = reinterpret_cast<const char*>(&table);
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 256;
    __m256 acc[T];
    for (int i = 0; i < T; ++i) acc[i] = _mm256_set1_ps(-0.0f);
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint8_t* blk = base + P::kBytes * b;
        address_from(blk);
        if (b + kAhead < nb) prefetch_rows<8, P::kBytes>(base, stride, P::kBytes * (b + kAhead));
        const float* xb = m.x + 256 * T * b;
        __m128 d[2];
        if (!block_scales(blk, stride, d)) [[unlikely]] {
            tokens_exact_block<P, T>(blk, stride, xb, acc);
            continue;
        }
        for (int g = 0; g < 8; ++g) {
            typename P::Group grp;
            P::template load<8>(grp, blk, stride, g);
            __m128 db[2][2];
            group_db<P>(table, grp, d, db);
            tokens_group<P, T>(acc, t, grp, db, xb + 32 * T * g);
        }
    }
    for (int i = 0; i < T; ++i) _mm256_storeu_ps(m.out + i * m.out_stride + r0, acc[i]);
}

// ---- IQ4_NL: start +0.0, acc = acc + (x[j] × d) × level[lo_j], then
// acc = acc + (x[j + 16] × d) × level[hi_j], as the one-vector kernel.
template <int T>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void tokens_iq4_nl(const MatvecTokens& m, std::size_t r0) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 32;
    const __m256i levels =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iq4nl_levels().data())));
    const __m256i m0f = _mm256_set1_epi8(0x0F);
    const __m256i top[4] = {top_byte_mask(0), top_byte_mask(1), top_byte_mask(2), top_byte_mask(3)};
    __m256 acc[T];
    for (int i = 0; i < T; ++i) acc[i] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint8_t* g = base + 18 * b;
        if (b + 8 < nb) prefetch_rows<8, 18>(g, stride, 18 * 8);
        alignas(32) __m256i lo[4], hi[4];
        __m256i pl[4], ph[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(g + (i + 4) * stride + 2),
                                                  reinterpret_cast<const __m128i*>(g + i * stride + 2));
            pl[i] = _mm256_shuffle_epi8(levels, _mm256_and_si256(q, m0f));
            ph[i] = _mm256_shuffle_epi8(levels, _mm256_and_si256(_mm256_srli_epi16(q, 4), m0f));
        }
        dword_columns_8x4(pl, lo);
        dword_columns_8x4(ph, hi);
        const __m256 dv = row_halves(g, stride, 0);
        const float* xb = m.x + 32 * T * b;
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const __m256 vl = signed_byte<false>(lo[k], top[j]);
                const __m256 vh = signed_byte<false>(hi[k], top[j]);
                const float* xl = xb + (4 * k + j) * T;
                const float* xh = xb + (16 + 4 * k + j) * T;
#pragma GCC unroll 8
                for (int i = 0; i < T; ++i) {
                    acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_mul_ps(_mm256_broadcast_ss(xl + i), dv), vl));
                    acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_mul_ps(_mm256_broadcast_ss(xh + i), dv), vh));
                }
            }
        }
    }
    for (int i = 0; i < T; ++i) _mm256_storeu_ps(m.out + i * m.out_stride + r0, acc[i]);
}

template <class P>
void grid_dispatch(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) { tokens_grid<P, T>(m, r0); });
}

}  // namespace

void avx2_tokens_iq2_xxs(const MatvecTokens& m, std::size_t r0) { grid_dispatch<Iq2Xxs>(m, r0); }
void avx2_tokens_iq2_xs(const MatvecTokens& m, std::size_t r0) { grid_dispatch<Iq2Xs>(m, r0); }
void avx2_tokens_iq2_s(const MatvecTokens& m, std::size_t r0) { grid_dispatch<Iq2S>(m, r0); }
void avx2_tokens_iq3_s(const MatvecTokens& m, std::size_t r0) { grid_dispatch<Iq3S>(m, r0); }
void avx2_tokens_iq4_nl(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) { tokens_iq4_nl<T>(m, r0); });
}

}  // namespace velmor::qk
