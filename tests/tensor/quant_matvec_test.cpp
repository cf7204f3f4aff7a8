// The quantised matrix-vector product: every type against a reference that
// follows the row kernel's order, the AVX2 build against the baseline build,
// one thread against many, and the fatal stops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/mapped_file.h"
#include "core/parallel.h"
#include "quant_test_util.h"
#include "tensor/dequant.h"
#include "tensor/quant_matvec.h"

namespace velmor {
namespace {

using namespace qtest;

// Reference written from the row kernels' description, row by row.
std::vector<float> reference_matvec(const std::vector<float>& x, const std::vector<std::uint8_t>& w, GgmlType t,
                                    std::size_t in, std::size_t out) {
    // R is the byte length of one row: blocks per row times block bytes. Each row is dequantized
    // on its own from its slice of w.
    const GgmlBlockLayout lay = ggml_block_layout(t);
    const std::size_t nb = in / lay.elements;
    const std::size_t R = nb * lay.bytes;
    std::vector<float> res(out);
    for (std::size_t r = 0; r < out; ++r) {
        const std::span<const std::uint8_t> row(w.data() + r * R, R);
        const std::vector<float> y = dequantize(row, t, in);
        float acc = 0.0f;
        switch (t) {
            // Q5_1 adds element j and element j+16 of each 32-element block as one parenthesized
            // term. Results are compared bit for bit, so this summation order must match the
            // kernel exactly.
            case ggml::Q5_1:
                for (std::size_t b = 0; b < nb; ++b)
                    for (int j = 0; j < 16; ++j)
                        acc = acc + (x[32 * b + j] * y[32 * b + j] + x[32 * b + j + 16] * y[32 * b + j + 16]);
                break;
            // Each IQ4_NL block is 18 bytes: a 2-byte half scale, then 16 bytes of nibbles. The
            // low nibble indexes the level for element j and the high nibble for element j+16. x
            // is multiplied by d before the level, not d by the level.
            case ggml::IQ4_NL: {
                const auto lv = iq4nl_levels();
                for (std::size_t b = 0; b < nb; ++b) {
                    const float d = half_to_f32(load_le<std::uint16_t>(row.data() + 18 * b));
                    for (int j = 0; j < 16; ++j) {
                        const std::uint8_t q = row[18 * b + 2 + j];
                        acc = acc + (x[32 * b + j] * d) * static_cast<float>(lv[q & 15]);
                        acc = acc + (x[32 * b + j + 16] * d) * static_cast<float>(lv[q >> 4]);
                    }
                }
                break;
            }
            // Each Q4_K block is 144 bytes: the half d at offset 0, the half dmin at 2, 12 bytes
            // of packed 6-bit scales and minimums at 4, and 128 bytes of nibbles at 16.
            case ggml::Q4_K:
                for (std::size_t b = 0; b < nb; ++b) {
                    const std::uint8_t* blk = row.data() + 144 * b;
                    const float d = half_to_f32(load_le<std::uint16_t>(blk));
                    const float dmin = half_to_f32(load_le<std::uint16_t>(blk + 2));
                    const std::uint8_t* s = blk + 4;
                    // Unpacks the 6-bit scale and minimum of sub-block k. For k < 4 these are the
                    // low 6 bits of s[k] and s[k+4]. For higher k, a nibble of s[k+4] is joined
                    // with the top 2 bits of an earlier byte. Example k = 5: sc = (s[9] & 15) |
                    // ((s[1] >> 6) << 4).
                    auto pair = [&](int k, int& sc, int& mn) {
                        if (k < 4) {
                            sc = s[k] & 63;
                            mn = s[k + 4] & 63;
                        } else {
                            sc = (s[k + 4] & 15) | ((s[k - 4] >> 6) << 4);
                            mn = (s[k + 4] >> 4) | ((s[k] >> 6) << 4);
                        }
                    };
                    // Each of the 4 groups covers 64 elements from 32 bytes. Low nibbles pair with
                    // the first 32 vector values and high nibbles with the next 32. The
                    // quant-weighted sums (s1, s2) and the plain sums (t1, t2) are kept apart so
                    // each scale and minimum is applied once per sub-block.
                    for (int g = 0; g < 4; ++g) {
                        float s1 = 0, t1 = 0, s2 = 0, t2 = 0;
                        const float* xg = x.data() + 256 * b + 64 * g;
                        for (int l = 0; l < 32; ++l) {
                            s1 = s1 + static_cast<float>(blk[16 + 32 * g + l] & 15) * xg[l];
                            t1 = t1 + xg[l];
                            s2 = s2 + static_cast<float>(blk[16 + 32 * g + l] >> 4) * xg[32 + l];
                            t2 = t2 + xg[32 + l];
                        }
                        int sc, mn, sc2, mn2;
                        pair(2 * g, sc, mn);
                        pair(2 * g + 1, sc2, mn2);
                        // The first sub-block's term is added to acc before the second's. This
                        // grouping fixes the rounding the kernels must reproduce.
                        acc = (acc + ((d * static_cast<float>(sc)) * s1 - (dmin * static_cast<float>(mn)) * t1)) +
                              ((d * static_cast<float>(sc2)) * s2 - (dmin * static_cast<float>(mn2)) * t2);
                    }
                }
                break;
            case ggml::Q6_K:
                // Q6_K is summed from the dequantized values, in element order, starting at +0.0.
                for (std::size_t k = 0; k < y.size(); ++k) acc = acc + x[k] * y[k];
                break;
            // Starting at -0.0 makes a row of no elements give -0.0, which EdgeCases checks. Only
            // min(in, x.size()) terms are summed, so a shorter vector dots just its own length.
            default: {  // F32, BF16 and the generic path: from -0.0
                acc = -0.0f;
                const std::size_t n = std::min(in, x.size());
                for (std::size_t k = 0; k < n; ++k) acc = acc + y[k] * x[k];
            }
        }
        res[r] = acc;
    }
    return res;
}

// Runs one quant_matvec with the given kernel variant in scope for the call.
std::vector<float> run_variant(KernelVariant v, const std::vector<float>& x, const std::vector<std::uint8_t>& w,
                               GgmlType t, std::size_t in, std::size_t out) {
    ScopedKernelVariant scoped(v);
    return quant_matvec(x, w, t, in, out);
}

struct Shape { std::size_t in, out; };

TEST(QuantMatvec, EveryTypeMatchesItsRowOrderAndBothBuildsAgree) {
    std::mt19937 rng(11);
    for (GgmlType t : all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        // The last shape gives one-element-block types a 13-element row, a width no multi-element
        // block could have.
        for (Shape s : {Shape{512, 21}, Shape{256, 8}, Shape{1024, 3}, Shape{256, 27}, Shape{256, 40}, Shape{lay.elements == 1 ? 13u : 512u, 17}}) {
            const auto w = random_blocks(t, s.in / lay.elements * s.out, rng);
            const auto x = random_vector(s.in, rng);
            const std::vector<float> ref = reference_matvec(x, w, t, s.in, s.out);
            const std::vector<float> base = run_variant(KernelVariant::Scalar, x, w, t, s.in, s.out);
            EXPECT_TRUE(same_bits(base, ref)) << "type " << t << " in " << s.in << " out " << s.out;
            if (cpu_has_avx2()) {
                EXPECT_TRUE(same_bits(run_variant(KernelVariant::Avx2, x, w, t, s.in, s.out), ref))
                    << "AVX2, type " << t << " in " << s.in << " out " << s.out;
            }
        }
    }
}

TEST(QuantMatvec, LongQ4KRows) {
    std::mt19937 rng(19);
    // Each row is 129 blocks of 256 elements, so there is one per-block vector sum for each of the
    // 129 blocks.
    const std::size_t in = 129 * 256, out = 17;  // more vector sums than the stack holds
    const auto w = random_blocks(ggml::Q4_K, 129 * out, rng);
    const auto x = random_vector(in, rng);
    const auto ref = reference_matvec(x, w, ggml::Q4_K, in, out);
    EXPECT_TRUE(same_bits(run_variant(KernelVariant::Scalar, x, w, ggml::Q4_K, in, out), ref));
    if (cpu_has_avx2()) {
        EXPECT_TRUE(same_bits(run_variant(KernelVariant::Avx2, x, w, ggml::Q4_K, in, out), ref));
    }
}

TEST(QuantMatvec, OneThreadAndManyGiveTheSameBits) {
    std::mt19937 rng(12);
    for (GgmlType t : {ggml::F32, ggml::Q4_K, ggml::Q6_K, ggml::Q8_0, ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S,
                       ggml::IQ3_S, ggml::IQ4_NL, ggml::Q5_0, ggml::Q5_1, ggml::Q5_K, ggml::Q2_K, ggml::F16,
                       ggml::BF16}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        // 203 rows is 25 groups of 8 with 3 left over, so the last thread's share ends in a
        // partial group.
        const std::size_t in = 512, out = 203;
        const auto w = random_blocks(t, in / lay.elements * out, rng);
        const auto x = random_vector(in, rng);
        std::vector<float> one;
        {
            ScopedThreadLimit limit(1);
            one = quant_matvec(x, w, t, in, out);
        }
        // Without the limit, the call uses the default thread count and must match the one-thread
        // bits.
        EXPECT_TRUE(same_bits(quant_matvec(x, w, t, in, out), one)) << "type " << t;
    }
}

TEST(QuantMatvec, HalfSpecialsTakeTheExactConversionInBothBuilds) {
    std::mt19937 rng(13);
    const std::size_t in = 64, out = 16;
    auto w = random_blocks(ggml::F16, in * out, rng);
    // Five half bit patterns written over single matrix elements.
    const std::uint16_t specials[] = {0x7C01, 0xFC00, 0x7E00, 0x0001, 0x7C00};
    // Element 37*i+5 sits at byte 2*(37*i+5) since F16 elements are 2 bytes. For example, i = 4
    // gives element 153: row 2, column 25 of the 64-wide rows.
    for (std::size_t i = 0; i < 5; ++i) std::memcpy(w.data() + 2 * (37 * i + 5), &specials[i], 2);
    auto x = random_vector(in, rng);
    const auto ref = reference_matvec(x, w, ggml::F16, in, out);
    EXPECT_TRUE(same_bits(run_variant(KernelVariant::Scalar, x, w, ggml::F16, in, out), ref));
    if (cpu_has_avx2()) {
        EXPECT_TRUE(same_bits(run_variant(KernelVariant::Avx2, x, w, ggml::F16, in, out), ref));
    }
}

// Infinite, NaN (quiet and signalling) and subnormal block scales: both builds
// agree (NaN payloads aside, see same_bits_nan_equal).
TEST(QuantMatvec, SpecialBlockScalesAgreeInBothBuilds) {
    // The test compares the two builds directly, so it is skipped where only the baseline exists.
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(18);
    const std::uint16_t specials[] = {0x7C00, 0xFC00, 0x7E00, 0x7C01, 0x0001, 0x8000};
    for (GgmlType t : {ggml::Q8_0, ggml::Q4_K, ggml::Q6_K, ggml::Q5_1, ggml::IQ4_NL, ggml::IQ2_XXS, ggml::IQ2_XS,
                       ggml::IQ2_S, ggml::IQ3_S, ggml::Q5_0, ggml::Q5_K, ggml::Q2_K})
    for (std::size_t out : {24u, 40u}) {  // 40: the widest Q8_0 kernel's 32 rows too
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = 512;
        auto w = random_blocks(t, in / lay.elements * out, rng);
        // Total block count over the whole matrix, used to spread the specials across it.
        const std::size_t blocks = w.size() / lay.bytes;
        for (std::size_t i = 0; i < 6; ++i) {
            // Block indexes 3, 10, 17, ... modulo the block count, so the six specials land in
            // different blocks when there are enough of them.
            const std::size_t b = (i * 7 + 3) % blocks;
            // half_fields gives the byte offsets of a block's half-precision scale fields; every
            // one of them gets the special.
            for (std::size_t off : half_fields(t)) std::memcpy(w.data() + b * lay.bytes + off, &specials[i], 2);
        }
        const auto x = random_vector(in, rng);
        const auto avx2 = run_variant(KernelVariant::Avx2, x, w, t, in, out);
        const auto base = run_variant(KernelVariant::Scalar, x, w, t, in, out);
        EXPECT_TRUE(same_bits_nan_equal(avx2, base)) << "type " << t << " out " << out;
        std::size_t nans = 0;
        for (float f : base) nans += std::isnan(f);
        EXPECT_GT(nans, 0u) << "type " << t << " out " << out;  // the specials reached the results
    }
}

// Vector values at the edges of the f32 range, in matrices whose row counts
// are not whole register groups: the vector kernels give the row order's bits.
// Values below 2^-102 make the Q4_K kernel take its unscaled path; 2^-102
// itself is the smallest value the scaled path takes.
TEST(QuantMatvec, ExtremeVectorValuesKeepTheRowOrder) {
    std::mt19937 rng(21);
    const float tiny_cases[] = {std::ldexp(1.0f, -102), std::ldexp(1.0f, -103), std::ldexp(-1.0f, -149),
                                -1e-40f, 0.0f, -0.0f, std::ldexp(-1.0f, -101)};
    struct Case {
        const char* name;
        std::vector<float> values;  // scattered over the vector
        bool nan_equal;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"none", {}, false},
        {"at the threshold", {std::ldexp(1.0f, -102), std::ldexp(-1.0f, -100), 0.0f, -0.0f}, false},
        {"tiny", std::vector<float>(std::begin(tiny_cases), std::end(tiny_cases)), false},
        {"huge", {3e38f, -3e38f, 1e38f}, false},
        {"inf and NaN", {inf, -inf, std::numeric_limits<float>::quiet_NaN()}, true},
    };
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K, ggml::Q8_0, ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S,
                       ggml::IQ4_NL, ggml::Q5_0, ggml::Q5_1, ggml::Q5_K, ggml::Q2_K, ggml::F16, ggml::BF16}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        for (std::size_t out : {1u, 13u, 40u, 67u}) {
            const std::size_t in = 768;
            const auto w = random_blocks(t, in / lay.elements * out, rng);
            for (const Case& c : cases) {
                // A fresh vector is drawn for each case, while the matrix is shared by all cases
                // of one row count.
                auto x = random_vector(in, rng);
                if (std::string(c.name) == "tiny")  // full mantissas that a scaling by 2^-24 would cut
                    for (float& f : x) f = std::ldexp(f, -110);
                // Positions (i*97+5) mod in, e.g. 5, 102, 199 for the first three values.
                for (std::size_t i = 0; i < c.values.size(); ++i) x[(i * 97 + 5) % in] = c.values[i];
                const auto ref = reference_matvec(x, w, t, in, out);
                for (KernelVariant v : available_kernel_variants()) {
                    const auto res = run_variant(v, x, w, t, in, out);
                    // Only the case with infinities and NaN compares with NaNs treated as equal.
                    EXPECT_TRUE(c.nan_equal ? same_bits_nan_equal(res, ref) : same_bits(res, ref))
                        << "type " << t << " out " << out << " " << c.name << " variant " << static_cast<int>(v);
                }
            }
        }
    }
}

