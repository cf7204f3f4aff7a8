#pragma once
// SDXL text-to-image: both CLIP encoders on the negative prompt and on the
// prompt, an Euler loop over seeded Gaussian latents scaled by the first
// sigma, two batch-1 UNet passes per step (with the pooled text and the size
// conditioning) combined by classifier-free guidance, then the tiled VAE
// decode with its non-finite check. Progress lines go to standard output
// after every stage and step.
#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "image/sd_pipeline.h"
#include "image/sdxl.h"
#include "tensor/tensor.h"

namespace velmor {

struct SdxlRequest {
    std::string prompt;
    std::string negative_prompt;
    std::uint64_t steps = 20;
    std::uint64_t seed = 0;
    std::uint64_t resolution = 1024;  // side of the square image in pixels
    float guidance = 5.0f;
};

// "SDXL progress: phase={} completed={} total={}\n" on standard output.
void print_sdxl_progress(const GenerationProgress& progress);

// The shared request checks, then "resolution must be a non-zero multiple of
// 8". The first failure is the error.
Status check_sdxl_request(const SdxlRequest& request);

// The size conditioning of a square side c: [c, c, 0, 0, c, c].
std::array<float, 6> sdxl_time_ids(std::uint64_t resolution);

// The initial latents: gaussian_noise(seed, 4 * (c/8)^2), each value times
// the scheduler's first sigma (not sqrt(sigma^2 + 1)).
std::vector<float> sdxl_initial_latents(std::uint64_t seed, std::uint64_t resolution, float initial_sigma);

// The decoded image [1, 3, c, c].
Result<Tensor> sdxl_generate(const SdxlPack& pack, const SdxlRequest& request);

}  // namespace velmor
