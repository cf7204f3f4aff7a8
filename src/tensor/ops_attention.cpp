#include "tensor/ops_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "tensor/ops_kernel.h"

namespace velmor {

namespace {

// Query rows that share one pass over a head's keys and values, handled by
// the kernel in sub-blocks of kSubRows (so each packed key or value block is
// used again while it is still close).
constexpr std::size_t kSubRows = 6;
constexpr std::size_t kQueryTile = 2 * kSubRows;

}  // namespace

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal) {
    auto plan = plan_attention(q, k, v, causal);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const AttentionPlan& p = *plan;
    const std::size_t heads = p.b * p.h, Lq = p.lq, Lk = p.lk, D = p.d;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    std::vector<float> out(checked_mul(checked_mul(heads, Lq), D), 0.0f);

    // Keys as lanes: per head, blocks of `klanes` keys with D taps each.
    const int kvec = Lk >= 16 ? 2 : 1;
    const std::size_t klanes = static_cast<std::size_t>(kernel::kLanes * kvec);
    const std::size_t kblocks = (Lk + klanes - 1) / klanes;
    const std::size_t kblock_floats = D * klanes;
    std::vector<float> kpack(checked_mul(checked_mul(heads, kblocks), kblock_floats));
    parallel_for_each(heads * kblocks, [&](std::size_t u) {
        const std::size_t bh = u / kblocks, kb = u % kblocks;
        kernel::WeightSource src;
        src.f32 = k.data.data() + bh * Lk * D;
        kernel::pack_rows(src, kb * klanes, std::min(klanes, Lk - kb * klanes), D, kvec,
                          kpack.data() + u * kblock_floats);
    });

    // Head dimensions as lanes: per head, blocks of `dlanes` dimensions with
    // one tap per key.
    const int dvec = D >= 16 ? 2 : 1;
    const std::size_t dlanes = static_cast<std::size_t>(kernel::kLanes * dvec);
    const std::size_t dblocks = (D + dlanes - 1) / dlanes;
    const std::size_t dblock_floats = Lk * dlanes;
    std::vector<float> vpack(checked_mul(checked_mul(heads, dblocks), dblock_floats));
    parallel_for_each(heads * dblocks, [&](std::size_t u) {
        const std::size_t bh = u / dblocks, db = u % dblocks;
        const float* vh = v.data.data() + bh * Lk * D;
        float* dst = vpack.data() + u * dblock_floats;
        for (std::size_t j = 0; j < Lk; ++j)
            for (std::size_t l = 0; l < dlanes; ++l) {
                const std::size_t d = db * dlanes + l;
                dst[j * dlanes + l] = d < D ? vh[j * D + d] : 0.0f;
            }
    });

    const std::size_t tiles = (Lq + kQueryTile - 1) / kQueryTile;
    const std::size_t ld = kblocks * klanes;  // score row stride
    float* po = out.data();
    // One unit is a tile of query rows of one head.
    parallel_for(heads * tiles, 1, [&](std::size_t begin, std::size_t end) {
        // Per-thread scratch: the score rows and the output sums of a tile.
        const std::size_t score_floats = kQueryTile * ld;
        kernel::Scratch scratch(score_floats + kQueryTile * dblocks * dlanes);
        float* const scores = scratch.data();
        float* const acc = scores + score_floats;
        for (std::size_t u = begin; u < end; ++u) {
            const std::size_t bh = u / tiles;
            const std::size_t i0 = (u % tiles) * kQueryTile;
            const std::size_t rows = std::min(kQueryTile, Lq - i0);
            std::size_t n[kQueryTile] = {};
            for (std::size_t r = 0; r < rows; ++r) n[r] = causal ? i0 + r + 1 : Lk;
            const std::size_t nmax = n[rows - 1];

            // Scores: each from +0.0, products in order of d, then scaled.
            std::fill(scores, scores + score_floats, 0.0f);
            for (std::size_t kb = 0; kb * klanes < nmax; ++kb) {
                const float* kblock = kpack.data() + (bh * kblocks + kb) * kblock_floats;
                for (std::size_t r0 = 0; r0 < rows; r0 += kSubRows) {
                    const std::size_t sub = std::min(kSubRows, rows - r0);
                    float* ap[kernel::kMaxPixels];
                    const float* qp[kernel::kMaxPixels];
                    for (std::size_t r = 0; r < sub; ++r) {
                        ap[r] = scores + (r0 + r) * ld + kb * klanes;
                        qp[r] = q.data.data() + ((bh * Lq) + i0 + r0 + r) * D;
                    }
                    kernel::run_dense_block(static_cast<int>(sub), kvec, ap, qp, kblock, D, 1);
                }
            }

            // Softmax per row: the maximum passes over NaN; one exp and one
            // division per key; Z summed in key order from +0.0 (the rows'
            // sums advance side by side, each in its own order).
            float z[kQueryTile];
            const float* srow[kQueryTile];
            for (std::size_t r = 0; r < rows; ++r) {
                float* s = scores + r * ld;
                const std::size_t nr = n[r];
                kernel::scale_in_place(s, nr, scale);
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

            // Output: p_j · v_j accumulated in key order onto +0.0. The keys
            // every row of a sub-block sees go in one pass; a causal row's
            // later keys follow.
            std::fill(acc, acc + kQueryTile * dblocks * dlanes, 0.0f);
            for (std::size_t db = 0; db < dblocks; ++db) {
                const float* vb = vpack.data() + (bh * dblocks + db) * dblock_floats;
                for (std::size_t r0 = 0; r0 < rows; r0 += kSubRows) {
                    const std::size_t sub = std::min(kSubRows, rows - r0);
                    const std::size_t ncommon = n[r0];
                    float* ap[kernel::kMaxPixels];
                    const float* pp[kernel::kMaxPixels];
                    for (std::size_t r = 0; r < sub; ++r) {
                        ap[r] = acc + ((r0 + r) * dblocks + db) * dlanes;
                        pp[r] = scores + (r0 + r) * ld;
                    }
                    kernel::run_dense_block(static_cast<int>(sub), dvec, ap, pp, vb, ncommon, 1);
                    for (std::size_t r = 0; r < sub; ++r) {
                        const std::size_t nr = n[r0 + r];
                        if (nr == ncommon) continue;
                        const float* tail = pp[r] + ncommon;
                        kernel::run_dense_block(1, dvec, &ap[r], &tail, vb + ncommon * dlanes, nr - ncommon, 1);
                    }
                }
            }
            for (std::size_t r = 0; r < rows; ++r) {
                float* o = po + ((bh * Lq) + i0 + r) * D;
                for (std::size_t d = 0; d < D; ++d) o[d] = acc[r * dblocks * dlanes + d];
            }
        }
    });
    return Tensor::create({p.b, p.h, Lq, D}, std::move(out));
}

}  // namespace velmor
