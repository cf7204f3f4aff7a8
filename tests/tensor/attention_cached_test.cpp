// Attention of one query head over cached keys and values: the AVX2 build
// against the baseline, bit for bit, over head sizes that exercise every
// width of the vector paths and position ranges with a partial last group.
#include <gtest/gtest.h>

#include <limits>

#include "quant_test_util.h"
#include "tensor/attention_cached.h"

namespace velmor {
namespace {

using namespace qtest;

TEST(AttentionCached, VectorBuildGivesTheBaselineBits) {
    std::mt19937 rng(41);
    const float inf = std::numeric_limits<float>::infinity();
    // head_dim: one 64-wide register block, eight-wide tails, a scalar tail,
    // several blocks; positions: fewer than eight, a partial last group.
    for (std::uint64_t head_dim : {64u, 72u, 5u, 133u, 192u}) {
        const std::uint64_t offset = 3, stride = head_dim + 11, positions = 45;
        if (!cached_attention_vector(stride)) GTEST_SKIP() << "no AVX2 build on this machine";
        const auto keys = random_vector(positions * stride, rng);
        const auto values = random_vector(positions * stride, rng);
        const auto q = random_vector(head_dim, rng);
        const auto start = random_vector(head_dim, rng);
        for (auto [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 44}, {7, 12}, {2, 2}, {30, 44}}) {
            for (float sink : {-inf, 0.25f}) {
                std::vector<float> s_plain, s_vec, a_plain = start, a_vec = start;
                attend_cached_head(keys.data(), values.data(), offset, q.data(), sink, 0.125f, first, last, stride,
                                   head_dim, s_plain, a_plain.data(), false);
                attend_cached_head(keys.data(), values.data(), offset, q.data(), sink, 0.125f, first, last, stride,
                                   head_dim, s_vec, a_vec.data(), true);
                EXPECT_TRUE(same_bits(a_vec, a_plain)) << "head_dim " << head_dim << " first " << first;
                std::vector<float> sc_plain(last - first + 1), sc_vec(last - first + 1);
                cached_scores(keys.data(), offset, q.data(), 0.125f, first, last, stride, head_dim, sc_plain.data(),
                              false);
                cached_scores(keys.data(), offset, q.data(), 0.125f, first, last, stride, head_dim, sc_vec.data(),
                              true);
                EXPECT_TRUE(same_bits(sc_vec, sc_plain)) << "head_dim " << head_dim << " first " << first;
            }
        }
    }
}

}  // namespace
}  // namespace velmor
