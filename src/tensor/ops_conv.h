#pragma once
// Direct 2-D convolution of NCHW feature maps with stride, zero padding,
// dilation and channel groups.
#include "tensor/ops_kernel.h"
#include "tensor/ops_plan.h"

namespace velmor {

// x [N, C_in, H, W], weight [C_out, C_in / groups, kh, kw], optional bias
// [C_out] (nullptr for none) gives [N, C_out, OH, OW]. Each value starts from
// the bias (or +0.0) and adds the products of the taps inside the input, in
// the order input channel, kernel row, kernel column; padding taps are skipped.
Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, Pair stride, Pair padding,
                      Pair dilation, std::uint64_t groups);

// The computation after the checks, with the weight read from any source.
std::vector<float> conv2d_compute(const float* x, const ConvPlan& plan, const kernel::WeightSource& weight,
                                  const float* bias);

}  // namespace velmor
