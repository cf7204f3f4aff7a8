/*
 * Runs the inner products of the convolution and dense layers as register-blocked multiply-adds
 * over P output positions and kLanes·vectors output channels, with scalar twins that take the same
 * walk when the vector build is off. A Walk holds the strides and counts; run_block,
 * run_dense_blocks and run_dense_block hand it to pick, which checks the pixel and vector counts
 * and returns an entry from compile-time tables of template instances, some specialised for common
 * valid-tap counts. Weights are first packed by pack_rows into tap-major blocks of lanes values,
 * read from F32, F16 or BF16 storage through WeightSource, and lanes_to_rows later transposes the
 * lane-major sums into output rows. The other helpers (max, shifted exponential, division and
 * ordered row sums) each choose the vector or scalar loop at call time.
 */
#include "tensor/ops_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/error.h"
#include "core/half.h"
#include "core/mapped_file.h"
#include "tensor/quant_kernels.h"
#include "tensor/simd_exp.h"
#include "tensor/simd_half.h"
#include "tensor/simd_transpose.h"

namespace velmor::kernel {

namespace {

// The scalar twin: the same walk and the same per-lane sequence of roundings as
// the vector build, one lane at a time.
template <int P, int V, bool Dense>
void block_scalar_one(float* const* acc, const float* const* x, const float* w, const Walk& s) {
    // L lanes per pixel; a[p][l] holds pixel p's sum for output lane l.
    constexpr int L = kLanes * V;
    float a[P][L];
    // from_zero starts every sum at 0 instead of continuing the sums already in acc.
    for (int p = 0; p < P; ++p)
        for (int l = 0; l < L; ++l) a[p][l] = s.from_zero ? 0.0f : acc[p][l];
    for (std::size_t k = 0; k < s.nk; ++k) {
        // Input channel k's weights lie k·wk floats in, and its input values k·cs elements from
        // each pixel's pointer.
        const float* wk = w + k * s.wk;
        const std::ptrdiff_t ok = static_cast<std::ptrdiff_t>(k) * s.cs;
        // Dense walks have one tap per channel, so the row and column loops run once and nky and
        // nkx are ignored.
        const std::size_t nky = Dense ? 1 : s.nky;
        const std::size_t nkx = Dense ? 1 : s.nkx;
        for (std::size_t ky = 0; ky < nky; ++ky) {
            const float* wy = wk + ky * s.wy;
            const std::ptrdiff_t oy = ok + static_cast<std::ptrdiff_t>(ky) * s.ys;
            for (std::size_t kx = 0; kx < nkx; ++kx) {
                const float* wv = wy + kx * L;
                const std::ptrdiff_t o = oy + static_cast<std::ptrdiff_t>(kx) * s.xs;
                for (int p = 0; p < P; ++p) {
                    const float b = x[p][o];
                    for (int l = 0; l < L; ++l) {
                        const float t = b * wv[l];
                        // t is rounded to float before the add, the two-step form tap_avx2 writes
                        // with separate multiply and add intrinsics.
                        a[p][l] = a[p][l] + t;
                    }
                }
            }
        }
    }
    // The output scale applies only to dense walks with scale_out set, once, after every channel
    // has been added.
    for (int p = 0; p < P; ++p)
        for (int l = 0; l < L; ++l) acc[p][l] = Dense && s.scale_out ? a[p][l] * s.out_scale : a[p][l];
}

template <int P, int V, bool Dense>
void block_scalar(float* const* acc, const float* const* x, const float* w, const Walk& s) {
    // Dense walks repeat the block blocks times, each one acc_step further into every pixel's sums
    // and w_step further into the weights, over the same input pointers; other walks run once.
    const std::size_t blocks = Dense ? s.blocks : 1;
    for (std::size_t blk = 0; blk < blocks; ++blk) {
        float* ab[P];
        for (int p = 0; p < P; ++p) ab[p] = acc[p] + blk * s.acc_step;
        block_scalar_one<P, V, Dense>(ab, x, w + blk * s.w_step, s);
    }
}

// One tap of the vector build: P broadcasts times V lane vectors.
template <int P, int V>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void tap_avx2(__m256 (&a)[P][V],
                                                                            const float* const (&xp)[P],
                                                                            std::ptrdiff_t o, const float* wv) {
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
        // One input value per pixel, broadcast to all eight lanes of a register.
        const __m256 b = _mm256_broadcast_ss(xp[p] + o);
#pragma GCC unroll 4
        // A separate multiply and add, the two steps block_scalar_one takes.
        for (int v = 0; v < V; ++v)
            a[p][v] = _mm256_add_ps(a[p][v], _mm256_mul_ps(b, _mm256_loadu_ps(wv + kLanes * v)));
    }
    // Pins each tap's sums before the next tap's loads: without it the
    // compiler hoists the loads of the unrolled taps and spills registers.
    if constexpr (V < 4) {
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) __asm__ volatile("" : "+x"(a[p][v]));
    }
    // With four vectors only this barrier runs; the per-register pin above is skipped.
    __asm__ volatile("" ::: "memory");
}

