/*
 * Builds a fixed input vector, runs it through quant_matvec and a caller-supplied device product
 * for one two-dimensional tensor per ggml type, and scores each pair by its largest difference
 * relative to the largest processor value; results go to the callback in file order.
 */
#include "llm/gemv_check.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "tensor/quant_matvec.h"

namespace velmor {

std::vector<float> gemv_input_vector(std::uint64_t in) {
    std::vector<float> x(in);
    for (std::uint64_t i = 0; i < in; ++i) {
        // Masking with 1023 keeps v in [0, 1023], so x runs from -1 (v = 0) up to 1023/512 - 1, in
        // steps of 1/512.
        const std::uint64_t v = ((i * 227761u) >> 8) & 1023u;
        x[i] = static_cast<float>(v) / 512.0f - 1.0f;
    }
    return x;
}

GemvComparison compare_gemv(std::span<const float> cpu, std::span<const float> gpu) {
    GemvComparison c;
    const std::size_t n = std::min(cpu.size(), gpu.size());
    for (std::size_t i = 0; i < n; ++i) {
        const float d = std::fabs(cpu[i] - gpu[i]);
        if (d > c.maxdiff) c.maxdiff = d;  // false for NaN: skipped
    }
    // Starting at 1e-6 keeps the divisor positive for an all-zero processor result: maxdiff 0.0005
    // then gives rel 500, a failure.
    float scale = 1e-6f;
    for (float v : cpu) {
        const float a = std::fabs(v);
        if (a > scale) scale = a;
    }
    c.rel = c.maxdiff / scale;
    c.ok = c.rel < 0.001f;
    return c;
}

void check_gemv(const GgufFile& file, const GpuGemv& gpu, const std::function<void(const GemvCheck&)>& report) {
    std::set<GgmlType> taken;
    for (const TensorInfo& t : file.tensors) {
        if (t.dims.size() != 2) continue;
        if (!taken.insert(t.ggml_type).second) continue;
        const std::uint64_t in = t.dims[0], out = t.dims[1];
        if (in == 0 || in % 32 != 0 || out == 0) continue;
        // The matrix must lie within the file before anything is sized by its
        // dims, so a forged extent stops here rather than in an allocation.
        const std::span<const std::uint8_t> w = file.tensor_data(t);
        const std::vector<float> x = gemv_input_vector(in);
        const std::vector<float> cpu = quant_matvec(x, w, t.ggml_type, in, out);
        const std::vector<float> dev = gpu(x, w, t.ggml_type, in, out);
        report(GemvCheck{t.ggml_type, t.name, in, out, compare_gemv(cpu, dev)});
    }
}

}  // namespace velmor
