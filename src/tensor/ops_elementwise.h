#pragma once
// Element-wise addition and the in-place activations of the image models.
#include <cstddef>

#include "tensor/tensor.h"

namespace velmor {

// a + b element by element, into a new tensor with a copy of a's shape.
Result<Tensor> add(const Tensor& a, const Tensor& b);

// The activations take the tensor over, overwrite its values and hand it back.
Tensor quick_gelu(Tensor x);
Tensor gelu(Tensor x);
Tensor silu(Tensor x);

// One value of each activation, as the tensor forms apply them (the image
// blocks also apply these to values they own).
float quick_gelu_value(float x);
float gelu_value(float x);
float silu_value(float x);

// out[i] = value[i] * gelu_value(gate[i]) for i < n: the gated product of
// a GEGLU feed-forward.
void gated_gelu(const float* value, const float* gate, float* out, std::size_t n);

}  // namespace velmor
