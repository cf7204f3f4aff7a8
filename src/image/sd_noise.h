#pragma once
// The seeded Gaussian latent noise and classifier-free guidance, shared by the
// SD1.5 and SDXL pipelines.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace velmor {

// n standard-normal values from xoshiro256++ seeded through PCG32, by the
// Box-Muller transform in f64 (cosine then sine of each pair), each rounded to
// f32. The same seed always gives the same values.
std::vector<float> gaussian_noise(std::uint64_t seed, std::size_t n);

// out[i] = (cond[i] - uncond[i]) * scale + uncond[i], three rounded f32 steps.
Result<std::vector<float>> classifier_free_guidance(std::span<const float> uncond, std::span<const float> cond,
                                                    float scale);

}  // namespace velmor