// KY and KX fix the counts of valid kernel rows and columns at compile time
// (so the short tap loops unroll); 0 takes them from the walk. Dense walks
// have one tap per channel.
template <int P, int V, bool Dense, int KY = 0, int KX = 0>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void block_avx2_one(float* const* acc,
                                                                                    const float* const* x,
                                                                                    const float* w, const Walk& s) {
    constexpr int L = kLanes * V;
    __m256 a[P][V];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) a[p][v] = s.from_zero ? _mm256_setzero_ps() : _mm256_loadu_ps(acc[p] + kLanes * v);
    const float* xp[P];
#pragma GCC unroll 8
    // A fixed-size local copy of the pointers, the array type tap_avx2 takes.
    for (int p = 0; p < P; ++p) xp[p] = x[p];

    if constexpr (Dense) {
        const std::ptrdiff_t cs = s.cs;
        const float* wv = w;
        std::ptrdiff_t o = 0;
        // Each channel contributes one tap: weights advance one L-float group and input offsets
        // advance cs per channel.
        for (std::size_t k = 0; k < s.nk; ++k, wv += L, o += cs) tap_avx2<P, V>(a, xp, o, wv);
    } else if constexpr (KY > 0 && KX > 0) {
        // Strides are read into locals once; with KY and KX known, the inner two loops unroll
        // fully.
        const std::ptrdiff_t ys = s.ys, xs = s.xs, cs = s.cs;
        const float* wk = w;
        std::ptrdiff_t ok = 0;
        // Channel k's weights start k·wk floats in; within it kernel row ky is ky·wy further and
        // column kx another kx·L.
        for (std::size_t k = 0; k < s.nk; ++k, wk += s.wk, ok += cs) {
#pragma GCC unroll 4
            for (int ky = 0; ky < KY; ++ky) {
#pragma GCC unroll 4
                for (int kx = 0; kx < KX; ++kx) {
                    tap_avx2<P, V>(a, xp, ok + ky * ys + kx * xs, wk + ky * s.wy + kx * L);
                }
            }
        }
    } else {
        // Any other tap counts: the loops take nky and nkx from the walk at run time.
        for (std::size_t k = 0; k < s.nk; ++k) {
            const float* wk = w + k * s.wk;
            const std::ptrdiff_t ok = static_cast<std::ptrdiff_t>(k) * s.cs;
            for (std::size_t ky = 0; ky < s.nky; ++ky) {
                const float* wv = wk + ky * s.wy;
                std::ptrdiff_t o = ok + static_cast<std::ptrdiff_t>(ky) * s.ys;
                for (std::size_t kx = 0; kx < s.nkx; ++kx, wv += L, o += s.xs) tap_avx2<P, V>(a, xp, o, wv);
            }
        }
    }
    if constexpr (Dense) {
        if (s.scale_out) {
            const __m256 f = _mm256_set1_ps(s.out_scale);
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) a[p][v] = _mm256_mul_ps(a[p][v], f);
        }
    }
#pragma GCC unroll 8
    // All P·V registers go back to the caller's sums, scaled or not.
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) _mm256_storeu_ps(acc[p] + kLanes * v, a[p][v]);
}

template <int P, int V, bool Dense, int KY = 0, int KX = 0>
__attribute__((target("avx2,fma,f16c"))) void block_avx2(float* const* acc, const float* const* x,
                                                           const float* w, const Walk& s) {
    if constexpr (Dense) {
        for (std::size_t blk = 0; blk < s.blocks; ++blk) {
            float* ab[P];
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) ab[p] = acc[p] + blk * s.acc_step;
            block_avx2_one<P, V, Dense, KY, KX>(ab, x, w + blk * s.w_step, s);
        }
    } else {
        block_avx2_one<P, V, Dense, KY, KX>(acc, x, w, s);
    }
}

