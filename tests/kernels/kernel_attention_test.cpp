// RMS norm, rotary encoding, KV append and the attention kernels, each
// against a scalar reference that repeats the kernel's arithmetic in order
// (its per-thread strides, the block or warp tree, the same libm calls), so
// results must be equal bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_util.h"

namespace velmor::ktest {
namespace {

// ---- references -------------------------------------------------------------
std::vector<float> ref_rms_norm(const std::vector<float>& x, const std::vector<float>& w, int block) {
    const int n = static_cast<int>(x.size());
    std::vector<float> partial(block, 0.0f);
    // Thread t of `block` adds the squares of x[t], x[t+block], …; block_sum then joins these
    // per-thread partials.
    for (int t = 0; t < block; ++t)
        for (int i = t; i < n; i += block) partial[t] += x[i] * x[i];
    const float mean = block_sum(partial) / static_cast<float>(n);
    const float r = 1.0f / sqrtf(mean + 1e-5f);
    std::vector<float> out(n);
    // (r·x)·w keeps the kernel's multiply order; r·(x·w) may round differently.
    for (int i = 0; i < n; ++i) out[i] = (r * x[i]) * w[i];
    return out;
}

// Rotates each pair by the angle pos · base^(−2i/hd). When halves is set the pair is (i, i +
// hd/2); otherwise it is (2i, 2i+1). With yarn_ctx ≥ 1 and factor > 1, the pair's frequency is
// blended toward inv/factor by a ramp on its wavelength.
void ref_rope(std::vector<float>& x, int heads, int hd, int pos, float base, float factor, int yarn_ctx,
              int halves) {
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < hd / 2; ++i) {
            const float e = static_cast<float>(i + i) / static_cast<float>(hd);
            float inv = 1.0f / powf(base, e);
            if (yarn_ctx >= 1 && factor > 1.0f) {
                const float L = static_cast<float>(yarn_ctx);
                const float lambda = 6.283185307179586f / inv;
                // The denominator is L − L/32 = 31L/32, so the ramp is 1 (frequency kept) while λ
                // ≤ L/32 and 0 (divided by factor) once λ ≥ L. For L = 202, pair 0 gives (202 −
                // 2π) / 195.6875 ≈ 195.72 / 195.69, just above 1; at L = 201 the ratio falls just
                // under 1.
                float r = (L - lambda) / std::fmaf(L, -0.03125f, L);
                r = std::min(1.0f, std::max(0.0f, r));
                inv = inv * r + (inv / factor) * (1.0f - r);
            }
            // The angle is a float product taken before sinf and cosf, so the case with position
            // 100000 must still give equal bits.
            const float theta = inv * static_cast<float>(pos);
            const float s = sinf(theta), c = cosf(theta);
            const int first = h * hd + (halves ? i : 2 * i);
            const int second = h * hd + (halves ? i + hd / 2 : 2 * i + 1);
            const float a = x[first], b = x[second];
            x[first] = a * c - s * b;
            x[second] = a * s + c * b;
        }
}

// The softmax of one row with its sink, for a block of `block` threads.
void ref_softmax_row(float* row, int n, float s, int block) {
    // Per-thread maxima start at −1e30, so a row of all −1e30 yields a maximum of −1e30.
    std::vector<float> part(block, -1e30f);
    for (int t = 0; t < block; ++t)
        for (int i = t; i < n; i += block)
            if (row[i] > part[t]) part[t] = row[i];
    const float m0 = block_max(part);
    // A sink counts only if it is above −1e29, so both −1e30 and −1e29 itself mean no sink.
    const bool sink = s > -1e29f;
    const float lower = sink ? s : -1e30f;
    // The shift m includes the sink, so exp(s − m) is at most 1.
    const float m = m0 > lower ? m0 : lower;
    std::vector<float> sums(block, 0.0f);
    for (int t = 0; t < block; ++t)
        for (int i = t; i < n; i += block) {
            // The exponentials overwrite the row in place; the last loop then divides them by the
            // total, which includes the sink's share.
            row[i] = expf(row[i] - m);
            sums[t] += row[i];
        }
    const float s0 = block_sum(sums);
    const float total = sink ? s0 + expf(s - m) : s0;
    for (int i = 0; i < n; ++i) row[i] = row[i] / total;
}

// Lane l sums a(j)·b(j) for j = l, l+32, ... < n (multiply, then add), then
// the warp tree.
template <class A, class B>
float ref_warp_dot(int n, A a, B b) {
    // Lane l covers j = l, l+32, …. For n = 40, lanes 0–7 take two terms and lanes 8–31 take one;
    // with n = 0 every lane stays at 0.
    std::array<float, 32> lanes{};
    for (int l = 0; l < 32; ++l) {
        float acc = 0.0f;
        for (int j = l; j < n; j += 32) acc += a(j) * b(j);
        lanes[l] = acc;
    }
    return warp_sum(lanes);
}

// Heads map to groups by h·kv_heads/heads, formed in 64 bits. With 32 heads on 8 groups, heads 0–3
// read group 0 and head 31 reads group 7.
int group_of(int h, int kv_heads, int heads) { return static_cast<int>(std::int64_t{h} * kv_heads / heads); }

// ---- rms_norm ---------------------------------------------------------------
TEST(RmsNorm, MatchesItsBlockTreeOnBothGeometries) {
    std::mt19937 rng(1);
    // The sizes straddle the 512 switch; 1 and 63 leave most of the 64 threads with no element.
    for (int n : {1, 63, 511, 512, 1000, 4099}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const auto x = random_floats(n, rng), w = random_floats(n, rng);
        DeviceBuffer dx(x), dw(w), dout(n * 4);
        cuda_rms_norm(dout.f(), dx.f(), dw.f(), n);
        EXPECT_TRUE(same_bits(dout.floats(n), ref_rms_norm(x, w, n < 512 ? 64 : 256)));
        // In place: out equal to x.
        cuda_rms_norm(dx.f(), dx.f(), dw.f(), n);
        // The host x is unchanged, so the same reference applies to the in-place result.
        EXPECT_TRUE(same_bits(dx.floats(n), ref_rms_norm(x, w, n < 512 ? 64 : 256)));
    }
}

// A zero sum gives r = 1/sqrt(1e-5), about 316, which is finite, so every output is +0 times 3:
// all bits 0.
TEST(RmsNorm, ZeroVectorGivesZeros) {
    const int n = 100;
    DeviceBuffer dx(std::vector<float>(n, 0.0f)), dw(std::vector<float>(n, 3.0f)), dout(n * 4);
    cuda_rms_norm(dout.f(), dx.f(), dw.f(), n);
    for (float v : dout.floats(n)) EXPECT_EQ(bits(v), 0u);
}

// ---- rope -------------------------------------------------------------------
struct RopeCase {
    int heads, hd, pos;
    float base, factor;
    int yarn_ctx, halves;
};

TEST(RopeYarn, MatchesTheFormulaPerPair) {
    const RopeCase cases[] = {
        {3, 64, 17, 10000.0f, 1.0f, 4096, 0},      // factor 1: plain rotation
        {3, 64, 17, 10000.0f, 4.0f, 4096, 0},      // YaRN ramp
        {2, 128, 100000, 150000.0f, 32.0f, 4096, 1},  // halves, large angle
        {2, 6, 5, 10000.0f, 8.0f, 0, 1},           // L = 0: plain
        {1, 2, 0, 10000.0f, 2.0f, 1, 0},           // position 0: unchanged
    };
    std::mt19937 rng(2);
    for (const auto& c : cases) {
        SCOPED_TRACE("hd " + std::to_string(c.hd) + " factor " + std::to_string(c.factor));
        auto x = random_floats(c.heads * c.hd, rng);
        DeviceBuffer dx(x);
        cuda_rope_yarn(dx.f(), c.heads, c.hd, c.pos, c.base, c.factor, c.yarn_ctx, c.halves);
        ref_rope(x, c.heads, c.hd, c.pos, c.base, c.factor, c.yarn_ctx, c.halves);
        EXPECT_TRUE(same_bits(dx.floats(x.size()), x));
    }
}

TEST(RopeYarn, FirstPairKeepsItsFrequencyFromContext202) {
    // With L >= 202 the wavelength 2π of pair 0 is at most L/32: not divided.
    const std::vector<float> x = {0.5f, -1.25f, 2.0f, 3.0f};
    DeviceBuffer plain(x), yarn(x);
    cuda_rope_yarn(plain.f(), 1, 4, 3, 10000.0f, 1.0f, 0, 0);
    // Pair 0: inv is 1 and λ is 2π, so the ramp clamps to 1. Pair 1: e is 2/4 and inv is
    // 10000^−0.5 = 0.01, so λ ≈ 628 > 202; the ramp clamps to 0 and inv becomes 0.01/8.
    cuda_rope_yarn(yarn.f(), 1, 4, 3, 10000.0f, 8.0f, 202, 0);
    const auto p = plain.floats(4), y = yarn.floats(4);
    EXPECT_EQ(bits(p[0]), bits(y[0]));
    EXPECT_EQ(bits(p[1]), bits(y[1]));
    EXPECT_NE(bits(p[2]), bits(y[2]));  // pair 1's long wavelength is divided
}

// ---- kv_append --------------------------------------------------------------
TEST(KvAppend, WritesOneRowAndNothingElse) {
    std::mt19937 rng(3);
    const int width = 300, rows = 4, pos = 2;
    const auto k = random_floats(width, rng), v = random_floats(width, rng);
    // The caches are prefilled with −7 and −9, so any write outside row pos shows up.
    DeviceBuffer kc(std::vector<float>(width * rows, -7.0f)), vc(std::vector<float>(width * rows, -9.0f));
    DeviceBuffer dk(k), dv(v);
    cuda_kv_append(kc.f(), vc.f(), dk.f(), dv.f(), pos, width);
    const auto kh = kc.floats(width * rows), vh = vc.floats(width * rows);
    for (int i = 0; i < width * rows; ++i) {
        // Element i lies in row i / width; only row 2 must hold the new k and v.
        const bool row = i / width == pos;
        EXPECT_EQ(kh[i], row ? k[i % width] : -7.0f) << i;
        EXPECT_EQ(vh[i], row ? v[i % width] : -9.0f) << i;
    }
}

TEST(KvAppend, ElementIndexPastTwoToThe31) {
    // position × width = 2,800,000,000 > 2^31 − 1: the kernel must form the
    // offset in 64 bits. The caches are real one-row buffers addressed
    // through bases placed that far below them.
    const int width = 40000, pos = 70000;
    // below moves each pointer down by offset floats (offset · 4 bytes), so base + pos·width lands
    // on the start of the real buffer; only its first width floats are read back.
    const std::int64_t offset = std::int64_t{pos} * width;
    std::mt19937 rng(4);
    const auto k = random_floats(width, rng), v = random_floats(width, rng);
    DeviceBuffer kc(width * 4), vc(width * 4), dk(k), dv(v);
    auto below = [&](float* p) {
        return reinterpret_cast<float*>(reinterpret_cast<std::uintptr_t>(p) - static_cast<std::uintptr_t>(offset) * 4);
    };
    cuda_kv_append(below(kc.f()), below(vc.f()), dk.f(), dv.f(), pos, width);
    EXPECT_TRUE(same_bits(kc.floats(width), k));
    EXPECT_TRUE(same_bits(vc.floats(width), v));
}

// ---- attention --------------------------------------------------------------
struct AttnShape {
    // row_width is the number of floats between consecutive positions in the key or value cache,
    // and stride the number between heads' rows in the scores. Group g's slice starts at g·hd
    // within a cache row.
    int heads, kv_heads, positions, hd, row_width, stride;
};

std::vector<float> ref_scores(const AttnShape& s, const std::vector<float>& q, const std::vector<float>& keys,
                              float scale, float fill) {
    // Prefilled with fill, so the stride − positions tail of each head's row must stay as the
    // buffer was.
    std::vector<float> out(static_cast<std::size_t>(s.heads) * s.stride, fill);
    for (int h = 0; h < s.heads; ++h) {
        const int g = group_of(h, s.kv_heads, s.heads);
        for (int t = 0; t < s.positions; ++t) {
            const float sum = ref_warp_dot(
                s.hd, [&](int j) { return q[h * s.hd + j]; },
                [&](int j) { return keys[std::size_t(t) * s.row_width + g * s.hd + j]; });
            // The scale multiplies the finished warp sum, not each term.
            out[h * s.stride + t] = sum * scale;
        }
    }
    return out;
}

TEST(AttnScoreAll, GroupedHeadsStridesAndScale) {
    std::mt19937 rng(5);
    // The first shape pads cache rows by 5 and score rows by 13, with two heads per group. The
    // second puts 32 heads on 8 groups with no score padding. The third has one head per group and
    // hd 7, fewer than the 32 lanes.
    const AttnShape shapes[] = {{4, 2, 37, 40, 2 * 40 + 5, 50}, {32, 8, 3, 64, 8 * 64, 3}, {3, 3, 70, 7, 21, 71}};
    for (const auto& s : shapes) {
        SCOPED_TRACE("heads " + std::to_string(s.heads) + " positions " + std::to_string(s.positions));
        const auto q = random_floats(s.heads * s.hd, rng);
        const auto keys = random_floats(std::size_t(s.positions) * s.row_width, rng);
        DeviceBuffer dq(q), dk(keys), ds(std::vector<float>(s.heads * s.stride, 99.0f));
        cuda_attn_score_all(ds.f(), dq.f(), dk.f(), s.heads, s.kv_heads, s.positions, s.hd, s.row_width, s.stride,
                            0.125f);
        EXPECT_TRUE(same_bits(ds.floats(s.heads * s.stride), ref_scores(s, q, keys, 0.125f, 99.0f)));
    }
}

TEST(AttnScoreAll, LaunchesPast65535Positions) {
    // Positions run along grid x; on grid y this context could not launch.
    const AttnShape s{2, 1, 65537, 3, 3, 65537};
    std::mt19937 rng(6);
    const auto q = random_floats(s.heads * s.hd, rng);
    const auto keys = random_floats(std::size_t(s.positions) * s.row_width, rng);
    DeviceBuffer dq(q), dk(keys), ds(std::size_t(s.heads) * s.stride * 4);
    clear_refusal();
    cuda_attn_score_all(ds.f(), dq.f(), dk.f(), s.heads, s.kv_heads, s.positions, s.hd, s.row_width, s.stride, 0.5f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cuda_take_launch_refusal(), 0);
    EXPECT_TRUE(same_bits(ds.floats(std::size_t(s.heads) * s.stride), ref_scores(s, q, keys, 0.5f, 0.0f)));
}

struct SoftmaxCase {
    int positions;
    float sink;
};

TEST(SoftmaxSinkAll, RowsWithAndWithoutSinks) {
    // One position gives probability 1 when there is no sink. 64 and 65 fall on either side of the
    // block switch, and −1e29 sits on the sink threshold, so it counts as none.
    const SoftmaxCase cases[] = {{1, -1e30f}, {64, -1e30f}, {65, 0.5f}, {300, -1e29f}, {300, 2.0f}, {7, -3.0f}};
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE("positions " + std::to_string(c.positions) + " sink " + std::to_string(c.sink));
        // stride exceeds positions by 9. Those tails must come back unchanged, because the
        // reference leaves them alone.
        const int heads = 3, stride = c.positions + 9;
        auto scores = random_floats(heads * stride, rng, -8.0f, 8.0f);
        // The third head always gets −1e30, so every case also checks a row without a sink.
        const std::vector<float> sinks = {c.sink, c.sink, -1e30f};
        DeviceBuffer ds(scores), dsink(sinks);
        cuda_softmax_sink_all(ds.f(), heads, c.positions, stride, dsink.f());
        // 64 threads up to 64 positions, 256 beyond; the reference must use the same block to
        // match the bits.
        const int block = c.positions <= 64 ? 64 : 256;
        for (int h = 0; h < heads; ++h) ref_softmax_row(scores.data() + h * stride, c.positions, sinks[h], block);
        EXPECT_TRUE(same_bits(ds.floats(heads * stride), scores));
    }
}