// Blocks with every quant bit set (nibble 15 in the top bits of each dword,
// 6-bit scales and minimums of 63) and the largest finite half scales.
TEST(QuantMatvec, SaturatedBlocksKeepTheRowOrder) {
    std::mt19937 rng(22);
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K, ggml::Q8_0, ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S,
                       ggml::IQ4_NL, ggml::Q5_0, ggml::Q5_1, ggml::Q5_K, ggml::Q2_K}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = 512, out = 21;
        // Every byte is 0xFF, so every quant bit is set. The half scale fields are then
        // overwritten below.
        std::vector<std::uint8_t> w(in / lay.elements * out * lay.bytes, 0xFF);
        const std::size_t blocks = w.size() / lay.bytes;
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t off : half_fields(t)) put_half(w, b * lay.bytes + off, b % 2 ? 65504.0f : -0.000061f);
        const auto x = random_vector(in, rng);
        const auto ref = reference_matvec(x, w, t, in, out);
        for (KernelVariant v : available_kernel_variants()) {
            EXPECT_TRUE(same_bits(run_variant(v, x, w, t, in, out), ref)) << "type " << t;
        }
    }
}

TEST(QuantMatvec, GenericPathDotsOnlyTheVectorsLength) {
    std::mt19937 rng(14);
    const std::size_t in = 512, out = 19;
    for (GgmlType t : {ggml::Q8_0, ggml::F16, ggml::Q5_K, ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S,
                       ggml::Q5_0, ggml::Q2_K}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const auto w = random_blocks(t, in / lay.elements * out, rng);
        // Every length is shorter than in = 512, including 0. The generic path dots only the
        // vector's own length, matching the reference's min.
        for (std::size_t len : {0u, 5u, 300u, 511u}) {
            const auto x = random_vector(len, rng);
            const auto ref = reference_matvec(x, w, t, in, out);
            EXPECT_TRUE(same_bits(run_variant(KernelVariant::Scalar, x, w, t, in, out), ref)) << t << " " << len;
            if (cpu_has_avx2()) {
                EXPECT_TRUE(same_bits(run_variant(KernelVariant::Avx2, x, w, t, in, out), ref)) << t << " " << len;
            }
        }
    }
    // The same short vector is a fatal stop for a row kernel.
    const auto w = random_blocks(ggml::F32, in * out, rng);
    const auto x = random_vector(300, rng);
    EXPECT_NE(fatal_message([&] { quant_matvec(x, w, ggml::F32, in, out); }), "");
}

