// AVX2 builds of the matrix-vector row kernels. Each lane of a 256-bit
// register carries one weight row, so eight rows advance together while every
// row keeps exactly the baseline kernel's operations and order (separate
// multiply and add, never fused). Row data is decoded within the row, then
// 8x8 tiles are transposed so that lane r holds row r's element.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/half.h"
#include "core/mapped_file.h"
#include "tensor/dequant.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"

#define VELMOR_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace velmor::qk {

namespace {

// Groups of 8 rows that the Q6_K and Q4_K kernels carry together (measured:
// two groups help them; the plain-float and Q8_0 kernels run best with one).
constexpr int kWide = 2;

VELMOR_AVX2 inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                                   __m256& r5, __m256& r6, __m256& r7) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
    r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
    r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
    r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
    r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
    r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
    r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
    r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// v[i] holds 8 consecutive elements k0..k0+7 of row i. Transposes them and
// performs acc = acc + col_k * x[k] for the 8 positions in order.
VELMOR_AVX2 inline __m256 acc_tile(__m256 acc, __m256 (&v)[8], const float* x) {
    transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    for (int i = 0; i < 8; ++i) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[i], _mm256_set1_ps(x[i])));
    return acc;
}

// Same, returning the transposed columns without accumulating.
VELMOR_AVX2 inline void columns(__m256 (&v)[8]) {
    transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

VELMOR_AVX2 inline __m256 set_rows(const float (&s)[8]) { return _mm256_loadu_ps(s); }

// Transposes 8 rows of 32 bytes: t[8 * p + r] = row r's byte p. Unpacks stay
// within 128-bit lanes; the four 128-bit pieces of each result go where
// their positions belong.
VELMOR_AVX2 inline void transpose_bytes_8x32(const __m256i (&r)[8], std::uint8_t* t) {
    const __m256i a01l = _mm256_unpacklo_epi8(r[0], r[1]), a01h = _mm256_unpackhi_epi8(r[0], r[1]);
    const __m256i a23l = _mm256_unpacklo_epi8(r[2], r[3]), a23h = _mm256_unpackhi_epi8(r[2], r[3]);
    const __m256i a45l = _mm256_unpacklo_epi8(r[4], r[5]), a45h = _mm256_unpackhi_epi8(r[4], r[5]);
    const __m256i a67l = _mm256_unpacklo_epi8(r[6], r[7]), a67h = _mm256_unpackhi_epi8(r[6], r[7]);
    // b*: positions {p0..p0+3 | p0+16..p0+19} for p0 = 0, 4, 8, 12; c*: the
    // pairs of positions (eight rows each) within them.
    const auto put = [t](int p0, __m256i lo4, __m256i hi4) VELMOR_AVX2 {
        const __m256i c0 = _mm256_unpacklo_epi32(lo4, hi4);  // p0, p0+1 | p0+16, p0+17
        const __m256i c1 = _mm256_unpackhi_epi32(lo4, hi4);  // p0+2, p0+3 | p0+18, p0+19
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 8 * p0), _mm256_castsi256_si128(c0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 8 * (p0 + 2)), _mm256_castsi256_si128(c1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 8 * (p0 + 16)), _mm256_extracti128_si256(c0, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 8 * (p0 + 18)), _mm256_extracti128_si256(c1, 1));
    };
    put(0, _mm256_unpacklo_epi16(a01l, a23l), _mm256_unpacklo_epi16(a45l, a67l));
    put(4, _mm256_unpackhi_epi16(a01l, a23l), _mm256_unpackhi_epi16(a45l, a67l));
    put(8, _mm256_unpacklo_epi16(a01h, a23h), _mm256_unpacklo_epi16(a45h, a67h));
    put(12, _mm256_unpackhi_epi16(a01h, a23h), _mm256_unpackhi_epi16(a45h, a67h));
}

