#pragma once
// The blocked multiply-add kernel behind linear, conv2d and attention.
//
// A block computes P outputs ("pixels": output positions or rows) times L = 8·V
// lanes (output channels, features, keys or head dimensions). Every lane keeps
// its own running f32 sum and adds x·w products one at a time, in the
// reduction order of the scalar definition, with no fused multiply-add. The
// lanes are independent outputs, so the vector build gives exactly the bits of
// the scalar twin; only the outputs are vectorised, never a sum.
//
// The reduction runs over channels k, then kernel rows ky, then kernel columns
// kx (the dense form has one kernel tap). Packed weights hold L lanes per tap,
// taps in reduction order. Each pixel has its own input pointer, already at the
// block's first valid tap, so every pointer the kernel forms lies inside the
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "core/thread_buffer.h"
#include "tensor/kernel_variant.h"

namespace velmor::kernel {

constexpr int kLanes = 8;
constexpr int kMaxLanes = 4 * kLanes;  // V = 4

// The largest block the kernel has for V = 1, 2 and 4 lane vectors (the
// sums of a block stay in registers).
constexpr int max_pixels(int v) { return v == 1 ? 8 : v == 2 ? 6 : 3; }
constexpr int kMaxPixels = 8;

// The block size to use: at V = 4 a walk with several taps per channel
// keeps to 2 pixels (with 3 its unrolled taps run out of registers).
constexpr int block_pixels(int v, bool one_tap) { return v == 4 && !one_tap ? 2 : max_pixels(v); }

// The lane-vector count (1, 2 or 4) for `count` independent outputs: the
// one that pads the fewest lanes, the wider one on a tie.
constexpr int lane_vectors_for(std::size_t count) {
    int best = 4;
    std::size_t best_lanes = ~std::size_t{0};
    for (int v : {4, 2, 1}) {
        const std::size_t l = static_cast<std::size_t>(8 * v);
        const std::size_t padded = (count + l - 1) / l * l;
        if (padded < best_lanes) {
            best = v;
            best_lanes = padded;
        }
    }
    return best;
}

struct Walk {
    std::size_t nk = 0;       // channels in this pass
    std::ptrdiff_t cs = 1;    // input step from one channel to the next
    std::size_t nky = 1;      // valid kernel rows
    std::ptrdiff_t ys = 0;    // input step from one kernel row to the next
    std::size_t nkx = 1;      // valid kernel columns
    std::ptrdiff_t xs = 0;    // input step from one kernel column to the next
    std::size_t wk = 0;       // packed floats from one channel to the next
    std::size_t wy = 0;       // packed floats from one kernel row to the next
    bool from_zero = false;   // sums start at +0.0 instead of the values in acc
    // Dense walks only: `blocks` packed blocks in a row against the same
    // inputs, block b's sums at acc[p] + b * acc_step and its weights at
    // w + b * w_step; each stored sum multiplied by out_scale when scale_out.
    std::size_t blocks = 1;
    std::size_t acc_step = 0;
    std::size_t w_step = 0;
    bool scale_out = false;
    float out_scale = 1.0f;
};

// acc[p] points at L running sums of pixel p; x[p] at its first input value;
// w at the packed lanes of the first tap. Adds the walk's products to acc.
void run_block(int pixels, int vectors, float* const* acc, const float* const* x, const float* w,
               const Walk& walk);

// The same for the dense form (one tap per channel: nky = nkx = 1).
void run_dense_block(int pixels, int vectors, float* const* acc, const float* const* x,
                     const float* w, std::size_t nk, std::ptrdiff_t cs);

// Dense blocks in a row (walk.blocks, acc_step, w_step, scale_out and
// out_scale as described above; nk and cs give the taps).
void run_dense_blocks(int pixels, int vectors, float* const* acc, const float* const* x, const float* w,
                      const Walk& walk);

// dst[l * dst_stride + i] = src[i * src_stride + l] for l < lanes and
// i < count: running sums kept lane by lane, written out as rows.
void lanes_to_rows(const float* src, std::size_t src_stride, std::size_t count, std::size_t lanes, float* dst,
                   std::size_t dst_stride);

// Element-wise helpers of the attention softmax (its scores arrive already
// scaled by the kernel), each with a scalar twin of the same results:
// v[i] = v[i] / divisor; and the largest non-NaN value of v (-inf when there
// is none; which zero is returned when the largest value is a zero is
// unspecified).
void divide_in_place(float* v, std::size_t n, float divisor);
float max_skipping_nan(const float* v, std::size_t n);
// v[i] = expf(v[i] - shift), with the C library's expf.
void exp_shifted_in_place(float* v, std::size_t n, float shift);
// z[r] = z[r] + rows[r][0] + rows[r][1] + ... + rows[r][n - 1], each row's
// sum continued in index order (the vector build adds eight rows side by
// side, each lane in its own order).
void add_rows_in_order(const float* const* rows, std::size_t count, std::size_t n, float* z);

// The build that runs is chosen by tensor/kernel_variant.h.
using velmor::vector_kernels_active;

// Where packed weights come from: an f32 array, or stored F16 / BF16 / F32
// bytes of a weight file (widened here, exactly as the whole-tensor conversion
// would widen them).
struct WeightSource {
    enum class Kind { F32, F16, BF16, F32Bytes };
    Kind kind = Kind::F32;
    const float* f32 = nullptr;
    const std::uint8_t* bytes = nullptr;
    // Writes elements [first, first + count) as f32 to dst.
    void read(std::size_t first, std::size_t count, float* dst) const;
};

// A scratch array of floats reused across calls made from the same thread, so
// that large packed weights do not cost fresh pages (and their faults) on
// every call. A nested call on the same thread gets its own array. The
// contents are unspecified on entry.
using Scratch = ThreadBuffer;

// Packs rows [row0, row0 + rows) of a row-major [*, row_len] weight into
// row_len taps of L = 8·V lanes; lanes past `rows` are +0.0. Only taps
// [t_begin, t_end) are written (tap t at dst + t * L).
void pack_rows(const WeightSource& src, std::size_t row0, std::size_t rows, std::size_t row_len,
               int vectors, float* dst, std::size_t t_begin = 0, std::size_t t_end = SIZE_MAX);

// Packs `blocks` blocks of L = 8·V lanes one after the other (block b at
// dst + b * row_len * L) on the pool, a run of taps per task so that a few
// large blocks still keep every thread busy. first_row(b) and row_count(b)
// give the weight rows of block b.
template <class FirstRow, class RowCount>
void pack_blocks(const WeightSource& src, std::size_t blocks, std::size_t row_len, int vectors, float* dst,
                 FirstRow first_row, RowCount row_count) {
    constexpr std::size_t kTapsPerTask = 256;
    const std::size_t pieces = std::max<std::size_t>(1, (row_len + kTapsPerTask - 1) / kTapsPerTask);
    const std::size_t block_floats = row_len * static_cast<std::size_t>(kLanes * vectors);
    parallel_for_each(blocks * pieces, [&](std::size_t u) {
        const std::size_t b = u / pieces, t0 = (u % pieces) * kTapsPerTask;
        pack_rows(src, first_row(b), row_count(b), row_len, vectors, dst + b * block_floats, t0, t0 + kTapsPerTask);
    });
}

}  // namespace velmor::kernel
