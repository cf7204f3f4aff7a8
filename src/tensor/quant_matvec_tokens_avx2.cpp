// AVX2 row kernels for several vectors against the same weight rows. A pass
// decodes each 8-row group once, exactly as the one-vector kernels do (the
// same transposed dword tiles, nibbles, bytes and block factors), and then
// continues one accumulator per vector and lane with that vector's values.
// Every vector's accumulator sees the one-vector kernel's operations in the
// one-vector kernel's order, so the bits are the same; only the decoding is
// shared. The vectors of a pass are interleaved (element k of vector t at
// x[k * T + t]), so one pointer serves every broadcast.
#include <immintrin.h>

#include <type_traits>

#include "tensor/quant_avx2_blocks.h"
#include "tensor/quant_kernels.h"

namespace velmor::qk {

namespace {

using namespace avx2;

// ---- Q8_0: start -0.0, acc = acc + (q * d) * x[k]. ----
template <int T, bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void tokens_q8_0(const MatvecTokens& m, std::size_t r0, std::size_t groups) {
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 32;
    const __m256i top[4] = {top_byte_mask(0), top_byte_mask(1), top_byte_mask(2), top_byte_mask(3)};
    for (std::size_t gi = 0; gi < groups; ++gi, r0 += 8) {
        const std::uint8_t* base = m.w + r0 * stride;
        const std::uint8_t* next = gi + 1 < groups ? base + 8 * stride : nullptr;
        __m256 acc[T];
        for (int t = 0; t < T; ++t) acc[t] = _mm256_set1_ps(-0.0f);
        for (std::size_t b = 0; b < nb; ++b) {
            if (b + kAheadQ8 < nb) prefetch_rows<8, 34>(base, stride, 34 * (b + kAheadQ8));
            prefetch_next_group<8 * 34>(next, 8 * stride, b);
            alignas(32) __m256i tile[8];
            dword_tile(base + 34 * b + 2, stride, tile);
            const __m256 dv = row_halves(base, stride, 34 * b);
            const float* xb = m.x + 32 * T * b;
            for (int k = 0; k < 8; ++k) {
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    const __m256 w = _mm256_mul_ps(signed_byte<Scaled>(tile[k], top[j]), dv);
                    const float* xk = xb + (4 * k + j) * T;
#pragma GCC unroll 8
                    for (int t = 0; t < T; ++t)
                        acc[t] = _mm256_add_ps(acc[t], _mm256_mul_ps(w, _mm256_broadcast_ss(xk + t)));
                }
            }
        }
        for (int t = 0; t < T; ++t) _mm256_storeu_ps(m.out + t * m.out_stride + r0, acc[t]);
    }
}

// ---- Q4_K: per group s1 over the low nibbles and s2 over the high ones,
// each from +0.0, then acc = (acc + (dsc*s1 - mmn*t1)) + (dsc'*s2 - mmn'*t2).
// The low and high sums of a group are independent chains, run one after the
// other (T chains in flight); acc + p1 is stored and p2 added to it later,
// the same two roundings. The running sums, the block factors and the quant
// columns live in memory, touched once per group or block: kept in registers
// across a block they would be spilled in the inner loop, which then holds
// just the T chains, a nibble vector and the products. A pass of one vector
// takes the one-vector kernels (one_vector).

// The nibble vector of position 4k + j of a group (High: of position 32 + 4k
// + j) from its dword column.
template <bool Scaled, bool High>
VELMOR_AVX2 __attribute__((always_inline)) inline __m256 q4k_nibble(__m256i col, int j) {
    const int shift = 8 * j + (High ? 4 : 0);
    if (shift == 28) return _mm256_cvtepi32_ps(_mm256_srli_epi32(col, 28));
    const __m256i m0f = _mm256_set1_epi32(0x0F);
    if (Scaled) return _mm256_cvtepi32_ps(_mm256_and_si256(col, _mm256_slli_epi32(m0f, shift)));
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(col, shift), m0f));
}

// One half of a group for T vectors: s[t] = sum over the 32 positions of
// nibble * x of vector t, from +0.0 in position order.
template <int T, bool Scaled, bool High>
VELMOR_AVX2 __attribute__((always_inline)) inline void q4k_tokens_half(const __m256i* cols, const float* xg,
                                                                       __m256 (&s)[T]) {
    for (int t = 0; t < T; ++t) s[t] = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const float* xk = xg + 4 * k * T;
        // An opaque pointer per step: g++ would otherwise load the broadcasts
        // of later steps early and spill them.
        address_from(xk);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const __m256 nib = q4k_nibble<Scaled, High>(cols[k], j);
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t)
                s[t] = _mm256_add_ps(s[t], _mm256_mul_ps(nib, _mm256_broadcast_ss(xk + j * T + t)));
        }
    }
}

