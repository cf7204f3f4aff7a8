// AVX2 builds of quant_matmul's inner step and of the 8-bit kernels' exact
// integer dot products. Lanes carry independent weight rows; every lane
// keeps the baseline's operations and order (no fused multiply-add).
#include <immintrin.h>

#include <cstring>

#include "core/half.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"

// Lets single functions use AVX2, FMA and F16C instructions through a GCC/Clang target attribute.
#define VELMOR_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace velmor::qk {

namespace {

// Lane masks of a tile with `lanes` live outputs: m[0] for outputs 0..7, m[1]
// for 8..15.
struct TileMask {
    // True when all 16 lanes are live, so plain unmasked loads and stores are used.
    bool full;
    __m256i m[2];
};

VELMOR_AVX2 inline TileMask tile_mask(std::size_t lanes) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int n = static_cast<int>(lanes);
    // Lane i of m[0] is set when i < lanes, and lane i of m[1] when i < lanes - 8. For example,
    // lanes = 11 sets all of m[0] and lanes 0 .. 2 of m[1]. With lanes below 8, m[1] is empty.
    return {lanes == 16, {_mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx), _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8), idx)}};
}

// Dead lanes are neither read nor written: a partial tile may end at the end
// of the result.
VELMOR_AVX2 inline __m256 load_half(const float* p, const TileMask& t, int h) {
    return t.full ? _mm256_loadu_ps(p + 8 * h) : _mm256_maskload_ps(p + 8 * h, t.m[h]);
}

VELMOR_AVX2 inline void store_half(float* p, const TileMask& t, int h, __m256 v) {
    if (t.full)
        _mm256_storeu_ps(p + 8 * h, v);
    else
        _mm256_maskstore_ps(p + 8 * h, t.m[h], v);
}

// One activation row against the tile, two sums of eight outputs.
VELMOR_AVX2 void tile16_row(const float* wt, std::size_t len, const float* a, float* d, const TileMask& t,
                            TileMode mode) {
    // Fresh starts from zero, Continue resumes the stored values, and AddTo adds the stored values
    // only after the sum is complete.
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    if (mode == TileMode::Continue) {
        s0 = load_half(d, t, 0);
        s1 = load_half(d, t, 1);
    }
    for (std::size_t k = 0; k < len; ++k) {
        const __m256 b = _mm256_set1_ps(a[k]);
        // The multiply and the add stay separate, not fused, to match the scalar s = s + a*w.
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(b, _mm256_loadu_ps(wt + 16 * k)));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(b, _mm256_loadu_ps(wt + 16 * k + 8)));
    }
    if (mode == TileMode::AddTo) {
        s0 = _mm256_add_ps(s0, load_half(d, t, 0));
        s1 = _mm256_add_ps(s1, load_half(d, t, 1));
    }
    store_half(d, t, 0, s0);
    store_half(d, t, 1, s1);
}

}  // namespace

