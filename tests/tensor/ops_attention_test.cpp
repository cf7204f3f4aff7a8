/*
 * Checks attention, the softmax helper kernels, concat and upsample. Errors and size-overflow
 * checks come first. Results are then compared bit for bit with reference::attention, a scalar
 * loop or hand-built data, under every available kernel variant and under thread limits. Tensors
 * built with large shapes and no data let each overflow check be reached without allocating
 * anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "tensor/ops_attention.h"
#include "tensor/ops_kernel.h"
#include "tensor/ops_layout.h"
#include "tensor/ops_reference.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::bits;
using test::error_of;
using test::make_tensor;
using test::random_tensor;

TEST(Attention, Errors) {
    const Tensor q = random_tensor({1, 8, 4, 16}, 1);
    const Tensor k = random_tensor({1, 8, 7, 16}, 2);
    EXPECT_EQ(error_of(attention(random_tensor({8, 4, 16}, 1), k, random_tensor({1, 8, 6, 16}, 3), false)),
              "attention inputs must all be rank 4");
    EXPECT_EQ(error_of(attention(q, k, random_tensor({1, 8, 6, 16}, 3), false)),
              "attention K/V shapes are incompatible with Q: [1, 8, 4, 16], [1, 8, 7, 16], [1, 8, 6, 16]");
    // The head count is 4 against Q's 8. The message lists Q, K and V in that order.
    EXPECT_EQ(error_of(attention(q, random_tensor({1, 4, 7, 16}, 2), k, false)),
              "attention K/V shapes are incompatible with Q: [1, 8, 4, 16], [1, 4, 7, 16], [1, 8, 7, 16]");
    // The head width is 8 against Q's 16, with matching key counts.
    EXPECT_EQ(error_of(attention(q, random_tensor({1, 8, 7, 8}, 2), random_tensor({1, 8, 7, 8}, 2), false)),
              "attention K/V shapes are incompatible with Q: [1, 8, 4, 16], [1, 8, 7, 8], [1, 8, 7, 8]");
    const Tensor q3 = random_tensor({1, 2, 3, 4}, 1);
    const Tensor k4 = random_tensor({1, 2, 4, 4}, 2);
    // Causal attention needs as many queries as keys. The same 3-query, 4-key call without the
    // mask succeeds.
    EXPECT_EQ(error_of(attention(q3, k4, k4, true)), "causal attention requires equal query and key lengths");
    EXPECT_TRUE(attention(q3, k4, k4, false));
    // Oversized shapes are refused before any value is read.
    const Tensor fake_q{{1ull << 32, 1ull << 32, 2, 1}, {}};
    const Tensor fake_kv{{1ull << 32, 1ull << 32, 1, 1}, {}};
    EXPECT_EQ(error_of(attention(fake_q, fake_kv, fake_kv, false)), "attention row count overflow");
    // Rows are 1·2^32·2^31 = 2^63, which fits. Times the width 2 gives 2^64, so only the output
    // size check fails.
    const Tensor big_q{{1, 1ull << 32, 1ull << 31, 2}, {}};
    const Tensor big_kv{{1, 1ull << 32, 1, 2}, {}};
    EXPECT_EQ(error_of(attention(big_q, big_kv, big_kv, false)), "attention output size overflow");
    // The reference implementation keeps the same causal rule and message.
    EXPECT_EQ(error_of(reference::attention(q3, k4, k4, true)), "causal attention requires equal query and key lengths");
}

// Every key row is the same vector, so all scores in a row are equal and each weight is 1/L.
TEST(Attention, EqualKeysGiveEqualWeights) {
    const std::size_t L = 77, D = 64;
    const Tensor q = random_tensor({1, 8, L, D}, 1);
    std::vector<float> kv(8 * L * D);
    const Tensor krow = random_tensor({D}, 2);
    for (std::size_t r = 0; r < 8 * L; ++r)
        for (std::size_t d = 0; d < D; ++d) kv[r * D + d] = krow.data[d];
    const Tensor k = make_tensor({1, 8, L, D}, kv);
    const Tensor v = random_tensor({1, 8, L, D}, 3);
    auto y = attention(q, k, v, false);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->shape, (Shape{1, 8, L, D}));
    // z adds L ones in turn, which is 77 exactly, and p = 1/77. acc then sums p·v in key order, so
    // the first query row of head 0 must match a plain ordered weighted sum bit for bit.
    float z = 0.0f;
    for (std::size_t j = 0; j < L; ++j) z = z + 1.0f;
    const float p = 1.0f / z;
    for (std::size_t d = 0; d < D; ++d) {
        float acc = 0.0f;
        for (std::size_t j = 0; j < L; ++j) acc = p * v.data[j * D + d] + acc;
        EXPECT_EQ(bits(y->data[d]), bits(acc)) << d;
    }
}

// With the causal mask, query 0 sees only key 0. Its weight is 1, so the output row equals V's row
// 0. Each (batch, head) plane holds 9·5 = 45 values, and there are 2·3 = 6 planes.
TEST(Attention, CausalFirstRowCopiesFirstValue) {
    const Tensor q = random_tensor({2, 3, 9, 5}, 1);
    const Tensor k = random_tensor({2, 3, 9, 5}, 2);
    const Tensor v = random_tensor({2, 3, 9, 5}, 3);
    auto y = attention(q, k, v, true);
    ASSERT_TRUE(y);
    for (std::size_t bh = 0; bh < 6; ++bh)
        for (std::size_t d = 0; d < 5; ++d) EXPECT_EQ(bits(y->data[bh * 45 + d]), bits(v.data[bh * 45 + d]));
}

TEST(Attention, FastPathMatchesOracle) {
    struct Case {
        std::uint64_t b, h, lq, lk, d;
        bool causal;
    };
    const std::vector<Case> cases = {
        {1, 2, 13, 13, 40, true}, {1, 1, 1, 1, 1, false},  {2, 3, 17, 5, 7, false}, {1, 2, 33, 77, 40, false},
        {1, 1, 20, 20, 64, true}, {1, 2, 7, 19, 16, false}, {1, 1, 6, 6, 9, true},  {1, 1, 50, 50, 24, true},
        // Several runs of keys and of key blocks per call, with causal rows
        // that end inside and past a run.
        {1, 1, 300, 300, 40, true}, {1, 2, 30, 700, 24, false}, {1, 1, 27, 530, 8, false},
    };
    // Each case runs under every variant, once limited to one thread and once with the default,
    // and must match the reference bit for bit.
    for (const Case& c : cases) {
        const Tensor q = random_tensor({c.b, c.h, c.lq, c.d}, c.lq * 3 + 1, true);
        const Tensor k = random_tensor({c.b, c.h, c.lk, c.d}, c.lk * 5 + 2, true);
        const Tensor v = random_tensor({c.b, c.h, c.lk, c.d}, c.d + 3, true);
        auto want = reference::attention(q, k, v, c.causal);
        ASSERT_TRUE(want);
        for (KernelVariant variant : available_kernel_variants()) {
            ScopedKernelVariant scoped(variant);
            std::vector<float> one;
            {
                ScopedThreadLimit limit(1);
                one = attention(q, k, v, c.causal)->data;
            }
            EXPECT_TRUE(test::same_bits(want->data, one)) << c.lq << "x" << c.lk << "x" << c.d;
            EXPECT_TRUE(test::same_bits(want->data, attention(q, k, v, c.causal)->data));
        }
    }
}

// Compares special-value inputs with the reference through same_bits_or_nan. k2 has ordinary keys
// but the same NaN query row, so the NaN row is checked with and without the extreme keys.
TEST(Attention, SpecialValuesFollowTheDefinition) {
    // Row 0 of the queries is NaN (every score NaN, so the maximum stays -inf);
    // key 3 is huge (infinite scores); key 5 holds a NaN.
    Tensor q = random_tensor({1, 1, 7, 9}, 1);
    Tensor k = random_tensor({1, 1, 20, 9}, 2);
    const Tensor v = random_tensor({1, 1, 20, 9}, 3);
    for (std::size_t d = 0; d < 9; ++d) {
        q.data[d] = std::numeric_limits<float>::quiet_NaN();
        // 3e38 times the query values gives dot products past the float maximum, hence infinite
        // scores.
        k.data[3 * 9 + d] = 3e38f;
    }
    k.data[5 * 9 + 2] = std::numeric_limits<float>::quiet_NaN();
    const Tensor k2 = random_tensor({1, 1, 20, 9}, 4);
    for (const Tensor* kk : {static_cast<const Tensor*>(&k), &k2}) {
        auto want = reference::attention(q, *kk, v, false);
        for (KernelVariant variant : available_kernel_variants()) {
            ScopedKernelVariant scoped(variant);
            EXPECT_TRUE(test::same_bits_or_nan(want->data, attention(q, *kk, v, false)->data));
        }
    }
}

// Compares max_skipping_nan under the scalar variant with the default one. The rows include an
// empty row, all-NaN rows and NaNs mixed among numbers.
TEST(SoftmaxHelpers, MaximumSkipsNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::vector<float>> rows = {
        {}, {nan}, {-inf, -inf}, {nan, 1, 2, nan, 3, -4, nan, 0, 1, 2.5f, nan},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, nan, 16, -1},
    };
    // The all-NaN rows run from length 1 to 20. The 20-long row ends in -7, so its only number is
    // the last element.
    for (std::size_t i = 0; i < 20; ++i) rows.push_back(std::vector<float>(i + 1, nan));
    rows.back().back() = -7.0f;
    for (const auto& row : rows) {
        float scalar, vec;
        {
            ScopedKernelVariant scoped(KernelVariant::Scalar);
            scalar = kernel::max_skipping_nan(row.data(), row.size());
        }
        vec = kernel::max_skipping_nan(row.data(), row.size());
        EXPECT_EQ(bits(scalar), bits(vec)) << row.size();
    }
    // Skipping the NaNs, the largest value in rows[3] is 3.
    EXPECT_EQ(kernel::max_skipping_nan(rows[3].data(), rows[3].size()), 3.0f);
    // With only a NaN, no value replaces the starting -inf.
    EXPECT_EQ(kernel::max_skipping_nan(rows[1].data(), 1), -inf);
}

// exp_shifted_in_place must equal std::exp(v - shift) per element under every variant. Values are
// scaled by 40 to reach large exponents. The odd values land at indices 3, 74, …, 500, all inside
// the 613.
TEST(SoftmaxHelpers, ExponentialsAndRowSumsMatchScalarBuild) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = test::random_tensor({613}, 9).data;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] *= 40.0f;
    const float odd[] = {nan, inf, -inf, 0.0f, -0.0f, 200.0f, -200.0f, 1e-30f};
    for (std::size_t i = 0; i < 8; ++i) values[i * 71 + 3] = odd[i];
    // Row lengths below, at and past multiples of 8, a few shifts.
    for (std::size_t n : {0, 1, 7, 8, 9, 31, 77, 613}) {
        // The infinite and NaN shifts give non-finite differences for every element.
        for (float shift : {0.0f, 3.5f, -17.25f, inf, nan}) {
            std::vector<float> want(values.begin(), values.begin() + n);
            for (float& v : want) v = std::exp(v - shift);
            for (KernelVariant variant : available_kernel_variants()) {
                ScopedKernelVariant scoped(variant);
                std::vector<float> got(values.begin(), values.begin() + n);
                kernel::exp_shifted_in_place(got.data(), n, shift);
                EXPECT_TRUE(test::same_bits(want, got)) << n << " " << shift;
            }
        }
    }
    // Up to 13 rows of up to 37 values each, continued from given sums.
    for (std::size_t count : {1, 4, 8, 9, 12, 13}) {
        for (std::size_t n : {0, 5, 8, 16, 37}) {
            std::vector<const float*> rows;
            std::vector<float> start;
            for (std::size_t r = 0; r < count; ++r) {
                rows.push_back(values.data() + r * 41);
                start.push_back(r % 3 == 0 ? -0.0f : static_cast<float>(r) * 0.1f);
            }
            std::vector<float> want = start;
            for (std::size_t r = 0; r < count; ++r)
                for (std::size_t j = 0; j < n; ++j) want[r] = want[r] + rows[r][j];
            for (KernelVariant variant : available_kernel_variants()) {
                ScopedKernelVariant scoped(variant);
                std::vector<float> got = start;
                kernel::add_rows_in_order(rows.data(), count, n, got.data());
                EXPECT_TRUE(test::same_bits(want, got)) << count << " rows of " << n;
            }
        }
    }
}

TEST(Concat, Errors) {
    EXPECT_EQ(error_of(concat(std::vector<Tensor>{})), "concat requires at least one tensor");
    const Tensor a = random_tensor({1, 4, 8, 8}, 1);
    EXPECT_EQ(error_of(concat(std::vector<Tensor>{random_tensor({4, 8, 8}, 1), a})),
              "expected rank-4 NCHW tensor, got [4, 8, 8]");
    EXPECT_EQ(error_of(concat(std::vector<Tensor>{a, random_tensor({1, 4, 8, 16}, 2)})),
              "concat N/H/W mismatch: [1, 4, 8, 8] vs [1, 4, 8, 16]");
    EXPECT_EQ(error_of(concat(std::vector<Tensor>{a, random_tensor({1, 4, 8}, 2)})),
              "expected rank-4 NCHW tensor, got [1, 4, 8]");
    // One channel plus 2^64-1 channels wraps past 64 bits.
    const Tensor huge_c{{1, ~0ull, 1, 1}, {}};
    const Tensor one_c{{1, 1, 1, 1}, {0}};
    EXPECT_EQ(error_of(concat(std::vector<const Tensor*>{&one_c, &huge_c})), "concat channel count overflow");
    // H·W = 2^32·2^32 = 2^64 overflows the plane size.
    const Tensor wide{{1, 1, 1ull << 32, 1ull << 32}, {}};
    EXPECT_EQ(error_of(concat(std::vector<const Tensor*>{&wide})), "concat plane size overflow");
    // Each item is 2^31 values, but N·C = 2^33·2^31 = 2^64 overflows the total.
    const Tensor many{{1ull << 33, 1ull << 31, 1, 1}, {}};
    EXPECT_EQ(error_of(concat(std::vector<const Tensor*>{&many})), "concat output size overflow");
}

// Concat joins along channels per batch item: item 0's 320 channels of a, then its 640 of b, then
// item 1 the same way. Here pa = 320·64 and pb = 640·64 values per item.
TEST(Concat, BatchItemsInterleaveTensors) {
    const Tensor a = random_tensor({2, 320, 8, 8}, 1);
    const Tensor b = random_tensor({2, 640, 8, 8}, 2);
    auto c = concat(std::vector<const Tensor*>{&a, &b});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->shape, (Shape{2, 960, 8, 8}));
    const std::size_t pa = 320 * 64, pb = 640 * 64;
    std::vector<float> want;
    for (std::size_t n = 0; n < 2; ++n) {
        want.insert(want.end(), a.data.begin() + n * pa, a.data.begin() + (n + 1) * pa);
        want.insert(want.end(), b.data.begin() + n * pb, b.data.begin() + (n + 1) * pb);
    }
    EXPECT_TRUE(test::same_bits(want, c->data));
    // A single input comes back unchanged.
    auto single = concat(std::vector<const Tensor*>{&a});
    EXPECT_EQ(single->shape, a.shape);
    EXPECT_TRUE(test::same_bits(a.data, single->data));
}

// Checks that the errors come in this order: rank, zero scale, height, width, plane.
TEST(Upsample, ErrorsInOrder) {
    const Tensor x = random_tensor({1, 1, 2, 2}, 1);
    EXPECT_EQ(error_of(upsample(random_tensor({1, 2, 2}, 1), {2, 2})), "expected rank-4 NCHW tensor, got [1, 2, 2]");
    EXPECT_EQ(error_of(upsample(x, {2, 0})), "upsample scale must be non-zero");
    EXPECT_EQ(error_of(upsample(x, {0, 2})), "upsample scale must be non-zero");
    // 2·2^63 = 2^64 overflows the height. The next line does the same for the width.
    EXPECT_EQ(error_of(upsample(x, {1ull << 63, 1})), "upsample height overflow");
    EXPECT_EQ(error_of(upsample(x, {1, 1ull << 63})), "upsample width overflow");
    // 2^33·2^33 overflows the output plane.
    EXPECT_EQ(error_of(upsample(x, {1ull << 32, 1ull << 32})), "upsample output plane overflow");
    // The input plane is never larger than the output plane, so its own
    // overflow check is reached only through the output plane's.
    const Tensor wide{{1, 1, 1ull << 32, 1ull << 32}, {}};
    EXPECT_EQ(error_of(upsample(wide, {1, 1})), "upsample output plane overflow");
    // The output plane is 4, and N·C·4 = 2^40·2^22·4 = 2^64 overflows the total.
    const Tensor many{{1ull << 40, 1ull << 22, 2, 2}, {}};
    EXPECT_EQ(error_of(upsample(many, {1, 1})), "upsample output size overflow");
}

// Each output pixel (oy, ox) copies input (oy/sy, ox/sx). The scale pair is {height, width}, so
// {3, 2} turns 5×7 into 15×14.
TEST(Upsample, CopiesBlocks) {
    const Tensor x = make_tensor({1, 1, 2, 2}, {1, 2, 3, 4});
    auto y = upsample(x, {2, 2});
    ASSERT_TRUE(y);
    EXPECT_EQ(y->shape, (Shape{1, 1, 4, 4}));
    EXPECT_EQ(y->data, (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    const Tensor r = random_tensor({2, 3, 5, 7}, 4);
    EXPECT_TRUE(test::same_bits(upsample(r, {1, 1})->data, r.data));
    auto y2 = upsample(r, {3, 2});
    ASSERT_TRUE(y2);
    EXPECT_EQ(y2->shape, (Shape{2, 3, 15, 14}));
    for (std::size_t pl = 0; pl < 6; ++pl)
        for (std::size_t oy = 0; oy < 15; ++oy)
            for (std::size_t ox = 0; ox < 14; ++ox)
                ASSERT_EQ(bits(y2->data[(pl * 15 + oy) * 14 + ox]), bits(r.data[(pl * 5 + oy / 3) * 7 + ox / 2]));
}

}  // namespace
}  // namespace velmor
