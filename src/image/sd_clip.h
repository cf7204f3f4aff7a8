#pragma once
// The SD1.5 CLIP text encoder: 77 token ids to the [1, 77, 768] hidden state
// of a 12-layer pre-norm transformer (causal self-attention, quick-GELU
// feed-forward, final layer norm), read by name from the text encoder's
// SafeTensors file. Nothing is kept between calls: every call looks its
// weights up again. Linear weights stay F16 in the map and are decoded inside
// the products; only the layer-norm parameters are converted whole.
//
// The building blocks are shared with the SDXL encoders. Every operation
// returns a new tensor and passes errors of the tensor operations and of the
// SafeTensors lookups on unchanged.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/safetensors.h"
#include "tensor/tensor.h"

namespace velmor {

inline constexpr std::uint64_t kSd15ClipVocab = 49408;
inline constexpr std::uint64_t kSd15ClipPositions = 77;
inline constexpr std::uint64_t kSd15ClipWidth = 768;
inline constexpr std::uint64_t kSd15ClipHeads = 12;
inline constexpr std::uint64_t kSd15ClipHeadWidth = 64;
inline constexpr std::uint64_t kSd15ClipLayers = 12;
inline constexpr float kSd15ClipNormEps = 1e-5f;

// The sizes the encoder is built for. SD1.5 uses kSd15ClipDims; narrower
// models of the same architecture (tests) pass their own. The sequence
// length is always 77 and the head width is width / heads.
struct ClipDims {
    std::uint64_t vocab = kSd15ClipVocab;
    std::uint64_t width = kSd15ClipWidth;
    std::uint64_t heads = kSd15ClipHeads;
    std::uint64_t layers = kSd15ClipLayers;
};
inline constexpr ClipDims kSd15ClipDims{};

// The named tensor converted to f32 in storage order, with its stored shape
// (any stored type; I64 by value).
Result<Tensor> clip_tensor_f32(const SafeTensorsFile& file, std::string_view name);

// Layer norm over the last dimension of x with "{prefix}.weight" and
// "{prefix}.bias" (any stored type), epsilon 1e-5.
Result<Tensor> clip_layer_norm(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix);

// x [..., in] times the rank-2 F16 weight "{prefix}.weight" [out, in] plus
// the F16 bias "{prefix}.bias" [out]: each output starts from its bias and
// adds the products in input order.
Result<Tensor> clip_linear_f16(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix);

// [1, 77, 768] <-> [1, 12, 77, 64]: channel h*64 + d of position t is
// element (h, t, d).
Result<Tensor> clip_split_heads(const Tensor& x, const ClipDims& dims = kSd15ClipDims);
Result<Tensor> clip_merge_heads(const Tensor& a, const ClipDims& dims = kSd15ClipDims);

// Token embedding row ids[t] plus position embedding row t, for the 77
// positions. An id above 49407 fails with "CLIP token ID {} is outside the
// SD1.5 vocabulary".
Result<Tensor> clip_embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                 const ClipDims& dims = kSd15ClipDims);

// The whole encoder.
Result<Tensor> sd15_clip_encode(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids);
// The same architecture at other sizes.
Result<Tensor> clip_encode_with_dims(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                     const ClipDims& dims);

}  // namespace velmor
