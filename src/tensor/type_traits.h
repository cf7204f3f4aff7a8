#pragma once
// The per-type table of the processor kernels: one row per ggml type holding
// every decision the decoders and the products make by type (which decoder,
// which row kernel, which AVX2 kernels, how the AVX2 build wants x). Code
// looks a type up here instead of switching on it. The scalar entries are the
// oracle: every AVX2 entry gives the same bits.
#include <cstddef>
#include <cstdint>

#include "formats/ggml_types.h"

namespace velmor {

namespace qk {
struct MatvecRows;
struct MatvecTokens;
}

// Decodes whole blocks [0, blocks) starting at p into y (the caller has
// checked the sizes). The plain float types count elements as blocks.
using BlockDecodeFn = void (*)(const std::uint8_t* p, std::size_t blocks, float* y);
// One row of a matrix-vector product.
using MatvecRowFn = float (*)(const qk::MatvecRows& m, std::size_t r);
// A run of rows [r0, r0 + count) into out[0..count).
using MatvecRowsFn = void (*)(const qk::MatvecRows& m, std::size_t r0, float* out);
// `groups` consecutive widest AVX2 groups, rows [r0, r0 + groups *
// avx2_group_rows) into out[0..).
using MatvecGroupsFn = void (*)(const qk::MatvecRows& m, std::size_t r0, std::size_t groups, float* out);
// Rows [r0, r0 + 8) for several vectors at once.
using MatvecTokensFn = void (*)(const qk::MatvecTokens& m, std::size_t r0);
// `groups` consecutive 8-row groups, rows [r0, r0 + 8 * groups), for several
// vectors at once.
using MatvecTokensGroupsFn = void (*)(const qk::MatvecTokens& m, std::size_t r0, std::size_t groups);

// How the AVX2 products read x for a type.
enum class PreparedInput : std::uint8_t {
    Plain,     // x as given
    Q4K,       // qk::q4k_prepare_x
    Scaled24,  // qk::prepare_x_scaled24
};

struct TypeTraits {
    GgmlType type = 0;

    // ---- decoding
    BlockDecodeFn decode = nullptr;  // the baseline decoder; nullptr: the type is not supported
    bool iq2_grid = false;           // the decoder reads a lazily built IQ2 grid (iq2_grid(type))

    // ---- matrix-vector product, baseline build
    // The row kernel that decodes on the fly; nullptr: the generic path (each
    // row taken from the whole-matrix decode and dotted from -0.0).
    MatvecRowFn row = nullptr;
    bool row_needs_xsum32 = false;  // the row kernel reads MatvecRows::xsum32

    // ---- matrix-vector product, AVX2 build
    MatvecRowsFn avx2_rows8 = nullptr;   // eight rows
    MatvecRowsFn avx2_group = nullptr;   // the widest kernel: avx2_group_rows rows (a multiple of 8)
    std::size_t avx2_group_rows = 8;
    // Optional: a run of whole widest groups in one call, the same values as
    // avx2_group on each (nullptr: avx2_group once per group). A kernel pays
    // its set-up once per run and prefetches across group boundaries.
    MatvecGroupsFn avx2_groups = nullptr;
    PreparedInput avx2_input = PreparedInput::Plain;
    // Several vectors against the same rows (nullptr: one vector at a time).
    MatvecTokensFn avx2_tokens = nullptr;
    // Optional: a run of 8-row groups in one call, the same values as
    // avx2_tokens on each (nullptr: avx2_tokens once per group).
    MatvecTokensGroupsFn avx2_tokens_groups = nullptr;

    // ---- matrix-matrix product
    bool matmul_k_blocks = false;          // steps over 256-element blocks, summed into the result
    BlockDecodeFn avx2_decode = nullptr;   // the AVX2 build's decoder (nullptr: `decode`)
};

// The row of a supported type; nullptr for any other id.
const TypeTraits* find_type_traits(GgmlType type);
// The row of `type`; an unsupported id is the fatal stop
// "dequant: unsupported ggml_type {}".
const TypeTraits& type_traits(GgmlType type);

}  // namespace velmor