VELMOR_AVX2 void avx2_matmul_tile16(const float* wt, std::size_t len, const float* a, std::size_t a_stride,
                                    std::size_t rows, float* dst, std::size_t dst_stride, std::size_t lanes,
                                    TileMode mode) {
    // The mask is built once per call, and every row reuses it.
    const TileMask t = tile_mask(lanes);
    std::size_t r = 0;
    // Four activation rows by sixteen outputs: two weight loads and four
    // broadcasts serve sixteen multiplies and sixteen adds, and the eight
    // independent sums hide the add latency.
    for (; r + 4 <= rows; r += 4) {
        // Four activation rows and their four result rows, each stride apart.
        const float* a0 = a + r * a_stride;
        const float* a1 = a0 + a_stride;
        const float* a2 = a1 + a_stride;
        const float* a3 = a2 + a_stride;
        float* d0 = dst + r * dst_stride;
        float* d1 = d0 + dst_stride;
        float* d2 = d1 + dst_stride;
        float* d3 = d2 + dst_stride;
        __m256 s00 = _mm256_setzero_ps(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00,
               s31 = s00;
        if (mode == TileMode::Continue) {
            s00 = load_half(d0, t, 0), s01 = load_half(d0, t, 1);
            s10 = load_half(d1, t, 0), s11 = load_half(d1, t, 1);
            s20 = load_half(d2, t, 0), s21 = load_half(d2, t, 1);
            s30 = load_half(d3, t, 0), s31 = load_half(d3, t, 1);
        }
// Both weight halves of step k are loaded once and shared by the four broadcast rows.
#define VELMOR_TILE_STEP(k)                                                                              \
    {                                                                                                    \
        const __m256 w0 = _mm256_loadu_ps(wt + 16 * (k)), w1 = _mm256_loadu_ps(wt + 16 * (k) + 8);      \
        __m256 b = _mm256_set1_ps(a0[k]);                                                                \
        s00 = _mm256_add_ps(s00, _mm256_mul_ps(b, w0));                                                  \
        s01 = _mm256_add_ps(s01, _mm256_mul_ps(b, w1));                                                  \
        b = _mm256_set1_ps(a1[k]);                                                                       \
        s10 = _mm256_add_ps(s10, _mm256_mul_ps(b, w0));                                                  \
        s11 = _mm256_add_ps(s11, _mm256_mul_ps(b, w1));                                                  \
        b = _mm256_set1_ps(a2[k]);                                                                       \
        s20 = _mm256_add_ps(s20, _mm256_mul_ps(b, w0));                                                  \
        s21 = _mm256_add_ps(s21, _mm256_mul_ps(b, w1));                                                  \
        b = _mm256_set1_ps(a3[k]);                                                                       \
        s30 = _mm256_add_ps(s30, _mm256_mul_ps(b, w0));                                                  \
        s31 = _mm256_add_ps(s31, _mm256_mul_ps(b, w1));                                                  \
    }
        // Two steps per pass: the loop's own instructions would otherwise
        // take issue slots from the multiplies and adds.
        std::size_t k = 0;
        for (; k + 2 <= len; k += 2) {
            VELMOR_TILE_STEP(k)
            VELMOR_TILE_STEP(k + 1)
        }
        // The odd last element of an odd len.
        if (k < len) VELMOR_TILE_STEP(k)
#undef VELMOR_TILE_STEP
        if (mode == TileMode::AddTo) {
            s00 = _mm256_add_ps(s00, load_half(d0, t, 0)), s01 = _mm256_add_ps(s01, load_half(d0, t, 1));
            s10 = _mm256_add_ps(s10, load_half(d1, t, 0)), s11 = _mm256_add_ps(s11, load_half(d1, t, 1));
            s20 = _mm256_add_ps(s20, load_half(d2, t, 0)), s21 = _mm256_add_ps(s21, load_half(d2, t, 1));
            s30 = _mm256_add_ps(s30, load_half(d3, t, 0)), s31 = _mm256_add_ps(s31, load_half(d3, t, 1));
        }
        store_half(d0, t, 0, s00), store_half(d0, t, 1, s01);
        store_half(d1, t, 0, s10), store_half(d1, t, 1, s11);
        store_half(d2, t, 0, s20), store_half(d2, t, 1, s21);
        store_half(d3, t, 0, s30), store_half(d3, t, 1, s31);
    }
    // The remaining 0 to 3 rows use the same per-lane order, so a row's result does not depend on
    // its position in a group of four.
    for (; r < rows; ++r) tile16_row(wt, len, a + r * a_stride, dst + r * dst_stride, t, mode);
}

}  // namespace velmor::qk

