// The UMT5 encoder's numeric pieces: TF32 rounding, the warp sum, relative
// buckets, the RMS norm and softmax in their default and GPU-order forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "core/error.h"
#include "support/env_guard.h"
#include "support/process.h"
#include "tensor/quant_matvec.h"
#include "video/umt5_encoder.h"

namespace velmor::test {
namespace {

float bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Umt5Kernels, Tf32RoundsToTenMantissaBitsTiesToEven) {
    const float ulp = std::ldexp(1.0f, -10);
    struct Case {
        float in, out;
    };
    const Case cases[] = {
        {1.0f, 1.0f},
        {1.0f + ulp / 2, 1.0f},                                  // tie, even stays
        {1.0f + 1.5f * ulp, 1.0f + 2 * ulp},                     // tie, odd rounds up
        {1.0f + ulp / 2 + std::ldexp(1.0f, -20), 1.0f + ulp},    // above the tie
        {1.0f + ulp / 2 - std::ldexp(1.0f, -20), 1.0f},          // below the tie
        {-(1.0f + 1.5f * ulp), -(1.0f + 2 * ulp)},
        {2.0f - std::ldexp(1.0f, -23), 2.0f},                    // carry into the exponent
        {0.0f, 0.0f},
        {std::numeric_limits<float>::denorm_min(), 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(bits_of(tf32_round(c.in)), bits_of(c.out)) << c.in;
    EXPECT_EQ(bits_of(tf32_round(std::numeric_limits<float>::max())), bits_of(INFINITY));
    EXPECT_EQ(bits_of(tf32_round(-INFINITY)), bits_of(-INFINITY));
    EXPECT_EQ(bits_of(tf32_round(bits(0x7fc00001u))), 0x7fc00001u);  // NaN payload kept
    EXPECT_EQ(bits_of(tf32_round(bits(0x7f800001u))), 0x7f800001u);  // signalling NaN unchanged
}

// Lane 0 after rounds with offsets 16, 8, 4, 2, 1 written as a recursion:
// R_k(l) = R_{k-1}(l) + R_{k-1}(l ^ offset_k), R_0(l) = v_l.
float butterfly(const std::array<float, 32>& v, int round, unsigned lane) {
    static const unsigned offsets[] = {16, 8, 4, 2, 1};
    if (round == 0) return v[lane];
    const unsigned off = offsets[round - 1];
    return butterfly(v, round - 1, lane) + butterfly(v, round - 1, lane ^ off);
}

TEST(Umt5Kernels, WarpSumIsTheButterflyTree) {
    std::array<float, 32> ones;
    ones.fill(1.0f);
    EXPECT_EQ(warp_sum(ones), 32.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1e4f, 1e4f);
    for (int t = 0; t < 50; ++t) {
        std::array<float, 32> v;
        for (auto& x : v) x = d(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
        EXPECT_EQ(bits_of(warp_sum(v)), bits_of(butterfly(v, 5, 0)));
    }
    // Not the sequential sum: 1e8 + 1 - 1e8 ... depends on the pairing.
    std::array<float, 32> v{};
    v[0] = 1e8f;
    v[1] = 1.0f;
    v[16] = -1e8f;
    EXPECT_EQ(warp_sum(v), 1.0f);
}

TEST(Umt5Kernels, BucketExamples) {
    const std::pair<std::int64_t, std::uint64_t> cases[] = {{0, 0},    {-3, 3},    {3, 19},   {-12, 9}, {-20, 10},
                                                            {45, 28},  {-200, 15}, {200, 31}, {-7, 7},  {8, 24},
                                                            {-16, 10}, {-32, 12},  {-64, 14}, {-128, 15}};
    for (auto [r, b] : cases) EXPECT_EQ(umt5_relative_bucket(r, 32, 128), b) << r;
}

TEST(Umt5Kernels, BucketsMatchThePublishedFormula) {
    const std::vector<std::uint64_t> counts = {4, 5, 6, 7, 8, 12, 32, 64};
    std::vector<std::string> args = {(source_dir() / "tests/video/umt5_reference.py").string(), "buckets", "128",
                                      "-300", "300"};
    for (auto b : counts) args.push_back(std::to_string(b));
    const auto run = run_python(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream in(run.out);
    for (std::uint64_t buckets : counts) {
        for (std::int64_t r = -300; r <= 300; ++r) {
            std::uint64_t expected = 0;
            ASSERT_TRUE(in >> expected);
            EXPECT_EQ(umt5_relative_bucket(r, buckets, 128), expected) << "B=" << buckets << " r=" << r;
        }
    }
}

TEST(Umt5Kernels, BucketQuotientEdgesStayDefined) {
    // B = 512 puts the exact range's end at the maximum distance: log(128/128)
    // is 0, so a = 128 divides 0 by 0 and larger offsets divide by 0.
    EXPECT_EQ(umt5_relative_bucket(-127, 512, 128), 127u);
    EXPECT_EQ(umt5_relative_bucket(-128, 512, 128), 128u);  // NaN quotient: counts as 0
    EXPECT_EQ(umt5_relative_bucket(-129, 512, 128), 255u);  // infinite quotient: capped
    EXPECT_EQ(umt5_relative_bucket(129, 512, 128), 511u);
    // Beyond the maximum distance the quotient is negative.
    EXPECT_EQ(umt5_relative_bucket(-300, 1024, 128), 256u);
    EXPECT_EQ(umt5_relative_bucket(INT64_MIN, 32, 128), 15u);
    EXPECT_EQ(umt5_relative_bucket(INT64_MAX, 32, 128), 31u);
    // Below two buckets the last bucket, B / 2 - 1, does not exist.
    for (std::uint64_t b : {0u, 1u}) EXPECT_THROW(umt5_relative_bucket(5, b, 128), FatalStop) << b;
}

TEST(Umt5Kernels, TwoAndThreeBucketsSplitBeforeAndAfterTheQuery) {
    // No offset is exact (B / 4 is 0): a / 0 makes every quotient NaN (0 / 0,
    // or infinity over infinity), which counts as 0, so every key at or
    // before the query lands in bucket 0 and every later key in bucket B / 2.
    const std::int64_t offsets[] = {INT64_MIN, -1000, -128, -2, -1, 0, 1, 2, 128, 1000, INT64_MAX};
    for (std::uint64_t buckets : {2u, 3u})
        for (std::uint64_t distance : {0u, 1u, 128u})
            for (std::int64_t r : offsets)
                EXPECT_EQ(umt5_relative_bucket(r, buckets, distance), r > 0 ? 1u : 0u)
                    << "B=" << buckets << " D=" << distance << " r=" << r;
}

struct NormRun {
    std::vector<float> python, ours;
};

NormRun rms_against_python(std::size_t count, bool gpu_env, bool gpu_rule, std::uint32_t seed) {
    TempDir t;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> x(count), w(count);
    for (auto& v : x) v = d(rng);
    for (auto& v : w) v = d(rng);
    write_file(t / "x.f32", std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
    write_file(t / "w.f32", std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4));
    write_file(t / "rms.json", std::string("{\"eps\": 1e-6, \"gpu\": ") + (gpu_rule ? "true" : "false") + "}");
    const auto run = run_python({(source_dir() / "tests/video/umt5_reference.py").string(), "rms", t.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string out = read_file(t / "out.f32");
    NormRun r;
    r.python.resize(out.size() / 4);
    std::memcpy(r.python.data(), out.data(), out.size());
    EnvGuard env("VELMOR_UMT5_CUDA_NORM", gpu_env ? std::optional<std::string>("") : std::nullopt);
    r.ours.resize(count);
    umt5_rms_norm(x, w, 1e-6f, r.ours);
    return r;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ += bits_of(a[i]) != bits_of(b[i]);
    EXPECT_EQ(differ, 0u);
}

TEST(Umt5Kernels, RmsNormDefaultRule) {
    const NormRun r = rms_against_python(96, false, false, 1);
    expect_same_bits(r.ours, r.python);
}

TEST(Umt5Kernels, RmsNormGpuRuleOnlyFor4096Values) {
    const NormRun gpu = rms_against_python(4096, true, true, 2);
    expect_same_bits(gpu.ours, gpu.python);
    const NormRun plain = rms_against_python(4096, false, false, 2);
    expect_same_bits(plain.ours, plain.python);
    // Present with another width: the default rule.
    const NormRun other = rms_against_python(1024, true, false, 4);
    expect_same_bits(other.ours, other.python);
}

TEST(Umt5Kernels, RmsNormEdges) {
    std::vector<float> none;
    umt5_rms_norm(none, none, 1e-6f, none);  // nothing written, no stop
    std::vector<float> x = {3.0f, 4.0f}, w = {1.0f}, out(2);
    EXPECT_THROW(umt5_rms_norm(x, w, 1e-6f, out), FatalStop);
    EnvGuard env("VELMOR_UMT5_CUDA_NORM", "1");
    std::vector<float> big(4096, 1.0f), longer_w(4097, 1.0f), o(4096);
    EXPECT_THROW(umt5_rms_norm(big, longer_w, 1e-6f, o), FatalStop);
}

TEST(Umt5Kernels, ScoreDotProductForms) {
    constexpr std::uint64_t u = 20, rows = 300;  // chunks of 8, 8 and 4
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> q(u * rows), k(u * rows);
    for (auto& v : q) v = d(rng);
    for (auto& v : k) v = d(rng);
    std::vector<std::vector<float>> results;
    for (auto [tf32, chunks8] : {std::pair{false, false}, {true, false}, {true, true}}) {
        TempDir t;
        write_file(t / "q.f32", std::string(reinterpret_cast<const char*>(q.data()), q.size() * 4));
        write_file(t / "k.f32", std::string(reinterpret_cast<const char*>(k.data()), k.size() * 4));
        write_file(t / "dot.json", "{\"u\": 20, \"tf32\": " + std::string(tf32 ? "true" : "false") +
                                       ", \"chunks8\": " + (chunks8 ? "true" : "false") + "}");
        const auto run =
            run_python({(source_dir() / "tests/video/umt5_reference.py").string(), "dot", t.path().string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string out = read_file(t / "out.f32");
        ASSERT_EQ(out.size(), rows * 4);
        std::vector<float> ours(rows), python(rows);
        std::memcpy(python.data(), out.data(), out.size());
        for (std::uint64_t r = 0; r < rows; ++r) ours[r] = umt5_score_dot(&q[r * u], &k[r * u], u, tf32, chunks8);
        expect_same_bits(ours, python);
        results.push_back(ours);
    }
    // The three forms really are different roundings.
    EXPECT_NE(results[0], results[1]);
    EXPECT_NE(results[1], results[2]);
}

TEST(Umt5Kernels, TransposedScoresEqualThePerKeyRule) {
    for (KernelVariant variant : available_kernel_variants()) {
        std::mt19937 rng(12);
        std::uniform_real_distribution<float> d(-2.0f, 2.0f);
        for (std::uint64_t u : {1u, 8u, 20u, 64u}) {
            const std::uint64_t n = 77;  // groups of 32 and 8 and a tail
            std::vector<float> q(u), kT(u * n);
            for (auto& v : q) v = d(rng);
            for (auto& v : kT) v = d(rng);
            for (auto [tf32, chunks8] : {std::pair{false, false}, {true, false}, {true, true}}) {
                if (tf32) {  // the operands of the TF32 forms are TF32 values
                    for (auto& v : q) v = tf32_round(v);
                    for (auto& v : kT) v = tf32_round(v);
                }
                std::vector<float> got(n), column(u);
                ScopedKernelVariant k(variant);
                umt5_scores_transposed(q.data(), kT.data(), n, u, tf32, chunks8, got.data());
                for (std::uint64_t j = 0; j < n; ++j) {
                    for (std::uint64_t c = 0; c < u; ++c) column[c] = kT[c * n + j];
                    ASSERT_EQ(bits_of(got[j]), bits_of(umt5_score_dot(q.data(), column.data(), u, tf32, chunks8)))
                        << "u=" << u << " j=" << j << " tf32=" << tf32 << " chunks8=" << chunks8
                        << " variant=" << static_cast<int>(variant);
                }
            }
        }
    }
}

// The 512-lane softmax total written out: exp values in a zero-padded row of
// 512, sixteen 32-lane butterfly sums, then one over the group results.
float gpu_total(const std::vector<float>& e) {
    std::array<float, 512> buf{};
    std::copy(e.begin(), e.end(), buf.begin());
    std::array<float, 32> groups{};
    for (int g = 0; g < 16; ++g) {
        std::array<float, 32> lanes;
        std::copy(buf.begin() + g * 32, buf.begin() + g * 32 + 32, lanes.begin());
        groups[g] = butterfly(lanes, 5, 0);
    }
    return butterfly(groups, 5, 0);
}

TEST(Umt5Kernels, SoftmaxDefaultAndGpuSums) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-8.0f, 8.0f);
    for (std::size_t n : {1u, 7u, 100u, 512u, 513u}) {
        std::vector<float> s(n);
        for (auto& v : s) v = d(rng);
        float m = -INFINITY;
        for (float v : s) m = std::max(m, v);
        std::vector<float> e(n);
        float sum = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            e[j] = ::expf(s[j] - m);
            sum = sum + e[j];
        }
        std::vector<float> plain = s, gpu = s;
        umt5_softmax(plain, false);
        umt5_softmax(gpu, true);
        const float r_plain = 1.0f / sum;
        const float r_gpu = n <= 512 ? 1.0f / gpu_total(e) : r_plain;
        for (std::size_t j = 0; j < n; ++j) {
            EXPECT_EQ(bits_of(plain[j]), bits_of(e[j] * r_plain)) << n << " " << j;
            EXPECT_EQ(bits_of(gpu[j]), bits_of(e[j] * r_gpu)) << n << " " << j;
        }
    }
    // A score of minus infinity has probability exactly zero; a NaN score
    // reaches the sum, so its whole row is NaN.
    std::vector<float> s = {-INFINITY, 0.0f, 0.0f};
    umt5_softmax(s, false);
    EXPECT_EQ(bits_of(s[0]), 0u);
    EXPECT_EQ(s[1], 0.5f);
    s = {NAN, 0.0f, 1.0f};
    umt5_softmax(s, false);
    for (float v : s) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace velmor::test
