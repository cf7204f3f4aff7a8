/*
 * Tests the sampler's pieces against hand-worked numbers and plain oracles: the repeat penalty
 * over the last 64 generated ids, the total-order argmax, top-k selection checked against a full
 * stable sort and against sort_scores_desc, the cumulative pick over softmax probabilities, and
 * the whole sample_top_k and sample_next path driven by ChaCha12Rng. Where rounding matters,
 * results are compared bit for bit through same_bits and expect_same_pairs. Several tests also
 * read the generator's block counter to show that a failing or greedy call draws nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/error.h"
#include "llm/sampler.h"
#include "llm/sort_scores.h"

using namespace velmor;

namespace {

// Special values for the ordering cases; -kNaN is a NaN with its sign bit set, which the total
// order puts below -inf.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Full-sort oracle: every pair scaled, sorted descending in the total order,
// equal scores by ascending index.
std::vector<ScorePair> full_sort(const std::vector<float>& l, float t) {
    // Each pair is (index, logit / t), so the oracle rounds the division exactly as the sampler
    // must.
    std::vector<ScorePair> p;
    for (std::size_t i = 0; i < l.size(); ++i) p.emplace_back(i, l[i] / t);
    // stable_sort keeps pairs that score_ranks_above does not separate in input order, which gives
    // equal scores in ascending index. For example, logits {1, 1} give (0, 1) then (1, 1).
    std::stable_sort(p.begin(), p.end(),
                     [](const ScorePair& a, const ScorePair& b) { return score_ranks_above(a.second, b.second); });
    return p;
}

// Compares representations, so +0 and -0 differ and a NaN equals itself, unlike ==.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

void expect_same_pairs(const std::vector<ScorePair>& got, const std::vector<ScorePair>& want) {
    // On a size mismatch, ASSERT_EQ returns from this helper only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "rank " << i;
        EXPECT_TRUE(same_bits(got[i].second, want[i].second)) << "rank " << i;
    }
}

}  // namespace

// Ids 0 and 1 each appear twice in the window, so each is penalised twice.
TEST(RepeatPenalty, WorkedExampleFromTwoOccurrences) {
    std::vector<float> l{2.6f, -1.0f, 5.0f, 0.0f};
    const std::vector<std::uint64_t> generated{0, 1, 0, 1};
    apply_repeat_penalty(l, generated, 1.3f);
    // Exact equality: two successive divisions by 1.3, which need not round like one division by
    // 1.69.
    EXPECT_EQ(l[0], 2.6f / 1.3f / 1.3f);
    EXPECT_EQ(l[1], -1.0f * 1.3f * 1.3f);
    EXPECT_NEAR(l[1], -1.69f, 1e-6);
    EXPECT_EQ(l[2], 5.0f);  // never generated: untouched
    EXPECT_EQ(l[3], 0.0f);
}

// Both zeros keep their sign bit after the penalty, which the bit comparison checks.
TEST(RepeatPenalty, ZeroIsMultipliedNotDivided) {
    std::vector<float> l{0.0f, -0.0f};
    apply_repeat_penalty(l, std::vector<std::uint64_t>{0, 1}, 2.0f);
    EXPECT_TRUE(same_bits(l[0], 0.0f));
    EXPECT_TRUE(same_bits(l[1], -0.0f));
}

TEST(RepeatPenalty, PenaltyOfOneOrLessChangesNothing) {
    // A NaN penalty is treated like any penalty not above 1 and leaves the logits as they were.
    for (float p : {1.0f, 0.5f, 0.0f, -2.0f, kNaN}) {
        std::vector<float> l{3.0f, -3.0f};
        apply_repeat_penalty(l, std::vector<std::uint64_t>{0, 1}, p);
        EXPECT_EQ(l[0], 3.0f) << p;
        EXPECT_EQ(l[1], -3.0f) << p;
    }
}

TEST(RepeatPenalty, OnlyTheLast64GeneratedIdsCount) {
    // Id 0 first, then 64 occurrences of id 1: id 0 has left the window.
    std::vector<std::uint64_t> generated{0};
    // 65 ids in all; the oldest, id 0, falls outside the 64-id window.
    generated.insert(generated.end(), 64, 1);
    std::vector<float> l{4.0f, 4.0f};
    apply_repeat_penalty(l, generated, 2.0f);
    EXPECT_EQ(l[0], 4.0f);
    float want = 4.0f;
    // 4 halved 64 times is 2^-62, still a normal float, so the expected value is exact.
    for (int i = 0; i < 64; ++i) want /= 2.0f;
    EXPECT_EQ(l[1], want);
}

TEST(RepeatPenalty, IdOutsideLogitsIsFatal) {
    std::vector<float> l{1.0f};
    // Id 1 indexes past a one-element logit vector.
    EXPECT_THROW(apply_repeat_penalty(l, std::vector<std::uint64_t>{1}, 2.0f), FatalStop);
}

// Ties go to the highest index here, while top_scores_desc puts the lowest index first.
TEST(Argmax, TotalOrderAndHighestIndexOnTies) {
    struct Case {
        std::vector<float> l;
        std::uint64_t want;
    } cases[] = {
        {{1.0f}, 0},
        {{1.0f, 3.0f, 2.0f}, 1},
        {{3.0f, 1.0f, 3.0f, 2.0f}, 2},     // ties: highest index
        {{0.0f, -0.0f}, 0},                // +0 ranks above -0
        {{-0.0f, 0.0f, -0.0f}, 1},
        {{kInf, kNaN, 5.0f}, 1},           // positive NaN above +inf
        {{-kNaN, -kInf, -1e30f}, 2},       // negative NaN below everything
        {{-kInf, -kInf}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(argmax_total_order(c.l), c.want);
}

TEST(Argmax, EmptyIsFatal) { EXPECT_THROW(argmax_total_order(std::vector<float>{}), FatalStop); }

TEST(TopScores, MatchesFullSortWithTiesForEveryK) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pick(0, 9);
    // Lengths on both sides of 20 and 40, so k can fall below, at and past n.
    for (std::size_t n : {1u, 5u, 20u, 21u, 100u, 1000u}) {
        std::vector<float> l(n);
        // Few distinct values: many ties, also across the k-th boundary.
        const float values[] = {-2.0f, -0.0f, 0.0f, 0.5f, 1.0f, 1.0f, 3.0f, kInf, -kInf, kNaN};
        for (auto& v : l) v = values[pick(gen)];
        // With t = 0.7 the division rounds, so the oracle has to scale in the same way.
        for (float t : {1.0f, 0.7f}) {
            const auto want = full_sort(l, t);
            for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7}, std::uint64_t{40},
                                    std::uint64_t{n}, std::uint64_t{n + 5}}) {
                const auto got = top_scores_desc(l, t, k);
                // A k above n yields all n pairs.
                std::vector<ScorePair> head(want.begin(), want.begin() + std::min<std::size_t>(k, n));
                expect_same_pairs(got, head);
            }
        }
    }
}

TEST(TopScores, AgreesWithSortScoresDesc) {
    std::mt19937 gen(11);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    // Distinct scores (any length) and tied scores up to 20 pairs, where the
    // shared sort keeps ties in index order.
    for (std::size_t n : {3u, 20u, 64u, 5000u}) {
        std::vector<float> l(n);
        for (auto& v : l) v = dist(gen);
        // Three equal scores, only for the short lengths.
        if (n <= 20) l[1] = l[2] = l[0];
        std::vector<ScorePair> pairs;
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i, l[i] / 0.8f);
        sort_scores_desc(pairs);
        for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{40}}) {
            const std::size_t kk = std::min<std::size_t>(k, n);
            expect_same_pairs(top_scores_desc(l, 0.8f, k), std::vector<ScorePair>(pairs.begin(), pairs.begin() + kk));
        }
    }
}

TEST(TopScores, DivisionCanCreateTies) {
    // Two different logits that round to the same score after the division:
    // the lower index ranks first.
    const float a = 1e-30f, b = 2e-30f;
    const float t = 1e30f;  // both quotients underflow to +0
    ASSERT_EQ(a / t, b / t);
    const auto got = top_scores_desc(std::vector<float>{b, a}, t, 1);
    ASSERT_EQ(got.size(), 1u);
    // Both quotients are +0, so index 0 wins by the tie rule.
    EXPECT_EQ(got[0].first, 0u);
}

TEST(PickTopK, HandComputedTwoCandidates) {
    // Scores ln 3 and 0: probabilities 0.75 and 0.25 (sorted best first).
    const std::vector<ScorePair> top{{5, std::log(3.0f)}, {9, 0.0f}};
    EXPECT_EQ(pick_top_k(top, 0.0f), 5u);
    EXPECT_EQ(pick_top_k(top, 0.5f), 5u);
    EXPECT_EQ(pick_top_k(top, 0.74f), 5u);
    EXPECT_EQ(pick_top_k(top, 0.76f), 9u);
    EXPECT_EQ(pick_top_k(top, 0.999f), 9u);
}

TEST(PickTopK, FallsBackToFirstWhenSumStaysBelowU) {
    // Find equal-score candidate counts whose f32 probability sum is below 1.
    bool found = false;
    // With k equal scores each probability is 1/k. When the f32 sum of k of them stays below 1, u
    // = 1.0 is never reached and the pick must fall back to the first candidate. found confirms
    // such a k exists below 64.
    for (std::size_t k = 3; k < 64 && !found; ++k) {
        const float p = 1.0f / static_cast<float>(k);
        float acc = 0.0f;
        for (std::size_t j = 0; j < k; ++j) acc += p;
        if (acc < 1.0f) {
            std::vector<ScorePair> top;
            for (std::size_t j = 0; j < k; ++j) top.emplace_back(100 + j, 2.0f);
            EXPECT_EQ(pick_top_k(top, 1.0f), 100u);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(PickTopK, EmptyIsFatal) { EXPECT_THROW(pick_top_k(std::vector<ScorePair>{}, 0.5f), FatalStop); }

TEST(Sampler, TopKOneAlwaysTakesTheBest) {
    const std::vector<float> l{0.1f, 2.0f, 1.9f, -4.0f, 2.0f};
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        auto rng = ChaCha12Rng::from_seed(seed);
        // Temperature scales both 2.0 logits equally, so indices 1 and 4 tie and the lower one
        // wins.
        EXPECT_EQ(sample_top_k(l, 1.5f, 1, rng), 1u);  // tie at 2.0: lower index ranks first
    }
}

TEST(Sampler, TopKZeroIsFatalBeforeDrawing) {
    auto rng = ChaCha12Rng::from_seed(1);
    EXPECT_THROW(sample_top_k(std::vector<float>{1.0f, 2.0f}, 1.0f, 0, rng), FatalStop);
    // A zero block counter shows the generator was never advanced.
    EXPECT_EQ(rng.block_counter(), 0u);
}

TEST(Sampler, MatchesFullSortOracleDrawForDraw) {
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> l(3000);
    for (auto& v : l) v = dist(gen);
    for (std::uint64_t seed : {1ULL, 2ULL, 99ULL}) {
        auto rng = ChaCha12Rng::from_seed(seed);
        auto oracle_rng = ChaCha12Rng::from_seed(seed);
        for (int step = 0; step < 30; ++step) {
            // The oracle takes one next_u64 per step, so agreement over all 30 steps also needs
            // sample_top_k to consume the same draw each step.
            const std::uint64_t got = sample_top_k(l, 0.9f, 40, rng);
            // The oracle: full sort, then the arithmetic written out.
            const auto sorted = full_sort(l, 0.9f);
            const float mx = sorted[0].second;
            std::vector<float> e(40);
            // Starts from -0.0f and sums in sorted order, keeping each exponential for the later
            // division.
            float s = -0.0f;
            for (int j = 0; j < 40; ++j) s += (e[j] = expf(sorted[j].second - mx));
            // The divisor is 2^64, taken in double and then rounded to float.
            const float u = static_cast<float>(static_cast<double>(oracle_rng.next_u64()) / 18446744073709551616.0);
            float acc = 0.0f;
            // Chosen when no cumulative sum reaches u.
            std::uint64_t want = sorted[0].first;
            for (int j = 0; j < 40; ++j) {
                acc += e[j] / s;
                if (acc >= u) {
                    want = sorted[j].first;
                    break;
                }
            }
            EXPECT_EQ(got, want) << "seed " << seed << " step " << step;
        }
    }
}

TEST(Sampler, SameSeedSameTokens) {
    std::vector<float> l(500);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = std::sin(static_cast<float>(i));
    const SamplerSettings s{0.8f, 40, 1.1f};
    auto run = [&](std::uint64_t seed) {
        auto rng = make_generation_rng(seed);
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 20; ++i) {
            // A fresh copy each step, because sample_next rewrites the logits through the penalty;
            // ids grows, so later steps are penalised by earlier choices.
            std::vector<float> copy = l;
            ids.push_back(sample_next(copy, ids, s, rng));
        }
        return ids;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

TEST(Sampler, GreedyIgnoresSeedAndDrawsNothing) {
    std::vector<float> l{0.5f, 3.0f, 3.0f, 1.0f};
    // Temperatures of zero or below take the greedy path, whatever the seed.
    for (float t : {0.0f, -1.0f, -0.0f}) {
        for (std::uint64_t seed : {0ULL, 5ULL}) {
            auto rng = make_generation_rng(seed);
            std::vector<float> copy = l;
            // The 3.0 tie goes to index 2, the argmax rule, not the lower index that top-k would
            // rank first.
            EXPECT_EQ(sample_next(copy, {}, SamplerSettings{t, 0, 1.0f}, rng), 2u);
            EXPECT_EQ(rng.block_counter(), 0u);
        }
    }
}

TEST(Sampler, PenaltyAppliesBeforeTheChoice) {
    // Token 1 leads, but it was generated: 3.0 / 2 = 1.5 < 2.0.
    std::vector<float> l{2.0f, 3.0f};
    auto rng = make_generation_rng(0);
    const std::vector<std::uint64_t> generated{1};
    // Temperature 0 is greedy, so the choice follows the penalised logits, which stay changed in
    // the caller's vector.
    EXPECT_EQ(sample_next(l, generated, SamplerSettings{0.0f, 40, 2.0f}, rng), 0u);
    EXPECT_EQ(l[1], 1.5f);
}

TEST(Sampler, RngWithSeedIsChaChaFromThatSeed) {
    auto a = make_generation_rng(77);
    auto b = ChaCha12Rng::from_seed(77);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
    EXPECT_LT(clock_seed(), 1000000000u);
}

TEST(Sampler, UnitDrawIsTheDrawTimesTwoToMinus64) {
    auto a = ChaCha12Rng::from_seed(4);
    auto b = ChaCha12Rng::from_seed(4);
    for (int i = 0; i < 100; ++i) {
        const float u = draw_unit_f32(a);
        const std::uint64_t x = b.next_u64();
        // Rounding to float can yield exactly 1.0 for draws near 2^64, hence the bound of LE 1.0f
        // rather than LT.
        EXPECT_EQ(u, static_cast<float>(std::ldexp(static_cast<double>(x), -64)));
        EXPECT_GE(u, 0.0f);
        EXPECT_LE(u, 1.0f);
    }
}

TEST(Argmax, SameOrderAsTheSharedScoreComparison) {
    // Every pair of special and ordinary values: the greedy choice between two
    // agrees with score_ranks_above (ties go to the later index).
    const float values[] = {0.0f, -0.0f, kInf, -kInf, kNaN, -kNaN,
                            std::bit_cast<float>(0x7F800001u),  // signalling NaN
                            std::bit_cast<float>(0xFFFFFFFFu), std::bit_cast<float>(0x00000001u),
                            std::bit_cast<float>(0x80000001u), 1.0f, -1.0f, 1e-30f, -3e38f, 3e38f};
    // For equal bit patterns score_ranks_above is false, so want is 1, the later index.
    for (float a : values) {
        for (float b : values) {
            const std::uint64_t want = score_ranks_above(a, b) ? 0 : 1;
            EXPECT_EQ(argmax_total_order(std::vector<float>{a, b}), want)
                << std::bit_cast<std::uint32_t>(a) << " vs " << std::bit_cast<std::uint32_t>(b);
        }
    }
}
