// AVX2 row kernels of the matrix-vector products for Q5_0, Q5_1, Q5_K and
// Q2_K weights, for one vector (Q5_0: two 8-row groups with independent add
// chains; the others run fastest one group at a time) and for several vectors
// against the same rows (the token loop: each 8-row group decoded once per
// pass). Each lane carries one weight row and
// performs exactly the baseline's f32 operations in the baseline's order,
// multiplies and adds rounded separately:
// - Q5_1 (its own row kernel): from +0.0, per block and j = 0..15:
//   acc = acc + (x[j] * (lo*d + m) + x[j + 16] * (hi*d + m));
// - Q5_0, Q5_K, Q2_K (the generic order): from -0.0, acc = acc + w_k * x[k]
//   with w_k the value the block decoder gives ((q - 16)*d; (d*sc)*q -
//   dmin*mn; (d*(sc & 15))*q - dmin*(sc >> 4)).
//
// The quant bytes of eight rows are read as dwords and transposed into
// columns (lane r = row r), so one mask or byte shuffle isolates a value in
// every lane. A quant then enters its lane as the integer q * 2^e (e the bit
// position the mask or shuffle leaves it at), and the block's scale enters
// pre-multiplied by 2^-e. Both are exact (the integers have at most five
// significant bits; a scale is a product of an f16 field and a small integer,
// at least 2^-24 when not zero, so scaling it down by at most 2^-30 stays a
// normal f32), so their product is exactly the decoder's q * scale, which
// itself is exact: the same f32 as the baseline's. x is read as given.
#include <immintrin.h>

#include <type_traits>

#include "tensor/dequant_blocks.h"
#include "tensor/quant_avx2_blocks.h"
#include "tensor/quant_kernels.h"

namespace velmor::qk {

namespace {

using namespace avx2;

// Row groups g < NG (rows 8g .. 8g + 7 from `base`) and vectors t < T share
// each block: acc[g][t] is one add chain of eight rows. Element k of vector t
// is x[k * T + t].
template <int NG, int T>
using Sums = __m256[NG][T];

// The kernels keep their sums in a local array and copy them back to the
// caller's only at the end: a store through the caller's array could be a
// store to x, which would make every broadcast of x a reload.
template <int NG, int T>
VELMOR_AVX2 __attribute__((always_inline)) inline void copy_sums(const Sums<NG, T>& from, Sums<NG, T>& to) {
    for (int g = 0; g < NG; ++g)
        for (int t = 0; t < T; ++t) to[g][t] = from[g][t];
}

// The first two dword columns of the 16 bytes at `off` (bytes off .. off + 7).
VELMOR_AVX2 __attribute__((always_inline)) inline void cols8(const std::uint8_t* base, std::size_t stride,
                                                             std::size_t off, __m256i& c0, __m256i& c1) {
    __m256i p[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        p[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(base + (i + 4) * stride + off),
                                   reinterpret_cast<const __m128i*>(base + i * stride + off));
    const __m256i t0 = _mm256_unpacklo_epi32(p[0], p[1]), t2 = _mm256_unpacklo_epi32(p[2], p[3]);
    c0 = _mm256_unpacklo_epi64(t0, t2);
    c1 = _mm256_unpackhi_epi64(t0, t2);
}

// Byte b of every dword copied into all four of its bytes.
VELMOR_AVX2 inline __m256i replicate_byte(int b) {
    const char c = static_cast<char>(b);
    return _mm256_setr_epi8(c, c, c, c, c + 4, c + 4, c + 4, c + 4, c + 8, c + 8, c + 8, c + 8, c + 12, c + 12,
                            c + 12, c + 12, c, c, c, c, c + 4, c + 4, c + 4, c + 4, c + 8, c + 8, c + 8, c + 8,
                            c + 12, c + 12, c + 12, c + 12);
}

// The 5-bit quants (0..31) of a 32-element block of eight rows (Q5_0, Q5_1)
// from its 16 quant bytes (columns qs[0..3]) and its 32 high bits (qh, one
// dword per lane), one per byte: v[k], k < 4, holds elements 4k .. 4k + 3
// (the low nibbles of qs[k]); v[4 + k] elements 16 + 4k .. (the high ones).
// Element e takes bit e of qh as its bit 4.
VELMOR_AVX2 __attribute__((always_inline)) inline void q5_values(const __m256i* qs, __m256i qh, __m256i* v) {
    const __m256i m0f = _mm256_set1_epi8(0x0F);
    const __m256i sel = _mm256_set1_epi32(static_cast<int>(0x80402010u));  // byte j: 0x10 << j
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    const __m256i qh4 = _mm256_slli_epi32(qh, 4);  // each byte's bits 0..3 also as its bits 4..7
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
        // Column c covers bits 4c .. 4c + 3 of qh: qh byte c / 2, its low
        // (c even) or high nibble, byte j's bit as bit 4 + j of the copy.
        const __m256i rep = _mm256_shuffle_epi8(c & 1 ? qh : qh4, replicate_byte(c >> 1));
        const __m256i bits = _mm256_min_epu8(_mm256_and_si256(rep, sel), bit4);
        const __m256i nib = c < 4 ? _mm256_and_si256(qs[c], m0f)
                                  : _mm256_and_si256(_mm256_srli_epi16(qs[c - 4], 4), m0f);
        v[c] = _mm256_or_si256(nib, bits);
    }
}

// Byte j of every lane moved to the top: the integer q * 2^24 (signed bytes
// keep their sign).
VELMOR_AVX2 __attribute__((always_inline)) inline __m256 top_byte(__m256i v, __m256i mask) {
    return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, mask));
}

