#include "llm/weights.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <ostream>
#include <unordered_set>

#include "core/error.h"
#include "core/format.h"
#include "formats/weight_views.h"
#include "tensor/weight_views_load.h"
#include "llm/forward_detail.h"

namespace velmor {
namespace {

std::string fixed3(float v) { return format_fixed(static_cast<double>(v), 3); }

// Every name the loader looks up is remembered: together they are the tensor
// names the engine knows, and a layer tensor outside them is one it would
// silently ignore.
class Loader {
public:
    Loader(const GgufFile& file) : file_(file), index_(build_tensor_index(file)) {}

    bool has(const std::string& name) const { return find(name) != nullptr; }

    std::vector<float> f32(const std::string& name) const {
        const TensorInfo* t = find(name);
        if (!t) fatal("tensor not found: " + name);
        return tensor_f32(file_, *t);
    }
    std::vector<float> f32_or(const std::string& name, std::vector<float> dflt) const {
        return has(name) ? f32(name) : std::move(dflt);
    }
    // The projection's bias "{projection}.bias", or `width` zeros when the file
    // has none. The width comes from the metadata, so it is held against the
    // rows of the projection's matrix before anything is allocated for it: a
    // small file must not ask for gigabytes of zeros.
    std::vector<float> f32_or_zeros(const std::string& projection, std::uint64_t width) const {
        if (has(projection + ".bias")) return f32(projection + ".bias");
        const TensorInfo m = matrix(projection + ".weight");
        const std::uint64_t rows = m.dims.size() >= 2 ? m.dims[1] : 1;
        if (rows != width)
            fatal("tensor " + m.name + " has " + std::to_string(rows) + " rows; the model settings give " +
                  std::to_string(width));
        return std::vector<float>(width, 0.0f);
    }
    TensorInfo matrix(const std::string& name) const {
        const TensorInfo* t = find(name);
        if (!t) fatal("tensor not found: " + name);
        return *t;
    }
    // A name the engine owns but does not read in this file.
    void known(const std::string& name) const { asked_.insert(name); }
    const std::unordered_set<std::string>& asked() const { return asked_; }

private:
    const TensorInfo* find(const std::string& name) const {
        asked_.insert(name);
        return index_.find(name);
    }

