#pragma once
// The blocks both UNets are built from: the sinusoidal timestep embedding and
// the time-embedding network, the residual block with its per-channel time
// conditioning, the NCHW / token-sequence conversions, and the down- and
// upsampling steps. Weights are read by name from the UNet's SafeTensors file
// on every call; errors of the tensor operations pass through unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/safetensors.h"
#include "tensor/tensor.h"

namespace velmor {

// cos(a_0..a_{half-1}) then sin(...), a_i = exp((i * -ln 10000) / half) * value.
Result<std::vector<float>> timestep_embedding(float value, std::uint64_t dim);

// [B, 1280]: the 320-wide embedding of t for every batch row, then
// "time_embedding.linear_1", SiLU, "time_embedding.linear_2".
Result<Tensor> unet_time_embedding(const SafeTensorsFile& file, float timestep, std::uint64_t batch);

Result<Tensor> unet_resnet_block(const SafeTensorsFile& file, const Tensor& x, const Tensor& temb,
                                 std::string_view prefix);

// [B, C, H, W] -> [B, H*W, C] and back.
Result<Tensor> nchw_to_sequence(const Tensor& x);
Result<Tensor> sequence_to_nchw(const Tensor& x, std::uint64_t h, std::uint64_t w);
// sequence_to_nchw whose failure names the shape as `what` ("{what} {shape}
// is incompatible with {h}x{w}"); the UNet says "sequence shape", the VAE
// "sequence-to-NCHW shape".
Result<Tensor> sequence_to_nchw_named(const Tensor& x, std::uint64_t h, std::uint64_t w, std::string_view what);

// "down_blocks.{i}.downsamplers.0.conv" with stride 2, padding 1.
Result<Tensor> unet_downsample(const SafeTensorsFile& file, const Tensor& x, std::uint64_t block);
// Nearest 2x, then "up_blocks.{i}.upsamplers.0.conv" with stride 1, padding 1.
Result<Tensor> unet_upsample(const SafeTensorsFile& file, const Tensor& x, std::uint64_t block);

// Whether the file holds a tensor of exactly this name.
bool has_tensor(const SafeTensorsFile& file, const std::string& name);

// "{prefix}{suffix}" as a std::string (sub-layer names of a block).
inline std::string sub_name(std::string_view prefix, std::string_view suffix) {
    std::string s(prefix);
    s += suffix;
    return s;
}

}  // namespace velmor