TEST(QuantMatvec, GenericRowsMayStraddleBlocks) {
    // 48-element rows of Q8_0: the rows are slices of the whole matrix decode.
    std::mt19937 rng(15);
    // 48 × 4 = 192 elements fill 6 Q8_0 blocks of 32. Row 1 covers elements 48 to 95, so it spans
    // blocks 1 and 2.
    const std::size_t in = 48, out = 4;  // 192 elements = 6 blocks
    const auto w = random_blocks(ggml::Q8_0, 6, rng);
    const auto x = random_vector(in, rng);
    const std::vector<float> all = dequantize(w, ggml::Q8_0, in * out);
    for (KernelVariant v : available_kernel_variants()) {
        const auto res = run_variant(v, x, w, ggml::Q8_0, in, out);
        for (std::size_t r = 0; r < out; ++r) {
            // Like the generic reference, each row sums from -0.0 in element order over its slice
            // of the whole-matrix decode.
            float acc = -0.0f;
            for (std::size_t k = 0; k < in; ++k) acc = acc + all[r * in + k] * x[k];
            EXPECT_EQ(bits(res[r]), bits(acc)) << "row " << r;
        }
    }
    // 40-element rows: 3 rows need 120 elements but only 96 are decoded.
    EXPECT_NE(fatal_message([&] { quant_matvec(x, w, ggml::Q8_0, 40, 3); }), "");
}