// acc[t] = acc[t] + (dsc * s[t] - mmn * xsum[t]) for every vector t.
template <int T>
VELMOR_AVX2 __attribute__((always_inline)) inline void q4k_tokens_add(float* acc, const __m256 (&s)[T], __m256 dsc,
                                                                      __m256 mmn, const float* xsum) {
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        const __m256 p = _mm256_sub_ps(_mm256_mul_ps(dsc, s[t]), _mm256_mul_ps(mmn, _mm256_broadcast_ss(xsum + t)));
        _mm256_store_ps(acc + 8 * t, _mm256_add_ps(_mm256_load_ps(acc + 8 * t), p));
    }
}

template <int T, bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void tokens_q4_k(const MatvecTokens& m, std::size_t r0, std::size_t groups) {
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 256;
    alignas(32) float acc[T * 8];
    alignas(32) __m256 dsc[8], mmn[8];
    alignas(32) __m256i cols[8];
    for (std::size_t gi = 0; gi < groups; ++gi, r0 += 8) {
        const std::uint8_t* base = m.w + r0 * stride;
        const std::uint8_t* next = gi + 1 < groups ? base + 8 * stride : nullptr;
        for (int t = 0; t < T; ++t) _mm256_store_ps(acc + 8 * t, _mm256_setzero_ps());
        for (std::size_t b = 0; b < nb; ++b) {
            const std::uint8_t* blk = base + 144 * b;
            if (b + kAheadQ4 < nb) prefetch_rows<8, 144>(base, stride, 144 * (b + kAheadQ4));
            q4k_block_factors(blk, stride, dsc, mmn);
            const float* xb = m.x + 256 * T * b;
            const float* tb = m.xsum32 + 8 * T * b;
            for (int g = 0; g < 4; ++g) {
                prefetch_next_group<8 * 144, 4>(next, 8 * stride, b, g);
                dword_tile(blk + 16 + 32 * g, stride, cols);
                // Kept in memory: see above.
                __asm__("" : : "r"(acc), "r"(cols), "r"(dsc), "r"(mmn) : "memory");
                const float* xg = xb + 64 * T * g;
                const float* t1 = tb + 2 * g * T;
                __m256 s[T];
                q4k_tokens_half<T, Scaled, false>(cols, xg, s);
                q4k_tokens_add<T>(acc, s, dsc[2 * g], mmn[2 * g], t1);
                q4k_tokens_half<T, Scaled, true>(cols, xg + 32 * T, s);
                q4k_tokens_add<T>(acc, s, dsc[2 * g + 1], mmn[2 * g + 1], t1 + T);
            }
        }
        for (int t = 0; t < T; ++t) _mm256_storeu_ps(m.out + t * m.out_stride + r0, _mm256_load_ps(acc + 8 * t));
    }
}

// ---- Q6_K: start +0.0, acc = acc + x[k] * v_k, v_k = (d*sc)*(q-32). ----
template <int T, bool Scaled>
VELMOR_AVX2 VELMOR_SCHED_PRESSURE void tokens_q6_k(const MatvecTokens& m, std::size_t r0, std::size_t groups) {
    const std::size_t stride = m.row_bytes;
    const std::size_t nb = m.in / 256;
    const __m256i m0f = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30), c32 = _mm256_set1_epi8(32);
    const __m256i top[4] = {top_byte_mask(0), top_byte_mask(1), top_byte_mask(2), top_byte_mask(3)};
    for (std::size_t gi = 0; gi < groups; ++gi, r0 += 8) {
        const std::uint8_t* base = m.w + r0 * stride;
        const std::uint8_t* next = gi + 1 < groups ? base + 8 * stride : nullptr;
        __m256 acc[T];
        for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
        for (std::size_t b = 0; b < nb; ++b) {
            const std::uint8_t* blk = base + 210 * b;
            if (b + kAhead < nb) prefetch_rows<8, 210>(base, stride, 210 * (b + kAhead));
            alignas(32) __m256 dsc[16];
            q6k_block_factors(blk, stride, dsc);
            for (int h = 0; h < 2; ++h) {
                alignas(32) __m256i tl[2][8], th[8];
                dword_tile(blk + 64 * h, stride, tl[0]);
                dword_tile(blk + 64 * h + 32, stride, tl[1]);
                dword_tile(blk + 128 + 32 * h, stride, th);
                for (int c = 0; c < 4; ++c) {
                    prefetch_next_group<8 * 210, 8>(next, 8 * stride, b, 4 * h + c);
                    const float* xc = m.x + (256 * b + 128 * h + 32 * c) * T;
                    for (int k = 0; k < 8; ++k) {
                        const __m256i ql = tl[c & 1][k];
                        const __m256i qh = th[k];
                        const __m256i lo =
                            (c & 2) ? _mm256_and_si256(_mm256_srli_epi16(ql, 4), m0f) : _mm256_and_si256(ql, m0f);
                        const __m256i hi = c == 0   ? _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30)
                                           : c == 1 ? _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30)
                                           : c == 2 ? _mm256_and_si256(qh, m30)
                                                    : _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30);
                        const __m256i q = _mm256_sub_epi8(_mm256_or_si256(lo, hi), c32);
                        const __m256 sc = dsc[8 * h + 2 * c + (k >> 2)];
#pragma GCC unroll 4
                        for (int j = 0; j < 4; ++j) {
                            const __m256 v = _mm256_mul_ps(sc, signed_byte<Scaled>(q, top[j]));
                            const float* xk = xc + (4 * k + j) * T;
#pragma GCC unroll 8
                            for (int t = 0; t < T; ++t)
                                acc[t] = _mm256_add_ps(acc[t], _mm256_mul_ps(_mm256_broadcast_ss(xk + t), v));
                        }
                    }
                }
            }
        }
        for (int t = 0; t < T; ++t) _mm256_storeu_ps(m.out + t * m.out_stride + r0, acc[t]);
    }
}

