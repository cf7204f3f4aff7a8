// Quantised matrix products over activation rows: the f32 product against a
// column-by-column reference, the 8-bit kernels against a reference written
// from their order of fused multiply-adds, the activation quantisation, the
// stream-K split, both builds and any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>

#include "core/mapped_file.h"
#include "core/parallel.h"
#include "quant_test_util.h"
#include "tensor/dequant.h"
#include "tensor/quant_matmul.h"
#include "tensor/quant_matvec.h"

namespace velmor {
namespace {

using namespace qtest;

// Computed once on the first call and then reused, so every test loops over the same list of
// kernel builds this machine can run.
const std::vector<KernelVariant>& variants() {
    static const std::vector<KernelVariant> v = available_kernel_variants();
    return v;
}

// Column reference for the matrix product: each weight row is dequantized and dotted with every
// activation row, from +0.0 and left to right. Weight row o starts at byte o * L. Q4_K and Q6_K
// rows are summed one 256-element block at a time, and each block's sum is added to the running
// column total. With in = 512 the result is s1 + (s0 + 0). The other types use one chain over the
// whole row, so their rounding differs.
std::vector<float> reference_matmul(const std::vector<float>& a, const std::vector<std::uint8_t>& w, GgmlType t,
                                    std::size_t in, std::size_t out, std::size_t rows) {
    // Bytes taken by one weight row of `in` elements; rows follow each other with no padding.
    const std::size_t L = ggml_type_size(t, in);
    std::vector<float> res(rows * out);
    for (std::size_t o = 0; o < out; ++o) {
        const std::span<const std::uint8_t> row(w.data() + o * L, L);
        if (t == ggml::Q4_K || t == ggml::Q6_K) {
            // Bytes in one 256-element block of Q4_K and of Q6_K. The same sizes stride the rows
            // in the 8-bit references further down.
            const std::size_t bb = t == ggml::Q4_K ? 144 : 210;
            std::vector<float> col(rows, 0.0f);
            // in / 256 drops any partial block, so only whole blocks reach the sum.
            for (std::size_t b = 0; b < in / 256; ++b) {
                const auto wv = dequantize(row.subspan(b * bb, bb), t, 256);
                for (std::size_t r = 0; r < rows; ++r) {
                    float s = 0.0f;
                    for (int k = 0; k < 256; ++k) s = s + a[r * in + 256 * b + k] * wv[k];
                    // The block's own sum is formed from 0.0f first and only then added to the
                    // column. A single running sum over the row would round at different points
                    // and so give different bits.
                    col[r] = s + col[r];
                }
            }
            for (std::size_t r = 0; r < rows; ++r) res[r * out + o] = col[r];
        } else {
            const auto wv = dequantize(row, t, in);
            for (std::size_t r = 0; r < rows; ++r) {
                float s = 0.0f;
                for (std::size_t k = 0; k < in; ++k) s = s + a[r * in + k] * wv[k];
                res[r * out + o] = s;
            }
        }
    }
    return res;
}

// One activation row must give exactly the matrix-vector product's bits, for every type, in the
// build that is selected by default.
TEST(QuantMatmul, SingleRowIsTheMatrixVectorProduct) {
    std::mt19937 rng(21);
    for (GgmlType t : all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = 512, out = 13;
        const auto w = random_blocks(t, in / lay.elements * out, rng);
        const auto a = random_vector(in, rng);
        EXPECT_TRUE(same_bits(quant_matmul(a, w, t, in, out, 1), quant_matvec(a, w, t, in, out))) << "type " << t;
    }
}

// Every type, both kernel builds, at all threads and at one, against the
// column reference over `shapes` (in, out, rows); `long_in` in a shape stands
// for a row long enough to cross the blocking (768, or 576 for the types of
// 32-element blocks).
using MatmulShape = std::tuple<std::size_t, std::size_t, std::size_t>;
// Zero never appears as a real `in` in the shapes below. The helper swaps it for a length that
// depends on the type, so one shape list can serve blocks of 32 and of 256 elements.
constexpr std::size_t kLongIn = 0;

// For each type and shape the reference is built once. Every kernel build is then checked against
// it, first at the default thread count and then at one thread.
void expect_every_type_matches_reference(std::mt19937& rng, std::initializer_list<MatmulShape> shapes) {
    for (GgmlType t : all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        for (auto [in, out, rows] : shapes) {
            // `in` is a copy made by the structured binding, so rewriting it leaves the shape list
            // unchanged. 768 is 3 blocks of 256 and 576 is 18 blocks of 32.
            if (in == kLongIn) in = lay.elements == 256 ? 768 : 576;
            // The block count is in / elements * out, so `in` must be a whole number of blocks for
            // the weights to cover every row.
            const auto w = random_blocks(t, in / lay.elements * out, rng);
            const auto a = random_vector(in * rows, rng);
            const auto ref = reference_matmul(a, w, t, in, out, rows);
            for (KernelVariant v : variants()) {
                ScopedKernelVariant scoped(v);
                EXPECT_TRUE(same_bits(quant_matmul(a, w, t, in, out, rows), ref))
                    << "type " << t << " variant " << static_cast<int>(v) << " in " << in << " out " << out
                    << " rows " << rows;
                // Declared after the first check, so that check runs at the default thread count.
                // The limit lasts to the end of the iteration and is released before the variant
                // scope.
                ScopedThreadLimit one(1);
                EXPECT_TRUE(same_bits(quant_matmul(a, w, t, in, out, rows), ref))
                    << "one thread: type " << t << " in " << in << " out " << out << " rows " << rows;
            }
        }
    }
}

TEST(QuantMatmul, EveryTypeMatchesTheColumnReferenceInBothBuilds) {
    std::mt19937 rng(22);
    // Each tuple is (in, out, rows).
    expect_every_type_matches_reference(rng, {{512, 19, 5}, {256, 8, 2}, {768, 3, 9}});
}

// Shapes that cross the AVX2 build's blocking: several weight-row tiles with
// a partial last one, several runs of elements with a short last run (the
// whole-row types carry their sums across runs), more activation rows than
// one task takes with a remainder below four, and tiny shapes.
TEST(QuantMatmul, BlockingEdgesMatchTheColumnReference) {
    std::mt19937 rng(25);
    expect_every_type_matches_reference(
        rng, {{kLongIn, 70, 263}, {kLongIn, 129, 4}, {256, 1, 3}, {256, 16, 2}, {512, 33, 17}});
}

// For each listed type the default thread count must reproduce the one-thread bits. Q6_K is
// checked separately below through its 8-bit kernel, with a stream-K split emulated.
TEST(QuantMatmul, OneThreadAndManyGiveTheSameBits) {
    std::mt19937 rng(23);
    const std::size_t in = 512, out = 77, rows = 6;
    for (GgmlType t : {ggml::Q4_K, ggml::Q8_0, ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S, ggml::IQ4_NL,
                       ggml::Q5_0, ggml::Q5_1, ggml::Q5_K, ggml::Q2_K, ggml::F16, ggml::BF16}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const auto w = random_blocks(t, in / lay.elements * out, rng);
        const auto a = random_vector(in * rows, rng);
        std::vector<float> one, q4_one;
        {
            ScopedThreadLimit limit(1);
            one = quant_matmul(a, w, t, in, out, rows);
        }
        EXPECT_TRUE(same_bits(quant_matmul(a, w, t, in, out, rows), one)) << "type " << t;
    }
    // in = 512 is two Q6_K blocks per row, so 2 * out blocks in all.
    const auto w = random_blocks(ggml::Q6_K, 2 * out, rng);
    const auto a = random_vector(in * rows, rng);
    std::vector<float> one;
    {
        ScopedThreadLimit limit(1);
        // StreamKEmulation{256, 3} gives columns 256 and workers 3, the same fields reference_int8
        // passes to stream_k_split.
        one = quant_matmul_q6k(a, w, in, out, rows, StreamKEmulation{256, 3});
    }
    EXPECT_TRUE(same_bits(quant_matmul_q6k(a, w, in, out, rows, StreamKEmulation{256, 3}), one));
}

// Q4_K and Q6_K rows use only whole 256-element blocks. With in = 300, each weight row is one
// block and the last 44 activations of every row must not affect the result.
TEST(QuantMatmul, KBlockRowsUseOnlyWholeBlocks) {
    std::mt19937 rng(24);
    const std::size_t out = 10, rows = 3;
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K}) {
        const auto w = random_blocks(t, out, rng);
        const auto a300 = random_vector(300 * rows, rng);
        std::vector<float> a256;
        // Copies the first 256 values of each 300-value activation row, which gives the same
        // products over whole blocks.
        for (std::size_t r = 0; r < rows; ++r) a256.insert(a256.end(), a300.begin() + 300 * r, a300.begin() + 300 * r + 256);
        for (KernelVariant v : variants()) {
            ScopedKernelVariant scoped(v);
            EXPECT_TRUE(same_bits(quant_matmul(a300, w, t, 300, out, rows), quant_matmul(a256, w, t, 256, out, rows)));
            // With in = 200 a row holds no whole block, so empty weights are enough and every
            // output is +0.0 (bits 0, not -0.0).
            const auto small = quant_matmul(std::vector<float>(200 * rows, 1.0f), {}, t, 200, out, rows);
            ASSERT_EQ(small.size(), out * rows);
            for (float f : small) EXPECT_EQ(bits(f), 0u);
        }
    }
}

