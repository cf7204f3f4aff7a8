// AVX2 builds of the matrix-vector row kernels. Each lane of a 256-bit
// register carries one weight row, so eight rows advance together while every
// row keeps exactly the baseline kernel's operations and order (separate
// multiply and add, never fused). Row data is decoded within the row, then
// 8x8 tiles are transposed so that lane r holds row r's element; the block
// kernels transpose the stored quants as dwords and take each element out
// of its lane with a mask or a byte shuffle.
#include <immintrin.h>

#include <cmath>

#include "core/mapped_file.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"
#include "tensor/quant_avx2_blocks.h"
#include "tensor/simd_transpose.h"

namespace velmor::qk {

namespace {

using namespace avx2;

// v[i] holds 8 consecutive elements k0..k0+7 of row i. Transposes them and
// performs acc = acc + col_k * x[k] for the 8 positions in order.
VELMOR_AVX2 inline __m256 acc_tile(__m256 acc, __m256 (&v)[8], const float* x) {
    transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    for (int i = 0; i < 8; ++i) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[i], _mm256_set1_ps(x[i])));
    return acc;
}

// Finishes elements [k0, n) of each lane's sum with scalar steps, after the
// vector part (the rows are decoded in rowbuf[lane][k], stride `stride`).
VELMOR_AVX2 inline void tail_scalar(__m256 acc, const float* rowbuf, std::size_t stride,
                                    std::size_t k0, std::size_t n, const float* x, float* out) {
    float a[8];
    _mm256_storeu_ps(a, acc);
    for (int r = 0; r < 8; ++r) {
        float s = a[r];
        for (std::size_t k = k0; k < n; ++k) s = s + rowbuf[r * stride + k - k0] * x[k];
        out[r] = s;
    }
}

// The kernels below can carry NG independent groups of 8 rows so that NG add
// chains are in flight at once.

// ---- F32: start -0.0, acc = acc + w_k * x[k]. ----

// `load(row, k)` gives elements k..k+7 of a row as f32 lanes, `load(row, i, 0)`
// element i alone.
template <int NG, class Load>
VELMOR_AVX2 inline void rows_plain(const MatvecRows& m, std::size_t r0, float* out, Load load) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    __m256 acc[NG];
    for (int j = 0; j < NG; ++j) acc[j] = _mm256_set1_ps(-0.0f);
    std::size_t k = 0;
    for (; k + 8 <= m.n; k += 8) {
        for (int j = 0; j < NG; ++j) {
            __m256 v[8];
            for (int r = 0; r < 8; ++r) v[r] = load(base + (8 * j + r) * m.row_bytes, k);
            acc[j] = acc_tile(acc[j], v, m.x + k);
        }
    }
    for (int j = 0; j < NG; ++j) {
        float tail[8 * 8];
        for (int r = 0; r < 8; ++r)
            for (std::size_t i = k; i < m.n; ++i) tail[r * 8 + (i - k)] = load(base + (8 * j + r) * m.row_bytes, i, 0);
        tail_scalar(acc[j], tail, 8, k, m.n, m.x, out + 8 * j);
    }
}

struct LoadF32 {
    VELMOR_AVX2 __m256 operator()(const std::uint8_t* row, std::size_t k) const {
        return _mm256_loadu_ps(reinterpret_cast<const float*>(row + 4 * k));
    }
    float operator()(const std::uint8_t* row, std::size_t i, int) const { return load_le<float>(row + 4 * i); }
};

template <int NG>
VELMOR_AVX2 void rows_f32(const MatvecRows& m, std::size_t r0, float* out) {
    rows_plain<NG>(m, r0, out, LoadF32{});
}

// ---- Q4_K: per group s1, s2 from +0.0 over the nibbles, then the scaled
// combination with the x-only sums. ----
//
// The 32 quant bytes of a group are read as eight dwords per row and the 8x8
// dword tile is transposed, so lane r of column k holds row r's bytes 4k to
// 4k + 3: every nibble is then one shift and one mask away, without a byte
// transpose through memory. The eight partial sums of a block (s1 and s2 of
// four groups) are independent chains, enough to hide the add latency.

