// Decoding of stored ggml weights: exact half conversion, every block type
// against an independent numpy decoder, the worked edge cases and the fatal
// stops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/half.h"
#include "formats/safetensors.h"
#include "support/process.h"
#include "tensor/dequant.h"
#include "quant_test_util.h"

namespace velmor {
namespace {

using namespace qtest;

// The value of a half by its definition, computed in double.
std::uint32_t half_reference_bits(std::uint16_t h) {
    const std::uint32_t s = h >> 15, e = (h >> 10) & 31, f = h & 1023;
    if (e == 31) return s << 31 | 0x7F800000u | f << 13;
    const double mag = e == 0 ? std::ldexp(static_cast<double>(f), -24)
                              : std::ldexp(static_cast<double>(1024 + f), static_cast<int>(e) - 25);
    return bits(static_cast<float>(s ? -mag : mag));
}

TEST(HalfToF32, AllCodesMatchTheirDefinition) {
    std::vector<std::uint8_t> all(2 * 65536);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        ASSERT_EQ(bits(half_to_f32(static_cast<std::uint16_t>(h))), half_reference_bits(static_cast<std::uint16_t>(h)))
            << "half 0x" << std::hex << h;
        all[2 * h] = static_cast<std::uint8_t>(h);
        all[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    const std::vector<float> y = dequantize(all, ggml::F16, 65536);
    ASSERT_EQ(y.size(), 65536u);
    for (std::uint32_t h = 0; h < 65536; ++h)
        ASSERT_EQ(bits(y[h]), half_reference_bits(static_cast<std::uint16_t>(h))) << "half 0x" << std::hex << h;
}

TEST(HalfToF32, Specials) {
    struct Case { std::uint16_t h; std::uint32_t f; };
    const Case cases[] = {
        {0x7C00, 0x7F800000u},                 // +inf
        {0xFC00, 0xFF800000u},                 // -inf
        {0x7C01, 0x7F802000u},                 // signalling NaN stays signalling
        {0x0001, bits(std::ldexp(1.0f, -24))},  // smallest subnormal
        {0x03FF, bits(1023.0f * std::ldexp(1.0f, -24))},
        {0x8000, 0x80000000u},                 // -0
        {0x3C00, 0x3F800000u},                 // 1.0
    };
    for (const Case& c : cases) EXPECT_EQ(bits(half_to_f32(c.h)), c.f) << std::hex << c.h;
}

TEST(Dequantize, PlainFloatWords) {
    EXPECT_EQ(dequantize(le_bytes({0x80, 0x3F}), ggml::BF16, 1), std::vector<float>{1.0f});
    EXPECT_EQ(dequantize(le_bytes({0x00, 0x00, 0x80, 0x3F}), ggml::F32, 1), std::vector<float>{1.0f});
}

TEST(Dequantize, ZeroElementsGiveNothingForEveryType) {
    for (GgmlType t : all_types()) EXPECT_TRUE(dequantize({}, t, 0).empty()) << "type " << t;
}

TEST(Dequantize, OnlyWholeBlocksAreProduced) {
    std::mt19937 rng(1);
    struct Case { GgmlType t; std::uint64_t n; std::size_t blocks; std::size_t expect; };
    const Case cases[] = {
        {ggml::Q4_K, 300, 2, 256}, {ggml::Q4_K, 255, 1, 0}, {ggml::IQ4_NL, 40, 2, 32},
        {ggml::Q8_0, 31, 1, 0},    {ggml::F16, 3, 3, 3},
    };
    for (const Case& c : cases) {
        const auto data = random_blocks(c.t, c.blocks, rng);
        EXPECT_EQ(dequantize(data, c.t, c.n).size(), c.expect) << "type " << c.t << " n " << c.n;
    }
}

TEST(Dequantize, WorkedBlocks) {
    // Q8_0, d = 1, every quant -128.
    std::vector<std::uint8_t> q8(34, 0x80);
    put_half(q8, 0, 1.0f);
    EXPECT_EQ(dequantize(q8, ggml::Q8_0, 32), std::vector<float>(32, -128.0f));

    // IQ4_NL, d = 1, every byte 0x8F: 16 x level[15] then 16 x level[8].
    std::vector<std::uint8_t> nl(18, 0x8F);
    put_half(nl, 0, 1.0f);
    std::vector<float> expect(16, 113.0f);
    expect.insert(expect.end(), 16, 1.0f);
    EXPECT_EQ(dequantize(nl, ggml::IQ4_NL, 32), expect);

    // Q4_K scale packing: bytes 0..3 of the scales 0x40, quants all 1, d = 1,
    // dmin = 1: sub-blocks 0..3 have scale 0, 4..7 scale 16, every min 0.
    std::vector<std::uint8_t> q4(144, 0);
    put_half(q4, 0, 1.0f);
    put_half(q4, 2, 1.0f);
    for (int i = 0; i < 4; ++i) q4[4 + i] = 0x40;
    for (int i = 0; i < 128; ++i) q4[16 + i] = 0x11;
    const std::vector<float> y = dequantize(q4, ggml::Q4_K, 256);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(y[k], (k / 32) < 4 ? 0.0f : 16.0f) << "value " << k;
}

TEST(Dequantize, UnsupportedTypeStops) {
    for (GgmlType t : {2u, 3u, 9u, 11u, 15u, 18u, 19u, 23u, 29u, 31u, 1000u})
        EXPECT_EQ(fatal_message([&] { dequantize({}, t, 0); }), "dequant: unsupported ggml_type " + std::to_string(t));
}

TEST(Dequantize, ShortDataStops) {
    std::mt19937 rng(2);
    for (GgmlType t : all_types()) {
        if (t == ggml::Q5_1) continue;
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const auto data = random_blocks(t, 2, rng);
        const std::span<const std::uint8_t> short_data(data.data(), data.size() - 1);
        EXPECT_NE(fatal_message([&] { dequantize(short_data, t, 2 * lay.elements); }), "") << "type " << t;
        EXPECT_EQ(dequantize(short_data, t, lay.elements).size(), lay.elements) << "type " << t;
    }
    const auto q5_0 = random_blocks(ggml::Q5_0, 1, rng);
    EXPECT_NE(fatal_message([&] { dequantize(std::span(q5_0.data(), 21), ggml::Q5_0, 32); }), "");
}

TEST(Dequantize, Q5_1PairsDataPiecesWithOutputBlocks) {
    std::mt19937 rng(3);
    const auto two = random_blocks(ggml::Q5_1, 2, rng);
    const std::vector<float> ref = dequantize(two, ggml::Q5_1, 64);
    // 24 bytes for 64 values: the second block has no data and stays zero.
    const std::vector<float> y = dequantize(std::span(two.data(), 24), ggml::Q5_1, 64);
    ASSERT_EQ(y.size(), 64u);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(bits(y[k]), bits(ref[k]));
    for (int k = 32; k < 64; ++k) EXPECT_EQ(bits(y[k]), 0u);
    // 30 bytes: the second data piece is short.
    EXPECT_NE(fatal_message([&] { dequantize(std::span(two.data(), 30), ggml::Q5_1, 64); }), "");
}

TEST(Dequantize, Iq2TablesAreBuiltOnceUnderConcurrentFirstUse) {
    std::mt19937 rng(4);
    const auto data = random_blocks(ggml::IQ2_S, 64, rng);
    std::vector<float> a, b;
    std::thread t1([&] { a = dequantize(data, ggml::IQ2_S, 64 * 256); });
    std::thread t2([&] { b = dequantize(data, ggml::IQ2_S, 64 * 256); });
    t1.join();
    t2.join();
    EXPECT_TRUE(same_bits(a, b));
    EXPECT_EQ(detail::iq2_grid_builds(ggml::IQ2_S), 1u);
    dequantize({}, ggml::IQ2_XXS, 0);  // even an empty request builds the table
    EXPECT_EQ(detail::iq2_grid_builds(ggml::IQ2_XXS), 1u);
    iq2_grid_init();
    for (GgmlType t : {ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S}) EXPECT_EQ(detail::iq2_grid_builds(t), 1u);
    EXPECT_EQ(iq2_grid(ggml::IQ2_XXS).size(), 256u);
    EXPECT_EQ(iq2_grid(ggml::IQ2_XS).size(), 512u);
    EXPECT_EQ(iq2_grid(ggml::IQ2_S).size(), 1024u);
    EXPECT_EQ(iq3s_grid().size(), 512u);
}

TEST(Dequantize, TablesHoldTheirDocumentedValues) {
    for (std::uint64_t e : iq2_grid(ggml::IQ2_S))
        for (int j = 0; j < 8; ++j) {
            const unsigned v = (e >> (8 * j)) & 0xFF;
            ASSERT_TRUE(v == 8 || v == 25 || v == 43) << v;
        }
    for (std::uint32_t e : iq3s_grid())
        for (int j = 0; j < 4; ++j) {
            const unsigned v = (e >> (8 * j)) & 0xFF;
            ASSERT_TRUE(v % 2 == 1 && v <= 15) << v;
        }
    const auto ks = ksigns_iq2xs();
    EXPECT_EQ(ks[0], 0);
    EXPECT_EQ(ks[1], 0x81);
    EXPECT_EQ(ks[3], 3);
    EXPECT_EQ(ks[127], 0xFF);
}

// Random blocks of every type decoded here and by the numpy reference.
TEST(Dequantize, RandomBlocksMatchTheNumpyReference) {
    test::TempDir dir;
    std::mt19937 rng(5);
    std::vector<std::string> args = {(test::source_dir() / "tests/tensor/reference_dequant.py").string(),
                                     (test::source_dir() / "data/iq_grids.txt").string(), dir.path().string()};
    std::map<GgmlType, std::vector<std::uint8_t>> inputs;
    for (GgmlType t : all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::size_t blocks = lay.elements == 1 ? 4096 : (lay.elements == 32 ? 512 : 96);
        inputs[t] = random_blocks(t, blocks, rng);
        test::write_file(dir / (std::to_string(t) + ".bin"),
                         std::string(inputs[t].begin(), inputs[t].end()));
        args.push_back(std::to_string(t));
    }
    const auto run = test::run_python(args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (GgmlType t : all_types()) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        const std::string raw = test::read_file(dir / (std::to_string(t) + ".f32"));
        std::vector<float> ref(raw.size() / 4);
        std::memcpy(ref.data(), raw.data(), raw.size());
        const std::uint64_t n = inputs[t].size() / lay.bytes * lay.elements;
        EXPECT_TRUE(same_bits(dequantize(inputs[t], t, n), ref)) << "type " << t;
    }
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

TEST(ConvertToF32Vec, TakesTheRangeInStorageOrder) {
    // F16 elements 1.0, -2.0, +inf, 0x7C01; BF16 1.0; I64 -3.
    const std::vector<std::uint8_t> f16 = {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x7C, 0x01, 0x7C};
    const std::uint64_t shape[] = {4};
    SafeTensorView v{shape, f16, Dtype::F16};
    const auto all = convert_to_f32_vec(v, 0, 4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], 1.0f);
    EXPECT_EQ(all[1], -2.0f);
    EXPECT_EQ(qtest::bits(all[2]), 0x7F800000u);
    EXPECT_EQ(qtest::bits(all[3]), 0x7F802000u);
    const auto mid = convert_to_f32_vec(v, 1, 3);
    EXPECT_EQ(mid, (std::vector<float>{-2.0f, std::numeric_limits<float>::infinity()}));
    EXPECT_TRUE(convert_to_f32_vec(v, 3, 3).empty());
    EXPECT_TRUE(convert_to_f32_vec(v, 3, 1).empty());
    EXPECT_NE(qtest::fatal_message([&] { convert_to_f32_vec(v, 2, 5); }), "");

    const std::vector<std::uint8_t> i64 = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint64_t one[] = {1};
    EXPECT_EQ(convert_to_f32_vec(SafeTensorView{one, i64, Dtype::I64}, 0, 1), std::vector<float>{-3.0f});
    const std::vector<std::uint8_t> bf = {0x80, 0x3F};
    EXPECT_EQ(convert_to_f32_vec(SafeTensorView{one, bf, Dtype::BF16}, 0, 1), std::vector<float>{1.0f});
}

}  // namespace
}  // namespace velmor
