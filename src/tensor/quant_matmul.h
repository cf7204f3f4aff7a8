#pragma once
// Quantised matrix products over several activation rows.
//
// quant_matmul: any type of the type table, plain f32 arithmetic on the
// decoded weights (a single row goes to quant_matvec).
// quant_matmul_q4k / quant_matmul_q6k: 8-bit integer kernels that quantise
// the activations per 32 values and apply the scales with fused multiply-adds
// in a fixed order; an optional StreamKEmulation reproduces where a GPU
// stream-K decomposition splits one element's block loop into two sums.
//
// Results are row-major rows x out: element (r, o) at r*out + o.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/ggml_types.h"

namespace velmor {

struct StreamKEmulation {
    std::uint64_t columns = 0;  // activation columns the emulated tile grid covers
    std::uint64_t workers = 0;  // workers sharing the tiles
};

// One 32-value activation sub-block quantised to 8 bits.
struct Q8Block {
    std::array<std::int8_t, 32> quants{};
    float quant_scale = 0.0f;  // one quant step (half-rounded in the Q4_K variant)
    float sum = 0.0f;          // Q4_K variant: half-rounded sum of the 32 inputs; Q6_K: 0
};

enum class Q8Variant { Q4K, Q6K };

// Fatal stops (all checked before any work): activations shorter than
// rows*in, weights shorter than out rows of ggml_type_size(type, in) bytes,
// `in` not a multiple of the block size for types other than Q4_K and Q6_K,
// size overflow, an unsupported type ("unsupported ggml_type: {}").
std::vector<float> quant_matmul(std::span<const float> activations,
                                std::span<const std::uint8_t> weights, GgmlType type,
                                std::uint64_t in, std::uint64_t out, std::uint64_t rows);

// Quantises `rows` rows of `in` values (in a multiple of 32) into
// rows * in/32 blocks; block r*(in/32) + t is sub-block t of row r.
std::vector<Q8Block> quantize_rows_q8(std::span<const float> activations, std::uint64_t in,
                                      std::uint64_t rows, Q8Variant variant);

// Fatal stops, in this order: `in` not a multiple of 256, activations not
// exactly rows*in values, weights not exactly out*in/256 blocks.
std::vector<float> quant_matmul_q4k(std::span<const float> activations,
                                    std::span<const std::uint8_t> weights, std::uint64_t in,
                                    std::uint64_t out, std::uint64_t rows,
                                    std::optional<StreamKEmulation> stream_k = std::nullopt);
std::vector<float> quant_matmul_q6k(std::span<const float> activations,
                                    std::span<const std::uint8_t> weights, std::uint64_t in,
                                    std::uint64_t out, std::uint64_t rows,
                                    std::optional<StreamKEmulation> stream_k = std::nullopt);

// Where the emulated stream-K decomposition splits element (r, o)'s block
// loop: the block position of the split, or nullopt for none. columns = 0
// (no tiles) means no split.
std::optional<std::uint64_t> stream_k_split(std::uint64_t r, std::uint64_t o, std::uint64_t in,
                                            std::uint64_t out, std::uint64_t columns,
                                            std::uint64_t workers);

}  // namespace velmor