using BlockFn = void (*)(float* const*, const float* const*, const float*, const Walk&);

template <int V, bool Dense, bool Vector, int KY, int KX, std::size_t... I>
constexpr std::array<BlockFn, kMaxPixels> make_table(std::index_sequence<I...>) {
    if constexpr (Vector) {
        return {(I < static_cast<std::size_t>(max_pixels(V))
                     ? &block_avx2<static_cast<int>(I) + 1, V, Dense, KY, KX>
                     : nullptr)...};
    } else {
        return {(I < static_cast<std::size_t>(max_pixels(V)) ? &block_scalar<static_cast<int>(I) + 1, V, Dense>
                                                              : nullptr)...};
    }
}

// One table per lane-vector count: 1, 2 and 4.
using Tables = std::array<std::array<BlockFn, kMaxPixels>, 3>;

// Maps 1, 2 and 4 vectors to tables 0, 1 and 2; pick rejects any other count first.
constexpr int table_index(int vectors) { return vectors == 4 ? 2 : vectors - 1; }

template <bool Dense, bool Vector, int KY = 0, int KX = 0>
constexpr Tables make_tables() {
    return {make_table<1, Dense, Vector, KY, KX>(std::make_index_sequence<kMaxPixels>{}),
            make_table<2, Dense, Vector, KY, KX>(std::make_index_sequence<kMaxPixels>{}),
            make_table<4, Dense, Vector, KY, KX>(std::make_index_sequence<kMaxPixels>{})};
}

// Built at compile time, so every combination of pixel count, vector count and walk kind is
// instantiated once.
constexpr auto kScalarWalk = make_tables<false, false>();
constexpr auto kScalarDense = make_tables<true, false>();
constexpr auto kVectorWalk = make_tables<false, true>();
constexpr auto kVectorDense = make_tables<true, true>();
// The valid-tap counts of 3 x 3 and 2 x 2 kernels and of their borders.
constexpr auto kVector33 = make_tables<false, true, 3, 3>();
constexpr auto kVector32 = make_tables<false, true, 3, 2>();
constexpr auto kVector23 = make_tables<false, true, 2, 3>();
constexpr auto kVector22 = make_tables<false, true, 2, 2>();
constexpr auto kVector11 = make_tables<false, true, 1, 1>();  // 1 x 1 kernels

BlockFn pick(bool dense, int pixels, int vectors, std::size_t nky = 0, std::size_t nkx = 0) {
    // Bad counts go to fatal; no table entry is indexed with them.
    if ((vectors != 1 && vectors != 2 && vectors != 4) || pixels < 1 || pixels > max_pixels(vectors)) {
        fatal("blocked kernel called with " + std::to_string(pixels) + " pixels and " +
              std::to_string(vectors) + " lane vectors");
    }
    const bool vec = vector_kernels_active();
    const Tables* table;
    if (dense) {
        table = vec ? &kVectorDense : &kScalarDense;
    } else if (!vec) {
        table = &kScalarWalk;
    } else if (nky == 3 && nkx == 3) {
        table = &kVector33;
    } else if (nky == 3 && nkx == 2) {
        table = &kVector32;
    } else if (nky == 2 && nkx == 3) {
        table = &kVector23;
    } else if (nky == 2 && nkx == 2) {
        table = &kVector22;
    } else if (nky == 1 && nkx == 1) {
        table = &kVector11;
    } else {
        table = &kVectorWalk;
    }
    // Index pixels - 1 selects the instance for exactly that many pixels.
    return (*table)[table_index(vectors)][pixels - 1];
}

}  // namespace

void run_block(int pixels, int vectors, float* const* acc, const float* const* x, const float* w,
               const Walk& walk) {
    // The walk's valid-tap counts choose among the specialised tables.
    pick(false, pixels, vectors, walk.nky, walk.nkx)(acc, x, w, walk);
}

void run_dense_blocks(int pixels, int vectors, float* const* acc, const float* const* x, const float* w,
                      const Walk& walk) {
    Walk dense = walk;
    // block_scalar_one steps a channel's weights by wk, so dense walks set it to one tap's
    // kLanes·vectors floats; the vector dense loop steps by L itself.
    dense.wk = static_cast<std::size_t>(kLanes * vectors);
    pick(true, pixels, vectors)(acc, x, w, dense);
}

