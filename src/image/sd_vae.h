#pragma once
// The decoder half of a diffusers-style AutoencoderKL (shared by the SD1.5 and
// SDXL packs) and its tiled decode: latents of either side 41 or more are
// decoded in overlapping tiles of 32 latent positions plus a margin of 4, and
// the tile outputs are blended with linear ramps in the margins, which bounds
// the size of the decoder's attention.
#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/safetensors.h"
#include "tensor/tensor.h"

namespace velmor {

// One tile range along one axis, in latent positions, ends exclusive.
struct VaeTile {
    std::uint64_t core_start = 0, core_end = 0, input_start = 0, input_end = 0;
};

// The tiles of an axis of n latent positions (n > 0).
std::vector<VaeTile> vae_axis_tiles(std::uint64_t n);

// The blending weight of image pixel `pixel` (decoded at offset `offset`
// inside its tile) along one axis of the given tile.
float vae_blend_weight(const VaeTile& tile, std::uint64_t offset, std::uint64_t pixel);

Result<Tensor> vae_resnet_block(const SafeTensorsFile& file, const Tensor& x, std::string_view prefix);
Result<Tensor> vae_attention_block(const SafeTensorsFile& file, const Tensor& x, std::string_view prefix);
Result<Tensor> vae_sequence_to_nchw(const Tensor& x, std::uint64_t h, std::uint64_t w);

// [B, 4, h, w] -> [B, 3, 8h, 8w].
Result<Tensor> vae_decoder_forward(const SafeTensorsFile& file, const Tensor& latents);

// [1, 4, H, W] -> [1, 3, 8H, 8W], tiled when H or W is 41 or more (one line
// per tile on standard error).
Result<Tensor> decode_vae_tiled(const SafeTensorsFile& file, const Tensor& latents);

// Divides the latents by 0.18215, then decode_vae_tiled.
Result<Tensor> decode_sd15_latents(const SafeTensorsFile& file, const Tensor& latents);

}  // namespace velmor
