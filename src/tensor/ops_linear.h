#pragma once
// The fully connected layer over the last dimension.
#include "tensor/ops_kernel.h"
#include "tensor/ops_plan.h"

namespace velmor {

// x [..., in] with weight [out, in] and an optional bias [out] (nullptr for
// none) gives [..., out]. Each value starts from the bias (or +0.0) and adds
// the in products in order.
Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias);

// The computation after the checks, with the weight read from any source
// (the by-name form packs stored F16 weights directly).
std::vector<float> linear_compute(const float* x, const LinearPlan& plan, const kernel::WeightSource& weight,
                                  const float* bias);

}  // namespace velmor
