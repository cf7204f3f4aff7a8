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

TEST(RmsNorm, EpsilonInsideTheRootAndDivisionByTheRms) {
    // sqrtf(25 / 2 + 0.5) = sqrtf(13): the epsilon is added before the root.
    EXPECT_EQ(rms_of(std::vector<float>{3.0f, 4.0f}, 0.5f), std::sqrt(13.0f));
    EXPECT_EQ(rms_of(std::vector<float>{0.0f, 0.0f}, 0.25f), 0.5f);
    // 0.3f / 3 is 0.1f; multiplying by the rounded inverse of 3 would give
    // the next float up.
    const auto y = rms_norm_apply(std::vector<float>{0.3f, 0.3f}, 3.0f, std::vector<float>{1.0f, 2.0f});
    EXPECT_EQ(y[0], 0.1f);
    EXPECT_NE(y[0], 0.3f * (1.0f / 3.0f));
    EXPECT_EQ(y[1], 0.2f);
    EXPECT_THROW(rms_norm_apply(std::vector<float>{1, 2, 3}, 1.0f, std::vector<float>{1, 2}), FatalStop);
}

TEST(RmsNorm, RowsEachTakeTheirOwnRms) {
    // Three rows of two: each row is normalised by its own root mean square,
    // in place or into another buffer alike.
    const std::vector<float> x = {3.0f, 4.0f, 0.3f, 0.3f, -1.0f, 0.0f};
    const std::vector<float> w = {1.0f, 2.0f};
    std::vector<float> out(x.size());
    rms_norm_rows(x.data(), 3, 2, w, 0.5f, out.data());
    for (std::size_t r = 0; r < 3; ++r) {
        const std::span<const float> row(x.data() + 2 * r, 2);
        const auto want = rms_norm_apply(row, rms_of(row, 0.5f), w);
        EXPECT_EQ(out[2 * r], want[0]) << r;
        EXPECT_EQ(out[2 * r + 1], want[1]) << r;
    }
    std::vector<float> in_place = x;
    rms_norm_rows(in_place.data(), 3, 2, w, 0.5f, in_place.data());
    EXPECT_EQ(in_place, out);
    EXPECT_THROW(rms_norm_rows(x.data(), 1, 3, w, 0.5f, out.data()), FatalStop);
}

TEST(FeedForwardActivation, SiluAndTheClampedGptOssForm) {
    EXPECT_EQ(detail::silu_gate(0.0f, 5.0f), 0.0f);
    EXPECT_EQ(detail::silu_gate(2.0f, 3.0f), 2.0f / (std::exp(-2.0f) + 1.0f) * 3.0f);
    EXPECT_NEAR(detail::silu_gate(2.0f, 3.0f), 2.0 / (std::exp(-2.0) + 1.0) * 3.0, 1e-6);

    struct Case {
        float g, u;
        double expected;  // in double from the closed form, clamps applied by hand
    };
    const auto form = [](double gc, double uc) { return (uc + 1.0) * (gc / (std::exp(gc * -1.702) + 1.0)); };
    const Case cases[] = {
        {0.5f, 0.25f, form(0.5, 0.25)},  // inside the clamps: 1.702 shows (1.7 gives 0.437854)
        {10.0f, -10.0f, form(7.0, -7.0)},  // gate clamped above, up clamped below
        {1.0f, 20.0f, form(1.0, 7.0)},     // up clamped above
        {-20.0f, 3.0f, form(-20.0, 3.0)},  // the gate has no lower clamp
        {7.0f, 7.0f, form(7.0, 7.0)},
    };
    for (const Case& c : cases) {
        const float h = detail::gpt_oss_gate(c.g, c.u);
        EXPECT_NEAR(h, c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected))) << c.g << " " << c.u;
    }
    EXPECT_NEAR(detail::gpt_oss_gate(0.5f, 0.25f), 0.4379855, 1e-6);
    EXPECT_LT(std::fabs(detail::gpt_oss_gate(-20.0f, 3.0f)), 1e-12f);  // a lower clamp at -7 would give -4.7e-4
    EXPECT_NE(detail::gpt_oss_gate(-20.0f, 3.0f), 0.0f);
}

// One position's attention over a hand-made cache, to the bit: scores from
// -0.0 times the scale, the sink inside the maximum and added after the
// position terms, divisions by the sum, values accumulated as p * v + a.
TEST(AttentionSoftmax, SinkJoinsTheMaximumAndTheSumLast) {
    KvCache cache(1);
    // One kv head of width 2, four positions.
    cache.layers[0].k = {1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, -2.0f, 0.5f};
    cache.layers[0].v = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, -1.0f, 0.25f};
    ForwardDims d;
    d.n_head = 3;  // three query heads share the one kv head
    d.n_head_kv = 1;
    d.head_dim = 2;
    d.q_dim = 6;
    d.kv_dim = 2;
    const std::vector<float> q = {0.5f, -0.25f, 1.5f, 0.75f, -0.3f, 2.0f};
    const float scale = 0.7f;

    // The computation as the forward pass describes it, one head at a time.
    auto expected_head = [&](std::uint64_t h, float sink, std::uint64_t first, std::uint64_t last) {
        const float* qh = q.data() + h * 2;
        std::vector<float> s;
        for (std::uint64_t p = first; p <= last; ++p) {
            float acc = -0.0f;
            acc = acc + qh[0] * cache.layers[0].k[p * 2];
            acc = acc + qh[1] * cache.layers[0].k[p * 2 + 1];
            s.push_back(acc * scale);
        }
        float mx = sink;
        for (float v : s) mx = v > mx ? v : mx;
        float S = -0.0f;
        for (float& v : s) {
            v = std::exp(v - mx);
            S = S + v;
        }
        if (sink != -kInf) S = S + std::exp(sink - mx);
        std::vector<float> a = {0.0f, 0.0f};
        for (std::uint64_t p = first; p <= last; ++p)
            for (int j = 0; j < 2; ++j) a[j] = s[p - first] / S * cache.layers[0].v[p * 2 + j] + a[j];
        return a;
    };
    auto check = [&](const std::vector<float>& sinks, std::uint64_t first, std::uint64_t last) {
        const std::vector<float> got = attend(cache, 0, q, sinks, d, scale, first, last);
        EXPECT_EQ(got.size(), 6u);
        if (got.size() != 6u) return got;
        for (std::uint64_t h = 0; h < 3; ++h) {
            const float sink = h < sinks.size() ? sinks[h] : -kInf;
            const auto want = expected_head(h, sink, first, last);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[h * 2]), std::bit_cast<std::uint32_t>(want[0]))
                << "head " << h << " first " << first;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[h * 2 + 1]), std::bit_cast<std::uint32_t>(want[1]))
                << "head " << h << " first " << first;
        }
        return got;
    };
    check({}, 0, 3);
    check({0.3f, -1.0f}, 0, 3);  // head 2 has no sink: -inf
    check({0.3f, -kInf, 2.0f}, 1, 3);
    // A sink far above every score: left out of the maximum its exponential
    // would overflow and zero every weight; inside it the weights stay tiny
    // but non-zero.
    const auto big = check({100.0f, 100.0f, 100.0f}, 0, 3);
    EXPECT_NE(big[0], 0.0f);
    EXPECT_LT(std::fabs(big[0]), 1e-30f);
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