TEST(SoftmaxSinkAll, EqualScoresWithoutSinkGiveEqualShares) {
    const int n = 10;
    // Every score is −1e30, so m is −1e30, each exponential is exp(0) = 1, the total is 10, and
    // each share is 0.1.
    DeviceBuffer ds(std::vector<float>(n, -1e30f)), dsink(std::vector<float>{-1e30f});
    cuda_softmax_sink_all(ds.f(), 1, n, n, dsink.f());
    for (float p : ds.floats(n)) EXPECT_FLOAT_EQ(p, 0.1f);
}

TEST(SoftmaxSinkAll, ASinkTakesItsShare) {
    // Two equal scores and a sink equal to them: each probability is 1/3.
    DeviceBuffer ds(std::vector<float>{1.0f, 1.0f}), dsink(std::vector<float>{1.0f});
    // m is 1, each term is exp(0) = 1, and the sink adds exp(0) = 1, so the total is 3.
    cuda_softmax_sink_all(ds.f(), 1, 2, 2, dsink.f());
    for (float p : ds.floats(2)) EXPECT_FLOAT_EQ(p, 1.0f / 3.0f);
}

// Output column c of head h is the warp-tree dot, over positions, of the head's probabilities with
// column g·hd + c of the value rows.
std::vector<float> ref_values(const AttnShape& s, const std::vector<float>& probs, const std::vector<float>& values) {
    std::vector<float> out(std::size_t(s.heads) * s.hd);
    for (int h = 0; h < s.heads; ++h) {
        const int g = group_of(h, s.kv_heads, s.heads);
        for (int c = 0; c < s.hd; ++c)
            out[h * s.hd + c] = ref_warp_dot(
                s.positions, [&](int t) { return probs[h * s.stride + t]; },
                [&](int t) { return values[std::size_t(t) * s.row_width + g * s.hd + c]; });
    }
    return out;
}

