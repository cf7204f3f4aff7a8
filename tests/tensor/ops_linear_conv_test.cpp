/*
 * Tests linear and conv2d: their error messages and the order their checks run in, output shapes,
 * signed-zero and summation-order details, and bit-for-bit agreement with the reference:: versions
 * over many shapes. run_all_ways repeats each fast call under every available kernel variant and
 * at two thread limits, requiring identical bits throughout. A result therefore depends on neither
 * the vector width nor how the work is split. The hand-written sums start from the bias and add
 * each product in order, showing that the kernels accumulate in that same order.
 */
#include <gtest/gtest.h>

#include "core/parallel.h"
#include "tensor/ops_conv.h"
#include "tensor/ops_kernel.h"
#include "tensor/ops_linear.h"
#include "tensor/ops_reference.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::bits;
using test::error_of;
using test::make_tensor;
using test::random_tensor;

// Runs `op` with the vector kernels and with their scalar twin, at one thread
// and at the pool's full width; all four must give the same bits.
template <class Op>
std::vector<float> run_all_ways(Op op) {
    // Holds the first run's output; every later variant and thread combination is compared against
    // it.
    std::vector<float> first;
    for (KernelVariant variant : available_kernel_variants()) {
        ScopedKernelVariant scoped(variant);
        // The value 0 only labels the second pass, which runs with the limit set to 4. Each
        // variant thus gets a 1-thread run and a 4-thread run.
        for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
            std::vector<float> got;
            if (threads == 1) {
                ScopedThreadLimit limit(1);
                got = op();
            } else {
                ScopedThreadLimit limit(4);
                got = op();
            }
            if (first.empty()) {
                first = got;
            } else {
                // The variant is printed as an integer so a failure names which kernel set
                // disagreed.
                EXPECT_TRUE(test::same_bits(first, got)) << "variant " << static_cast<int>(variant) << " threads " << threads;
            }
        }
    }
    return first;
}

TEST(Linear, Errors) {
    const Tensor x = random_tensor({4, 512}, 1);
    EXPECT_EQ(error_of(linear(x, random_tensor({512, 768}, 2), nullptr)),
              "linear input width 512 does not match weight width 768");
    EXPECT_EQ(error_of(linear(x, random_tensor({768}, 2), nullptr)), "linear weight must be rank 2, got [768]");
    const Tensor bias = random_tensor({1, 768}, 3);
    // The bias must be rank 1 with the output width; [1, 768] has the right count but the wrong
    // rank.
    EXPECT_EQ(error_of(linear(x, random_tensor({768, 512}, 2), &bias)), "linear bias shape [1, 768] must be [768]");
    // The weight's rank is checked before the width, the width before the bias.
    EXPECT_EQ(error_of(linear(x, random_tensor({2, 2, 2}, 2), &bias)), "linear weight must be rank 2, got [2, 2, 2]");
    // The bias is still wrong here, but the width message wins.
    EXPECT_EQ(error_of(linear(x, random_tensor({768, 500}, 2), &bias)),
              "linear input width 512 does not match weight width 500");
    // The reference path reports the same text.
    EXPECT_EQ(error_of(reference::linear(x, random_tensor({512, 768}, 2), nullptr)),
              "linear input width 512 does not match weight width 768");
}

