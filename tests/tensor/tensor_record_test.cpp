/*
 * Checks the Tensor record: the order in which create and zeros report bad shapes and value
 * counts, that zeros fills with positive zero, that operations throw FatalStop on tensors whose
 * fields were edited out of step, and how shape_text prints shapes.
 */
#include <gtest/gtest.h>

#include "tensor/ops_elementwise.h"
#include "tensor/ops_linear.h"
#include "tensor/ops_norm.h"
#include "tensor/tensor.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::error_of;

// Dimensions are checked in one left-to-right pass where the first zero or overflow wins. In
// {2^32, 2^32, 0}, the product 2^64 overflows before the 0 is reached, while {2, 0, ...} stops at
// the 0. The value count is checked only after the shape passes.
TEST(TensorRecord, ConstructorChecksInOrder) {
    struct Case {
        Shape shape;
        std::size_t values;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 0, "tensor shape cannot be empty"},
        {{}, 3, "tensor shape cannot be empty"},
        {{2, 0, 3}, 0, "tensor dimensions must be non-zero"},
        {{0}, 0, "tensor dimensions must be non-zero"},
        {{4294967296ull, 4294967296ull, 2}, 0, "tensor element count overflow"},
        {{4294967296ull, 4294967296ull, 0}, 0, "tensor element count overflow"},
        {{2, 0, 4294967296ull, 4294967296ull}, 0, "tensor dimensions must be non-zero"},
        {{2, 3}, 5, "tensor shape [2, 3] requires 6 values, got 5"},
        {{768}, 769, "tensor shape [768] requires 768 values, got 769"},
    };
    for (const Case& c : cases) {
        auto t = Tensor::create(c.shape, std::vector<float>(c.values, 1.0f));
        // The shape text is printed with any failure so the case can be identified.
        EXPECT_EQ(error_of(t), c.message) << shape_text(c.shape);
    }
}

TEST(TensorRecord, ZerosChecksShapeAndFillsPositiveZero) {
    EXPECT_EQ(error_of(Tensor::zeros({})), "tensor shape cannot be empty");
    EXPECT_EQ(error_of(Tensor::zeros({1, 0})), "tensor dimensions must be non-zero");
    // 2^40 times 2^40 is 2^80, past 64 bits.
    EXPECT_EQ(error_of(Tensor::zeros({1ull << 40, 1ull << 40})), "tensor element count overflow");
    auto z = Tensor::zeros({1, 4, 8, 8});
    ASSERT_TRUE(z);
    ASSERT_EQ(z->data.size(), 256u);
    // Comparing bits rejects -0.0f, which a float EXPECT_EQ would accept as equal to 0.
    for (float v : z->data) EXPECT_EQ(test::bits(v), 0u);
    EXPECT_EQ(z->shape, (Shape{1, 4, 8, 8}));
}

TEST(TensorRecord, CreateKeepsShapeAndValues) {
    auto t = Tensor::create({2, 2}, {1, 2, 3, 4});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->shape, (Shape{2, 2}));
    EXPECT_EQ(t->data, (std::vector<float>{1, 2, 3, 4}));
}

TEST(TensorRecord, EditedTensorsAreAFatalStopBeforeAnyRead) {
    // Public fields can be edited out of step with each other; the operations
    // stop instead of reading past the values.
    Tensor a = *Tensor::create({2, 2}, {1, 2, 3, 4});
    Tensor b = a;
    // b keeps shape [2, 2] but holds only three values.
    b.data.pop_back();
    EXPECT_THROW((void)add(a, b), FatalStop);
    Tensor w = *Tensor::create({2}, {1, 1});
    Tensor short_w = w;
    short_w.data.resize(1);
    EXPECT_THROW((void)layer_norm(a, short_w, w, 1e-5f), FatalStop);
    Tensor x4 = *Tensor::create({1, 2, 1, 2}, {1, 2, 3, 4});
    EXPECT_THROW((void)group_norm(x4, 1, w, short_w, 1e-5f), FatalStop);
    // Brace construction skips create's checks, giving a weight of shape [2, 2] with three values.
    EXPECT_THROW((void)linear(a, Tensor{{2, 2}, {1, 2, 3}}, nullptr), FatalStop);
    // The shape checks still come first.
    EXPECT_EQ(error_of(add(a, Tensor{{4}, {}})), "add shape mismatch: [2, 2] vs [4]");
}

TEST(TensorRecord, ShapeText) {
    EXPECT_EQ(shape_text({2, 4, 64, 64}), "[2, 4, 64, 64]");
    EXPECT_EQ(shape_text({768}), "[768]");
    EXPECT_EQ(shape_text({}), "[]");
    // The largest 64-bit dimension is printed in full.
    EXPECT_EQ(shape_text({18446744073709551615ull}), "[18446744073709551615]");
}

}  // namespace
}  // namespace velmor
