#pragma once
// Building blocks of the AVX2 kernels for the grid i-quants (IQ2_XXS, IQ2_XS,
// IQ2_S, IQ3_S): per type, a table of the grid magnitudes as f32 and of the
// sign patterns as dword masks, and a reader of a block's indices.
//
// A decoded value is db × G[j] (IQ3_S: G[j] × db), negated where the sign
// pattern has bit j set. The row kernels take G[j] from the f32 grid, flip its
// sign bit with the pattern's mask, transpose four rows so that each lane
// holds one row, and only then multiply by the rows' db: (−G) × db rounds to
// exactly −(G × db) for every db but a NaN (rounding to nearest is symmetric),
// so every value has the decoder's bits. A NaN db would keep its own sign
// where the decoder flips it, so blocks whose d is a NaN take the decoder's
// values instead (`block_scales`). The block decoders of the batched product
// multiply first and flip after, as the decoder does.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/mapped_file.h"
#include "formats/ggml_types.h"
#include "tensor/dequant.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_avx2_blocks.h"

namespace velmor::qk::iq {

// Grid rows of `Width` magnitudes (8 for the IQ2 grids, 4 for IQ3_S), the
// sign patterns as masks (dword j = 0x80000000 where bit j negates) and the
// f32 factor of each 4-bit block scale. The kernels address the three parts
// by byte offsets from the start, so one base register serves them all.
template <std::size_t Entries, std::size_t Width, std::size_t Patterns>
struct GridTable {
    alignas(64) float grid[Entries][Width];
    alignas(64) std::uint32_t signs[Patterns][8];
    float factor[16];
};

// Byte offsets into a GridTable of one 8-value run of a row: its first four
// magnitudes, its last four and its eight sign masks.
struct RunOffsets {
    std::size_t lo, hi, sign;
};

// Fills a table: grid row i from entry(i) (its magnitudes, least significant
// byte first), pattern p from pattern(p), factor s from factor(s).
template <class Table, class Entry, class Pattern, class Factor>
Table* build_table(Entry entry, Pattern pattern, Factor factor) {
    auto* t = new Table;
    constexpr std::size_t entries = sizeof(t->grid) / sizeof(t->grid[0]);
    constexpr std::size_t width = sizeof(t->grid[0]) / sizeof(float);
    constexpr std::size_t patterns = sizeof(t->signs) / sizeof(t->signs[0]);
    for (std::size_t i = 0; i < entries; ++i)
        for (std::size_t j = 0; j < width; ++j)
            t->grid[i][j] = static_cast<float>((entry(i) >> (8 * j)) & 0xFF);
    for (std::size_t p = 0; p < patterns; ++p)
        for (int j = 0; j < 8; ++j) t->signs[p][j] = (pattern(p) >> j) & 1 ? 0x80000000u : 0u;
    for (int s = 0; s < 16; ++s) t->factor[s] = factor(s);
    return t;
}

// The IQ2 factor 0.5 + s (the block scale is then (d × (0.5 + s)) × 0.25) and
// the IQ3_S factor 1 + 2s (d × (1 + 2s)), both exact in f32.
inline float iq2_factor(int s) { return 0.5f + static_cast<float>(s); }
inline float iq3_factor(int s) { return static_cast<float>(1 + 2 * s); }

// ---- The four types. Each names its block size and table, reads the group
// of 32 values g of R rows (up to eight) into a Group (block bytes of row r
// at blk + r * stride), and gives the 4-bit scale of each half group (runs 0-1
// and 2-3) and the table offsets of each run, plus the exact decoder.

struct Iq2Xxs {
    static constexpr GgmlType kType = ggml::IQ2_XXS;
    static constexpr std::size_t kBytes = 66;
    static constexpr bool kTwoScales = false;
    static constexpr bool kIq3 = false;
    using Table = GridTable<256, 8, 128>;
    // Per row: four grid indices (bytes 0-3), then w (bytes 4-7): the sign
    // pattern index of run l at bits 7l..7l+6, the scale in the top nibble.
    struct Group {
        std::uint64_t q[8];
    };
    template <int R>
    static void load(Group& grp, const std::uint8_t* blk, std::size_t stride, int g) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) grp.q[r] = load_le<std::uint64_t>(blk + r * stride + 2 + 8 * g);
    }
    static unsigned scale(const Group& grp, int r, int) { return static_cast<unsigned>(grp.q[r] >> 60); }
    template <int L>
    static RunOffsets offsets(const Group& grp, int r) {
        const std::uint64_t q = grp.q[r];
        const std::size_t lo = L == 0 ? (q << 5) & 0x1FE0 : (q >> (8 * L - 5)) & 0x1FE0;
        return {lo, lo + 16, (q >> (32 + 7 * L - 5)) & 0xFE0};
    }
    static const Table& table() {
        static const Table* t = build_table<Table>([g = iq2_grid(kType)](std::size_t i) { return g[i]; },
                                                   [s = ksigns_iq2xs()](std::size_t p) { return s[p]; }, iq2_factor);
        return *t;
    }
    static void decode(const std::uint8_t* blk, float* y) {
        dq::decode_iq2_xxs(blk, y, iq2_grid(kType).data(), ksigns_iq2xs().data());
    }
};

