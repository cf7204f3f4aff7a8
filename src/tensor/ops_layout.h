#pragma once
// Channel concatenation and nearest-neighbour upsampling of NCHW feature maps.
#include <utility>
#include <vector>

#include "tensor/tensor.h"

namespace velmor {

// Joins [N, C_i, H, W] tensors along the channel axis, in list order.
Result<Tensor> concat(const std::vector<const Tensor*>& parts);
Result<Tensor> concat(const std::vector<Tensor>& parts);

// [N, C, H, W] to [N, C, H·sh, W·sw]; each value fills an sh × sw block.
Result<Tensor> upsample(const Tensor& x, std::pair<std::uint64_t, std::uint64_t> scale);

}  // namespace velmor
