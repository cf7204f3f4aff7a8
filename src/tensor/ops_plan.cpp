/*
 * Checks the arguments of linear, conv2d and attention and derives their sizes. Each op has two
 * planners. The shape form checks ranks, matching dimensions, group and bias shapes and size
 * products against overflow, and returns a fail() error on bad arguments. The tensor form runs the
 * shape form first, and only if it passes calls require_consistent on each tensor. So a wrongly
 * shaped argument gives an error result, while a tensor whose value count disagrees with its shape
 * is a fatal stop.
 */
#include "tensor/ops_plan.h"

namespace velmor {

namespace {

// The builtin reports whether a * b wrapped in 64 bits and stores the product in *out either way.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_mul_overflow(a, b, out);
}

}  // namespace

// A rank-0 shape is rejected even though its product is 1.
void require_consistent(const Tensor& t, const char* what) {
    std::uint64_t product = 1;
    for (std::uint64_t d : t.shape) {
        if (mul_overflows(product, d, &product)) {
            fatal(std::string(what) + " shape " + shape_text(t.shape) + " overflows its element count");
        }
    }
    if (t.shape.empty() || product != t.data.size()) {
        fatal(std::string(what) + " holds " + std::to_string(t.data.size()) +
              " values for shape " + shape_text(t.shape));
    }
}

// Weight is [out, in], the input's last dimension must be in, and any bias must be exactly [out].
// For x [2, 3, 4] and weight [5, 4], count is 24, rows is 24 / 4 = 6 and out_shape is [2, 3, 5].
Result<LinearPlan> plan_linear(const Shape& x, const Shape& weight, const Shape* bias) {
    if (weight.size() != 2) return fail("linear weight must be rank 2, got " + shape_text(weight));
    const std::uint64_t out = weight[0];
    const std::uint64_t in = weight[1];
    // Every tensor has at least one dimension; one without is a broken invariant.
    if (x.empty()) fatal("linear input has no dimensions");
    if (x.back() != in) {
        return fail("linear input width " + std::to_string(x.back()) + " does not match weight width " +
                    std::to_string(in));
    }
    if (bias && !(bias->size() == 1 && (*bias)[0] == out)) {
        return fail("linear bias shape " + shape_text(*bias) + " must be [" + std::to_string(out) + "]");
    }
    LinearPlan plan;
    plan.in = in;
    plan.out = out;
    std::uint64_t count = 1;
    for (std::uint64_t d : x) {
        if (mul_overflows(count, d, &count)) fatal("linear input shape " + shape_text(x) + " overflows");
    }
    // When in is 0 the count is 0 too, and the guard gives 0 rows instead of dividing by zero.
    plan.rows = in == 0 ? 0 : count / in;
    plan.out_shape = x;
    plan.out_shape.back() = out;
    return plan;
}