// The eight 6-bit scales and minimums of one Q4_K block (12 packed bytes at
// s, 16 readable) as int32 lanes k = 0..7.
VELMOR_AVX2 inline void scale_min_k4_x8(const std::uint8_t* s, __m256i& sc, __m256i& mn) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m256i a = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1)));
    const __m256i c = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(v, _mm_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1)));
    const __m256i bd = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1)));
    const __m256i dd = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(v, _mm_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
    const __m256i low4 = _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0);
    const __m256i m63 = _mm256_set1_epi32(63), m15 = _mm256_set1_epi32(15);
    // k < 4: a & 63 / c & 63; k >= 4: (a & 15) | (s[k-4] >> 6) << 4 and
    // (c >> 4) | (s[k] >> 6) << 4 (bd, dd hold s[k-4] and s[k] in lanes 4..7).
    const __m256i sc_hi = _mm256_or_si256(_mm256_and_si256(a, m15), _mm256_slli_epi32(_mm256_srli_epi32(bd, 6), 4));
    const __m256i mn_hi = _mm256_or_si256(_mm256_srli_epi32(c, 4), _mm256_slli_epi32(_mm256_srli_epi32(dd, 6), 4));
    sc = _mm256_blendv_epi8(sc_hi, _mm256_and_si256(a, m63), low4);
    mn = _mm256_blendv_epi8(mn_hi, _mm256_and_si256(c, m63), low4);
}

// Column p of a transposed byte tile as 8 f32 lanes.
VELMOR_AVX2 inline __m256 col_u8(const std::uint8_t* t, int p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + 8 * p))));
}
// Asks for block b + kAhead of every row of a group ahead of use: the
// hardware prefetchers lose track of 8 to 16 interleaved row streams.
constexpr std::size_t kAhead = 2;
VELMOR_AVX2 inline void prefetch_rows(const std::uint8_t* base, std::size_t row_bytes, int rows, std::size_t offset,
                                      std::size_t bytes) {
    for (int r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < bytes; i += 64)
            _mm_prefetch(reinterpret_cast<const char*>(base + r * row_bytes + offset + i), _MM_HINT_T0);
}

// The f16 field at byte `off` of eight rows (row stride `stride`) as f32
// lanes: F16C when no lane is an infinity or NaN (the hardware would quiet a
// signalling NaN), else the software conversion.
VELMOR_AVX2 inline __m256 row_halves(const std::uint8_t* base, std::size_t stride, std::size_t off) {
    alignas(16) std::uint16_t h[8];
    for (int r = 0; r < 8; ++r) h[r] = load_le<std::uint16_t>(base + r * stride + off);
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(h));
    const __m128i e = _mm_and_si128(v, _mm_set1_epi16(0x7C00));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(e, _mm_set1_epi16(0x7C00))) == 0) [[likely]]
        return _mm256_cvtph_ps(v);
    float f[8];
    for (int r = 0; r < 8; ++r) f[r] = half_to_f32(h[r]);
    return _mm256_loadu_ps(f);
}

VELMOR_AVX2 inline __m256 col_i8(const std::uint8_t* t, int p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + 8 * p))));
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

// ---- F32 / BF16 / F16: start -0.0, acc = acc + w_k * x[k]. ----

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

struct LoadBf16 {
    VELMOR_AVX2 __m256 operator()(const std::uint8_t* row, std::size_t k) const {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * k));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    float operator()(const std::uint8_t* row, std::size_t i, int) const {
        return bf16_to_f32(load_le<std::uint16_t>(row + 2 * i));
    }
};

template <int NG>
VELMOR_AVX2 void rows_f32(const MatvecRows& m, std::size_t r0, float* out) {
    rows_plain<NG>(m, r0, out, LoadF32{});
}

template <int NG>
VELMOR_AVX2 void rows_bf16(const MatvecRows& m, std::size_t r0, float* out) {
    rows_plain<NG>(m, r0, out, LoadBf16{});
}

