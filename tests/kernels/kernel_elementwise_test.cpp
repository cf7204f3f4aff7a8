// The element-wise kernels through their launchers (block counts around a
// multiple of 256, nothing written at or past n) and the never-launched
// embedding-row lookups against the processor's decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "tensor/dequant.h"
#include "tensor/quant_test_util.h"

namespace velmor::ktest {
namespace {

// Each output gets this value one slot past n. Any write at or past n changes it.
constexpr float kSentinel = -4242.0f;

// Computes u · g · sigmoid(g), with the sigmoid written as g / (1 + e^−g).
float ref_swiglu(float g, float u) { return u * (g / (1.0f + expf(-g))); }
// The gate is clamped only from above at 7, and up is clamped to [−7, 7]. The result is (u + 1)
// times g · sigmoid(1.702 · g).
float ref_swiglu_oai(float gate, float up) {
    const float g = std::fmin(gate, 7.0f);
    const float u = std::fmin(std::fmax(up, -7.0f), 7.0f);
    return (u + 1.0f) * (g / (1.0f + expf(-1.702f * g)));
}

// Wraps each launcher in one common signature, and each case ignores the inputs it does not use.
struct ElementwiseCase {
    const char* name;
    // Runs the launcher on y (in/out), a and b (inputs).
    std::function<void(float* y, const float* a, const float* b, int n)> launch;
    // The value y[i] must end with, from y[i], a[i], b[i].
    std::function<float(float y, float a, float b)> value;
};

TEST(Elementwise, EachOperationOverBlockEdges) {
    const ElementwiseCase cases[] = {
        {"swiglu", [](float* y, const float* a, const float* b, int n) { cuda_swiglu(y, a, b, n); },
         [](float, float a, float b) { return ref_swiglu(a, b); }},
        {"swiglu_oai", [](float* y, const float* a, const float* b, int n) { cuda_swiglu_oai(y, a, b, n); },
         [](float, float a, float b) { return ref_swiglu_oai(a, b); }},
        {"vec_add", [](float* y, const float* a, const float*, int n) { cuda_vec_add(y, a, n); },
         [](float y, float a, float) { return a + y; }},
        {"vec_scale_add", [](float* y, const float* a, const float*, int n) { cuda_vec_scale_add(y, a, -0.37f, n); },
         [](float y, float a, float) { return std::fmaf(a, -0.37f, y); }},
        {"vec_zero", [](float* y, const float*, const float*, int n) { cuda_vec_zero(y, n); },
         [](float, float, float) { return 0.0f; }},
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        // These sizes sit around a multiple of 256. For example, 257 needs a second block in which
        // only one element is in range, and 1000 leaves a partial last block.
        for (int n : {1, 255, 256, 257, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n));
            // Inputs span [−12, 12], so both of swiglu_oai's clamps at ±7 are reached.
            const auto a = random_floats(n, rng, -12.0f, 12.0f), b = random_floats(n, rng, -12.0f, 12.0f);
            auto y = random_floats(n, rng);
            // y is uploaded with n + 1 entries, but only n is passed to the launcher, so entry n
            // must keep the sentinel.
            y.push_back(kSentinel);
            DeviceBuffer dy(y), da(a), db(b);
            c.launch(dy.f(), da.f(), db.f(), n);
            std::vector<float> want(n + 1, kSentinel);
            for (int i = 0; i < n; ++i) want[i] = c.value(y[i], a[i], b[i]);
            // Results are compared bit for bit, so each reference must repeat the kernel's
            // rounding. For example, vec_scale_add is one fmaf(a, −0.37, y), not a multiply
            // followed by an add.
            EXPECT_TRUE(same_bits(dy.floats(n + 1), want));
        }
    }
}

TEST(Elementwise, SwigluOaiClamps) {
    // gate 10 acts as 7; up −9 acts as −7, so the factor (u + 1) is −6; the
    // gate has no lower clamp.
    DeviceBuffer dg(std::vector<float>{10.0f, -20.0f}), du(std::vector<float>{-9.0f, 100.0f}), dy(8);
    cuda_swiglu_oai(dy.f(), dg.f(), du.f(), 2);
    const auto y = dy.floats(2);
    EXPECT_EQ(bits(y[0]), bits(-6.0f * (7.0f / (1.0f + expf(-1.702f * 7.0f)))));
    // Gate −20 passes through unchanged, and up 100 clamps to 7, giving the factor 8.
    EXPECT_EQ(bits(y[1]), bits(8.0f * (-20.0f / (1.0f + expf(-1.702f * -20.0f)))));
}

// ---- embedding lookups (never launched by the host layer) ------------------
TEST(EmbedLookup, BlockRowsMatchTheProcessorDecoding) {
    struct Case {
        GgmlType type;
        void (*kernel)(float*, const std::uint8_t*, int, int);
    };
    std::mt19937 rng(12);
    for (const Case c : {Case{ggml::Q5_1, embed_lookup_q5_1}, Case{ggml::IQ4_NL, embed_lookup_iq4nl}}) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        // 96 elements make three 32-element blocks per row, so the table holds nine blocks. Row 2
        // is the last row, starting at element 192.
        const int n = 96, rows = 3, row = 2;
        const auto table = qtest::random_blocks(c.type, rows * n / 32, rng);
        const auto all = dequantize(table, c.type, rows * n);
        DeviceBuffer dt(table), dout(std::vector<float>(n + 1, kSentinel));
        // The grid is n / 32 = 3 blocks of 32 threads each.
        VELMOR_LAUNCH(c.kernel, dim3(n / 32), dim3(32), 0)(dout.f(), dt.b(), row, n);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        // The expected values are decoded elements 192 through 287, followed by the sentinel.
        std::vector<float> want(all.begin() + row * n, all.begin() + (row + 1) * n);
        want.push_back(kSentinel);
        EXPECT_TRUE(same_bits(dout.floats(n + 1), want));
    }
}

TEST(EmbedLookup, Bf16RowIsWidened) {
    std::mt19937 rng(13);
    // 2 × 256 = 512 threads cover 300 elements, so threads 300 to 511 must leave slot 300's
    // sentinel intact.
    const int n = 300, rows = 3, row = 1;
    std::vector<std::uint16_t> table(rows * n);
    // The table holds arbitrary 16-bit patterns, and the bitwise comparison holds every one of
    // them to bf16_to_f32's widening.
    for (auto& h : table) h = static_cast<std::uint16_t>(rng());
    DeviceBuffer dt(table), dout(std::vector<float>(n + 1, kSentinel));
    VELMOR_LAUNCH(embed_lookup_bf16, dim3(2), dim3(256), 0)(dout.f(), dt.h(), row, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<float> want(n + 1, kSentinel);
    for (int i = 0; i < n; ++i) want[i] = bf16_to_f32(table[row * n + i]);
    EXPECT_TRUE(same_bits(dout.floats(n + 1), want));
}

}  // namespace
}  // namespace velmor::ktest