Result<ConvPlan> plan_conv2d(const Shape& x, const Shape& weight, const Shape* bias, Pair stride,
                             Pair padding, Pair dilation, std::uint64_t groups) {
    if (x.size() != 4) return fail("expected rank-4 NCHW tensor, got " + shape_text(x));
    if (weight.size() != 4) return fail("conv2d weight must be rank 4, got " + shape_text(weight));
    ConvPlan p;
    p.n = x[0];
    p.c_in = x[1];
    p.h = x[2];
    p.w = x[3];
    p.c_out = weight[0];
    p.cg = weight[1];
    p.kh = weight[2];
    p.kw = weight[3];
    // Groups is a divisor below, so it must be non-zero and divide both channel counts. For
    // example, c_in 6 with 3 groups needs a weight of [c_out, 2, kh, kw].
    if (groups == 0 || p.c_in % groups != 0 || p.c_out % groups != 0) {
        return fail("conv2d group count " + std::to_string(groups) + " is incompatible with " +
                    std::to_string(p.c_in) + " input and " + std::to_string(p.c_out) + " output channels");
    }
    if (p.cg != p.c_in / groups) {
        return fail("conv2d weight has " + std::to_string(p.cg) + " input channels per group, expected " +
                    std::to_string(p.c_in / groups));
    }
    p.groups = groups;
    p.og = p.c_out / groups;
    p.sh = stride.first;
    p.sw = stride.second;
    p.ph = padding.first;
    p.pw = padding.second;
    p.dh = dilation.first;
    p.dw = dilation.second;
    // This check must come before kh - 1 and kw - 1 below, which would wrap for a zero kernel, and
    // before the divisions by the strides.
    if (p.sh == 0 || p.sw == 0 || p.dh == 0 || p.dw == 0 || p.kh == 0 || p.kw == 0) {
        return fail("conv2d stride, dilation, and kernel dimensions must be non-zero");
    }
    if (bias && !(bias->size() == 1 && (*bias)[0] == p.c_out)) {
        return fail("conv2d bias shape " + shape_text(*bias) + " must be [" + std::to_string(p.c_out) + "]");
    }
    std::uint64_t ekh, ekw, hp, wp, t;
    // The dilated kernel extent is dh * (kh - 1) + 1 and the padded extent is h + 2 * ph. With h
    // 5, ph 1, kh 3, dh 2 and sh 2, ekh is 5, hp is 7 and oh is (7 - 5) / 2 + 1 = 2.
    if (mul_overflows(p.dh, p.kh - 1, &t) || __builtin_add_overflow(t, 1, &ekh)) {
        return fail("conv2d effective kernel height overflow");
    }
    if (mul_overflows(p.dw, p.kw - 1, &t) || __builtin_add_overflow(t, 1, &ekw)) {
        return fail("conv2d effective kernel width overflow");
    }
    if (mul_overflows(2, p.ph, &t) || __builtin_add_overflow(p.h, t, &hp)) {
        return fail("conv2d padded height overflow");
    }
    if (mul_overflows(2, p.pw, &t) || __builtin_add_overflow(p.w, t, &wp)) {
        return fail("conv2d padded width overflow");
    }
    // This check keeps hp - ekh from wrapping and guarantees at least one output row and column.
    if (ekh > hp || ekw > wp) return fail("conv2d effective kernel is larger than the padded input");
    p.oh = (hp - ekh) / p.sh + 1;
    p.ow = (wp - ekw) / p.sw + 1;
    std::uint64_t plane, size;
    if (mul_overflows(p.oh, p.ow, &plane)) return fail("conv2d output plane overflow");
    // Only the overflow of these products is tested; t is not kept.
    if (mul_overflows(p.h, p.w, &t)) return fail("conv2d input plane overflow");
    if (mul_overflows(p.kh, p.kw, &t)) return fail("conv2d weight plane overflow");
    // The output buffer is sized from n * c_out * oh * ow, so that product must fit.
    if (mul_overflows(p.n, p.c_out, &size) || mul_overflows(size, plane, &size)) {
        return fail("conv2d output size overflow");
    }
    p.out_shape = {p.n, p.c_out, p.oh, p.ow};
    return p;
}

// K and V must both equal [b, h, lk, d] with lk taken from K, so only the sequence length may
// differ from Q.
Result<AttentionPlan> plan_attention(const Shape& q, const Shape& k, const Shape& v, bool causal) {
    if (q.size() != 4 || k.size() != 4 || v.size() != 4) return fail("attention inputs must all be rank 4");
    AttentionPlan p;
    p.b = q[0];
    p.h = q[1];
    p.lq = q[2];
    p.d = q[3];
    p.lk = k[2];
    const Shape want = {q[0], q[1], k[2], q[3]};
    if (k != want || v != want) {
        return fail("attention K/V shapes are incompatible with Q: " + shape_text(q) + ", " + shape_text(k) +
                    ", " + shape_text(v));
    }
    // Causal query i attends keys 0..i, so there must be a key at every query position.
    if (causal && p.lq != p.lk) return fail("causal attention requires equal query and key lengths");
    std::uint64_t t;
    if (mul_overflows(p.b, p.h, &t) || mul_overflows(t, p.lq, &t)) return fail("attention row count overflow");
    if (mul_overflows(t, p.d, &t)) return fail("attention output size overflow");
    p.causal = causal;
    return p;
}

// Shape errors come back as results before any consistency check can stop fatally. A null bias is
// passed on as a null shape.
Result<LinearPlan> plan_linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
    auto plan = plan_linear(x.shape, weight.shape, bias ? &bias->shape : nullptr);
    if (!plan) return plan;
    require_consistent(x, "linear input");
    require_consistent(weight, "linear weight");
    if (bias) require_consistent(*bias, "linear bias");
    return plan;
}

Result<ConvPlan> plan_conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, Pair stride,
                             Pair padding, Pair dilation, std::uint64_t groups) {
    auto plan = plan_conv2d(x.shape, weight.shape, bias ? &bias->shape : nullptr, stride, padding, dilation,
                            groups);
    if (!plan) return plan;
    require_consistent(x, "conv2d input");
    require_consistent(weight, "conv2d weight");
    if (bias) require_consistent(*bias, "conv2d bias");
    return plan;
}

Result<AttentionPlan> plan_attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal) {
    auto plan = plan_attention(q.shape, k.shape, v.shape, causal);
    if (!plan) return plan;
    require_consistent(q, "attention query");
    require_consistent(k, "attention key");
    require_consistent(v, "attention value");
    return plan;
}

}  // namespace velmor
