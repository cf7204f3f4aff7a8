/*
 * Runs the CLIP text encoder directly on memory-mapped F16 safetensors weights, looking each
 * tensor up by name when it is needed. The 77 ids are embedded from the token and position tables.
 * Each encoder layer then applies a normed self-attention block and a normed MLP block, each with
 * a residual add, and a final layer norm closes the stack. Layer-norm parameters are converted to
 * F32, while linear weights stay F16 and go to mapped_linear_rows. sd15_clip_encode fixes the
 * SD1.5 shape; clip_encode_with_shape takes any ClipEncoderShape.
 */
#include "image/sd_clip.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/parallel.h"
#include "tensor/dequant.h"
#include "tensor/mapped_linear.h"
#include "tensor/ops_attention.h"
#include "tensor/ops_elementwise.h"
#include "tensor/ops_norm.h"

namespace velmor {

namespace {

std::string shape_debug(std::span<const std::uint64_t> shape) { return debug_list(shape); }

// The F16 check and exact shape check of an embedding table.
Status check_table(const SafeTensorView& view, const std::string& name, const Shape& shape) {
    // Dtype is checked before shape, so an F32 table of the right shape reports its dtype.
    if (view.dtype != Dtype::F16) return fail(name + " must be F16, got " + std::string(dtype_name(view.dtype)));
    if (!std::equal(view.shape.begin(), view.shape.end(), shape.begin(), shape.end())) {
        return fail(name + " shape is " + shape_debug(view.shape) + "; expected " + shape_debug(shape));
    }
    return {};
}

}  // namespace

// Converts the whole tensor to F32 at once and keeps its shape; here it serves the small
// layer-norm vectors.
Result<Tensor> clip_tensor_f32(const SafeTensorsFile& file, std::string_view name) {
    auto view = safetensors_tensor(file, name);
    if (!view) return std::unexpected(std::move(view.error()));
    Shape shape(view->shape.begin(), view->shape.end());
    std::vector<float> values = convert_to_f32_vec(*view, 0, view->element_count());
    return Tensor::create(std::move(shape), std::move(values));
}

Result<Tensor> clip_layer_norm(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix) {
    auto weight = clip_tensor_f32(file, std::string(prefix) + ".weight");
    if (!weight) return weight;
    auto bias = clip_tensor_f32(file, std::string(prefix) + ".bias");
    if (!bias) return bias;
    // Every ClipEncoderShape uses the same epsilon, kSd15ClipNormEps.
    return layer_norm(x, *weight, *bias, kSd15ClipNormEps);
}

// weight is [out, in] and all leading dimensions of x are flattened into rows: x [1, 77, 768]
// through mlp.fc1's [3072, 768] gives rows 77 and a [1, 77, 3072] result.
Result<Tensor> clip_linear_f16(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix) {
    const std::string weight_name = std::string(prefix) + ".weight";
    const std::string bias_name = std::string(prefix) + ".bias";
    // Both tensors are looked up before any check, so a missing bias is reported even when the
    // weight itself is malformed.
    auto weight = safetensors_tensor(file, weight_name);
    if (!weight) return std::unexpected(std::move(weight.error()));
    auto bias = safetensors_tensor(file, bias_name);
    if (!bias) return std::unexpected(std::move(bias.error()));
    if (weight->dtype != Dtype::F16 || weight->shape.size() != 2) {
        return fail(weight_name + " must be a rank-2 F16 tensor");
    }
    const std::uint64_t out = weight->shape[0];
    const std::uint64_t in = weight->shape[1];
    const std::uint64_t width = x.shape.back();
    if (width != in) {
        return fail(std::string(prefix) + " input width Some(" + std::to_string(width) +
                    ") does not match mapped weight width " + std::to_string(in));
    }
    if (bias->dtype != Dtype::F16) {
        return fail(bias_name + " must be F16, got " + std::string(dtype_name(bias->dtype)));
    }
    if (bias->shape.size() != 1 || bias->shape[0] != out) {
        return fail(bias_name + " shape is " + shape_debug(bias->shape) + "; expected " + shape_debug(Shape{out}));
    }
    const std::size_t rows = x.data.size() / in;
    std::vector<float> y(checked_mul(rows, out));
    mapped_linear_rows(x.data, rows, in, *weight, *bias, out, y);
    Shape shape = x.shape;
    shape.back() = out;
    return Tensor::create(std::move(shape), std::move(y));
}

// Reorders [1, 77, W] into [1, H, 77, D] with D = W / H: for W 768 and H 12, D is 64, and column h
// * 64 + d of position t lands at (h, t, d).
Result<Tensor> clip_split_heads(const Tensor& x, const ClipEncoderShape& shape) {
    const std::size_t T = kSd15ClipPositions, W = shape.hidden_size, H = shape.num_attention_heads;
    if (x.shape != Shape{1, T, W}) {
        return fail("CLIP head split requires [1, 77, " + std::to_string(W) + "], got " + shape_debug(x.shape));
    }
    if (H == 0) return fail("CLIP encoder shape must have at least one attention head");
    const std::size_t D = W / H;
    std::vector<float> out(H * T * D);
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t t = 0; t < T; ++t) {
            const float* src = x.data.data() + t * W + h * D;
            std::copy(src, src + D, out.data() + (h * T + t) * D);
        }
    }
    return Tensor::create({1, H, T, D}, std::move(out));
}

