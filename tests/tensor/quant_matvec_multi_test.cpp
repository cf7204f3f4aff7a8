// Several products of one vector in one parallel region: each result must
// have the bits of its own quant_matvec_into call, on one thread and on many,
// in both kernel builds, including products the fused region hands back to
// the one-at-a-time path.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/parallel.h"
#include "quant_test_util.h"
#include "tensor/quant_matvec.h"

namespace velmor {
namespace {

using namespace qtest;

struct MatrixCase {
    GgmlType type;
    std::uint64_t out;
};

struct MultiCase {
    const char* name;
    std::uint64_t in;
    std::vector<MatrixCase> matrices;
};

// Builds every matrix from rng and gets each expected result from its own quant_matvec_into call.
// It then runs quant_matvec_multi at 1 and at 8 threads and compares each output bit for bit. The
// vector is drawn first and the matrices after it in case order, so the order of cases in the
// caller decides the data each case sees.
void expect_multi_matches_separate(const MultiCase& c, std::mt19937& rng) {
    const auto x = random_vector(c.in, rng);
    std::vector<std::vector<std::uint8_t>> ws;
    std::vector<std::vector<float>> want;
    for (const MatrixCase& m : c.matrices) {
        const GgmlBlockLayout lay = ggml_block_layout(m.type);
        // Each row holds in / lay.elements blocks. For example, Q4_K with 256-element blocks and
        // in 512 gives 2 blocks per row, so 512 rows need 1024 blocks. The division assumes in is
        // a whole multiple of the block size.
        ws.push_back(random_blocks(m.type, c.in / lay.elements * m.out, rng));
        want.emplace_back(m.out);
        // The expected result is computed once, under whatever thread limit and kernel variant the
        // caller has in scope, and reused for both thread counts below.
        quant_matvec_into(x, ws.back(), m.type, c.in, m.out, want.back());
    }
    // Both thread counts must reproduce the same single-call bits, so results may not depend on
    // how rows are split among threads.
    for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
        ScopedThreadLimit limit(threads);
        std::vector<std::vector<float>> got;
        std::vector<MatvecJob> jobs;
        // Outputs are prefilled with -1.0f so an output the multi call leaves unwritten is
        // unlikely to match the expected bits.
        for (const MatrixCase& m : c.matrices) got.emplace_back(m.out, -1.0f);
        for (std::size_t i = 0; i < c.matrices.size(); ++i)
            jobs.push_back({ws[i], c.matrices[i].type, c.in, c.matrices[i].out, got[i]});
        // One call covers every job against the shared vector x. The jobs differ in type and row
        // count, so some of them take the fused kernels and some take the one-at-a-time path.
        quant_matvec_multi(x, jobs);
        for (std::size_t i = 0; i < jobs.size(); ++i)
            EXPECT_TRUE(same_bits(got[i], want[i])) << c.name << ", matrix " << i << ", " << threads << " threads";
    }
}

TEST(QuantMatvecMulti, EveryResultHasTheBitsOfItsOwnProduct) {
    const std::vector<MultiCase> cases = {
        {"attention projections Q4_K", 512, {{ggml::Q4_K, 512}, {ggml::Q4_K, 64}, {ggml::Q4_K, 64}}},
        {"mixed kernel types", 512, {{ggml::Q4_K, 256}, {ggml::Q6_K, 72}, {ggml::Q8_0, 64}}},
        {"tail rows outside whole groups", 256, {{ggml::Q4_K, 45}, {ggml::Q6_K, 13}}},
        {"Q8_0 pair", 256, {{ggml::Q8_0, 96}, {ggml::Q8_0, 104}}},
        {"Q8_0 tail row takes the one-at-a-time path", 256, {{ggml::Q8_0, 96}, {ggml::Q8_0, 9}}},
        {"types without a fused kernel", 64, {{ggml::F32, 33}, {ggml::Q5_1, 17}}},
        {"more matrices than one region takes", 256,
         {{ggml::Q4_K, 16}, {ggml::Q4_K, 24}, {ggml::Q6_K, 8}, {ggml::Q8_0, 32}}},
        {"a single matrix", 256, {{ggml::Q4_K, 40}}},
        {"i-quants", 512, {{ggml::IQ2_XXS, 64}, {ggml::IQ3_S, 24}, {ggml::IQ4_NL, 45}}},
        {"i-quant tail rows take the one-at-a-time path", 256, {{ggml::IQ2_S, 16}, {ggml::IQ2_XS, 9}}},
        {"generic kernel types", 512, {{ggml::Q5_0, 64}, {ggml::Q5_K, 40}, {ggml::Q2_K, 24}}},
        {"Q5_0 group of 16 and one of 8", 256, {{ggml::Q5_0, 24}, {ggml::Q5_0, 16}}},
        {"half and Q5_1 rows", 256, {{ggml::F16, 32}, {ggml::BF16, 21}, {ggml::Q5_1, 17}}},
        {"generic rows outside whole groups take the one-at-a-time path", 256, {{ggml::Q5_K, 16}, {ggml::F16, 13}}},
    };
    // Fixed seed for repeatable data. The one generator runs across all variants and cases, so
    // each kernel variant sees different random matrices.
    std::mt19937 rng(41);
    // Each available build (baseline and, where the CPU allows, AVX2) runs the whole case list.
    for (KernelVariant v : available_kernel_variants()) {
        ScopedKernelVariant kv(v);
        for (const MultiCase& c : cases) expect_multi_matches_separate(c, rng);
    }
}

// The first job is valid and the second job's weights are one byte short; the multi call must
// throw FatalStop as the single call does.
TEST(QuantMatvecMulti, ShortWeightDataIsTheSameFatalStop) {
    std::mt19937 rng(42);
    const std::uint64_t in = 256;
    const auto x = random_vector(in, rng);
    const auto good = random_blocks(ggml::Q4_K, 16, rng);
    auto shortw = random_blocks(ggml::Q4_K, 16, rng);
    // Dropping the last byte leaves the final block of the last row incomplete.
    shortw.resize(shortw.size() - 1);
    std::vector<float> a(16), b(16);
    const MatvecJob jobs[2] = {{good, ggml::Q4_K, in, 16, a}, {shortw, ggml::Q4_K, in, 16, b}};
    EXPECT_THROW(quant_matvec_multi(x, jobs), FatalStop);
}

}  // namespace
}  // namespace velmor
