// The matrix-vector kernels, per ggml type: against a scalar reference that
// repeats each kernel's lane shares, fused multiply-adds and warp tree (equal
// bits), and against the processor's quant_matvec on the same bytes (the
// GEMV self-test's bound, relative difference at most 0.001).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "tensor/dequant.h"
#include "tensor/quant_matvec.h"
#include "tensor/quant_test_util.h"

namespace velmor::ktest {
namespace {

// One row as the reference sees it: its bytes, its elements decoded by the
// processor's decoder, and the input vector.
struct Row {
    GgmlType type;
    const std::uint8_t* p;
    std::vector<float> v;  // decoded elements (whole blocks only)
    const std::vector<float>& x;
    int ncols;
    int nb;  // whole blocks (elements for the plain types)
};

using Emit = std::function<void(float, float)>;
using LaneShare = std::function<void(const Row&, int lane, const Emit&)>;

float half_at(const std::uint8_t* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return half_to_f32(h);
}

// The 6-bit Q6_K value of element e of a block, read by element position.
int q6k_value(const std::uint8_t* blk, int e) {
    const int h = e / 128, r = e % 128, l = r % 32, quarter = r / 32;
    const int byte = blk[64 * h + l + ((quarter & 1) ? 32 : 0)];
    const int low = quarter >= 2 ? (byte >> 4) : (byte & 15);
    const int high = (blk[128 + 32 * h + l] >> (2 * quarter)) & 3;
    return low | (high << 4);
}

// ---- lane shares ------------------------------------------------------------
void share_plain(const Row& r, int lane, const Emit& emit) {
    for (int c = lane; c < r.ncols; c += 32) emit(r.v[c], r.x[c]);
}
// Whole blocks per lane, elements in decoding order.
void share_blocks_in_order(const Row& r, int lane, const Emit& emit) {
    const int be = static_cast<int>(ggml_block_layout(r.type).elements);
    for (int b = lane; b < r.nb; b += 32)
        for (int e = be * b; e < be * (b + 1); ++e) emit(r.v[e], r.x[e]);
}
void share_q8_0(const Row& r, int lane, const Emit& emit) {
    for (int b = lane; b < r.nb; b += 32) {
        const std::uint8_t* blk = r.p + 34 * b;
        const float d = half_at(blk);
        for (int j = 0; j < 32; ++j)
            emit(d * r.x[32 * b + j], static_cast<float>(static_cast<std::int8_t>(blk[2 + j])));
    }
}
void share_iq4nl(const Row& r, int lane, const Emit& emit) {
    const auto levels = iq4nl_levels();
    for (int b = lane; b < r.nb; b += 32) {
        const std::uint8_t* blk = r.p + 18 * b;
        const float d = half_at(blk);
        for (int j = 0; j < 16; ++j) {
            emit(d * r.x[32 * b + j], static_cast<float>(levels[blk[2 + j] & 15]));
            emit(d * r.x[32 * b + j + 16], static_cast<float>(levels[blk[2 + j] >> 4]));
        }
    }
}
// Element `lane` of every 32-block (the Q5 `_v4`/`_v3` share).
void share_element_lane(const Row& r, int lane, const Emit& emit) {
    for (int b = 0; b < r.nb; ++b) emit(r.v[32 * b + lane], r.x[32 * b + lane]);
}
// Whole 32-blocks per lane, per byte j element j then element j+16.
void share_q5_1_pairs(const Row& r, int lane, const Emit& emit) {
    for (int b = lane; b < r.nb; b += 32)
        for (int j = 0; j < 16; ++j) {
            emit(r.v[32 * b + j], r.x[32 * b + j]);
            emit(r.v[32 * b + j + 16], r.x[32 * b + j + 16]);
        }
}
// Q4_K/Q5_K `_v4`: group l/8, offset 4·(l mod 8); four low, then four high.
void share_qk_v4(const Row& r, int lane, const Emit& emit) {
    const int g = lane / 8, k = 4 * (lane % 8);
    for (int b = 0; b < r.nb; ++b) {
        for (int i = 0; i < 4; ++i) {
            const int e = 256 * b + 64 * g + k + i;
            emit(r.x[e], r.v[e]);
        }
        for (int i = 0; i < 4; ++i) {
            const int e = 256 * b + 64 * g + 32 + k + i;
            emit(r.x[e], r.v[e]);
        }
    }
}
// Whole 256-blocks per lane, low and high nibble elements alternating.
void share_q4_k_alternating(const Row& r, int lane, const Emit& emit) {
    for (int b = lane; b < r.nb; b += 32)
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 32; ++l) {
                emit(r.v[256 * b + 64 * g + l], r.x[256 * b + 64 * g + l]);
                emit(r.v[256 * b + 64 * g + 32 + l], r.x[256 * b + 64 * g + 32 + l]);
            }
}
// Q6_K: elements 128h + l + 32i, each ((d·x)·sc)·(q − 32).
void share_q6_k(const Row& r, int lane, const Emit& emit) {
    for (int b = 0; b < r.nb; ++b) {
        const std::uint8_t* blk = r.p + 210 * b;
        const float d = half_at(blk + 208);
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 4; ++i) {
                const int e = 128 * h + lane + 32 * i;
                const float sc = static_cast<float>(static_cast<std::int8_t>(blk[192 + e / 16]));
                emit((d * r.x[256 * b + e]) * sc, static_cast<float>(q6k_value(blk, e) - 32));
            }
    }
}

