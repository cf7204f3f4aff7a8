#pragma once
// The GEMV check: a device matrix-vector product compared with the
// processor's quant_matvec on one matrix of each ggml type of a model file.
// The GPU build's self-test runs it; the command line only prints its lines.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/ggml_types.h"
#include "formats/gguf.h"

namespace velmor {

// x[i] = v / 512 - 1 with v = ((i * 227761) >> 8) & 1023: values in [-1, 1),
// exact in f32.
std::vector<float> gemv_input_vector(std::uint64_t in);

struct GemvComparison {
    float maxdiff = 0.0f;  // largest |cpu - gpu| over the common length, NaN skipped
    float rel = 0.0f;      // maxdiff / max(1e-6, largest |cpu|)
    bool ok = false;       // rel < 0.001 (false for NaN)
};
GemvComparison compare_gemv(std::span<const float> cpu, std::span<const float> gpu);

// The device product under test: (x, matrix bytes, type, in, out) -> out values.
using GpuGemv = std::function<std::vector<float>(std::span<const float>, std::span<const std::uint8_t>, GgmlType,
                                                 std::uint64_t, std::uint64_t)>;

// One checked matrix.
struct GemvCheck {
    GgmlType type = 0;
    std::string name;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    GemvComparison comparison;
};

// Checks one matrix per ggml type (the type's first two-dimensional tensor,
// when its row length is a non-zero multiple of 32 and it has rows) against
// quant_matvec, in file order, handing each result to `report` as soon as it
// is known. A matrix extent outside the file is a fatal stop before any
// product.
void check_gemv(const GgufFile& file, const GpuGemv& gpu, const std::function<void(const GemvCheck&)>& report);

}  // namespace velmor
