// The quantised row kernels, per weight type.
//
// First table: every supported type on a 4096 x 4096 matrix of random blocks,
// quant_matvec_into, best of 7, on one thread (thread CPU time, so preemption
// on a shared machine does not count) and on all threads (wall clock):
// billions of weights per second and the ratio to Q8_0 in the same run; F16
// and BF16 also as bytes per second against F32's.
//
// Second table: one core, the one-vector product (quant_matvec_into) and the
// several-vector product (quant_matvec_tokens, eight vectors: one pass) on a
// matrix of the 1.3 B model's feed-forward shape (5632 rows of 2048), as weight
// GB/s, multiply+add pairs per second and their share of the one-core
// multiply+add peak measured in the same run, and core cycles per 8 weights.
//
// Third table (short rows): one thread (thread CPU time), quant_matvec_into
// on matrices of about 256 MB, far larger than the caches, with rows of 2048,
// 5632 and 8192 weights (the 1.3 B model's rows are 2048 and 5632 long):
// billions of weights per second and the ratio of rows of 2048 to rows of
// 8192. The three shapes are timed in turn within each repetition, so a load
// that comes and goes on a shared machine touches them alike; best of 9.
// Q4_K, Q8_0 and Q6_K unless --types names others.
//
// Usage: bench_row_kernels [--types T1,T2,...] [--rows N] [--in N] [--no-table]
//                          [--count REPS] [--short-rows] [--short-mb MB] [--vectors N]
//   --types: only these types (names as printed, e.g. Q5_K,IQ2_S)
//   --short-rows: only the short-rows table; --short-mb: its matrix size
//   --vectors N: the second table's several-vector product with N vectors
//   (1 to 64) instead of 8
//   --rows N / --in N: the second table's matrix (a few hundred rows keep it in
//   the core's cache, which separates arithmetic from memory)
//   --no-table: skip the first table
//   --count REPS: no timing; runs each product REPS times (with one vector
//   and with 8), for instruction counts under
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='velmor::quant_matvec_into*' (or '*quant_matvec_tokens*')
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "core/parallel.h"
#include "formats/ggml_types.h"
#include "peak_flops.h"
#include "quant_weights.h"
#include "tensor/kernel_variant.h"
#include "tensor/quant_matvec.h"