namespace velmor::qk {

namespace {

// Lane i of the result = sum of the eight int32 lanes of v_i.
VELMOR_AVX2 inline __m256i hsum8x8(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i v4, __m256i v5,
                                   __m256i v6, __m256i v7) {
    // hadd adds neighbouring pairs within each 128-bit half. After two rounds, e holds the
    // half-sums of v0 .. v3 and f those of v4 .. v7, low halves and high halves apart.
    const __m256i a = _mm256_hadd_epi32(v0, v1), b = _mm256_hadd_epi32(v2, v3);
    const __m256i c = _mm256_hadd_epi32(v4, v5), d = _mm256_hadd_epi32(v6, v7);
    const __m256i e = _mm256_hadd_epi32(a, b), f = _mm256_hadd_epi32(c, d);
    // Pairing the low halves with the high halves adds each vector's two half-sums into its lane.
    return _mm256_add_epi32(_mm256_permute2x128_si256(e, f, 0x20), _mm256_permute2x128_si256(e, f, 0x31));
}

// sc-weighted sum of the products of 32 raw Q6_K quants (q + 32) with 32
// activation quants b, in 8 int32 lanes: (q + 32) * b - 32 * b per byte pair
// is exact in 16 bits, and the pair sums times the scale exact in 32 bits.
VELMOR_AVX2 inline __m256i q6_dot(__m256i wq, __m256i b, __m256i c32, __m256i scv) {
    // maddubs takes an unsigned byte times a signed byte and adds pairs into int16. Here |(q+32)*b
    // pair| <= 2 * 63 * 128 = 16128 and |32*b pair| <= 8192, so nothing saturates.
    return _mm256_madd_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(wq, b), _mm256_maddubs_epi16(c32, b)), scv);
}

// Per-lane split bookkeeping shared by both kernels.
struct Lanes {
    const std::int8_t* blk[8];  // each lane's first Q8 block of the row
    __m256i split;              // split position per lane, -1 for none
    std::size_t count;          // live lanes
};

VELMOR_AVX2 inline Lanes lanes_of(const Int8Column& c, std::size_t r0, std::size_t per_row) {
    Lanes l;
    // A final group may have fewer than eight rows.
    l.count = c.rows - r0 < 8 ? c.rows - r0 : 8;
    alignas(32) std::int32_t s[8];
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t r = r0 + (i < l.count ? i : l.count - 1);  // dead lanes repeat the last row
        // Byte address of row r's first Q8 block.
        l.blk[i] = c.q8 + r * per_row * c.q8_stride;
        s[i] = static_cast<std::int32_t>(c.split[r]);
    }
    // The alignas(32) on s allows the aligned load.
    l.split = _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
    return l;
}

VELMOR_AVX2 inline void store_lanes(const Int8Column& c, std::size_t r0, const Lanes& l, __m256 first, __m256 acc) {
    // Lanes with a split, meaning split > -1, return first + acc, as the scalar kernels do.
    const __m256 has = _mm256_castsi256_ps(_mm256_cmpgt_epi32(l.split, _mm256_set1_epi32(-1)));
    const __m256 res = _mm256_blendv_ps(acc, _mm256_add_ps(first, acc), has);
    alignas(32) float out[8];
    _mm256_store_ps(out, res);
    // Only live lanes are written, so the repeated dead lanes never reach the result.
    for (std::size_t i = 0; i < l.count; ++i) c.dst[(r0 + i) * c.dst_stride] = out[i];
}

}  // namespace