TEST(Linear, StartsFromBiasOrPositiveZero) {
    // Products of -0 sum to -0 only when started from -0: +0 start gives +0.
    const Tensor x = make_tensor({1, 2}, {-0.0f, 0.0f});
    const Tensor w = make_tensor({1, 2}, {1.0f, -1.0f});
    auto y = linear(x, w, nullptr);
    ASSERT_TRUE(y);
    // With no bias the sum starts from +0. The products are -0 * 1 = -0 and 0 * -1 = -0, and +0 +
    // -0 stays +0.
    EXPECT_EQ(bits(y->data[0]), 0u);
    const Tensor nb = make_tensor({1}, {-0.0f});
    auto yb = linear(x, w, &nb);
    EXPECT_EQ(bits(yb->data[0]), 0x80000000u);
    // bias + x·w in order: (1e8 + 1) - 1e8 rounds differently from 1e8 + (1 - 1e8).
    const Tensor x3 = make_tensor({1, 2}, {1.0f, 1.0f});
    const Tensor w3 = make_tensor({1, 2}, {1.0f, -1e8f});
    const Tensor b3 = make_tensor({1}, {1e8f});
    // The expected value adds the bias and the first product, then the second. In f32, 1e8 + 1
    // already rounds back to 1e8, since floats there are 8 apart.
    EXPECT_EQ(linear(x3, w3, &b3)->data[0], (1e8f + 1.0f) + -1e8f);
}

TEST(Linear, ShapesAndOracle) {
    struct Case {
        Shape x;
        std::uint64_t out;
        bool bias;
    };
    const std::vector<Case> cases = {
        {{2, 77, 768}, 3072, true}, {{1, 1}, 1, false},    {{7, 5}, 3, true},   {{3, 13, 19}, 17, false},
        {{50, 9}, 8, true},         {{1, 300}, 33, true}, {{61, 40}, 16, false}, {{20, 11}, 64, true},
        {{9, 5}, 40, false},        {{2, 17, 3}, 100, true},
        // 32-lane blocks: outputs as lanes (rows in blocks of 3 with a
        // remainder) and rows as lanes.
        {{100, 20}, 96, false},     {{7, 33}, 64, true},  {{64, 10}, 200, true},
    };
    for (const Case& c : cases) {
        const Tensor x = random_tensor(c.x, c.out + 1, true);
        // The weight is [out, in], so its second dimension equals the input's last one.
        const Tensor w = random_tensor({c.out, c.x.back()}, c.out + 2, true);
        const Tensor b = random_tensor({c.out}, c.out + 3);
        const Tensor* bp = c.bias ? &b : nullptr;
        auto want = reference::linear(x, w, bp);
        ASSERT_TRUE(want);
        Shape shape = c.x;
        // The expected shape is the input's with the last dimension set to the output width, e.g.
        // [2, 77, 768] -> [2, 77, 3072].
        shape.back() = c.out;
        EXPECT_EQ(want->shape, shape);
        // One closure runs under every variant and thread limit. Their agreed result is then
        // compared with the reference.
        const auto got = run_all_ways([&] { return linear(x, w, bp)->data; });
        EXPECT_TRUE(test::same_bits(want->data, got)) << shape_text(c.x) << " -> " << c.out;
    }
}

