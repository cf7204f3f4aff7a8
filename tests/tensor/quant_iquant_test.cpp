// The i-quant kernels (IQ2_XXS, IQ2_XS, IQ2_S, IQ3_S, IQ4_NL) of the AVX2
// build against the scalar build, bit for bit: the one-vector product, the
// several-vector product, the batched product and the block decoders, over
// blocks that walk every grid index and sign pattern, block scales that are
// NaN, infinite, subnormal or zero, vectors shorter than the rows, and row
// counts around the kernels' groups, at one thread and at many.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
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

const std::vector<GgmlType>& grid_types() {
    static const std::vector<GgmlType> t = {ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S};
    return t;
}

const std::vector<GgmlType>& iquant_types() {
    static const std::vector<GgmlType> t = {ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S, ggml::IQ4_NL};
    return t;
}

std::string name(GgmlType t) { return "type " + std::to_string(t); }

void put_u16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void put_u32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// `blocks` blocks of a grid type in which group n of the whole run (n counts
// groups across blocks) uses, for every run or index position i of the group,
// grid index (n + 37 i) mod entries and sign pattern (3n + 5i) mod patterns,
// so that every index and every pattern appears at every position once there
// are as many groups as entries; scales cycle through all sixteen values.
std::vector<std::uint8_t> grid_walk(GgmlType t, std::size_t blocks, std::mt19937& rng) {
    std::vector<std::uint8_t> w = random_blocks(t, blocks, rng);  // random d in each block
    const std::size_t bytes = ggml_block_layout(t).bytes;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t o = b * bytes;
        for (std::size_t g = 0; g < 8; ++g) {
            const std::size_t n = 8 * b + g;
            const auto index = [&](std::size_t i, std::size_t entries) { return (n + 37 * i) % entries; };
            const auto pattern = [&](std::size_t i, std::size_t patterns) { return (3 * n + 5 * i) % patterns; };
            const std::uint32_t sc = static_cast<std::uint32_t>(n % 16), sc2 = static_cast<std::uint32_t>((n / 16 + 7) % 16);
            switch (t) {
                case ggml::IQ2_XXS: {
                    std::uint32_t wbits = sc << 28;
                    for (std::size_t l = 0; l < 4; ++l) {
                        w[o + 2 + 8 * g + l] = static_cast<std::uint8_t>(index(l, 256));
                        wbits |= static_cast<std::uint32_t>(pattern(l, 128)) << (7 * l);
                    }
                    put_u32(w, o + 6 + 8 * g, wbits);
                    break;
                }
                case ggml::IQ2_XS:
                    for (std::size_t l = 0; l < 4; ++l)
                        put_u16(w, o + 2 + 2 * (4 * g + l),
                                static_cast<std::uint16_t>(index(l, 512) | pattern(l, 128) << 9));
                    w[o + 66 + g] = static_cast<std::uint8_t>(sc | sc2 << 4);
                    break;
                case ggml::IQ2_S: {
                    std::uint8_t qh = 0;
                    for (std::size_t l = 0; l < 4; ++l) {
                        const std::size_t i = index(l, 1024);
                        w[o + 2 + 4 * g + l] = static_cast<std::uint8_t>(i & 255);
                        qh = static_cast<std::uint8_t>(qh | (i >> 8) << (2 * l));
                        w[o + 34 + 4 * g + l] = static_cast<std::uint8_t>(pattern(l, 256));
                    }
                    w[o + 66 + g] = qh;
                    w[o + 74 + g] = static_cast<std::uint8_t>(sc | sc2 << 4);
                    break;
                }
                case ggml::IQ3_S: {
                    std::uint8_t qh = 0;
                    for (std::size_t i = 0; i < 8; ++i) {
                        const std::size_t idx = index(i, 512);
                        w[o + 2 + 8 * g + i] = static_cast<std::uint8_t>(idx & 255);
                        qh = static_cast<std::uint8_t>(qh | (idx >> 8) << i);
                    }
                    w[o + 66 + g] = qh;
                    for (std::size_t l = 0; l < 4; ++l) w[o + 74 + 4 * g + l] = static_cast<std::uint8_t>(pattern(l, 256));
                    std::uint8_t& s = w[o + 106 + g / 2];
                    s = static_cast<std::uint8_t>(g % 2 == 0 ? (s & 0xF0) | sc : (s & 0x0F) | sc << 4);
                    break;
                }
                default: ADD_FAILURE() << "not a grid type: " << t;
            }
        }
    }
    return w;
}

