/*
 * Builds and runs an Euler sampler over a discrete timestep schedule. sdxl_euler_new turns
 * scaled-linear alpha bars into a sigma table, picks "leading" timesteps with an offset of 1, and
 * stores one sigma per timestep plus a final 0. In each step the caller must call
 * euler_scale_input and then sdxl_euler_step; only the step advances step_index.
 */
#include "image/sdxl_scheduler.h"

#include <cmath>
#include <string>

#include "image/sd_scheduler.h"

namespace velmor {

namespace {

constexpr std::uint64_t kTrainTimesteps = 1000;

}  // namespace

std::vector<float> sigmas_for_timesteps(std::span<const std::uint64_t> timesteps, std::span<const float> table) {
    if (table.empty()) fatal("non-empty sigma schedule");
    std::vector<float> out;
    out.reserve(timesteps.size());
    // A timestep at or past the table's end takes the last entry; with steps = 1000 the first
    // timestep is 1000.
    for (std::uint64_t t : timesteps) out.push_back(t < table.size() ? table[t] : table.back());
    return out;
}

Result<SdxlEulerScheduler> sdxl_euler_new(std::uint64_t steps) {
    if (steps < 1 || steps > kTrainTimesteps)
        return fail("SDXL inference steps must be between 1 and " + std::to_string(kTrainTimesteps));
    const std::vector<float> alpha_bar = scaled_linear_alpha_bar();
    std::vector<float> table(alpha_bar.size());
    for (std::size_t k = 0; k < alpha_bar.size(); ++k) {
        const float a = alpha_bar[k];
        // sigma = sqrt((1 − ā) / ā); it grows as ā falls toward the noisy end.
        const float ratio = (1.0f - a) / a;
        table[k] = std::sqrt(ratio);
    }
    SdxlEulerScheduler s;
    const std::uint64_t ratio = kTrainTimesteps / steps;
    s.timesteps.reserve(steps);
    // With steps = 20, ratio = 50 gives timesteps 951, 901, …, 1; with steps = 3, ratio = 333
    // gives 667, 334, 1.
    for (std::uint64_t j = 0; j < steps; ++j) s.timesteps.push_back(ratio * (steps - 1 - j) + 1);
    s.sigmas = sigmas_for_timesteps(s.timesteps, table);
    // The trailing 0 gives steps + 1 sigmas, so the last step's dt is 0 − sigma and sigmas[i + 1]
    // is always in range.
    s.sigmas.push_back(0.0f);
    return s;
}

float euler_initial_sigma(const SdxlEulerScheduler& scheduler) {
    return scheduler.sigmas.empty() ? 1.0f : scheduler.sigmas.front();
}

std::vector<float> euler_scale_input(const SdxlEulerScheduler& scheduler, std::span<const float> sample) {
    if (scheduler.step_index >= scheduler.sigmas.size()) fatal("Euler input scaling after the last sigma");
    const float sigma = scheduler.sigmas[scheduler.step_index];
    // Example: sigma 3 divides every value by sqrt(10) ≈ 3.16.
    const float d = std::sqrt(sigma * sigma + 1.0f);
    std::vector<float> out(sample.size());
    for (std::size_t i = 0; i < sample.size(); ++i) out[i] = sample[i] / d;
    return out;
}

Result<std::vector<float>> sdxl_euler_step(SdxlEulerScheduler& scheduler, std::span<const float> model_output,
                                           std::uint64_t timestep, std::span<const float> sample) {
    if (model_output.size() != sample.size())
        return fail("scheduler sample/model length mismatch: " + std::to_string(sample.size()) + " vs " +
                    std::to_string(model_output.size()));
    const std::uint64_t i = scheduler.step_index;
    if (i >= scheduler.timesteps.size()) return fail("scheduler received more steps than configured");
    if (timestep != scheduler.timesteps[i])
        return fail("scheduler expected timestep " + std::to_string(scheduler.timesteps[i]) + " at step " +
                    std::to_string(i) + ", got " + std::to_string(timestep));
    // dt is negative because sigmas fall, and out = sample + model_output × dt is one Euler step
    // toward sigma[i + 1].
    const float dt = scheduler.sigmas[i + 1] - scheduler.sigmas[i];
    std::vector<float> out(sample.size());
    for (std::size_t k = 0; k < sample.size(); ++k) {
        const float step = model_output[k] * dt;
        out[k] = step + sample[k];
    }
    // The index advances only after every check has passed, so a rejected call leaves the
    // scheduler unchanged.
    scheduler.step_index = i + 1;
    return out;
}

}  // namespace velmor
