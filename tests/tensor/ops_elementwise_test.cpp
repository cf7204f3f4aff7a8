/*
 * Checks the elementwise add and the three activations. add must reject unequal shapes with a
 * message naming both, sum element by element without touching its inputs, and give the same bits
 * at any thread limit. The scalar forms gelu_value, quick_gelu_value and silu_value are pinned to
 * known values, signed zeros, NaN at minus infinity and the closed forms in double. The tensor
 * forms take their input by value and must overwrite that same storage with exactly the scalar
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "tensor/ops_elementwise.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::bits;
using test::error_of;
using test::make_tensor;

TEST(Add, ShapeMismatch) {
    const Tensor a = make_tensor({1, 4}, {1, 2, 3, 4});
    const Tensor b = make_tensor({4}, {1, 2, 3, 4});
    // The element counts match here; only the rank differs. So add compares whole shapes, not
    // sizes.
    EXPECT_EQ(error_of(add(a, b)), "add shape mismatch: [1, 4] vs [4]");
    const Tensor c = make_tensor({2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(error_of(add(a, c)), "add shape mismatch: [1, 4] vs [2, 2]");
}

TEST(Add, SumsElementsAndLeavesInputs) {
    // The last element pairs -0 with -0, so the sum must keep the sign bit.
    const Tensor a = make_tensor({2, 2}, {1, 2, 3, -0.0f});
    const Tensor b = make_tensor({2, 2}, {10, 20, 30, -0.0f});
    auto s = add(a, b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->shape, (Shape{2, 2}));
    EXPECT_EQ(s->data[0], 11.0f);
    EXPECT_EQ(s->data[2], 33.0f);
    EXPECT_EQ(bits(s->data[3]), 0x80000000u);
    EXPECT_EQ(a.data, (std::vector<float>{1, 2, 3, -0.0f}));
    EXPECT_EQ(b.data[1], 20.0f);
}

TEST(Add, SameBitsForAnyThreadCount) {
    const Tensor a = test::random_tensor({3, 5, 17, 31}, 1);
    const Tensor b = test::random_tensor({3, 5, 17, 31}, 2);
    // The sum is computed once with the pool capped at one thread, then at the default limit. Both
    // must equal the plain per-element float sum bit for bit.
    std::vector<float> one;
    {
        ScopedThreadLimit limit(1);
        one = add(a, b)->data;
    }
    EXPECT_TRUE(test::same_bits(one, add(a, b)->data));
    for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(bits(one[i]), bits(a.data[i] + b.data[i]));
}

TEST(Activations, KnownValues) {
    EXPECT_NEAR(gelu_value(1.0f), 0.841345f, 1e-6f);
    EXPECT_NEAR(gelu_value(-1.0f), -0.158655f, 1e-6f);
    // At x = -10 the result must be exactly negative zero, so it is compared by bits rather than
    // by value.
    EXPECT_EQ(bits(gelu_value(-10.0f)), 0x80000000u);  // -0.0
    EXPECT_NEAR(quick_gelu_value(1.0f), 0.845796f, 1e-6f);
    EXPECT_NEAR(silu_value(1.0f), 0.731059f, 1e-6f);
    for (auto f : {gelu_value, quick_gelu_value, silu_value}) {
        EXPECT_EQ(bits(f(0.0f)), 0u);
    }
    // For quick_gelu the step form below traces this: e = exp(+inf) = inf, 1 / (inf + 1) = 0, and
    // 0 * -inf is NaN.
    const float ninf = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isnan(silu_value(ninf)));
    EXPECT_TRUE(std::isnan(quick_gelu_value(ninf)));
}

TEST(Activations, AgreeWithTheClosedFormsInDouble) {
    // The fitted erfc is good to about 1.2e-7 relative and every other step
    // is one f32 rounding, so each activation stays within a few tenths of a
    // micro-unit of its exact value (scaled by |x| past 1). A mistyped
    // coefficient or constant shows up well above that.
    double worst[3] = {0, 0, 0};
    // Samples x from -8 to 8 in steps of 0.0005, which is 32001 points. Dividing the error by
    // max(1, |x|) measures large inputs relative to their size.
    for (int i = -80000; i <= 80000; i += 5) {
        const float x = static_cast<float>(i) / 10000.0f;
        const double xd = x;
        const double exact[3] = {0.5 * xd * (1.0 + std::erf(xd / std::sqrt(2.0))),
                                 xd / (1.0 + std::exp(-1.702 * xd)), xd / (1.0 + std::exp(-xd))};
        const float got[3] = {gelu_value(x), quick_gelu_value(x), silu_value(x)};
        for (int k = 0; k < 3; ++k) {
            worst[k] = std::max(worst[k], std::fabs(got[k] - exact[k]) / std::max(1.0, std::fabs(xd)));
        }
    }
    EXPECT_LT(worst[0], 3e-7) << "gelu";
    EXPECT_LT(worst[1], 3e-7) << "quick_gelu";
    EXPECT_LT(worst[2], 3e-7) << "silu";
}

TEST(Activations, QuickGeluUsesTheRoundedConstant) {
    // e = expf(x * -1.702f), y = (1 / (e + 1)) * x, step by step in f32.
    const float x = 0.37f;
    // 0xBFD9DB23 is the f32 pattern of -1.702f, as the last line asserts. Building e in the same
    // multiply-then-exp order lets the comparison be exact.
    const float e = std::exp(x * std::bit_cast<float>(0xBFD9DB23u));
    EXPECT_EQ(bits(quick_gelu_value(x)), bits((1.0f / (e + 1.0f)) * x));
    EXPECT_EQ(bits(-1.702f), 0xBFD9DB23u);
}

TEST(Activations, TensorFormsMatchValueFormsInPlace) {
    Tensor x = test::random_tensor({2, 3, 7, 11}, 5);
    for (float& v : x.data) v *= 8.0f;
    const std::vector<float> in = x.data;
    // Each op gets a copy moved in. The data pointer taken before the move must come back
    // unchanged, so the result reuses the input buffer.
    auto check = [&](Tensor (*op)(Tensor), float (*f)(float)) {
        Tensor t = x;
        const float* storage = t.data.data();
        Tensor r = op(std::move(t));
        EXPECT_EQ(r.data.data(), storage);  // overwritten in place, no new storage
        EXPECT_EQ(r.shape, x.shape);
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(bits(r.data[i]), bits(f(in[i]))) << i;
    };
    check(gelu, gelu_value);
    check(quick_gelu, quick_gelu_value);
    check(silu, silu_value);
}

TEST(Activations, SingleValueKeepsShape) {
    // A one-element tensor must keep its four-dimensional shape rather than being flattened.
    for (auto op : {gelu, quick_gelu, silu}) {
        Tensor r = op(make_tensor({1, 1, 1, 1}, {0.5f}));
        EXPECT_EQ(r.shape, (Shape{1, 1, 1, 1}));
        EXPECT_EQ(r.data.size(), 1u);
    }
}

}  // namespace
}  // namespace velmor
