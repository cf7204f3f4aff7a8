// The quantised row kernels on one core: weight GB/s and multiply+add pairs
// per second of the one-vector product (quant_matvec_into) and of the
// several-vector product (quant_matvec_tokens, passes of eight vectors), for
// Q4_K, Q6_K and Q8_0 matrices of the 1.3 B model's feed-forward shape (5632
// rows of 2048), next to the one-core multiply+add peak and read bandwidth
// measured in the same run. Times are the thread's CPU time, so preemption on
// a shared machine does not count.
//
// Usage: bench_row_kernels [--count REPS] [--rows N]
//   --count REPS: no timing; runs each product REPS times (with one vector
//   and with 8), for instruction counts under
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='velmor::quant_matvec_into*' (or '*quant_matvec_tokens*')
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bandwidth.h"
#include "core/half.h"
#include "core/parallel.h"
#include "formats/ggml_types.h"
#include "peak_flops.h"
#include "tensor/kernel_variant.h"
#include "tensor/quant_matvec.h"

namespace {

using namespace velmor;

std::vector<std::uint8_t> make_weights(GgmlType t, std::size_t in, std::size_t out) {
    const GgmlBlockLayout lay = ggml_block_layout(t);
    const std::size_t blocks = in / lay.elements * out;
    std::vector<std::uint8_t> w(blocks * lay.bytes);
    std::mt19937 rng(7);
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
    for (std::size_t k = 0; k < blocks; ++k) {
        std::uint8_t* p = w.data() + k * lay.bytes;
        auto put = [&](std::size_t off) {
            const std::uint16_t h = f32_to_half(std::ldexp(1.0f + (rng() % 1000) / 1000.0f, -6));
            std::memcpy(p + off, &h, 2);
        };
        if (t == ggml::Q4_K) {
            put(0);
            put(2);
        } else if (t == ggml::Q6_K) {
            put(208);
        } else {
            put(0);
        }
    }
    return w;
}

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class Fn>
double best_cpu_seconds(Fn&& fn, double budget) {
    fn();
    double best = 1e30, spent = 0;
    for (int i = 0; i < 3 || spent < budget; ++i) {
        const double t0 = cpu_now();
        fn();
        const double s = cpu_now() - t0;
        best = std::min(best, s);
        spent += s;
        if (i > 100) break;
    }
    return best;
}

// The core's clock, from a chain of dependent register-to-register adds (one
// per cycle on every current x86 core; an add of an immediate can be folded
// away at rename on newer cores, so the chain doubles the register instead).
// Hardware counters are not available here.
double clock_ghz() {
    const std::uint64_t iters = 50'000'000;
    std::uint64_t v = 0;
    const double t0 = cpu_now();
    for (std::uint64_t i = 0; i < iters; ++i)
        __asm__ volatile(
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0"
            : "+r"(v));
    return 8.0 * static_cast<double>(iters) / (cpu_now() - t0) / 1e9;
}

const char* name(GgmlType t) { return t == ggml::Q4_K ? "Q4_K" : t == ggml::Q6_K ? "Q6_K" : "Q8_0"; }

}  // namespace

int main(int argc, char** argv) {
    // --rows N: a matrix of N rows instead (a few hundred keep it in the
    // core's cache, which separates arithmetic from memory).
    std::size_t in = 2048, out = 5632;
    const std::size_t passes = 8;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rows") == 0) out = std::max<std::size_t>(8, std::strtoul(argv[i + 1], nullptr, 10));
    const GgmlType types[] = {ggml::Q4_K, ggml::Q6_K, ggml::Q8_0};
    ScopedThreadLimit one(1);
    std::mt19937 rng(3);
    std::vector<float> xs(64 * in);
    for (auto& v : xs) v = std::uniform_real_distribution<float>(-1, 1)(rng);

    if (argc > 2 && std::strcmp(argv[1], "--count") == 0) {
        const int reps = std::atoi(argv[2]);
        for (GgmlType t : types) {
            const auto w = make_weights(t, in, out);
            std::vector<float> y(64 * out);
            for (int r = 0; r < reps; ++r) {
                quant_matvec_into(std::span<const float>(xs).first(in), w, t, in, out,
                                  std::span<float>(y).first(out));
                quant_matvec_tokens(std::span<const float>(xs).first(8 * in), 8, w, t, in, out, y);
            }
            std::printf("%s: %d x %zu weights (one vector) and %d x %zu weight-vector products (8 vectors)\n",
                        name(t), reps, in * out, reps, 8 * in * out);
        }
        return 0;
    }

    const double peak = bench::peak_gflops(1);
    const double ghz = clock_ghz();
    const double bw = bench::read_bandwidth_gbs(std::size_t{1} << 29, 3);
    std::printf("one core, kernel build %s: multiply+add peak %.1f GFLOP/s, read bandwidth %.1f GB/s, clock %.2f GHz\n",
                vector_kernels_active() ? "AVX2" : "baseline", peak, bw, ghz);
    std::printf("matrix %zu x %zu; GFLOP/s counts one multiply and one add per weight and vector; cyc/8w: core\n"
                "cycles per eight weights (one 8-lane vector) and vector\n\n", out, in);
    std::printf("%-5s %8s | %-35s | %-44s\n", "type", "MB", "one vector: GB/s GFLOP/s peak cyc/8w",
                "passes of 8 vectors: GFLOP/s peak cyc/8w speed-up");
    for (GgmlType t : types) {
        const auto w = make_weights(t, in, out);
        std::vector<float> y(passes * out);
        const double s1 = best_cpu_seconds(
            [&] {
                quant_matvec_into(std::span<const float>(xs).first(in), w, t, in, out,
                                  std::span<float>(y).first(out));
            },
            0.5);
        const double s8 = best_cpu_seconds(
            [&] { quant_matvec_tokens(std::span<const float>(xs).first(passes * in), passes, w, t, in, out, y); }, 0.5);
        const double flop1 = 2.0 * in * out / s1 / 1e9;
        const double flop8 = 2.0 * in * out * passes / s8 / 1e9;
        const double vectors = static_cast<double>(in * out) / 8.0;
        std::printf("%-5s %8.1f | %15.2f %8.1f %4.2f %6.2f | %20.1f %4.2f %6.2f %8.2f\n", name(t), w.size() / 1e6,
                    w.size() / s1 / 1e9, flop1, flop1 / peak, s1 * ghz * 1e9 / vectors, flop8, flop8 / peak,
                    s8 * ghz * 1e9 / (vectors * passes), flop8 / flop1);
    }
    return 0;
}