TEST(QuantMatmul, EmptyShapesGiveEmptyResults) {
    std::mt19937 rng(31);
    const std::vector<float> a(512, 1.0f);
    const auto q8 = random_blocks(ggml::Q8_0, 8 * 4, rng);
    const auto q4 = random_blocks(ggml::Q4_K, 4, rng);
    // When out or rows is zero the result is empty, even when the other operand is empty too.
    EXPECT_TRUE(quant_matmul(a, {}, ggml::Q8_0, 256, 0, 2).empty());
    EXPECT_TRUE(quant_matmul({}, q8, ggml::Q8_0, 256, 4, 0).empty());
    EXPECT_TRUE(quant_matmul_q4k({}, q4, 256, 4, 0).empty());
    EXPECT_TRUE(quant_matmul_q4k(std::vector<float>(256), {}, 256, 0, 1).empty());
    EXPECT_TRUE(quant_matmul_q6k(std::vector<float>(256), {}, 256, 0, 1).empty());
    EXPECT_TRUE(quant_matmul_q6k({}, random_blocks(ggml::Q6_K, 2, rng), 256, 2, 0).empty());
    // in = 0: elements without blocks are +0.0 (also with a split description).
    for (KernelVariant v : variants()) {
        ScopedKernelVariant scoped(v);
        // With in = 0 there are no blocks to sum, so 3 outputs by 2 rows give six +0.0 values,
        // also with a split description.
        for (const auto& got : {quant_matmul_q4k({}, {}, 0, 3, 2), quant_matmul_q6k({}, {}, 0, 3, 2, StreamKEmulation{512, 36})}) {
            ASSERT_EQ(got.size(), 6u);
            for (float f : got) EXPECT_EQ(bits(f), 0u);
        }
    }
}

