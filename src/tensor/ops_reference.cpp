/*
 * Computes linear, conv2d and attention with plain nested loops that fix the order of every f32
 * sum. Each op runs the tensor-form planner and returns its error unchanged. It then fills a
 * zeroed output vector in parallel over output rows or planes, with each task writing only its own
 * elements, and wraps the result with Tensor::create.
 */
#include "tensor/ops_reference.h"

#include <cmath>
#include <limits>

#include "core/parallel.h"

namespace velmor::reference {

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
    auto plan = plan_linear(x, weight, bias);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const std::size_t in = plan->in, out = plan->out;
    std::vector<float> y(plan->rows * out, 0.0f);
    // Weight is [out, in] in row-major order. Each sum starts from the bias (or 0) and adds the
    // products for j = 0, 1, ... in that order. With in 4, row 1 and j 2 read x.data[6].
    parallel_for_each(plan->rows, [&](std::size_t r) {
        for (std::size_t o = 0; o < out; ++o) {
            float acc = bias ? bias->data[o] : 0.0f;
            for (std::size_t j = 0; j < in; ++j) acc = acc + x.data[r * in + j] * weight.data[o * in + j];
            y[r * out + o] = acc;
        }
    });
    return Tensor::create(std::move(plan->out_shape), std::move(y));
}

Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, Pair stride, Pair padding,
                      Pair dilation, std::uint64_t groups) {
    auto plan = plan_conv2d(x, weight, bias, stride, padding, dilation, groups);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const ConvPlan& p = *plan;
    std::vector<float> y(p.n * p.c_out * p.oh * p.ow, 0.0f);
    // There is one task per (batch, output channel) plane, where plane = n * c_out + oc. The group
    // q of oc selects input channels q * cg through q * cg + cg - 1.
    parallel_for_each(p.n * p.c_out, [&](std::size_t plane) {
        const std::size_t n = plane / p.c_out;
        const std::size_t oc = plane % p.c_out;
        const std::size_t q = oc / p.og;
        for (std::size_t oh = 0; oh < p.oh; ++oh) {
            for (std::size_t ow = 0; ow < p.ow; ++ow) {
                float acc = bias ? bias->data[oc] : 0.0f;
                for (std::size_t k = 0; k < p.cg; ++k) {
                    for (std::size_t ky = 0; ky < p.kh; ++ky) {
                        for (std::size_t kx = 0; kx < p.kw; ++kx) {
                            const std::size_t pr = oh * p.sh + ky * p.dh;
                            const std::size_t pc = ow * p.sw + kx * p.dw;
                            // pr and pc are coordinates in the padded input. They are unsigned, so
                            // pr < ph is tested before pr - ph is formed. With ph 1, output row 0
                            // and ky 0 give pr 0, a padding row that is skipped, while ky 1 reads
                            // input row 0.
                            if (pr < p.ph || pr - p.ph >= p.h || pc < p.pw || pc - p.pw >= p.w) continue;
                            const std::size_t ci = q * p.cg + k;
                            const float xv = x.data[((n * p.c_in + ci) * p.h + (pr - p.ph)) * p.w + (pc - p.pw)];
                            const float wv = weight.data[((oc * p.cg + k) * p.kh + ky) * p.kw + kx];
                            acc = acc + xv * wv;
                        }
                    }
                }
                y[(plane * p.oh + oh) * p.ow + ow] = acc;
            }
        }
    });
    return Tensor::create(std::move(p.out_shape), std::move(y));
}

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal) {
    auto plan = plan_attention(q, k, v, causal);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const AttentionPlan& p = *plan;
    const std::size_t D = p.d, Lq = p.lq, Lk = p.lk;
    // Scores are scaled by 1 / sqrt(D), which is 0.125 for D 64.
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    std::vector<float> out(p.b * p.h * Lq * D, 0.0f);
    parallel_for_each(p.b * p.h * Lq, [&](std::size_t row) {
        const std::size_t bh = row / Lq;
        const std::size_t i = row % Lq;
        // A causal row sees keys 0..i only; the planner made this valid by requiring Lq == Lk.
        const std::size_t n = causal ? i + 1 : Lk;
        const float* qr = q.data.data() + row * D;
        std::vector<float> s(n);
        for (std::size_t j = 0; j < n; ++j) {
            const float* kr = k.data.data() + (bh * Lk + j) * D;
            float acc = 0.0f;
            for (std::size_t d = 0; d < D; ++d) acc = acc + qr[d] * kr[d];
            s[j] = acc * scale;
        }
        // The softmax subtracts the row maximum so that exp cannot overflow; the largest term
        // becomes 1. When n is 0 (non-causal with Lk 0), every loop is empty and the row stays
        // zero.
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < n; ++j)
            if (s[j] > m) m = s[j];
        float z = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            s[j] = std::exp(s[j] - m);
            z = z + s[j];
        }
        for (std::size_t j = 0; j < n; ++j) s[j] = s[j] / z;
        float* o = out.data() + row * D;
        // Value rows are accumulated for j ascending, each added onto the running output, which
        // fixes the order of the sums.
        for (std::size_t j = 0; j < n; ++j) {
            const float* vr = v.data.data() + (bh * Lk + j) * D;
            for (std::size_t d = 0; d < D; ++d) o[d] = s[j] * vr[d] + o[d];
        }
    });
    return Tensor::create({p.b, p.h, Lq, D}, std::move(out));
}

}  // namespace velmor::reference
