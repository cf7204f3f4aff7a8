#pragma once
// Computations read straight from mapped SafeTensors weights (the view's
// bytes are converted as they are used, never as a whole tensor).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "formats/safetensors.h"

namespace velmor {

// y[r][j] = b[j] + sum over i of x[r][i] * W[j][i] for R rows of K inputs and
// M outputs, each sum in index order in f32 without fused multiply-add. x holds
// R*K values, W is M x K, b has M elements, y receives R*M values. Runs on the
// data-parallel pool; results do not depend on the number of threads. Sizes
// that do not match are a fatal stop (the calling layer checks shapes first).
// The AVX2 build and its scalar twin (tensor/kernel_variant.h) give the same
// bits.
void mapped_linear_rows(std::span<const float> x, std::size_t rows, std::size_t k, const SafeTensorView& w,
                        const SafeTensorView& b, std::size_t m, std::span<float> y);

// Row `position` of the CLIP input embeddings: out[k] = T[id*h + k] +
// P[position*h + k] with id = ids[position], for k below h. An id of `vocab`
// or more fails with "CLIP token ID {} is outside the {}-entry vocabulary".
Status clip_embedding_row(std::size_t position, std::span<const std::uint32_t> ids, std::size_t h,
                          std::size_t vocab, const SafeTensorView& token_table, const SafeTensorView& position_table,
                          std::span<float> out);

}  // namespace velmor