    const GgufFile& file_;
    GgufTensorIndex index_;
    mutable std::unordered_set<std::string> asked_;
};

// "blk.{digits}." starts a layer tensor's name.
bool is_layer_tensor(std::string_view name) {
    constexpr std::string_view kPrefix = "blk.";
    if (!name.starts_with(kPrefix)) return false;
    std::size_t i = kPrefix.size();
    const std::size_t digits_from = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > digits_from && i < name.size() && name[i] == '.';
}

// A layer tensor the loader never looked up belongs to an architecture the
// engine does not implement (extra norms, shared experts, fused projections,
// more layers than block_count): running without it would give fluent garbage.
void refuse_unknown_layer_tensors(const GgufFile& file, const Loader& ld) {
    for (const TensorInfo& t : file.tensors) {
        if (is_layer_tensor(t.name) && !ld.asked().contains(t.name)) {
            const std::string arch(gguf_architecture(file).value_or("unknown"));
            fatal("unsupported architecture " + arch + ": tensor " + t.name + " is not used by this engine");
        }
    }
}

// Every matrix the forward pass reads must have a type the products decode;
// otherwise the first answer would stop long after "Ready.".
void refuse_unsupported_matrix_types(const ModelWeights& w) {
    const auto check = [](const TensorInfo& t) {
        if (!ggml_type_supported(t.ggml_type))
            fatal("unsupported ggml_type: " + std::to_string(t.ggml_type) + " (tensor " + t.name + ")");
    };
    for (std::size_t l = 0; l < w.attn_q.size(); ++l) {
        for (const auto* list : {&w.attn_q, &w.attn_k, &w.attn_v, &w.attn_output}) check((*list)[l]);
        if (l < w.ffn_gate.size()) {
            for (const auto* list : {&w.ffn_gate, &w.ffn_up, &w.ffn_down}) check((*list)[l]);
        }
        if (l < w.moe.size()) {
            for (const TensorInfo* t : {&w.moe[l].gate_exps, &w.moe[l].up_exps, &w.moe[l].down_exps}) check(*t);
        }
    }
    check(w.token_embd);
    check(w.output);
}

ModelWeights collect(const GgufFile& file, const ModelHparams& hp, const Loader& ld) {
    ModelWeights w;
    const std::uint64_t L = hp.block_count;
    const std::uint64_t q_dim = checked_mul(hp.head_count, hp.head_dim);
    const std::uint64_t kv_dim = checked_mul(hp.head_count_kv, hp.head_dim);
    const bool dense = hp.expert_count == 0;
    for (std::uint64_t l = 0; l < L; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        w.attn_norm.push_back(ld.f32(b + "attn_norm.weight"));
        w.attn_q_norm.push_back(ld.f32_or(b + "attn_q_norm.weight", {}));
        w.attn_k_norm.push_back(ld.f32_or(b + "attn_k_norm.weight", {}));
        w.attn_q.push_back(ld.matrix(b + "attn_q.weight"));
        w.attn_k.push_back(ld.matrix(b + "attn_k.weight"));
        w.attn_v.push_back(ld.matrix(b + "attn_v.weight"));
        w.attn_output.push_back(ld.matrix(b + "attn_output.weight"));
        w.attn_q_bias.push_back(ld.f32_or_zeros(b + "attn_q", q_dim));
        w.attn_k_bias.push_back(ld.f32_or_zeros(b + "attn_k", kv_dim));
        w.attn_v_bias.push_back(ld.f32_or_zeros(b + "attn_v", kv_dim));
        w.attn_output_bias.push_back(ld.f32_or(b + "attn_output.bias", {}));
        w.attn_sinks.push_back(ld.f32_or(b + "attn_sinks.weight", {}));
        const std::string post = b + "post_attention_norm.weight";
        const std::string pre = b + "ffn_norm.weight";
        // With both present the post-attention norm serves; the other stays a
        // name of this engine.
        ld.known(pre);
        w.ffn_norm.push_back(ld.has(post) ? ld.f32(post) : ld.f32(pre));
        if (dense) {
            w.ffn_gate.push_back(ld.matrix(b + "ffn_gate.weight"));
            w.ffn_up.push_back(ld.matrix(b + "ffn_up.weight"));
            w.ffn_down.push_back(ld.matrix(b + "ffn_down.weight"));
        } else {
            MoeLayer m;
            m.router = ld.f32(b + "ffn_gate_inp.weight");
            m.router_bias = ld.f32_or(b + "ffn_gate_inp.bias", {});
            m.gate_exps = ld.matrix(b + "ffn_gate_exps.weight");
            m.up_exps = ld.matrix(b + "ffn_up_exps.weight");
            m.down_exps = ld.matrix(b + "ffn_down_exps.weight");
            m.gate_exps_bias = ld.f32_or(b + "ffn_gate_exps.bias", {});
            m.up_exps_bias = ld.f32_or(b + "ffn_up_exps.bias", {});
            m.down_exps_bias = ld.f32_or(b + "ffn_down_exps.bias", {});
            m.expert_gate_up_elems = checked_mul(hp.embedding_length, hp.feed_forward_length);
            m.expert_down_elems = m.expert_gate_up_elems;
            w.moe.push_back(std::move(m));
        }
    }
    w.token_embd = ld.matrix("token_embd.weight");
    w.output = ld.has("output.weight") ? ld.matrix("output.weight") : w.token_embd;
    w.output_norm = ld.f32("output_norm.weight");
    return w;
}

ModelWeights collect_checked(const GgufFile& file, const ModelHparams& hp) {
    const Loader ld(file);
    ModelWeights w = collect(file, hp, ld);
    refuse_unknown_layer_tensors(file, ld);
    refuse_unsupported_matrix_types(w);
    return w;  // the name index is released here
}

}  // namespace

std::string attn_sink_line(const std::vector<float>& sinks) {
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    float sum = -0.0f;
    for (float v : sinks) {
        if (!std::isnan(v)) {
            if (v < mn) mn = v;
            if (v > mx) mx = v;
        }
        sum = sum + v;
    }
    const float mean = sum / static_cast<float>(sinks.size());
    return "AttnSink L0  : min=" + fixed3(mn) + " max=" + fixed3(mx) + " mean=" + fixed3(mean);
}

ModelWeights load_model_weights(std::shared_ptr<const GgufFile> file, const ModelHparams& hp, std::ostream& out) {
    return load_model_weights(std::move(file), hp, out, nullptr);
}

ModelWeights load_model_weights(std::shared_ptr<const GgufFile> file, const ModelHparams& hp, std::ostream& out,
                                const std::function<void(const ModelWeights&)>& before_ready) {
    if (!file) fatal("load_model_weights: no model file");
    out << "Loading weights...\n" << std::flush;
    ModelWeights w = detail::stop_on_alloc_failure("the weight table", [&] { return collect_checked(*file, hp); });
    w.file = std::move(file);
    if (before_ready) before_ready(w);
    out << "Ready.\n";
    if (!w.attn_sinks.empty() && !w.attn_sinks[0].empty()) out << attn_sink_line(w.attn_sinks[0]) << '\n';
    out << std::flush;
    return w;
}

ModelWeights load_model_weights(std::shared_ptr<const GgufFile> file, const ModelHparams& hp) {
    return load_model_weights(std::move(file), hp, std::cout);
}

}  // namespace velmor
