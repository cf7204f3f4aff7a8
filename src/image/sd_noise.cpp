/*
 * Turns a seed into reproducible standard-normal values, using one Box-Muller pair per two
 * generator draws. It also mixes unconditional and conditional predictions for guidance, and
 * rejects unequal lengths or a negative or non-finite scale.
 */
#include "image/sd_noise.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/rng.h"

namespace velmor {

std::vector<float> gaussian_noise(std::uint64_t seed, std::size_t n) {
    std::vector<float> out(n);
    Xoshiro256ppRng rng = Xoshiro256ppRng::from_seed(seed);
    const double two_pow_m53 = 0x1p-53;
    // Each pair of outputs takes two draws, so the first n values for a seed are the same whatever
    // larger count is asked for.
    for (std::size_t i = 0; i < n; i += 2) {
        const std::uint64_t x1 = rng.next_u64();
        const std::uint64_t x2 = rng.next_u64();
        // Keeping the top 53 bits makes u1 and u2 exact multiples of 2^-53 in [0, 1).
        const double u1 = static_cast<double>(x1 >> 11) * two_pow_m53;
        const double u2 = static_cast<double>(x2 >> 11) * two_pow_m53;
        // 1 - u1 lies in (0, 1]: the logarithm is always finite.
        const double r = std::sqrt(-2.0 * std::log(std::max(1.0 - u1, 0x1p-1022)));
        const double theta = u2 * 6.283185307179586;
        out[i] = static_cast<float>(std::cos(theta) * r);
        if (i + 1 < n) out[i + 1] = static_cast<float>(std::sin(theta) * r);
    }
    return out;
}

Result<std::vector<float>> classifier_free_guidance(std::span<const float> uncond, std::span<const float> cond,
                                                    float scale) {
    if (uncond.size() != cond.size())
        return fail("guidance input length mismatch: " + std::to_string(uncond.size()) + " vs " +
                    std::to_string(cond.size()));
    if (!std::isfinite(scale) || scale < 0.0f) return fail("guidance scale must be finite and non-negative");
    std::vector<float> out(uncond.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float diff = cond[i] - uncond[i];
        // Example: uncond 0.1, cond 0.3 and scale 7.5 give diff 0.2, scaled 1.5 and out about 1.6.
        const float scaled = diff * scale;
        out[i] = scaled + uncond[i];
    }
    return out;
}

}  // namespace velmor
