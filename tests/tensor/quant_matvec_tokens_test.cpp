// Several vectors against one matrix, each weight row group decoded once per
// pass of vectors: every vector's results must have the bits of the scalar
// one-vector product, on one thread and on many, whatever pass a vector
// lands in (passes of 8, 4, 2 and 1, in tasks of several passes) and whether or not its pass reads the
// prepared form of the vectors.
#include <gtest/gtest.h>

#include <vector>

#include "core/parallel.h"
#include "quant_test_util.h"
#include "tensor/kernel_variant.h"
#include "tensor/quant_matvec.h"

namespace velmor {
namespace {

using namespace qtest;

struct TokensCase {
    GgmlType type;
    std::uint64_t in, out, n;
    // Vector index whose first value is too small for the exact scaling, so
    // its pass reads the plain vectors (-1: none).
    int tiny = -1;
};

std::vector<float> scalar_products(const std::vector<float>& xs, const std::vector<std::uint8_t>& w,
                                   const TokensCase& c) {
    ScopedKernelVariant scalar(KernelVariant::Scalar);
    std::vector<float> want;
    for (std::uint64_t t = 0; t < c.n; ++t) {
        const std::span<const float> x(xs.data() + t * c.in, c.in);
        const std::vector<float> r = quant_matvec(x, w, c.type, c.in, c.out);
        want.insert(want.end(), r.begin(), r.end());
    }
    return want;
}

TEST(QuantMatvecTokens, EveryVectorHasTheBitsOfItsOwnScalarProduct) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const std::vector<TokensCase> cases = {
        {ggml::Q8_0, 96, 24, 3},        {ggml::Q8_0, 256, 40, 13, 9}, {ggml::Q8_0, 64, 8, 8},
        {ggml::Q4_K, 256, 16, 8, 3},    {ggml::Q4_K, 512, 45, 11},    {ggml::Q4_K, 256, 8, 2},
        {ggml::Q6_K, 256, 24, 5},       {ggml::Q6_K, 512, 13, 9, 8},  {ggml::Q6_K, 256, 64, 16},
        {ggml::Q4_K, 256, 24, 45, 40}, {ggml::Q8_0, 64, 16, 70},
        {ggml::IQ2_XXS, 512, 24, 5},    {ggml::IQ2_XS, 256, 13, 9},   {ggml::IQ2_S, 256, 16, 11},
        {ggml::IQ3_S, 512, 40, 3},      {ggml::IQ4_NL, 96, 24, 13},   {ggml::IQ4_NL, 256, 40, 2},
        {ggml::Q5_0, 96, 24, 3},        {ggml::Q5_0, 512, 45, 13},    {ggml::Q5_1, 64, 16, 8},
        {ggml::Q5_1, 288, 21, 11},      {ggml::Q5_K, 256, 8, 2},      {ggml::Q5_K, 768, 27, 15},
        {ggml::Q2_K, 256, 16, 8},       {ggml::Q2_K, 512, 35, 7},     {ggml::F16, 64, 16, 9},
        {ggml::F16, 203, 13, 12},       {ggml::BF16, 40, 24, 5},      {ggml::BF16, 517, 9, 16},
    };
    std::mt19937 rng(2101);
    for (const TokensCase& c : cases) {
        const GgmlBlockLayout lay = ggml_block_layout(c.type);
        const auto w = random_blocks(c.type, c.in / lay.elements * c.out, rng);
        auto xs = random_vector(c.in * c.n, rng);
        if (c.tiny >= 0) xs[static_cast<std::size_t>(c.tiny) * c.in] = 1e-35f;
        const std::vector<float> want = scalar_products(xs, w, c);
        ScopedKernelVariant avx2(KernelVariant::Avx2);
        for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
            ScopedThreadLimit limit(threads);
            std::vector<float> got(c.n * c.out, -1.0f);
            ASSERT_TRUE(quant_matvec_tokens(xs, c.n, w, c.type, c.in, c.out, got));
            EXPECT_TRUE(same_bits(got, want)) << "type " << c.type << ", in " << c.in << ", out " << c.out << ", "
                                              << c.n << " vectors, " << threads << " threads";
        }
    }
}

TEST(QuantMatvecTokens, DeclinesWhatItHasNoKernelFor) {
    std::mt19937 rng(2102);
    const auto xs = random_vector(4 * 256, rng);
    std::vector<float> ys(4 * 16, -1.0f);
    const auto q4 = random_blocks(ggml::Q4_K, 16, rng);
    {
        ScopedKernelVariant scalar(KernelVariant::Scalar);
        EXPECT_FALSE(quant_matvec_tokens(xs, 4, q4, ggml::Q4_K, 256, 16, ys));
    }
    for (KernelVariant v : available_kernel_variants()) {
        ScopedKernelVariant kv(v);
        const auto f32 = random_blocks(ggml::F32, 256 * 16, rng);
        EXPECT_FALSE(quant_matvec_tokens(xs, 4, f32, ggml::F32, 256, 16, ys)) << "F32 has no multi-vector kernel";
        EXPECT_FALSE(quant_matvec_tokens(xs, 1, q4, ggml::Q4_K, 256, 16, ys)) << "one vector";
        EXPECT_FALSE(quant_matvec_tokens(xs, 4, q4, ggml::Q4_K, 256, 7, ys)) << "fewer rows than one group";
        auto shortw = q4;
        shortw.pop_back();
        EXPECT_FALSE(quant_matvec_tokens(xs, 4, shortw, ggml::Q4_K, 256, 16, ys)) << "short matrix";
        EXPECT_FALSE(quant_matvec_tokens(std::span<const float>(xs).first(3 * 256 + 1), 4, q4, ggml::Q4_K, 256, 16,
                                         ys))
            << "short vectors";
    }
    for (float y : ys) EXPECT_EQ(y, -1.0f) << "declining computes nothing";
}

}  // namespace
}  // namespace velmor