// Each call must stop with a fatal message instead of reading past a buffer or returning a result.
TEST(QuantMatmul, LimitsAreFatalStops) {
    std::mt19937 rng(25);
    const auto w = random_blocks(ggml::Q8_0, 2 * 4, rng);  // 4 rows of 64
    const auto a = random_vector(64 * 3, rng);
    // The activations are one float short of rows * in = 192.
    EXPECT_NE(fatal_message([&] { quant_matmul(std::span(a).first(64 * 3 - 1), w, ggml::Q8_0, 64, 4, 3); }), "");
    EXPECT_NE(fatal_message([&] { quant_matmul(a, std::span(w).first(w.size() - 1), ggml::Q8_0, 64, 4, 3); }), "");
    // Q8_0 blocks hold 32 elements, so 48 is one and a half blocks per row.
    EXPECT_NE(fatal_message([&] { quant_matmul(a, w, ggml::Q8_0, 48, 4, 3); }), "");  // not whole blocks
    // The two messages show that three activation rows and one activation row reach different
    // checks for the same unknown type.
    EXPECT_EQ(fatal_message([&] { quant_matmul(a, w, 2, 64, 4, 3); }), "unsupported ggml_type: 2");
    EXPECT_EQ(fatal_message([&] { quant_matmul(a, w, 2, 64, 4, 1); }), "dequant: unsupported ggml_type 2");
    // 2^62 F32 elements of 4 bytes each make 2^64 bytes per row, which wraps to 0 in 64 bits. The
    // size check must see the overflow.
    EXPECT_NE(fatal_message([&] { quant_matmul(a, w, ggml::F32, 1ull << 62, 1ull << 4, 3); }), "");

    // Four Q4_K blocks of 144 bytes make 576 bytes, so first(575) below is short by one byte.
    const auto wq = random_blocks(ggml::Q4_K, 4, rng);  // 4 rows of 256
    const auto aq = random_vector(256 * 2, rng);
    EXPECT_EQ(fatal_message([&] { quant_matmul_q4k(aq, wq, 300, 4, 2); }),
              "quant_matmul_q4k: in 300 is not a multiple of 256");
    EXPECT_NE(fatal_message([&] { quant_matmul_q4k(std::span(aq).first(511), wq, 256, 4, 2); }), "");
    // 512 activations against rows * in = 256: an activation span longer than expected is fatal
    // too.
    EXPECT_NE(fatal_message([&] { quant_matmul_q4k(aq, wq, 256, 4, 1); }), "");  // more activations than rows*in
    EXPECT_NE(fatal_message([&] { quant_matmul_q4k(aq, std::span(wq).first(575), 256, 4, 2); }), "");
    // These are 576 bytes of Q4_K-sized data, while 4 Q6_K rows of 210 bytes need 840.
    EXPECT_NE(fatal_message([&] { quant_matmul_q6k(aq, wq, 256, 4, 2); }), "");  // Q4_K-sized weights
}

