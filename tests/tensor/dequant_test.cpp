// Decoding of stored ggml weights: exact half conversion, every block type
// against an independent numpy decoder, the worked edge cases and the fatal
// stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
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

// The published tables list their entries in strictly ascending order, so a
// lost, doubled or swapped line of the data file shows here.
template <class T>
void expect_grid(std::span<const T> grid, int magnitudes, std::initializer_list<unsigned> allowed, const char* name) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (i > 0) {
            ASSERT_LT(grid[i - 1], grid[i]) << name << " entry " << i;
        }
        for (int j = 0; j < magnitudes; ++j) {
            const unsigned v = (grid[i] >> (8 * j)) & 0xFF;
            ASSERT_NE(std::find(allowed.begin(), allowed.end(), v), allowed.end()) << name << " entry " << i << ": " << v;
        }
    }
}

TEST(Dequantize, TablesHoldTheirDocumentedValues) {
    expect_grid(iq2_grid(ggml::IQ2_XXS), 8, {8, 25, 43}, "iq2xxs");
    expect_grid(iq2_grid(ggml::IQ2_XS), 8, {8, 25, 43}, "iq2xs");
    expect_grid(iq2_grid(ggml::IQ2_S), 8, {8, 25, 43}, "iq2s");
    expect_grid(iq3s_grid(), 4, {1, 3, 5, 7, 9, 11, 13, 15}, "iq3s");
    const auto ks = ksigns_iq2xs();
    ASSERT_EQ(ks.size(), 128u);
    EXPECT_EQ(ks[0], 0);
    EXPECT_EQ(ks[1], 0x81);
    EXPECT_EQ(ks[3], 3);
    EXPECT_EQ(ks[127], 0xFF);
    for (unsigned i = 0; i < 128; ++i) {
        EXPECT_EQ(ks[i] & 127, i);
        EXPECT_EQ(__builtin_popcount(ks[i]) % 2, 0) << "an odd number of negative signs in pattern " << i;
    }
    const auto lv = iq4nl_levels();
    EXPECT_EQ(std::vector<int>(lv.begin(), lv.end()),
              (std::vector<int>{-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113}));
}

