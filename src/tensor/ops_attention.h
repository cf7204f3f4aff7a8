#pragma once
// Scaled dot-product attention over heads, with an optional causal
// restriction. Operands arrive already split into [batch, heads, length, width].
#include "tensor/ops_plan.h"

namespace velmor {

// q [B, H, Lq, D], k and v [B, H, Lk, D] give [B, H, Lq, D]. With `causal`,
// query i sees keys 0 to i only, and Lq must equal Lk.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, bool causal);

}  // namespace velmor
