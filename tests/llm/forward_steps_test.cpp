// The shared steps of the forward pass on hand-computed values: score sort,
// Q/K norm, rotation pairs, window, attention constants, attention scores and
// the expert routing weights.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "llm/forward_cpu.h"
#include "llm/forward_detail.h"
#include "llm/sort_scores.h"

namespace velmor {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint64_t> order(const std::vector<ScorePair>& p) {
    std::vector<std::uint64_t> o;
    for (const auto& x : p) o.push_back(x.first);
    return o;
}

std::vector<ScorePair> pairs(const std::vector<float>& scores) {
    std::vector<ScorePair> p;
    for (std::size_t i = 0; i < scores.size(); ++i) p.push_back({i, scores[i]});
    return p;
}

TEST(SortScores, TotalOrderDescending) {
    struct Case {
        std::vector<float> scores;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {{1.0f}, {0}},
        {{1.0f, 3.0f, 2.0f}, {1, 2, 0}},
        {{kInf, kNaN, 1.0f}, {1, 0, 2}},            // +NaN above +inf
        {{-0.0f, 0.0f}, {1, 0}},                     // -0.0 below +0.0
        {{-kInf, -1.0f, -kNaN}, {1, 0, 2}},          // -NaN below -inf
        {{2.0f, 5.0f, 2.0f, 5.0f, 2.0f}, {1, 3, 0, 2, 4}},  // ties keep index order
    };
    for (const Case& c : cases) {
        auto p = pairs(c.scores);
        sort_scores_desc(p);
        EXPECT_EQ(order(p), c.expected);
    }
}

TEST(SortScores, InsertionKeepsTiesUpToTwentyAndLargeListsSort) {
    std::vector<float> scores(20, 1.0f);
    scores[7] = 2.0f;
    auto p = pairs(scores);
    sort_scores_desc(p);
    std::vector<std::uint64_t> expected = {7};
    for (std::uint64_t i = 0; i < 20; ++i)
        if (i != 7) expected.push_back(i);
    EXPECT_EQ(order(p), expected);

    std::vector<float> big;
    for (int i = 0; i < 1000; ++i) big.push_back(static_cast<float>((i * 7919) % 1000) - 500.0f);
    auto q = pairs(big);
    sort_scores_desc(q);
    for (std::size_t i = 1; i < q.size(); ++i) EXPECT_GE(q[i - 1].second, q[i].second);
    EXPECT_EQ(q.front().second, 499.0f);
}

TEST(QkHeadNorm, EmptyPerHeadWholeAndMismatch) {
    std::vector<float> x = {1, 2, 3, 4, 5, 6};
    std::vector<float> before = x;
    qk_head_norm(x, {}, 3, 2, 1e-5f);
    EXPECT_EQ(x, before);

    // Per head (head_dim 2): each pair normalised by its own RMS.
    const std::vector<float> w2 = {1.0f, 2.0f};
    qk_head_norm(x, w2, 3, 2, 0.0f);
    for (int h = 0; h < 3; ++h) {
        const float a = before[2 * h], b = before[2 * h + 1];
        const float rms = std::sqrt((a * a + b * b) / 2.0f);
        EXPECT_EQ(x[2 * h], a / rms * 1.0f);
        EXPECT_EQ(x[2 * h + 1], b / rms * 2.0f);
    }

    // Whole vector (weight of the projection's length).
    x = before;
    const std::vector<float> w6(6, 1.0f);
    qk_head_norm(x, w6, 3, 2, 0.0f);
    float sum = 0;
    for (float v : before) sum += v * v;
    const float rms = std::sqrt(sum / 6.0f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(x[i], before[i] / rms);

    // A single head uses the per-head rule.
    std::vector<float> one = {3, 4};
    qk_head_norm(one, w2, 1, 2, 0.0f);
    EXPECT_FLOAT_EQ(one[0], 3.0f / std::sqrt(12.5f));

    const std::vector<float> w3(3, 1.0f);
    try {
        qk_head_norm(x, w3, 3, 2, 0.0f);
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "Q/K norm weight shape does not match projection");
    }
}

TEST(Rope, NormRotatesAdjacentPairsNeoxRotatesHalves) {
    RopeParams rp;
    rp.freq_base = 10000.0f;
    const std::vector<float> x0 = {1, 2, 3, 4};
    // head_dim 4: θ0 = 1, θ1 = 1 / 10000^(2/4) = 0.01.
    const float t1 = 1.0f / std::pow(10000.0f, 0.5f);
    const float c0 = std::cos(3.0f), s0 = std::sin(3.0f), c1 = std::cos(t1 * 3.0f), s1 = std::sin(t1 * 3.0f);

    std::vector<float> x = x0;
    rp.neox = false;
    rope_rotate(x, 1, 4, 3, rp);
    EXPECT_EQ(x[0], c0 * 1 - s0 * 2);
    EXPECT_EQ(x[1], s0 * 1 + c0 * 2);
    EXPECT_EQ(x[2], c1 * 3 - s1 * 4);
    EXPECT_EQ(x[3], s1 * 3 + c1 * 4);

    x = x0;
    rp.neox = true;
    rope_rotate(x, 1, 4, 3, rp);
    EXPECT_EQ(x[0], c0 * 1 - s0 * 3);
    EXPECT_EQ(x[2], s0 * 1 + c0 * 3);
    EXPECT_EQ(x[1], c1 * 2 - s1 * 4);
    EXPECT_EQ(x[3], s1 * 2 + c1 * 4);

    // Position 0 leaves every head unchanged; two heads rotate alike.
    std::vector<float> two = {1, 2, 3, 4, 1, 2, 3, 4};
    rope_rotate(two, 2, 4, 0, rp);
    EXPECT_EQ(two, (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));
    rope_rotate(two, 2, 4, 5, rp);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(two[i], two[i + 4]);
}

TEST(Rope, YarnBlendsScaledFrequencies) {
    RopeParams rp;
    rp.freq_base = 10000.0f;
    rp.yarn = true;
    rp.yarn_factor = 4.0f;
    rp.yarn_orig_ctx = 16.0f;
    // head_dim 2: θ = 1, r = (-6.2831855 + 16) / (16 * -0.03125 + 16) = 0.62689..., in [0, 1].
    const float r = (-6.2831855f / 1.0f + 16.0f) / (16.0f * -0.03125f + 16.0f);
    const float theta = (1.0f / 4.0f) * (1.0f - r) + 1.0f * r;
    std::vector<float> x = {1, 0};
    rope_rotate(x, 1, 2, 1, rp);
    EXPECT_EQ(x[0], std::cos(theta));
    EXPECT_EQ(x[1], std::sin(theta));
}

TEST(AttentionWindow, FirstPositionOfEachLayer) {
    ModelHparams hp;
    hp.sliding_window = 4;
    struct Case {
        std::uint64_t layer, pos, first;
    };
    for (const Case& c : {Case{0, 10, 7}, Case{1, 10, 0}, Case{2, 2, 0}, Case{2, 3, 0}, Case{2, 4, 1},
                          Case{0, std::numeric_limits<std::uint64_t>::max(),
                               std::numeric_limits<std::uint64_t>::max() - 3}}) {
        EXPECT_EQ(attention_first(hp, c.layer, c.pos), c.first) << c.layer << " " << c.pos;
    }
    hp.sliding_window = 0;
    EXPECT_EQ(attention_first(hp, 0, 10), 0u);
}

TEST(AttentionScale, PlainAndYarn) {
    ModelHparams hp;
    hp.head_dim = 64;
    EXPECT_EQ(attention_scale(hp), 1.0f / std::sqrt(64.0f));
    hp.rope_scaling_factor = 4.0f;  // no original context: plain
    EXPECT_EQ(attention_scale(hp), 1.0f / std::sqrt(64.0f));
    hp.rope_orig_ctx = 4096;
    const float m = (0.1f * std::log(4.0f) + 1.0f);
    EXPECT_EQ(attention_scale(hp), (1.0f / std::sqrt(64.0f)) * (m * m));
    hp.rope_scaling_factor = 1.0f;  // factor 1: plain
    EXPECT_EQ(attention_scale(hp), 1.0f / std::sqrt(64.0f));
}

TEST(AttentionScores, DotTimesScaleAndRangeCheck) {
    KvCache cache(1);
    // kv_dim 4 (two heads of 2), three positions.
    cache.layers[0].k = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<float> q = {1, -1};
    const auto s = attention_scores(cache, 0, 1, q, 0.5f, 1, 2, 4, 2);
    EXPECT_EQ(s, (std::vector<float>{(7.0f - 8.0f) * 0.5f, (11.0f - 12.0f) * 0.5f}));
    EXPECT_THROW(attention_scores(cache, 0, 1, q, 0.5f, 0, 3, 4, 2), FatalStop);
    EXPECT_THROW(attention_scores(cache, 0, 2, q, 0.5f, 0, 0, 4, 2), FatalStop);
    EXPECT_THROW(attention_scores(cache, 1, 0, q, 0.5f, 0, 0, 4, 2), FatalStop);
}

TEST(KvCachePositions, CountsAndZeroWidth) {
    KvCache cache(2);
    cache.layers[1].k.resize(12);
    EXPECT_EQ(cache.positions(1, 4), 3u);
    EXPECT_EQ(cache.positions(0, 4), 0u);
    EXPECT_THROW(cache.positions(1, 0), FatalStop);
    EXPECT_THROW(cache.positions(2, 4), FatalStop);
}

TEST(MoeRoute, ChosenSoftmaxAndFullSoftmax) {
    const std::vector<float> z = {1.0f, 2.0f, 0.0f, 0.0f};
    const auto norm = detail::moe_route(z, 2, true);
    ASSERT_EQ(norm.size(), 2u);
    EXPECT_EQ(norm[0].first, 1u);
    EXPECT_EQ(norm[1].first, 0u);
    EXPECT_NEAR(norm[0].second, 0.731, 5e-4);
    EXPECT_NEAR(norm[1].second, 0.269, 5e-4);
    const float S = std::exp(-1.0f) + 1.0f;
    EXPECT_EQ(norm[0].second, 1.0f / S);

    const auto full = detail::moe_route(z, 2, false);
    EXPECT_NEAR(full[0].second, 0.610, 5e-4);
    EXPECT_NEAR(full[1].second, 0.225, 5e-4);

    EXPECT_TRUE(detail::moe_route(z, 0, true).empty());
    try {
        detail::moe_route(z, 5, true);
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "expert_used_count 5 exceeds expert_count 4");
    }
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

TEST(AllocationFailure, BecomesAFatalStop) {
    try {
        detail::stop_on_alloc_failure("the test", []() -> int { throw std::bad_alloc(); });
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "cannot allocate memory for the test");
    }
    EXPECT_THROW(detail::stop_on_alloc_failure("x", [] { return std::vector<float>().at(3); }), std::out_of_range);
    EXPECT_EQ(detail::stop_on_alloc_failure("x", [] { return 7; }), 7);
}

}  // namespace
}  // namespace velmor