void run_dense_block(int pixels, int vectors, float* const* acc, const float* const* x,
                     const float* w, std::size_t nk, std::ptrdiff_t cs) {
    // Only nk, cs and wk are set; every other field keeps Walk's defaults.
    Walk walk;
    walk.nk = nk;
    walk.cs = cs;
    walk.wk = static_cast<std::size_t>(kLanes * vectors);
    pick(true, pixels, vectors)(acc, x, w, walk);
}

namespace {

__attribute__((target("avx2,fma,f16c"))) void divide_avx2(float* v, std::size_t n, float divisor) {
    // Divides rather than multiplying by a reciprocal, so each value is rounded as in the scalar
    // loop.
    const __m256 d = _mm256_set1_ps(divisor);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, _mm256_div_ps(_mm256_loadu_ps(v + i), d));
    for (; i < n; ++i) v[i] = v[i] / divisor;
}

__attribute__((target("avx2,fma,f16c"))) float max_avx2(const float* v, std::size_t n) {
    // max_ps(s, m) gives m when s is NaN, so NaN scores are passed over.
    __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(v + i), m);
    float lanes[8];
    _mm256_storeu_ps(lanes, m);
    // Lanes are reduced with >, which is false for NaN; with n = 0 or only NaNs the result is
    // -infinity.
    float best = -std::numeric_limits<float>::infinity();
    for (float l : lanes)
        if (l > best) best = l;
    // The tail past the last multiple of eight, compared the same way.
    for (; i < n; ++i)
        if (v[i] > best) best = v[i];
    return best;
}

__attribute__((target("avx2,fma,f16c"))) void exp_shifted_avx2(float* v, std::size_t n, float shift) {
    const __m256 m = _mm256_set1_ps(shift);
    std::size_t i = 0;
    // Each value becomes exp(v - shift); the last up to seven go through std::exp.
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, simd::expf8(_mm256_sub_ps(_mm256_loadu_ps(v + i), m)));
    for (; i < n; ++i) v[i] = std::exp(v[i] - shift);
}

// Up to eight rows at a time: an 8 x 8 block of values is transposed so that
// the eight values of one index sit in one register, one row per lane.
__attribute__((target("avx2,fma,f16c"))) void add_rows_avx2(const float* const* rows, std::size_t count,
                                                             std::size_t n, float* z) {
    // Rows go eight at a time, one per lane; count = 10 gives a group of eight, then one of two.
    for (std::size_t r0 = 0; r0 < count; r0 += 8) {
        const std::size_t nr = std::min<std::size_t>(8, count - r0);
        const float* row[8];
        alignas(32) float sums[8] = {};
        for (std::size_t r = 0; r < 8; ++r) {
            row[r] = rows[r0 + (r < nr ? r : 0)];  // spare lanes repeat a row and are dropped
            // Each lane's sum starts from z, so the rows' sums add onto what z already holds.
            sums[r] = z[r0 + (r < nr ? r : 0)];
        }
        __m256 acc = _mm256_load_ps(sums);
        std::size_t j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256 c[8];
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) c[r] = _mm256_loadu_ps(row[r] + j);
            // After the transpose c[k] holds element j + k of every row, so adding c[0] to c[7] in
            // turn adds each row's elements in index order, as the scalar loop does.
            simd::transpose8x8(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) acc = _mm256_add_ps(acc, c[k]);
        }
        _mm256_store_ps(sums, acc);
        for (std::size_t r = 0; r < nr; ++r) {
            float s = sums[r];
            // Elements past the last multiple of eight, still in order after the vector part.
            for (std::size_t k = j; k < n; ++k) s = s + row[r][k];
            z[r0 + r] = s;
        }
    }
}

// 8 x 8 blocks through the in-register transpose; the edges one by one.
__attribute__((target("avx2,fma,f16c"))) void lanes_to_rows_avx2(const float* src, std::size_t src_stride,
                                                                   std::size_t count, std::size_t lanes, float* dst,
                                                                   std::size_t dst_stride) {
    // src holds count items of lanes values each, src_stride apart; dst gets one row per lane,
    // dst_stride apart, with item i at column i.
    std::size_t l0 = 0;
    for (; l0 + 8 <= lanes; l0 += 8) {
        std::size_t i0 = 0;
        for (; i0 + 8 <= count; i0 += 8) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + (i0 + static_cast<std::size_t>(i)) * src_stride + l0);
            simd::transpose8x8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) _mm256_storeu_ps(dst + (l0 + static_cast<std::size_t>(l)) * dst_stride + i0, r[l]);
        }
        // Items past the last multiple of eight for this group of eight lanes.
        for (std::size_t l = l0; l < l0 + 8; ++l)
            for (std::size_t i = i0; i < count; ++i) dst[l * dst_stride + i] = src[i * src_stride + l];
    }
    // Lanes past the last multiple of eight, e.g. the last 3 when lanes is 11.
    for (std::size_t l = l0; l < lanes; ++l)
        for (std::size_t i = 0; i < count; ++i) dst[l * dst_stride + i] = src[i * src_stride + l];
}

}  // namespace

