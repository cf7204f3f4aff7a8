/*
 * Layer and group normalisation: each normalised run gets its mean and inverse standard deviation
 * from moments, then every value becomes ((v − mean)·inv)·weight + bias with its channel's weight
 * and bias. layer_norm treats each last-dimension row as a run; group_norm treats each contiguous
 * block of per_group channels of one item as a run. Both work on a copy of the input, split runs
 * across the pool with each task touching only its own runs, and reject bad parameter shapes or
 * epsilon before computing.
 */
#include "tensor/ops_norm.h"

#include <cmath>

#include "core/parallel.h"
#include "tensor/ops_plan.h"

namespace velmor {

namespace {

bool is_vector_of(const Tensor& t, std::uint64_t c) { return t.shape.size() == 1 && t.shape[0] == c; }

// Rejects NaN, infinities, zero and negatives, so for any non-NaN variance var + eps is positive.
bool positive_finite(float eps) { return std::isfinite(eps) && eps > 0.0f; }

struct Moments {
    float mean;
    float inv;
};

// Mean and inverse standard deviation of a run, each sum one running f32
// accumulator from -0.0 in index order (population variance).
Moments moments(const float* v, std::size_t n, float eps) {
    const float count = static_cast<float>(n);
    // Starting at -0.0 rather than +0.0 lets a run of negative zeros sum to -0.0, since IEEE
    // addition gives -0 only for -0 plus -0.
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    const float mean = sum / count;
    float sq = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = v[i] - mean;
        sq += d * d;
    }
    const float var = sq / count;
    return {mean, 1.0f / std::sqrt(var + eps)};
}

}  // namespace

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
    if (x.shape.empty()) return fail("layer norm input has no dimensions");
    const std::uint64_t c = x.shape.back();
    if (!is_vector_of(weight, c) || !is_vector_of(bias, c)) {
        return fail("layer norm parameters must both have shape [" + std::to_string(c) + "]");
    }
    if (!positive_finite(eps)) return fail("layer norm epsilon must be positive and finite");
    require_consistent(x, "layer norm input");
    require_consistent(weight, "layer norm weight");
    require_consistent(bias, "layer norm bias");

    std::vector<float> out = x.data;
    // An empty last dimension gives no rows, and the guard avoids dividing by zero.
    const std::size_t rows = c == 0 ? 0 : out.size() / c;
    const float* w = weight.data.data();
    const float* b = bias.data.data();
    float* base = out.data();
    parallel_for(rows, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            float* v = base + r * c;
            const Moments m = moments(v, c, eps);
            // Subtract, multiply by inv, multiply by the weight, add the bias: each step rounds
            // separately, in this order.
            for (std::size_t i = 0; i < c; ++i) v[i] = ((v[i] - m.mean) * m.inv) * w[i] + b[i];
        }
    });
    return Tensor::create(x.shape, std::move(out));
}

Result<Tensor> group_norm(const Tensor& x, std::uint64_t groups, const Tensor& weight,
                          const Tensor& bias, float eps) {
    if (x.shape.size() != 4) return fail("expected rank-4 NCHW tensor, got " + shape_text(x.shape));
    const std::uint64_t c = x.shape[1];
    if (groups == 0 || c % groups != 0) {
        return fail("group count " + std::to_string(groups) + " must divide channel count " +
                    std::to_string(c));
    }
    if (!is_vector_of(weight, c) || !is_vector_of(bias, c)) {
        return fail("group norm parameters must both have shape [" + std::to_string(c) + "]");
    }
    if (!positive_finite(eps)) return fail("group norm epsilon must be positive and finite");
    require_consistent(x, "group norm input");
    require_consistent(weight, "group norm weight");
    require_consistent(bias, "group norm bias");

    std::vector<float> out = x.data;
    const std::uint64_t per_group = c / groups;
    const std::uint64_t plane = x.shape[2] * x.shape[3];  // fits: the tensor holds it
    const std::uint64_t chunk = per_group * plane;
    const std::size_t chunks = out.size() / chunk;
    const float* w = weight.data.data();
    const float* b = bias.data.data();
    float* base = out.data();
    parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            float* v = base + k * chunk;
            const Moments m = moments(v, chunk, eps);
            // Chunks run item by item with groups inside each item, so k % groups is the group:
            // with 4 groups, chunk 5 is item 1, group 1, channels per_group to 2·per_group − 1.
            const std::uint64_t g = k % groups;
            for (std::uint64_t i = 0; i < per_group; ++i) {
                const std::uint64_t ch = g * per_group + i;
                const float wc = w[ch];
                const float bc = b[ch];
                float* p = v + i * plane;
                for (std::uint64_t j = 0; j < plane; ++j) p[j] = ((p[j] - m.mean) * m.inv) * wc + bc;
            }
        }
    });
    return Tensor::create(x.shape, std::move(out));
}

}  // namespace velmor
