/*
 * Walks the Wan DiT tensor names under "model.diffusion_model" in a fixed order and loads each
 * into a WanDitWeights. Vectors go through tensor_f32, and matrices go through load_linear and
 * load_attention with the shapes that WanDitConfig implies. The tensor index is built once and
 * shared through a Reader, which turns each helper's Result into a Status. Each step is then
 * chained with "if (s)", so the first failure stops all reading and is returned unchanged.
 */
#include "video/wan_dit.h"

#include <string>

namespace velmor {

namespace {

constexpr const char* kPrefix = "model.diffusion_model";

// Holds references only, so it must not outlive the index and file it was made from: a local index
// and the caller's file.
struct Reader {
    const GgufTensorIndex& index;
    const GgufFile& file;

    // Looks the name up in the index and converts the whole tensor to f32, replacing out. A
    // missing name returns the lookup's error, and out is left untouched.
    Status vec(const std::string& name, std::vector<float>& out) const {
        auto t = find_tensor(index, name);
        if (!t) return fail(std::move(t.error()));
        out = tensor_f32(file, **t);
        return {};
    }
    Status linear(const std::string& name, std::uint64_t in, std::uint64_t out, GgufLinear& dst) const {
        auto l = load_linear(index, file, name, in, out);
        if (!l) return fail(std::move(l.error()));
        dst = std::move(*l);
        return {};
    }
    Status attention(const std::string& block, const char* name, std::uint64_t dim, GgufAttention& dst) const {
        auto a = load_attention(index, file, block, name, dim);
        if (!a) return fail(std::move(a.error()));
        dst = std::move(*a);
        return {};
    }
};

// The order of reads decides which missing tensor is reported first: modulation, self-attention,
// norm3, cross-attention, then the feed-forward pair, which goes from dim to ffn_dim and back.
Status read_block(const Reader& r, const WanDitConfig& c, const std::string& p, WanDitBlock& b) {
    Status s = r.vec(p + ".modulation", b.modulation);
    if (s) s = r.attention(p, "self_attn", c.dim, b.self_attn);
    if (s) s = r.vec(p + ".norm3.weight", b.norm3_weight);
    if (s) s = r.vec(p + ".norm3.bias", b.norm3_bias);
    if (s) s = r.attention(p, "cross_attn", c.dim, b.cross_attn);
    if (s) s = r.linear(p + ".ffn.0", c.dim, c.ffn_dim, b.ffn_0);
    if (s) s = r.linear(p + ".ffn.2", c.ffn_dim, c.dim, b.ffn_2);
    return s;
}

}  // namespace

Result<WanDitWeights> load_wan_dit_weights(const GgufFile& file, const WanDitConfig& c) {
    const GgufTensorIndex index = build_tensor_index(file);
    const Reader r{index, file};
    WanDitWeights w;
    w.config = c;
    w.gguf = &file;
    // Blocks are appended as they are read, so an absurd layer count fails at
    // its first missing block instead of reserving memory up front.
    for (std::uint64_t i = 0; i < c.num_layers; ++i) {
        WanDitBlock b;
        // Block i's names start with "model.diffusion_model.blocks.i", for example
        // "model.diffusion_model.blocks.3.modulation".
        Status s = read_block(r, c, std::string(kPrefix) + ".blocks." + std::to_string(i), b);
        if (!s) return fail(std::move(s.error()));
        w.blocks.push_back(std::move(b));
    }
    const std::string p = kPrefix;
    // 6 x dim and the head's output width; a product past 64 bits is a fatal stop.
    const std::uint64_t head_out =
        checked_mul(checked_mul(checked_mul(c.out_dim, c.patch_size[0]), c.patch_size[1]), c.patch_size[2]);
    Status s = r.vec(p + ".patch_embedding.weight", w.patch_embedding_weight);
    if (s) s = r.vec(p + ".patch_embedding.bias", w.patch_embedding_bias);
    if (s) s = r.linear(p + ".text_embedding.0", c.text_dim, c.dim, w.text_embedding_0);
    if (s) s = r.linear(p + ".text_embedding.2", c.dim, c.dim, w.text_embedding_2);
    if (s) s = r.linear(p + ".time_embedding.0", c.freq_dim, c.dim, w.time_embedding_0);
    if (s) s = r.linear(p + ".time_embedding.2", c.dim, c.dim, w.time_embedding_2);
    // With the default config this projection maps 1536 inputs to 6 x 1536 = 9216 outputs.
    if (s) s = r.linear(p + ".time_projection.1", c.dim, checked_mul(6, c.dim), w.time_projection);
    if (s) s = r.vec(p + ".head.modulation", w.head_modulation);
    // With the default config the head maps 1536 inputs to 16 x 1 x 2 x 2 = 64 outputs.
    if (s) s = r.linear(p + ".head.head", c.dim, head_out, w.head);
    // One check covers the whole chain: the first failing step's error is returned, and the steps
    // after it were skipped.
    if (!s) return fail(std::move(s.error()));
    // The returned weights hold file through w.gguf, so file must outlive them.
    return w;
}

}  // namespace velmor
