// The per-type kernel table: it names exactly the supported types, and every
// vector entry matches the baseline entry it stands beside.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tensor/dequant.h"
#include "tensor/kernel_variant.h"
#include "tensor/type_traits.h"
#include "quant_test_util.h"

namespace {

using namespace velmor;

TEST(TypeTraits, CoversExactlyTheSupportedTypes) {
    // Every code from 0 to 63 is scanned. find_type_traits returns null exactly for the
    // unsupported codes, and for those type_traits throws FatalStop instead.
    for (GgmlType t = 0; t < 64; ++t) {
        const TypeTraits* traits = find_type_traits(t);
        EXPECT_EQ(traits != nullptr, ggml_type_supported(t)) << t;
        if (!traits) {
            EXPECT_THROW(type_traits(t), FatalStop) << t;
            continue;
        }
        EXPECT_EQ(traits->type, t);
        EXPECT_NE(traits->avx2_rows8, nullptr) << t;
        EXPECT_NE(traits->avx2_group, nullptr) << t;
        // The group row count must be a multiple of 8.
        EXPECT_EQ(traits->avx2_group_rows % 8, 0u) << t;
        // A row needing the x sums, or a blocked matmul step, has a row kernel.
        if (traits->row_needs_xsum32 || traits->matmul_k_blocks) {
            EXPECT_NE(traits->row, nullptr) << t;
        }
    }
}

TEST(TypeTraits, BaselineDecoderIsTheDequantizer) {
    std::mt19937 rng(11);
    for (GgmlType t : qtest::all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t blocks = 3;
        const auto data = qtest::random_blocks(t, blocks, rng);
        std::vector<float> got(blocks * lay.elements);
        // decode fills blocks * lay.elements floats from the raw blocks.
        type_traits(t).decode(data.data(), blocks, got.data());
        const auto want = dequantize(data, t, blocks * lay.elements);
        ASSERT_EQ(got.size(), want.size());
        // Comparing bit patterns makes NaN payloads and signed zeros count as differences.
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(qtest::bits(got[i]), qtest::bits(want[i])) << t << " " << i;
    }
}

TEST(TypeTraits, VectorDecodersMatchTheBaseline) {
    // Without AVX2 the vector decoders cannot run, so the test is skipped.
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(12);
    int checked = 0;
    for (GgmlType t : qtest::all_types()) {
        const TypeTraits& traits = type_traits(t);
        // Types without a vector decoder have nothing to compare.
        if (!traits.avx2_decode) continue;
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t blocks = 5;
        const auto data = qtest::random_blocks(t, blocks, rng);
        std::vector<float> scalar(blocks * lay.elements), vec(blocks * lay.elements);
        traits.decode(data.data(), blocks, scalar.data());
        traits.avx2_decode(data.data(), blocks, vec.data());
        for (std::size_t i = 0; i < scalar.size(); ++i)
            ASSERT_EQ(qtest::bits(scalar[i]), qtest::bits(vec[i])) << t << " " << i;
        ++checked;
    }
    // At least one type must have a vector decoder, so the test cannot pass while checking
    // nothing.
    EXPECT_GT(checked, 0);
}

}  // namespace