// Random blocks of every type decoded here and by the numpy reference: once
// with moderate finite scales (every bit must agree), once with every byte
// random, so that scale fields also take subnormal, infinite and NaN codes
// (NaNs then only need to be NaNs: their payload depends on operand order).
TEST(Dequantize, RandomBlocksMatchTheNumpyReference) {
    for (bool any_bits : {false, true}) {
        test::TempDir dir;
        std::mt19937 rng(any_bits ? 6 : 5);
        std::vector<std::string> args = {(test::source_dir() / "tests/tensor/reference_dequant.py").string(),
                                         (test::source_dir() / "data/iq_grids.txt").string(), dir.path().string()};
        std::map<GgmlType, std::vector<std::uint8_t>> inputs;
        for (GgmlType t : all_types()) {
            const GgmlBlockLayout lay = ggml_block_layout(t);
            const std::size_t blocks = lay.elements == 1 ? 4096 : (lay.elements == 32 ? 512 : 96);
            if (any_bits) {
                inputs[t].resize(blocks * lay.bytes);
                for (auto& v : inputs[t]) v = static_cast<std::uint8_t>(rng());
            } else {
                inputs[t] = random_blocks(t, blocks, rng);
            }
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
            const std::vector<float> y = dequantize(inputs[t], t, n);
            if (any_bits)
                EXPECT_TRUE(same_bits_nan_equal(y, ref)) << "type " << t;
            else
                EXPECT_TRUE(same_bits(y, ref)) << "type " << t;
        }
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

// Hand-built blocks whose every field is set on purpose, with the expected
// values worked out by hand from the block layouts. They pin each field's
// byte offset, the nibble and bit order and the scale packing independently
// of both decoders above.
namespace velmor {
namespace {

using qtest::put_half;

std::vector<float> decode_one(const std::vector<std::uint8_t>& blk, GgmlType t) {
    return dequantize(blk, t, ggml_block_layout(t).elements);
}

// Every value equals `expect` except the listed ones.
void expect_values(const std::vector<float>& y, float expect, std::map<int, float> except) {
    for (int k = 0; k < static_cast<int>(y.size()); ++k) {
        const float want = except.count(k) ? except[k] : expect;
        EXPECT_EQ(y[k], want) << "value " << k;
    }
}

TEST(BlockFields, SmallBlocks) {
    {  // Q8_0: d = 0.5, quant 2 + j is value j.
        std::vector<std::uint8_t> b(34, 0);
        put_half(b, 0, 0.5f);
        b[2 + 7] = 10;
        b[2 + 31] = 0xF6;  // -10
        expect_values(decode_one(b, ggml::Q8_0), 0.0f, {{7, 5.0f}, {31, -5.0f}});
    }
    {  // Q5_0: d = 1, qs byte j carries value j (low) and j + 16 (high);
       // qh bit j is value j's bit 4, bit j + 16 value (j + 16)'s.
        std::vector<std::uint8_t> b(22, 0);
        put_half(b, 0, 1.0f);
        b[6 + 3] = 0x21;
        const std::uint32_t qh = (1u << 5) | (1u << 20);
        std::memcpy(b.data() + 2, &qh, 4);
        expect_values(decode_one(b, ggml::Q5_0), -16.0f, {{3, -15.0f}, {19, -14.0f}, {5, 0.0f}, {20, 0.0f}});
    }
    {  // Q5_1: d = 2, m = -1, qh at 4, qs at 8.
        std::vector<std::uint8_t> b(24, 0);
        put_half(b, 0, 2.0f);
        put_half(b, 2, -1.0f);
        b[8 + 3] = 0x21;
        const std::uint32_t qh = (1u << 5) | (1u << 20);
        std::memcpy(b.data() + 4, &qh, 4);
        expect_values(decode_one(b, ggml::Q5_1), -1.0f, {{3, 1.0f}, {19, 3.0f}, {5, 31.0f}, {20, 31.0f}});
    }
    {  // IQ4_NL: level index 8 (value 1) everywhere but byte 3.
        std::vector<std::uint8_t> b(18, 0x88);
        put_half(b, 0, 1.0f);
        b[2 + 3] = 0x21;
        expect_values(decode_one(b, ggml::IQ4_NL), 1.0f, {{3, -104.0f}, {19, -83.0f}});
    }
}

TEST(BlockFields, Q2K) {
    // d = 1, dmin = 1. Scale byte i covers values 16i .. 16i + 15. Byte 16 + 21
    // of the quants (half 0, second run, l = 5) holds 2-bit quants 0, 1, 2, 3
    // for the shifts 0, 2, 4, 6: values 21, 53, 85, 117.
    std::vector<std::uint8_t> b(84, 0);
    for (int i = 0; i < 16; ++i) b[i] = 0x01;  // scale 1, min 0
    b[5] = 0x23;                                // values 80 .. 95: scale 3, min 2
    b[16 + 21] = 0xE4;
    b[16 + 32 + 2] = 0x40;  // half 1, first run, l = 2, shift 6: value 128 + 96 + 2
    put_half(b, 80, 1.0f);
    put_half(b, 82, 1.0f);
    std::map<int, float> except = {{53, 1.0f}, {117, 3.0f}, {226, 1.0f}};
    for (int k = 80; k < 96; ++k) except[k] = -2.0f;
    except[85] = 2.0f * 3.0f - 2.0f;
    expect_values(decode_one(b, ggml::Q2_K), 0.0f, except);
}

// Q4_K / Q5_K scale bytes: sub-block (scale, min) =
// 0 (1, 5), 1 (2, 6), 4 (58, 37), 5 (3, 1), the others from these bytes.
std::vector<std::uint8_t> k4_scales() {
    return {0xC1, 0x02, 0x03, 0x04, 0x85, 0x06, 0x07, 0x08, 0x5A, 0x13, 0x00, 0x00};
}

TEST(BlockFields, Q4KAndQ5K) {
    for (bool five : {false, true}) {
        const GgmlType t = five ? ggml::Q5_K : ggml::Q4_K;
        std::vector<std::uint8_t> b(five ? 176 : 144, 0);
        put_half(b, 0, 1.0f);
        put_half(b, 2, 1.0f);
        const auto s = k4_scales();
        std::copy(s.begin(), s.end(), b.begin() + 4);
        const std::size_t qs = five ? 48 : 16;
        // Byte 32p + k of the quants: value k of sub-block 2p (low nibble) and
        // of sub-block 2p + 1 (high nibble).
        b[qs + 32 * 2 + 7] = 0x21;
        std::map<int, float> except;
        const int mn[8] = {5, 6, 7, 8, 37, 1, 0, 0};
        // Every value with quant 0 is -min of its sub-block.
        for (int k = 0; k < 256; ++k) except[k] = -static_cast<float>(mn[k / 32]);
        except[128 + 7] = 1.0f * 58 - 37;
        except[160 + 7] = 2.0f * 3 - 1;
        if (five) {
            // qh[l] bit t is bit 4 of value l of sub-block t.
            b[16 + 7] = 1 << 4;      // value 128 + 7: quant 17
            b[16 + 3] = 1 << 5;      // value 160 + 3: quant 16
            b[16 + 31] = 1 << 0;     // value 31: quant 16
            except[128 + 7] = 17.0f * 58 - 37;
            except[160 + 3] = 16.0f * 3 - 1;
            except[31] = 16.0f * 1 - 5;
        }
        const auto y = decode_one(b, t);
        for (int k = 0; k < 256; ++k) EXPECT_EQ(y[k], except[k]) << "type " << t << " value " << k;
    }
}

TEST(BlockFields, Q6K) {
    // d = 1, every scale 1, every quant 0 (stored 32): values -32. Value
    // v = 128h + 32g + l takes its low 4 bits from low-bit byte 64h + l + 32(g % 2)
    // (high nibble for g >= 2) and its high 2 bits from bits 2g of high-bit
    // byte 128 + 32h + l; scale byte 192 + v / 16.
    std::vector<std::uint8_t> b(210, 0);
    for (int i = 0; i < 16; ++i) b[192 + i] = 1;
    put_half(b, 208, 1.0f);
    b[64 + 5 + 32] = 0xA3;   // h 1, l 5: g 1 low 3, g 3 low 10
    b[128 + 32 + 5] = 0x84;  // h 1, l 5: g 1 high 1, g 3 high 2
    b[192 + 14] = 0xFD;      // values 224 .. 239: scale -3
    b[0] = 0x0F;             // value 0: low 15
    std::map<int, float> except;
    for (int k = 224; k < 240; ++k) except[k] = 96.0f;
    except[229] = -3.0f * (10 + 32 - 32);
    except[165] = 1.0f * ((3 | 1 << 4) - 32);
    except[0] = 15.0f - 32.0f;
    expect_values(decode_one(b, ggml::Q6_K), -32.0f, except);
}

TEST(BlockFields, Iq2Types) {
    const auto xxs = iq2_grid(ggml::IQ2_XXS), xs = iq2_grid(ggml::IQ2_XS), s = iq2_grid(ggml::IQ2_S);
    // Entry 1 of both smaller grids: 43 then seven 8s (byte 0 is element 0).
    EXPECT_EQ(xxs[0], 0x0808080808080808ull);
    EXPECT_EQ(xxs[1], 0x080808080808082bull);
    EXPECT_EQ(xs[1], 0x080808080808082bull);
    EXPECT_EQ(s[0], 0x0808080808080808ull);
    {  // IQ2_XXS: group 2 = bytes 18 .. 25: indices 18 .. 21, w at 22.
        std::vector<std::uint8_t> b(66, 0);
        put_half(b, 0, 1.0f);
        b[18 + 1] = 1;
        const std::uint32_t w = (1u << 7) | (3u << 28);  // run 1 signs ksigns[1] = 0x81; scale 3
        std::memcpy(b.data() + 22, &w, 4);
        std::map<int, float> except;
        for (int k = 64; k < 96; ++k) except[k] = 8 * 0.875f;  // (0.5 + 3) / 4
        except[72] = -43 * 0.875f;
        except[79] = -8 * 0.875f;
        expect_values(decode_one(b, ggml::IQ2_XXS), 8 * 0.125f, except);
    }
    {  // IQ2_XS: u16 v of group 1, run 2 at byte 2 + 2 * 6; scales at 66.
        std::vector<std::uint8_t> b(74, 0);
        put_half(b, 0, 1.0f);
        const std::uint16_t v = (5u << 9) | 1u;  // ksigns[5] = 5: elements 0 and 2 negative
        std::memcpy(b.data() + 14, &v, 2);
        b[66 + 1] = 0x31;  // runs 0, 1: (0.5 + 1) / 4; runs 2, 3: (0.5 + 3) / 4
        std::map<int, float> except;
        for (int k = 32; k < 48; ++k) except[k] = 8 * 0.375f;
        for (int k = 48; k < 64; ++k) except[k] = 8 * 0.875f;
        except[48] = -43 * 0.875f;
        except[50] = -8 * 0.875f;
        expect_values(decode_one(b, ggml::IQ2_XS), 8 * 0.125f, except);
    }
    {  // IQ2_S: qs at 2, signs at 34, qh at 66, scales at 74. Group 3, run 2:
       // bits 4, 5 of qh[3] are index bits 8, 9.
        std::vector<std::uint8_t> b(82, 0);
        put_half(b, 0, 1.0f);
        b[2 + 14] = 7;
        b[66 + 3] = 0x20;  // index 7 | 0x200
        b[34 + 14] = 0x03;
        b[74 + 3] = 0x10;  // runs 2, 3 of group 3: (0.5 + 1) / 4
        const std::uint64_t e = s[7 | 0x200];
        std::map<int, float> except;
        for (int k = 112; k < 128; ++k) except[k] = 8 * 0.375f;
        for (int j = 0; j < 8; ++j) {
            const float v = static_cast<float>((e >> (8 * j)) & 0xFF) * 0.375f;
            except[96 + 16 + j] = j < 2 ? -v : v;
        }
        expect_values(decode_one(b, ggml::IQ2_S), 8 * 0.125f, except);
    }
}

TEST(BlockFields, Iq3S) {
    const auto grid = iq3s_grid();
    EXPECT_EQ(grid[0], 0x01010101u);
    EXPECT_EQ(grid[1], 0x01010103u);
    // qs at 2, qh at 66, signs at 74, scales at 106. Group 5 (odd: high
    // nibble of scales[2]), run 1: first index from qs[40 + 2] with bit 8 =
    // bit 2 of qh[5], second from qs[40 + 3] with bit 8 = bit 3 of qh[5].
    std::vector<std::uint8_t> b(110, 0);
    put_half(b, 0, 0.5f);
    b[2 + 40 + 2] = 1;
    b[2 + 40 + 3] = 2;
    b[66 + 5] = 0x08;
    b[74 + 21] = 0x81;       // element 0 of the first four, element 3 of the second four
    b[106 + 2] = 0x3F;       // group 4: 0.5 * (1 + 2 * 15); group 5: 0.5 * (1 + 2 * 3)
    std::map<int, float> except;
    for (int k = 128; k < 160; ++k) except[k] = 15.5f;
    for (int k = 160; k < 192; ++k) except[k] = 3.5f;
    const std::uint32_t g1 = grid[1], g2 = grid[2 | 256];
    for (int j = 0; j < 4; ++j) {
        except[168 + j] = static_cast<float>((g1 >> (8 * j)) & 0xFF) * 3.5f;
        except[172 + j] = static_cast<float>((g2 >> (8 * j)) & 0xFF) * 3.5f;
    }
    except[168] = -except[168];
    except[175] = -except[175];
    expect_values(decode_one(b, ggml::IQ3_S), 0.5f, except);
}

TEST(Dequantize, PlainFloatsKeepSignallingNaNs) {
    const std::vector<std::uint8_t> f32 = {0x01, 0x00, 0x80, 0x7F};  // 0x7F800001
    EXPECT_EQ(qtest::bits(dequantize(f32, ggml::F32, 1)[0]), 0x7F800001u);
    const std::vector<std::uint8_t> bf = {0x81, 0xFF};  // 0xFF81: negative signalling NaN
    EXPECT_EQ(qtest::bits(dequantize(bf, ggml::BF16, 1)[0]), 0xFF810000u);
}

}  // namespace
}  // namespace velmor