// Eight halves to f32. The hardware conversion is exact except that it quiets
// signalling NaNs; vectors holding an infinity or NaN take the software path.
VELMOR_AVX2 inline __m256 halves8(const std::uint8_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i e = _mm_and_si128(h, _mm_set1_epi16(0x7C00));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(e, _mm_set1_epi16(0x7C00))) == 0) [[likely]]
        return _mm256_cvtph_ps(h);
    float f[8];
    for (int i = 0; i < 8; ++i) f[i] = half_to_f32(load_le<std::uint16_t>(p + 2 * i));
    return _mm256_loadu_ps(f);
}

// F16 rows: the eight row vectors of a tile are converted with F16C unless
// one of them holds an infinity or NaN (checked once per tile).
template <int NG>
VELMOR_AVX2 void rows_f16(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    __m256 acc[NG];
    for (int j = 0; j < NG; ++j) acc[j] = _mm256_set1_ps(-0.0f);
    const __m128i expo = _mm_set1_epi16(0x7C00);
    std::size_t k = 0;
    for (; k + 8 <= m.n; k += 8) {
        for (int j = 0; j < NG; ++j) {
            __m128i h[8];
            __m128i top = _mm_setzero_si128();
            for (int r = 0; r < 8; ++r) {
                h[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (8 * j + r) * m.row_bytes + 2 * k));
                top = _mm_max_epu16(top, _mm_and_si128(h[r], expo));
            }
            __m256 v[8];
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, expo)) == 0) [[likely]] {
                for (int r = 0; r < 8; ++r) v[r] = _mm256_cvtph_ps(h[r]);
            } else {
                for (int r = 0; r < 8; ++r) v[r] = halves8(base + (8 * j + r) * m.row_bytes + 2 * k);
            }
            acc[j] = acc_tile(acc[j], v, m.x + k);
        }
    }
    for (int j = 0; j < NG; ++j) {
        float tail[8 * 8];
        for (int r = 0; r < 8; ++r)
            for (std::size_t i = k; i < m.n; ++i)
                tail[r * 8 + (i - k)] = half_to_f32(load_le<std::uint16_t>(base + (8 * j + r) * m.row_bytes + 2 * i));
        tail_scalar(acc[j], tail, 8, k, m.n, m.x, out + 8 * j);
    }
}

// ---- Q8_0 (generic path): start -0.0, w = q * d decoded per block. The
// quants of 8 rows are transposed as bytes and widened per position. ----

template <int NG>
VELMOR_AVX2 void rows_q8_0(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    __m256 acc[NG];
    for (int j = 0; j < NG; ++j) acc[j] = _mm256_set1_ps(-0.0f);
    const std::size_t full_blocks = m.n / 32;
    alignas(32) std::uint8_t t[256];
    for (std::size_t b = 0; b < full_blocks; ++b) {
        for (int j = 0; j < NG; ++j) {
            __m256i q[8];
            for (int r = 0; r < 8; ++r) {
                const std::uint8_t* blk = base + (8 * j + r) * m.row_bytes + 34 * b;
                q[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
            }
            transpose_bytes_8x32(q, t);
            const __m256 dv = row_halves(base + 8 * j * m.row_bytes, m.row_bytes, 34 * b);
            const float* xb = m.x + 32 * b;
            for (int p = 0; p < 32; ++p) {
                const __m256 w = _mm256_mul_ps(col_i8(t, p), dv);
                acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(w, _mm256_set1_ps(xb[p])));
            }
        }
    }
    const std::size_t k0 = full_blocks * 32;
    for (int j = 0; j < NG; ++j) {
        float tail[8 * 32];
        if (k0 < m.n)
            for (int r = 0; r < 8; ++r)
                dq::decode_q8_0(base + (8 * j + r) * m.row_bytes + 34 * full_blocks, tail + 32 * r);
        tail_scalar(acc[j], tail, 32, k0, m.n, m.x, out + 8 * j);
    }
}

// ---- Any other generic type: decode 256-element chunks of each row with the
// scalar block decoders, then accumulate transposed. Start -0.0. ----