TEST(Conv2d, Errors) {
    const Tensor x = random_tensor({1, 4, 8, 8}, 1);
    const Tensor w = random_tensor({8, 4, 3, 3}, 2);
    const Pair one{1, 1}, zero{0, 0};
    EXPECT_EQ(error_of(conv2d(random_tensor({4, 8, 8}, 1), w, nullptr, one, one, one, 1)),
              "expected rank-4 NCHW tensor, got [4, 8, 8]");
    EXPECT_EQ(error_of(conv2d(x, random_tensor({8, 4, 9}, 2), nullptr, one, one, one, 1)),
              "conv2d weight must be rank 4, got [8, 4, 9]");
    // Groups must divide both channel counts. 3 divides neither 4 nor 8, 0 divides nothing, and 4
    // divides 4 but not 6.
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, one, one, 3)),
              "conv2d group count 3 is incompatible with 4 input and 8 output channels");
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, one, one, 0)),
              "conv2d group count 0 is incompatible with 4 input and 8 output channels");
    EXPECT_EQ(error_of(conv2d(x, random_tensor({6, 4, 3, 3}, 2), nullptr, one, one, one, 4)),
              "conv2d group count 4 is incompatible with 4 input and 6 output channels");
    // 2 groups fit 4 and 8 channels, but then each group sees 4 / 2 = 2 input channels while the
    // weight says 4.
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, one, one, 2)),
              "conv2d weight has 4 input channels per group, expected 2");
    // Zero stride and zero dilation share one message.
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, Pair{0, 1}, one, one, 1)),
              "conv2d stride, dilation, and kernel dimensions must be non-zero");
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, one, Pair{1, 0}, 1)),
              "conv2d stride, dilation, and kernel dimensions must be non-zero");
    const Tensor bad_bias = random_tensor({1, 8}, 3);
    EXPECT_EQ(error_of(conv2d(x, w, &bad_bias, one, one, one, 1)), "conv2d bias shape [1, 8] must be [8]");
    // A dilation of 2^63 times (3 - 1) passes 2^64, so the dilated kernel size overflows first.
    const std::uint64_t big = 1ull << 63;
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, one, Pair{big, 1}, 1)), "conv2d effective kernel height overflow");
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, one, Pair{1, big}, 1)), "conv2d effective kernel width overflow");
    // Padding counts on both edges: 8 + 2 * 2^63 does not fit in 64 bits.
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, Pair{big, 0}, one, 1)), "conv2d padded height overflow");
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, Pair{0, big}, one, 1)), "conv2d padded width overflow");
    // A 5 x 5 kernel cannot fit once in a 2 x 2 input padded to 4 x 4.
    const Tensor small = random_tensor({1, 4, 2, 2}, 4);
    EXPECT_EQ(error_of(conv2d(small, random_tensor({8, 4, 5, 5}, 5), nullptr, one, one, one, 1)),
              "conv2d effective kernel is larger than the padded input");
    // A huge padding gives an output plane whose area overflows.
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, Pair{1ull << 32, 1ull << 32}, one, 1)),
              "conv2d output plane overflow");
    // With 2^30 per edge each output side is about 2^31. The plane, about 2^62, fits, but times 8
    // output channels it passes 2^64.
    EXPECT_EQ(error_of(conv2d(x, w, nullptr, one, Pair{1ull << 30, 1ull << 30}, one, 1)),
              "conv2d output size overflow");
    // A stride as large as the input keeps the output plane small while the
    // input plane overflows; a kernel reaching only into padding does the same
    // for the weight plane. Shapes alone decide, so the values stay empty.
    const std::uint64_t g = 1ull << 32;
    const Tensor huge_x{{1, 1, g, g}, {}};
    const Tensor w1{{1, 1, 1, 1}, {}};
    // Stride 2^32 over a 2^32 x 2^32 input gives a 1 x 1 output, yet the input plane is 2^64.
    EXPECT_EQ(error_of(conv2d(huge_x, w1, nullptr, Pair{g, g}, zero, one, 1)), "conv2d input plane overflow");
    const Tensor x1{{1, 1, 1, 1}, {}};
    const Tensor huge_w{{1, 1, g, g}, {}};
    // Padding 2^31 per edge makes the 1 x 1 input 2^32 + 1 wide. The 2^32 kernel then yields a 2 x
    // 2 output while its plane is 2^64.
    EXPECT_EQ(error_of(conv2d(x1, huge_w, nullptr, one, Pair{g / 2, g / 2}, one, 1)), "conv2d weight plane overflow");
    // The reference path reports the same per-group message.
    EXPECT_EQ(error_of(reference::conv2d(x, w, nullptr, one, one, one, 2)),
              "conv2d weight has 4 input channels per group, expected 2");
}

