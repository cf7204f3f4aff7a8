#pragma once
// The four lines the diagnostic modes print about a result tensor: its shape,
// the f32 sum and sum of squares (in storage order from -0.0, nine decimals)
// and its first 16 values in their shortest debug form.
#include <string>
#include <string_view>

#include "tensor/tensor.h"

namespace velmor {

struct ResultBlockLabels {
    std::string_view shape, sum, sumsq, first16;  // each followed by " " and the value
};

inline constexpr ResultBlockLabels kClipBlockLabels{"CLIP context :", "CLIP sum     :", "CLIP sumsq   :",
                                                    "CLIP first16 :"};
inline constexpr ResultBlockLabels kVaeBlockLabels{"VAE test shape :", "VAE test sum   :", "VAE test sumsq :",
                                                   "VAE test first16:"};
inline constexpr ResultBlockLabels kUnetBlockLabels{"UNet test shape :", "UNet test sum   :", "UNet test sumsq :",
                                                    "UNet test first16:"};
inline constexpr ResultBlockLabels kUmt5BlockLabels{"UMT5 context :", "UMT5 sum     :", "UMT5 sumsq   :",
                                                    "UMT5 first16 :"};

// The four lines, each ending with a newline.
std::string result_block(const ResultBlockLabels& labels, const Tensor& t);

}  // namespace velmor
