#pragma once
// The Euler scheduler of the SDXL pipeline: "leading" timesteps with offset 1
// over the scaled-linear schedule of 1000 training steps, the noise level
// sigma of each, the input scaling before every UNet evaluation and the Euler
// step along the predicted noise. Its settings are built in (the pack
// contract checks the pack's scheduler file against them). Works on plain f32
// lists.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace velmor {

struct SdxlEulerScheduler {
    std::vector<float> sigmas;             // steps + 1: one per timestep, then 0.0
    std::vector<std::uint64_t> timesteps;  // descending
    std::uint64_t step_index = 0;          // steps completed
};

// steps in 1..=1000, else "SDXL inference steps must be between 1 and 1000".
Result<SdxlEulerScheduler> sdxl_euler_new(std::uint64_t steps);

// table[t] for each timestep, the last entry for a timestep past the table.
std::vector<float> sigmas_for_timesteps(std::span<const std::uint64_t> timesteps, std::span<const float> table);

// The factor of the initial noise: the first sigma itself (1.0 without one).
float euler_initial_sigma(const SdxlEulerScheduler& scheduler);

// x[i] / sqrt(sigma^2 + 1) with the sigma of the current step.
std::vector<float> euler_scale_input(const SdxlEulerScheduler& scheduler, std::span<const float> sample);

// x[k] + m[k] * (sigma_next - sigma), advancing the step index.
Result<std::vector<float>> sdxl_euler_step(SdxlEulerScheduler& scheduler, std::span<const float> model_output,
                                           std::uint64_t timestep, std::span<const float> sample);

}  // namespace velmor
