#include "tensor/ops_linear.h"

#include <algorithm>

#include "core/parallel.h"

namespace velmor {

namespace {

constexpr std::size_t kRowTile = 48;    // rows whose running sums stay together
constexpr std::size_t kDepthChunk = 256;  // reduction steps per pass over a tile

}  // namespace

namespace {

// Fewer rows than outputs (text-encoder sized inputs): the rows become the
// lanes and the weight rows are read in place (widened first when stored as
// F16 or BF16), so the weight is never packed. Each lane still adds its own
// products in input order.
void linear_rows_as_lanes(const float* x, const LinearPlan& plan, const kernel::WeightSource& weight,
                          const float* bias, float* y) {
    const std::size_t rows = plan.rows, in = plan.in, out = plan.out;
    const int vectors = kernel::lane_vectors_for(rows);
    const std::size_t lanes = static_cast<std::size_t>(kernel::kLanes * vectors);
    const std::size_t blocks = (rows + lanes - 1) / lanes;
    const int max_p = kernel::max_pixels(vectors);

    kernel::Scratch packed_store(checked_mul(checked_mul(blocks, in), lanes));
    float* packed = packed_store.data();
    kernel::WeightSource xs;
    xs.f32 = x;
    kernel::pack_blocks(
        xs, blocks, in, vectors, packed, [&](std::size_t b) { return b * lanes; },
        [&](std::size_t b) { return std::min(lanes, rows - b * lanes); });

    const std::size_t tiles = (out + kRowTile - 1) / kRowTile;
    const bool widen = weight.kind != kernel::WeightSource::Kind::F32;
    // One unit is a tile of outputs for every row: whole outputs only.
    parallel_for(tiles, 1, [&](std::size_t begin, std::size_t end) {
        // Per-thread scratch: the tile's running sums, then its widened weight rows.
        kernel::Scratch scratch(kRowTile * lanes + (widen ? kRowTile * in : 0));
        float* const acc = scratch.data();
        float* const wide = acc + kRowTile * lanes;
        for (std::size_t tile = begin; tile < end; ++tile) {
            const std::size_t o0 = tile * kRowTile;
            const std::size_t no = std::min(kRowTile, out - o0);
            const float* wrows = weight.f32 + o0 * in;
            if (widen) {
                weight.read(o0 * in, no * in, wide);
                wrows = wide;
            }
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::size_t r0 = b * lanes;
                const std::size_t nr = std::min(lanes, rows - r0);
                for (std::size_t o = 0; o < no; ++o) std::fill(acc + o * lanes, acc + (o + 1) * lanes, bias ? bias[o0 + o] : 0.0f);
                const float* xb = packed + b * in * lanes;
                for (std::size_t k0 = 0; k0 < in; k0 += kDepthChunk) {
                    const std::size_t nk = std::min(kDepthChunk, in - k0);
                    for (std::size_t o = 0; o < no; o += static_cast<std::size_t>(max_p)) {
                        const int np = static_cast<int>(std::min<std::size_t>(max_p, no - o));
                        float* ap[kernel::kMaxPixels];
                        const float* wp[kernel::kMaxPixels];
                        for (int p = 0; p < np; ++p) {
                            ap[p] = acc + (o + p) * lanes;
                            wp[p] = wrows + (o + p) * in + k0;
                        }
                        kernel::run_dense_block(np, vectors, ap, wp, xb + k0 * lanes, nk, 1);
                    }
                }
                kernel::lanes_to_rows(acc, lanes, no, nr, y + r0 * out + o0, out);
            }
        }
    });
}

}  // namespace

std::vector<float> linear_compute(const float* x, const LinearPlan& plan, const kernel::WeightSource& weight,
                                  const float* bias) {
    const std::size_t rows = plan.rows, in = plan.in, out = plan.out;
    std::vector<float> y(checked_mul(rows, out), 0.0f);
    if (rows == 0 || out == 0) return y;
    if (rows < out) {
        linear_rows_as_lanes(x, plan, weight, bias, y.data());
        return y;
    }
    const int vectors = kernel::lane_vectors_for(out);
    const std::size_t lanes = static_cast<std::size_t>(kernel::kLanes * vectors);
    const std::size_t blocks = (out + lanes - 1) / lanes;
    const int max_p = kernel::max_pixels(vectors);

    // Feature blocks of `lanes` outputs, each as in taps of `lanes` values.
    kernel::Scratch packed_store(checked_mul(checked_mul(blocks, in), lanes));
    float* packed = packed_store.data();
    kernel::pack_blocks(
        weight, blocks, in, vectors, packed, [&](std::size_t b) { return b * lanes; },
        [&](std::size_t b) { return std::min(lanes, out - b * lanes); });

    const std::size_t tiles = (rows + kRowTile - 1) / kRowTile;
    float* py = y.data();
    // One unit is one feature block of one row tile: whole outputs only.
    parallel_for(tiles * blocks, 1, [&](std::size_t begin, std::size_t end) {
        kernel::Scratch scratch(kRowTile * lanes);  // per thread: a narrow block's sums
        float* const acc = scratch.data();
        for (std::size_t u = begin; u < end; ++u) {
            const std::size_t tile = u / blocks;
            const std::size_t b = u % blocks;
            const std::size_t r0 = tile * kRowTile;
            const std::size_t nr = std::min(kRowTile, rows - r0);
            const std::size_t o0 = b * lanes;
            const std::size_t no = std::min(lanes, out - o0);
            // A whole block keeps its running sums in the result itself; a
            // narrower last block uses a side buffer of full width.
            const bool in_place = no == lanes;
            float* sums = in_place ? py + r0 * out + o0 : acc;
            const std::size_t stride = in_place ? out : lanes;
            float start[kernel::kMaxLanes] = {};  // each row's sums start from the bias (+0.0 without one)
            if (bias) std::copy(bias + o0, bias + o0 + no, start);
            for (std::size_t r = 0; r < nr; ++r) std::copy(start, start + lanes, sums + r * stride);
            const float* wb = packed + b * in * lanes;
            for (std::size_t k0 = 0; k0 < in; k0 += kDepthChunk) {
                const std::size_t nk = std::min(kDepthChunk, in - k0);
                for (std::size_t r = 0; r < nr; r += static_cast<std::size_t>(max_p)) {
                    const int np = static_cast<int>(std::min<std::size_t>(max_p, nr - r));
                    float* ap[kernel::kMaxPixels];
                    const float* xp[kernel::kMaxPixels];
                    for (int p = 0; p < np; ++p) {
                        ap[p] = sums + (r + p) * stride;
                        xp[p] = x + (r0 + r + p) * in + k0;
                    }
                    kernel::run_dense_block(np, vectors, ap, xp, wb + k0 * lanes, nk, 1);
                }
            }
            if (!in_place) {
                for (std::size_t r = 0; r < nr; ++r)
                    for (std::size_t l = 0; l < no; ++l) py[(r0 + r) * out + o0 + l] = acc[r * lanes + l];
            }
        }
    });
    return y;
}

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
    auto plan = plan_linear(x, weight, bias);
    if (!plan) return std::unexpected(std::move(plan.error()));
    kernel::WeightSource src;
    src.f32 = weight.data.data();
    auto y = linear_compute(x.data.data(), *plan, src, bias ? bias->data.data() : nullptr);
    return Tensor::create(std::move(plan->out_shape), std::move(y));
}

}  // namespace velmor
