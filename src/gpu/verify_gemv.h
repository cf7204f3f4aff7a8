#pragma once
// The GPU product of one matrix, for the GEMV self-test.
#include <cstdint>
#include <span>
#include <vector>

#include "formats/ggml_types.h"

namespace velmor {

// Uploads the matrix and x, runs cuda_gemv and returns the `rows` results;
// the three device buffers are freed before it returns. Failed allocations
// are the fatal stops "cudaMalloc failed for {} bytes" / "... {} f32s".
std::vector<float> verify_gemv(std::span<const float> x, std::span<const std::uint8_t> weights, GgmlType type,
                               std::uint64_t columns, std::uint64_t rows);

}  // namespace velmor