// ---- the 8-bit kernels ----

float half_round_ref(float x) { return static_cast<float>(static_cast<_Float16>(x)); }

TEST(HalfRounding, MatchesTheCompilersConversion) {
    std::mt19937 rng(26);
    std::vector<float> xs = {65504.0f, 65519.99f, 65520.0f, 1e9f, -1e9f, std::ldexp(1.0f, -25),
                             std::ldexp(1.5f, -25), std::ldexp(1.0f, -24), std::ldexp(3.0f, -26), 0.0f, -0.0f,
                             std::numeric_limits<float>::infinity(), 6.1e-5f, 1.0009765625f + 1e-7f};
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t b = rng();
        const float f = std::bit_cast<float>(b);
        if (!std::isnan(f)) xs.push_back(f);
    }
    for (float x : xs) ASSERT_EQ(bits(half_to_f32(f32_to_half(x))), bits(half_round_ref(x))) << x;
    EXPECT_TRUE(std::isnan(half_to_f32(f32_to_half(std::numeric_limits<float>::quiet_NaN()))));
}

// Quantisation written from its description.
Q8Block reference_q8(const float* x, bool q4) {
    Q8Block B;
    // NaNs are skipped, so they never set the step. An infinity makes amax infinite, then inv =
    // 127 / inf = 0, which zeroes every quant and the scale.
    float amax = 0.0f;
    for (int k = 0; k < 32; ++k)
        if (!std::isnan(x[k]) && std::fabs(x[k]) > amax) amax = std::fabs(x[k]);
    // inv stays 0 when amax is 0, that is a run of zeros or NaNs. For amax = 1e-39, 127 / amax
    // overflows to infinity.
    const float inv = amax != 0.0f ? 127.0f / amax : 0.0f;
    for (int k = 0; k < 32; ++k) {
        double q = 0;
        if (inv != 0.0f) {
            const float v = x[k] * inv;
            // Rounds half away from zero, computed in double on |v| + 0.5 with the sign put back;
            // 2.5 becomes 3. A NaN product, such as 0 * inf, stays 0.
            if (!std::isnan(v)) q = std::copysign(std::floor(std::fabs(static_cast<double>(v)) + 0.5), v);
        }
        // The clamp matters only when inv is infinite: +inf becomes 127 and -inf becomes -128.
        B.quants[k] = static_cast<std::int8_t>(std::max(-128.0, std::min(127.0, q)));
    }
    // Q4K rounds the step to a half, so a step above 65504 becomes infinity. For amax = 1e7 the
    // step is about 78740.
    const float scale = inv != 0.0f ? 1.0f / inv : 0.0f;
    B.quant_scale = q4 ? half_round_ref(scale) : scale;
    if (q4) {
        float p[8];
        // The sum is of the raw activations in a fixed tree: eight sums of four consecutive
        // values, pairs j and j + 4, then (q0 + q2) + (q1 + q3), rounded to half. An infinity or
        // NaN in the run therefore reaches the sum even when the quants are zero.
        for (int j = 0; j < 8; ++j) p[j] = ((x[4 * j] + x[4 * j + 1]) + x[4 * j + 2]) + x[4 * j + 3];
        const float q0 = p[0] + p[4], q1 = p[1] + p[5], q2 = p[2] + p[6], q3 = p[3] + p[7];
        B.sum = half_round_ref((q0 + q2) + (q1 + q3));
    }
    return B;
}

// Quants are compared as values; the scale and the sum are compared by bits, so -0.0 and NaN
// payloads count.
bool same_block(const Q8Block& a, const Q8Block& b) {
    return a.quants == b.quants && bits(a.quant_scale) == bits(b.quant_scale) && bits(a.sum) == bits(b.sum);
}

