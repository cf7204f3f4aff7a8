/*
 * Reads the encoder's configuration from GGUF metadata and gathers each block's tensors by name.
 * Norm vectors and relative-bias tables are copied out as f32. Projection weights and the token
 * embedding stay as TensorInfo pointers that umt5_matmul and embed read from the file later, so
 * the GgufFile must outlive the returned weights. A missing tensor ends loading with its lookup
 * error.
 */
#include "video/umt5_weights.h"

#include <string>

#include "tensor/weight_views_load.h"

namespace velmor {

namespace {

void take_u32(const GgufFile& file, const char* key, std::uint64_t& field) {
    const GgufValue* v = file.find(key);
    // A missing key leaves the field at its Umt5Config default.
    if (!v) return;
    if (const auto* u = v->get<std::uint32_t>()) field = *u;
    else if (const auto* i = v->get<std::int32_t>()) field = static_cast<std::uint32_t>(*i);
}

}  // namespace

Umt5Config read_umt5_config(const GgufFile& file) {
    Umt5Config c;
    take_u32(file, "t5encoder.block_count", c.block_count);
    take_u32(file, "t5encoder.embedding_length", c.embedding_length);
    take_u32(file, "t5encoder.feed_forward_length", c.feed_forward_length);
    take_u32(file, "t5encoder.attention.head_count", c.head_count);
    take_u32(file, "t5encoder.attention.key_length", c.key_length);
    take_u32(file, "t5encoder.attention.relative_buckets_count", c.relative_buckets_count);
    take_u32(file, "t5encoder.context_length", c.context_length);
    // Only a float value sets epsilon; any other type keeps the default.
    if (const GgufValue* v = file.find("t5encoder.attention.layer_norm_rms_epsilon"))
        if (const auto* f = v->get<float>()) c.layer_norm_rms_epsilon = *f;
    return c;
}

Result<Umt5Weights> load_umt5_weights(const GgufFile& file) {
    Umt5Weights w;
    w.config = read_umt5_config(file);
    w.gguf = &file;
    const GgufTensorIndex index = build_tensor_index(file);
    // Each block appends at most one entry, so a block count far above the
    // file's tensors stops at the first missing name before memory grows.
    for (std::uint64_t i = 0; i < w.config.block_count; ++i) {
        const std::string p = "enc.blk." + std::to_string(i);
        Umt5Block b;
        // vec copies a tensor out as f32, while ref only records a pointer to its TensorInfo.
        const auto vec = [&](const char* suffix, std::vector<float>& out) -> Status {
            auto t = find_tensor(index, p + suffix);
            if (!t) return fail(std::move(t.error()));
            out = tensor_f32(file, **t);
            return {};
        };
        const auto ref = [&](const char* suffix, const TensorInfo*& out) -> Status {
            auto t = find_tensor(index, p + suffix);
            if (!t) return fail(std::move(t.error()));
            out = *t;
            return {};
        };
        // Each lookup runs only while s holds no error, so the first missing name is the one
        // reported.
        Status s = vec(".attn_norm.weight", b.attn_norm);
        if (s) s = ref(".attn_q.weight", b.attn_q);
        if (s) s = ref(".attn_k.weight", b.attn_k);
        if (s) s = ref(".attn_v.weight", b.attn_v);
        if (s) s = ref(".attn_o.weight", b.attn_o);
        if (s) s = vec(".attn_rel_b.weight", b.attn_rel_b);
        if (s) s = vec(".ffn_norm.weight", b.ffn_norm);
        if (s) s = ref(".ffn_gate.weight", b.ffn_gate);
        if (s) s = ref(".ffn_up.weight", b.ffn_up);
        if (s) s = ref(".ffn_down.weight", b.ffn_down);
        if (!s) return fail(std::move(s.error()));
        // A block is appended only when all ten of its tensors were found.
        w.blocks.push_back(std::move(b));
    }
    auto embd = find_tensor(index, "token_embd.weight");
    if (!embd) return fail(std::move(embd.error()));
    // Kept by reference: embed dequantises only the rows that the ids select.
    w.token_embd = *embd;
    auto norm = find_tensor(index, "enc.output_norm.weight");
    if (!norm) return fail(std::move(norm.error()));
    w.output_norm = tensor_f32(file, **norm);
    return w;
}

}  // namespace velmor