TEST(QuantMatvec, EdgeCases) {
    for (KernelVariant v : available_kernel_variants()) {
        ScopedKernelVariant scoped(v);
        const std::vector<float> x(256, 1.0f);
        // Zero rows with empty weights give an empty result and no stop.
        EXPECT_TRUE(quant_matvec(x, {}, ggml::Q4_K, 256, 0).empty());
        // Type 2 is not supported, and the stop message must match exactly.
        EXPECT_EQ(fatal_message([&] { quant_matvec(x, {}, 2, 256, 0); }), "dequant: unsupported ggml_type 2");
        // Rows shorter than one block give +0.0; rows of no elements on the
        // F32/BF16 kernels and the generic path give -0.0.
        const std::vector<std::uint8_t> none;
        for (GgmlType t : {ggml::Q4_K, ggml::Q6_K})
            for (float f : quant_matvec(x, none, t, 255, 19)) EXPECT_EQ(bits(f), 0u);
        for (GgmlType t : {ggml::Q5_1, ggml::IQ4_NL})
            for (float f : quant_matvec(x, none, t, 31, 19)) EXPECT_EQ(bits(f), 0u);
        for (GgmlType t : {ggml::F32, ggml::BF16, ggml::Q8_0})
            for (float f : quant_matvec({}, none, t, 0, 20)) EXPECT_EQ(bits(f), 0x80000000u);
    }
}