TEST(Conv2d, OutputShapes) {
    const Tensor x = random_tensor({1, 4, 64, 64}, 1);
    const Tensor w = random_tensor({320, 4, 3, 3}, 2);
    const Tensor b = random_tensor({320}, 3);
    // Padding 1 with a 3 x 3 kernel keeps 64 x 64. Stride 2 gives (64 + 2 - 3) / 2 + 1 = 32.
    EXPECT_EQ(conv2d(x, w, &b, {1, 1}, {1, 1}, {1, 1}, 1)->shape, (Shape{1, 320, 64, 64}));
    EXPECT_EQ(conv2d(x, w, &b, {2, 2}, {1, 1}, {1, 1}, 1)->shape, (Shape{1, 320, 32, 32}));
    // Dilation 2 with a 3 x 3 kernel spans 5 x 5.
    const Tensor x5 = random_tensor({1, 1, 5, 5}, 4);
    auto y = conv2d(x5, random_tensor({1, 1, 3, 3}, 5), nullptr, {1, 1}, {0, 0}, {2, 2}, 1);
    // (5 - 5) / 1 + 1 = 1 in each direction.
    EXPECT_EQ(y->shape, (Shape{1, 1, 1, 1}));
}

TEST(Conv2d, OneByOneIsChannelSumInOrder) {
    const Tensor x = random_tensor({1, 3, 2, 2}, 1);
    const Tensor w = random_tensor({2, 3, 1, 1}, 2);
    const Tensor b = random_tensor({2}, 3);
    auto y = conv2d(x, w, &b, {1, 1}, {0, 0}, {1, 1}, 1);
    ASSERT_TRUE(y);
    for (std::size_t oc = 0; oc < 2; ++oc)
        for (std::size_t p = 0; p < 4; ++p) {
            // Bias first, then channels 0, 1, 2 in order. In NCHW, channel k's pixel p is at k * 4
            // + p and w[oc][k] is at oc * 3 + k.
            float acc = b.data[oc];
            for (std::size_t k = 0; k < 3; ++k) acc = acc + x.data[k * 4 + p] * w.data[oc * 3 + k];
            EXPECT_EQ(bits(y->data[oc * 4 + p]), bits(acc));
        }
}

TEST(Conv2d, CornerAddsOnlyInsideTaps) {
    // With an infinite weight on the padding side, a multiplied padding tap
    // would give NaN: skipped taps keep the corner finite.
    const Tensor x = random_tensor({1, 2, 3, 3}, 1);
    // Every weight is 0.5 except each channel's top-left tap, which is infinite.
    std::vector<float> wv(2 * 9, 0.5f);
    for (std::size_t k = 0; k < 2; ++k) wv[k * 9 + 0] = std::numeric_limits<float>::infinity();
    const Tensor w = make_tensor({1, 2, 3, 3}, wv);
    const Tensor b = make_tensor({1}, {0.25f});
    auto y = conv2d(x, w, &b, {1, 1}, {1, 1}, {1, 1}, 1);
    ASSERT_TRUE(y);
    float acc = 0.25f;  // output (0, 0): only taps (1,1), (1,2), (2,1), (2,2) lie inside
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t ky = 1; ky < 3; ++ky)
            for (std::size_t kx = 1; kx < 3; ++kx) acc = acc + x.data[k * 9 + (ky - 1) * 3 + (kx - 1)] * 0.5f;
    EXPECT_EQ(bits(y->data[0]), bits(acc));
    // The reference must skip the same padding taps.
    EXPECT_TRUE(test::same_bits(reference::conv2d(x, w, &b, {1, 1}, {1, 1}, {1, 1}, 1)->data, y->data));
}

TEST(Conv2d, PaddingOnlyOutputsAreTheBias) {
    const Tensor x = random_tensor({1, 2, 2, 2}, 1);
    const Tensor w = random_tensor({3, 2, 1, 1}, 2);
    const Tensor b = make_tensor({3}, {-0.0f, 1.5f, 2.0f});
    // Padding 2 around a 2 x 2 input with a 1 x 1 kernel gives 6 x 6. The outer two rings read
    // only padding, so they equal the bias.
    auto y = conv2d(x, w, &b, {1, 1}, {2, 2}, {1, 1}, 1);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->shape, (Shape{1, 3, 6, 6}));
    // Output 0 lies in channel 0's padding ring, whose bias is -0, so the sign must survive. Index
    // 36 = 6 * 6 is channel 1's first pixel.
    EXPECT_EQ(bits(y->data[0]), 0x80000000u);
    EXPECT_EQ(y->data[36], 1.5f);
    EXPECT_TRUE(test::same_bits(reference::conv2d(x, w, &b, {1, 1}, {2, 2}, {1, 1}, 1)->data, y->data));
}