namespace {

using namespace velmor;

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

double wall_best_of(int reps, const std::function<void()>& fn) {
    fn();
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

double cpu_best_of(int reps, const std::function<void()>& fn) {
    fn();
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const double t0 = cpu_now();
        fn();
        best = std::min(best, cpu_now() - t0);
    }
    return best;
}

struct Options {
    std::vector<GgmlType> types;
    std::size_t in = 2048, out = 5632;
    bool table = true;
    bool types_given = false;
    bool short_only = false;
    std::size_t short_mb = 256;
    std::size_t vectors = 8;
    int count = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--no-table") {
            o.table = false;
        } else if (a == "--rows" && *v) {
            o.out = std::max<std::size_t>(8, std::strtoul(v, nullptr, 10));
            ++i;
        } else if (a == "--in" && *v) {
            o.in = std::max<std::size_t>(256, std::strtoul(v, nullptr, 10) / 256 * 256);
            ++i;
        } else if (a == "--short-rows") {
            o.short_only = true;
        } else if (a == "--short-mb" && *v) {
            o.short_mb = std::max<std::size_t>(1, std::strtoul(v, nullptr, 10));
            ++i;
        } else if (a == "--vectors" && *v) {
            o.vectors = std::clamp<std::size_t>(std::strtoul(v, nullptr, 10), 1, 64);
            ++i;
        } else if (a == "--count" && *v) {
            o.count = std::atoi(v);
            ++i;
        } else if (a == "--types" && *v) {
            const std::string list = std::string(",") + v + ",";
            for (GgmlType t : bench::kAllWeightTypes)
                if (list.find(std::string(",") + bench::weight_type_name(t) + ",") != std::string::npos)
                    o.types.push_back(t);
            o.types_given = true;
            ++i;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (o.types.empty()) o.types.assign(std::begin(bench::kAllWeightTypes), std::end(bench::kAllWeightTypes));
    return o;
}

// The first table: every type on 4096 x 4096, best of 7.
void type_table(const Options& o) {
    const std::size_t in = 4096, out = 4096;
    const int reps = 7;
    std::uint64_t seed = 11;
    std::vector<float> x(in), y(out);
    for (auto& v : x) v = bench::next_uniform(seed);
    struct Row { GgmlType t; double one, all, bytes_one; };
    std::vector<Row> rows;
    for (GgmlType t : o.types) {
        const auto w = bench::make_weights(t, in, out);
        auto call = [&] { quant_matvec_into(x, w, t, in, out, y); };
        double one;
        {
            ScopedThreadLimit limit(1);
            one = cpu_best_of(reps, call);
        }
        const double all = wall_best_of(reps, call);
        const double weights = static_cast<double>(in * out) / 1e9;
        rows.push_back({t, weights / one, weights / all, static_cast<double>(w.size()) / one / 1e9});
    }
    auto find = [&](GgmlType t) -> const Row* {
        for (const Row& r : rows)
            if (r.t == t) return &r;
        return nullptr;
    };
    const Row* q8 = find(ggml::Q8_0);
    const Row* f32 = find(ggml::F32);
    std::printf("quant_matvec_into, %zu x %zu matrix of random blocks, best of %d; billions of weights per second\n"
                "(one thread: thread CPU time; all %zu threads: wall clock) and the ratio to Q8_0 in this run;\n"
                "F16 and BF16 also as bytes per second on one thread against F32's\n",
                out, in, reps, pool_threads());
    std::printf("%-8s %10s %7s %10s %7s %12s\n", "type", "1 thread", "ratio", "all", "ratio", "bytes vs F32");
    for (const Row& r : rows) {
        std::printf("%-8s %10.2f %7.2f %10.2f %7.2f", bench::weight_type_name(r.t), r.one, q8 ? r.one / q8->one : 0.0,
                    r.all, q8 ? r.all / q8->all : 0.0);
        if ((r.t == ggml::F16 || r.t == ggml::BF16) && f32) std::printf(" %12.2f", r.bytes_one / f32->bytes_one);
        std::printf("\n");
    }
    std::printf("\n");
}

// The third table: rows of 2048, 5632 and 8192 weights on one thread, each
// matrix about `mb` MB.
void short_rows_table(const Options& o) {
    constexpr std::size_t kIns[] = {2048, 5632, 8192};
    constexpr int kReps = 9;
    std::vector<GgmlType> types = o.types;
    if (!o.types_given) types = {ggml::Q4_K, ggml::Q8_0, ggml::Q6_K};
    std::printf("short rows: quant_matvec_into on one thread (thread CPU time), matrices of about %zu MB, best of %d;\n"
                "billions of weights per second for rows of 2048, 5632 and 8192 weights, and 2048 against 8192\n",
                o.short_mb, kReps);
    std::printf("%-8s %10s %10s %10s %12s\n", "type", "2048", "5632", "8192", "2048 / 8192");
    for (GgmlType t : types) {
        const GgmlBlockLayout lay = ggml_block_layout(t);
        std::vector<std::vector<std::uint8_t>> w;
        std::vector<std::size_t> outs;
        for (std::size_t in : kIns) {
            const std::size_t row_bytes = in / lay.elements * lay.bytes;
            outs.push_back(std::max<std::size_t>(64, o.short_mb * 1000000 / row_bytes / 64 * 64));
            w.push_back(bench::make_weights(t, in, outs.back()));
        }
        std::uint64_t seed = 5;
        std::vector<float> x(8192);
        for (auto& v : x) v = bench::next_uniform(seed);
        std::vector<float> y(*std::max_element(outs.begin(), outs.end()));
        double best[3] = {1e30, 1e30, 1e30};
        ScopedThreadLimit one(1);
        for (int rep = 0; rep <= kReps; ++rep)
            for (std::size_t s = 0; s < 3; ++s) {
                const std::size_t in = kIns[s], out = outs[s];
                const double t0 = cpu_now();
                quant_matvec_into(std::span<const float>(x).first(in), w[s], t, in, out,
                                  std::span<float>(y).first(out));
                // The first repetition only brings the pages in.
                if (rep > 0) best[s] = std::min(best[s], cpu_now() - t0);
            }
        double rate[3];
        for (std::size_t s = 0; s < 3; ++s) rate[s] = static_cast<double>(kIns[s] * outs[s]) / best[s] / 1e9;
        std::printf("%-8s %10.2f %10.2f %10.2f %12.2f\n", bench::weight_type_name(t), rate[0], rate[1], rate[2],
                    rate[0] / rate[2]);
        std::fflush(stdout);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::size_t in = o.in, out = o.out;
    const std::size_t passes = o.vectors;
    std::uint64_t seed = 3;
    std::vector<float> xs(64 * in);
    for (auto& v : xs) v = bench::next_uniform(seed);

    if (o.count > 0) {
        ScopedThreadLimit one(1);
        for (GgmlType t : o.types) {
            const auto w = bench::make_weights(t, in, out);
            std::vector<float> y(64 * out);
            for (int r = 0; r < o.count; ++r) {
                quant_matvec_into(std::span<const float>(xs).first(in), w, t, in, out,
                                  std::span<float>(y).first(out));
                if (!quant_matvec_tokens(std::span<const float>(xs).first(8 * in), 8, w, t, in, out, y))
                    for (std::size_t v = 0; v < 8; ++v)
                        quant_matvec_into(std::span<const float>(xs).subspan(v * in, in), w, t, in, out,
                                          std::span<float>(y).subspan(v * out, out));
            }
            std::printf("%s: %d x %zu weights (one vector) and %d x %zu weight-vector products (8 vectors)\n",
                        bench::weight_type_name(t), o.count, in * out, o.count, 8 * in * out);
        }
        return 0;
    }

    if (o.short_only) {
        short_rows_table(o);
        return 0;
    }
    if (o.table) {
        type_table(o);
        short_rows_table(o);
    }

    ScopedThreadLimit one(1);
    const double peak = bench::peak_gflops(1);
    const double ghz = clock_ghz();
    const double bw = bench::read_bandwidth_gbs(std::size_t{1} << 29, 3);
    std::printf("one core, kernel build %s: multiply+add peak %.1f GFLOP/s, read bandwidth %.1f GB/s, clock %.2f GHz\n",
                vector_kernels_active() ? "AVX2" : "baseline", peak, bw, ghz);
    std::printf("matrix %zu x %zu; GFLOP/s counts one multiply and one add per weight and vector; cyc/8w: core\n"
                "cycles per eight weights (one 8-lane vector) and vector\n\n", out, in);
    std::printf("%-8s %8s | %-35s | %zu vectors: %s\n", "type", "MB", "one vector: GB/s GFLOP/s peak cyc/8w",
                passes, "GFLOP/s peak cyc/8w speed-up");
    for (GgmlType t : o.types) {
        const auto w = bench::make_weights(t, in, out);
        std::vector<float> y(passes * out);
        const double s1 = best_cpu_seconds(
            [&] {
                quant_matvec_into(std::span<const float>(xs).first(in), w, t, in, out,
                                  std::span<float>(y).first(out));
            },
            0.5);
        // As the token loop does: vectors one at a time where no kernel serves
        // several (marked "*").
        bool shared = true;
        const double s8 = best_cpu_seconds(
            [&] {
                shared = quant_matvec_tokens(std::span<const float>(xs).first(passes * in), passes, w, t, in, out, y);
                if (shared) return;
                for (std::size_t v = 0; v < passes; ++v)
                    quant_matvec_into(std::span<const float>(xs).subspan(v * in, in), w, t, in, out,
                                      std::span<float>(y).subspan(v * out, out));
            },
            0.5);
        const double flop1 = 2.0 * in * out / s1 / 1e9;
        const double flop8 = 2.0 * in * out * passes / s8 / 1e9;
        const double vectors = static_cast<double>(in * out) / 8.0;
        std::printf("%-8s %8.1f | %15.2f %8.1f %4.2f %6.2f | %20.1f %4.2f %6.2f %8.2f\n", bench::weight_type_name(t),
                    w.size() / 1e6, w.size() / s1 / 1e9, flop1, flop1 / peak, s1 * ghz * 1e9 / vectors, flop8,
                    flop8 / peak, s8 * ghz * 1e9 / (vectors * passes), flop8 / flop1);
        if (!shared) std::printf("%-8s   * no several-vector kernel: %zu one-vector products\n", "", passes);
    }
    return 0;
}
