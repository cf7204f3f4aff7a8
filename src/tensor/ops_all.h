#pragma once
// Every operation on Tensor, for the image pipelines and the text encoders.
#include "tensor/ops_attention.h"   // attention
#include "tensor/ops_by_name.h"     // load_f32_tensor and the by-name layers
#include "tensor/ops_conv.h"        // conv2d
#include "tensor/ops_elementwise.h" // add, quick_gelu, gelu, silu
#include "tensor/ops_layout.h"      // concat, upsample
#include "tensor/ops_linear.h"      // linear
#include "tensor/ops_norm.h"        // layer_norm, group_norm
#include "tensor/tensor.h"