VELMOR_AVX2 void rows8_generic(const MatvecRows& m, std::size_t r0, float* out) {
    const GgmlBlockLayout lay = ggml_block_layout(m.type);
    constexpr std::size_t C = 256;  // a multiple of every block size
    alignas(32) float buf[8 * C];
    __m256 acc = _mm256_set1_ps(-0.0f);
    const std::size_t rows_base = r0 * m.row_bytes;
    for (std::size_t c = 0; c < m.n; c += C) {
        const std::size_t len = std::min(C, m.n - c);
        const std::size_t blocks = (len + lay.elements - 1) / lay.elements;
        for (int r = 0; r < 8; ++r) {
            const std::uint8_t* p = m.w + rows_base + r * m.row_bytes + (c / lay.elements) * lay.bytes;
            dequantize_blocks(std::span<const std::uint8_t>(p, blocks * lay.bytes), m.type, blocks, buf + r * C);
        }
        std::size_t k = 0;
        for (; k + 8 <= len; k += 8) {
            __m256 v[8];
            for (int r = 0; r < 8; ++r) v[r] = _mm256_load_ps(buf + r * C + k);
            acc = acc_tile(acc, v, m.x + c + k);
        }
        if (k < len) {
            // The last partial tile ends the row: finish each lane in scalar.
            tail_scalar(acc, buf + k, C, c + k, c + len, m.x, out);
            return;
        }
    }
    _mm256_storeu_ps(out, acc);
}

// ---- Q6_K: start +0.0, acc = acc + x[k] * v_k, v_k = (d*sc)*(q-32). ----
// Each row's quants are unpacked 32 at a time as bytes, the 8 rows are
// transposed as bytes, then widened per position.

template <int NG>
VELMOR_AVX2 void rows_q6_k(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t nb = m.in / 256;
    __m256 acc[NG];
    for (int j = 0; j < NG; ++j) acc[j] = _mm256_setzero_ps();
    const __m256i m0f = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30), c32 = _mm256_set1_epi8(32);
    alignas(32) std::uint8_t t[NG][4][256];
    for (std::size_t b = 0; b < nb; ++b) {
        if (b + kAhead < nb) prefetch_rows(base, m.row_bytes, 8 * NG, 210 * (b + kAhead), 210);
        __m256 dv[NG];
        alignas(32) float sct[NG][16][8];  // scale i of row r
        for (int j = 0; j < NG; ++j) {
            for (int r = 0; r < 8; ++r) {
                const std::uint8_t* blk = base + (8 * j + r) * m.row_bytes + 210 * b;
                for (int i = 0; i < 16; ++i) sct[j][i][r] = static_cast<float>(static_cast<std::int8_t>(blk[192 + i]));
            }
            dv[j] = row_halves(base + 8 * j * m.row_bytes, m.row_bytes, 210 * b + 208);
        }
        for (int h = 0; h < 2; ++h) {
            for (int j = 0; j < NG; ++j) {
                __m256i q[4][8];
                for (int r = 0; r < 8; ++r) {
                    const std::uint8_t* blk = base + (8 * j + r) * m.row_bytes + 210 * b;
                    const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h));
                    const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h + 32));
                    const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h));
                    q[0][r] = _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(ql0, m0f),
                                                              _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30)), c32);
                    q[1][r] = _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(ql1, m0f),
                                                              _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30)), c32);
                    q[2][r] = _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m0f),
                                                              _mm256_and_si256(qh, m30)), c32);
                    q[3][r] = _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m0f),
                                                              _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30)), c32);
                }
                for (int g = 0; g < 4; ++g) transpose_bytes_8x32(q[g], t[j][g]);
            }
            for (int g = 0; g < 4; ++g) {
                const float* xg = m.x + 256 * b + 128 * h + 32 * g;
                for (int half = 0; half < 2; ++half) {
                    __m256 dsc[NG];
                    for (int j = 0; j < NG; ++j)
                        dsc[j] = _mm256_mul_ps(dv[j], _mm256_load_ps(sct[j][8 * h + 2 * g + half]));
                    for (int p = 16 * half; p < 16 * half + 16; ++p) {
                        const __m256 xv = _mm256_set1_ps(xg[p]);
                        for (int j = 0; j < NG; ++j) {
                            const __m256 v = _mm256_mul_ps(dsc[j], col_i8(t[j][g], p));
                            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(xv, v));
                        }
                    }
                }
            }
        }
    }
    for (int j = 0; j < NG; ++j) _mm256_storeu_ps(out + 8 * j, acc[j]);
}

