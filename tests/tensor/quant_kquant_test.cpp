// The vector kernels of Q5_0, Q5_1, Q5_K, Q2_K, F16 and BF16 weights where
// their decoding meets special values: f16 block scales that are infinities,
// NaNs (quiet and signalling) or subnormal, F16 weights that are signalling
// NaNs (which the hardware conversion would quiet), vectors whose sums are not
// finite, and rows that straddle blocks. Every product (one vector, several
// vectors, activation rows) and the row decoder of the matrix product must
// give the baseline build's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/parallel.h"
#include "quant_test_util.h"
#include "tensor/dequant.h"
#include "tensor/kernel_variant.h"
#include "tensor/quant_matmul.h"
#include "tensor/quant_matvec.h"
#include "tensor/type_traits.h"

namespace velmor {
namespace {

using namespace qtest;

// Each vector's one-vector product, in the baseline build.
std::vector<float> scalar_products(const std::vector<float>& xs, std::size_t n, const std::vector<std::uint8_t>& w,
                                   GgmlType t, std::size_t in, std::size_t out) {
    ScopedKernelVariant scalar(KernelVariant::Scalar);
    std::vector<float> want;
    for (std::size_t v = 0; v < n; ++v) {
        const auto r = quant_matvec(std::span<const float>(xs).subspan(v * in, in), w, t, in, out);
        want.insert(want.end(), r.begin(), r.end());
    }
    return want;
}

// The row decoders (baseline and AVX2) of the whole matrix.
std::vector<float> decode_rows(const TypeTraits& traits, bool avx2, const std::vector<std::uint8_t>& w) {
    const GgmlBlockLayout lay = ggml_block_layout(traits.type);
    const std::size_t blocks = w.size() / lay.bytes;
    std::vector<float> y(blocks * lay.elements);
    (avx2 ? traits.avx2_decode : traits.decode)(w.data(), blocks, y.data());
    return y;
}

using Compare = ::testing::AssertionResult (*)(const std::vector<float>&, const std::vector<float>&);

// Every product of the AVX2 build against the baseline build: one vector on
// one thread and on all, four vectors at once, three activation rows, and the
// row decoder.
void expect_every_product_agrees(const std::vector<std::uint8_t>& w, GgmlType t, std::size_t in, std::size_t out,
                                 const std::vector<float>& xs, Compare same, const std::string& what) {
    const std::size_t n = 4;
    const std::span<const float> x(xs.data(), in);
    std::vector<float> base, base_rows;
    {
        ScopedKernelVariant scalar(KernelVariant::Scalar);
        base = quant_matvec(x, w, t, in, out);
        base_rows = quant_matmul(std::span<const float>(xs).first(3 * in), w, t, in, out, 3);
    }
    ScopedKernelVariant avx2(KernelVariant::Avx2);
    {
        ScopedThreadLimit one(1);
        EXPECT_TRUE(same(quant_matvec(x, w, t, in, out), base)) << what << ": one vector, one thread";
    }
    EXPECT_TRUE(same(quant_matvec(x, w, t, in, out), base)) << what << ": one vector";
    std::vector<float> got(n * out);
    ASSERT_TRUE(quant_matvec_tokens(std::span<const float>(xs).first(n * in), n, w, t, in, out, got)) << what;
    EXPECT_TRUE(same(got, scalar_products(xs, n, w, t, in, out))) << what << ": four vectors";
    EXPECT_TRUE(same(quant_matmul(std::span<const float>(xs).first(3 * in), w, t, in, out, 3), base_rows))
        << what << ": activation rows";
    const TypeTraits& traits = type_traits(t);
    ASSERT_NE(traits.avx2_decode, nullptr) << what;
    EXPECT_TRUE(same_bits(decode_rows(traits, true, w), decode_rows(traits, false, w))) << what << ": row decoder";
}

TEST(KquantKernels, SpecialBlockScalesGiveTheBaselineBitsInEveryProduct) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    // +inf, -inf, quiet NaN, signalling NaNs (with and without a sign and
    // payload), subnormals, -0 and the largest half.
    const std::uint16_t specials[] = {0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFD55, 0x0001, 0x83FF, 0x8000, 0x7BFF};
    std::mt19937 rng(2601);
    for (GgmlType t : {ggml::Q5_0, ggml::Q5_1, ggml::Q5_K, ggml::Q2_K}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = 512, out = 24, per_row = in / lay.elements;
        for (std::size_t field : half_fields(t))
            for (std::uint16_t h : specials) {
                auto w = random_blocks(t, per_row * out, rng);
                // One block in a row of the first 8-row group, one in the
                // second and one in the third.
                for (std::size_t b : {3 * per_row, 9 * per_row + per_row - 1, 20 * per_row + per_row / 2})
                    std::memcpy(w.data() + b * lay.bytes + field, &h, 2);
                const auto xs = random_vector(4 * in, rng);
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", h);
                const std::string what =
                    "type " + std::to_string(t) + ", field " + std::to_string(field) + ", half 0x" + hex;
                expect_every_product_agrees(w, t, in, out, xs, same_bits_nan_equal, what);
            }
    }
}

// Infinite, NaN (quiet and signalling) and subnormal weights, also in the
// tail elements past the last 8-element tile: every product has the baseline
// build's bits, and the row decoder keeps every payload (the hardware F16
// conversion would quiet a signalling NaN). One special per row, so the NaN
// that survives is never a matter of operand order.
TEST(HalfKernels, SpecialWeightsKeepTheSoftwareConversion) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    const std::uint16_t f16_specials[] = {0x7C01, 0xFD55, 0x7E00, 0x7C00, 0xFC00, 0x7DFF, 0x0001};
    const std::uint16_t bf16_specials[] = {0x7F81, 0xFFA5, 0x7FC0, 0x7F80, 0xFF80, 0x0001};
    std::mt19937 rng(2602);
    for (GgmlType t : {ggml::F16, ggml::BF16}) {
        const bool f16 = t == ggml::F16;
        const std::size_t in = 70, out = 19;  // 8 tiles and 6 tail elements per row
        auto w = random_blocks(t, in * out, rng);
        const std::size_t count = f16 ? std::size(f16_specials) : std::size(bf16_specials);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t h = f16 ? f16_specials[i] : bf16_specials[i];
            // Rows 0, 2, 4, ...; positions in the first tile, inside and in the tail.
            const std::size_t row = 2 * i, k = (i * 29 + 3) % in;
            std::memcpy(w.data() + 2 * (row * in + k), &h, 2);
        }
        const auto xs = random_vector(4 * in, rng);
        expect_every_product_agrees(w, t, in, out, xs, same_bits, f16 ? "F16" : "BF16");
        // The decoded values themselves keep every payload.
        const auto decoded = decode_rows(type_traits(t), true, w);
        const auto want = dequantize(w, t, in * out);
        EXPECT_TRUE(same_bits(decoded, want)) << (f16 ? "F16" : "BF16") << " decoder";
    }
}

