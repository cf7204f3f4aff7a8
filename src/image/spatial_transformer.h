#pragma once
// The UNet spatial transformer: the block through which the text context
// enters the UNet (group norm, projection, transformer blocks of self-attention,
// cross-attention and a GEGLU feed-forward, projection back, residual).
#include <cstdint>
#include <string_view>

#include "formats/safetensors.h"
#include "tensor/tensor.h"

namespace velmor {

// SD1.5 form: 1x1-convolution projections, one transformer block, 8 heads.
Result<Tensor> spatial_transformer(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                                   std::string_view prefix);
// SDXL form: linear projections, `layers` transformer blocks, `heads` heads.
Result<Tensor> sdxl_spatial_transformer(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                                        std::string_view prefix, std::uint64_t layers, std::uint64_t heads);

// Multi-head attention of x [B, L, C] over context [B, S, Cc].
Result<Tensor> unet_attention(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                              std::string_view prefix);
Result<Tensor> sdxl_unet_attention(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                                   std::string_view prefix, std::uint64_t heads);

Result<Tensor> geglu_feed_forward(const SafeTensorsFile& file, const Tensor& x, std::string_view prefix);

// [B, L, C] -> [B, heads, L, C/heads] and [B, H, L, D] -> [B, L, H*D].
Result<Tensor> split_heads(const Tensor& x, std::uint64_t heads);
Result<Tensor> merge_heads(const Tensor& x);

}  // namespace velmor
