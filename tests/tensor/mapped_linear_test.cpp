// The computations that read mapped SafeTensors weights directly.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "support/safetensors_writer.h"
#include "tensor/kernel_variant.h"
#include "tensor/mapped_linear.h"

using namespace velmor;
using namespace velmor::test;

namespace {

std::vector<float> iota_floats(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = (static_cast<float>(k % 17) - 8.0f) * scale;
    return v;
}

// Checks mapped_linear_rows for each of the three stored float types against a plain loop, bit for
// bit. It runs the kernel with one thread and with four, and with the scalar and AVX2 variants. It
// then checks that undersized inputs stop it.
TEST(MappedSafeTensors, MappedLinearRows) {
    // None of these sizes is a multiple of eight, so no count divides evenly into blocks of eight.
    const std::size_t rows = 11, k = 37, m = 29;
    const auto x = iota_floats(rows * k, 0.37f);
    const auto wv = iota_floats(m * k, 0.011f);
    const auto bv = iota_floats(m, 0.5f);
    const std::uint64_t wshape[] = {m, k}, bshape[] = {m};
    // Each type converts the same values, so every case runs the same arithmetic on whatever the
    // encoding keeps.
    for (const char* dt : {"F32", "F16", "BF16"}) {
        std::vector<std::uint8_t> wbytes, bbytes;
        Dtype d;
        if (std::string(dt) == "F32") {
            wbytes = st_f32(wv), bbytes = st_f32(bv), d = Dtype::F32;
        } else if (std::string(dt) == "F16") {
            wbytes = st_f16(wv), bbytes = st_f16(bv), d = Dtype::F16;
        } else {
            wbytes = st_bf16(wv), bbytes = st_bf16(bv), d = Dtype::BF16;
        }
        SafeTensorView w{wshape, wbytes, d}, b{bshape, bbytes, d};
        // Reference: the plain loop, one product rounded at a time.
        std::vector<float> expected(rows * m);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t j = 0; j < m; ++j) {
                // volatile makes every product and every partial sum a stored float. The sum
                // starts from the bias and adds x·w for i = 0..k-1 in order, so a bit-exact match
                // means the kernel keeps that order and rounds each step.
                volatile float sum = safetensors_element_to_f32(b, j);
                for (std::size_t i = 0; i < k; ++i) {
                    volatile float p = x[r * k + i] * safetensors_element_to_f32(w, j * k + i);
                    sum = sum + p;
                }
                expected[r * m + j] = sum;
            }
        }
        // One thread and four threads must give the same bits, so splitting the rows across
        // threads may not change any sum.
        std::vector<float> one(rows * m), many(rows * m);
        {
            ScopedThreadLimit limit(1);
            mapped_linear_rows(x, rows, k, w, b, m, one);
        }
        {
            ScopedThreadLimit limit(4);
            mapped_linear_rows(x, rows, k, w, b, m, many);
        }
        std::vector<float> scalar(rows * m), vec(rows * m);
        {
            ScopedKernelVariant variant(KernelVariant::Scalar);
            mapped_linear_rows(x, rows, k, w, b, m, scalar);
        }
        // Without AVX2, vec is a copy of scalar, and its checks below add nothing.
        if (cpu_has_avx2()) {
            ScopedKernelVariant variant(KernelVariant::Avx2);
            mapped_linear_rows(x, rows, k, w, b, m, vec);
        } else {
            vec = scalar;
        }
        for (std::size_t o = 0; o < rows * m; ++o) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(one[o]), std::bit_cast<std::uint32_t>(expected[o])) << dt << o;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(many[o]), std::bit_cast<std::uint32_t>(expected[o])) << dt << o;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(scalar[o]), std::bit_cast<std::uint32_t>(expected[o])) << dt << o;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(vec[o]), std::bit_cast<std::uint32_t>(expected[o])) << dt << o;
        }
    }
    // Mismatched sizes stop instead of reading past the data.
    const auto wbytes = st_f32(wv);
    const auto bbytes = st_f32(bv);
    SafeTensorView w{wshape, wbytes, Dtype::F32}, b{bshape, bbytes, Dtype::F32};
    std::vector<float> y(rows * m);
    // first(10) leaves x 10 floats where rows·k = 407 are needed. m+1 = 30 outputs exceed the
    // 29-row weight. A y of 5 floats is short of rows·m = 319. Each case throws FatalStop rather
    // than returning an error.
    EXPECT_THROW(mapped_linear_rows(std::span(x).first(10), rows, k, w, b, m, y), FatalStop);
    EXPECT_THROW(mapped_linear_rows(x, rows, k, w, b, m + 1, y), FatalStop);
    EXPECT_THROW(mapped_linear_rows(x, rows, k, w, b, m, std::span(y).first(5)), FatalStop);
}

// Checks one CLIP embedding row: the token row chosen by ids[position] plus that position's row,
// with h = 4, vocab = 5 and 77 positions, both tables stored as F16.
TEST(MappedSafeTensors, ClipEmbeddingRow) {
    const std::size_t h = 4, vocab = 5;
    const auto t = iota_floats(vocab * h, 0.25f);
    const auto p = iota_floats(77 * h, 0.125f);
    const auto tb = st_f16(t), pb = st_f16(p);
    const std::uint64_t tshape[] = {vocab, h}, pshape[] = {77, h};
    SafeTensorView tv{tshape, tb, Dtype::F16}, pv{pshape, pb, Dtype::F16};
    std::vector<std::uint32_t> ids(77, 4);
    ids[3] = 2;
    std::vector<float> out(h);
    // Position 3 holds id 2, so out[k] must be t[2·4 + k] + p[3·4 + k], each decoded from F16.
    ASSERT_TRUE(clip_embedding_row(3, ids, h, vocab, tv, pv, out));
    for (std::size_t k = 0; k < h; ++k) {
        EXPECT_EQ(out[k], safetensors_element_to_f32(tv, 2 * h + k) + safetensors_element_to_f32(pv, 3 * h + k));
    }
    // Id 5 equals the vocabulary size, one past the last row. It comes back as an error value,
    // while position 77, past the 77 ids, throws FatalStop.
    ids[10] = 5;
    auto e = clip_embedding_row(10, ids, h, vocab, tv, pv, out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().long_form(), "CLIP token ID 5 is outside the 5-entry vocabulary");
    EXPECT_THROW((void)clip_embedding_row(77, ids, h, vocab, tv, pv, out), FatalStop);
}

}  // namespace