// Inverse of clip_split_heads; H is tested before it divides, so a zero H gives the error with D
// shown as 0.
Result<Tensor> clip_merge_heads(const Tensor& a, const ClipEncoderShape& shape) {
    const std::size_t T = kSd15ClipPositions, H = shape.num_attention_heads;
    const std::size_t D = H == 0 ? 0 : shape.hidden_size / H;
    if (H == 0 || a.shape != Shape{1, H, T, D}) {
        return fail("CLIP head merge requires [1, " + std::to_string(H) + ", 77, " + std::to_string(D) + "], got " +
                    shape_debug(a.shape));
    }
    std::vector<float> out(T * H * D);
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t t = 0; t < T; ++t) {
            const float* src = a.data.data() + (h * T + t) * D;
            std::copy(src, src + D, out.data() + t * H * D + h * D);
        }
    }
    return Tensor::create({1, T, H * D}, std::move(out));
}

Result<Tensor> clip_split_heads(const Tensor& x) { return clip_split_heads(x, kSd15ClipShape); }
Result<Tensor> clip_merge_heads(const Tensor& a) { return clip_merge_heads(a, kSd15ClipShape); }

namespace {

// The embedding with the out-of-range message left to the caller: the SD1.5
// encoder words it without the vocabulary size.
Result<Tensor> embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                            const ClipEncoderShape& shape, std::string (*id_message)(std::uint32_t, std::uint64_t)) {
    const std::string token_name = "text_model.embeddings.token_embedding.weight";
    const std::string position_name = "text_model.embeddings.position_embedding.weight";
    auto token = safetensors_tensor(file, token_name);
    if (!token) return std::unexpected(std::move(token.error()));
    auto position = safetensors_tensor(file, position_name);
    if (!position) return std::unexpected(std::move(position.error()));
    const std::size_t W = shape.hidden_size;
    // Both tables must be F16 with exact shapes [vocab_size, W] and [77, W] before any id is
    // looked at.
    if (auto ok = check_table(*token, token_name, {shape.vocab_size, W}); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check_table(*position, position_name, {kSd15ClipPositions, W}); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Every id is checked before any row is filled, so the id named is always
    // the first one out of range.
    for (std::uint32_t id : ids) {
        if (id >= shape.vocab_size) return fail(id_message(id, shape.vocab_size));
    }
    std::vector<float> out(checked_mul(kSd15ClipPositions, W));
    // Each position writes only its own W-float slice of out; since ids and tables were checked
    // above, a failing row goes to fatal instead of being returned.
    parallel_for_each(kSd15ClipPositions, [&](std::size_t t) {
        auto row = clip_embedding_row(t, ids, W, shape.vocab_size, *token, *position,
                                      std::span<float>(out.data() + t * W, W));
        if (!row) fatal("CLIP embedding row failed after its id was checked: " + row.error().long_form());
    });
    return Tensor::create({1, kSd15ClipPositions, W}, std::move(out));
}

}  // namespace

