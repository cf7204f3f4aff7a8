// The row kernel's vector paths (single blocks of eight rows and pairs of
// blocks, F16 rows converted in hardware) against its scalar twin, bit for
// bit, for row counts that leave every mix of pairs, single blocks and
// partial blocks.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "support/safetensors_writer.h"
#include "tensor/kernel_variant.h"
#include "tensor/mapped_linear.h"

namespace velmor::test {
namespace {

std::vector<float> spread(std::size_t n, float scale, unsigned salt) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (static_cast<float>((i * 7 + salt) % 23) - 11.0f) * scale;
    return v;
}

TEST(MappedLinearBlocks, VectorKernelMatchesScalarTwin) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    const std::size_t k = 45, m = 9;  // weight-row groups of 4, 4 and 1
    auto wbytes = st_f16(spread(m * k, 0.013f, 1));
    // Row 2 holds an infinity, a signalling and a quiet NaN and a subnormal:
    // the hardware conversion must not be used on their groups of eight.
    const std::uint16_t specials[] = {0x7C00, 0x7C01, 0xFE00, 0x0001, 0x8003};
    for (std::size_t s = 0; s < 5; ++s) {
        const std::size_t at = 2 * (2 * k + 9 * s);
        wbytes[at] = static_cast<std::uint8_t>(specials[s] & 0xFF);
        wbytes[at + 1] = static_cast<std::uint8_t>(specials[s] >> 8);
    }
    const auto bbytes = st_f16(spread(m, 0.25f, 2));
    const std::uint64_t wshape[] = {m, k}, bshape[] = {m};
    const SafeTensorView w{wshape, wbytes, Dtype::F16}, b{bshape, bbytes, Dtype::F16};
    for (std::size_t rows : {1u, 7u, 8u, 9u, 16u, 17u, 23u, 24u, 25u, 77u}) {
        const auto x = spread(rows * k, 0.31f, static_cast<unsigned>(rows));
        std::vector<float> scalar(rows * m), vec(rows * m);
        {
            ScopedKernelVariant v(KernelVariant::Scalar);
            mapped_linear_rows(x, rows, k, w, b, m, scalar);
        }
        {
            ScopedKernelVariant v(KernelVariant::Avx2);
            mapped_linear_rows(x, rows, k, w, b, m, vec);
        }
        for (std::size_t o = 0; o < rows * m; ++o) {
            // NaN outputs keep their payload bits through both kernels.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(vec[o]), std::bit_cast<std::uint32_t>(scalar[o]))
                << rows << " rows, output " << o;
        }
    }
}

}  // namespace
}  // namespace velmor::test