std::vector<float> product(KernelVariant v, std::span<const float> x, const std::vector<std::uint8_t>& w, GgmlType t,
                           std::size_t in, std::size_t out) {
    ScopedKernelVariant scoped(v);
    return quant_matvec(x, w, t, in, out);
}

// The AVX2 build's product at one thread and at many against the scalar one.
void expect_products_agree(std::span<const float> x, const std::vector<std::uint8_t>& w, GgmlType t, std::size_t in,
                           std::size_t out, const std::string& what, bool nan_equal = false) {
    const std::vector<float> want = product(KernelVariant::Scalar, x, w, t, in, out);
    for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
        ScopedThreadLimit limit(threads);
        const std::vector<float> got = product(KernelVariant::Avx2, x, w, t, in, out);
        EXPECT_TRUE(nan_equal ? same_bits_nan_equal(got, want) : same_bits(got, want))
            << what << ", " << name(t) << ", in " << in << ", out " << out << ", " << threads << " threads";
    }
}

TEST(IQuantKernels, EveryGridIndexAndSignPatternKeepsTheDecodersBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2601);
    for (GgmlType t : grid_types()) {
        // 1024 groups: every index of the largest grid at every position.
        const std::size_t in = 8 * 256, out = 16;
        const auto w = grid_walk(t, in / 256 * out, rng);
        const auto x = random_vector(in, rng);
        expect_products_agree(x, w, t, in, out, "grid walk");

        const TypeTraits& traits = type_traits(t);
        std::vector<float> scalar(in * out), vec(in * out);
        traits.decode(w.data(), in / 256 * out, scalar.data());
        traits.avx2_decode(w.data(), in / 256 * out, vec.data());
        EXPECT_TRUE(same_bits(vec, scalar)) << "block decoder, " << name(t);

        const auto xs = random_vector(in * 5, rng);
        std::vector<float> many(5 * out);
        ASSERT_TRUE(quant_matvec_tokens(xs, 5, w, t, in, out, many)) << name(t);
        for (std::size_t v = 0; v < 5; ++v) {
            const auto one = product(KernelVariant::Scalar, std::span<const float>(xs).subspan(v * in, in), w, t, in, out);
            EXPECT_TRUE(same_bits(std::vector<float>(many.begin() + v * out, many.begin() + (v + 1) * out), one))
                << "several vectors, vector " << v << ", " << name(t);
        }
    }
}

// Row counts below, at and around the kernels' groups (8 rows for the grid
// types, 8 and 32 for IQ4_NL), rows of one block and of many.
TEST(IQuantKernels, RowCountsAroundTheGroupsKeepTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2602);
    for (GgmlType t : iquant_types())
        for (std::size_t in : {256u, 12 * 256u})
            for (std::size_t out : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 63u, 65u}) {
                const auto w = random_blocks(t, in / ggml_block_layout(t).elements * out, rng);
                const auto x = random_vector(in, rng);
                expect_products_agree(x, w, t, in, out, "rows");
            }
}

// Block scales d that are special halves, in some rows of a group and some
// blocks of a row: NaN (quiet, signalling, negative) blocks take the
// decoder's values; infinities, subnormals and zeros the kernels' own path.
TEST(IQuantKernels, SpecialBlockScalesKeepTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    struct Special {
        const char* what;
        std::vector<std::uint16_t> halves;
        bool nan;
    };
    const Special specials[] = {
        {"infinities", {0x7C00, 0xFC00}, false},
        {"subnormals", {0x0001, 0x83FF, 0x0200}, false},
        {"zeros", {0x0000, 0x8000}, false},
        {"largest finite", {0x7BFF, 0xFBFF}, false},
        {"NaNs", {0x7E00, 0x7C01, 0xFE00, 0xFC01}, true},
    };
    std::mt19937 rng(2603);
    for (GgmlType t : iquant_types())
        for (const Special& s : specials) {
            const GgmlBlockLayout lay = ggml_block_layout(t);
            const std::size_t in = 4 * 256, out = 40;
            auto w = random_blocks(t, in / lay.elements * out, rng);
            const std::size_t blocks = w.size() / lay.bytes;
            for (std::size_t i = 0; i < 2 * s.halves.size(); ++i)
                put_u16(w, (i * 53 + 11) % blocks * lay.bytes, s.halves[i % s.halves.size()]);
            const auto x = random_vector(in, rng);
            expect_products_agree(x, w, t, in, out, s.what, s.nan);
            if (s.nan) {
                std::size_t nans = 0;
                for (float f : product(KernelVariant::Scalar, x, w, t, in, out)) nans += std::isnan(f);
                EXPECT_GT(nans, 0u) << name(t);
            }
            // The decoders give exactly the decoder's values, NaN payloads included.
            std::vector<float> scalar(blocks * lay.elements), vec(blocks * lay.elements);
            type_traits(t).decode(w.data(), blocks, scalar.data());
            type_traits(t).avx2_decode(w.data(), blocks, vec.data());
            EXPECT_TRUE(same_bits(vec, scalar)) << "block decoder, " << s.what << ", " << name(t);
        }
}

