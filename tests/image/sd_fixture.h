#pragma once
// Small random-weight UNet and VAE weight files in the diffusers layout (the
// pack writer's tensor lists), for the block and forward tests. Widths are parameters so that the same layout
// serves reduced instances (cheap enough for a float64 numpy reference) and
// the full SD1.5 widths.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/safetensors.h"
#include "support/image_pack_writer.h"
#include "tensor/tensor.h"

namespace velmor::test {

struct WeightSpec {
    std::string name;
    std::vector<std::uint64_t> shape;
};

using UnetWidths = Sd15UnetWidths;

struct VaeWidths {
    // Encoder order (smallest first): the decoder runs them in reverse.
    std::vector<std::uint64_t> blocks{128, 256, 512, 512};
};

// Every tensor of the SD1.5 UNet layout with the given widths, as the pack
// writer lays it out.
std::vector<WeightSpec> unet_weight_specs(const UnetWidths& widths);
// Every tensor of the VAE decoder (with post_quant_conv).
std::vector<WeightSpec> vae_weight_specs(const VaeWidths& widths);
// The names and shapes of a pack writer's tensor list.
std::vector<WeightSpec> specs_of(const std::vector<PackTensor>& tensors);

// Sub-layer groups for single-block files.
void add_resnet_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t in, std::uint64_t outc,
                      std::uint64_t temb);  // temb 0: a VAE block (no time projection)
void add_transformer_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c,
                           std::uint64_t context);
void add_vae_attention_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c);

// Writes the tensors as F16 with seeded random values: ".weight" of a norm
// near 1, biases small, other weights scaled by 1/sqrt(fan-in) so the
// activations of a deep stack stay of order one.
void write_random_f16(const std::filesystem::path& path, const std::vector<WeightSpec>& specs, std::uint64_t seed);

// A tensor of seeded uniform values in [-scale, scale].
Tensor random_input(const Shape& shape, std::uint64_t seed, float scale = 1.0f);

// Opens a SafeTensors file the test wrote; a failure fails the test.
SafeTensorsFile open_file(const std::filesystem::path& path);
// The error's long form, or "(no error)".
std::string error_of(const Result<Tensor>& r);
// A tensor of the given shape with every element v.
Tensor filled(const Shape& shape, float v);
// The bit patterns of the values as 8-digit hex, separated by blanks.
std::string hex_bits(const std::vector<float>& v);

// The lines tests/image/reference_schedule.py prints for the arguments.
std::vector<std::string> reference_schedule_lines(const std::vector<std::string>& args);

// Raw little-endian f32 files for the numpy reference.
void write_f32_file(const std::filesystem::path& path, const std::vector<float>& values);
std::vector<float> read_f32_file(const std::filesystem::path& path);

}  // namespace velmor::test
