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

// The fixed sizes of one CLIP text encoder. The SD1.5 encoder and the two
// SDXL encoders differ only in these.
struct ClipEncoderShape {
    std::uint64_t hidden_size = 0;          // also the width of an embedding row
    std::uint64_t num_attention_heads = 0;  // head width = hidden_size / heads
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t vocab_size = 0;           // valid ids are 0..vocab_size-1
    bool use_gelu = false;                  // feed-forward: exact GELU, else quick GELU
};

inline constexpr ClipEncoderShape kSd15ClipShape{kSd15ClipWidth, kSd15ClipHeads, kSd15ClipLayers, kSd15ClipVocab,
                                                 false};

// [1, 77, H] <-> [1, heads, 77, H/heads]: channel h*D + d of position t is
// element (h, t, d). Errors: "CLIP head split requires [1, 77, {H}], got {:?}"
// and "CLIP head merge requires [1, {heads}, 77, {D}], got {:?}".
Result<Tensor> clip_split_heads(const Tensor& x, const ClipEncoderShape& shape);
Result<Tensor> clip_merge_heads(const Tensor& a, const ClipEncoderShape& shape);
// The SD1.5 sizes.
Result<Tensor> clip_split_heads(const Tensor& x);
Result<Tensor> clip_merge_heads(const Tensor& a);

// Token embedding row ids[t] plus position embedding row t for the 77
// positions, with tables [vocab, H] and [77, H]. An id of vocab or more fails
// with "CLIP token ID {} is outside the {vocab}-entry vocabulary".
Result<Tensor> clip_embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                 const ClipEncoderShape& shape);

// One pre-norm encoder layer "{prefix}.*": causal self-attention and the
// feed-forward, each added back onto its input.
Result<Tensor> clip_encoder_layer(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix,
                                  const ClipEncoderShape& shape);

// The SD1.5 embedding: as above, but an id above 49407 fails with "CLIP token ID {} is outside the
// SD1.5 vocabulary".
Result<Tensor> clip_embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids);

// The whole encoder: every layer, then the final layer norm.
Result<Tensor> sd15_clip_encode(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids);
// The same architecture at other sizes (narrower models in tests); an id out
// of range is reported with the size of the vocabulary it is outside of.
Result<Tensor> clip_encode_with_shape(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                      const ClipEncoderShape& shape);

}  // namespace velmor