TEST(QuantizeRowsQ8, MatchesItsDescription) {
    std::mt19937 rng(27);
    auto a = random_vector(64 * 3, rng);
    // Run 0 holds a NaN, run 1 (elements 32..63) an infinity, and run 2 (elements 64..95) only
    // zeros. Three rows of 64 make six runs.
    a[5] = std::numeric_limits<float>::quiet_NaN();
    a[40] = std::numeric_limits<float>::infinity();
    for (int k = 64; k < 96; ++k) a[k] = 0.0f;
    for (bool q4 : {true, false}) {
        const auto blocks = quantize_rows_q8(a, 64, 3, q4 ? Q8Variant::Q4K : Q8Variant::Q6K);
        ASSERT_EQ(blocks.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(same_block(blocks[i], reference_q8(a.data() + 32 * i, q4))) << i;
        // The zero run and the run with an infinity quantise to zero with scale 0.
        for (std::size_t i : {1u, 2u}) {
            for (auto q : blocks[i].quants) EXPECT_EQ(q, 0);
            EXPECT_EQ(bits(blocks[i].quant_scale), 0u);
        }
        EXPECT_EQ(bits(blocks[2].sum), 0u);
        if (q4) {
            EXPECT_TRUE(std::isinf(blocks[1].sum));
            EXPECT_TRUE(std::isnan(blocks[0].sum));
        } else {
            EXPECT_EQ(bits(blocks[1].sum), 0u);
        }
        EXPECT_EQ(blocks[0].quants[5], 0);  // NaN quantises to 0
    }
}

TEST(QuantizeRowsQ8, TiesRoundAwayFromZero) {
    std::vector<float> x(32, 0.0f);
    // amax = 127 makes inv exactly 1, so each quant is its value rounded half away from zero and
    // the step is 1.
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = -127.0f;
    x[4] = 0.5f;
    const auto b = quantize_rows_q8(x, 32, 1, Q8Variant::Q6K);
    EXPECT_EQ(b[0].quants[0], 127);
    EXPECT_EQ(b[0].quants[1], 3);
    EXPECT_EQ(b[0].quants[2], -3);
    EXPECT_EQ(b[0].quants[3], -127);
    EXPECT_EQ(b[0].quants[4], 1);
    EXPECT_EQ(b[0].quant_scale, 1.0f);
    // A row of 16 is not a whole 32-value run.
    EXPECT_NE(fatal_message([&] { quantize_rows_q8(x, 16, 2, Q8Variant::Q4K); }), "");
}

// Element (r, o) of the 8-bit kernels, written from their description.
float reference_q4k_element(const std::uint8_t* row, std::size_t nb, const std::vector<Q8Block>& q8, std::size_t base,
                            std::optional<std::uint64_t> split) {
    // Without a split, every block adds into one fma chain. With a split at block s, blocks before
    // s go to `first`, later blocks restart from 0, and the result is first + acc.
    float acc = 0.0f, first = 0.0f;
    for (std::size_t j = 0; j < nb; ++j) {
        if (split && j == *split) {
            first = acc;
            acc = 0.0f;
        }
        const std::uint8_t* blk = row + 144 * j;
        const float d = half_to_f32(load_le<std::uint16_t>(blk));
        const float dmin = half_to_f32(load_le<std::uint16_t>(blk + 2));
        const std::uint8_t* S = blk + 4;
        for (int t = 0; t < 8; ++t) {
            // Six-bit scale and min of 32-element sub-block t, from the 12 bytes at offset 4. For
            // t = 5: sc = (S[9] & 15) | (S[1] >> 6) << 4 and m = (S[9] >> 4) | (S[5] >> 6) << 4.
            const int sc = t < 4 ? S[t] & 63 : (S[t + 4] & 0x0F) | ((S[t - 4] >> 6) << 4);
            const int m = t < 4 ? S[t + 4] & 63 : (S[t + 4] >> 4) | ((S[t] >> 6) << 4);
            // base is r * in / 32, the first 32-value run of activation row r. Each block covers
            // eight runs.
            const Q8Block& B = q8[base + 8 * j + t];
            // Both factors are rounded to half before use, and the activation step is multiplied
            // in inside the first fma.
            const float dsc = half_round_ref(static_cast<float>(sc) * d);
            const float mneg = half_round_ref(static_cast<float>(m) * -dmin);
            std::int32_t sumi = 0;
            for (int k = 0; k < 32; ++k) {
                // Sub-blocks 2i and 2i + 1 share 32 bytes at 16 + 32i, taking the low and the high
                // nibbles.
                const std::uint8_t byte = blk[16 + 32 * (t / 2) + k];
                sumi += (t % 2 == 0 ? byte & 15 : byte >> 4) * B.quants[k];
            }
            acc = std::fma(dsc * B.quant_scale, static_cast<float>(sumi), acc);
            // The min term multiplies the run's activation sum, so an infinite or NaN sum reaches
            // the result even when every quant is zero.
            acc = std::fma(mneg, B.sum, acc);
        }
    }
    return split ? first + acc : acc;
}

float reference_q6k_element(const std::uint8_t* row, std::size_t nb, const std::vector<Q8Block>& q8, std::size_t base,
                            std::optional<std::uint64_t> split) {
    float acc = 0.0f, first = 0.0f;
    for (std::size_t j = 0; j < nb; ++j) {
        if (split && j == *split) {
            first = acc;
            acc = 0.0f;
        }
        const std::uint8_t* blk = row + 210 * j;
        // d is the half stored at byte 208, after the quant and scale bytes.
        const float d = half_to_f32(load_le<std::uint16_t>(blk + 208));
        auto quant = [&](int v) {
            // Six-bit quant v: low four bits from 64h + l + 32(g % 2), taken from the high nibble
            // when g >= 2, and two high bits from 128 + 32h + l at shift 2g. For v = 100: byte 36
            // high nibble and byte 132 bits 6 to 7, then minus 32.
            const int h = v / 128, l = v % 32, g = (v % 128) / 32;
            const int low = (blk[64 * h + l + 32 * (g % 2)] >> (g >= 2 ? 4 : 0)) & 15;
            const int high = (blk[128 + 32 * h + l] >> (2 * g)) & 3;
            return (low | high << 4) - 32;
        };
        // Sixteen signed 8-bit scales, two for each 32-value run: one for its first 16 values and
        // one for its last 16.
        const auto* sc = reinterpret_cast<const std::int8_t*>(blk + 192);
        for (int h = 0; h < 2; ++h) {
            float u = 0.0f;
            for (int k = 4 * h; k < 4 * h + 4; ++k) {
                const Q8Block& B = q8[base + 8 * j + k];
                std::int32_t lo = 0, hi = 0;
                for (int l = 0; l < 16; ++l) lo += quant(32 * k + l) * B.quants[l];
                for (int l = 16; l < 32; ++l) hi += quant(32 * k + l) * B.quants[l];
                // Each 128-element half builds u over its four runs, and only then is d applied by
                // one fma per half.
                u = std::fma(B.quant_scale, static_cast<float>(sc[2 * k] * lo + sc[2 * k + 1] * hi), u);
            }
            acc = std::fma(d, u, acc);
        }
    }
    return split ? first + acc : acc;
}

std::vector<float> reference_int8(bool q4, const std::vector<float>& a, const std::vector<std::uint8_t>& w,
                                  std::size_t in, std::size_t out, std::size_t rows,
                                  std::optional<StreamKEmulation> sk) {
    std::vector<Q8Block> q8;
    // Activations are quantised in runs of 32, rows * in / 32 blocks in all, run i starting at
    // a.data() + 32 * i.
    for (std::size_t i = 0; i < rows * in / 32; ++i) q8.push_back(reference_q8(a.data() + 32 * i, q4));
    const std::size_t nb = in / 256, R = nb * (q4 ? 144 : 210);
    std::vector<float> res(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            std::optional<std::uint64_t> split;
            // stream_k_split may return no block; that element is then summed without a split.
            if (sk) split = stream_k_split(r, o, in, out, sk->columns, sk->workers);
            res[r * out + o] = q4 ? reference_q4k_element(w.data() + o * R, nb, q8, r * in / 32, split)
                                  : reference_q6k_element(w.data() + o * R, nb, q8, r * in / 32, split);
        }
    return res;
}

// Each shape is checked with and without the split emulation, in every kernel build, against the
// reference of the same fma order.
TEST(Int8Kernels, MatchTheirDescriptionInBothBuilds) {
    std::mt19937 rng(28);
    for (bool q4 : {true, false}) {
        const GgmlType t = q4 ? ggml::Q4_K : ggml::Q6_K;
        for (auto [in, out, rows] : {std::tuple<std::size_t, std::size_t, std::size_t>{1024, 16, 3}, {256, 9, 1}, {512, 5, 11}, {768, 3, 16},
                                     {512, 21, 4}}) {
            const auto w = random_blocks(t, in / 256 * out, rng);
            auto a = random_vector(in * rows, rng);
            for (std::optional<StreamKEmulation> sk : {std::optional<StreamKEmulation>{},
                                                       std::optional<StreamKEmulation>{StreamKEmulation{256, 3}}}) {
                const auto ref = reference_int8(q4, a, w, in, out, rows, sk);
                for (KernelVariant v : variants()) {
                    ScopedKernelVariant scoped(v);
                    const auto got = q4 ? quant_matmul_q4k(a, w, in, out, rows, sk) : quant_matmul_q6k(a, w, in, out, rows, sk);
                    EXPECT_TRUE(same_bits(got, ref)) << "q4 " << q4 << " in " << in << " split " << sk.has_value();
                }
            }
        }
    }
}

// The 8-bit kernels approximate the f32 product: each activation moves by at
// most half a quant step of its 32-value run (plus the half rounding of the
// Q4_K factors), so the difference stays a small share of sum |w| * |x|.
TEST(Int8Kernels, ApproximateTheF32Product) {
    // The bound is 2 percent of the sum of |w * x| over the row, accumulated in double, plus 1e-6
    // for rows whose magnitude is tiny.
    std::mt19937 rng(32);
    const std::size_t in = 1024, out = 24, rows = 5;
    const auto a = random_vector(in * rows, rng);
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K}) {
        const auto w = random_blocks(t, in / 256 * out, rng);
        const auto exact = quant_matmul(a, w, t, in, out, rows);
        const auto approx = t == ggml::Q4_K ? quant_matmul_q4k(a, w, in, out, rows) : quant_matmul_q6k(a, w, in, out, rows);
        const std::size_t L = ggml_type_size(t, in);
        for (std::size_t o = 0; o < out; ++o) {
            const auto wv = dequantize(std::span(w).subspan(o * L, L), t, in);
            for (std::size_t r = 0; r < rows; ++r) {
                double mag = 0;
                for (std::size_t k = 0; k < in; ++k) mag += std::fabs(wv[k] * a[r * in + k]);
                EXPECT_NEAR(approx[r * out + o], exact[r * out + o], 0.02 * mag + 1e-6) << "type " << t;
            }
        }
    }
}

