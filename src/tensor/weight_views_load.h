#pragma once
// The converting half of the GGUF weight views: small tensors (biases,
// norms) decoded to f32, and linear/attention records assembled from
// conventional tensor names. It needs the block decoder, so it lives here
// rather than beside the byte views in formats/weight_views.h.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "formats/gguf.h"
#include "formats/weight_views.h"

namespace velmor {

// Every element of the tensor converted to f32 (dequantize of its bytes).
std::vector<float> tensor_f32(const GgufFile& file, const TensorInfo& info);

struct GgufLinear {
    const TensorInfo* weight = nullptr;
    std::optional<std::vector<float>> bias;  // absent when the file has none
    std::uint64_t in_features = 0;           // as the caller passed them
    std::uint64_t out_features = 0;
};

struct GgufAttention {
    GgufLinear q, k, v, o;
    std::vector<float> norm_q;
    std::vector<float> norm_k;
};

// "{prefix}.weight" (required) and "{prefix}.bias" (optional).
Result<GgufLinear> load_linear(const GgufTensorIndex& index, const GgufFile& file,
                               std::string_view prefix, std::uint64_t in_features,
                               std::uint64_t out_features);

// "{block}.{name}.q/.k/.v/.o" linears of width dim, then
// "{block}.{name}.norm_q.weight" and "{block}.{name}.norm_k.weight".
Result<GgufAttention> load_attention(const GgufTensorIndex& index, const GgufFile& file,
                                     std::string_view block_prefix, std::string_view name,
                                     std::uint64_t dim);

}  // namespace velmor
