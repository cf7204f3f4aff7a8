#pragma once
// Building blocks shared by the AVX2 row kernels of the matrix-vector
// products (one vector and several vectors against the same rows): the 8x8
// transposes that put one weight row in each lane, the prefetch of
// interleaved row streams, and the per-block factors of Q4_K and Q6_K rows.
// Every helper performs exactly the baseline kernels' f32 operations.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/error.h"
#include "core/mapped_file.h"
#include "tensor/simd_half.h"
#include "tensor/simd_transpose.h"

#define VELMOR_AVX2 __attribute__((target("avx2,fma,f16c")))
// Register-pressure-aware scheduling before register allocation for the
// hottest loops: without it g++ hoists the loads and conversions of a step
// and spills the add chains every iteration. It reorders instructions only;
// the build's -ffp-contract=off still holds (no fused multiply-add is formed).
#define VELMOR_SCHED_PRESSURE __attribute__((optimize("schedule-insns", "sched-pressure")))

namespace velmor::qk::avx2 {

// Out of line, so that for_pass_count inlines into its callers.
[[noreturn]] __attribute__((cold, noinline)) inline void bad_pass_count(std::size_t count) {
    fatal("quant_matvec: a pass of " + std::to_string(count) + " vectors (1, 2, 4 or 8 expected)");
}

// The token loop's passes carry 1, 2, 4 or 8 vectors: f is called with the
// count as a compile-time constant (std::integral_constant<int, T>), any
// other count is the fatal stop. A kernel that takes the smaller passes
// another way names the smallest it takes (MinCount), so that f is not
// instantiated for the others.
template <int MinCount = 1, class F>
__attribute__((always_inline)) inline void for_pass_count(std::size_t count, F&& f) {
    switch (count) {
        case 1:
            if constexpr (MinCount <= 1) return f(std::integral_constant<int, 1>{});
            break;
        case 2:
            if constexpr (MinCount <= 2) return f(std::integral_constant<int, 2>{});
            break;
        case 4:
            if constexpr (MinCount <= 4) return f(std::integral_constant<int, 4>{});
            break;
        case 8: return f(std::integral_constant<int, 8>{});
        default: break;
    }
    bad_pass_count(count);
}

VELMOR_AVX2 inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                                   __m256& r5, __m256& r6, __m256& r7) {
    simd::transpose8x8(r0, r1, r2, r3, r4, r5, r6, r7);
}

// Asks for block b + kAhead of every row of a group ahead of use: the
// hardware prefetchers lose track of 8 to 16 interleaved row streams.
constexpr std::size_t kAhead = 2;
// The Q4_K kernel's eight streams do best asking for the next block only.
constexpr std::size_t kAheadQ4 = 1;
// The Q8_0 kernel's blocks are short: four blocks ahead.
constexpr std::size_t kAheadQ8 = 4;

// Kernels that run several row groups one after another ask for the next
// group's bytes while the current group runs: block step b asks for bytes
// [b * Step, (b + 1) * Step) of the next group, in address order (`Step`: the
// bytes one block step reads, the group's rows times the block size). The
// prefetch within a group cannot ask for a group's first blocks early, and
// short row streams share their pages, which the hardware prefetchers do not
// follow; a group asked for whole, one group ahead, is there when it starts,
// and the memory sees one sequential stream whatever the row length. A kernel
// with a long block step asks in `Parts` pieces spread over it (piece `part`
// here), so that the requests do not all wait at once for the core's few
// outstanding-miss slots. Groups larger than kNextGroupMaxBytes (a core's L2)
// are not asked for: they would push the current group out before it is
// read. `next` is nullptr for the last group of a run.
constexpr std::size_t kNextGroupMaxBytes = 512 * 1024;
template <std::size_t Step, std::size_t Parts = 1>
VELMOR_AVX2 __attribute__((always_inline)) inline void prefetch_next_group(const std::uint8_t* next,
                                                                           std::size_t group_bytes, std::size_t b,
                                                                           std::size_t part = 0) {
    static_assert(Step % Parts == 0);
    constexpr std::size_t kPiece = Step / Parts;
    if (next == nullptr || group_bytes > kNextGroupMaxBytes) return;
    const std::uint8_t* p = next + b * Step + part * kPiece;
#pragma GCC unroll 64
    for (std::size_t i = 0; i < kPiece; i += 64) _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
}

// Hides how `p` was formed, so that g++ addresses a block's rows from it
// (pointer plus a multiple of the row stride) instead of keeping one hoisted
// pointer per row, which spill to the stack when a kernel reads 16 or 32 rows.
template <class T>
__attribute__((always_inline)) inline void address_from(T*& p) {
    __asm__("" : "+r"(p));
}