// ---- Q4_K: per group s1, s2 from +0.0 over the nibbles, then the scaled
// combination with the x-only sums. Nibbles are split and transposed as
// bytes, then widened per position. ----

template <int NG>
VELMOR_AVX2 void rows_q4_k(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t nb = m.in / 256;
    __m256 acc[NG];
    for (int j = 0; j < NG; ++j) acc[j] = _mm256_setzero_ps();
    const __m256i m0f32 = _mm256_set1_epi32(0x0F);
    alignas(32) std::uint8_t traw[NG][2][256];
    for (std::size_t b = 0; b < nb; ++b) {
        if (b + kAhead < nb) prefetch_rows(base, m.row_bytes, 8 * NG, 144 * (b + kAhead), 144);
        __m256 dv[NG], dminv[NG];
        alignas(32) float sc[NG][8][8], mn[NG][8][8];  // [group][sub-block][row]
        for (int j = 0; j < NG; ++j) {
            __m256 scr[8], mnr[8];
            for (int r = 0; r < 8; ++r) {
                const std::uint8_t* blk = base + (8 * j + r) * m.row_bytes + 144 * b;
                __m256i sci, mni;
                scale_min_k4_x8(blk + 4, sci, mni);
                scr[r] = _mm256_cvtepi32_ps(sci);
                mnr[r] = _mm256_cvtepi32_ps(mni);
            }
            columns(scr);
            columns(mnr);
            for (int k = 0; k < 8; ++k) {
                _mm256_store_ps(sc[j][k], scr[k]);
                _mm256_store_ps(mn[j][k], mnr[k]);
            }
            dv[j] = row_halves(base + 8 * j * m.row_bytes, m.row_bytes, 144 * b);
            dminv[j] = row_halves(base + 8 * j * m.row_bytes, m.row_bytes, 144 * b + 2);
        }
        // Two groups at a time: four independent partial-sum chains.
        for (int g0 = 0; g0 < 4; g0 += 2) {
            // The quant bytes are transposed whole; each position's byte is
            // split into its two nibbles after widening.
            for (int j = 0; j < NG; ++j) {
                for (int gg = 0; gg < 2; ++gg) {
                    __m256i raw[8];
                    for (int r = 0; r < 8; ++r)
                        raw[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                            base + (8 * j + r) * m.row_bytes + 144 * b + 16 + 32 * (g0 + gg)));
                    transpose_bytes_8x32(raw, traw[j][gg]);
                }
            }
            const float* xg = m.x + 256 * b + 64 * g0;
            __m256 s1[NG][2], s2[NG][2];
            for (int j = 0; j < NG; ++j) {
                // Four independent chains, kept in registers.
                __m256 a1 = _mm256_setzero_ps(), a2 = a1, b1 = a1, b2 = a1;
                const std::uint8_t* t0 = traw[j][0];
                const std::uint8_t* t1 = traw[j][1];
                for (int l = 0; l < 32; ++l) {
                    const __m256i v0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t0 + 8 * l)));
                    const __m256i v1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t1 + 8 * l)));
                    const __m256 lo0 = _mm256_cvtepi32_ps(_mm256_and_si256(v0, m0f32));
                    const __m256 hi0 = _mm256_cvtepi32_ps(_mm256_srli_epi32(v0, 4));
                    const __m256 lo1 = _mm256_cvtepi32_ps(_mm256_and_si256(v1, m0f32));
                    const __m256 hi1 = _mm256_cvtepi32_ps(_mm256_srli_epi32(v1, 4));
                    a1 = _mm256_add_ps(a1, _mm256_mul_ps(lo0, _mm256_set1_ps(xg[l])));
                    a2 = _mm256_add_ps(a2, _mm256_mul_ps(hi0, _mm256_set1_ps(xg[32 + l])));
                    b1 = _mm256_add_ps(b1, _mm256_mul_ps(lo1, _mm256_set1_ps(xg[64 + l])));
                    b2 = _mm256_add_ps(b2, _mm256_mul_ps(hi1, _mm256_set1_ps(xg[96 + l])));
                }
                s1[j][0] = a1;
                s2[j][0] = a2;
                s1[j][1] = b1;
                s2[j][1] = b2;
            }
            for (int gg = 0; gg < 2; ++gg) {
                const int g = g0 + gg;
                const __m256 t1 = _mm256_set1_ps(m.xsum32[8 * b + 2 * g]);
                const __m256 t2 = _mm256_set1_ps(m.xsum32[8 * b + 2 * g + 1]);
                for (int j = 0; j < NG; ++j) {
                    const __m256 p1 =
                        _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(dv[j], _mm256_load_ps(sc[j][2 * g])), s1[j][gg]),
                                      _mm256_mul_ps(_mm256_mul_ps(dminv[j], _mm256_load_ps(mn[j][2 * g])), t1));
                    const __m256 p2 =
                        _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(dv[j], _mm256_load_ps(sc[j][2 * g + 1])), s2[j][gg]),
                                      _mm256_mul_ps(_mm256_mul_ps(dminv[j], _mm256_load_ps(mn[j][2 * g + 1])), t2));
                    acc[j] = _mm256_add_ps(_mm256_add_ps(acc[j], p1), p2);
                }
            }
        }
    }
    for (int j = 0; j < NG; ++j) _mm256_storeu_ps(out + 8 * j, acc[j]);
}

