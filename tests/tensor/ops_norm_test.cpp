/*
 * Tests layer_norm and group_norm against norm_run, a plain one-thread rewrite of the row
 * normalisation, requiring identical bits. layer_norm normalises each run of the last dimension
 * with per-element weight and bias. group_norm normalises each group of channels within each batch
 * item, with per-channel weight and bias, and must give the same bits at one thread as at the
 * default limit. Both check shapes before epsilon.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "tensor/ops_norm.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::bits;
using test::error_of;
using test::make_tensor;

Tensor ones(std::uint64_t c) { return make_tensor({c}, std::vector<float>(c, 1.0f)); }
Tensor zeros(std::uint64_t c) { return make_tensor({c}, std::vector<float>(c, 0.0f)); }

// The row normalisation written out step by step.
std::vector<float> norm_run(const float* v, std::size_t n, float eps, const float* w, const float* b,
                            std::size_t per_channel) {
    // Starting from -0 leaves any first value unchanged, including -0 itself. Each sum adds
    // strictly left to right, which the kernels must match bit for bit.
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum = sum + v[i];
    const float mean = sum / static_cast<float>(n);
    float sq = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sq = sq + (v[i] - mean) * (v[i] - mean);
    // Divides by n, not n - 1, and adds eps before the square root. A single reciprocal is then
    // applied by multiplication.
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // per_channel elements share one weight and bias: 1 for layer norm, H * W for group norm
        // (3 * 2 = 6 below).
        const std::size_t ch = i / per_channel;
        out[i] = ((v[i] - mean) * inv) * w[ch] + b[ch];
    }
    return out;
}

TEST(LayerNorm, Errors) {
    const Tensor x = test::random_tensor({2, 4}, 1);
    const float eps = 1e-5f;
    // An empty Tensor has no last dimension to normalise over.
    EXPECT_EQ(error_of(layer_norm(Tensor{}, ones(4), zeros(4), eps)), "layer norm input has no dimensions");
    const Tensor w14 = make_tensor({1, 4}, {1, 1, 1, 1});
    EXPECT_EQ(error_of(layer_norm(x, w14, zeros(4), eps)), "layer norm parameters must both have shape [4]");
    EXPECT_EQ(error_of(layer_norm(x, ones(4), ones(3), eps)), "layer norm parameters must both have shape [4]");
    // Shape errors come before the epsilon check.
    EXPECT_EQ(error_of(layer_norm(x, ones(5), zeros(4), 0.0f)), "layer norm parameters must both have shape [4]");
    // -0 is rejected like +0 while the smallest denormal passes, so the test behaves as a strict
    // greater-than-zero plus a finiteness check.
    for (float bad : {0.0f, -0.0f, -1e-5f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(error_of(layer_norm(x, ones(4), zeros(4), bad)), "layer norm epsilon must be positive and finite");
    }
    EXPECT_TRUE(layer_norm(x, ones(4), zeros(4), std::numeric_limits<float>::denorm_min()));
}

TEST(LayerNorm, NormalisesEachRowInOrder) {
    const Tensor x = test::random_tensor({2, 3, 4}, 7);
    const Tensor w = test::random_tensor({4}, 8);
    const Tensor b = test::random_tensor({4}, 9);
    auto y = layer_norm(x, w, b, 1e-5f);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->shape, x.shape);
    // 2 * 3 rows of 4 values, checked in memory order.
    for (std::size_t r = 0; r < 6; ++r) {
        const auto want = norm_run(x.data.data() + 4 * r, 4, 1e-5f, w.data.data(), b.data.data(), 1);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bits(y->data[4 * r + i]), bits(want[i]));
    }
}

TEST(LayerNorm, ConstantRowGivesBias) {
    // The mean is 4 / 4 = 1, so every deviation is 0. (0 * inv) * w + b then gives exactly b.
    const Tensor x = make_tensor({1, 4}, {1, 1, 1, 1});
    const Tensor w = make_tensor({4}, {2, 3, 4, 5});
    const Tensor b = make_tensor({4}, {0.5f, -1, 7, 0});
    auto y = layer_norm(x, w, b, 1e-5f);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->data, b.data);
}

TEST(GroupNorm, Errors) {
    const Tensor x = test::random_tensor({1, 4, 2, 2}, 1);
    const float eps = 1e-6f;
    EXPECT_EQ(error_of(group_norm(test::random_tensor({1, 64, 8}, 2), 32, ones(64), zeros(64), eps)),
              "expected rank-4 NCHW tensor, got [1, 64, 8]");
    // A count of 0 gets the divide message rather than a separate one.
    EXPECT_EQ(error_of(group_norm(x, 0, ones(4), zeros(4), eps)), "group count 0 must divide channel count 4");
    EXPECT_EQ(error_of(group_norm(x, 3, ones(4), zeros(4), eps)), "group count 3 must divide channel count 4");
    EXPECT_EQ(error_of(group_norm(x, 2, make_tensor({1, 4}, {1, 1, 1, 1}), zeros(4), eps)),
              "group norm parameters must both have shape [4]");
    EXPECT_EQ(error_of(group_norm(x, 2, ones(4), zeros(2), eps)), "group norm parameters must both have shape [4]");
    for (float bad : {0.0f, -1e-6f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(error_of(group_norm(x, 2, ones(4), zeros(4), bad)), "group norm epsilon must be positive and finite");
    }
}

TEST(GroupNorm, ChunksFollowGroupsAcrossBatchItems) {
    // N = 2, 32 groups of 10 channels: 64 chunks; chunk 33 is group 1 of item 1.
    const Tensor x = test::random_tensor({2, 320, 3, 2}, 11);
    const Tensor w = test::random_tensor({320}, 12);
    const Tensor b = test::random_tensor({320}, 13);
    auto y = group_norm(x, 32, w, b, 1e-6f);
    ASSERT_TRUE(y);
    // A chunk is 10 channels of 3 * 2 pixels, 60 contiguous values in NCHW. Chunk k uses group k %
    // 32's slice of weight and bias.
    const std::size_t chunk = 10 * 3 * 2;
    for (std::size_t k = 0; k < 64; ++k) {
        const std::size_t g = k % 32;
        const auto want = norm_run(x.data.data() + k * chunk, chunk, 1e-6f, w.data.data() + g * 10,
                                   b.data.data() + g * 10, 6);
        for (std::size_t i = 0; i < chunk; ++i) ASSERT_EQ(bits(y->data[k * chunk + i]), bits(want[i])) << k;
    }
    std::vector<float> one;
    {
        // The rerun at one thread shows the chunk split does not change any bits.
        ScopedThreadLimit limit(1);
        one = group_norm(x, 32, w, b, 1e-6f)->data;
    }
    EXPECT_TRUE(test::same_bits(one, y->data));
}

}  // namespace
}  // namespace velmor
