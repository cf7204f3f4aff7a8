#pragma once
// The two CLIP text encoders of an SDXL pack. Both are the shared CLIP
// encoder (image/sd_clip.h) with their own sizes; SDXL reads the penultimate
// hidden state (the last layer is skipped and no final norm is applied), and
// the second encoder also yields a pooled vector: its full-depth, final-norm
// state at the end-of-text position, projected by "text_projection.weight".
// Nothing is kept between calls.
#include <cstdint>
#include <span>
#include <vector>

#include "formats/safetensors.h"
#include "image/sd_clip.h"
#include "tensor/tensor.h"

namespace velmor {

inline constexpr ClipEncoderShape text_encoder_shape{768, 12, 12, 49408, false};
inline constexpr ClipEncoderShape text_encoder_2_shape{1280, 20, 32, 49408, true};

inline constexpr std::uint32_t kClipEndOfText = 49407;

// Layers 0 .. layers-2 over the embedding; returned twice (two separate
// copies: the projection form runs on with the second).
struct ClipPenultimate {
    Tensor hidden;
    Tensor copy;
};
Result<ClipPenultimate> clip_encode_penultimate(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                                const ClipEncoderShape& shape);

struct ClipProjected {
    Tensor hidden;              // the penultimate state [1, 77, H]
    std::vector<float> pooled;  // P values
};
Result<ClipProjected> clip_encode_with_projection(const SafeTensorsFile& file,
                                                  std::span<const std::uint32_t, 77> ids,
                                                  const ClipEncoderShape& shape);

// The first position below 76 holding the end-of-text id, else 76.
std::size_t clip_pooled_position(std::span<const std::uint32_t, 77> ids);

}  // namespace velmor
