/*
 * Builds the spatial transformer that feeds text context into both UNets. The input is
 * group-normed, projected, and flattened into a [B, H*W, C] sequence. The sequence passes through
 * transformer blocks of self-attention, cross-attention over the context and a GEGLU feed-forward,
 * then is reshaped back and added to the input. The SD1.5 form projects with 1x1 convolutions
 * before flattening and runs one 8-head block. The SDXL form flattens first, projects linearly,
 * and takes its block and head counts from the caller. Attention reshapes through split_heads and
 * merge_heads around the core attention call.
 */
#include "image/spatial_transformer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/parallel.h"
#include "image/try.h"
#include "image/unet_blocks.h"
#include "tensor/ops_all.h"

namespace velmor {

namespace {

// These constants are the group count and epsilon of the entry group norm and the epsilon of the
// three layer norms in every block.
constexpr std::uint64_t kGroups = 32;
constexpr float kGroupNormEps = 1e-6f;
constexpr float kLayerNormEps = 1e-5f;
constexpr std::uint64_t kSd15Heads = 8;

// Both variants share attention_with and differ only in these error texts.
struct AttentionMessages {
    const char* layout;
    const char* batch;
};
constexpr AttentionMessages kSd15Messages{"UNet attention inputs must have [B, sequence, channels] layout",
                                          "UNet attention batch mismatch"};
constexpr AttentionMessages kSdxlMessages{"SDXL UNet attention inputs must have [B, sequence, channels] layout",
                                          "SDXL UNet attention batch mismatch"};

// Queries come from x, while keys and values come from context, so the two sequence lengths may
// differ as long as the batches match. Self-attention passes the same tensor as both arguments.
Result<Tensor> attention_with(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                              std::string_view prefix, std::uint64_t heads, const AttentionMessages& msg) {
    if (x.rank() != 3 || context.rank() != 3) return fail(msg.layout);
    if (x.shape[0] != context.shape[0]) return fail(msg.batch);
    // The head count must divide each projection's width, or split_heads fails.
    Tensor q = VELMOR_TRY(linear_by_name(x, file, sub_name(prefix, ".to_q")));
    Tensor k = VELMOR_TRY(linear_by_name(context, file, sub_name(prefix, ".to_k")));
    Tensor v = VELMOR_TRY(linear_by_name(context, file, sub_name(prefix, ".to_v")));
    q = VELMOR_TRY(split_heads(q, heads));
    k = VELMOR_TRY(split_heads(k, heads));
    v = VELMOR_TRY(split_heads(v, heads));
    Tensor o = VELMOR_TRY(attention(q, k, v, false));
    o = VELMOR_TRY(merge_heads(o));
    return linear_by_name(o, file, sub_name(prefix, ".to_out.0"));
}

// norm1 + self-attention, norm2 + cross-attention, norm3 + GEGLU, each added
// to the running sequence.
Result<Tensor> transformer_block(const SafeTensorsFile& file, Tensor s, const Tensor& context,
                                 std::string_view prefix, std::uint64_t heads, const AttentionMessages& msg) {
    Tensor a = VELMOR_TRY(layer_norm_by_name(s, file, sub_name(prefix, ".norm1"), kLayerNormEps));
    // Self-attention attends over the normed sequence itself; the cross-attention below uses the
    // text context.
    Tensor o = VELMOR_TRY(attention_with(file, a, a, sub_name(prefix, ".attn1"), heads, msg));
    // Each sub-layer is added to the un-normed running sequence, so s carries a residual path
    // through all three stages.
    s = VELMOR_TRY(add(s, o));
    a = VELMOR_TRY(layer_norm_by_name(s, file, sub_name(prefix, ".norm2"), kLayerNormEps));
    o = VELMOR_TRY(attention_with(file, a, context, sub_name(prefix, ".attn2"), heads, msg));
    s = VELMOR_TRY(add(s, o));
    a = VELMOR_TRY(layer_norm_by_name(s, file, sub_name(prefix, ".norm3"), kLayerNormEps));
    o = VELMOR_TRY(geglu_feed_forward(file, a, sub_name(prefix, ".ff")));
    return add(s, o);
}

}  // namespace

// Reorders channel blocks into head-major rows. For example, with C = 640 and heads = 10, d is 64,
// and output row (bi, hi, p) copies channels hi*64 to hi*64+63 of token p. A head count of 0 is
// rejected before it can be used as a divisor.
Result<Tensor> split_heads(const Tensor& x, std::uint64_t heads) {
    if (x.rank() != 3) return fail("attention head split requires rank 3, got " + shape_text(x.shape));
    const std::size_t b = x.shape[0], l = x.shape[1], c = x.shape[2];
    if (heads == 0 || c % heads != 0)
        return fail(std::to_string(heads) + " attention heads do not divide " + std::to_string(c) + " channels");
    const std::size_t d = c / heads;
    std::vector<float> out(x.data.size());
    const float* src = x.data.data();
    float* dst = out.data();
    // One output row (batch, head, position) per item.
    parallel_for(b * heads * l, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // Rows are numbered (bi * heads + hi) * l + p. For example, with l = 4096 and heads =
            // 10, row 4097 is bi 0, hi 1, p 1.
            const std::size_t bi = row / (heads * l), hi = (row / l) % heads, p = row % l;
            std::memcpy(dst + row * d, src + (bi * l + p) * c + hi * d, d * sizeof(float));
        }
    });
    return Tensor::create({b, heads, l, d}, std::move(out));
}

