// Speed of the image models' heaviest tensor operations against the machine's
// peak for separate multiplies and adds (the kernels use no fused
// multiply-add, so that is the ceiling they can reach).
//
// Prints one table: peak GFLOP/s on one thread and on all threads, then each
// operation's GFLOP/s on all threads and its fraction of the all-thread peak.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "best_seconds.h"
#include "core/parallel.h"
#include "peak_flops.h"
#include "random_fill.h"
#include "tensor/ops_attention.h"
#include "tensor/ops_conv.h"
#include "tensor/ops_linear.h"

namespace {

using velmor::bench::peak_gflops;
using velmor::Shape;
using velmor::Tensor;

// Values in [-1/8, 1/8).
Tensor filled(Shape shape, std::uint64_t seed) { return velmor::bench::random_tensor(std::move(shape), seed, 0.125f); }

// Best time over a few runs after a warm-up, in seconds.
template <class F>
double best_time(F f, int reps) {
    f();
    return velmor::bench::best_seconds(f, reps);
}

double g_peak1 = 0.0;  // one-thread peak, for the one-thread column

// Times `f` on one thread and on all threads and prints both against the peaks.
template <class F>
void row(const char* name, double flops, F f, int reps, double peak) {
    double secs1;
    {
        velmor::ScopedThreadLimit limit(1);
        secs1 = best_time(f, reps);
    }
    const double secs = best_time(f, reps);
    const double g1 = flops / secs1 / 1e9;
    const double g = flops / secs / 1e9;
    std::printf("%-36s | %8.1f %9.1f %5.2f | %8.2f %9.1f %5.2f\n", name, secs1 * 1e3, g1, g_peak1 > 0.0 ? g1 / g_peak1 : 0.0,
                secs * 1e3, g, peak > 0.0 ? g / peak : 0.0);
}

}  // namespace

int main() {
    const unsigned threads = static_cast<unsigned>(velmor::pool_threads());
    // The machine may be shared: the best of three runs is the peak.
    double peak1 = 0.0, peak = 0.0;
    for (int i = 0; i < 3; ++i) {
        peak1 = std::max(peak1, peak_gflops(1));
        peak = std::max(peak, peak_gflops(threads));
    }
    g_peak1 = peak1;
    std::printf("threads: %u\n", threads);
    std::printf("peak (separate mul + add, 1 thread)      %9.1f GFLOP/s\n", peak1);
    std::printf("peak (separate mul + add, all threads)   %9.1f GFLOP/s\n\n", peak);
    std::printf("%-36s | %8s %9s %5s | %8s %9s %5s\n", "operation", "1t ms", "GFLOP/s", "peak", "all ms",
                "GFLOP/s", "peak");

    struct Conv {
        const char* name;
        std::uint64_t c, hw;
    };
    for (const Conv& c : {Conv{"conv2d 3x3 320ch 64x64", 320, 64}, Conv{"conv2d 3x3 640ch 32x32", 640, 32},
                          Conv{"conv2d 3x3 1280ch 16x16", 1280, 16}, Conv{"conv2d 3x3 512ch 64x64 (VAE)", 512, 64}}) {
        const Tensor x = filled({1, c.c, c.hw, c.hw}, 1);
        const Tensor w = filled({c.c, c.c, 3, 3}, 2);
        const Tensor b = filled({c.c}, 3);
        row(c.name, 2.0 * c.c * c.c * 9.0 * c.hw * c.hw,
            [&] { (void)velmor::conv2d(x, w, &b, {1, 1}, {1, 1}, {1, 1}, 1); }, 4, peak);
    }

    {
        const Tensor x = filled({1, 320, 64, 64}, 1);
        const Tensor w = filled({320, 320, 1, 1}, 2);
        const Tensor b = filled({320}, 3);
        row("conv2d 1x1 320ch 64x64", 2.0 * 320 * 320 * 64 * 64,
            [&] { (void)velmor::conv2d(x, w, &b, {1, 1}, {0, 0}, {1, 1}, 1); }, 4, peak);
    }

    struct Lin {
        const char* name;
        std::uint64_t rows, in, out;
    };
    for (const Lin& l : {Lin{"linear 4096x320 -> 320", 4096, 320, 320}, Lin{"linear 77x768 -> 3072", 77, 768, 3072}}) {
        const Tensor x = filled({l.rows, l.in}, 4);
        const Tensor w = filled({l.out, l.in}, 5);
        const Tensor b = filled({l.out}, 6);
        row(l.name, 2.0 * l.rows * l.in * l.out, [&] { (void)velmor::linear(x, w, &b); }, 20, peak);
    }

    {
        const Tensor q = filled({1, 8, 4096, 40}, 7);
        const Tensor k = filled({1, 8, 4096, 40}, 8);
        const Tensor v = filled({1, 8, 4096, 40}, 9);
        // Two products of 4096 x 4096 x 40 per head (scores and output).
        row("attention 4096 tok x 8 heads x 40", 2.0 * 2.0 * 8 * 4096.0 * 4096.0 * 40.0,
            [&] { (void)velmor::attention(q, k, v, false); }, 2, peak);
    }
    return 0;
}