// Vectors holding infinities and values near the top of the range: sums that
// are infinite or NaN keep the baseline build's bits.
TEST(HalfKernels, SumsThatAreNotFiniteKeepTheBaselineBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2603);
    const float inf = std::numeric_limits<float>::infinity();
    for (GgmlType t : {ggml::F16, ggml::BF16}) {
        const std::size_t in = 96, out = 24;
        const auto w = random_blocks(t, in * out, rng);
        auto xs = random_vector(4 * in, rng);
        xs[5] = inf;             // first vector: every row infinite or NaN
        xs[in + 40] = -inf;      // second vector
        xs[3 * in + 95] = 3e38f; // fourth: sums that may overflow
        expect_every_product_agrees(w, t, in, out, xs, same_bits_nan_equal, t == ggml::F16 ? "F16" : "BF16");
    }
}

// Generic rows whose length is not a whole number of blocks are slices of
// the whole matrix's decode; the vector kernels work on whole-block rows only.
TEST(KquantKernels, RowsStraddlingBlocksAreSlicesOfTheWholeDecode) {
    std::mt19937 rng(2604);
    for (GgmlType t : {ggml::Q5_0, ggml::Q5_K, ggml::Q2_K}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = lay.elements * 3 / 2, out = 10;  // 15 blocks
        const auto w = random_blocks(t, in * out / lay.elements, rng);
        const auto x = random_vector(in, rng);
        const std::vector<float> all = dequantize(w, t, in * out);
        for (KernelVariant v : available_kernel_variants()) {
            ScopedKernelVariant scoped(v);
            const auto res = quant_matvec(x, w, t, in, out);
            for (std::size_t r = 0; r < out; ++r) {
                float acc = -0.0f;
                for (std::size_t k = 0; k < in; ++k) acc = acc + all[r * in + k] * x[k];
                EXPECT_EQ(bits(res[r]), bits(acc)) << "type " << t << " row " << r;
            }
        }
    }
}

}  // namespace
}  // namespace velmor