// Four positions l..l+3 of one group (the bytes of dword column v): the low
// nibbles continue s1 against x1[0..3], the high nibbles s2 against x1[32..35].
// Scaled: x1 is the prepared vector, and each nibble but the top one is only
// masked in place (q * 2^s against x * 2^-s, the same product); otherwise
// every nibble is shifted down first.
template <bool Scaled>
VELMOR_AVX2 __attribute__((always_inline)) inline void q4k_dword_step(__m256& s1, __m256& s2, __m256i v,
                                                                      const float* x1, __m256i m0f) {
    const float* x2 = x1 + 32;
    const auto nib = [&](int shift) VELMOR_AVX2 {
        if (shift == 28) return _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 28));
        if (Scaled) return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_slli_epi32(m0f, shift)));
        return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, shift), m0f));
    };
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(nib(0), _mm256_broadcast_ss(x1)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(nib(4), _mm256_broadcast_ss(x2)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(nib(8), _mm256_broadcast_ss(x1 + 1)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(nib(12), _mm256_broadcast_ss(x2 + 1)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(nib(16), _mm256_broadcast_ss(x1 + 2)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(nib(20), _mm256_broadcast_ss(x2 + 2)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(nib(24), _mm256_broadcast_ss(x1 + 3)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(nib(28), _mm256_broadcast_ss(x2 + 3)));
}

template <bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void rows8_q4_k(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t nb = m.in / 256;
    const std::size_t stride = m.row_bytes;
    __m256 acc = _mm256_setzero_ps();
    const __m256i m0f = _mm256_set1_epi32(0x0F);
    alignas(32) __m256i cols[4][8];  // [group][dword] of the current block
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint8_t* blk = base + 144 * b;
        if (b + kAheadQ4 < nb) prefetch_rows<8, 144>(base, stride, 144 * (b + kAheadQ4));
        __m256 dsc[8], mmn[8];
        q4k_block_factors(blk, stride, dsc, mmn);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            __m256 v[8];
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(reinterpret_cast<const float*>(blk + r * stride + 16 + 32 * g));
            transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) cols[g][k] = _mm256_castps_si256(v[k]);
        }
        const float* xb = (Scaled ? m.x_pre : m.x) + 256 * b;
        // Two groups at a time: four chains in registers.
        __m256 s1[4], s2[4];
        for (int g = 0; g < 4; g += 2) {
            __m256 a0 = _mm256_setzero_ps(), a1 = a0, c0 = a0, c1 = a0;
            for (int k = 0; k < 8; ++k) {
                q4k_dword_step<Scaled>(a0, c0, cols[g][k], xb + 64 * g + 4 * k, m0f);
                q4k_dword_step<Scaled>(a1, c1, cols[g + 1][k], xb + 64 * g + 64 + 4 * k, m0f);
            }
            s1[g] = a0;
            s2[g] = c0;
            s1[g + 1] = a1;
            s2[g + 1] = c1;
        }
        const float* t = m.xsum32 + 8 * b;
        for (int g = 0; g < 4; ++g) {
            const __m256 p1 = _mm256_sub_ps(_mm256_mul_ps(dsc[2 * g], s1[g]),
                                            _mm256_mul_ps(mmn[2 * g], _mm256_broadcast_ss(t + 2 * g)));
            const __m256 p2 = _mm256_sub_ps(_mm256_mul_ps(dsc[2 * g + 1], s2[g]),
                                            _mm256_mul_ps(mmn[2 * g + 1], _mm256_broadcast_ss(t + 2 * g + 1)));
            acc = _mm256_add_ps(_mm256_add_ps(acc, p1), p2);
        }
    }
    _mm256_storeu_ps(out, acc);
}

// Sixteen rows: two 8-row sets walk each group together, so each broadcast
// of x serves both, and each set keeps its own s1, s2 chains in the order
// above (four chains in flight, as in the 8-row kernel). Instructions per
// eight weights the fixed order needs: one mask or shift, one conversion,
// one multiply and one add per nibble vector, half a broadcast, plus the
// dword transpose (1/2: 8 loads and 24 shuffles per 64 nibble vectors) and
// the block scales, minima and x-only combination of each 8-row block
// (about 230 instructions per 256 vectors: 0.9): about 5.9.
template <bool Scaled>
VELMOR_AVX2 __attribute__((always_inline)) inline void q4k_dword_step2(__m256& s1a, __m256& s2a, __m256& s1b,
                                                                       __m256& s2b, __m256i va, __m256i vb,
                                                                       const float* x1, __m256i m0f) {
    const float* x2 = x1 + 32;
    const auto nib = [&](__m256i v, int shift) VELMOR_AVX2 {
        if (shift == 28) return _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 28));
        if (Scaled) return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_slli_epi32(m0f, shift)));
        return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, shift), m0f));
    };
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256 xa = _mm256_broadcast_ss(x1 + i);
        s1a = _mm256_add_ps(s1a, _mm256_mul_ps(nib(va, 8 * i), xa));
        s1b = _mm256_add_ps(s1b, _mm256_mul_ps(nib(vb, 8 * i), xa));
        const __m256 xb = _mm256_broadcast_ss(x2 + i);
        s2a = _mm256_add_ps(s2a, _mm256_mul_ps(nib(va, 8 * i + 4), xb));
        s2b = _mm256_add_ps(s2b, _mm256_mul_ps(nib(vb, 8 * i + 4), xb));
    }
}

