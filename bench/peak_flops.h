#pragma once
// The machine's peak rate of separate f32 multiplies and adds (the kernels use
// no fused multiply-add, so that is the ceiling they can reach). Header-only
// so that every benchmark program can print the same reference figure.
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmor::bench {

namespace detail {

inline volatile float g_seed_mul = 1.0f;
inline volatile float g_seed_add = 0.0f;
inline volatile float g_sink = 0.0f;

// Six independent multiply chains and six independent add chains, all in
// registers: two multiplies and two adds per cycle on a machine with two of
// each unit, with room for a 3-cycle latency.
__attribute__((target("avx2,fma,f16c"), noinline)) inline float peak_loop(std::uint64_t iters) {
    const __m256 m = _mm256_set1_ps(g_seed_mul);
    const __m256 c = _mm256_set1_ps(g_seed_add);
    __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    __m256 p0 = a0, p1 = a0, p2 = a0, p3 = a0, p4 = a0, p5 = a0;
    for (std::uint64_t i = 0; i < iters; ++i) {
        p0 = _mm256_mul_ps(p0, m);
        a0 = _mm256_add_ps(a0, c);
        p1 = _mm256_mul_ps(p1, m);
        a1 = _mm256_add_ps(a1, c);
        p2 = _mm256_mul_ps(p2, m);
        a2 = _mm256_add_ps(a2, c);
        p3 = _mm256_mul_ps(p3, m);
        a3 = _mm256_add_ps(a3, c);
        p4 = _mm256_mul_ps(p4, m);
        a4 = _mm256_add_ps(a4, c);
        p5 = _mm256_mul_ps(p5, m);
        a5 = _mm256_add_ps(a5, c);
        __asm__ volatile("" : "+x"(p0), "+x"(p1), "+x"(p2), "+x"(p3), "+x"(p4), "+x"(p5));
        __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p0, p1), _mm256_add_ps(p2, p3)), _mm256_add_ps(p4, p5));
    s = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(_mm256_add_ps(a2, a3), _mm256_add_ps(a4, a5))));
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0];
}

inline constexpr double kPeakFlopsPerIter = 12.0 * 8.0;  // 6 multiplies + 6 adds of 8 lanes

}  // namespace detail

// GFLOP/s of separate multiplies and adds on `threads` threads; 0 without AVX2.
inline double peak_gflops(unsigned threads) {
    using namespace detail;
    // Without AVX2 the peak loop cannot run; the fractions then read as 0.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
    const std::uint64_t iters = 200'000'000;
    peak_loop(iters / 20);  // warm-up: lets the clock settle
    std::vector<std::thread> pool;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { g_sink = peak_loop(iters); });
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return kPeakFlopsPerIter * static_cast<double>(iters) * threads / secs / 1e9;
}

}  // namespace velmor::bench