TEST(Conv2d, FastPathMatchesOracleOnOddShapes) {
    struct Case {
        Shape x;
        std::uint64_t c_out, kh, kw;
        Pair stride, padding, dilation;
        std::uint64_t groups;
        bool bias;
    };
    const std::vector<Case> cases = {
        {{1, 3, 9, 11}, 5, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1, true},
        {{2, 4, 13, 10}, 20, 3, 3, {2, 2}, {1, 1}, {1, 1}, 1, true},
        {{1, 6, 7, 17}, 18, 1, 1, {1, 1}, {0, 0}, {1, 1}, 1, false},
        {{1, 5, 12, 9}, 9, 3, 3, {1, 1}, {2, 2}, {2, 2}, 1, true},
        {{1, 8, 11, 13}, 40, 3, 3, {1, 2}, {1, 0}, {1, 3}, 2, true},
        {{2, 6, 10, 10}, 6, 3, 3, {1, 1}, {1, 1}, {1, 1}, 6, true},      // depthwise
        {{1, 4, 5, 23}, 17, 2, 4, {3, 1}, {3, 2}, {2, 1}, 1, false},    // padding beyond the kernel
        {{1, 64, 6, 6}, 33, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1, true},     // several depth passes
        {{1, 60, 4, 5}, 5, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1, true},      // the same, narrow lanes
        {{1, 200, 3, 5}, 24, 1, 1, {1, 1}, {0, 0}, {1, 1}, 1, true},    // the same, 1 x 1
        {{1, 2, 40, 30}, 16, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1, true},    // several pixel tiles
        {{1, 3, 1, 1}, 2, 1, 1, {1, 1}, {0, 0}, {1, 1}, 1, true},
        {{1, 3, 4, 4}, 24, 5, 5, {2, 2}, {2, 2}, {1, 1}, 1, false},
        // 32-lane blocks: borders, groups, depth passes, 1 x 1 in blocks of 3.
        {{1, 7, 9, 13}, 64, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1, true},
        {{2, 8, 6, 6}, 64, 3, 3, {1, 1}, {1, 1}, {1, 1}, 2, true},
        {{1, 50, 7, 6}, 96, 3, 3, {2, 1}, {1, 1}, {1, 1}, 1, false},
        {{1, 40, 5, 7}, 32, 1, 1, {1, 1}, {0, 0}, {1, 1}, 1, true},
    };
    for (const Case& c : cases) {
        // The weight's second dimension is the per-group input count, e.g. 8 / 2 = 4 in the
        // grouped case.
        const Tensor x = random_tensor(c.x, c.c_out * 7 + c.kh, true);
        const Tensor w = random_tensor({c.c_out, c.x[1] / c.groups, c.kh, c.kw}, c.c_out + 3, true);
        const Tensor b = random_tensor({c.c_out}, c.c_out + 4);
        const Tensor* bp = c.bias ? &b : nullptr;
        auto want = reference::conv2d(x, w, bp, c.stride, c.padding, c.dilation, c.groups);
        // If the reference rejects a case, its error text is printed.
        ASSERT_TRUE(want) << error_of(want);
        const auto got = run_all_ways(
            [&] { return conv2d(x, w, bp, c.stride, c.padding, c.dilation, c.groups)->data; });
        EXPECT_TRUE(test::same_bits(want->data, got)) << shape_text(c.x) << " c_out " << c.c_out;
    }
}

}  // namespace
}  // namespace velmor
