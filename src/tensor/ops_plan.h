#pragma once
// The argument checks of the weighted layers and of attention, shared by the
// fast paths, the scalar reference paths and the by-name forms (which check
// stored shapes before any value is converted).
#include <cstdint>
#include <utility>

#include "tensor/tensor.h"

namespace velmor {

using Pair = std::pair<std::uint64_t, std::uint64_t>;  // (height, width)

struct LinearPlan {
    std::size_t rows = 0, in = 0, out = 0;
    Shape out_shape;
};
Result<LinearPlan> plan_linear(const Shape& x, const Shape& weight, const Shape* bias);

struct ConvPlan {
    std::size_t n = 0, c_in = 0, h = 0, w = 0;
    std::size_t c_out = 0, cg = 0, og = 0, groups = 0, kh = 0, kw = 0;
    std::size_t sh = 0, sw = 0, ph = 0, pw = 0, dh = 0, dw = 0;
    std::size_t oh = 0, ow = 0;
    Shape out_shape;
};
Result<ConvPlan> plan_conv2d(const Shape& x, const Shape& weight, const Shape* bias, Pair stride,
                             Pair padding, Pair dilation, std::uint64_t groups);

struct AttentionPlan {
    std::size_t b = 0, h = 0, lq = 0, lk = 0, d = 0;
    bool causal = false;
};
Result<AttentionPlan> plan_attention(const Shape& q, const Shape& k, const Shape& v, bool causal);

// A tensor whose public fields were edited so that its values no longer
// match its shape is a broken invariant: a fatal stop, before any value is read.
void require_consistent(const Tensor& t, const char* what);

// The checks above for in-memory tensors: the shape checks first, then each
// tensor's consistency. Shared by the fast and the reference paths.
Result<LinearPlan> plan_linear(const Tensor& x, const Tensor& weight, const Tensor* bias);
Result<ConvPlan> plan_conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, Pair stride,
                             Pair padding, Pair dilation, std::uint64_t groups);
Result<AttentionPlan> plan_attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal);

}  // namespace velmor