template <bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void rows16_q4_k(const MatvecRows& m, std::size_t r0, std::size_t groups,
                                                   float* out) {
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 256;
    const __m256i m0f = _mm256_set1_epi32(0x0F);
    alignas(32) __m256i cols[2][4][8];  // [row set][group][dword] of the current block
    alignas(32) __m256 dsc[2][8], mmn[2][8];
    for (std::size_t gi = 0; gi < groups; ++gi, r0 += 16, out += 16) {
        const std::uint8_t* base[2] = {m.w + r0 * stride, m.w + (r0 + 8) * stride};
        const std::uint8_t* next = gi + 1 < groups ? base[0] + 16 * stride : nullptr;
        __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        for (std::size_t b = 0; b < nb; ++b) {
#pragma GCC unroll 2
            for (int j = 0; j < 2; ++j) {
                const std::uint8_t* blk = base[j] + 144 * b;
                q4k_block_factors(blk, stride, dsc[j], mmn[j]);
#pragma GCC unroll 4
                for (int g = 0; g < 4; ++g) dword_tile(blk + 16 + 32 * g, stride, cols[j][g]);
            }
            const float* xb = (Scaled ? m.x_pre : m.x) + 256 * b;
            const float* t = m.xsum32 + 8 * b;
            for (int g = 0; g < 4; ++g) {
                // Both prefetches a quarter at a time, spread over the block.
                prefetch_next_group<16 * 144, 4>(next, 16 * stride, b, g);
                if (b + kAheadQ4 < nb)
                    prefetch_rows_loop(base[0] + 4 * g * stride, stride, 4, 144 * (b + kAheadQ4), 144);
                __m256 s1a = _mm256_setzero_ps(), s2a = s1a, s1b = s1a, s2b = s1a;
                for (int k = 0; k < 8; ++k)
                    q4k_dword_step2<Scaled>(s1a, s2a, s1b, s2b, cols[0][g][k], cols[1][g][k], xb + 64 * g + 4 * k,
                                            m0f);
                const __m256 t1 = _mm256_broadcast_ss(t + 2 * g), t2 = _mm256_broadcast_ss(t + 2 * g + 1);
                const __m256 s1[2] = {s1a, s1b}, s2[2] = {s2a, s2b};
#pragma GCC unroll 2
                for (int j = 0; j < 2; ++j) {
                    const __m256 p1 =
                        _mm256_sub_ps(_mm256_mul_ps(dsc[j][2 * g], s1[j]), _mm256_mul_ps(mmn[j][2 * g], t1));
                    const __m256 p2 =
                        _mm256_sub_ps(_mm256_mul_ps(dsc[j][2 * g + 1], s2[j]), _mm256_mul_ps(mmn[j][2 * g + 1], t2));
                    acc[j] = _mm256_add_ps(_mm256_add_ps(acc[j], p1), p2);
                }
            }
        }
        _mm256_storeu_ps(out, acc[0]);
        _mm256_storeu_ps(out + 8, acc[1]);
    }
}