struct Iq2Xs {
    static constexpr GgmlType kType = ggml::IQ2_XS;
    static constexpr std::size_t kBytes = 74;
    static constexpr bool kTwoScales = true;
    static constexpr bool kIq3 = false;
    using Table = GridTable<512, 8, 128>;
    // Per row: four u16 (grid index in bits 0-8, sign pattern index in bits
    // 9-15) and the scale byte (low nibble: runs 0-1, high: runs 2-3).
    struct Group {
        std::uint64_t q[8];
        std::uint8_t sc[8];
    };
    template <int R>
    static void load(Group& grp, const std::uint8_t* blk, std::size_t stride, int g) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            grp.q[r] = load_le<std::uint64_t>(blk + r * stride + 2 + 8 * g);
            grp.sc[r] = blk[r * stride + 66 + g];
        }
    }
    static unsigned scale(const Group& grp, int r, int half) { return half ? grp.sc[r] >> 4 : grp.sc[r] & 15; }
    template <int L>
    static RunOffsets offsets(const Group& grp, int r) {
        const std::uint64_t q = grp.q[r];
        const std::size_t lo = L == 0 ? (q << 5) & 0x3FE0 : (q >> (16 * L - 5)) & 0x3FE0;
        return {lo, lo + 16, (q >> (16 * L + 4)) & 0xFE0};
    }
    static const Table& table() {
        static const Table* t = build_table<Table>([g = iq2_grid(kType)](std::size_t i) { return g[i]; },
                                                   [s = ksigns_iq2xs()](std::size_t p) { return s[p]; }, iq2_factor);
        return *t;
    }
    static void decode(const std::uint8_t* blk, float* y) {
        dq::decode_iq2_xs(blk, y, iq2_grid(kType).data(), ksigns_iq2xs().data());
    }
};

// IQ2_S and IQ3_S take a run's index from two or three places of the block,
// more state per row than the integer registers hold for eight rows, so each
// row's group is turned into one word per run first (a few vector
// instructions per row): the grid offset(s) in the low dword, the sign
// offset in the high one.
struct Iq2S {
    static constexpr GgmlType kType = ggml::IQ2_S;
    static constexpr std::size_t kBytes = 82;
    static constexpr bool kTwoScales = true;
    static constexpr bool kIq3 = false;
    using Table = GridTable<1024, 8, 256>;
    // Block: the low index bytes of each run, their sign bytes, a byte of high
    // index bits per group (two per run) and a scale byte per group.
    struct Group {
        alignas(16) std::uint64_t run[8][4];
        std::uint8_t sc[8];
    };
    template <int R>
    VELMOR_AVX2 static void load(Group& grp, const std::uint8_t* blk, std::size_t stride, int g) {
        const __m128i high_shift = _mm_setr_epi32(0, 2, 4, 6);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const std::uint8_t* p = blk + r * stride;
            const __m128i low = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_le<std::uint32_t>(p + 2 + 4 * g))));
            const __m128i high = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(p[66 + g]), high_shift), _mm_set1_epi32(3));
            const __m128i grid = _mm_slli_epi32(_mm_or_si128(low, _mm_slli_epi32(high, 8)), 5);
            const __m128i sign = _mm_slli_epi32(
                _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_le<std::uint32_t>(p + 34 + 4 * g)))), 5);
            _mm_store_si128(reinterpret_cast<__m128i*>(grp.run[r]), _mm_unpacklo_epi32(grid, sign));
            _mm_store_si128(reinterpret_cast<__m128i*>(grp.run[r] + 2), _mm_unpackhi_epi32(grid, sign));
            grp.sc[r] = p[74 + g];
        }
    }
    static unsigned scale(const Group& grp, int r, int half) { return half ? grp.sc[r] >> 4 : grp.sc[r] & 15; }
    template <int L>
    static RunOffsets offsets(const Group& grp, int r) {
        const std::uint64_t v = grp.run[r][L];
        const std::size_t lo = static_cast<std::uint32_t>(v);
        return {lo, lo + 16, v >> 32};
    }
    static const Table& table() {
        static const Table* t = build_table<Table>([g = iq2_grid(kType)](std::size_t i) { return g[i]; },
                                                   [](std::size_t p) { return p; }, iq2_factor);
        return *t;
    }
    static void decode(const std::uint8_t* blk, float* y) { dq::decode_iq2_s(blk, y, iq2_grid(kType).data()); }
};

