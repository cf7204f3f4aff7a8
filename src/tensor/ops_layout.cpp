/*
 * Joins NCHW tensors along channels and enlarges them by nearest-neighbour repetition. Both
 * operations check rank and shapes and compute every output size in checked 64-bit arithmetic,
 * returning a failure before allocating when a sum or product wraps. concat copies, for each batch
 * item, each part's channel block in list order; upsample fills each output plane on the pool by
 * mapping output coordinates back to input ones with integer division.
 */
#include "tensor/ops_layout.h"

#include <algorithm>

#include "core/parallel.h"
#include "tensor/ops_plan.h"

namespace velmor {

namespace {

// True when a·b wraps in 64 bits; the wrapped product is still written to out.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_mul_overflow(a, b, out);
}

Result<Tensor> rank4_error(const Tensor& t) {
    return fail("expected rank-4 NCHW tensor, got " + shape_text(t.shape));
}

}  // namespace

Result<Tensor> concat(const std::vector<const Tensor*>& parts) {
    if (parts.empty()) return fail("concat requires at least one tensor");
    const Tensor& first = *parts.front();
    if (first.shape.size() != 4) return rank4_error(first);
    const std::uint64_t n = first.shape[0], h = first.shape[2], w = first.shape[3];
    std::uint64_t channels = 0;
    for (const Tensor* t : parts) {
        if (t->shape.size() != 4) return rank4_error(*t);
        if (t->shape[0] != n || t->shape[2] != h || t->shape[3] != w) {
            return fail("concat N/H/W mismatch: " + shape_text(first.shape) + " vs " + shape_text(t->shape));
        }
        // The channel total is checked too, since it sizes the output shape.
        if (__builtin_add_overflow(channels, t->shape[1], &channels)) return fail("concat channel count overflow");
    }
    std::uint64_t plane, total;
    if (mul_overflows(h, w, &plane)) return fail("concat plane size overflow");
    if (mul_overflows(n, channels, &total) || mul_overflows(total, plane, &total)) {
        return fail("concat output size overflow");
    }
    for (const Tensor* t : parts) require_consistent(*t, "concat input");

    std::vector<float> out;
    out.reserve(total);
    for (std::uint64_t item = 0; item < n; ++item) {
        for (const Tensor* t : parts) {
            // Within one item a part's C_i channels are one contiguous run of C_i·H·W floats, so
            // item i starts i·run in. With parts of 2 and 3 channels and H = W = 1, item 0 gives
            // a0 a1 b0 b1 b2 and item 1 gives a2 a3 b3 b4 b5.
            const std::size_t run = t->shape[1] * plane;
            const float* src = t->data.data() + item * run;
            out.insert(out.end(), src, src + run);
        }
    }
    return Tensor::create({n, channels, h, w}, std::move(out));
}

Result<Tensor> concat(const std::vector<Tensor>& parts) {
    std::vector<const Tensor*> ptrs;
    ptrs.reserve(parts.size());
    for (const Tensor& t : parts) ptrs.push_back(&t);
    return concat(ptrs);
}

Result<Tensor> upsample(const Tensor& x, std::pair<std::uint64_t, std::uint64_t> scale) {
    if (x.shape.size() != 4) return rank4_error(x);
    const auto [sh, sw] = scale;
    if (sh == 0 || sw == 0) return fail("upsample scale must be non-zero");
    const std::uint64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
    std::uint64_t oh, ow, oplane, iplane, total;
    if (mul_overflows(h, sh, &oh)) return fail("upsample height overflow");
    if (mul_overflows(w, sw, &ow)) return fail("upsample width overflow");
    if (mul_overflows(oh, ow, &oplane)) return fail("upsample output plane overflow");
    if (mul_overflows(h, w, &iplane)) return fail("upsample input plane overflow");
    if (mul_overflows(n, c, &total) || mul_overflows(total, oplane, &total)) {
        return fail("upsample output size overflow");
    }
    require_consistent(x, "upsample input");

    std::vector<float> out(total);
    const float* in = x.data.data();
    float* po = out.data();
    // One task per (item, channel) plane; the tasks write disjoint output planes.
    parallel_for_each(n * c, [&](std::size_t pl) {
        const float* src = in + pl * iplane;
        float* dst = po + pl * oplane;
        for (std::uint64_t oy = 0; oy < oh; ++oy) {
            // Integer division maps back to the source: with sh = 2, output rows 0 and 1 read
            // input row 0, rows 2 and 3 read row 1.
            const float* row = src + (oy / sh) * w;
            float* o = dst + oy * ow;
            for (std::uint64_t ox = 0; ox < ow; ++ox) o[ox] = row[ox / sw];
        }
    });
    return Tensor::create({n, c, oh, ow}, std::move(out));
}

}  // namespace velmor
