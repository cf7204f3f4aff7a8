/*
 * Decodes small GGUF tensors to f32 and assembles linear and attention layer records by looking up
 * tensors under conventional names in an index. load_attention builds its four projections through
 * load_linear, each square at dim by dim, then reads two required norm vectors. Weights stay as
 * the TensorInfo pointer the lookup returns, undecoded, while biases and norms are copied out as
 * floats. The first missing required tensor ends the call with that lookup's error.
 */
#include "tensor/weight_views_load.h"
#include "tensor/dequant.h"

namespace velmor {

std::vector<float> tensor_f32(const GgufFile& file, const TensorInfo& info) {
    // Decodes every element the info reports, so cost and memory grow with the whole tensor's
    // size.
    return dequantize(tensor_bytes(file, info), info.ggml_type, info.n_elements());
}

Result<GgufLinear> load_linear(const GgufTensorIndex& index, const GgufFile& file,
                               std::string_view prefix, std::uint64_t in_features,
                               std::uint64_t out_features) {
    auto weight = find_tensor(index, std::string(prefix) + ".weight");
    if (!weight) return fail(std::move(weight.error()));
    GgufLinear linear;
    linear.weight = *weight;
    // A missing bias is not an error: find gives null and bias stays empty. For prefix
    // "blk.0.attn.q" the names tried are "blk.0.attn.q.weight" and "blk.0.attn.q.bias".
    if (const TensorInfo* bias = index.find(std::string(prefix) + ".bias")) linear.bias = tensor_f32(file, *bias);
    // The feature counts are stored as given and are not checked against the weight tensor's
    // shape.
    linear.in_features = in_features;
    linear.out_features = out_features;
    return linear;
}

Result<GgufAttention> load_attention(const GgufTensorIndex& index, const GgufFile& file,
                                     std::string_view block_prefix, std::string_view name,
                                     std::uint64_t dim) {
    const std::string base = std::string(block_prefix) + "." + std::string(name);
    GgufAttention att;
    // parts and suffixes pair up by index, so their orders must match.
    GgufLinear* parts[] = {&att.q, &att.k, &att.v, &att.o};
    const char* suffixes[] = {".q", ".k", ".v", ".o"};
    for (int i = 0; i < 4; ++i) {
        auto linear = load_linear(index, file, base + suffixes[i], dim, dim);
        if (!linear) return fail(std::move(linear.error()));
        *parts[i] = std::move(*linear);
    }
    // The norms are required; block "blk.3" with name "attn" needs "blk.3.attn.norm_q.weight".
    auto norm_q = find_tensor(index, base + ".norm_q.weight");
    if (!norm_q) return fail(std::move(norm_q.error()));
    // The result holds a pointer, hence the double dereference.
    att.norm_q = tensor_f32(file, **norm_q);
    auto norm_k = find_tensor(index, base + ".norm_k.weight");
    if (!norm_k) return fail(std::move(norm_k.error()));
    att.norm_k = tensor_f32(file, **norm_k);
    return att;
}

}  // namespace velmor
