#pragma once
// What the image benchmarks share: a clock, the load average (the machine may
// be shared, so every figure is printed next to it), random F16 weights written
// into a sparse pack file in place, random inputs, and the report line that
// sets a time against the flop count and the machine's measured peak.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/half.h"
#include "formats/safetensors.h"
#include "tensor/tensor.h"
#include "best_seconds.h"
#include "random_fill.h"

namespace velmor::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Fills every tensor of a sparse weight file in place: norm scales near 1,
// biases small, other weights uniform with a 1/sqrt(fan-in) bound.
inline void fill_random(const fs::path& path, std::uint64_t seed) {
    auto file = velmor::open_safetensors(path.string());
    if (!file) throw std::runtime_error(file.error().long_form());
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    std::uint64_t s = seed;
    std::vector<std::uint16_t> buf;
    for (const auto& [name, info] : file->tensors) {
        std::uint64_t n = 1;
        for (auto d : info.shape) n *= d;
        const bool norm_scale = name.find("norm") != std::string::npos && info.shape.size() == 1 &&
                                name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
        const bool bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
        const float bound = bias ? 0.02f : 1.0f / std::sqrt(static_cast<float>(n / info.shape[0]));
        buf.resize(n);
        for (auto& h : buf) {
            const float u = next_uniform(s);
            h = velmor::f32_to_half(norm_scale ? 1.0f + 0.1f * u : bound * u);
        }
        std::fseek(f, static_cast<long>(info.begin), SEEK_SET);
        std::fwrite(buf.data(), 2, n, f);
    }
    std::fclose(f);
}

inline void report(const char* what, double secs, double flops, double peak) {
    const double g = flops / secs / 1e9;
    std::printf("%-34s %9.3f s %9.1f GFLOP %8.1f GFLOP/s  %.2f of peak\n", what, secs, flops / 1e9, g,
                peak > 0 ? g / peak : 0.0);
    std::fflush(stdout);
}

}  // namespace velmor::bench
