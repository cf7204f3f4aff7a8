#pragma once
// The four-line result block the diagnostic modes print about a tensor:
// shape, f32 sum, f32 sum of squares (both from -0.0, in storage order, nine
// decimals) and the first 16 values in their shortest debug form.
#include <string>
#include <string_view>

#include "tensor/tensor.h"

namespace velmor {

struct ResultBlockLabels {
    std::string_view shape, sum, sumsq, first16;
};

std::string result_block(const Tensor& t, const ResultBlockLabels& labels);
// Writes result_block to standard output.
void print_result_block(const Tensor& t, const ResultBlockLabels& labels);

inline constexpr ResultBlockLabels kUmt5BlockLabels{"UMT5 context : ", "UMT5 sum     : ", "UMT5 sumsq   : ",
                                                     "UMT5 first16 : "};

}  // namespace velmor