// A NaN block scale whose block negates every value: each NaN term of a row
// is the same NaN (the decoder's negation flips d's sign bit), so even the
// NaN results have fixed bits, and a kernel that formed −G × NaN (keeping
// d's sign) would show.
TEST(IQuantKernels, NanScaleUnderNegatedValuesKeepsTheDecodersSign) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2610);
    for (GgmlType t : grid_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = 2 * 256, out = 16;
        auto w = random_blocks(t, in / 256 * out, rng);
        const std::size_t nan_block = 2 * 5 + 1;  // row 5, block 1
        const std::size_t o = nan_block * lay.bytes;
        for (std::uint16_t h : {std::uint16_t{0x7E00}, std::uint16_t{0x7C01}}) {
            put_u16(w, o, h);
            for (int g = 0; g < 8; ++g) switch (t) {
                    case ggml::IQ2_XXS: put_u32(w, o + 6 + 8 * g, (w[o + 9 + 8 * g] & 0xF0u) << 24 | 0x0FFFFFFFu); break;
                    case ggml::IQ2_XS:
                        for (int l = 0; l < 4; ++l) w[o + 3 + 2 * (4 * g + l)] |= 0xFE;
                        break;
                    case ggml::IQ2_S: put_u32(w, o + 34 + 4 * g, 0xFFFFFFFFu); break;
                    case ggml::IQ3_S: put_u32(w, o + 74 + 4 * g, 0xFFFFFFFFu); break;
                    default: break;
                }
            const std::vector<float> y = dequantize(std::span<const std::uint8_t>(w).subspan(o, lay.bytes), t, 256);
            for (float v : y) ASSERT_TRUE(std::isnan(v) && std::signbit(v) != ((h & 0x8000) != 0)) << name(t);
            expect_products_agree(random_vector(in, rng), w, t, in, out, "negated NaN block");
        }
    }
}

// Vectors with values at the edges of the f32 range (overflowing products,
// subnormals, infinities, NaN), scattered over rows of several blocks.
TEST(IQuantKernels, ExtremeVectorValuesKeepTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<float> values;
        bool nan;
    };
    const Case cases[] = {
        {"huge", {3e38f, -3e38f, 1e38f, -2e37f}, false},
        {"subnormal", {1e-40f, -1e-45f, std::ldexp(1.0f, -126), -0.0f}, false},
        {"inf and NaN", {inf, -inf, std::numeric_limits<float>::quiet_NaN()}, true},
    };
    std::mt19937 rng(2604);
    for (GgmlType t : iquant_types())
        for (const Case& c : cases) {
            const std::size_t in = 3 * 256, out = 24;
            const auto w = random_blocks(t, in / ggml_block_layout(t).elements * out, rng);
            auto x = random_vector(in, rng);
            if (std::string(c.what) == "subnormal")
                for (float& f : x) f = std::ldexp(f, -120);
            for (std::size_t i = 0; i < 2 * c.values.size(); ++i) x[(i * 97 + 5) % in] = c.values[i % c.values.size()];
            expect_products_agree(x, w, t, in, out, c.what, c.nan);
        }
}

// The generic path dots only the vector's length: vectors that end before
// the first block, inside a block, at a block's end, and none at all.
TEST(IQuantKernels, ShortVectorsDotOnlyTheirLength) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2605);
    for (GgmlType t : grid_types()) {
        const std::size_t in = 3 * 256, out = 17;
        auto w = random_blocks(t, in / 256 * out, rng);
        put_u16(w, 4 * ggml_block_layout(t).bytes, 0x7E00);  // a NaN block the vector may or may not reach
        for (std::size_t len : {0u, 1u, 5u, 255u, 256u, 300u, 512u, 767u})
            expect_products_agree(random_vector(len, rng), w, t, in, out, "length " + std::to_string(len), true);
    }
}