TEST(AttnValuesAll, GroupedHeadsAndStrides) {
    std::mt19937 rng(8);
    // The shapes cover grouped heads with padded rows and strides; eight heads on one group with a
    // single position and hd 33; and zero positions, where every output must be 0.
    const AttnShape shapes[] = {{4, 2, 70, 12, 2 * 12 + 1, 75}, {8, 1, 1, 33, 33, 1}, {2, 2, 0, 5, 10, 4}};
    for (const auto& s : shapes) {
        SCOPED_TRACE("positions " + std::to_string(s.positions) + " hd " + std::to_string(s.hd));
        const auto probs = random_floats(std::size_t(s.heads) * s.stride, rng, 0.0f, 1.0f);
        // At least one row is made, so the value buffer is not empty when positions is 0.
        const auto values = random_floats(std::size_t(std::max(s.positions, 1)) * s.row_width, rng);
        DeviceBuffer dp(probs), dv(values), dout(std::size_t(s.heads) * s.hd * 4);
        cuda_attn_values_all(dout.f(), dp.f(), dv.f(), s.heads, s.kv_heads, s.positions, s.hd, s.row_width, s.stride);
        EXPECT_TRUE(same_bits(dout.floats(std::size_t(s.heads) * s.hd), ref_values(s, probs, values)));
    }
}

