// AVX2 row kernels of the matrix-vector product for the i-quants. The grid
// types (IQ2_XXS, IQ2_XS, IQ2_S, IQ3_S) have no row order of their own: each
// row is the whole-matrix decode dotted from -0.0 in index order, so every
// lane (one row) performs acc = acc + y_k * x[k] for k in order, y_k having
// the decoder's bits (see quant_iquant_avx2.h for how the values are formed).
#include <immintrin.h>

#include <type_traits>

#include "tensor/dequant.h"
#include "tensor/quant_iquant_avx2.h"
#include "tensor/quant_kernels.h"

namespace velmor::qk {

namespace {

using namespace avx2;
using namespace iq;

// Values [0, len) of block rows r0..r0+7 (bytes at blk + r * stride) from the
// decoder, continuing both accumulators in index order: the path of blocks
// with a NaN d and of the last block when the vector ends inside it.
template <class P>
VELMOR_AVX2 void exact_block(const std::uint8_t* blk, std::size_t stride, const float* x, std::size_t len,
                             __m128 (&acc)[2]) {
    alignas(32) float y[8][256];
    for (int r = 0; r < 8; ++r) P::decode(blk + r * stride, y[r]);
    for (std::size_t k = 0; k < len; ++k) {
        const __m128 xk = _mm_set1_ps(x[k]);
        acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(_mm_setr_ps(y[0][k], y[1][k], y[2][k], y[3][k]), xk));
        acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(_mm_setr_ps(y[4][k], y[5][k], y[6][k], y[7][k]), xk));
    }
}

// Run L of rows r0..r0+3: acc = acc + (±G × db) × x[j] for the run's eight
// values in order.
template <class P, int L>
VELMOR_AVX2 __attribute__((always_inline)) inline void quad_step(__m128& acc, const char* t,
                                                                 const typename P::Group& grp, int r0, __m128 db,
                                                                 const float* x) {
    __m128 c[8];
    quad_columns<P, L>(t, grp, r0, c);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(c[j], db), _mm_broadcast_ss(x + j)));
    // Ends the run before the next one's loads start (see run_values).
    __asm__ volatile("" : "+x"(acc));
}

template <class P, int L>
VELMOR_AVX2 __attribute__((always_inline)) inline void run_step(__m128 (&acc)[2], const char* t,
                                                                const typename P::Group& grp,
                                                                const __m128 (&db)[2][2], const float* x) {
    constexpr int half = L / 2;
    quad_step<P, L>(acc[0], t, grp, 0, db[0][half], x + 8 * L);
    quad_step<P, L>(acc[1], t, grp, 4, db[1][half], x + 8 * L);
}

// Eight rows, two add chains of four lanes (8-lane sums would leave one
// chain, and the per-value work is no smaller on 128-bit cores). Instructions
// per eight weights: a run's offsets (IQ2_XXS, IQ2_XS: six integer
// instructions; IQ2_S, IQ3_S: about four, after the group's run words at about
// four), two grid loads and two sign flips (4), the 4x4 transposes (4), per
// value the scale, the broadcast x, the product and the add (8), and each
// group's scales (about 2). Counted (callgrind, rows of 2048): IQ2_XXS 24.6,
// IQ2_XS 26.9, IQ2_S 27.3, IQ3_S 28.6.
template <class P>
VELMOR_AVX2 void rows8_grid(const MatvecRows& m, std::size_t r0, float* out) {
    const typename P::Table& table = P::table();
    const char* t = reinterpret_cast<const char*>(&table);
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.n / 256;
    __m128 acc[2] = {_mm_set1_ps(-0.0f), _mm_set1_ps(-0.0f)};
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint8_t* blk = base + P::kBytes * b;
        address_from(blk);
        if (b + kAhead < nb) prefetch_rows<8, P::kBytes>(base, stride, P::kBytes * (b + kAhead));
        const float* xb = m.x + 256 * b;
        __m128 d[2];
        if (!block_scales(blk, stride, d)) [[unlikely]] {
            exact_block<P>(blk, stride, xb, 256, acc);
            continue;
        }
        for (int g = 0; g < 8; ++g) {
            typename P::Group grp;
            P::template load<8>(grp, blk, stride, g);
            __m128 db[2][2];
            group_db<P>(table, grp, d, db);
            const float* x = xb + 32 * g;
            run_step<P, 0>(acc, t, grp, db, x);
            run_step<P, 1>(acc, t, grp, db, x);
            run_step<P, 2>(acc, t, grp, db, x);
            run_step<P, 3>(acc, t, grp, db, x);
        }
    }
    if (256 * nb < m.n) exact_block<P>(base + P::kBytes * nb, stride, m.x + 256 * nb, m.n - 256 * nb, acc);
    _mm_storeu_ps(out, acc[0]);
    _mm_storeu_ps(out + 4, acc[1]);
}

