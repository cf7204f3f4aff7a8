// The GEMV check's input vector and comparison rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "llm/gemv_check.h"

using namespace velmor;

namespace {

TEST(GemvCheck, InputVector) {
    // The first three values are fixed exactly, and every value must lie in [-1, 1).
    const std::vector<float> x = gemv_input_vector(4096);
    ASSERT_EQ(x.size(), 4096u);
    EXPECT_EQ(x[0], -1.0f);
    EXPECT_EQ(x[1], 0.736328125f);
    EXPECT_EQ(x[2], 0.474609375f);
    for (float v : x) {
        EXPECT_GE(v, -1.0f);
        EXPECT_LT(v, 1.0f);
        // (v + 1) x 512 must be a whole number, so each value is -1 plus a multiple of 1/512.
        EXPECT_EQ(std::fmod((v + 1.0f) * 512.0f, 1.0f), 0.0f);
    }
}

TEST(GemvCheck, Comparison) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> cpu, gpu;
        float maxdiff, rel;
        bool ok;
    };
    // rel = maxdiff / scale. The scale is 4 in the second case and never below 1e-6 in the zero
    // cases. So 0.002 / 4 = 0.0005 passes, and 0.01 / 4 = 0.0025 fails.
    const Case cases[] = {
        {{1, 2, 4}, {1, 2, 4}, 0, 0, true},
        {{1, -2, 4}, {1, -2, 4.002f}, 0.002f, 0.002f / 4, true},
        {{1, -2, 4}, {1, -2.01f, 4}, 0.00999999f, 0.00999999f / 4, false},
        {{0, 0}, {0, 5e-10f}, 5e-10f, 5e-10f / 1e-6f, true},  // scale starts at 1e-6
        {{0, 0}, {0, 1e-8f}, 1e-8f, 1e-8f / 1e-6f, false},
        {{nan, 2}, {5, 2.001f}, 0.000999928f, 0.000999928f / 2, true},  // NaN skipped on both sides
        {{1, 2}, {1}, 0, 0, true},                                     // the shorter length
    };
    for (const auto& c : cases) {
        GemvComparison g = compare_gemv(c.cpu, c.gpu);
        // The tolerance is a thousandth of the expected value, so the cases expecting zero must
        // match exactly.
        EXPECT_NEAR(g.maxdiff, c.maxdiff, 1e-3f * c.maxdiff);
        EXPECT_NEAR(g.rel, c.rel, 1e-3f * c.rel);
        EXPECT_EQ(g.ok, c.ok) << c.maxdiff;
    }
    GemvComparison inf = compare_gemv(std::vector<float>{INFINITY}, std::vector<float>{0.0f});
    EXPECT_FALSE(inf.ok);  // inf / inf is NaN: a mismatch
}

}  // namespace
