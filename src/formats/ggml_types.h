#pragma once
// The ggml tensor-type table: which type ids the system holds and how many
// bytes a run of elements of each takes. A type is always shown by its
// decimal id; there is no table of names.
#include <cstdint>

namespace velmor {

using GgmlType = std::uint32_t;

namespace ggml {
inline constexpr GgmlType F32 = 0, F16 = 1, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8, Q2_K = 10, Q4_K = 12,
                          Q5_K = 13, Q6_K = 14, IQ2_XXS = 16, IQ2_XS = 17, IQ4_NL = 20, IQ3_S = 21,
                          IQ2_S = 22, BF16 = 30;
}

struct GgmlBlockLayout {
    std::uint32_t elements;  // elements per block (1 for the plain float types)
    std::uint32_t bytes;     // bytes per block
};

// The block layout of a supported id, or {0, 0} for an unsupported one.
constexpr GgmlBlockLayout ggml_block_layout(GgmlType t) {
    switch (t) {
        case ggml::F32: return {1, 4};
        case ggml::F16: return {1, 2};
        case ggml::BF16: return {1, 2};
        case ggml::Q5_0: return {32, 22};
        case ggml::Q5_1: return {32, 24};
        case ggml::Q8_0: return {32, 34};
        case ggml::Q2_K: return {256, 84};
        case ggml::Q4_K: return {256, 144};
        case ggml::Q5_K: return {256, 176};
        case ggml::Q6_K: return {256, 210};
        case ggml::IQ2_XXS: return {256, 66};
        case ggml::IQ2_XS: return {256, 74};
        case ggml::IQ4_NL: return {32, 18};
        case ggml::IQ3_S: return {256, 110};
        case ggml::IQ2_S: return {256, 82};
        default: return {0, 0};
    }
}

constexpr bool ggml_type_supported(GgmlType t) { return ggml_block_layout(t).elements != 0; }

// Bytes that n elements of type t occupy; elements past the last whole block
// are not counted. An unsupported id is a fatal stop "unsupported ggml_type: {}".
// A product that does not fit 64 bits is a fatal stop too.
std::uint64_t ggml_type_size(GgmlType t, std::uint64_t n);

}  // namespace velmor