// ---- IQ4_NL: start +0.0; per block, for j = 0..15: acc = acc + (x[j] × d) ×
// level[lo_j], then acc = acc + (x[j + 16] × d) × level[hi_j]. ----
//
// The sixteen quant bytes of rows r and r + 4 share a register; one byte
// shuffle per nibble half turns them into the signed levels, and an in-lane
// dword transpose puts row i in lane i (levels of values 4k..4k+3 in column
// k). Each value's level is then moved to the top byte of its lane, shifted
// down with its sign and converted. Instructions per eight weights the fixed
// order needs: the byte shuffle, the shift, the conversion, two multiplies
// and an add, half a broadcast (four groups share the two of a value pair),
// and each block's level lookup, transposes and scales (about 3): about 9.5;
// counted 10.0.
template <int NG>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void rows_iq4_nl(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 32;
    const __m256i levels = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iq4nl_levels().data())));
    const __m256i m0f = _mm256_set1_epi8(0x0F);
    const __m256i top0 = top_byte_mask(0), top1 = top_byte_mask(1), top2 = top_byte_mask(2), top3 = top_byte_mask(3);
    __m256 acc[NG];
    for (int j = 0; j < NG; ++j) acc[j] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
        alignas(32) __m256i lo[NG][4], hi[NG][4];
        __m256 dv[NG];
#pragma GCC unroll 4
        for (int j = 0; j < NG; ++j) {
            const std::uint8_t* g = base + 8 * j * stride + 18 * b;
            address_from(g);
            if (b + 8 < nb) prefetch_rows<8, 18>(g, stride, 18 * 8);
            __m256i pl[4], ph[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                const __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(g + (i + 4) * stride + 2),
                                                      reinterpret_cast<const __m128i*>(g + i * stride + 2));
                pl[i] = _mm256_shuffle_epi8(levels, _mm256_and_si256(q, m0f));
                ph[i] = _mm256_shuffle_epi8(levels, _mm256_and_si256(_mm256_srli_epi16(q, 4), m0f));
            }
            dword_columns_8x4(pl, lo[j]);
            dword_columns_8x4(ph, hi[j]);
            dv[j] = row_halves(g, stride, 0);
        }
        const float* xb = m.x + 32 * b;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
#define VELMOR_IQ4NL_POS(I, MASK)                                                                          \
    {                                                                                                      \
        const __m256 xl = _mm256_broadcast_ss(xb + 4 * k + I), xh = _mm256_broadcast_ss(xb + 16 + 4 * k + I); \
        _Pragma("GCC unroll 4") for (int j = 0; j < NG; ++j) {                                               \
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(_mm256_mul_ps(xl, dv[j]), signed_byte<false>(lo[j][k], MASK))); \
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(_mm256_mul_ps(xh, dv[j]), signed_byte<false>(hi[j][k], MASK))); \
        }                                                                                                  \
    }
            VELMOR_IQ4NL_POS(0, top0)
            VELMOR_IQ4NL_POS(1, top1)
            VELMOR_IQ4NL_POS(2, top2)
            VELMOR_IQ4NL_POS(3, top3)
#undef VELMOR_IQ4NL_POS
        }
    }
    for (int j = 0; j < NG; ++j) _mm256_storeu_ps(out + 8 * j, acc[j]);
}

// ---- Block decoders of the batched product: the decoder's values, eight at a
// time (the scale formed as the decoder forms it, each product rounded, then
// the sign flipped).