TEST(QuantMatvec, MatrixOneByteShortStops) {
    std::mt19937 rng(16);
    for (GgmlType t : all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t in = 512, out = 9;
        auto w = random_blocks(t, in / lay.elements * out, rng);
        // Leaves the matrix one byte short of out full rows.
        w.pop_back();
        const auto x = random_vector(in, rng);
        for (KernelVariant v : available_kernel_variants()) {
            ScopedKernelVariant scoped(v);
            EXPECT_NE(fatal_message([&] { quant_matvec(x, w, t, in, out); }), "") << "type " << t;
        }
    }
}

TEST(QuantMatvec, SizeOverflowStops) {
    const std::vector<float> x(4, 1.0f);
    // 2^62 elements × 8 rows × 4 bytes overflows 64 bits. The Q8_0 case asks for 2^80 elements.
    EXPECT_NE(fatal_message([&] { quant_matvec(x, {}, ggml::F32, 1ull << 62, 8); }), "");
    EXPECT_NE(fatal_message([&] { quant_matvec(x, {}, ggml::Q8_0, 1ull << 40, 1ull << 40); }), "");
}

TEST(QuantMatvec, IntoWritesTheSameValues) {
    std::mt19937 rng(17);
    // Q6_K rows of 512 are 2 blocks each, so 10 rows need 20 blocks.
    const auto w = random_blocks(ggml::Q6_K, 2 * 10, rng);
    const auto x = random_vector(512, rng);
    std::vector<float> out(10);
    quant_matvec_into(x, w, ggml::Q6_K, 512, 10, out);
    EXPECT_TRUE(same_bits(out, quant_matvec(x, w, ggml::Q6_K, 512, 10)));
    // An output span of 9 for 10 rows must stop.
    std::vector<float> wrong(9);
    EXPECT_NE(fatal_message([&] { quant_matvec_into(x, w, ggml::Q6_K, 512, 10, wrong); }), "");
}