// The same as a loop, for the kernels whose registers are already full of
// row pointers (unrolled, their row pointers would be spilled).
VELMOR_AVX2 inline void prefetch_rows_loop(const std::uint8_t* base, std::size_t row_bytes, int rows,
                                           std::size_t offset, std::size_t bytes) {
    for (int r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < bytes; i += 64)
            _mm_prefetch(reinterpret_cast<const char*>(base + r * row_bytes + offset + i), _MM_HINT_T0);
}

// Rows and bytes are fixed so that the loop unrolls: a prefetch and a
// pointer step per row, without loop counters per block.
template <int Rows, std::size_t Bytes>
VELMOR_AVX2 __attribute__((always_inline)) inline void prefetch_rows(const std::uint8_t* base, std::size_t row_bytes,
                                                                     std::size_t offset) {
    const std::uint8_t* p = base + offset;
#pragma GCC unroll 32
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
        for (std::size_t i = 0; i < Bytes; i += 64) _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
        p += row_bytes;
    }
}

// The 16-bit words at p, p + stride, ..., p + 7 * stride, in lanes 0-7.
// Inserted lane by lane: eight narrow stores read back as one vector would
// miss store forwarding.
VELMOR_AVX2 __attribute__((always_inline)) inline __m128i gather_rows_u16(const std::uint8_t* p, std::size_t stride) {
    __m128i v = _mm_cvtsi32_si128(load_le<std::uint16_t>(p));
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + stride), 1);
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + 2 * stride), 2);
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + 3 * stride), 3);
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + 4 * stride), 4);
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + 5 * stride), 5);
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + 6 * stride), 6);
    v = _mm_insert_epi16(v, load_le<std::uint16_t>(p + 7 * stride), 7);
    return v;
}

// The f16 field at byte `off` of eight rows (row stride `stride`) as f32
// lanes.
VELMOR_AVX2 __attribute__((always_inline)) inline __m256 row_halves(const std::uint8_t* base, std::size_t stride,
                                                                    std::size_t off) {
    return simd::halves_to_f32(gather_rows_u16(base + off, stride));
}

