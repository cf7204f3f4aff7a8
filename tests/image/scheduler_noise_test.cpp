// The noise schedule, the PNDM scheduler, the seeded latent noise and
// classifier-free guidance, bit for bit against an independent Python
// transcription (reference_schedule.py) and against hand-worked cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "image/sd_noise.h"
#include "image/sd_scheduler.h"
#include "sd_fixture.h"
#include "support/process.h"

namespace velmor {
namespace {

using test::hex_bits;
using test::reference_schedule_lines;

// The whole table of 1000 entries must match the transcription bit for bit as hex. It must also be
// strictly decreasing and positive.
TEST(AlphaBar, MatchesTranscriptionAndIsAPositiveDecreasingTable) {
    const std::vector<float> table = scaled_linear_alpha_bar();
    const auto lines = reference_schedule_lines({"alpha"});
    ASSERT_EQ(lines.size(), 1000u);
    // ASSERT stops at the first mismatching index and reports k, rather than flooding the output
    // with 1000 failures.
    for (std::size_t k = 0; k < 1000; ++k) ASSERT_EQ(hex_bits({table[k]}), lines[k]) << k;
    EXPECT_FLOAT_EQ(table[0], 1.0f - 0.00085f);
    for (std::size_t k = 1; k < 1000; ++k) {
        EXPECT_LT(table[k], table[k - 1]);
        EXPECT_GT(table[k], 0.0f);
    }
}

TEST(PndmNew, TimestepLists) {
    struct Case {
        std::uint64_t steps;
        std::vector<std::uint64_t> expected;
    };
    // Each list has one entry more than the step count because its second entry is repeated. For 2
    // steps the base list {501, 1} becomes {501, 1, 1}. One step has no second entry, so its list
    // stays {1}.
    for (const Case& c : {Case{1, {1}}, Case{2, {501, 1, 1}}, Case{3, {667, 334, 334, 1}}}) {
        auto s = pndm_new(c.steps);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->timesteps, c.expected) << c.steps;
    }
    auto fifty = pndm_new(50);
    ASSERT_TRUE(fifty.has_value());
    // 50 steps give a ratio of 20 and timesteps 20j + 1, from 981 down to 1, with 961 repeated.
    EXPECT_EQ(fifty->step_ratio, 20u);
    ASSERT_EQ(fifty->timesteps.size(), 51u);
    EXPECT_EQ((std::vector<std::uint64_t>(fifty->timesteps.begin(), fifty->timesteps.begin() + 5)),
              (std::vector<std::uint64_t>{981, 961, 961, 941, 921}));
    EXPECT_EQ(fifty->timesteps[49], 21u);
    EXPECT_EQ(fifty->timesteps[50], 1u);
    for (std::uint64_t steps : {7u, 20u, 100u, 999u}) {
        const auto list = pndm_new(steps)->timesteps;
        std::string text;
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? " " : "") + std::to_string(list[i]);
        EXPECT_EQ(text, reference_schedule_lines({"timesteps", std::to_string(steps)}).at(0)) << steps;
    }
    // 0 and 1001 are refused, while 1000 is accepted here; its first step fails later, in
    // ChecksLeaveTheRecordUnchanged.
    for (std::uint64_t bad : {0u, 1001u}) {
        auto s = pndm_new(bad);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().long_form(), "SD1 inference steps must be between 1 and 1000");
    }
}

// Runs a whole schedule on a 5-value sample with model outputs sin(7k + i),
// as the transcription does, and compares every step's bits.
TEST(PndmStep, WholeRunsMatchTranscriptionBitForBit) {
    // Each step count gets a fresh scheduler. The model output at step k is sin(7k + i), computed
    // in double and rounded to float as the transcription does.
    for (std::uint64_t steps : {1u, 2u, 3u, 4u, 6u, 10u}) {
        auto s = pndm_new(steps);
        ASSERT_TRUE(s.has_value());
        const auto expected = reference_schedule_lines({"pndm", std::to_string(steps)});
        ASSERT_EQ(expected.size(), s->timesteps.size());
        std::vector<float> x{0.5f, -1.25f, 2.0f, 0.0f, 3.5f};
        const std::vector<std::uint64_t> ts = s->timesteps;
        for (std::size_t k = 0; k < ts.size(); ++k) {
            std::vector<float> m(x.size());
            for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(std::sin(7.0 * k + i));
            // The scheduler record *s is updated in place. The returned sample becomes the next
            // step's input.
            auto next = pndm_step(*s, m, ts[k], x);
            ASSERT_TRUE(next.has_value()) << next.error().long_form();
            x = std::move(*next);
            EXPECT_EQ(hex_bits(x), expected[k]) << "steps " << steps << " step " << k;
        }
        // Once every listed timestep is used, any further call fails.
        auto extra = pndm_step(*s, x, 1, x);
        ASSERT_FALSE(extra.has_value());
        EXPECT_EQ(extra.error().long_form(), "scheduler received more steps than configured");
    }
}