void lanes_to_rows(const float* src, std::size_t src_stride, std::size_t count, std::size_t lanes, float* dst,
                   std::size_t dst_stride) {
    if (vector_kernels_active()) return lanes_to_rows_avx2(src, src_stride, count, lanes, dst, dst_stride);
    for (std::size_t l = 0; l < lanes; ++l)
        for (std::size_t i = 0; i < count; ++i) dst[l * dst_stride + i] = src[i * src_stride + l];
}

void exp_shifted_in_place(float* v, std::size_t n, float shift) {
    if (simd::vector_exponentials_active()) return exp_shifted_avx2(v, n, shift);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::exp(v[i] - shift);
}

void add_rows_in_order(const float* const* rows, std::size_t count, std::size_t n, float* z) {
    if (vector_kernels_active()) return add_rows_avx2(rows, count, n, z);
    for (std::size_t r = 0; r < count; ++r) {
        float s = z[r];
        for (std::size_t j = 0; j < n; ++j) s = s + rows[r][j];
        z[r] = s;
    }
}

void divide_in_place(float* v, std::size_t n, float divisor) {
    if (vector_kernels_active()) return divide_avx2(v, n, divisor);
    for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / divisor;
}

float max_skipping_nan(const float* v, std::size_t n) {
    if (vector_kernels_active()) return max_avx2(v, n);
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] > best) best = v[i];
    return best;
}

void WeightSource::read(std::size_t first, std::size_t count, float* dst) const {
    // first and count are in elements; each kind turns them into byte or float offsets itself.
    switch (kind) {
        case Kind::F32:
            std::memcpy(dst, f32 + first, count * sizeof(float));
            return;
        case Kind::F32Bytes:
            // Raw bytes holding f32 values, four per element; memcpy reads them without assuming
            // float alignment.
            std::memcpy(dst, bytes + first * 4, count * sizeof(float));
            return;
        // The vector build widens with the weight decoders of the quantised
        // products: one widening of stored halves for every weight reader.
        case Kind::F16:
            if (vector_kernels_active()) return qk::avx2_decode_f16(bytes + first * 2, count, dst);
            // Each stored half is two bytes, read little-endian and widened one by one.
            for (std::size_t i = 0; i < count; ++i) dst[i] = half_to_f32(load_le<std::uint16_t>(bytes + (first + i) * 2));
            return;
        case Kind::BF16:
            if (vector_kernels_active()) return qk::avx2_decode_bf16(bytes + first * 2, count, dst);
            for (std::size_t i = 0; i < count; ++i) dst[i] = bf16_to_f32(load_le<std::uint16_t>(bytes + (first + i) * 2));
            return;
    }
}

namespace {

// Eight consecutive elements of a source, as f32, for the vector packer.
struct RowLoader {
    // The kind is copied in so that, with K fixed in pack_rows_avx2 and load8 inlined, the switch
    // can fold to one load.
    WeightSource::Kind kind;
    const std::uint8_t* bytes;  // stored elements
    const float* f32;           // or an f32 array