LaneShare share_of(GgmlType t) {
    switch (t) {
        case ggml::F32: case ggml::F16: case ggml::BF16: return share_plain;
        case ggml::Q8_0: return share_q8_0;
        case ggml::IQ4_NL: return share_iq4nl;
        case ggml::Q5_0: case ggml::Q5_1: return share_element_lane;
        case ggml::Q4_K: case ggml::Q5_K: return share_qk_v4;
        case ggml::Q6_K: return share_q6_k;
        default: return share_blocks_in_order;  // Q2_K and the i-quants
    }
}

std::size_t row_bytes(GgmlType t, int ncols) {
    const auto lay = ggml_block_layout(t);
    return static_cast<std::size_t>(ncols / static_cast<int>(lay.elements)) * lay.bytes;
}

// y of the scalar reference: the share's fused multiply-adds from +0 per
// lane, then the warp tree.
std::vector<float> reference(GgmlType t, const LaneShare& share, const std::vector<std::uint8_t>& w,
                             const std::vector<float>& x, int ncols, int nrows) {
    const auto lay = ggml_block_layout(t);
    const int nb = ncols / static_cast<int>(lay.elements);
    const std::size_t rb = row_bytes(t, ncols);
    std::vector<float> y(nrows);
    for (int r = 0; r < nrows; ++r) {
        std::vector<float> v(static_cast<std::size_t>(nb) * lay.elements);
        if (nb > 0) dequantize_blocks({w.data() + r * rb, rb}, t, nb, v.data());
        const Row row{t, w.data() + r * rb, std::move(v), x, ncols, nb};
        std::array<float, 32> lanes{};
        for (int l = 0; l < 32; ++l) {
            float acc = 0.0f;
            share(row, l, [&](float a, float b) { acc = std::fmaf(a, b, acc); });
            lanes[l] = acc;
        }
        y[r] = warp_sum(lanes);
    }
    return y;
}

std::vector<std::uint8_t> random_matrix(GgmlType t, int ncols, int nrows, std::mt19937& rng) {
    const auto lay = ggml_block_layout(t);
    const std::size_t blocks = static_cast<std::size_t>(ncols / static_cast<int>(lay.elements)) * nrows;
    return qtest::random_blocks(t, blocks, rng);
}

constexpr float kSentinel = 12345.0f;

// Runs cuda_gemv; y has one slot past the rows that must keep its sentinel.
std::vector<float> run_gemv(GgmlType t, const std::vector<std::uint8_t>& w, const std::vector<float>& x, int ncols,
                            int nrows) {
    upload_iq_tables();
    DeviceBuffer dw(std::max<std::size_t>(w.size(), 1));
    if (!w.empty()) dw.upload(w);
    DeviceBuffer dx(std::max<std::size_t>(x.size(), 1) * 4);
    if (!x.empty()) dx.upload(x);
    DeviceBuffer dy(std::vector<float>(nrows + 1, kSentinel));
    cuda_gemv(t, dw.get(), dx.f(), dy.f(), ncols, nrows);
    EXPECT_EQ(cuda_synchronize(), 0);
    auto y = dy.floats(nrows + 1);
    EXPECT_EQ(y.back(), kSentinel) << "written past the last row";
    y.pop_back();
    return y;
}

