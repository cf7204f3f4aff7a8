// Attention scores of the AVX2 build against each score's own sequential dot
// product, for head widths that are whole runs of eight elements, that leave
// a tail, and that are shorter than eight, with blocks of eight positions and
// a tail of positions.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "llm/forward_cpu.h"
#include "tensor/quant_matvec.h"

namespace velmor {
namespace {

TEST(AttentionScoresBuilds, EveryScoreIsItsOwnDotProductInBothBuilds) {
    struct Case {
        std::uint64_t head_dim, kv_heads, kv_head, first, last;
    };
    const Case cases[] = {
        {64, 4, 3, 0, 39}, {20, 3, 1, 3, 36}, {8, 2, 0, 0, 7}, {5, 3, 2, 1, 17}, {16, 1, 0, 9, 9},
    };
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
    for (const Case& c : cases) {
        const std::uint64_t kv_dim = c.head_dim * c.kv_heads;
        KvCache cache(1);
        cache.layers[0].k.resize((c.last + 1) * kv_dim);
        for (float& v : cache.layers[0].k) v = uni(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 20) - 10);
        std::vector<float> q(c.head_dim);
        for (float& v : q) v = uni(rng);
        const float scale = 0.125f * 1.37f;
        std::vector<float> want;
        for (std::uint64_t p = c.first; p <= c.last; ++p) {
            const float* k = cache.layers[0].k.data() + p * kv_dim + c.kv_head * c.head_dim;
            float acc = -0.0f;
            for (std::uint64_t d = 0; d < c.head_dim; ++d) acc = acc + q[d] * k[d];
            want.push_back(acc * scale);
        }
        for (KernelVariant v : available_kernel_variants()) {
            ScopedKernelVariant kv(v);
            const auto got = attention_scores(cache, 0, c.kv_head, q, scale, c.first, c.last, kv_dim, c.head_dim);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                    << "head_dim " << c.head_dim << ", position " << c.first + i << ", variant "
                    << static_cast<int>(v);
        }
    }
}

}  // namespace
}  // namespace velmor