TEST(Int8Kernels, SplitRegroupsTheSum) {
    // columns 256, 3 workers, in 1024: every element of rows 0..127 is split
    // before block 2; the split changes only the grouping of the sum.
    EXPECT_EQ(stream_k_split(0, 0, 1024, 16, 256, 3), std::optional<std::uint64_t>(2));
    std::mt19937 rng(29);
    const auto w = random_blocks(ggml::Q6_K, 4 * 16, rng);
    const auto a = random_vector(1024 * 2, rng);
    const auto plain = quant_matmul_q6k(a, w, 1024, 16, 2);
    const auto split = quant_matmul_q6k(a, w, 1024, 16, 2, StreamKEmulation{256, 3});
    EXPECT_TRUE(same_bits(plain, reference_int8(false, a, w, 1024, 16, 2, std::nullopt)));
    EXPECT_TRUE(same_bits(split, reference_int8(false, a, w, 1024, 16, 2, StreamKEmulation{256, 3})));
    // The split only regroups the same terms, so the two results stay within a relative 1e-3.
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(plain[i], split[i], 1e-3f * (1 + std::fabs(plain[i])));
}

TEST(Int8Kernels, NonFiniteActivations) {
    std::mt19937 rng(30);
    const std::size_t in = 256, out = 4;
    auto a = random_vector(in, rng);
    // Element 3 lies in run 0, so that run quantises to zeros with step 0. Its Q4_K activation sum
    // is still infinite.
    a[3] = std::numeric_limits<float>::infinity();
    const auto w4 = random_blocks(ggml::Q4_K, out, rng);
    const auto w6 = random_blocks(ggml::Q6_K, out, rng);
    // Q4_K: the infinite sum meets the minimum term.
    for (float v : quant_matmul_q4k(a, w4, in, out, 1)) EXPECT_FALSE(std::isfinite(v));
    // Q6_K: the sub-block contributes nothing; the result equals the one
    // with that sub-block zeroed.
    auto zeroed = a;
    // Zeroing the whole run gives amax 0, hence zero quants and step 0: the same block the
    // infinity produced, apart from the sum that Q6_K never reads.
    for (int k = 0; k < 32; ++k) zeroed[k] = 0.0f;
    EXPECT_TRUE(same_bits(quant_matmul_q6k(a, w6, in, out, 1), quant_matmul_q6k(zeroed, w6, in, out, 1)));
}