// Rows that are not whole blocks are slices of the whole-matrix decode in
// both builds.
TEST(IQuantKernels, RowsThatStraddleBlocksAreSlicesOfTheMatrixDecode) {
    std::mt19937 rng(2606);
    for (GgmlType t : grid_types()) {
        const std::size_t in = 384, out = 4;  // six blocks
        const auto w = random_blocks(t, 6, rng);
        const auto x = random_vector(in, rng);
        const std::vector<float> all = dequantize(w, t, in * out);
        for (KernelVariant v : available_kernel_variants()) {
            const auto got = product(v, x, w, t, in, out);
            for (std::size_t r = 0; r < out; ++r) {
                float acc = -0.0f;
                for (std::size_t k = 0; k < in; ++k) acc = acc + all[r * in + k] * x[k];
                EXPECT_EQ(bits(got[r]), bits(acc)) << name(t) << " row " << r << " variant " << static_cast<int>(v);
            }
        }
    }
}

// Several vectors: every vector's results have the bits of its own
// one-vector product, whatever pass it lands in, also with a NaN block among
// the rows (there NaN payloads aside: where two NaNs meet in a sum, which one
// survives depends on operand order, which the compiler may swap).
TEST(IQuantKernels, SeveralVectorsHaveTheirOwnProductsBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2607);
    for (GgmlType t : iquant_types())
        for (std::size_t n : {2u, 3u, 8u, 13u})
            for (std::size_t out : {8u, 13u, 40u}) {
                const GgmlBlockLayout lay = ggml_block_layout(t);
                const std::size_t in = 2 * 256;
                auto w = random_blocks(t, in / lay.elements * out, rng);
                const bool nan = n == 13;
                if (nan) put_u16(w, 5 * lay.bytes, 0x7C01);
                const auto xs = random_vector(in * n, rng);
                for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
                    ScopedThreadLimit limit(threads);
                    std::vector<float> many(n * out, -1.0f);
                    ASSERT_TRUE(quant_matvec_tokens(xs, n, w, t, in, out, many)) << name(t);
                    for (std::size_t v = 0; v < n; ++v) {
                        const auto x = std::span<const float>(xs).subspan(v * in, in);
                        const std::vector<float> got(many.begin() + v * out, many.begin() + (v + 1) * out);
                        const auto want = product(KernelVariant::Scalar, x, w, t, in, out);
                        EXPECT_TRUE(nan ? same_bits_nan_equal(got, want) : same_bits(got, want))
                            << name(t) << ", " << n << " vectors, out " << out << ", vector " << v;
                    }
                }
            }
}

// Several products of one vector in one region: each has the bits of its
// own product.
TEST(IQuantKernels, FusedProductsHaveTheirOwnBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2608);
    const std::size_t in = 512;
    const auto x = random_vector(in, rng);
    for (GgmlType t : iquant_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t outs[3] = {40, 16, 24};
        std::vector<std::vector<std::uint8_t>> ws;
        std::vector<std::vector<float>> want, got;
        std::vector<MatvecJob> jobs;
        for (std::size_t out : outs) {
            ws.push_back(random_blocks(t, in / lay.elements * out, rng));
            want.push_back(product(KernelVariant::Avx2, x, ws.back(), t, in, out));
            got.emplace_back(out, -1.0f);
        }
        for (std::size_t i = 0; i < 3; ++i) jobs.push_back({ws[i], t, in, outs[i], got[i]});
        ScopedKernelVariant avx2(KernelVariant::Avx2);
        quant_matvec_multi(x, jobs);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(got[i], want[i])) << name(t) << " matrix " << i;
    }
}

// The batched product (prefill) decodes the weight rows with the vector
// decoders: both builds, one thread and many, a few and many activation rows.
TEST(IQuantKernels, BatchedProductKeepsTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2609);
    for (GgmlType t : iquant_types())
        for (std::size_t rows : {2u, 5u, 37u}) {
            const GgmlBlockLayout lay = ggml_block_layout(t);
            const std::size_t in = 3 * 256, out = 21;
            auto w = random_blocks(t, in / lay.elements * out, rng);
            put_u16(w, 7 * lay.bytes, 0x7C00);
            const auto a = random_vector(in * rows, rng);
            std::vector<float> want;
            {
                ScopedKernelVariant scalar(KernelVariant::Scalar);
                want = quant_matmul(a, w, t, in, out, rows);
            }
            ScopedKernelVariant avx2(KernelVariant::Avx2);
            for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
                ScopedThreadLimit limit(threads);
                EXPECT_TRUE(same_bits(quant_matmul(a, w, t, in, out, rows), want))
                    << name(t) << ", " << rows << " rows, " << threads << " threads";
            }
        }
}

}  // namespace
}  // namespace velmor