// Performs the inverse of split_heads. Output row (bi, p) concatenates the d-wide slice of every
// head at position p, so the channel order is head 0 first.
Result<Tensor> merge_heads(const Tensor& x) {
    if (x.rank() != 4) return fail("attention head merge requires rank 4, got " + shape_text(x.shape));
    const std::size_t b = x.shape[0], h = x.shape[1], l = x.shape[2], d = x.shape[3];
    std::vector<float> out(x.data.size());
    const float* src = x.data.data();
    float* dst = out.data();
    // One output row (batch, position) per item, gathered from the head rows.
    parallel_for(b * l, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const std::size_t bi = row / l, p = row % l;
            for (std::size_t hi = 0; hi < h; ++hi)
                std::memcpy(dst + row * h * d + hi * d, src + ((bi * h + hi) * l + p) * d, d * sizeof(float));
        }
    });
    return Tensor::create({b, l, h * d}, std::move(out));
}

// Splits the projection's last dimension in half and lets gated_gelu combine the first half with
// the second, row by row. For example, a width of 10240 yields 5120 values per row before net.2.
Result<Tensor> geglu_feed_forward(const SafeTensorsFile& file, const Tensor& x, std::string_view prefix) {
    Tensor p = VELMOR_TRY(linear_by_name(x, file, sub_name(prefix, ".net.0.proj")));
    // This guard makes the back() call below well-defined.
    if (p.shape.empty()) return fail("GEGLU input has no final dimension");
    const std::size_t w = p.shape.back();
    if (w % 2 != 0) return fail("GEGLU projection width " + std::to_string(w) + " is not even");
    // Rows counts every leading index together, so any rank of at least 1 works.
    const std::size_t half = w / 2, rows = p.data.size() / w;
    std::vector<float> prod(checked_mul(rows, half));
    const float* pd = p.data.data();
    float* od = prod.data();
    parallel_for(rows, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* row = pd + r * w;
            float* o = od + r * half;
            gated_gelu(row, row + half, o, half);
        }
    });
    Shape shape = p.shape;
    shape.back() = half;
    Tensor g = VELMOR_TRY(Tensor::create(std::move(shape), std::move(prod)));
    return linear_by_name(g, file, sub_name(prefix, ".net.2"));
}

// Uses the fixed SD1.5 head count of 8.
Result<Tensor> unet_attention(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                              std::string_view prefix) {
    return attention_with(file, x, context, prefix, kSd15Heads, kSd15Messages);
}

Result<Tensor> sdxl_unet_attention(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                                   std::string_view prefix, std::uint64_t heads) {
    return attention_with(file, x, context, prefix, heads, kSdxlMessages);
}

Result<Tensor> spatial_transformer(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                                   std::string_view prefix) {
    Tensor h = VELMOR_TRY(group_norm_by_name(x, file, sub_name(prefix, ".norm"), kGroups, kGroupNormEps));
    // The 1x1 kernel with zero padding keeps H and W, which are captured here before flattening so
    // the sequence can be reshaped back.
    h = VELMOR_TRY(conv2d_by_name(h, file, sub_name(prefix, ".proj_in"), {1, 1}, {0, 0}));
    // An unexpected rank here is treated as unrecoverable, not as an error return.
    if (h.rank() != 4) fatal("convolution preserves NCHW rank");
    const std::uint64_t hh = h.shape[2], ww = h.shape[3];
    Tensor s = VELMOR_TRY(nchw_to_sequence(h));
    s = VELMOR_TRY(transformer_block(file, std::move(s), context, sub_name(prefix, ".transformer_blocks.0"),
                                     kSd15Heads, kSd15Messages));
    h = VELMOR_TRY(sequence_to_nchw(s, hh, ww));
    h = VELMOR_TRY(conv2d_by_name(h, file, sub_name(prefix, ".proj_out"), {1, 1}, {0, 0}));
    return add(x, h);
}

Result<Tensor> sdxl_spatial_transformer(const SafeTensorsFile& file, const Tensor& x, const Tensor& context,
                                        std::string_view prefix, std::uint64_t layers, std::uint64_t heads) {
    // Unlike the SD1.5 form, this norm is followed directly by flattening, and proj_in acts on
    // channels as a linear layer.
    Tensor h = VELMOR_TRY(group_norm_by_name(x, file, sub_name(prefix, ".norm"), kGroups, kGroupNormEps));
    if (h.rank() != 4) fatal("group norm preserves NCHW rank");
    const std::uint64_t hh = h.shape[2], ww = h.shape[3];
    Tensor s = VELMOR_TRY(nchw_to_sequence(h));
    s = VELMOR_TRY(linear_by_name(s, file, sub_name(prefix, ".proj_in")));
    // Blocks are named transformer_blocks.0 through layers-1 and run in order. With layers = 0,
    // only the projections apply.
    for (std::uint64_t i = 0; i < layers; ++i)
        s = VELMOR_TRY(transformer_block(file, std::move(s), context,
                                         sub_name(prefix, ".transformer_blocks." + std::to_string(i)), heads,
                                         kSdxlMessages));
    s = VELMOR_TRY(linear_by_name(s, file, sub_name(prefix, ".proj_out")));
    h = VELMOR_TRY(sequence_to_nchw(s, hh, ww));
    // The residual needs proj_out to restore x's channel count.
    return add(x, h);
}

}  // namespace velmor
