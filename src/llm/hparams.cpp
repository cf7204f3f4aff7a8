/*
 * Reads a model's hyperparameters from GGUF metadata into ModelHparams and renders them as a short
 * summary text. Each value is looked up under the architecture prefix, trying alternative key
 * suffixes in order, and falls back to a default or stops fatally when a required one is absent.
 * head_dim is checked before anything later loops over heads, and the architecture name sets the
 * gpt-oss, sliding-window and RoPE-layout flags.
 */
#include "llm/hparams.h"

#include <array>

#include "core/error.h"
#include "core/format.h"

namespace velmor {

namespace {

// The first suffix with a stored value wins, so list order sets precedence, e.g. head_count is
// preferred over attention.head_count.
std::optional<std::uint32_t> first_u32(const GgufFile& f, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view s : suffixes) {
        if (auto v = gguf_arch_u32(f, s)) return v;
    }
    return std::nullopt;
}

std::uint64_t required_u32(const GgufFile& f, std::initializer_list<std::string_view> suffixes,
                           const char* missing_message) {
    auto v = first_u32(f, suffixes);
    if (!v) fatal(missing_message);
    return *v;
}

// Every loop over heads runs head_count times over head_dim values: an empty
// head would let a huge head count spin for hours without doing any work.
void check_attention_widths(const ModelHparams& hp) {
    if (hp.head_dim == 0)
        fatal("head_dim is 0 (embedding_length " + std::to_string(hp.embedding_length) + ", head_count " +
              std::to_string(hp.head_count) + "): attention heads would be empty");
}

// The declared context length, or the 8192 of a model that declares none. A
// stored 0 is no length, and neither is a negative one: a signed -1 widened
// from its bits would let a prompt of four billion tokens through.
std::uint64_t context_length_of(const GgufFile& f) {
    constexpr std::uint64_t kUndeclared = 8192;
    const GgufValue* stored = f.find(std::string(gguf_arch_prefix(f)) + ".context_length");
    if (const std::int32_t* signed_length = stored ? stored->get<std::int32_t>() : nullptr;
        signed_length && *signed_length < 0)
        return kUndeclared;
    const std::uint32_t ctx = gguf_arch_u32(f, "context_length").value_or(0);
    // E.g. a stored 4096 gives 4096; an absent key or a stored 0 gives 8192.
    return ctx == 0 ? kUndeclared : ctx;
}

}  // namespace

bool is_gpt_oss(std::string_view arch) { return arch.find("gpt-oss") != std::string_view::npos; }

bool rope_neox_for(std::string_view arch) {
    // Only these exact names use rotate-pairs; any other architecture, including an unknown or
    // empty one, gets NEOX.
    static constexpr std::array<std::string_view, 8> kRotatePairs = {
        "llama", "orion", "plamo", "xverse", "minicpm", "baichuan", "starcoder", "internlm2"};
    for (std::string_view name : kRotatePairs) {
        if (arch == name) return false;
    }
    return true;
}

