#pragma once
// Plain scalar forms of linear, conv2d and attention: the direct loops in the
// defined order of accumulation. They are the oracle of the blocked kernels
// (which must give the same bits) and take the same arguments and checks.
#include "tensor/ops_plan.h"

namespace velmor::reference {

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias);
Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, Pair stride, Pair padding,
                      Pair dilation, std::uint64_t groups);
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal);

}  // namespace velmor::reference