// A second tile row of activations (rows 128 and up) is split elsewhere than
// the first; both builds follow each row's own split, at any thread count.
TEST(Int8Kernels, SplitsDifferPerTileRow) {
    using O = std::optional<std::uint64_t>;
    // 131 rows are one full tile row of 128 plus three rows in the second tile row.
    const std::size_t in = 1024, out = 9, rows = 131;
    const StreamKEmulation sk{256, 3};
    // 2 tiles of 4 blocks shared by 3 workers: boundaries at blocks 2 and 5.
    EXPECT_EQ(stream_k_split(0, 0, in, out, sk.columns, sk.workers), O(2));
    EXPECT_EQ(stream_k_split(128, 0, in, out, sk.columns, sk.workers), O(1));
    std::mt19937 rng(33);
    const auto a = random_vector(in * rows, rng);
    for (bool q4 : {true, false}) {
        const GgmlType t = q4 ? ggml::Q4_K : ggml::Q6_K;
        const auto w = random_blocks(t, in / 256 * out, rng);
        const auto ref = reference_int8(q4, a, w, in, out, rows, sk);
        const auto run = [&] { return q4 ? quant_matmul_q4k(a, w, in, out, rows, sk) : quant_matmul_q6k(a, w, in, out, rows, sk); };
        for (KernelVariant v : variants()) {
            ScopedKernelVariant scoped(v);
            EXPECT_TRUE(same_bits(run(), ref)) << "q4 " << q4 << " variant " << static_cast<int>(v);
            ScopedThreadLimit limit(1);
            EXPECT_TRUE(same_bits(run(), ref)) << "q4 " << q4 << " one thread";
        }
    }
}