ModelHparams read_model_hparams(const GgufFile& f) {
    ModelHparams hp;
    const std::string_view arch = gguf_arch_prefix(f);

    hp.embedding_length = required_u32(f, {"embedding_length"}, "missing embedding_length");
    hp.head_count = required_u32(f, {"head_count", "attention.head_count"}, "missing head_count");
    // Without a stored KV head count, every query head gets its own keys and values (head_count_kv
    // equals head_count).
    hp.head_count_kv = first_u32(f, {"head_count_kv", "attention.head_count_kv"}).value_or(
        static_cast<std::uint32_t>(hp.head_count));
    hp.block_count = required_u32(f, {"block_count"}, "missing block_count");
    // The expert width is tried first, so a model that stores both gets the per-expert
    // feed-forward length.
    hp.feed_forward_length =
        required_u32(f, {"expert_feed_forward_length", "feed_forward_length", "attention.feed_forward_length"},
                     "missing feed_forward_length");
    hp.rope_theta = gguf_arch_f32(f, {"rope.freq_base", "attention.rope.freq_base"}).value_or(10000.0f);
    hp.context_length = context_length_of(f);
    hp.norm_eps = gguf_arch_f32(f, {"attention.layer_norm_rms_epsilon", "layer_norm_rms_epsilon"}).value_or(1e-5f);

    // The quotient is the fallback, but it is formed first: a zero head count
    // stops here even when the key length is stored.
    if (hp.head_count == 0) fatal("head_count is 0: cannot derive head_dim (division by zero)");
    // Integer division truncates: embedding 4096 over 32 heads gives 128, but 100 over 3 gives 33;
    // a stored key_length overrides either.
    const std::uint32_t quotient =
        static_cast<std::uint32_t>(hp.embedding_length) / static_cast<std::uint32_t>(hp.head_count);
    hp.head_dim = gguf_arch_u32(f, "attention.key_length").value_or(quotient);
    check_attention_widths(hp);

    // A stored vocab_size wins; otherwise the length of the tokenizer token array, a key outside
    // the architecture prefix, is used.
    if (auto v = gguf_arch_u32(f, "vocab_size")) {
        hp.vocab_size = *v;
    } else if (const GgufValue* tokens = f.find("tokenizer.ggml.tokens"); tokens && tokens->as_array()) {
        hp.vocab_size = static_cast<std::uint32_t>(tokens->as_array()->size());
    } else {
        fatal("cannot determine vocab_size");
    }

    hp.expert_count = first_u32(f, {"expert_count", "experts_count", "num_experts"}).value_or(0);
    // Expert models that store no used count get top-2; dense models get 0.
    hp.expert_used_count =
        first_u32(f, {"expert_used_count", "experts_used"}).value_or(hp.expert_count != 0 ? 2 : 0);

    const std::optional<std::string_view> stored_arch = gguf_architecture(f);
    // Weight normalisation is on unless the stored architecture is olmoe, and an explicit boolean
    // key overrides either; a value of another type leaves the default.
    hp.expert_weights_norm = !(stored_arch && *stored_arch == "olmoe");
    {
        std::string key(arch);
        key += ".expert_weights_norm";
        if (const GgufValue* v = f.find(key)) {
            if (auto b = v->get<bool>()) hp.expert_weights_norm = *b;
        }
    }

    hp.rope_scaling_factor = gguf_arch_f32(f, {"rope.scaling.factor"}).value_or(1.0f);
    hp.rope_orig_ctx = gguf_arch_u32(f, "rope.scaling.original_context_length").value_or(0);
    hp.gpt_oss = is_gpt_oss(arch);
    // The sliding window is read only for gpt-oss; other architectures get 0 even when they store
    // one.
    hp.sliding_window = hp.gpt_oss ? gguf_arch_u32(f, "attention.sliding_window").value_or(0) : 0;
    hp.rope_neox = rope_neox_for(arch);
    return hp;
}

std::string model_card(const ModelHparams& hp) {
    std::string out;
    out += "embed=" + std::to_string(hp.embedding_length) + " heads=" + std::to_string(hp.head_count) +
           " kv_heads=" + std::to_string(hp.head_count_kv) + " head_dim=" + std::to_string(hp.head_dim) +
           " layers=" + std::to_string(hp.block_count) + " ffn=" + std::to_string(hp.feed_forward_length) +
           " vocab=" + std::to_string(hp.vocab_size) + " rope_theta=" + format_float_plain(hp.rope_theta) +
           " norm_eps=" + format_float_plain(hp.norm_eps) + "\n";
    // The MoE line appears only for expert models; the YARN and RoPE lines always do.
    if (hp.expert_count != 0) {
        out += "MoE          : " + std::to_string(hp.expert_count) + " experts, top-" +
               std::to_string(hp.expert_used_count) + "\n";
    }
    out += "YARN         : scale=" + format_float_plain(hp.rope_scaling_factor) +
           " orig_ctx=" + std::to_string(hp.rope_orig_ctx) + "\n";
    out += hp.rope_neox ? "RoPE         : NEOX (rotate-halves)\n" : "RoPE         : NORM (rotate-pairs)\n";
    return out;
}

}  // namespace velmor