// ---- Q6_K: start +0.0, acc = acc + x[k] * v_k, v_k = (d*sc)*(q-32). ----
//
// The ql and qh bytes of a half block are read as dwords and transposed
// 8x8 per row group, so lane r holds row r's bytes; the quants of four
// positions are assembled per dword, and each position's byte is moved to
// the top of its lane by one byte shuffle. Scaled: the lane then holds the
// integer (q - 32) * 2^24, whose product with d*sc is 2^24 times the decoded
// value (exactly: no overflow, and the decoded value is zero or normal), and
// the prepared vector holds x * 2^-24, so each product x * v_k is the same
// real number and rounds the same. Otherwise the byte is shifted back down.
// Instructions per eight weights the fixed order needs: a byte shuffle, a
// conversion, two multiplies and an add, half a broadcast (two groups share
// it), the quants' assembly (mask, shift, or and subtract per four vectors:
// about 1.25), three dword transposes per half block (0.75) and the block
// scales (0.5): about 7.8.

template <int NG, bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void rows_q6_k(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out) {
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 256;
    const __m256i m0f = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30), c32 = _mm256_set1_epi8(32);
    const __m256i top0 = top_byte_mask(0), top1 = top_byte_mask(1), top2 = top_byte_mask(2), top3 = top_byte_mask(3);
    alignas(32) __m256i t[NG][3][8];  // [row group][ql 0..31, ql 32..63, qh][dword]
    alignas(32) __m256 dsc[NG][16];
    const float* xs = Scaled ? m.x_pre : m.x;
    for (std::size_t gi = 0; gi < groups; ++gi, r0 += 8 * NG, out += 8 * NG) {
        const std::uint8_t* base = m.w + r0 * stride;
        const std::uint8_t* next = gi + 1 < groups ? base + 8 * NG * stride : nullptr;
        __m256 acc[NG];
        for (int j = 0; j < NG; ++j) acc[j] = _mm256_setzero_ps();
        for (std::size_t b = 0; b < nb; ++b) {
            if (b + kAhead < nb) prefetch_rows<8 * NG, 210>(base, stride, 210 * (b + kAhead));
#pragma GCC unroll 4
            for (int j = 0; j < NG; ++j) q6k_block_factors(base + 8 * j * stride + 210 * b, stride, dsc[j]);
            for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 4
                for (int j = 0; j < NG; ++j) {
                    const std::uint8_t* blk = base + 8 * j * stride + 210 * b;
                    dword_tile(blk + 64 * h, stride, t[j][0]);
                    dword_tile(blk + 64 * h + 32, stride, t[j][1]);
                    dword_tile(blk + 128 + 32 * h, stride, t[j][2]);
                }
#pragma GCC unroll 4
                for (int c = 0; c < 4; ++c) {
                    prefetch_next_group<8 * NG * 210, 8>(next, 8 * NG * stride, b, 4 * h + c);
                    const float* xc = xs + 256 * b + 128 * h + 32 * c;
                    _Pragma("GCC unroll 8") for (int k = 0; k < 8; ++k) {
                        __m256i q[NG];
                        __m256 sc[NG];
#pragma GCC unroll 4
                        for (int j = 0; j < NG; ++j) {
                            // Quarter c: low (c = 0, 1) or high (c = 2, 3) nibbles of
                            // ql (first or second 32 bytes by c % 2) and qh bits 2c, 2c + 1.
                            const __m256i ql = t[j][c & 1][k];
                            const __m256i qh = t[j][2][k];
                            const __m256i lo = (c & 2) ? _mm256_and_si256(_mm256_srli_epi16(ql, 4), m0f)
                                                       : _mm256_and_si256(ql, m0f);
                            const __m256i hi = c == 0   ? _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30)
                                               : c == 1 ? _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30)
                                               : c == 2 ? _mm256_and_si256(qh, m30)
                                                        : _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30);
                            q[j] = _mm256_sub_epi8(_mm256_or_si256(lo, hi), c32);
                            sc[j] = dsc[j][8 * h + 2 * c + (k >> 2)];
                        }
                        const float* xk = xc + 4 * k;
#define VELMOR_Q6K_POS(JB, MASK)                                                         \
    _Pragma("GCC unroll 4") for (int j = 0; j < NG; ++j) {                                       \
        const __m256 v = _mm256_mul_ps(sc[j], signed_byte<Scaled>(q[j], MASK));                  \
        acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(_mm256_broadcast_ss(xk + JB), v));          \
    }
                        VELMOR_Q6K_POS(0, top0)
                        VELMOR_Q6K_POS(1, top1)
                        VELMOR_Q6K_POS(2, top2)
                        VELMOR_Q6K_POS(3, top3)
