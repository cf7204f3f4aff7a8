#pragma once
// The SD1.5 noise predictor: a UNet2DConditionModel with four down blocks, a
// mid block and four up blocks, conditioned on the timestep and on the CLIP
// text context.
#include "formats/safetensors.h"
#include "tensor/tensor.h"

namespace velmor {

// sample [B, 4, H, W] (H, W multiples of 8, at least 8) and context
// [B, 77, 768] give the predicted noise [B, 4, H, W].
Result<Tensor> sd15_unet_forward(const SafeTensorsFile& file, const Tensor& sample, float timestep,
                                 const Tensor& context);

}  // namespace velmor
