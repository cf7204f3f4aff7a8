#pragma once
// The machine's streaming read bandwidth: every pool thread reads its share
// of a buffer much larger than the caches. Header-only so that every
// benchmark program can print the same reference figure.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/parallel.h"

namespace velmor::bench {

namespace detail {

// Reads [p, p + n) as `Streams` interleaved sequential streams (n a multiple
// of Streams * 128). One stream per thread is the plain streaming read; a
// single stream per core can leave the memory system idle between requests,
// so several streams show how much more the machine delivers to kernels that
// read many rows at once.
template <int Streams>
__attribute__((target("avx2"))) inline std::uint64_t read_sum_avx2(const std::uint8_t* p, std::size_t n) {
    const std::size_t part = n / Streams;
    __m256i acc[Streams];
    for (int s = 0; s < Streams; ++s) acc[s] = _mm256_setzero_si256();
    for (std::size_t i = 0; i + 128 <= part; i += 128) {
        for (int s = 0; s < Streams; ++s) {
            const std::uint8_t* q = p + s * part + i;
            const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)));
            const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 64)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 96)));
            acc[s] = _mm256_xor_si256(acc[s], _mm256_xor_si256(a, b));
        }
    }
    __m256i a = acc[0];
    for (int s = 1; s < Streams; ++s) a = _mm256_xor_si256(a, acc[s]);
    std::uint64_t out[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
    return out[0] ^ out[1] ^ out[2] ^ out[3];
}

inline std::uint64_t read_sum_plain(const std::uint8_t* p, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        s ^= v;
    }
    return s;
}

}  // namespace detail

// Read bandwidth in GB/s (1e9 bytes per second) over `bytes` bytes with the
// pool's current thread limit; the best of `repeats` passes. `multi_stream`
// reads each 1 MiB piece as eight interleaved streams instead of one.
inline double read_bandwidth_gbs(std::size_t bytes = std::size_t{1} << 30, int repeats = 5,
                                 bool multi_stream = false) {
    constexpr std::size_t chunk = std::size_t{1} << 20;  // whole 1 MiB pieces per task
    bytes = std::max(chunk, bytes / chunk * chunk);
    std::unique_ptr<std::uint8_t[], void (*)(void*)> buf(
        static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes)), std::free);
    const std::uint8_t* data = buf.get();
    // Touch every page first (in parallel, so pages spread like the reads).
    parallel_for(bytes / chunk, 1, [&](std::size_t b, std::size_t e) {
        std::memset(buf.get() + b * chunk, static_cast<int>(b & 0xFF), (e - b) * chunk);
    });
    const bool avx2 = __builtin_cpu_supports("avx2");
    double best = 0.0;
    volatile std::uint64_t sink = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        parallel_for(bytes / chunk, 4, [&](std::size_t b, std::size_t e) {
            const std::uint8_t* p = data + b * chunk;
            const std::size_t n = (e - b) * chunk;
            std::uint64_t v;
            if (!avx2)
                v = detail::read_sum_plain(p, n);
            else if (multi_stream)
                v = detail::read_sum_avx2<8>(p, n);
            else
                v = detail::read_sum_avx2<1>(p, n);
            sink = sink ^ v;
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, static_cast<double>(bytes) / s / 1e9);
    }
    return best;
}

}  // namespace velmor::bench