// Each lane carries one activation row through q4k_element's exact sequence of operations, eight
// rows per pass, for one weight row.
VELMOR_AVX2 void avx2_q4k_column(const Int8Column& c, const float* dsc, const float* mneg) {
    const std::size_t per_row = c.nb * 8;  // Q8 blocks per activation row
    const __m256i m0f = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
    for (std::size_t r0 = 0; r0 < c.rows; r0 += 8) {
        const Lanes l = lanes_of(c, r0, per_row);
        // Offset of this group in the regrouped layout of scale_t and sum_t from int8_matmul.
        const float* st = c.scale_t + (r0 / 8) * per_row * 8;
        const float* su = c.sum_t + (r0 / 8) * per_row * 8;
        __m256 acc = _mm256_setzero_ps(), first = _mm256_setzero_ps();
        for (std::size_t j = 0; j < c.nb; ++j) {
            // Lanes whose split equals j park their sum in first and restart from zero. Lanes at
            // -1 never match.
            const __m256 at = _mm256_castsi256_ps(_mm256_cmpeq_epi32(l.split, _mm256_set1_epi32(static_cast<int>(j))));
            first = _mm256_blendv_ps(first, acc, at);
            acc = _mm256_blendv_ps(acc, _mm256_setzero_ps(), at);
            const std::uint8_t* qs = c.row + 144 * j + 16;
            for (int t = 0; t < 8; ++t) {
                const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * (t / 2)));
                // Even sub-blocks take the low nibbles and odd ones the high nibbles of the same
                // 32 bytes. The 16-bit shift pulls in bits from the neighbouring byte, and the
                // mask clears them.
                const __m256i w = t % 2 == 0 ? _mm256_and_si256(bytes, m0f)
                                             : _mm256_and_si256(_mm256_srli_epi16(bytes, 4), m0f);
                const std::size_t sb = 8 * j + t;
                // Byte offset of sub-block sb within a row's Q8 blocks.
                const std::size_t off = sb * c.q8_stride;
// The nibble pair sums stay within 2 * 15 * 128 = 3840, so maddubs cannot saturate. madd with ones
// widens them into eight int32 partial sums, which hsum8x8 totals into one dot product per lane.
#define VELMOR_DOT(i) \
    _mm256_madd_epi16(_mm256_maddubs_epi16(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.blk[i] + off))), ones)
                const __m256 sumi = _mm256_cvtepi32_ps(hsum8x8(VELMOR_DOT(0), VELMOR_DOT(1), VELMOR_DOT(2), VELMOR_DOT(3),
                                                               VELMOR_DOT(4), VELMOR_DOT(5), VELMOR_DOT(6), VELMOR_DOT(7)));
#undef VELMOR_DOT
                // As in the scalar code, dsc * quant_scale is rounded first, then two fused
                // multiply-adds follow in the same order.
                const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(dsc[sb]), _mm256_loadu_ps(st + 8 * sb));
                acc = _mm256_fmadd_ps(scale, sumi, acc);
                acc = _mm256_fmadd_ps(_mm256_set1_ps(mneg[sb]), _mm256_loadu_ps(su + 8 * sb), acc);
            }
        }
        store_lanes(c, r0, l, first, acc);
    }
}

// Same per-lane layout as the Q4_K column kernel, following q6k_element's order. Q6_K has no min
// term, so sum_t is unused.
VELMOR_AVX2 void avx2_q6k_column(const Int8Column& c, const std::uint8_t* qu) {
    const std::size_t per_row = c.nb * 8;
    const __m256i c32 = _mm256_set1_epi8(32);
    for (std::size_t r0 = 0; r0 < c.rows; r0 += 8) {
        const Lanes l = lanes_of(c, r0, per_row);
        const float* st = c.scale_t + (r0 / 8) * per_row * 8;
        __m256 acc = _mm256_setzero_ps(), first = _mm256_setzero_ps();
        for (std::size_t j = 0; j < c.nb; ++j) {
            const __m256 at = _mm256_castsi256_ps(_mm256_cmpeq_epi32(l.split, _mm256_set1_epi32(static_cast<int>(j))));
            first = _mm256_blendv_ps(first, acc, at);
            acc = _mm256_blendv_ps(acc, _mm256_setzero_ps(), at);
            const std::uint8_t* blk = c.row + 210 * j;
            std::uint16_t dbits;
            std::memcpy(&dbits, blk + 208, 2);
            const __m256 d = _mm256_set1_ps(half_to_f32(dbits));
            for (int h = 0; h < 2; ++h) {
                __m256 u = _mm256_setzero_ps();
                for (int k = 4 * h; k < 4 * h + 4; ++k) {
                    // Raw quants of sub-block k, in the range 0 .. 63.
                    const __m256i wq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qu + 256 * j + 32 * k));
                    const std::int16_t s0 = static_cast<std::int8_t>(blk[192 + 2 * k]);
                    const std::int16_t s1 = static_cast<std::int8_t>(blk[193 + 2 * k]);
                    // maddubs puts bytes 0 .. 15 into int16 lanes 0 .. 7 and bytes 16 .. 31 into
                    // lanes 8 .. 15. So s0 scales the first 16 values and s1 the rest, as sc(2k)
                    // and sc(2k+1) do in the scalar code.
                    const __m256i scv = _mm256_setr_epi16(s0, s0, s0, s0, s0, s0, s0, s0, s1, s1, s1, s1, s1, s1, s1, s1);
                    const std::size_t sb = 8 * j + k;
                    const std::size_t off = sb * c.q8_stride;
                    // (q + 32) * b - 32 * b per byte pair: exact in 16 bits.
#define VELMOR_DOT(i) q6_dot(wq, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.blk[i] + off)), c32, scv)
                    const __m256 sumi = _mm256_cvtepi32_ps(hsum8x8(VELMOR_DOT(0), VELMOR_DOT(1), VELMOR_DOT(2), VELMOR_DOT(3),
                                                                   VELMOR_DOT(4), VELMOR_DOT(5), VELMOR_DOT(6), VELMOR_DOT(7)));
#undef VELMOR_DOT
                    // u gathers the sub-blocks of a half, and d is applied once per half, matching
                    // q6k_element.
                    u = _mm256_fmadd_ps(_mm256_loadu_ps(st + 8 * sb), sumi, u);
                }
                acc = _mm256_fmadd_ps(d, u, acc);
            }
        }
        store_lanes(c, r0, l, first, acc);
    }
}

}  // namespace velmor::qk