// The first interval by hand, for 2 steps (501, 1, 1): step 0 stores the
// sample and uses m alone; step 1 restarts from the stored sample with the
// mean of both predictions; step 2 combines 1.5 newest - 0.5 oldest.
TEST(PndmStep, WarmUpStepsByHand) {
    auto s = pndm_new(2);
    ASSERT_TRUE(s.has_value());
    const std::vector<float>& ab = s->alpha_bar;
    // This is the transfer formula written in float, in the same order of operations as the
    // scheduler, so its bits can be compared exactly. at is the current timestep's alpha bar and
    // ap the previous one's.
    auto update = [](float x, float e, float at, float ap) {
        const float c = std::sqrt(ap / at);
        const float d = std::sqrt((1.0f - at) * at * ap) + std::sqrt(1.0f - ap) * at;
        return x * c - (e * (ap - at)) / d;
    };
    const std::vector<float> x0{1.0f}, m0{0.25f}, m1{-0.75f}, m2{0.5f};
    // Step 0 goes from timestep 501 to 1 using m0 alone, and stores x0 for the next step.
    auto x1 = pndm_step(*s, m0, 501, x0);
    ASSERT_TRUE(x1.has_value());
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*x1)[0]), std::bit_cast<std::uint32_t>(update(1.0f, 0.25f, ab[501], ab[1])));
    ASSERT_TRUE(s->stored_sample.has_value());
    // Step 1's own sample argument is ignored: the stored one is used.
    auto x2 = pndm_step(*s, m1, 1, std::vector<float>{123.0f});
    ASSERT_TRUE(x2.has_value());
    EXPECT_FALSE(s->stored_sample.has_value());
    // Step 1 adds no history entry, so the history holds only step 0's model output.
    EXPECT_EQ(s->history.size(), 1u);
    // The mean is formed as (m1 + m0) * 0.5; it is applied to the stored x0, again from 501 to 1.
    const float mean = (-0.75f + 0.25f) * 0.5f;
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*x2)[0]), std::bit_cast<std::uint32_t>(update(1.0f, mean, ab[501], ab[1])));
    auto x3 = pndm_step(*s, m2, 1, *x2);
    ASSERT_TRUE(x3.has_value());
    // This is 1.5 × newest (m2) − 0.5 × oldest (m0), accumulated in the scheduler's order: 0.75 +
    // (−0.125) = 0.625. At timestep 1 the previous alpha bar is ab[0].
    const float e = 0.25f * -0.5f + (0.5f * 1.5f + 0.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*x3)[0]),
              std::bit_cast<std::uint32_t>(update((*x2)[0], e, ab[1], ab[0])));
}

// Each failing call is refused before the record changes: the counter stays 0 and there is no
// history or stored sample. The length message puts the sample length first, and a wrong timestep
// names the one expected at this step.
TEST(PndmStep, ChecksLeaveTheRecordUnchanged) {
    auto s = pndm_new(50);
    ASSERT_TRUE(s.has_value());
    const std::vector<float> x(16384, 0.5f), m(16384, 0.1f), short_m(16383, 0.1f);
    struct Case {
        std::vector<float> m;
        std::uint64_t t;
        const char* message;
    };
    for (const Case& c : {Case{short_m, 981, "scheduler sample/model length mismatch: 16384 vs 16383"},
                          Case{m, 1000, "scheduler timestep 1000 is outside the SD1 training schedule"},
                          Case{m, 961, "scheduler expected timestep 981 at step 0, got 961"}}) {
        auto r = pndm_step(*s, c.m, c.t, x);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().long_form(), c.message);
        EXPECT_EQ(s->counter, 0u);
        EXPECT_TRUE(s->history.empty());
        EXPECT_FALSE(s->stored_sample.has_value());
    }
    // After the refused calls, a correct step-0 call still succeeds.
    EXPECT_TRUE(pndm_step(*s, m, 981, x).has_value());

    auto thousand = pndm_new(1000);
    ASSERT_TRUE(thousand.has_value());
    // With 1000 steps the ratio is 1 and the first timestep is 1000. That is outside the
    // 1000-entry table, which is indexed 0 to 999, so the first step is refused even though the
    // scheduler was created.
    EXPECT_EQ(thousand->timesteps.front(), 1000u);
    EXPECT_EQ(pndm_step(*thousand, m, 1000, x).error().long_form(),
              "scheduler timestep 1000 is outside the SD1 training schedule");
}