// Eight rows' f16 field at bit `shift` of each lane's dword, times 2^-24
// (the scale of a quant read as q * 2^24).
VELMOR_AVX2 __attribute__((always_inline)) inline __m256 half_scaled24(__m256i v, int shift) {
    return _mm256_mul_ps(lane_halves(v, shift), _mm256_set1_ps(0x1p-24f));
}

// Prefetch of block b + ahead of every row of NG groups.
template <int NG, std::size_t S>
VELMOR_AVX2 __attribute__((always_inline)) inline void prefetch_groups(const std::uint8_t* base, std::size_t stride,
                                                                       std::size_t b, std::size_t nb,
                                                                       std::size_t ahead) {
    if (b + ahead < nb) prefetch_rows<8 * NG, S>(base, stride, S * (b + ahead));
}

// ---- Q5_1: start +0.0; per block, for j = 0..15:
// acc = acc + (x[j] * (lo*d + m) + x[j + 16] * (hi*d + m)). ----
// Instructions per eight weights (callgrind, rows of 2048): 11.4 for one
// vector, 4.6 per vector in passes of eight. Per vector of eight weights the
// fixed order needs a byte shuffle, a conversion, two multiplies, two adds,
// half of the pair's add into the sum and a broadcast of x; per block and
// 8-row group (32 vectors) the header and quant transposes and the 5-bit
// assembly take about 75 more.
template <int NG, int T>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void blocks_q5_1(const std::uint8_t* base, std::size_t stride, std::size_t nb,
                                                   const float* x, Sums<NG, T>& sums) {
    Sums<NG, T> acc;
    copy_sums<NG, T>(sums, acc);
    const __m256i top[4] = {top_byte_mask(0), top_byte_mask(1), top_byte_mask(2), top_byte_mask(3)};
    for (std::size_t b = 0; b < nb; ++b) {
        prefetch_groups<NG, 24>(base, stride, b, nb, 6);
        alignas(32) __m256i v[NG][8];
        __m256 f[NG], mv[NG];
#pragma GCC unroll 4
        for (int g = 0; g < NG; ++g) {
            const std::uint8_t* blk = base + 8 * g * stride + 24 * b;
            address_from(blk);
            __m256i h0, h1, qs[4];
            cols8(blk, stride, 0, h0, h1);  // d | m << 16, qh
            cols16(blk, stride, 8, qs);
            f[g] = half_scaled24(h0, 0);
            mv[g] = lane_halves(h0, 16);
            q5_values(qs, h1, v[g]);
        }
        const float* xb = x + 32 * T * b;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const float* xl = xb + (4 * k + j) * T;
                const float* xh = xl + 16 * T;
#pragma GCC unroll 4
                for (int g = 0; g < NG; ++g) {
                    const __m256 wl = _mm256_add_ps(_mm256_mul_ps(top_byte(v[g][k], top[j]), f[g]), mv[g]);
                    const __m256 wh = _mm256_add_ps(_mm256_mul_ps(top_byte(v[g][4 + k], top[j]), f[g]), mv[g]);
#pragma GCC unroll 8
                    for (int t = 0; t < T; ++t)
                        acc[g][t] = _mm256_add_ps(acc[g][t],
                                                  _mm256_add_ps(_mm256_mul_ps(_mm256_broadcast_ss(xl + t), wl),
                                                                _mm256_mul_ps(_mm256_broadcast_ss(xh + t), wh)));
                }
            }
        }
    }
    copy_sums<NG, T>(acc, sums);
}