struct Iq3S {
    static constexpr GgmlType kType = ggml::IQ3_S;
    static constexpr std::size_t kBytes = 110;
    static constexpr bool kTwoScales = false;
    static constexpr bool kIq3 = true;
    using Table = GridTable<512, 4, 256>;
    // Block: eight low index bytes per group (two per run), a byte of ninth
    // index bits per group (bit i for index i), four sign bytes per group and
    // a 4-bit scale per group. A run's word holds its two grid offsets (16
    // bytes per grid row) in the low dword, 16 bits each.
    struct Group {
        alignas(16) std::uint64_t run[8][4];
        std::uint8_t sc[8];
    };
    template <int R>
    VELMOR_AVX2 static void load(Group& grp, const std::uint8_t* blk, std::size_t stride, int t) {
        const __m128i bit = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const std::uint8_t* p = blk + r * stride;
            const __m128i low = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 + 8 * t)));
            const __m128i set = _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(p[66 + t]), bit), bit);
            const __m128i grid = _mm_slli_epi16(_mm_or_si128(low, _mm_and_si128(set, _mm_set1_epi16(0x100))), 4);
            const __m128i sign = _mm_slli_epi32(
                _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_le<std::uint32_t>(p + 74 + 4 * t)))), 5);
            _mm_store_si128(reinterpret_cast<__m128i*>(grp.run[r]), _mm_unpacklo_epi32(grid, sign));
            _mm_store_si128(reinterpret_cast<__m128i*>(grp.run[r] + 2), _mm_unpackhi_epi32(grid, sign));
            grp.sc[r] = static_cast<std::uint8_t>(p[106 + t / 2] >> (4 * (t & 1)) & 15);
        }
    }
    static unsigned scale(const Group& grp, int r, int) { return grp.sc[r]; }
    template <int L>
    static RunOffsets offsets(const Group& grp, int r) {
        const std::uint64_t v = grp.run[r][L];
        return {v & 0xFFFF, (v >> 16) & 0xFFFF, v >> 32};
    }
    static const Table& table() {
        static const Table* t = build_table<Table>([g = iq3s_grid()](std::size_t i) { return g[i]; },
                                                   [](std::size_t p) { return p; }, iq3_factor);
        return *t;
    }
    static void decode(const std::uint8_t* blk, float* y) { dq::decode_iq3_s(blk, y, iq3s_grid().data()); }
};

// ---- Shared steps.

VELMOR_AVX2 __attribute__((always_inline)) inline __m128 load_at(const char* t, std::size_t off) {
    return _mm_load_ps(reinterpret_cast<const float*>(t + off));
}


VELMOR_AVX2 __attribute__((always_inline)) inline void transpose4(__m128& a, __m128& b, __m128& c, __m128& d) {
    const __m128 t0 = _mm_unpacklo_ps(a, b), t1 = _mm_unpackhi_ps(a, b);
    const __m128 t2 = _mm_unpacklo_ps(c, d), t3 = _mm_unpackhi_ps(c, d);
    a = _mm_movelh_ps(t0, t2);
    b = _mm_movehl_ps(t2, t0);
    c = _mm_movelh_ps(t1, t3);
    d = _mm_movehl_ps(t3, t1);
}