// ---- the single-head forms, never launched by the host layer ----------------
TEST(AttentionNeverLaunched, ScoreSoftmaxValuesSingleHead) {
    // Launches the single-head kernels directly and chains them: scores, then an in-place softmax
    // of those scores, then values weighted by the resulting probabilities. Each reference stage
    // takes the previous reference result, which equals the device's bits once the previous check
    // passes.
    std::mt19937 rng(9);
    // Key j of position t is read at t·krs + koff + j, so rows are 50 floats long and the 45 used
    // ones start at column 3.
    const int positions = 40, hd = 45, krs = 50, koff = 3;
    const auto q = random_floats(hd, rng), keys = random_floats(positions * krs, rng);
    DeviceBuffer dq(q), dk(keys), ds(positions * 4);
    // One block per position with 32 threads each, matching the lanes of the reference warp dot.
    VELMOR_LAUNCH(attn_score_f32, dim3(positions), dim3(32), 0)(ds.f(), dq.f(), dk.f(), hd, krs, koff, 0.25f);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<float> want(positions);
    for (int t = 0; t < positions; ++t)
        want[t] = 0.25f * ref_warp_dot(hd, [&](int j) { return q[j]; }, [&](int j) { return keys[t * krs + koff + j]; });
    const auto scores = ds.floats(positions);
    EXPECT_TRUE(same_bits(scores, want));

    // Softmax of the row with a scalar sink, one block of 128 threads.
    VELMOR_LAUNCH(softmax_sink_f32, dim3(1), dim3(128), 128 * 4)(ds.f(), positions, 0.3f);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // The reference softmax uses a block of 128 to match this launch, with 0.3 as the sink.
    ref_softmax_row(want.data(), positions, 0.3f, 128);
    EXPECT_TRUE(same_bits(ds.floats(positions), want));

    const int cols = 20, vrs = 25, voff = 2;
    const auto values = random_floats(positions * vrs, rng);
    DeviceBuffer dv(values), dout(cols * 4);
    // One block per output column; column c of position t is read at t·vrs + voff + c.
    VELMOR_LAUNCH(attn_values_f32, dim3(cols), dim3(32), 0)(dout.f(), ds.f(), dv.f(), positions, vrs, voff);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<float> out(cols);
    for (int c = 0; c < cols; ++c)
        out[c] = ref_warp_dot(positions, [&](int t) { return want[t]; },
                              [&](int t) { return values[t * vrs + voff + c]; });
    EXPECT_TRUE(same_bits(dout.floats(cols), out));
}

}  // namespace
}  // namespace velmor::ktest