// ---- Q5_0 (generic order): start -0.0, acc = acc + ((q - 16) * d) * x[k]. ----
// The quants are assembled as signed bytes q - 16, so the byte moved to the
// top of its lane is the integer (q - 16) * 2^24. Instructions per eight
// weights (callgrind, rows of 2048): 10.3 for one vector (two 8-row groups
// share each broadcast of x), 4.4 per vector in passes of eight: a byte
// shuffle, a conversion, two multiplies and an add per vector, and per block
// and group the transposes and assembly (about 85 per 32 vectors).
template <int NG, int T>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void blocks_q5_0(const std::uint8_t* base, std::size_t stride, std::size_t nb,
                                                   const float* x, Sums<NG, T>& sums) {
    Sums<NG, T> acc;
    copy_sums<NG, T>(sums, acc);
    const __m256i top[4] = {top_byte_mask(0), top_byte_mask(1), top_byte_mask(2), top_byte_mask(3)};
    const __m256i c16 = _mm256_set1_epi8(16);
    for (std::size_t b = 0; b < nb; ++b) {
        prefetch_groups<NG, 22>(base, stride, b, nb, 6);
        alignas(32) __m256i v[NG][8];
        __m256 f[NG];
#pragma GCC unroll 4
        for (int g = 0; g < NG; ++g) {
            const std::uint8_t* blk = base + 8 * g * stride + 22 * b;
            address_from(blk);
            __m256i h0, h1, qs[4];
            cols8(blk, stride, 0, h0, h1);  // d | qh bits 0..15 << 16, qh bits 16..31 | ...
            cols16(blk, stride, 6, qs);
            f[g] = half_scaled24(h0, 0);
            const __m256i qh = _mm256_or_si256(_mm256_srli_epi32(h0, 16), _mm256_slli_epi32(h1, 16));
            q5_values(qs, qh, v[g]);
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c) v[g][c] = _mm256_sub_epi8(v[g][c], c16);
        }
        const float* xb = x + 32 * T * b;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const float* xk = xb + (4 * k + j) * T;
#pragma GCC unroll 4
                for (int g = 0; g < NG; ++g) {
                    const __m256 w = _mm256_mul_ps(top_byte(v[g][k], top[j]), f[g]);
#pragma GCC unroll 8
                    for (int t = 0; t < T; ++t)
                        acc[g][t] = _mm256_add_ps(acc[g][t], _mm256_mul_ps(w, _mm256_broadcast_ss(xk + t)));
                }
            }
        }
    }
    copy_sums<NG, T>(acc, sums);
}

// ---- Q5_K (generic order): start -0.0, acc = acc + ((d*sc)*q - dmin*mn) * x[k]. ----
// Instructions per eight weights (callgrind, rows of 2048): 11.0 for one
// vector, 4.9 per vector in passes of eight: a byte shuffle, a conversion, two
// multiplies, a subtract, an add and a broadcast per vector, the quant
// transposes and 5-bit assembly (about 1.9 per vector) and the block factors
// (about 0.4).
template <int NG, int T>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void blocks_q5_k(const std::uint8_t* base, std::size_t stride, std::size_t nb,
                                                   const float* x, Sums<NG, T>& sums) {
    Sums<NG, T> acc;
    copy_sums<NG, T>(sums, acc);
    const __m256i top[4] = {top_byte_mask(0), top_byte_mask(1), top_byte_mask(2), top_byte_mask(3)};
    const __m256i m0f = _mm256_set1_epi8(0x0F), bit4 = _mm256_set1_epi8(0x10);
    for (std::size_t b = 0; b < nb; ++b) {
        prefetch_groups<NG, 176>(base, stride, b, nb, 1);
        alignas(32) __m256 f[NG][8], mn[NG][8];    // (d * sc) * 2^-24, dmin * mn of each sub-block
        alignas(32) __m256i qh[NG][8], qh4[NG][8];  // qh columns; qh4: bits 0..3 of each byte also as bits 4..7
#pragma GCC unroll 4
        for (int g = 0; g < NG; ++g) {
            const std::uint8_t* blk = base + 8 * g * stride + 176 * b;
            address_from(blk);
            __m256 dsc[8];
            q4k_block_factors(blk, stride, dsc, mn[g]);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) f[g][i] = _mm256_mul_ps(dsc[i], _mm256_set1_ps(0x1p-24f));
            cols16(blk, stride, 16, qh[g]);
            cols16(blk, stride, 32, qh[g] + 4);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) qh4[g][k] = _mm256_slli_epi16(qh[g][k], 4);
        }