template <class P>
VELMOR_AVX2 void decode_grid(const std::uint8_t* p, std::size_t blocks, float* y) {
    const typename P::Table& table = P::table();
    const char* t = reinterpret_cast<const char*>(&table);
    const char* signs = t + offsetof(typename P::Table, signs);
    for (std::size_t b = 0; b < blocks; ++b, p += P::kBytes, y += 256) {
        const float d = dq::f16_at(p);
        for (int g = 0; g < 8; ++g) {
            typename P::Group grp;
            P::template load<1>(grp, p, 0, g);
            __m128 db[2];
            for (int h = 0; h < 2; ++h) {
                const float f = table.factor[P::scale(grp, 0, h)];
                db[h] = _mm_set1_ps(P::kIq3 ? d * f : (d * f) * 0.25f);
            }
            float* yg = y + 32 * g;
            const auto run = [&](auto l) VELMOR_AVX2 {
                constexpr int L = decltype(l)::value;
                const RunOffsets o = P::template offsets<L>(grp, 0);
                const __m128 s = db[L / 2];
                const __m128 lo = P::kIq3 ? _mm_mul_ps(load_at(t, o.lo), s)
                                          : _mm_mul_ps(s, load_at(t, o.lo));
                const __m128 hi = P::kIq3 ? _mm_mul_ps(load_at(t, o.hi), s)
                                          : _mm_mul_ps(s, load_at(t, o.hi));
                _mm_storeu_ps(yg + 8 * L, _mm_xor_ps(lo, load_at(signs, o.sign)));
                _mm_storeu_ps(yg + 8 * L + 4, _mm_xor_ps(hi, load_at(signs + 16, o.sign)));
            };
            run(std::integral_constant<int, 0>{});
            run(std::integral_constant<int, 1>{});
            run(std::integral_constant<int, 2>{});
            run(std::integral_constant<int, 3>{});
        }
    }
}

VELMOR_AVX2 void decode_iq4_nl(const std::uint8_t* p, std::size_t blocks, float* y) {
    const __m128i levels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iq4nl_levels().data()));
    const __m128i m0f = _mm_set1_epi8(0x0F);
    for (std::size_t b = 0; b < blocks; ++b, p += 18, y += 32) {
        const __m256 d = _mm256_set1_ps(dq::f16_at(p));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i lv[2] = {_mm_shuffle_epi8(levels, _mm_and_si128(q, m0f)),
                               _mm_shuffle_epi8(levels, _mm_and_si128(_mm_srli_epi16(q, 4), m0f))};
        for (int h = 0; h < 2; ++h) {
            const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lv[h]));
            const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lv[h], 8)));
            _mm256_storeu_ps(y + 16 * h, _mm256_mul_ps(d, a));
            _mm256_storeu_ps(y + 16 * h + 8, _mm256_mul_ps(d, c));
        }
    }
}

}  // namespace

void avx2_rows8_iq2_xxs(const MatvecRows& m, std::size_t r0, float* out) { rows8_grid<Iq2Xxs>(m, r0, out); }
void avx2_rows8_iq2_xs(const MatvecRows& m, std::size_t r0, float* out) { rows8_grid<Iq2Xs>(m, r0, out); }
void avx2_rows8_iq2_s(const MatvecRows& m, std::size_t r0, float* out) { rows8_grid<Iq2S>(m, r0, out); }
void avx2_rows8_iq3_s(const MatvecRows& m, std::size_t r0, float* out) { rows8_grid<Iq3S>(m, r0, out); }
void avx2_rows8_iq4_nl(const MatvecRows& m, std::size_t r0, float* out) { rows_iq4_nl<1>(m, r0, out); }
void avx2_group_iq4_nl(const MatvecRows& m, std::size_t r0, float* out) { rows_iq4_nl<kAvx2WideIq4Nl>(m, r0, out); }

void avx2_decode_iq2_xxs(const std::uint8_t* p, std::size_t blocks, float* y) { decode_grid<Iq2Xxs>(p, blocks, y); }
void avx2_decode_iq2_xs(const std::uint8_t* p, std::size_t blocks, float* y) { decode_grid<Iq2Xs>(p, blocks, y); }
void avx2_decode_iq2_s(const std::uint8_t* p, std::size_t blocks, float* y) { decode_grid<Iq2S>(p, blocks, y); }
void avx2_decode_iq3_s(const std::uint8_t* p, std::size_t blocks, float* y) { decode_grid<Iq3S>(p, blocks, y); }
void avx2_decode_iq4_nl(const std::uint8_t* p, std::size_t blocks, float* y) { decode_iq4_nl(p, blocks, y); }

}  // namespace velmor::qk
