#include "tensor/ops_elementwise.h"

#include <bit>
#include <cmath>

#include "core/parallel.h"
#include "tensor/ops_plan.h"

namespace velmor {

namespace {

constexpr std::size_t kElementGrain = 4096;

template <class F>
Tensor apply_in_place(Tensor x, F f) {
    float* v = x.data.data();
    parallel_for(x.data.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        std::size_t i = begin;
        for (; i + 4 <= end; i += 4) {
            v[i] = f(v[i]);
            v[i + 1] = f(v[i + 1]);
            v[i + 2] = f(v[i + 2]);
            v[i + 3] = f(v[i + 3]);
        }
        for (; i < end; ++i) v[i] = f(v[i]);
    });
    return x;
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) {
    if (a.shape != b.shape) {
        return fail("add shape mismatch: " + shape_text(a.shape) + " vs " + shape_text(b.shape));
    }
    require_consistent(a, "add operand");
    require_consistent(b, "add operand");
    std::vector<float> out(a.data.size());
    const float* pa = a.data.data();
    const float* pb = b.data.data();
    float* po = out.data();
    parallel_for(out.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) po[i] = pa[i] + pb[i];
    });
    return Tensor::create(a.shape, std::move(out));
}

float quick_gelu_value(float x) {
    constexpr float k = std::bit_cast<float>(0xBFD9DB23u);  // nearest f32 to -1.702
    const float e = std::exp(x * k);
    return (1.0f / (e + 1.0f)) * x;
}

float silu_value(float x) { return x / (std::exp(-x) + 1.0f); }

float gelu_value(float x) {
    constexpr float inv_sqrt2 = std::bit_cast<float>(0x3F3504F3u);
    const float z = x * inv_sqrt2;
    // erfc(|z|) by the Chebyshev fit, evaluated in double, then rounded once.
    const double a = static_cast<double>(std::fabs(z));
    const double t = 1.0 / (1.0 + 0.5 * a);
    const double s =
        (-1.26551223 - a * a) +
        t * (1.00002368 +
             t * (0.37409196 +
                  t * (0.09678418 +
                       t * (-0.18628806 +
                            t * (0.27886807 +
                                 t * (-1.13520398 +
                                      t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))));
    const float c = static_cast<float>(std::exp(s) * t);
    float r = 1.0f - c;
    if (z < 0.0f) r = -r;
    return ((r + 1.0f) * 0.5f) * x;
}

Tensor quick_gelu(Tensor x) { return apply_in_place(std::move(x), quick_gelu_value); }
Tensor gelu(Tensor x) { return apply_in_place(std::move(x), gelu_value); }
Tensor silu(Tensor x) { return apply_in_place(std::move(x), silu_value); }

}  // namespace velmor