namespace velmor::qk {

// Turns eight rows of len floats, stored rows[i*len + k], into wt[stride*k + i]: each k gets eight
// consecutive lanes. Whole 8x8 blocks go through unpack, shuffle and 128-bit permute. Any
// remaining columns are copied one by one.
VELMOR_AVX2 void avx2_transpose_rows8(const float* rows, std::size_t len, float* wt, std::size_t stride) {
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        __m256 v[8];
        for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(rows + i * len + k);
        const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
        const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
        const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
        const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        float* o = wt + stride * k;
        _mm256_storeu_ps(o + 0 * stride, _mm256_permute2f128_ps(u0, u4, 0x20));
        _mm256_storeu_ps(o + 1 * stride, _mm256_permute2f128_ps(u1, u5, 0x20));
        _mm256_storeu_ps(o + 2 * stride, _mm256_permute2f128_ps(u2, u6, 0x20));
        _mm256_storeu_ps(o + 3 * stride, _mm256_permute2f128_ps(u3, u7, 0x20));
        _mm256_storeu_ps(o + 4 * stride, _mm256_permute2f128_ps(u0, u4, 0x31));
        _mm256_storeu_ps(o + 5 * stride, _mm256_permute2f128_ps(u1, u5, 0x31));
        _mm256_storeu_ps(o + 6 * stride, _mm256_permute2f128_ps(u2, u6, 0x31));
        _mm256_storeu_ps(o + 7 * stride, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
    for (; k < len; ++k)
        for (int i = 0; i < 8; ++i) wt[stride * k + i] = rows[i * len + k];
}

}  // namespace velmor::qk

namespace velmor::qk {

VELMOR_AVX2 void avx2_q6k_raw(const std::uint8_t* blk, std::uint8_t* qu) {
    const __m256i m0f = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30);
    for (int h = 0; h < 2; ++h) {
        const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h));
        const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h + 32));
        const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h));
        __m256i* o = reinterpret_cast<__m256i*>(qu + 128 * h);
        // Each 32-byte store holds one 32-value group g of the half. Its low nibble comes from ql0
        // or ql1, and bits (2g, 2g+1) of qh move to bits 4 and 5. The result equals q6k_quants'
        // value plus 32.
        _mm256_storeu_si256(o, _mm256_or_si256(_mm256_and_si256(ql0, m0f), _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30)));
        _mm256_storeu_si256(o + 1, _mm256_or_si256(_mm256_and_si256(ql1, m0f), _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30)));
        _mm256_storeu_si256(o + 2, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m0f), _mm256_and_si256(qh, m30)));
        _mm256_storeu_si256(o + 3, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m0f),
                                                   _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30)));
    }
}

}  // namespace velmor::qk