#pragma GCC unroll 1
        for (int grp = 0; grp < 4; ++grp) {
            // Bits 2grp and 2grp + 1 of each qh byte, as bits 4..7 of qh4
            // (groups 0, 1) or qh (groups 2, 3), isolated and made 0x10.
            const int lo_bit = 4 + 2 * (grp % 2);
            const __m256i sel_lo = _mm256_set1_epi8(static_cast<char>(1 << lo_bit));
            const __m256i sel_hi = _mm256_set1_epi8(static_cast<char>(2 << lo_bit));
            alignas(32) __m256i v[NG][16];  // [k]: low nibbles + bit 2grp; [8 + k]: high nibbles + bit 2grp + 1
#pragma GCC unroll 4
            for (int g = 0; g < NG; ++g) {
                const std::uint8_t* q = base + 8 * g * stride + 176 * b + 48 + 32 * grp;
                address_from(q);
                const __m256i* bits = grp < 2 ? qh4[g] : qh[g];
                __m256i c[8];
                cols16(q, stride, 0, c);
                cols16(q, stride, 16, c + 4);
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    const __m256i blo = _mm256_min_epu8(_mm256_and_si256(bits[k], sel_lo), bit4);
                    const __m256i bhi = _mm256_min_epu8(_mm256_and_si256(bits[k], sel_hi), bit4);
                    v[g][k] = _mm256_or_si256(_mm256_and_si256(c[k], m0f), blo);
                    v[g][8 + k] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c[k], 4), m0f), bhi);
                }
            }
            const float* xg = x + (256 * b + 64 * grp) * T;
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                const int sb = 2 * grp + half;
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
#pragma GCC unroll 4
                    for (int j = 0; j < 4; ++j) {
                        const float* xk = xg + (32 * half + 4 * k + j) * T;
#pragma GCC unroll 4
                        for (int g = 0; g < NG; ++g) {
                            const __m256 w = _mm256_sub_ps(_mm256_mul_ps(top_byte(v[g][8 * half + k], top[j]), f[g][sb]),
                                                           mn[g][sb]);
#pragma GCC unroll 8
                            for (int t = 0; t < T; ++t)
                                acc[g][t] = _mm256_add_ps(acc[g][t], _mm256_mul_ps(w, _mm256_broadcast_ss(xk + t)));
                        }
                    }
                }
            }
        }
    }
    copy_sums<NG, T>(acc, sums);
}

// ---- Q2_K (generic order): start -0.0,
// acc = acc + ((d*(sc & 15))*q - dmin*(sc >> 4)) * x[k]. ----
// Each transposed quant column is also kept with its byte j (j = 1..3) moved
// to byte 0, so every 2-bit quant is masked in place at bits 2s of the low
// byte (q * 2^2s) and meets its run's d*(sc & 15) pre-scaled by 2^-2s.
// Instructions per eight weights (callgrind, rows of 2048): 10.6 for one
// vector, 4.5 per vector in passes of eight: a mask, a conversion, two
// multiplies, a subtract, an add and a broadcast per vector, the loop (0.25),
// the quant transposes and byte moves (about 0.6) and the scales of the 16
// runs of a block (about 1.5).

// 2^-e, e = 0..30, as constants.
struct Pow2Neg {
    float v[31];
    constexpr Pow2Neg() : v{} {
        float p = 1.0f;
        for (float& f : v) {
            f = p;
            p *= 0.5f;
        }
    }
};
inline constexpr Pow2Neg kPow2Neg;

// Byte j of every dword moved to byte 0, the others zero.
VELMOR_AVX2 inline __m256i byte_to_low(int j) {
    const char c = static_cast<char>(j);
    return _mm256_setr_epi8(c, -1, -1, -1, c + 4, -1, -1, -1, c + 8, -1, -1, -1, c + 12, -1, -1, -1, c, -1, -1, -1,
                            c + 4, -1, -1, -1, c + 8, -1, -1, -1, c + 12, -1, -1, -1);
}

