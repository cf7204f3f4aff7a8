#pragma once
// The PNDM scheduler of the SD1.5 pipeline (linear multistep form without the
// Runge-Kutta warm-up: two evaluations on the first interval, then
// combinations of the last two to four predictions), and the scaled-linear
// cumulative-alpha table it shares with the Euler scheduler.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace velmor {

// The 1000 cumulative products of (1 - beta) with beta = s^2 and s linear from
// sqrt(0.00085) to sqrt(0.012), every operation a separate f32 operation.
std::vector<float> scaled_linear_alpha_bar();

struct PndmScheduler {
    std::vector<float> alpha_bar;
    std::vector<std::uint64_t> timesteps;
    std::vector<std::vector<float>> history;  // oldest first, at most 4
    std::optional<std::vector<float>> stored_sample;
    std::uint64_t step_ratio = 0;
    std::uint64_t counter = 0;
};

Result<PndmScheduler> pndm_new(std::uint64_t steps);

Result<std::vector<float>> pndm_step(PndmScheduler& scheduler, std::span<const float> model_output,
                                     std::uint64_t timestep, std::span<const float> sample);

// r = sum over j of newest-first history entry j times coefficient j, each
// term a product then a sum in f32, starting from zeros.
Result<std::vector<float>> pndm_combine(const std::vector<const std::vector<float>*>& entries,
                                        std::span<const float> coefficients);

}  // namespace velmor