namespace velmor::qk {

// Block decoders with the scalar decoders' arithmetic: y = (d*sc)*q - dmin*m
// (Q4_K) and y = (d*sc)*(q - 32) (Q6_K), one f32 operation each, in order.
VELMOR_AVX2 void avx2_decode_q4_k(const std::uint8_t* blk, float* y) {
    // The first four bytes hold the f16 d and then the f16 dmin.
    std::uint16_t hb[2];
    std::memcpy(hb, blk, 4);
    const float d = half_to_f32(hb[0]), dmin = half_to_f32(hb[1]);
    const std::uint8_t* s = blk + 4;
    const __m256i m0f = _mm256_set1_epi8(0x0F);
    // Group g covers 64 values: the low nibbles are sub-block 2g and the high nibbles sub-block
    // 2g+1.
    for (int g = 0; g < 4; ++g) {
        float f[4];
        for (int part = 0; part < 2; ++part) {
            const int k = 2 * g + part;
            int sc, mn;
            dq::scale_min_k4(k, s, sc, mn);
            f[2 * part] = d * static_cast<float>(sc);
            f[2 * part + 1] = dmin * static_cast<float>(mn);
        }
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16 + 32 * g));
        const __m256i nib[2] = {_mm256_and_si256(q, m0f), _mm256_and_si256(_mm256_srli_epi16(q, 4), m0f)};
        for (int part = 0; part < 2; ++part) {
            const __m256 dv = _mm256_set1_ps(f[2 * part]), mv = _mm256_set1_ps(f[2 * part + 1]);
            const __m128i lo = _mm256_castsi256_si128(nib[part]), hi = _mm256_extracti128_si256(nib[part], 1);
            // Each part holds 8 bytes, which widen to 8 int32 values. Four parts give the
            // sub-block's 32 values at y + 64g + 32*part + 8i.
            const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
            for (int i = 0; i < 4; ++i) {
                const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(parts[i]));
                // The multiply and subtract are separate operations, not a fused multiply-add.
                _mm256_storeu_ps(y + 64 * g + 32 * part + 8 * i, _mm256_sub_ps(_mm256_mul_ps(dv, v), mv));
            }
        }
    }
}

VELMOR_AVX2 void avx2_decode_q6_k(const std::uint8_t* blk, float* y) {
    alignas(32) std::uint8_t raw[256];
    // Raw quants in value order, each q + 32. The 32 is taken off in integer arithmetic before the
    // conversion.
    avx2_q6k_raw(blk, raw);
    std::uint16_t hb;
    std::memcpy(&hb, blk + 208, 2);
    const float d = half_to_f32(hb);
    const __m256i c32 = _mm256_set1_epi32(32);
    for (int v0 = 0; v0 < 256; v0 += 8) {
        // Value v uses scale (v / 16): the scales follow the value order.
        const float dsc = d * static_cast<float>(static_cast<std::int8_t>(blk[192 + v0 / 16]));
        const __m256i q = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + v0))), c32);
        _mm256_storeu_ps(y + v0, _mm256_mul_ps(_mm256_set1_ps(dsc), _mm256_cvtepi32_ps(q)));
    }
}

}  // namespace velmor::qk

namespace velmor::qk {

VELMOR_AVX2 void avx2_decode_q8_0(const std::uint8_t* p, std::size_t blocks, float* y) {
    // Each 34-byte block is an f16 scale followed by 32 signed quants, giving y = q * d.
    for (std::size_t b = 0; b < blocks; ++b, p += 34, y += 32) {
        std::uint16_t hb;
        std::memcpy(&hb, p, 2);
        const __m256 d = _mm256_set1_ps(half_to_f32(hb));
        for (int i = 0; i < 4; ++i) {
            const __m256i q = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 + 8 * i)));
            _mm256_storeu_ps(y + 8 * i, _mm256_mul_ps(_mm256_cvtepi32_ps(q), d));
        }
    }
}

}  // namespace velmor::qk