// ---- Q5_1: start +0.0, acc = acc + (x[j]*wlo + x[j+16]*whi). ----

VELMOR_AVX2 void rows8_q5_1(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t nb = m.in / 32;
    __m256 acc = _mm256_setzero_ps();
    const __m256i mask4 = _mm256_set1_epi32(15), one = _mm256_set1_epi32(1);
    const __m256i shifts0 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::size_t b = 0; b < nb; ++b) {
        __m256 lo[2][8], hi[2][8];
        for (int r = 0; r < 8; ++r) {
            const std::uint8_t* blk = base + r * m.row_bytes + 24 * b;
            const __m256 d = _mm256_set1_ps(dq::f16_at(blk));
            const __m256 mm = _mm256_set1_ps(dq::f16_at(blk + 2));
            const __m256i qh = _mm256_set1_epi32(static_cast<int>(load_le<std::uint32_t>(blk + 4)));
            for (int t = 0; t < 2; ++t) {
                const __m256i qs = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(blk + 8 + 8 * t)));
                const __m256i sh = _mm256_add_epi32(shifts0, _mm256_set1_epi32(8 * t));
                const __m256i blo = _mm256_and_si256(_mm256_srlv_epi32(qh, sh), one);
                const __m256i bhi = _mm256_and_si256(_mm256_srlv_epi32(qh, _mm256_add_epi32(sh, _mm256_set1_epi32(16))), one);
                const __m256i vlo = _mm256_or_si256(_mm256_and_si256(qs, mask4), _mm256_slli_epi32(blo, 4));
                const __m256i vhi = _mm256_or_si256(_mm256_srli_epi32(qs, 4), _mm256_slli_epi32(bhi, 4));
                lo[t][r] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(vlo), d), mm);
                hi[t][r] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(vhi), d), mm);
            }
        }
        const float* xb = m.x + 32 * b;
        for (int t = 0; t < 2; ++t) {
            columns(lo[t]);
            columns(hi[t]);
            for (int i = 0; i < 8; ++i) {
                const int j = 8 * t + i;
                const __m256 pl = _mm256_mul_ps(_mm256_set1_ps(xb[j]), lo[t][i]);
                const __m256 ph = _mm256_mul_ps(_mm256_set1_ps(xb[j + 16]), hi[t][i]);
                acc = _mm256_add_ps(acc, _mm256_add_ps(pl, ph));
            }
        }
    }
    _mm256_storeu_ps(out, acc);
}