// Dword k (k = 0..3) of four register pairs, each holding row i in its low
// 128 bits and row i + 4 in its high 128 bits, as lanes 0..7 = rows 0..7.
VELMOR_AVX2 inline void dword_columns_8x4(const __m256i (&p)[4], __m256i (&q)[4]) {
    const __m256i t0 = _mm256_unpacklo_epi32(p[0], p[1]), t1 = _mm256_unpackhi_epi32(p[0], p[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(p[2], p[3]), t3 = _mm256_unpackhi_epi32(p[2], p[3]);
    q[0] = _mm256_unpacklo_epi64(t0, t2);
    q[1] = _mm256_unpackhi_epi64(t0, t2);
    q[2] = _mm256_unpacklo_epi64(t1, t3);
    q[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Eight f16 values (one u16 per dword lane, taken at bit `shift`) as f32.
VELMOR_AVX2 inline __m256 lane_halves(__m256i v, int shift) {
    const __m256i h32 = _mm256_and_si256(_mm256_srl_epi32(v, _mm_cvtsi32_si128(shift)), _mm256_set1_epi32(0xFFFF));
    return simd::halves_to_f32(_mm_packus_epi32(_mm256_castsi256_si128(h32), _mm256_extracti128_si256(h32, 1)));
}

// 16 bytes at `off` of eight rows (row r at base + r * stride) as dword
// columns: lane r of c[k] holds bytes off + 4k .. off + 4k + 3 of row r.
VELMOR_AVX2 __attribute__((always_inline)) inline void cols16(const std::uint8_t* base, std::size_t stride,
                                                              std::size_t off, __m256i* c) {
    __m256i p[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        p[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(base + (i + 4) * stride + off),
                                   reinterpret_cast<const __m128i*>(base + i * stride + off));
    __m256i q[4];
    dword_columns_8x4(p, q);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) c[i] = q[i];
}

// Per-block factors of eight Q4_K rows (block bytes at base + r * stride),
// lanes = rows: dsc[k] = d * sc_k and mmn[k] = dmin * mn_k.
VELMOR_AVX2 __attribute__((always_inline)) inline void q4k_block_factors(const std::uint8_t* base, std::size_t stride,
                                                                         __m256 (&dsc)[8], __m256 (&mmn)[8]) {
    // Bytes 0..15 of a block: d, dmin, scales[0..11]. Each row's 16 bytes are
    // rearranged into sc_0..7, mn_0..7 (6 bits each); d and dmin are kept in
    // dword 0 of the untouched copy.
    const __m256i shufA = _mm256_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15,
                                           4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i shufB = _mm256_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11, 8, 9, 10, 11,
                                           4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11, 8, 9, 10, 11);
    // k < 4: the low 6 bits; sc_k, k >= 4: the low nibble of scales[k + 4].
    const __m256i keepA = _mm256_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0,
                                           63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0);
    // mn_k, k >= 4: the high nibble of scales[k + 4].
    const __m256i keepH = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15);
    // k >= 4: bits 6, 7 of scales[k - 4] (sc) or scales[k] (mn) as bits 4, 5.
    const __m256i keepT = _mm256_setr_epi8(0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48, 48,
                                           0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48, 48);
    __m256i raw[4], packed[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(base + (i + 4) * stride),
                                              reinterpret_cast<const __m128i*>(base + i * stride));
        raw[i] = v;
        const __m256i a = _mm256_shuffle_epi8(v, shufA);
        const __m256i b = _mm256_shuffle_epi8(v, shufB);
        packed[i] = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(a, keepA), _mm256_and_si256(_mm256_srli_epi16(a, 4), keepH)),
            _mm256_and_si256(_mm256_srli_epi16(b, 2), keepT));
    }
    __m256i c[4], dd[4];
    dword_columns_8x4(packed, c);  // c[0]: sc_0..3, c[1]: sc_4..7, c[2]: mn_0..3, c[3]: mn_4..7
    dword_columns_8x4(raw, dd);    // dd[0]: d | dmin << 16
    const __m256 d = lane_halves(dd[0], 0);
    const __m256 dmin = lane_halves(dd[0], 16);
    const __m256i byte = _mm256_set1_epi32(0xFF);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        // Byte k & 3 of each lane: the lowest needs no shift, the top no mask.
        const auto byte_of = [&](__m256i w) VELMOR_AVX2 {
            if ((k & 3) == 0) return _mm256_and_si256(w, byte);
            if ((k & 3) == 3) return _mm256_srli_epi32(w, 24);
            return _mm256_and_si256(_mm256_srli_epi32(w, 8 * (k & 3)), byte);
        };
        const __m256i s = byte_of(c[k >> 2]);
        const __m256i n = byte_of(c[2 + (k >> 2)]);
        dsc[k] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(s));
        mmn[k] = _mm256_mul_ps(dmin, _mm256_cvtepi32_ps(n));
    }
}

// Byte j of each dword moved to the top byte, the rest zero.
VELMOR_AVX2 inline __m256i top_byte_mask(int j) {
    return _mm256_setr_epi8(-1, -1, -1, static_cast<char>(j), -1, -1, -1, static_cast<char>(4 + j), -1, -1, -1,
                            static_cast<char>(8 + j), -1, -1, -1, static_cast<char>(12 + j), -1, -1, -1,
                            static_cast<char>(j), -1, -1, -1, static_cast<char>(4 + j), -1, -1, -1,
                            static_cast<char>(8 + j), -1, -1, -1, static_cast<char>(12 + j));
}

// Signed byte j of each dword lane as f32: times 2^24 when Scaled.
template <bool Scaled>
VELMOR_AVX2 __attribute__((always_inline)) inline __m256 signed_byte(__m256i v, __m256i mask) {
    const __m256i top = _mm256_shuffle_epi8(v, mask);
    return _mm256_cvtepi32_ps(Scaled ? top : _mm256_srai_epi32(top, 24));
}

// 8x8 dword tile: rows base + r * stride (32 bytes each) to columns.
VELMOR_AVX2 __attribute__((always_inline)) inline void dword_tile(const std::uint8_t* base, std::size_t stride,
                                                                  __m256i* col) {
    __m256 v[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(reinterpret_cast<const float*>(base + r * stride));
    transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) col[k] = _mm256_castps_si256(v[k]);
}

// d * sc_i of eight Q6_K rows (block bytes at base + r * stride), i = 0..15.
VELMOR_AVX2 inline void q6k_block_factors(const std::uint8_t* base, std::size_t stride, __m256* dsc) {
    __m256i c[4];
    cols16(base, stride, 192, c);
    const __m256 d = row_halves(base, stride, 208);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
        dsc[i] = _mm256_mul_ps(d, signed_byte<false>(c[i >> 2], top_byte_mask(i & 3)));
}

}  // namespace velmor::qk::avx2
