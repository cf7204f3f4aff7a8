// The Euler scheduler of the SDXL pipeline: its leading timesteps and sigmas
// at both ends of the step range, bit for bit against the independent Python
// transcription (reference_schedule.py), one step's arithmetic worked by
// hand, the input scaling, and the step checks with their messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "image/sd_scheduler.h"
#include "image/sdxl_scheduler.h"
#include "sd_fixture.h"
#include "support/process.h"

namespace velmor {
namespace {

using test::hex_bits;

std::vector<std::string> euler_reference(std::uint64_t steps) {
    return test::reference_schedule_lines({"euler", std::to_string(steps)});
}

std::string joined(const std::vector<std::uint64_t>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::to_string(v[i]);
    return out;
}

TEST(SdxlEuler, TimestepsSigmasAndStepsMatchTranscription) {
    const std::vector<float> sample0{0.5f, -1.25f, 2.0f, 0.0f, 3.5f};
    for (std::uint64_t steps : {1u, 2u, 3u, 30u, 1000u}) {
        SCOPED_TRACE(steps);
        const auto lines = euler_reference(steps);
        ASSERT_EQ(lines.size(), steps + 2);
        SdxlEulerScheduler s = sdxl_euler_new(steps).value();
        EXPECT_EQ(joined(s.timesteps), lines[0]);
        EXPECT_EQ(hex_bits(s.sigmas), lines[1]);
        std::vector<float> x = sample0;
        for (std::uint64_t k = 0; k < steps; ++k) {
            std::vector<float> m(x.size());
            for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(std::sin(7.0 * k + i));
            x = sdxl_euler_step(s, m, s.timesteps[k], x).value();
            ASSERT_EQ(hex_bits(x), lines[k + 2]) << "step " << k;
        }
        EXPECT_EQ(s.step_index, steps);
    }
}

TEST(SdxlEuler, LeadingTimestepsAtBothEnds) {
    const auto one = sdxl_euler_new(1).value();
    EXPECT_EQ(one.timesteps, std::vector<std::uint64_t>{1});
    ASSERT_EQ(one.sigmas.size(), 2u);
    EXPECT_EQ(one.sigmas[1], 0.0f);

    const auto thirty = sdxl_euler_new(30).value();
    EXPECT_EQ(thirty.timesteps.front(), 958u);
    EXPECT_EQ(thirty.timesteps[1], 925u);
    EXPECT_EQ(thirty.timesteps.back(), 1u);
    const auto fifty = sdxl_euler_new(50).value();
    EXPECT_EQ(fifty.timesteps.front(), 981u);
    EXPECT_EQ(fifty.timesteps[1], 961u);
    EXPECT_EQ(fifty.timesteps.back(), 1u);

    // 1000 steps: timestep 1000 is past the table and takes sigma_999, the
    // same as timestep 999, so the first step leaves the latents unchanged.
    auto full = sdxl_euler_new(1000).value();
    EXPECT_EQ(full.timesteps.front(), 1000u);
    EXPECT_EQ(full.timesteps[1], 999u);
    EXPECT_EQ(full.sigmas[0], full.sigmas[1]);
    const std::vector<float> x{1.5f, -2.0f}, m{123.0f, -7.0f};
    EXPECT_EQ(sdxl_euler_step(full, m, 1000, x).value(), x);

    // Strictly decreasing down to the final 0 (apart from that repeat).
    for (const SdxlEulerScheduler* s : {&thirty, &fifty, static_cast<const SdxlEulerScheduler*>(&full)}) {
        for (std::size_t i = 1; i < s->sigmas.size(); ++i) {
            if (s == &full && i == 1) continue;
            EXPECT_LT(s->sigmas[i], s->sigmas[i - 1]) << i;
        }
        EXPECT_EQ(s->sigmas.back(), 0.0f);
    }
}

TEST(SdxlEuler, SigmaTableFromAlphaBar) {
    const std::vector<float> ab = scaled_linear_alpha_bar();
    const auto s = sdxl_euler_new(1).value();
    // Timestep 1: sqrt((1 - abar_1) / abar_1), three f32 operations.
    EXPECT_EQ(s.sigmas[0], std::sqrt((1.0f - ab[1]) / ab[1]));
    // About 14.6 at the top of the schedule, 0.03 at the bottom.
    const auto full = sdxl_euler_new(1000).value();
    EXPECT_NEAR(full.sigmas[0], 14.61, 0.01);
    EXPECT_NEAR(full.sigmas[999], 0.0413, 0.0005);
}

TEST(SdxlEuler, OneStepAndInputScaling) {
    auto s = sdxl_euler_new(1).value();
    const float sigma = s.sigmas[0];
    EXPECT_EQ(euler_initial_sigma(s), sigma);
    const std::vector<float> x{0.25f, -3.0f, 8.0f};
    const std::vector<float> scaled = euler_scale_input(s, x);
    const float d = std::sqrt(sigma * sigma + 1.0f);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(scaled[i], x[i] / d) << i;
    // x + (0 - sigma) * m, the product rounded before the sum.
    const std::vector<float> m{1.0f, 0.5f, -2.0f};
    const std::vector<float> next = sdxl_euler_step(s, m, 1, x).value();
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float step = m[i] * (0.0f - sigma);
        EXPECT_EQ(next[i], step + x[i]) << i;
    }
    EXPECT_EQ(s.step_index, 1u);
}

TEST(SdxlEuler, ChecksAndMessages) {
    for (std::uint64_t bad : {0ull, 1001ull}) {
        EXPECT_EQ(sdxl_euler_new(bad).error().long_form(), "SDXL inference steps must be between 1 and 1000");
    }
    auto s = sdxl_euler_new(30).value();
    const std::vector<float> x(4, 1.0f), m3(3, 0.0f), m(4, 0.5f);
    EXPECT_EQ(sdxl_euler_step(s, m3, 958, x).error().long_form(), "scheduler sample/model length mismatch: 4 vs 3");
    // No training-range message: a timestep of 2000 is just the wrong one.
    EXPECT_EQ(sdxl_euler_step(s, m, 2000, x).error().long_form(),
              "scheduler expected timestep 958 at step 0, got 2000");
    EXPECT_EQ(s.step_index, 0u);

    auto one = sdxl_euler_new(1).value();
    ASSERT_TRUE(sdxl_euler_step(one, m, 1, x).has_value());
    EXPECT_EQ(sdxl_euler_step(one, m, 1, x).error().long_form(), "scheduler received more steps than configured");
    EXPECT_EQ(one.step_index, 1u);
}

TEST(SdxlEuler, SigmasForTimestepsClampsPastTheTable) {
    const std::vector<float> table{3.0f, 2.0f, 1.0f};
    const std::vector<std::uint64_t> ts{2, 0, 3, 100};
    EXPECT_EQ(sigmas_for_timesteps(ts, table), (std::vector<float>{1.0f, 3.0f, 1.0f, 1.0f}));
}

}  // namespace
}  // namespace velmor
