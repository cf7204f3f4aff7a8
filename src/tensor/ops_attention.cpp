#include "tensor/ops_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "tensor/ops_kernel.h"

namespace velmor {

namespace {

// Query rows that share one pass over a head's keys and values, handled by
// the kernel in sub-blocks of as many rows as its block size allows (so each
// packed key or value block is used again while it is still close).
constexpr std::size_t kQueryTile = 12;
// Keys per pass of the output sums: every sub-block of the tile takes its
// turn on one run of packed values while that run is in the first-level
// cache. The sums are stored and continued, in key order.
constexpr std::size_t kKeyRun = 256;
// Keys per kernel call of the scores (128 keys of width 40 are 20 KiB of
// packed keys).
constexpr std::size_t kKeysPerCall = 128;

// Head dimensions as lanes: blocks of 32 while 32 remain, then of 16 or 8
// (head width 40 is 32 + 8, 80 is 32 + 32 + 16).
struct DimBlock {
    std::size_t d0 = 0, lanes = 0;
    int vectors = 1;
};

std::vector<DimBlock> dim_blocks(std::size_t d) {
    std::vector<DimBlock> blocks;
    for (std::size_t d0 = 0; d0 < d;) {
        const std::size_t rest = d - d0;
        const int vectors = rest >= 32 ? 4 : rest > 8 ? 2 : 1;
        const std::size_t lanes = static_cast<std::size_t>(kernel::kLanes * vectors);
        blocks.push_back({d0, lanes, vectors});
        d0 += lanes;
    }
    return blocks;
}

// Rows per kernel call for V lane vectors.
std::size_t sub_rows(int vectors) { return static_cast<std::size_t>(kernel::max_pixels(vectors)); }

}  // namespace

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal) {
    auto plan = plan_attention(q, k, v, causal);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const AttentionPlan& p = *plan;
    const std::size_t heads = p.b * p.h, Lq = p.lq, Lk = p.lk, D = p.d;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    std::vector<float> out(checked_mul(checked_mul(heads, Lq), D), 0.0f);

    // Keys as lanes: per head, blocks of `klanes` keys with D taps each.
    const int kvec = kernel::lane_vectors_for(Lk);
    const std::size_t klanes = static_cast<std::size_t>(kernel::kLanes * kvec);
    const std::size_t kblocks = (Lk + klanes - 1) / klanes;
    const std::size_t kblock_floats = D * klanes;
    const std::size_t kpack_floats = checked_mul(checked_mul(heads, kblocks), kblock_floats);

    // Values with head dimensions as lanes: per head and dimension block, one
    // tap of `lanes` values per key (the key's slice of v, zero past D).
    const std::vector<DimBlock> dims = dim_blocks(D);
    const std::size_t dpad = dims.back().d0 + dims.back().lanes;  // lanes of all blocks
    const std::size_t head_floats = checked_mul(Lk, dpad);
    const std::size_t vpack_floats = checked_mul(heads, head_floats);

    // Both packs in one scratch array: every float of it is written below,
    // and a second scratch on this thread would not be kept between calls.
    kernel::Scratch packs(checked_add(kpack_floats, vpack_floats));
    float* const kpack = packs.data();
    float* const vpack = kpack + kpack_floats;

    parallel_for_each(heads * kblocks, [&](std::size_t u) {
        const std::size_t bh = u / kblocks, kb = u % kblocks;
        kernel::WeightSource src;
        src.f32 = k.data.data() + bh * Lk * D;
        kernel::pack_rows(src, kb * klanes, std::min(klanes, Lk - kb * klanes), D, kvec, kpack + u * kblock_floats);
    });
    parallel_for_each(heads * dims.size(), [&](std::size_t u) {
        const std::size_t bh = u / dims.size();
        const DimBlock& blk = dims[u % dims.size()];
        const float* vh = v.data.data() + bh * Lk * D;
        float* dst = vpack + bh * head_floats + Lk * blk.d0;
        const std::size_t width = std::min(blk.lanes, D - blk.d0);
        for (std::size_t j = 0; j < Lk; ++j) {
            std::copy(vh + j * D + blk.d0, vh + j * D + blk.d0 + width, dst + j * blk.lanes);
            std::fill(dst + j * blk.lanes + width, dst + (j + 1) * blk.lanes, 0.0f);
        }
    });

    const std::size_t tiles = (Lq + kQueryTile - 1) / kQueryTile;
    const std::size_t ld = kblocks * klanes;  // score row stride
    float* po = out.data();
    // One unit is a tile of query rows of one head.
    parallel_for(heads * tiles, 1, [&](std::size_t begin, std::size_t end) {
        // Per-thread scratch: the score rows and the output sums of a tile.
        const std::size_t score_floats = kQueryTile * ld;
        kernel::Scratch scratch(score_floats + kQueryTile * dpad);
        float* const scores = scratch.data();
        float* const acc = scores + score_floats;
        for (std::size_t u = begin; u < end; ++u) {
            const std::size_t bh = u / tiles;
            const std::size_t i0 = (u % tiles) * kQueryTile;
            const std::size_t rows = std::min(kQueryTile, Lq - i0);
            std::size_t n[kQueryTile] = {};
            for (std::size_t r = 0; r < rows; ++r) n[r] = causal ? i0 + r + 1 : Lk;
            const std::size_t nmax = n[rows - 1];

            // Scores: each from +0.0, products in order of d, then scaled;
            // a run of key blocks per kernel call, each run shared by the
            // tile's sub-blocks.
            const std::size_t nkb = (nmax + klanes - 1) / klanes;
            const std::size_t per_call = std::max<std::size_t>(1, kKeysPerCall / klanes);
            for (std::size_t kb = 0; kb < nkb; kb += per_call) {
                kernel::Walk walk;
                walk.nk = D;
                walk.from_zero = true;
                walk.blocks = std::min(per_call, nkb - kb);
                walk.acc_step = klanes;
                walk.w_step = kblock_floats;
                walk.scale_out = true;
                walk.out_scale = scale;
                const float* kblock = kpack + (bh * kblocks + kb) * kblock_floats;
                for (std::size_t r0 = 0; r0 < rows; r0 += sub_rows(kvec)) {
                    const std::size_t sub = std::min(sub_rows(kvec), rows - r0);
                    float* ap[kernel::kMaxPixels];
                    const float* qp[kernel::kMaxPixels];
                    for (std::size_t r = 0; r < sub; ++r) {
                        ap[r] = scores + (r0 + r) * ld + kb * klanes;
                        qp[r] = q.data.data() + ((bh * Lq) + i0 + r0 + r) * D;
                    }
                    kernel::run_dense_blocks(static_cast<int>(sub), kvec, ap, qp, kblock, walk);
                }
            }

            // Softmax per row (the scores are already scaled): the maximum passes over NaN; one exp and one
            // division per key; Z summed in key order from +0.0 (the rows'
            // sums advance side by side, each in its own order).
            float z[kQueryTile];
            const float* srow[kQueryTile];
            for (std::size_t r = 0; r < rows; ++r) {
                float* s = scores + r * ld;
                const std::size_t nr = n[r];
                const float m = kernel::max_skipping_nan(s, nr);
                kernel::exp_shifted_in_place(s, nr, m);
                z[r] = 0.0f;
                srow[r] = s;
            }
            const std::size_t nmin = n[0];
            kernel::add_rows_in_order(srow, rows, nmin, z);
            for (std::size_t r = 1; r < rows; ++r)
                for (std::size_t j = nmin; j < n[r]; ++j) z[r] = z[r] + scores[r * ld + j];
            for (std::size_t r = 0; r < rows; ++r) kernel::divide_in_place(scores + r * ld, n[r], z[r]);

            // Output: p_j · v_j accumulated in key order onto +0.0, a run of
            // keys at a time. Within a run, the keys every row of a sub-block
            // sees go in one pass; a causal row's later keys follow.
            std::fill(acc, acc + rows * dpad, 0.0f);
            for (const DimBlock& blk : dims) {
                const float* vb = vpack + bh * head_floats + Lk * blk.d0;
                for (std::size_t c0 = 0; c0 < nmax; c0 += kKeyRun) {
                    const std::size_t c1 = std::min(nmax, c0 + kKeyRun);
                    for (std::size_t r0 = 0; r0 < rows; r0 += sub_rows(blk.vectors)) {
                        const std::size_t sub = std::min(sub_rows(blk.vectors), rows - r0);
                        const std::size_t ncommon = n[r0];
                        float* ap[kernel::kMaxPixels];
                        const float* pp[kernel::kMaxPixels];
                        for (std::size_t r = 0; r < sub; ++r) {
                            ap[r] = acc + (r0 + r) * dpad + blk.d0;
                            pp[r] = scores + (r0 + r) * ld + c0;
                        }
                        const std::size_t common_end = std::min(c1, ncommon);
                        if (common_end > c0)
                            kernel::run_dense_block(static_cast<int>(sub), blk.vectors, ap, pp, vb + c0 * blk.lanes,
                                                    common_end - c0, 1);
                        for (std::size_t r = 0; r < sub; ++r) {
                            const std::size_t tail0 = std::max(c0, ncommon), tail1 = std::min(c1, n[r0 + r]);
                            if (tail1 <= tail0) continue;
                            const float* tail = scores + (r0 + r) * ld + tail0;
                            kernel::run_dense_block(1, blk.vectors, &ap[r], &tail, vb + tail0 * blk.lanes,
                                                    tail1 - tail0, 1);
                        }
                    }
                }
            }
            for (std::size_t r = 0; r < rows; ++r) {
                float* o = po + ((bh * Lq) + i0 + r) * D;
                std::copy(acc + r * dpad, acc + r * dpad + D, o);
            }
        }
    });
    return Tensor::create({p.b, p.h, Lq, D}, std::move(out));
}

}  // namespace velmor