// ---- IQ4_NL: start +0.0, acc = acc + (x*d)*level, low then high nibble. ----

VELMOR_AVX2 void rows8_iq4_nl(const MatvecRows& m, std::size_t r0, float* out) {
    const std::uint8_t* base = m.w + r0 * m.row_bytes;
    const std::size_t nb = m.in / 32;
    const std::int8_t* lv = iq4nl_levels().data();
    float lvf[16];
    for (int i = 0; i < 16; ++i) lvf[i] = static_cast<float>(lv[i]);
    const __m256 lv_lo = _mm256_loadu_ps(lvf), lv_hi = _mm256_loadu_ps(lvf + 8);
    const __m256i mask4 = _mm256_set1_epi32(15), seven = _mm256_set1_epi32(7);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
        float d[8];
        __m256 lo[2][8], hi[2][8];
        for (int r = 0; r < 8; ++r) {
            const std::uint8_t* blk = base + r * m.row_bytes + 18 * b;
            d[r] = dq::f16_at(blk);
            for (int t = 0; t < 2; ++t) {
                const __m256i qs = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(blk + 2 + 8 * t)));
                const __m256i il = _mm256_and_si256(qs, mask4);
                const __m256i ih = _mm256_srli_epi32(qs, 4);
                lo[t][r] = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lv_lo, il), _mm256_permutevar8x32_ps(lv_hi, il),
                                            _mm256_castsi256_ps(_mm256_cmpgt_epi32(il, seven)));
                hi[t][r] = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lv_lo, ih), _mm256_permutevar8x32_ps(lv_hi, ih),
                                            _mm256_castsi256_ps(_mm256_cmpgt_epi32(ih, seven)));
            }
        }
        const __m256 dv = set_rows(d);
        const float* xb = m.x + 32 * b;
        for (int t = 0; t < 2; ++t) {
            columns(lo[t]);
            columns(hi[t]);
            for (int i = 0; i < 8; ++i) {
                const int j = 8 * t + i;
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(xb[j]), dv), lo[t][i]));
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(xb[j + 16]), dv), hi[t][i]));
            }
        }
    }
    _mm256_storeu_ps(out, acc);
}

}  // namespace

bool avx2_matvec_has(GgmlType type) { return ggml_type_supported(type); }

std::size_t avx2_matvec_group_rows(GgmlType type) {
    return type == ggml::Q6_K || type == ggml::Q4_K ? 8 * kWide : 8;
}

void avx2_matvec_group(const MatvecRows& m, std::size_t r0, float* out) {
    if (m.type == ggml::Q6_K) return rows_q6_k<kWide>(m, r0, out);
    if (m.type == ggml::Q4_K) return rows_q4_k<kWide>(m, r0, out);
    avx2_matvec_rows8(m, r0, out);
}

void avx2_matvec_rows8(const MatvecRows& m, std::size_t r0, float* out) {
    switch (m.type) {
        case ggml::F32: return rows_f32<1>(m, r0, out);
        case ggml::BF16: return rows_bf16<1>(m, r0, out);
        case ggml::F16: return rows_f16<1>(m, r0, out);
        case ggml::Q8_0: return rows_q8_0<1>(m, r0, out);
        case ggml::Q6_K: return rows_q6_k<1>(m, r0, out);
        case ggml::Q4_K: return rows_q4_k<1>(m, r0, out);
        case ggml::Q5_1: return rows8_q5_1(m, r0, out);
        case ggml::IQ4_NL: return rows8_iq4_nl(m, r0, out);
        default: return rows8_generic(m, r0, out);
    }
}

}  // namespace velmor::qk