// A pass of one vector: its element order and sums are the one-vector
// product's own, and the one-vector kernels' widest groups keep several
// chains in flight (the several-vector kernels keep one per vector): runs of
// `wide` groups by the widest kernel, the groups left by the 8-row one.
struct OneVectorKernels {
    GgmlType type;
    std::size_t wide;  // 8-row groups in the widest kernel's group
    void (*groups)(const MatvecRows&, std::size_t, std::size_t, float*);
    void (*rows8)(const MatvecRows&, std::size_t, float*);
};

void one_vector(const MatvecTokens& m, std::size_t r0, std::size_t groups, const OneVectorKernels& k) {
    MatvecRows one;
    one.w = m.w;
    one.row_bytes = m.row_bytes;
    one.in = m.in;
    one.n = m.in;
    one.type = k.type;
    one.xsum32 = m.xsum32;
    one.x = m.prepared ? nullptr : m.x;
    one.x_pre = m.prepared ? m.x : nullptr;
    const std::size_t runs = groups / k.wide;
    if (runs != 0) k.groups(one, r0, runs, m.out + r0);
    for (std::size_t g = runs * k.wide; g < groups; ++g) k.rows8(one, r0 + 8 * g, m.out + r0 + 8 * g);
}

constexpr OneVectorKernels kOneQ80{ggml::Q8_0, kAvx2WideQ8, avx2_groups_q8_0, avx2_rows8_q8_0};
constexpr OneVectorKernels kOneQ4K{ggml::Q4_K, kAvx2WideQ4, avx2_groups_q4_k, avx2_rows8_q4_k};
constexpr OneVectorKernels kOneQ6K{ggml::Q6_K, kAvx2WideQ6, avx2_groups_q6_k, avx2_rows8_q6_k};

}  // namespace

void avx2_tokens_q8_0(const MatvecTokens& m, std::size_t r0) { avx2_tokens_groups_q8_0(m, r0, 1); }
void avx2_tokens_q4_k(const MatvecTokens& m, std::size_t r0) { avx2_tokens_groups_q4_k(m, r0, 1); }
void avx2_tokens_q6_k(const MatvecTokens& m, std::size_t r0) { avx2_tokens_groups_q6_k(m, r0, 1); }
void avx2_tokens_groups_q8_0(const MatvecTokens& m, std::size_t r0, std::size_t groups) {
    if (m.count == 1) return one_vector(m, r0, groups, kOneQ80);
    for_pass_count<2>(m.count, [&]<int T>(std::integral_constant<int, T>) {
        m.prepared ? tokens_q8_0<T, true>(m, r0, groups) : tokens_q8_0<T, false>(m, r0, groups);
    });
}
void avx2_tokens_groups_q4_k(const MatvecTokens& m, std::size_t r0, std::size_t groups) {
    if (m.count == 1) return one_vector(m, r0, groups, kOneQ4K);
    for_pass_count<2>(m.count, [&]<int T>(std::integral_constant<int, T>) {
        m.prepared ? tokens_q4_k<T, true>(m, r0, groups) : tokens_q4_k<T, false>(m, r0, groups);
    });
}
void avx2_tokens_groups_q6_k(const MatvecTokens& m, std::size_t r0, std::size_t groups) {
    if (m.count == 1) return one_vector(m, r0, groups, kOneQ6K);
    for_pass_count<2>(m.count, [&]<int T>(std::integral_constant<int, T>) {
        m.prepared ? tokens_q6_k<T, true>(m, r0, groups) : tokens_q6_k<T, false>(m, r0, groups);
    });
}

}  // namespace velmor::qk