template <int NG, int T>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void blocks_q2_k(const std::uint8_t* base, std::size_t stride, std::size_t nb,
                                                   const float* x, Sums<NG, T>& sums) {
    Sums<NG, T> acc;
    copy_sums<NG, T>(sums, acc);
    for (std::size_t b = 0; b < nb; ++b) {
        prefetch_groups<NG, 84>(base, stride, b, nb, 2);
        // f: the run's d*(sc & 15) times 2^-2s; mn: dmin*(sc >> 4).
        __m256 f[NG][16], mn[NG][16];
#pragma GCC unroll 4
        for (int g = 0; g < NG; ++g) {
            const std::uint8_t* blk = base + 8 * g * stride + 84 * b;
            address_from(blk);
            __m256i sc[4], t[4];
            cols16(blk, stride, 0, sc);
            cols16(blk, stride, 68, t);  // t[3]: d | dmin << 16
            const __m256 d = lane_halves(t[3], 0), dmin = lane_halves(t[3], 16);
            // d * 2^-(8j + 2s) for the runs 4c + j, whose shift is s = 2(c % 2)
            // + j / 2; dmin * 2^-8j.
            __m256 ds[2][4], dmins[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                ds[0][j] = _mm256_mul_ps(d, _mm256_set1_ps(kPow2Neg.v[8 * j + 2 * (j / 2)]));
                ds[1][j] = _mm256_mul_ps(d, _mm256_set1_ps(kPow2Neg.v[8 * j + 2 * (2 + j / 2)]));
                dmins[j] = _mm256_mul_ps(dmin, _mm256_set1_ps(kPow2Neg.v[8 * j]));
            }
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c) {
                const __m256i hi = _mm256_srli_epi32(sc[c], 4);
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    // (sc & 15) * 2^8j times d * 2^-(8j + 2s): d*(sc & 15) * 2^-2s,
                    // and (sc >> 4) * 2^8j times dmin * 2^-8j.
                    const int run = 4 * c + j;
                    const __m256i nib = _mm256_set1_epi32(0x0F << (8 * j));
                    f[g][run] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(sc[c], nib)), ds[c % 2][j]);
                    mn[g][run] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(hi, nib)), dmins[j]);
                }
            }
        }
#pragma GCC unroll 1
        for (int h = 0; h < 2; ++h) {
            alignas(32) __m256i q[NG][4][8];  // [group][byte j at byte 0][column]
#pragma GCC unroll 4
            for (int g = 0; g < NG; ++g) {
                const std::uint8_t* p = base + 8 * g * stride + 84 * b + 16 + 32 * h;
                address_from(p);
                cols16(p, stride, 0, q[g][0]);
                cols16(p, stride, 16, q[g][0] + 4);
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k)
                    for (int j = 1; j < 4; ++j) q[g][j][k] = _mm256_shuffle_epi8(q[g][0][k], byte_to_low(j));
            }
            const float* xh = x + (256 * b + 128 * h) * T;
            // Rolled loops of four positions: fully unrolled, the compiler
            // computes weights far ahead and spills them.
#pragma GCC unroll 1
            for (int s = 0; s < 4; ++s) {
                const __m256i mask = _mm256_slli_epi32(_mm256_set1_epi32(3), 2 * s);
#pragma GCC unroll 1
                for (int run = 0; run < 2; ++run) {
                    const int is = 8 * h + 2 * s + run;
                    __m256 fr[NG], mr[NG];
                    for (int g = 0; g < NG; ++g) {
                        fr[g] = f[g][is];
                        mr[g] = mn[g][is];
                    }
#pragma GCC unroll 1
                    for (int k = 4 * run; k < 4 * run + 4; ++k) {
                        const float* xk = xh + (32 * s + 4 * k) * T;
#pragma GCC unroll 4
                        for (int j = 0; j < 4; ++j) {
#pragma GCC unroll 4
                            for (int g = 0; g < NG; ++g) {
                                const __m256i qv = _mm256_and_si256(q[g][j][k], mask);
                                const __m256 w = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(qv), fr[g]), mr[g]);
#pragma GCC unroll 8
                                for (int t = 0; t < T; ++t)
                                    acc[g][t] = _mm256_add_ps(acc[g][t],
                                                              _mm256_mul_ps(w, _mm256_broadcast_ss(xk + j * T + t)));
                            }
                        }
                    }
                }
            }
        }
    }
    copy_sums<NG, T>(acc, sums);
}