#undef VELMOR_Q6K_POS
                    }
                }
            }
        }
        for (int j = 0; j < NG; ++j) _mm256_storeu_ps(out + 8 * j, acc[j]);
    }
}

// ---- Q8_0 (generic path): start -0.0, w = q * d decoded per block. ----
// The quants of 8 rows are read as dwords and transposed in registers; each
// position's byte goes to the top of its lane (scaled: (q * 2^24) * d is
// exactly 2^24 times the decoded q * d, which is exact itself, against
// x * 2^-24). Several 8-row groups keep independent add chains in flight.
// Instructions per eight weights the fixed order needs: a byte shuffle, a
// conversion, two multiplies and an add, a quarter of a broadcast (four
// groups share it), the dword transpose (8 loads and 24 shuffles per 32
// vectors: 1) and each group's block scales and prefetch (about 0.7): about 7.
template <int NG, bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void rows_q8_0(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out) {
    const std::size_t stride = m.row_bytes;
    const std::size_t full_blocks = m.n / 32;
    const __m256i top0 = top_byte_mask(0), top1 = top_byte_mask(1), top2 = top_byte_mask(2), top3 = top_byte_mask(3);
    const float* xs = Scaled ? m.x_pre : m.x;
    for (std::size_t gi = 0; gi < groups; ++gi, r0 += 8 * NG, out += 8 * NG) {
        const std::uint8_t* base = m.w + r0 * stride;
        const std::uint8_t* next = gi + 1 < groups ? base + 8 * NG * stride : nullptr;
        __m256 acc[NG];
        for (int j = 0; j < NG; ++j) acc[j] = _mm256_set1_ps(-0.0f);
        for (std::size_t b = 0; b < full_blocks; ++b) {
            alignas(32) __m256i t[NG][8];
            __m256 dv[NG];
#pragma GCC unroll 4
            for (int j = 0; j < NG; ++j) {
                const std::uint8_t* g = base + 8 * j * stride + 34 * b;
                address_from(g);
                if (b + kAheadQ8 < full_blocks) prefetch_rows<8, 34>(g, stride, 34 * kAheadQ8);
                dword_tile(g + 2, stride, t[j]);
                dv[j] = row_halves(g, stride, 0);
            }
            const float* xb = xs + 32 * b;
            _Pragma("GCC unroll 8") for (int k = 0; k < 8; ++k) {
                if (k % 4 == 0) prefetch_next_group<8 * NG * 34, 2>(next, 8 * NG * stride, b, k / 4);
                const float* xk = xb + 4 * k;
#define VELMOR_Q8_POS(JB, MASK)                                                                     \
    _Pragma("GCC unroll 4") for (int j = 0; j < NG; ++j) {                                          \
        const __m256 w = _mm256_mul_ps(signed_byte<Scaled>(t[j][k], MASK), dv[j]);                  \
        acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(w, _mm256_broadcast_ss(xk + JB)));            \
    }
                VELMOR_Q8_POS(0, top0)
                VELMOR_Q8_POS(1, top1)
                VELMOR_Q8_POS(2, top2)
                VELMOR_Q8_POS(3, top3)
#undef VELMOR_Q8_POS
            }
        }
        const std::size_t k0 = full_blocks * 32;
        for (int j = 0; j < NG; ++j) {
            float tail[8 * 32];
            if (k0 < m.n)
                for (int r = 0; r < 8; ++r)
                    dq::decode_q8_0(base + (8 * j + r) * stride + 34 * full_blocks, tail + 32 * r);
            tail_scalar(acc[j], tail, 32, k0, m.n, m.x, out + 8 * j);
        }
    }
}

}  // namespace