    __attribute__((target("avx2,fma,f16c"), always_inline)) __m256 load8(std::size_t at) const {
        switch (kind) {
            case WeightSource::Kind::F32: return _mm256_loadu_ps(f32 + at);
            case WeightSource::Kind::F32Bytes: return _mm256_loadu_ps(reinterpret_cast<const float*>(bytes + at * 4));
            case WeightSource::Kind::F16: return simd::load_halves(bytes + at * 2);
            case WeightSource::Kind::BF16: return simd::load_bf16s(bytes + at * 2);
        }
        // Reached only for a kind outside the four cases, giving zeros.
        return _mm256_setzero_ps();
    }
};

// Eight rows times eight taps per step: each row's eight elements are
// widened together, then transposed so that every tap's lanes are stored
// whole. The taps past the last multiple of 8 go one by one.
template <WeightSource::Kind K>
__attribute__((target("avx2,fma,f16c"))) void pack_rows_avx2(const WeightSource& src, std::size_t row0,
                                                              std::size_t rows, std::size_t row_len, int vectors,
                                                              float* dst, std::size_t t_begin, std::size_t t_end) {
    const std::size_t lanes = static_cast<std::size_t>(kLanes * vectors);
    const RowLoader in{K, src.bytes, src.f32};
    std::size_t t = t_begin;
    // Each step of eight taps needs t + 8 <= t_end, and pack_rows keeps t_end within row_len, so
    // load8 stays inside a row.
    for (; t + 8 <= t_end; t += 8) {
        for (int g = 0; g < vectors; ++g) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const std::size_t row = static_cast<std::size_t>(g * 8 + i);
                // Rows at or past rows are padded with zeros, e.g. rows = 12 with two vectors
                // leaves rows 12 to 15 of the second group zero.
                r[i] = row < rows ? in.load8((row0 + row) * row_len + t) : _mm256_setzero_ps();
            }
            simd::transpose8x8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
            // After the transpose r[i] holds tap t + i of the group's eight rows, stored at that
            // tap's lane offset g·8.
            float* d = dst + t * lanes + static_cast<std::size_t>(g * 8);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) _mm256_storeu_ps(d + static_cast<std::size_t>(i) * lanes, r[i]);
        }
    }
    // Leftover taps go through WeightSource::read one element at a time.
    for (; t < t_end; ++t) {
        float* d = dst + t * lanes;
        for (std::size_t r = 0; r < lanes; ++r) {
            if (r < rows)
                src.read((row0 + r) * row_len + t, 1, d + r);
            else
                d[r] = 0.0f;
        }
    }
}

}  // namespace

void pack_rows(const WeightSource& src, std::size_t row0, std::size_t rows, std::size_t row_len,
               int vectors, float* dst, std::size_t t_begin, std::size_t t_end) {
    const std::size_t lanes = static_cast<std::size_t>(kLanes * vectors);
    // Each tap holds exactly lanes values, so at most lanes rows fit; more go to fatal.
    if (rows > lanes) fatal("weight packing: more rows than lanes");
    // t_end is clamped to row_len; an empty range writes nothing.
    t_end = std::min(t_end, row_len);
    if (t_begin >= t_end) return;
    if (vector_kernels_active()) {
        using K = WeightSource::Kind;
        switch (src.kind) {
            case K::F32: return pack_rows_avx2<K::F32>(src, row0, rows, row_len, vectors, dst, t_begin, t_end);
            case K::F32Bytes: return pack_rows_avx2<K::F32Bytes>(src, row0, rows, row_len, vectors, dst, t_begin, t_end);
            case K::F16: return pack_rows_avx2<K::F16>(src, row0, rows, row_len, vectors, dst, t_begin, t_end);
            case K::BF16: return pack_rows_avx2<K::BF16>(src, row0, rows, row_len, vectors, dst, t_begin, t_end);
        }
    }
    if (src.kind == WeightSource::Kind::F32) {
        // Gather straight from the rows: each packed tap is written once, whole.
        const float* base[kMaxLanes];
        for (std::size_t r = 0; r < rows; ++r) base[r] = src.f32 + (row0 + r) * row_len;
        for (std::size_t t = t_begin; t < t_end; ++t) {
            float* d = dst + t * lanes;
            for (std::size_t r = 0; r < rows; ++r) d[r] = base[r][t];
            // Lanes past rows are written as zeros, so every packed tap is full.
            for (std::size_t r = rows; r < lanes; ++r) d[r] = 0.0f;
        }
        return;
    }
    // Stored elements are widened a piece of row at a time.
    constexpr std::size_t kPiece = 256;
    // Other kinds are read kPiece elements of one row per call, then scattered lanes floats apart
    // into the tap-major layout; with t_begin 0, row_len 600 gives pieces of 256, 256 and 88.
    float piece[kPiece];
    for (std::size_t t0 = t_begin; t0 < t_end; t0 += kPiece) {
        const std::size_t nt = std::min(kPiece, t_end - t0);
        for (std::size_t r = 0; r < lanes; ++r) {
            if (r < rows) {
                src.read((row0 + r) * row_len + t0, nt, piece);
                for (std::size_t t = 0; t < nt; ++t) dst[(t0 + t) * lanes + r] = piece[t];
            } else {
                for (std::size_t t = 0; t < nt; ++t) dst[(t0 + t) * lanes + r] = 0.0f;
            }
        }
    }
}

}  // namespace velmor::kernel