TEST(PndmStep, HistorySlidesAfterFourEntries) {
    auto s = pndm_new(8);
    ASSERT_TRUE(s.has_value());
    std::vector<float> x{1.0f};
    for (std::size_t k = 0; k < s->timesteps.size(); ++k) {
        // The model output at step k is the single value k, so each history entry shows which step
        // it came from.
        x = *pndm_step(*s, std::vector<float>{static_cast<float>(k)}, s->timesteps[k], x);
        // The history size runs 1, 1, 2, 3, 4 and then stays at 4 as the oldest entry slides out.
        const std::size_t expected = k <= 1 ? 1 : std::min<std::size_t>(k, 4);
        ASSERT_EQ(s->history.size(), expected) << k;
        // The newest entry is this step's output (step 1 adds none).
        if (k != 1) {
            EXPECT_EQ(s->history.back()[0], static_cast<float>(k));
        }
    }
    // 8 steps give 9 timesteps, so the last four entries come from steps 5 to 8 and the front is
    // 5.
    EXPECT_EQ(s->history.front()[0], static_cast<float>(s->timesteps.size() - 4));
}

TEST(PndmCombine, NewestFirstCoefficientsAndLengthCheck) {
    const std::vector<float> h1{1.0f}, h2{10.0f}, h3{100.0f}, h4{1000.0f};
    const float c[] = {2.2916667f, -2.4583333f, 1.5416666f, -0.375f};
    // The history is passed oldest first, but coefficient c[0] applies to the newest entry (1000).
    // The expected value accumulates from zero in the same order, so the rounding matches bit for
    // bit.
    auto r = pndm_combine({&h1, &h2, &h3, &h4}, c);
    ASSERT_TRUE(r.has_value());
    float expect = 0.0f;
    expect = 1000.0f * c[0] + expect;
    expect = 100.0f * c[1] + expect;
    expect = 10.0f * c[2] + expect;
    expect = 1.0f * c[3] + expect;
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*r)[0]), std::bit_cast<std::uint32_t>(expect));
    const std::vector<float> two{1.0f, 2.0f};
    const float c2[] = {1.5f, -0.5f};
    // Histories of lengths 1 and 2 are refused rather than combined.
    auto bad = pndm_combine({&h1, &two}, c2);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().long_form(), "PNDM history tensors have inconsistent lengths");
}

TEST(GaussianNoise, FirstValuesOfSeedsMatchTranscription) {
    // The seeds include the largest 64-bit value; the first 9 values of each must equal the
    // transcription's.
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
        const std::vector<float> v = gaussian_noise(seed, 9);
        EXPECT_EQ(hex_bits(v), reference_schedule_lines({"noise", std::to_string(seed), "9"}).at(0)) << seed;
    }
    const std::vector<float> four = gaussian_noise(5, 4), three = gaussian_noise(5, 3);
    // Asking for fewer values gives a prefix of a longer draw with the same seed.
    EXPECT_EQ(hex_bits(three), hex_bits({four[0], four[1], four[2]}));
    EXPECT_TRUE(gaussian_noise(5, 0).empty());
    // 16384 values of a full latent: the moments of a standard normal.
    const std::vector<float> latent = gaussian_noise(7, 16384);
    double mean = 0.0, sq = 0.0;
    for (float x : latent) {
        mean += x;
        sq += static_cast<double>(x) * x;
    }
    mean /= latent.size();
    EXPECT_NEAR(mean, 0.0, 0.05);
    // The variance is taken as E[x²] − mean², which must be within 0.05 of 1.
    EXPECT_NEAR(sq / latent.size() - mean * mean, 1.0, 0.05);
    // The same seed and count reproduce the same bits.
    EXPECT_EQ(hex_bits(gaussian_noise(7, 16384)), hex_bits(latent));
}

TEST(Guidance, FormulaAndChecks) {
    const std::vector<float> u{1.0f, -2.0f, 0.5f}, c{3.0f, 0.0f, 0.75f};
    auto g = classifier_free_guidance(u, c, 7.5f);
    ASSERT_TRUE(g.has_value());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const float diff = c[i] - u[i];
        const float scaled = diff * 7.5f;
        // The expected value is (c − u) × scale + u, computed in float in that order, so equality
        // is exact rather than approximate.
        EXPECT_EQ((*g)[i], scaled + u[i]);
    }
    // A scale of 0 returns u exactly, because each finite difference times 0 adds nothing.
    EXPECT_EQ(*classifier_free_guidance(u, c, 0.0f), u);
    // −0.0 is accepted because it is not less than zero.
    EXPECT_TRUE(classifier_free_guidance(u, c, -0.0f).has_value());
    for (float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto r = classifier_free_guidance(u, c, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().long_form(), "guidance scale must be finite and non-negative");
    }
    // The mismatch message gives the unconditional length first: 3 vs 1.
    auto mismatch = classifier_free_guidance(u, std::vector<float>{1.0f}, 1.0f);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().long_form(), "guidance input length mismatch: 3 vs 1");
}

}  // namespace
}  // namespace velmor
