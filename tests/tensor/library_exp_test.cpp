// The vector builds of the softmax exponential and of the activations against
// the C library, over every f32 input: their kernels reproduce the library's
// expf and exp step by step, and a library whose bits they do not reproduce
// keeps the scalar forms.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "tensor/kernel_variant.h"
#include "tensor/ops_elementwise.h"
#include "tensor/ops_kernel.h"
#include "tensor/simd_exp.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::bits;

// Skips unless the vector exponentials run here. On a processor without
// AVX2 there is nothing to compare; with a C library whose exponentials are
// not the ones the kernels reproduce, the scalar forms run everywhere.
#define REQUIRE_VECTOR_EXPONENTIALS()                                                                    \
    do {                                                                                                \
        if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";                               \
        if (!simd::libm_exponentials_reproduced())                                                      \
            GTEST_SKIP() << "this C library's expf/exp differ from the reproduced ones; scalar forms run"; \
    } while (0)

// Calls check(first, count, out_error) on every f32 bit pattern, 2^16 at a
// time, spread over the pool; returns the first mismatch report (empty when
// every pattern agrees).
template <class Check>
std::string sweep_every_float(Check check) {
    std::mutex mutex;
    std::string first_error;
    std::atomic<bool> failed{false};
    parallel_for(std::size_t{1} << 16, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> in(std::size_t{1} << 16);
        for (std::size_t chunk = begin; chunk < end && !failed.load(); ++chunk) {
            const std::uint32_t first = static_cast<std::uint32_t>(chunk << 16);
            for (std::uint32_t i = 0; i < in.size(); ++i) in[i] = std::bit_cast<float>(first + i);
            std::string error = check(in);
            if (!error.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                if (first_error.empty()) first_error = error;
                failed.store(true);
            }
        }
    });
    return first_error;
}

std::string mismatch(const char* what, float x, float want, float got) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s(%a) [bits %08x]: library %a [%08x], vector %a [%08x]", what, x, bits(x), want,
                  bits(want), got, bits(got));
    return buf;
}

TEST(LibraryExponentials, ProbeAcceptsThisLibrary) {
    // The library these tests run against (Debian's glibc, FMA build) is the
    // one the kernels reproduce: the vector paths must be in use here.
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    EXPECT_TRUE(simd::libm_exponentials_reproduced());
}

TEST(LibraryExponentials, SoftmaxExpfOnEveryInput) {
    REQUIRE_VECTOR_EXPONENTIALS();
    ScopedKernelVariant avx2(KernelVariant::Avx2);
    // With a shift of +0.0 the argument is the input itself (a signalling NaN
    // comes out of the subtraction quiet in both builds).
    const std::string error = sweep_every_float([](const std::vector<float>& in) -> std::string {
        std::vector<float> v = in;
        kernel::exp_shifted_in_place(v.data(), v.size(), 0.0f);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const float want = std::exp(in[i] - 0.0f);
            if (bits(want) != bits(v[i])) return mismatch("expf", in[i], want, v[i]);
        }
        return {};
    });
    EXPECT_TRUE(error.empty()) << error;
}

TEST(LibraryExponentials, GeluOnEveryInput) {
    // GELU's double-precision exp sees every argument the fitted erfc can
    // give it, through every f32 input.
    REQUIRE_VECTOR_EXPONENTIALS();
    ScopedKernelVariant avx2(KernelVariant::Avx2);
    const std::string error = sweep_every_float([](const std::vector<float>& in) -> std::string {
        Tensor t{{in.size()}, in};
        t = gelu(std::move(t));
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float want = gelu_value(in[i]);
            if (bits(want) != bits(t.data[i])) return mismatch("gelu", in[i], want, t.data[i]);
        }
        return {};
    });
    EXPECT_TRUE(error.empty()) << error;
}

// Special values and NaNs of both signs, quiet and signalling, with payloads.
std::vector<float> special_values() {
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 88.0f, -88.0f, 88.72f, -103.9f, -104.0f, 1e-40f, -1e-40f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (std::uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u, 0x7FA5A5A5u, 0xFFD00F0Fu,
                              0x7FBFFFFFu, 0xFFFFFFFFu})
        v.push_back(std::bit_cast<float>(nan));
    return v;
}

TEST(LibraryExponentials, SiluAndQuickGeluOnASweep) {
    // Both are expf (checked on every input above) followed by plain f32
    // steps; every 61st bit pattern and the special values check the steps
    // and the operand order that decides which NaN comes out.
    REQUIRE_VECTOR_EXPONENTIALS();
    ScopedKernelVariant avx2(KernelVariant::Avx2);
    std::vector<float> in = special_values();
    for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 61) in.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    struct Op {
        const char* name;
        Tensor (*tensor)(Tensor);
        float (*value)(float);
    };
    for (const Op& op : {Op{"silu", silu, silu_value}, Op{"quick_gelu", quick_gelu, quick_gelu_value},
                         Op{"gelu", gelu, gelu_value}}) {
        Tensor t{{in.size()}, in};
        t = op.tensor(std::move(t));
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float want = op.value(in[i]);
            ASSERT_EQ(bits(want), bits(t.data[i])) << mismatch(op.name, in[i], want, t.data[i]);
        }
    }
}

TEST(LibraryExponentials, GatedGeluMatchesScalarForm) {
    // value × GELU(gate), NaNs on either side and on both.
    const std::vector<float> specials = special_values();
    std::vector<float> value, gate;
    for (float a : specials)
        for (float b : specials) {
            value.push_back(a);
            gate.push_back(b);
        }
    const Tensor r1 = test::random_tensor({4099}, 7), r2 = test::random_tensor({4099}, 8);
    for (std::size_t i = 0; i < r1.data.size(); ++i) {
        value.push_back(r1.data[i] * 4.0f);
        gate.push_back(r2.data[i] * 6.0f);
    }
    std::vector<float> want(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) want[i] = value[i] * gelu_value(gate[i]);
    for (KernelVariant variant : available_kernel_variants()) {
        ScopedKernelVariant scoped(variant);
        for (std::size_t n : {value.size(), std::size_t{7}, std::size_t{0}}) {
            std::vector<float> got(n, -1.0f);
            gated_gelu(value.data(), gate.data(), got.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(bits(want[i]), bits(got[i])) << value[i] << " x gelu(" << gate[i] << ") at " << i;
        }
    }
}

}  // namespace
}  // namespace velmor