// ---- entry points ----

// Each lane's sum continued over elements [B * full, n) of the block `full`
// that the vector covers only in part (generic order: a short vector), then
// stored.
template <std::size_t B, std::size_t S, class Decode>
VELMOR_AVX2 void finish_rows(__m256 acc, const std::uint8_t* base, std::size_t stride, std::size_t full,
                             std::size_t n, const float* x, float* out, Decode decode) {
    if (B * full >= n) {
        _mm256_storeu_ps(out, acc);
        return;
    }
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    float y[B];
    for (int r = 0; r < 8; ++r) {
        decode(base + r * stride + S * full, y);
        float s = a[r];
        for (std::size_t k = B * full; k < n; ++k) s = s + y[k - B * full] * x[k];
        out[r] = s;
    }
}

template <int NG, int T>
using BlocksFn = void (*)(const std::uint8_t*, std::size_t, std::size_t, const float*, Sums<NG, T>&);

// One vector, NG groups of rows from r0, results to out[0 .. 8 NG).
template <int NG, std::size_t B, std::size_t S, class Decode>
VELMOR_AVX2 void one_vector(const MatvecRows& m, std::size_t r0, float* out, BlocksFn<NG, 1> blocks, float start,
                            Decode decode) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    Sums<NG, 1> acc;
    for (int g = 0; g < NG; ++g) acc[g][0] = _mm256_set1_ps(start);
    const std::size_t full = m.n / B;
    blocks(base, m.row_bytes, full, m.x, acc);
    for (int g = 0; g < NG; ++g)
        finish_rows<B, S>(acc[g][0], base + 8 * g * m.row_bytes, m.row_bytes, full, m.n, m.x, out + 8 * g, decode);
}

template <int T>
VELMOR_AVX2 void several_vectors(const MatvecTokens& m, std::size_t r0, BlocksFn<1, T> blocks, std::size_t B,
                                 float start) {
    Sums<1, T> acc;
    for (int t = 0; t < T; ++t) acc[0][t] = _mm256_set1_ps(start);
    blocks(m.w + r0 * m.row_bytes, m.row_bytes, m.in / B, m.x, acc);
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(m.out + t * m.out_stride + r0, acc[0][t]);
}

// The row kernel of Q5_1 covers whole blocks: nothing is left to finish.
void no_partial_block(const std::uint8_t*, float*) {}

}  // namespace

void avx2_rows8_q5_0(const MatvecRows& m, std::size_t r0, float* out) {
    one_vector<1, 32, 22>(m, r0, out, blocks_q5_0<1, 1>, -0.0f, dq::decode_q5_0);
}
void avx2_group_q5_0(const MatvecRows& m, std::size_t r0, float* out) {
    one_vector<kAvx2WideQ5_0, 32, 22>(m, r0, out, blocks_q5_0<kAvx2WideQ5_0, 1>, -0.0f, dq::decode_q5_0);
}
void avx2_tokens_q5_0(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) {
        several_vectors<T>(m, r0, blocks_q5_0<1, T>, 32, -0.0f);
    });
}

void avx2_rows8_q5_1(const MatvecRows& m, std::size_t r0, float* out) {
    one_vector<1, 32, 24>(m, r0, out, blocks_q5_1<1, 1>, 0.0f, no_partial_block);
}
void avx2_tokens_q5_1(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) {
        several_vectors<T>(m, r0, blocks_q5_1<1, T>, 32, 0.0f);
    });
}

void avx2_rows8_q5_k(const MatvecRows& m, std::size_t r0, float* out) {
    one_vector<1, 256, 176>(m, r0, out, blocks_q5_k<1, 1>, -0.0f, dq::decode_q5_k);
}
void avx2_tokens_q5_k(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) {
        several_vectors<T>(m, r0, blocks_q5_k<1, T>, 256, -0.0f);
    });
}

void avx2_rows8_q2_k(const MatvecRows& m, std::size_t r0, float* out) {
    one_vector<1, 256, 84>(m, r0, out, blocks_q2_k<1, 1>, -0.0f, dq::decode_q2_k);
}
void avx2_tokens_q2_k(const MatvecTokens& m, std::size_t r0) {
    for_pass_count(m.count, [&]<int T>(std::integral_constant<int, T>) {
        several_vectors<T>(m, r0, blocks_q2_k<1, T>, 256, -0.0f);
    });
}

}  // namespace velmor::qk