TEST(DotF32, SequentialFromPositiveZero) {
    // Empty operands give +0.0.
    EXPECT_EQ(bits(dot_f32({}, {})), 0u);
    const std::vector<float> a = {1e8f, 1.0f, -1e8f}, b = {1.0f, 1.0f, 1.0f, 5.0f};
    // 0 + 1e8 = 1e8, then + 1 rounds back to 1e8 because float spacing there is 8, then - 1e8
    // gives 0. b's extra element is ignored, while a first operand longer than the second stops.
    EXPECT_EQ(dot_f32(a, b), 0.0f);  // (1e8 + 1) rounds back to 1e8
    EXPECT_NE(fatal_message([&] { dot_f32(b, a); }), "");
}

// Row counts around every register grouping of the vector kernels (8-row
// sets, the wide kernels' 16 and 32 rows, the rows left over after them) with
// rows of many blocks: each row's bits are the row order's, at one thread and
// at many.
TEST(QuantMatvec, RowCountsAroundTheKernelGroupsKeepTheRowOrder) {
    std::mt19937 rng(31);
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K, ggml::Q8_0, ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S,
                       ggml::IQ4_NL, ggml::Q5_0, ggml::Q5_1, ggml::Q5_K, ggml::Q2_K, ggml::F16, ggml::BF16}) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        // 3072 elements gives 12 blocks per row for 256-element types and more for smaller blocks.
        const std::size_t in = 12 * 256;
        // Counts just below, at and above 8, 16, 32 and their multiples, so every leftover-row
        // path is reached.
        for (std::size_t out : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 47u, 48u, 57u, 95u}) {
            const auto w = random_blocks(t, in / lay.elements * out, rng);
            const auto x = random_vector(in, rng);
            const auto ref = reference_matvec(x, w, t, in, out);
            for (KernelVariant v : available_kernel_variants()) {
                std::vector<float> one;
                {
                    ScopedThreadLimit limit(1);
                    one = run_variant(v, x, w, t, in, out);
                }
                EXPECT_TRUE(same_bits(one, ref))
                    << "type " << t << " out " << out << " variant " << static_cast<int>(v) << " one thread";
                EXPECT_TRUE(same_bits(run_variant(v, x, w, t, in, out), ref))
                    << "type " << t << " out " << out << " variant " << static_cast<int>(v) << " all threads";
            }
        }
    }
}

}  // namespace
}  // namespace velmor