int block_elements(GgmlType t) { return static_cast<int>(ggml_block_layout(t).elements); }

// Column counts that select different lane loops: a few whole blocks plus a
// partial one, more blocks than lanes (the lane loop wraps), and less than
// one block (y = 0).
std::vector<int> shapes_for(GgmlType t) {
    const int be = block_elements(t);
    if (be == 1) return {1, 45, 1000};
    if (be == 32) return {32 * 5 + 7, 32 * 37, 19};
    return {256 * 3 + 100, 256 * 33, 200};
}

class GemvByType : public ::testing::TestWithParam<GgmlType> {};

TEST_P(GemvByType, OwnOrderBitsAndProcessorBound) {
    const GgmlType t = GetParam();
    std::mt19937 rng(1000 + t);
    for (int nrows : {1, 7}) {
        for (int ncols : shapes_for(t)) {
            SCOPED_TRACE("ncols " + std::to_string(ncols) + " nrows " + std::to_string(nrows));
            const auto w = random_matrix(t, ncols, nrows, rng);
            const auto x = qtest::random_vector(ncols, rng);
            const auto got = run_gemv(t, w, x, ncols, nrows);
            EXPECT_TRUE(same_bits(got, reference(t, share_of(t), w, x, ncols, nrows)));
            const int whole = ncols / block_elements(t) * block_elements(t);
            if (whole == 0) {
                for (float v : got) EXPECT_EQ(bits(v), 0u) << "no whole block: the sum is +0";
                continue;
            }
            // The processor's product over the whole blocks of each row.
            const auto cpu = quant_matvec(std::span<const float>(x.data(), whole), w, t, whole, nrows);
            float maxdiff = 0.0f, ref = 0.000001f;
            for (int r = 0; r < nrows; ++r) {
                maxdiff = std::max(maxdiff, std::fabs(cpu[r] - got[r]));
                ref = std::max(ref, std::fabs(cpu[r]));
            }
            EXPECT_LE(maxdiff / ref, 0.001f) << "maxdiff " << maxdiff << " ref " << ref;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, GemvByType, ::testing::ValuesIn(qtest::all_types()),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

// Scales and values chosen so that the f16 scale path, signed Q6_K scales and
// the i-quant sign bits all matter: a row of one-hot inputs picks single
// decoded elements, which must equal the processor's decoding exactly
// (d·x with x = 1 is d, and fma(v, 1, 0) is v).
TEST(Gemv, OneHotInputPicksTheDecodedElement) {
    std::mt19937 rng(7);
    for (GgmlType t : qtest::all_types()) {
        const int be = block_elements(t);
        const int ncols = be == 1 ? 64 : be * 2;
        const auto w = random_matrix(t, ncols, 1, rng);
        const auto dec = dequantize(w, t, ncols);
        for (int c : {0, 1, ncols / 2 + 3, ncols - 1}) {
            std::vector<float> x(ncols, 0.0f);
            x[c] = 1.0f;
            const auto y = run_gemv(t, w, x, ncols, 1);
            // Q6_K forms ((d·1)·sc)·(q−32), the processor (d·sc)·(q−32): equal.
            EXPECT_EQ(bits(y[0]), bits(dec[c] + 0.0f)) << "type " << t << " column " << c;
        }
    }
}

// ---- kernels registered but never launched by the host layer -----------------
struct DirectCase {
    const char* name;
    GgmlType type;
    LaneShare share;
    void (*kernel)(const std::uint8_t*, const float*, float*, int);
};

TEST(GemvNeverLaunched, OneRowPerBlockKernelsMatchTheirShares) {
    const DirectCase cases[] = {
        {"gemv_q5_1", ggml::Q5_1, share_q5_1_pairs, gemv_q5_1},
        {"gemv_q5_1_v3", ggml::Q5_1, share_element_lane, gemv_q5_1_v3},
        {"gemv_q4_k", ggml::Q4_K, share_q4_k_alternating, gemv_q4_k},
        {"gemv_q6_k", ggml::Q6_K, share_q6_k, gemv_q6_k},
    };
    std::mt19937 rng(99);
    for (const auto& c : cases) {
        for (int ncols : shapes_for(c.type)) {
            SCOPED_TRACE(std::string(c.name) + " ncols " + std::to_string(ncols));
            const int nrows = 5;
            const auto w = random_matrix(c.type, ncols, nrows, rng);
            const auto x = qtest::random_vector(ncols, rng);
            DeviceBuffer dw(std::max<std::size_t>(w.size(), 1));
            if (!w.empty()) dw.upload(w);
            DeviceBuffer dx(x);
            DeviceBuffer dy(nrows * 4);
            VELMOR_LAUNCH(c.kernel, dim3(nrows), dim3(32), 0)(dw.b(), dx.f(), dy.f(), ncols);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            const auto got = dy.floats(nrows);
            EXPECT_TRUE(same_bits(got, reference(c.type, c.share, w, x, ncols, nrows)));
            const int whole = ncols / block_elements(c.type) * block_elements(c.type);
            if (whole == 0) continue;
            const auto cpu = quant_matvec(std::span<const float>(x.data(), whole), w, c.type, whole, nrows);
            for (int r = 0; r < nrows; ++r)
                EXPECT_NEAR(got[r], cpu[r], 0.001f * std::max(1e-6f, std::fabs(cpu[r]))) << "row " << r;
        }
    }
}

// The expert kernel: each slot its own matrix, input and output; slots past
// the active count untouched; every slot from 3 upwards uses the fourth set.
TEST(GemvMoe4, EachActiveSlotIsItsOwnQ51Product) {
    std::mt19937 rng(5);
    const int ncols = 32 * 9 + 5, nrows = 7;
    std::vector<std::vector<std::uint8_t>> w;
    std::vector<std::vector<float>> x;
    for (int e = 0; e < 4; ++e) {
        w.push_back(random_matrix(ggml::Q5_1, ncols, nrows, rng));
        x.push_back(qtest::random_vector(ncols, rng));
    }
    for (int active : {1, 3, 4}) {
        SCOPED_TRACE("active " + std::to_string(active));
        std::vector<std::unique_ptr<DeviceBuffer>> dw, dx, dy;
        for (int e = 0; e < 4; ++e) {
            dw.push_back(std::make_unique<DeviceBuffer>(w[e]));
            dx.push_back(std::make_unique<DeviceBuffer>(x[e]));
            dy.push_back(std::make_unique<DeviceBuffer>(std::vector<float>(nrows + 1, kSentinel)));
        }
        cuda_gemv_moe4(ggml::Q5_1, dw[0]->get(), dw[1]->get(), dw[2]->get(), dw[3]->get(), dx[0]->f(), dx[1]->f(),
                       dx[2]->f(), dx[3]->f(), dy[0]->f(), dy[1]->f(), dy[2]->f(), dy[3]->f(), active, ncols, nrows);
        for (int e = 0; e < 4; ++e) {
            auto y = dy[e]->floats(nrows + 1);
            EXPECT_EQ(y.back(), kSentinel);
            y.pop_back();
            if (e < active)
                EXPECT_TRUE(same_bits(y, reference(ggml::Q5_1, share_element_lane, w[e], x[e], ncols, nrows)))
                    << "slot " << e;
            else
                for (float v : y) EXPECT_EQ(v, kSentinel) << "inactive slot " << e << " written";
        }
    }
}

TEST(GemvMoe4, SlotsFromThreeUpwardsUseTheFourthSet) {
    // Launched directly with a grid of six slots: slots 4 and 5 recompute the
    // fourth product into the fourth output, which must still be that product.
    std::mt19937 rng(6);
    const int ncols = 64, nrows = 3;
    const auto w = random_matrix(ggml::Q5_1, ncols, nrows, rng);
    const auto x = qtest::random_vector(ncols, rng);
    DeviceBuffer dw(w), dx(x), dy(std::vector<float>(nrows, kSentinel)), other(std::vector<float>(nrows, kSentinel));
    VELMOR_LAUNCH(gemv_q5_1_v4_moe4, dim3(2, 6), dim3(64), 0)(dw.b(), dw.b(), dw.b(), dw.b(), dx.f(), dx.f(), dx.f(),
                                                              dx.f(), other.f(), other.f(), other.f(), dy.f(), 6,
                                                              ncols, nrows);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(same_bits(dy.floats(nrows), reference(ggml::Q5_1, share_element_lane, w, x, ncols, nrows)));
}

}  // namespace
}  // namespace velmor::ktest
