#include "image/sd_clip.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/parallel.h"
#include "tensor/dequant.h"
#include "tensor/ops_attention.h"
#include "tensor/ops_elementwise.h"
#include "tensor/ops_norm.h"

namespace velmor {

namespace {

std::string shape_debug(std::span<const std::uint64_t> shape) { return debug_list(shape); }

std::uint64_t head_width(const ClipDims& dims) {
    if (dims.heads == 0) fatal("CLIP head count must not be zero");
    return dims.width / dims.heads;
}

// The F16 check and exact shape check of an embedding table.
Status check_table(const SafeTensorView& view, const std::string& name, const Shape& shape) {
    if (view.dtype != Dtype::F16) return fail(name + " must be F16, got " + std::string(dtype_name(view.dtype)));
    if (!std::equal(view.shape.begin(), view.shape.end(), shape.begin(), shape.end())) {
        return fail(name + " shape is " + shape_debug(view.shape) + "; expected " + shape_debug(shape));
    }
    return {};
}

}  // namespace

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
    return layer_norm(x, *weight, *bias, kSd15ClipNormEps);
}

Result<Tensor> clip_linear_f16(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix) {
    const std::string weight_name = std::string(prefix) + ".weight";
    const std::string bias_name = std::string(prefix) + ".bias";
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

Result<Tensor> clip_split_heads(const Tensor& x, const ClipDims& dims) {
    const Shape expected{1, kSd15ClipPositions, dims.width};
    if (x.shape != expected) {
        return fail("CLIP head split requires " + shape_debug(expected) + ", got " + shape_debug(x.shape));
    }
    const std::size_t T = kSd15ClipPositions, H = dims.heads, D = head_width(dims);
    std::vector<float> out(H * T * D);
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t t = 0; t < T; ++t) {
            const float* src = x.data.data() + t * H * D + h * D;
            std::copy(src, src + D, out.data() + (h * T + t) * D);
        }
    }
    return Tensor::create({1, H, T, D}, std::move(out));
}

Result<Tensor> clip_merge_heads(const Tensor& a, const ClipDims& dims) {
    const Shape expected{1, dims.heads, kSd15ClipPositions, head_width(dims)};
    if (a.shape != expected) {
        return fail("CLIP head merge requires " + shape_debug(expected) + ", got " + shape_debug(a.shape));
    }
    const std::size_t T = kSd15ClipPositions, H = dims.heads, D = head_width(dims);
    std::vector<float> out(T * H * D);
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t t = 0; t < T; ++t) {
            const float* src = a.data.data() + (h * T + t) * D;
            std::copy(src, src + D, out.data() + t * H * D + h * D);
        }
    }
    return Tensor::create({1, T, H * D}, std::move(out));
}

Result<Tensor> clip_embed_tokens(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                 const ClipDims& dims) {
    const std::string token_name = "text_model.embeddings.token_embedding.weight";
    const std::string position_name = "text_model.embeddings.position_embedding.weight";
    auto token = safetensors_tensor(file, token_name);
    if (!token) return std::unexpected(std::move(token.error()));
    auto position = safetensors_tensor(file, position_name);
    if (!position) return std::unexpected(std::move(position.error()));
    if (auto ok = check_table(*token, token_name, {dims.vocab, dims.width}); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check_table(*position, position_name, {kSd15ClipPositions, dims.width}); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Every id is checked before any row is filled, so the id named is always
    // the first one out of range.
    for (std::uint32_t id : ids) {
        if (id >= dims.vocab) {
            return fail("CLIP token ID " + std::to_string(id) + " is outside the SD1.5 vocabulary");
        }
    }
    const std::size_t W = dims.width;
    std::vector<float> out(checked_mul(kSd15ClipPositions, W));
    parallel_for_each(kSd15ClipPositions, [&](std::size_t t) {
        auto row = clip_embedding_row(t, ids, W, dims.vocab, *token, *position,
                                      std::span<float>(out.data() + t * W, W));
        if (!row) fatal("CLIP embedding row failed after its id was checked: " + row.error().long_form());
    });
    return Tensor::create({1, kSd15ClipPositions, W}, std::move(out));
}

Result<Tensor> sd15_clip_encode(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids) {
    return clip_encode_with_dims(file, ids, kSd15ClipDims);
}

Result<Tensor> clip_encode_with_dims(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                     const ClipDims& dims) {
    if (dims.heads == 0 || dims.width % dims.heads != 0) fatal("CLIP width must split evenly into heads");
    auto h = clip_embed_tokens(file, ids, dims);
    if (!h) return h;
    for (std::uint64_t n = 0; n < dims.layers; ++n) {
        const std::string L = "text_model.encoder.layers." + std::to_string(n);
        auto x = clip_layer_norm(*h, file, L + ".layer_norm1");
        if (!x) return x;
        Tensor heads[3];
        const char* projections[3] = {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"};
        for (int p = 0; p < 3; ++p) {
            auto proj = clip_linear_f16(*x, file, L + projections[p]);
            if (!proj) return proj;
            auto split = clip_split_heads(*proj, dims);
            if (!split) return split;
            heads[p] = std::move(*split);
        }
        auto a = attention(heads[0], heads[1], heads[2], true);
        if (!a) return a;
        auto merged = clip_merge_heads(*a, dims);
        if (!merged) return merged;
        auto o = clip_linear_f16(*merged, file, L + ".self_attn.out_proj");
        if (!o) return o;
        auto sum = add(*h, *o);
        if (!sum) return sum;
        h = std::move(sum);

        auto x2 = clip_layer_norm(*h, file, L + ".layer_norm2");
        if (!x2) return x2;
        auto f = clip_linear_f16(*x2, file, L + ".mlp.fc1");
        if (!f) return f;
        Tensor activated = quick_gelu(std::move(*f));
        auto f2 = clip_linear_f16(activated, file, L + ".mlp.fc2");
        if (!f2) return f2;
        auto sum2 = add(*h, *f2);
        if (!sum2) return sum2;
        h = std::move(sum2);
    }
    return clip_layer_norm(*h, file, "text_model.final_layer_norm");
}

}  // namespace velmor
