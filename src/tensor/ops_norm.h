#pragma once
// Layer normalisation over the last dimension and group normalisation of NCHW
// feature maps, each with a learned per-channel scale and shift.
#include <cstdint>

#include "tensor/tensor.h"

namespace velmor {

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);

Result<Tensor> group_norm(const Tensor& x, std::uint64_t groups, const Tensor& weight,
                          const Tensor& bias, float eps);

}  // namespace velmor