// The signed magnitudes ±G of run L of row r: values 0-3 in lo, 4-7 in hi.
template <class P, int L>
VELMOR_AVX2 __attribute__((always_inline)) inline void run_values(const char* t, const typename P::Group& grp, int r,
                                                                  __m128& lo, __m128& hi) {
    const RunOffsets o = P::template offsets<L>(grp, r);
    const char* signs = t + offsetof(typename P::Table, signs);
    lo = _mm_xor_ps(load_at(t, o.lo), load_at(signs, o.sign));
    hi = _mm_xor_ps(load_at(t, o.hi), load_at(signs + 16, o.sign));
    // Keeps each row's loads next to its index arithmetic: left alone, g++
    // forms every row's addresses first and spills them to the stack.
    __asm__ volatile("" : "+x"(lo), "+x"(hi));
}

// Run L of rows r0..r0+3 as columns: c[j] lane i = ±G of value j of row r0 + i.
template <class P, int L>
VELMOR_AVX2 __attribute__((always_inline)) inline void quad_columns(const char* t, const typename P::Group& grp,
                                                                    int r0, __m128 (&c)[8]) {
    run_values<P, L>(t, grp, r0, c[0], c[4]);
    run_values<P, L>(t, grp, r0 + 1, c[1], c[5]);
    run_values<P, L>(t, grp, r0 + 2, c[2], c[6]);
    run_values<P, L>(t, grp, r0 + 3, c[3], c[7]);
    transpose4(c[0], c[1], c[2], c[3]);
    transpose4(c[4], c[5], c[6], c[7]);
}

// d of eight rows' blocks (block bytes at base + r * stride), rows 0-3 in
// d[0] and 4-7 in d[1]. False when one of them is a NaN (the caller then
// takes the decoder's values for the block). Otherwise F16C gives the exact
// value: only signalling NaNs would differ.
VELMOR_AVX2 __attribute__((always_inline)) inline bool block_scales(const std::uint8_t* base, std::size_t stride,
                                                                    __m128 (&d)[2]) {
    const __m128i h = avx2::gather_rows_u16(base, stride);
    const __m128i mag = _mm_and_si128(h, _mm_set1_epi16(0x7FFF));
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(mag, _mm_set1_epi16(0x7C00))) != 0) [[unlikely]]
        return false;
    const __m256 f = _mm256_cvtph_ps(h);
    d[0] = _mm256_castps256_ps128(f);
    d[1] = _mm256_extractf128_ps(f, 1);
    return true;
}

// db of rows r0..r0+3 (lanes) for half group `half`.
template <class P>
VELMOR_AVX2 __attribute__((always_inline)) inline __m128 quad_db(const typename P::Table& table,
                                                                 const typename P::Group& grp, int r0, __m128 d,
                                                                 int half) {
    const __m128 f = _mm_setr_ps(table.factor[P::scale(grp, r0, half)], table.factor[P::scale(grp, r0 + 1, half)],
                                 table.factor[P::scale(grp, r0 + 2, half)], table.factor[P::scale(grp, r0 + 3, half)]);
    if constexpr (P::kIq3)
        return _mm_mul_ps(d, f);
    else
        return _mm_mul_ps(_mm_mul_ps(d, f), _mm_set1_ps(0.25f));
}

// A group's db of all eight rows: db[q][half] holds rows 4q..4q+3; a type
// with one scale per run uses the first half's for both.
template <class P>
VELMOR_AVX2 __attribute__((always_inline)) inline void group_db(const typename P::Table& table,
                                                               const typename P::Group& grp, const __m128 (&d)[2],
                                                               __m128 (&db)[2][2]) {
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
        db[q][0] = quad_db<P>(table, grp, 4 * q, d[q], 0);
        db[q][1] = P::kTwoScales ? quad_db<P>(table, grp, 4 * q, d[q], 1) : db[q][0];
    }
}

}  // namespace velmor::qk::iq