bool q4k_prepare_x(const float* x, std::size_t n, float* xq) {
    float scale[64];
    for (int l = 0; l < 32; ++l) {
        scale[l] = std::ldexp(1.0f, -8 * (l % 4));
        scale[32 + l] = l % 4 == 3 ? 1.0f : std::ldexp(1.0f, -8 * (l % 4) - 4);
    }
    const float tiny = std::ldexp(1.0f, -102);
    bool exact = true;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        exact &= !(a < tiny && a != 0.0f);
        xq[i] = x[i] * scale[i % 64];
    }
    return exact;
}

bool prepare_x_scaled24(const float* x, std::size_t n, float* xs) {
    const float scale = std::ldexp(1.0f, -24);
    const float tiny = std::ldexp(1.0f, -102);
    bool exact = true;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        exact &= !(a < tiny && a != 0.0f);
        xs[i] = x[i] * scale;
    }
    return exact;
}

// Entry points of the type table (tensor/type_traits.cpp). The kernels that
// read a prepared x take it when the preparation was exact.
void avx2_rows8_f32(const MatvecRows& m, std::size_t r0, float* out) { rows_f32<1>(m, r0, out); }
void avx2_rows8_q8_0(const MatvecRows& m, std::size_t r0, float* out) {
    m.x_pre ? rows_q8_0<1, true>(m, r0, 1, out) : rows_q8_0<1, false>(m, r0, 1, out);
}
void avx2_group_q8_0(const MatvecRows& m, std::size_t r0, float* out) { avx2_groups_q8_0(m, r0, 1, out); }
void avx2_groups_q8_0(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out) {
    m.x_pre ? rows_q8_0<kAvx2WideQ8, true>(m, r0, groups, out) : rows_q8_0<kAvx2WideQ8, false>(m, r0, groups, out);
}
void avx2_rows8_q6_k(const MatvecRows& m, std::size_t r0, float* out) {
    m.x_pre ? rows_q6_k<1, true>(m, r0, 1, out) : rows_q6_k<1, false>(m, r0, 1, out);
}
void avx2_group_q6_k(const MatvecRows& m, std::size_t r0, float* out) { avx2_groups_q6_k(m, r0, 1, out); }
void avx2_groups_q6_k(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out) {
    m.x_pre ? rows_q6_k<kAvx2WideQ6, true>(m, r0, groups, out) : rows_q6_k<kAvx2WideQ6, false>(m, r0, groups, out);
}
void avx2_rows8_q4_k(const MatvecRows& m, std::size_t r0, float* out) {
    m.x_pre ? rows8_q4_k<true>(m, r0, out) : rows8_q4_k<false>(m, r0, out);
}
void avx2_group_q4_k(const MatvecRows& m, std::size_t r0, float* out) { avx2_groups_q4_k(m, r0, 1, out); }
void avx2_groups_q4_k(const MatvecRows& m, std::size_t r0, std::size_t groups, float* out) {
    m.x_pre ? rows16_q4_k<true>(m, r0, groups, out) : rows16_q4_k<false>(m, r0, groups, out);
}

}  // namespace velmor::qk