Result<Tensor> clip_embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                 const ClipEncoderShape& shape) {
    // A captureless lambda, so it converts to the function-pointer parameter of embed_tokens.
    return embed_tokens(file, ids, shape, [](std::uint32_t id, std::uint64_t vocab) {
        return "CLIP token ID " + std::to_string(id) + " is outside the " + std::to_string(vocab) +
               "-entry vocabulary";
    });
}

Result<Tensor> clip_embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids) {
    return embed_tokens(file, ids, kSd15ClipShape, [](std::uint32_t id, std::uint64_t) {
        return "CLIP token ID " + std::to_string(id) + " is outside the SD1.5 vocabulary";
    });
}

Result<Tensor> clip_encoder_layer(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix,
                                  const ClipEncoderShape& shape) {
    const std::string L(prefix);
    auto y = clip_layer_norm(x, file, L + ".layer_norm1");
    if (!y) return y;
    Tensor heads[3];
    const char* projections[3] = {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"};
    // q, k and v all project the same normed input and are split into heads, stored in heads in
    // that order.
    for (int p = 0; p < 3; ++p) {
        auto proj = clip_linear_f16(*y, file, L + projections[p]);
        if (!proj) return proj;
        auto split = clip_split_heads(*proj, shape);
        if (!split) return split;
        heads[p] = std::move(*split);
    }
    auto a = attention(heads[0], heads[1], heads[2], true);
    if (!a) return a;
    auto merged = clip_merge_heads(*a, shape);
    if (!merged) return merged;
    auto o = clip_linear_f16(*merged, file, L + ".self_attn.out_proj");
    if (!o) return o;
    // The residual adds the layer's un-normed input x; the second residual below likewise adds to
    // h, not to the normed value.
    auto h = add(x, *o);
    if (!h) return h;

    auto f = clip_layer_norm(*h, file, L + ".layer_norm2");
    if (!f) return f;
    f = clip_linear_f16(*f, file, L + ".mlp.fc1");
    if (!f) return f;
    // The activation comes from the shape's use_gelu, not from anything in the weight file.
    Tensor activated = shape.use_gelu ? gelu(std::move(*f)) : quick_gelu(std::move(*f));
    auto f2 = clip_linear_f16(activated, file, L + ".mlp.fc2");
    if (!f2) return f2;
    return add(*h, *f2);
}

namespace {

// Every layer over the embedding h, then the final layer norm.
Result<Tensor> encode_layers(Result<Tensor> h, const SafeTensorsFile& file, const ClipEncoderShape& shape) {
    // Taking a Result lets an embedding error pass straight through without running any layer.
    if (!h) return h;
    // Layers are read as text_model.encoder.layers.0 through num_hidden_layers - 1, and the first
    // failing layer ends the loop with its error.
    for (std::uint64_t n = 0; n < shape.num_hidden_layers; ++n) {
        h = clip_encoder_layer(*h, file, "text_model.encoder.layers." + std::to_string(n), shape);
        if (!h) return h;
    }
    return clip_layer_norm(*h, file, "text_model.final_layer_norm");
}

}  // namespace

// The two entry points differ only in the shape used and in how an out-of-range id is worded.
Result<Tensor> sd15_clip_encode(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids) {
    return encode_layers(clip_embed_tokens(file, ids), file, kSd15ClipShape);
}

Result<Tensor> clip_encode_with_shape(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                      const ClipEncoderShape& shape) {
    return encode_layers(clip_embed_tokens(file, ids, shape), file, shape);
}

}  // namespace velmor
