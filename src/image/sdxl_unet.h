#pragma once
// The SDXL noise predictor: a UNet2DConditionModel with three down levels
// (320, 640, 1280 channels), a mid block and three up levels, whose spatial
// transformers use linear projections and 2 or 10 transformer blocks. Besides
// the timestep and the [B, 77, 2048] text context it is conditioned on the
// pooled text embedding of the second CLIP encoder and six size/crop values
// through the "text_time" add embedding, which is added to the time embedding.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/safetensors.h"
#include "tensor/tensor.h"

namespace velmor {

inline constexpr std::uint64_t kSdxlContextWidth = 2048;
inline constexpr std::uint64_t kSdxlPooledWidth = 1280;
inline constexpr std::uint64_t kSdxlTimeIdWidth = 256;

// The 2816 values of the add embedding: the pooled values, then the 256-wide
// sinusoidal embedding of each time id in order. Errors: "timestep must be
// finite" for a non-finite time id.
Result<std::vector<float>> sdxl_add_embedding_input(std::span<const float> pooled,
                                                    std::span<const float, 6> time_ids);

// sample [B, 4, H, W] (H, W multiples of 8, at least 8), context
// [B, 77, 2048], 1280 pooled values and the time ids (image height and width,
// crop top and left, target height and width) give the predicted noise of the
// sample's shape. Only batch 1 passes the add embedding.
Result<Tensor> sdxl_unet_forward(const SafeTensorsFile& file, const Tensor& sample, float timestep,
                                 const Tensor& context, std::span<const float> pooled,
                                 std::span<const float, 6> time_ids);

}  // namespace velmor