// A run whose largest magnitude is so small that 127 / amax overflows: inv is
// infinite, so every non-zero value saturates (+inf to 127, -inf to -128), a
// zero gives 0 * inf = NaN and quantises to 0, and the step 1 / inv is 0.
// A run whose step exceeds the half range keeps an infinite Q4_K step.
TEST(QuantizeRowsQ8, ExtremeMagnitudes) {
    std::vector<float> x(64, 0.0f);
    x[0] = 1e-39f;
    x[1] = -1e-39f;
    // For run 1, inv = 127 / 1e7, so the step is about 78740, above the largest half.
    x[32] = 1e7f;
    x[33] = -5e6f;
    for (bool q4 : {true, false}) {
        const auto b = quantize_rows_q8(x, 64, 1, q4 ? Q8Variant::Q4K : Q8Variant::Q6K);
        EXPECT_EQ(b[0].quants[0], 127);
        EXPECT_EQ(b[0].quants[1], -128);
        for (int k = 2; k < 32; ++k) EXPECT_EQ(b[0].quants[k], 0);
        EXPECT_EQ(bits(b[0].quant_scale), 0u);
        EXPECT_EQ(b[1].quants[0], 127);
        EXPECT_EQ(b[1].quants[1], -64);  // -5e6 * (127 / 1e7) = -63.5: away from zero
        if (q4) {
            EXPECT_EQ(bits(b[1].quant_scale), bits(std::numeric_limits<float>::infinity()));
            EXPECT_EQ(bits(b[1].sum), bits(half_round_ref(5e6f)));  // 5e6 is beyond the half range too
        } else {
            EXPECT_EQ(bits(b[1].quant_scale), bits(1.0f / (127.0f / 1e7f)));
        }
        // Both runs must also match reference_q8 field for field, scale and sum bits included.
        for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_block(b[i], reference_q8(x.data() + 32 * i, q4))) << i;
    }
}

TEST(StreamKSplit, WorkedExamples) {
    using O = std::optional<std::uint64_t>;
    // With 4096 by 4096, 512 columns and 36 workers, the split block depends on the element's
    // position, and some elements, such as (0, 0), get none.
    EXPECT_EQ(stream_k_split(0, 768, 4096, 4096, 512, 36), O(14));
    EXPECT_EQ(stream_k_split(0, 896, 4096, 4096, 512, 36), O(7));
    EXPECT_EQ(stream_k_split(0, 0, 4096, 4096, 512, 36), O());
    EXPECT_EQ(stream_k_split(384, 0, 4096, 4096, 512, 36), O(8));
    // With 10240 outputs, no element sampled here gets a split.
    for (std::uint64_t o : {0u, 700u, 5000u, 10239u})
        for (std::uint64_t r : {0u, 200u, 511u}) EXPECT_EQ(stream_k_split(r, o, 4096, 10240, 512, 36), O());
    // Efficiency exactly 90: 9 tiles, 10 workers, one wave.
    EXPECT_EQ(stream_k_split(0, 0, 1024, 9 * 128, 128, 10), O());
    EXPECT_EQ(stream_k_split(0, 768, 4000, 4096, 512, 36), O());  // in not a multiple of 256
    EXPECT_EQ(stream_k_split(0, 768, 4096, 4096, 512, 0), O());   // no workers
    EXPECT_EQ(stream_k_split(0, 768, 4096, 4096, 512, 1), O());   // one share
    EXPECT_EQ(stream_k_split(0, 768, 4096, 4096, 0, 36), O());    // no columns: no tiles
    EXPECT_EQ(stream_k_split(0, 0, 4096, 0, 512, 36), O());       // no outputs
}

}  // namespace
}  // namespace velmor
