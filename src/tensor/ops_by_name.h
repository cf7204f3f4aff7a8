#pragma once
// Layers whose parameters are read by name from a SafeTensors weight file,
// converted to f32 anew on every call (nothing is cached).
#include <string_view>

#include "formats/safetensors.h"
#include "tensor/ops_plan.h"

namespace velmor {

// A named F16, F32 or BF16 tensor as an f32 Tensor of its stored shape.
// Errors: "tensor not found: {}", "{} is not a floating-point tensor".
Result<Tensor> load_f32_tensor(const SafeTensorsFile& file, std::string_view name);

// "{prefix}.weight" and "{prefix}.bias" (both required), loaded before x is
// examined, then layer_norm / group_norm.
Result<Tensor> layer_norm_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix, float eps);
Result<Tensor> group_norm_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix,
                                  std::uint64_t groups, float eps);

// "{prefix}.weight", and "{prefix}.bias" only when the file holds that name.
Result<Tensor> linear_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix);

// "{prefix}.weight" and "{prefix}.bias" (both required), dilation (1, 1) and
// one group.
Result<Tensor> conv2d_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix, Pair stride,
                              Pair padding);

}  // namespace velmor
