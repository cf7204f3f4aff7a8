#pragma once
// Decoding of stored ggml weights (plain floats and block formats) to f32.
//
// Every decoded value is computed with exactly the f32 operations, in the
// order, of the block format's published reference decoder; the matrix
// kernels (quant_matvec.h, quant_matmul.h) rely on the element order and on
// the exact values.
#include <cstdint>
#include <span>
#include <vector>

#include "core/half.h"  // half_to_f32, bf16_to_f32: the one conversion every f16 field goes through
#include "formats/ggml_types.h"

namespace velmor {

struct SafeTensorView;  // formats/safetensors.h

// Decodes the first n elements stored in `data` as ggml type `type`.
// Block types yield floor(n / B) * B values (a trailing partial block is not
// produced); F32, F16 and BF16 yield n values. Bytes past the last block used
// are ignored.
// Fatal stops: an unsupported id ("dequant: unsupported ggml_type {}"), data
// shorter than the elements requested (except Q5_1, whose missing blocks stay
// zero and whose short final piece stops), an output too large to allocate.
// Q5_1 is decoded on the data-parallel pool; every other type in the caller.
std::vector<float> dequantize(std::span<const std::uint8_t> data, GgmlType type, std::uint64_t n);

// Decodes `blocks` whole blocks (elements, for F32/F16/BF16) from the start of
// `data` into `out`, which must hold blocks * B values. No allocation; the
// caller guarantees blocks * S <= data.size() (checked: fatal stop otherwise).
// An unsupported id stops with the dequantize message.
void dequantize_blocks(std::span<const std::uint8_t> data, GgmlType type, std::size_t blocks,
                       float* out);

// Elements [first, end) of a SafeTensors tensor, in storage order, each by the
// reader's element conversion (F16/BF16/F32 exactly, I64 by value); no values
// when end <= first. An index past the tensor is a fatal stop.
std::vector<float> convert_to_f32_vec(const SafeTensorView& view, std::uint64_t first, std::uint64_t end);

// The i-quant lookup tables (equal to ggml's tables of the same names).
// The three IQ2 grids are copied into process-wide tables on first use, once
// per process and type; concurrent first users wait for the copy.
// `type` is one of ggml::IQ2_XXS (256 entries), IQ2_XS (512), IQ2_S (1024);
// any other id is a fatal stop.
std::span<const std::uint64_t> iq2_grid(GgmlType type);
// Builds all three IQ2 tables (for consumers that copy every table at once).
void iq2_grid_init();
std::span<const std::uint32_t> iq3s_grid();      // 512 entries, 4 magnitudes each
std::span<const std::uint8_t> ksigns_iq2xs();    // 128 sign patterns
std::span<const std::int8_t> iq4nl_levels();     // 16 levels

namespace detail {
// How many times the IQ2 table of `type` has been built (tests check "once").
std::size_t iq2_grid_builds(GgmlType type);
}  // namespace detail

}  // namespace velmor
