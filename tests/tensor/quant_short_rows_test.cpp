// Row groups run several at a time: the Q4_K, Q6_K and Q8_0 kernels take a
// task's whole groups in one call (asking for each next group's bytes while
// the current one runs), fused products share their vector forms, and the
// several-vector kernels run a row block's groups in one call. Every result
// must keep the scalar build's bits, at one thread (one run of every group)
// and at many (runs of a few groups, of one group), whatever the number of
// rows left over after the whole groups, on rows as long as a real model's.
#include <gtest/gtest.h>

#include <vector>

#include "core/parallel.h"
#include "quant_test_util.h"
#include "tensor/kernel_variant.h"
#include "tensor/quant_kernels.h"
#include "tensor/quant_matvec.h"
#include "tensor/type_traits.h"

namespace velmor {
namespace {

using namespace qtest;

// 1: every whole group in one run; 2 and 3: runs of a few groups; 8: mostly
// one group per run (for the products below).
constexpr std::size_t kThreadCounts[] = {1, 2, 3, 8};

std::vector<float> scalar_matvec(const std::vector<float>& x, const std::vector<std::uint8_t>& w, GgmlType t,
                                 std::size_t in, std::size_t out) {
    ScopedKernelVariant scalar(KernelVariant::Scalar);
    return quant_matvec(x, w, t, in, out);
}

struct RowsCase {
    GgmlType type;
    std::size_t in;
    std::size_t group;  // rows of the type's widest kernel
};

TEST(QuantMatvecGroupRuns, RowCountsAroundGroupsAndTasksKeepTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    // Rows of 2048 and 5632 weights are a 1.3 B model's; rows of one or two
    // blocks are shorter than the prefetch distance within a group; 32 Q8_0
    // rows of 16384 weights are a group too large to be asked for ahead.
    const RowsCase cases[] = {
        {ggml::Q4_K, 2048, 16}, {ggml::Q4_K, 5632, 16}, {ggml::Q4_K, 256, 16},
        {ggml::Q6_K, 2048, 16}, {ggml::Q6_K, 5632, 16}, {ggml::Q6_K, 512, 16},
        {ggml::Q8_0, 2048, 32}, {ggml::Q8_0, 5632, 32}, {ggml::Q8_0, 64, 32},
        {ggml::Q8_0, 16384, 32},
    };
    std::mt19937 rng(2601);
    for (const RowsCase& c : cases) {
        const GgmlBlockLayout lay = ggml_block_layout(c.type);
        const std::size_t G = c.group;
        // Around one group, a few groups with and without rows left over
        // (8-row groups, single rows), and enough groups that two and three
        // threads get runs of several groups.
        for (std::size_t out : {G - 1, G, G + 1, 3 * G, 3 * G + 8, 5 * G + 13, 70 * G + 3}) {
            if (c.in > 8192 && out > 5 * G + 13) continue;  // a few groups show it
            const auto w = random_blocks(c.type, c.in / lay.elements * out, rng);
            const auto x = random_vector(c.in, rng);
            const std::vector<float> want = scalar_matvec(x, w, c.type, c.in, out);
            ScopedKernelVariant avx2(KernelVariant::Avx2);
            for (std::size_t threads : kThreadCounts) {
                ScopedThreadLimit limit(threads);
                std::vector<float> got(out, -1.0f);
                quant_matvec_into(x, w, c.type, c.in, out, got);
                EXPECT_TRUE(same_bits(got, want))
                    << "type " << c.type << ", rows of " << c.in << ", " << out << " rows, " << threads << " threads";
            }
        }
    }
}

struct Job {
    GgmlType type;
    std::size_t in, out;
};

TEST(QuantMatvecGroupRuns, FusedProductsKeepTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    // The vector's forms are shared between products of the same row length
    // and kind of input only: Q6_K and Q8_0 read the same scaled vector, Q4_K
    // its own, and a shorter row its own sums and forms.
    const std::vector<std::vector<Job>> cases = {
        {{ggml::Q4_K, 2048, 512}, {ggml::Q4_K, 2048, 64}, {ggml::Q4_K, 2048, 64}},
        {{ggml::Q4_K, 2048, 1128}, {ggml::Q4_K, 2048, 1128}},
        {{ggml::Q4_K, 2048, 45}, {ggml::Q4_K, 1024, 37}, {ggml::Q4_K, 2048, 19}},
        {{ggml::Q4_K, 1024, 40}, {ggml::Q4_K, 2048, 48}},
        {{ggml::Q6_K, 2048, 88}, {ggml::Q8_0, 2048, 96}, {ggml::Q6_K, 1024, 13}},
        {{ggml::Q6_K, 1024, 16}, {ggml::Q8_0, 2048, 64}},
        {{ggml::Q8_0, 2048, 200}, {ggml::Q4_K, 2048, 203}, {ggml::Q8_0, 1024, 64}},
    };
    std::mt19937 rng(2602);
    for (const std::vector<Job>& jobs : cases) {
        const auto x = random_vector(2048, rng);
        std::vector<std::vector<std::uint8_t>> ws;
        std::vector<std::vector<float>> want;
        for (const Job& j : jobs) {
            const GgmlBlockLayout lay = ggml_block_layout(j.type);
            ws.push_back(random_blocks(j.type, j.in / lay.elements * j.out, rng));
            want.push_back(scalar_matvec(std::vector<float>(x.begin(), x.begin() + j.in), ws.back(), j.type, j.in,
                                         j.out));
        }
        ScopedKernelVariant avx2(KernelVariant::Avx2);
        for (std::size_t threads : kThreadCounts) {
            ScopedThreadLimit limit(threads);
            std::vector<std::vector<float>> got;
            for (const Job& j : jobs) got.emplace_back(j.out, -1.0f);
            std::vector<MatvecJob> mj;
            for (std::size_t i = 0; i < jobs.size(); ++i)
                mj.push_back({ws[i], jobs[i].type, jobs[i].in, jobs[i].out, got[i]});
            quant_matvec_multi(x, mj);
            for (std::size_t i = 0; i < jobs.size(); ++i)
                EXPECT_TRUE(same_bits(got[i], want[i]))
                    << "product " << i << " of " << jobs.size() << " (type " << jobs[i].type << ", " << jobs[i].in
                    << " x " << jobs[i].out << "), " << threads << " threads";
        }
    }
}

struct TokensCase {
    GgmlType type;
    std::size_t in, out;
};

TEST(QuantMatvecGroupRuns, SeveralVectorsOverRowBlocksKeepTheScalarBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    // Rows of 2048 weights fill a task's row block with 11 (Q8_0) to 21
    // (Q4_K) groups of 8 rows; the row counts give one group, a few, whole
    // blocks with rows left over, and passes of 1, 2, 4 and 8 vectors.
    const TokensCase cases[] = {
        {ggml::Q4_K, 2048, 8},   {ggml::Q4_K, 2048, 40},  {ggml::Q4_K, 2048, 347},
        {ggml::Q6_K, 2048, 24},  {ggml::Q6_K, 2048, 229}, {ggml::Q8_0, 2048, 16},
        {ggml::Q8_0, 2048, 181}, {ggml::Q4_K, 5632, 64},  {ggml::Q8_0, 64, 96},
    };
    std::mt19937 rng(2603);
    for (const TokensCase& c : cases) {
        const GgmlBlockLayout lay = ggml_block_layout(c.type);
        const auto w = random_blocks(c.type, c.in / lay.elements * c.out, rng);
        for (std::size_t n : {2u, 3u, 7u, 8u}) {
            const auto xs = random_vector(c.in * n, rng);
            std::vector<float> want;
            for (std::size_t t = 0; t < n; ++t) {
                const auto r = scalar_matvec(std::vector<float>(xs.begin() + t * c.in, xs.begin() + (t + 1) * c.in),
                                             w, c.type, c.in, c.out);
                want.insert(want.end(), r.begin(), r.end());
            }
            ScopedKernelVariant avx2(KernelVariant::Avx2);
            for (std::size_t threads : kThreadCounts) {
                ScopedThreadLimit limit(threads);
                std::vector<float> got(n * c.out, -1.0f);
                ASSERT_TRUE(quant_matvec_tokens(xs, n, w, c.type, c.in, c.out, got));
                EXPECT_TRUE(same_bits(got, want)) << "type " << c.type << ", " << c.in << " x " << c.out << ", " << n
                                                  << " vectors, " << threads << " threads";
            }
        }
    }
}

// The table's run entries against its one-group entries, called directly:
// every type that has one gives each group's bits of the one-group call, with
// the vectors prepared and plain, and every pass size.
TEST(QuantMatvecGroupRuns, TableRunEntriesMatchTheirOneGroupEntries) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(2604);
    const std::size_t in = 512, groups = 5;
    int checked = 0;
    for (GgmlType t : all_types()) {
        const TypeTraits& traits = type_traits(t);
        if (!traits.avx2_groups && !traits.avx2_tokens_groups) continue;
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t G = traits.avx2_group_rows, out = G * groups;
        const auto w = random_blocks(t, in / lay.elements * out, rng);
        const auto xs = random_vector(8 * in, rng);
        // The vectors' 32-value sums and prepared forms, as the products form them.
        std::vector<float> sums(8 * in / 32), pre(8 * in);
        for (std::size_t j = 0; j < sums.size(); ++j)
            for (int l = 0; l < 32; ++l) sums[j] = sums[j] + xs[32 * j + l];
        bool exact = true;
        for (std::size_t v = 0; v < 8; ++v)
            exact &= traits.avx2_input == PreparedInput::Q4K
                         ? qk::q4k_prepare_x(xs.data() + v * in, in, pre.data() + v * in)
                         : qk::prepare_x_scaled24(xs.data() + v * in, in, pre.data() + v * in);
        ASSERT_TRUE(exact || traits.avx2_input == PreparedInput::Plain);
        for (bool prepared : {true, false}) {
            if (traits.avx2_groups) {
                qk::MatvecRows m;
                m.w = w.data();
                m.row_bytes = in / lay.elements * lay.bytes;
                m.x = xs.data();
                m.in = m.n = in;
                m.type = t;
                m.xsum32 = sums.data();
                m.x_pre = prepared && traits.avx2_input != PreparedInput::Plain ? pre.data() : nullptr;
                std::vector<float> run(out, -1.0f), one(out, -2.0f);
                traits.avx2_groups(m, 0, groups, run.data());
                for (std::size_t g = 0; g < groups; ++g) traits.avx2_group(m, G * g, one.data() + G * g);
                EXPECT_TRUE(same_bits(run, one)) << "type " << t << (prepared ? ", prepared" : ", plain");
                ++checked;
            }
            if (traits.avx2_tokens_groups) {
                for (std::size_t count : {1u, 2u, 4u, 8u}) {
                    // Interleaved: element k of vector v at [k * count + v].
                    std::vector<float> xi(count * in), si(count * in / 32);
                    const std::vector<float>& src = prepared ? pre : xs;
                    for (std::size_t v = 0; v < count; ++v) {
                        for (std::size_t k = 0; k < in; ++k) xi[k * count + v] = src[v * in + k];
                        for (std::size_t j = 0; j < in / 32; ++j) si[j * count + v] = sums[v * in / 32 + j];
                    }
                    const std::size_t rows = 8 * groups;
                    std::vector<float> run(count * rows, -1.0f), one(count * rows, -2.0f);
                    qk::MatvecTokens m;
                    m.w = w.data();
                    m.row_bytes = in / lay.elements * lay.bytes;
                    m.in = in;
                    m.count = count;
                    m.x = xi.data();
                    m.prepared = prepared;
                    m.xsum32 = si.data();
                    m.out_stride = rows;
                    m.out = run.data();
                    traits.avx2_tokens_groups(m, 0, groups);
                    m.out = one.data();
                    for (std::size_t g = 0; g < groups; ++g) traits.avx2_tokens(m, 8 * g);
                    EXPECT_TRUE(same_bits(run, one))
                        << "type " << t << ", " << count << " vectors" << (prepared ? ", prepared" : ", plain");
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace velmor
