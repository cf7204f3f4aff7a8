// Throughput of the quantised products. Prints, in one run: the machine's
// read bandwidth, quant_matvec's weight-read throughput for the common weight
// types (one thread and all threads, and its share of the read bandwidth),
// and the GFLOP/s of the products over 32 and 512 activation rows.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "quant_weights.h"
#include "core/parallel.h"
#include "formats/ggml_types.h"
#include "tensor/quant_matmul.h"
#include "tensor/quant_matvec.h"

namespace {

using namespace velmor;

// Counts only the CPU time of the calling thread, so time spent preempted or running on other
// threads is excluded.
double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best wall-clock time of `fn` over at least `min_runs` runs and `budget`
// seconds. With `cpu_time`, the calling thread's CPU time instead (for
// single-threaded runs on a shared machine: preemption does not count).
template <class Fn>
double best_seconds(Fn&& fn, double budget = 0.4, int min_runs = 3, bool cpu_time = false) {
    fn();  // warm-up
    double best = 1e30, spent = 0;
    // Runs continue until both min_runs are done and the wall time spent reaches budget. The break
    // after i > 200 caps this at 202 timed runs. spent always adds wall time, so even in cpu_time
    // mode the budget is measured on the wall clock.
    for (int i = 0; i < min_runs || spent < budget; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        fn();
        const double c = thread_cpu_seconds() - c0;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The minimum is kept rather than a mean, since the fastest run is the least disturbed by
        // other load.
        best = std::min(best, cpu_time ? c : s);
        spent += s;
        if (i > 200) break;
    }
    return best;
}

}  // namespace

int main() {
    const std::size_t threads = pool_threads();
    std::printf("quant benchmark: %zu pool threads, kernel build %s\n", threads,
                active_kernel_variant() == KernelVariant::Avx2 ? "AVX2" : "baseline");
    double bw_one;
    {
        // The braces confine the one-thread limit to bw_one, so bw_all on the next line runs on
        // the whole pool.
        ScopedThreadLimit one(1);
        bw_one = bench::read_bandwidth_gbs();
    }
    const double bw_all = bench::read_bandwidth_gbs();
    const double bw_multi = bench::read_bandwidth_gbs(std::size_t{1} << 30, 5, true);
    std::printf("read bandwidth (plain streaming read): %.1f GB/s on 1 thread, %.1f GB/s on %zu threads\n"
                "read bandwidth with 8 interleaved streams per thread: %.1f GB/s on %zu threads\n\n",
                bw_one, bw_all, threads, bw_multi, threads);

    struct Shape { std::size_t in, out; };
    // Each shape is {in, out}; they pair a square matrix with one widening and one narrowing
    // matrix.
    const Shape shapes[] = {{4096, 4096}, {4096, 14336}, {14336, 4096}};
    std::printf("quant_matvec, weight GB read per second: 1 thread (wall clock and thread CPU time, AVX2 and\n"
                "baseline build), all threads, the read bandwidth measured just before, and the share of it\n");
    std::printf("%-5s %-13s %8s %9s %9s %9s %9s %8s %7s\n", "type", "out x in", "MB", "1 thread", "1 thr cpu",
                "baseline", "all thr", "bw now", "of bw");
    std::mt19937 rng(1);
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K, ggml::Q8_0, ggml::F16, ggml::F32}) {
        for (Shape s : shapes) {
            const auto w = bench::make_weights(t, s.in, s.out);
            std::vector<float> x(s.in), y(s.out);
            for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
            auto call = [&] { quant_matvec_into(x, w, t, s.in, s.out, y); };
            // Throughput is matrix bytes in GB (1e9) divided by seconds. For example, F32 at
            // 4096×4096 is 67,108,864 bytes, or 0.067 GB; a best time of 10 ms reads as 6.7 GB/s.
            const double gb = static_cast<double>(w.size()) / 1e9;
            double one, one_cpu, base;
            {
                ScopedThreadLimit limit(1);
                one = gb / best_seconds(call, 0.3);
                one_cpu = gb / best_seconds(call, 0.2, 3, true);
                // The scalar variant is set inside the same block, so the baseline figure is also
                // single-threaded. Its scope ends together with the thread limit.
                ScopedKernelVariant scalar(KernelVariant::Scalar);
                base = gb / best_seconds(call, 0.2, 2);
            }
            // The share of the bandwidth is taken against a read measured
            // right before, so that both see the same machine load.
            const double bw_now = bench::read_bandwidth_gbs(std::size_t{512} << 20, 3);
            // Runs after the limits are released, with the default 0.4 s budget and three runs on
            // all pool threads.
            const double all = gb / best_seconds(call);
            char shape[32];
            // The shape is printed as out x in, matching the "out x in" column header.
            std::snprintf(shape, sizeof shape, "%zux%zu", s.out, s.in);
            std::printf("%-5s %-13s %8.1f %9.2f %9.2f %9.2f %9.2f %8.1f %7.2f\n", bench::weight_type_name(t), shape, w.size() / 1e6,
                        one, one_cpu, base, all, bw_now, all / bw_now);
        }
    }

    std::printf("\nquantised matrix products, 4096x4096 weights, all threads (GFLOP/s = 2*rows*in*out/s)\n");
    std::printf("%-24s %8s %10s\n", "operation", "rows", "GFLOP/s");
    const std::size_t in = 4096, out = 4096;
    // Two batch sizes, 32 and 512 activation rows.
    for (std::size_t rows : {32u, 512u}) {
        std::vector<float> a(rows * in);
        for (auto& v : a) v = std::uniform_real_distribution<float>(-1, 1)(rng);
        // Each output element costs in multiplies and in adds. For rows = 32: 2 × 32 × 4096 × 4096
        // = 1,073,741,824 flop, so 10 ms reads as about 107 GFLOP/s.
        const double flop = 2.0 * rows * in * out;
        for (GgmlType t : {ggml::Q4_K, ggml::Q6_K, ggml::Q8_0}) {
            const auto w = bench::make_weights(t, in, out);
            // A 0.5 s budget and at least two runs.
            const double s = best_seconds([&] { quant_matmul(a, w, t, in, out, rows); }, 0.5, 2);
            std::printf("quant_matmul %-11s %8zu %10.1f\n", bench::weight_type_name(t), rows, flop / s / 1e9);
        }
        // The type-specific kernels run on the same activations and formula, so their rows compare
        // directly with the generic quant_matmul rows for Q4_K and Q6_K above.
        const auto w4 = bench::make_weights(ggml::Q4_K, in, out);
        const auto w6 = bench::make_weights(ggml::Q6_K, in, out);
        std::printf("%-24s %8zu %10.1f\n", "quant_matmul_q4k", rows,
                    flop / best_seconds([&] { quant_matmul_q4k(a, w4, in, out, rows); }, 0.5, 2) / 1e9);
        std::printf("%-24s %8zu %10.1f\n", "quant_matmul_q6k", rows,
                    flop / best_seconds([&] { quant_matmul_q6k(a, w6, in, out, rows); }, 0.5, 2) / 1e9);
    }
    return 0;
}
