// Dots of one row against many columns in three summation orders, and the
// scaled row add: hand-worked values where the orders round differently, and
// every kernel build against the scalar rule.
#include "tensor/column_dots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tensor/kernel_variant.h"
#include "tensor_test_util.h"

namespace velmor::test {
namespace {

// a = 1 + 2^-12, so a*a = 1 + 2^-11 + 2^-24 exactly: a tie in f32, rounded
// to 1 + 2^-11. Summed onto -1 the separate product leaves 2^-11 and the
// fused one keeps 2^-11 + 2^-24.
const float kA = 1.0f + std::ldexp(1.0f, -12);
const float kRounded = std::ldexp(1.0f, -11);
const float kExact = std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);

TEST(ColumnDots, FormsRoundAsWritten) {
    struct Case {
        std::vector<float> q, k;
        DotForm form;
        float want;
    };
    // Nine terms: -1 first, a*a last, so the chunked form adds a*a (rounded
    // alone in its own chunk) to the first chunk's -1.
    std::vector<float> q9(9, 0.0f), k9(9, 0.0f);
    q9[0] = 1.0f, k9[0] = -1.0f, q9[8] = kA, k9[8] = kA;
    const Case cases[] = {
        {{1.0f, kA}, {-1.0f, kA}, DotForm::Plain, kRounded},
        {{1.0f, kA}, {-1.0f, kA}, DotForm::Fused, kExact},
        {{1.0f, kA}, {-1.0f, kA}, DotForm::FusedChunks8, kExact},
        {q9, k9, DotForm::Fused, kExact},
        {q9, k9, DotForm::FusedChunks8, kRounded},
        {q9, k9, DotForm::Plain, kRounded},
        {{}, {}, DotForm::Plain, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(dot_in_form(c.q.data(), c.k.data(), c.q.size(), c.form)), bits(c.want))
            << "form " << static_cast<int>(c.form) << " u " << c.q.size();
    }
    // Sums start at +0.0: a single -0.0 product gives +0.0.
    const float mz = -0.0f, one = 1.0f;
    for (DotForm f : {DotForm::Plain, DotForm::Fused, DotForm::FusedChunks8})
        EXPECT_EQ(bits(dot_in_form(&mz, &one, 1, f)), bits(0.0f));
}

TEST(ColumnDots, ScaledRowAdd) {
    for (KernelVariant variant : available_kernel_variants()) {
        ScopedKernelVariant scope(variant);
        // Eleven lanes: a vector of eight and a tail of three.
        std::vector<float> o(11, -1.0f), v(11, kA);
        std::vector<float> fused = o;
        add_scaled_row(o.data(), v.data(), kA, o.size(), false);
        add_scaled_row(fused.data(), v.data(), kA, fused.size(), true);
        EXPECT_TRUE(same_bits(o, std::vector<float>(11, kRounded)));
        EXPECT_TRUE(same_bits(fused, std::vector<float>(11, kExact)));
    }
}

TEST(ColumnDots, EveryBuildEqualsTheScalarRule) {
    const float inf = std::numeric_limits<float>::infinity();
    for (std::uint64_t u : {0u, 1u, 9u, 20u}) {
        for (std::uint64_t n : {1u, 7u, 8u, 33u, 77u}) {  // groups of 32 and 8 and tails
            std::vector<float> q = random_tensor({u == 0 ? 1 : u}, u + 1, true).data;
            std::vector<float> kT = random_tensor({(u == 0 ? 1 : u) * n}, n + 7, true).data;
            if (u * n > 40) kT[37] = inf;  // one column overflows to infinity or NaN
            for (DotForm form : {DotForm::Plain, DotForm::Fused, DotForm::FusedChunks8}) {
                std::vector<float> want(n), column(u);
                for (std::uint64_t j = 0; j < n; ++j) {
                    for (std::uint64_t c = 0; c < u; ++c) column[c] = kT[c * n + j];
                    want[j] = dot_in_form(q.data(), column.data(), u, form);
                }
                for (KernelVariant variant : available_kernel_variants()) {
                    ScopedKernelVariant scope(variant);
                    std::vector<float> got(n);
                    dot_columns(q.data(), kT.data(), n, u, form, got.data());
                    EXPECT_TRUE(same_bits_or_nan(got, want))
                        << "u " << u << " n " << n << " form " << static_cast<int>(form) << " variant "
                        << static_cast<int>(variant);
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmor::test
