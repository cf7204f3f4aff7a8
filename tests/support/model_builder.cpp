/*
 * Builds GGUF model bytes for tests. A seeded splitmix64 stream fills float tensors with uniform
 * values, or quantised blocks with random bytes and set scales. A GgufWriter collects metadata
 * keys and tensors in call order, and its bytes are then copied into a vector. build_tiny_model
 * writes the architecture keys, then the extra metadata, then per layer the norms, attention,
 * optional biases and sinks, and either a dense or an expert feed-forward. build_markov_model
 * instead sets one-hot embeddings, zeroed layers and an output matrix taken from the next table.
 * The write_ functions build first and only then open the file, so a validation error leaves
 * nothing on disk.
 */
#include "support/model_builder.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/half.h"
#include "support/gguf_writer.h"

namespace velmor::test {
namespace {

// splitmix64: a fixed stream on every platform, unlike the standard
// distributions.
class Rng {
public:
    // Multiplying by an odd constant and adding an offset maps each seed to its own starting
    // state, so equal seeds always give equal streams.
    explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
    std::uint64_t next() {
        // The state only ever advances by a fixed increment; each output is a mixed copy of it, so
        // every call to next, uniform or byte consumes exactly one step.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0); }
    // Takes the top 8 bits of one output. uniform, by contrast, takes the top 53 bits as k in [0,
    // 2^53), so k * 2^-52 - 1 lies in [-1, 1).
    std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 56); }

private:
    std::uint64_t state_;
};

// Each value costs one step of the stream. For example, n 3 with spread 0.5 gives three values in
// [-0.5, 0.5).
std::vector<float> random_values(Rng& rng, std::uint64_t n, float spread) {
    std::vector<float> v(n);
    for (auto& x : v) x = rng.uniform() * spread;
    return v;
}

// Stores the half-precision bits of v little-endian at `at` and `at + 1`; the caller must have
// sized s to hold both bytes.
void put_half(std::string& s, std::size_t at, float v) {
    const std::uint16_t h = f32_to_half(v);
    s[at] = static_cast<char>(h & 0xFF);
    s[at + 1] = static_cast<char>(h >> 8);
}

// Random blocks of a quantised type whose decoded values have roughly the
// standard deviation `sd`: random quant bytes, with the block scales set so.
std::string random_quant_bytes(Rng& rng, GgmlType type, std::uint64_t n, float sd) {
    // The layout gives elements and bytes per block. Zero elements means the type has no block
    // layout here.
    const GgmlBlockLayout layout = ggml_block_layout(type);
    if (layout.elements == 0) throw std::invalid_argument("random_quant_bytes: unsupported type");
    // n must be a whole number of blocks: 64 elements of a 32-element block type give 2 blocks,
    // while 48 throws.
    if (n % layout.elements != 0) throw std::invalid_argument("random_quant_bytes: partial block");
    const std::uint64_t blocks = n / layout.elements;
    std::string out;
    out.resize(blocks * layout.bytes);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::size_t base = b * layout.bytes;
        // Every byte of the block starts random. The switch then overwrites only the two or four
        // bytes per stored half value, at fixed offsets per type, so the rest stays random.
        for (std::size_t i = 0; i < layout.bytes; ++i) out[base + i] = static_cast<char>(rng.byte());
        // Vary the block scale a little so blocks differ.
        const float jitter = 0.75f + 0.25f * (rng.uniform() + 1.0f);
        // Each case divides sd by a fixed per-type factor and multiplies by jitter, which lies in
        // [0.75, 1.25). Types storing a second value make it a multiple of the first: Q5_1 with sd
        // 0.1 and jitter 1 stores about 0.0109 and -0.168.
        switch (type) {
            case ggml::Q8_0: put_half(out, base, sd / 74.0f * jitter); break;
            case ggml::Q5_0: put_half(out, base, sd / 9.2f * jitter); break;
            case ggml::Q5_1: {
                const float d = sd / 9.2f * jitter;
                put_half(out, base, d);
                put_half(out, base + 2, -15.5f * d);
                break;
            }
            case ggml::IQ4_NL: put_half(out, base, sd / 70.0f * jitter); break;
            case ggml::Q2_K: {
                const float d = sd / 10.0f * jitter;
                put_half(out, base + 80, d);
                put_half(out, base + 82, 1.5f * d);
                break;
            }
            case ggml::Q4_K: {
                const float d = sd / 170.0f * jitter;
                put_half(out, base, d);
                put_half(out, base + 2, 7.5f * d);
                break;
            }
            case ggml::Q5_K: {
                const float d = sd / 320.0f * jitter;
                put_half(out, base, d);
                put_half(out, base + 2, 15.5f * d);
                break;
            }
            case ggml::Q6_K: put_half(out, base + 208, sd / 1370.0f * jitter); break;
            case ggml::IQ2_XXS:
            case ggml::IQ2_XS:
            case ggml::IQ2_S: put_half(out, base, sd / 50.0f * jitter); break;
            case ggml::IQ3_S: put_half(out, base, sd / 128.0f * jitter); break;
            default: throw std::invalid_argument("random_quant_bytes: not a block type");
        }
    }
    return out;
}

// Only these three types take element values directly; every other type goes through
// random_quant_bytes.
bool is_float_type(GgmlType t) { return t == ggml::F32 || t == ggml::F16 || t == ggml::BF16; }

// A random matrix (or any tensor) of `type` with element spread `sd`.
void add_random_tensor(GgufWriter& w, Rng& rng, const std::string& name, std::vector<std::uint64_t> dims,
                       GgmlType type, float sd) {
    // n is the product of dims, so an empty dims list gives one element.
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    // A uniform on [-a, a] widened by sqrt(3) has standard deviation sd. For example, sd 0.25
    // draws from about [-0.433, 0.433).
    if (is_float_type(type)) {
        // Uniform on [-a, a] has standard deviation a / sqrt(3).
        const auto v = random_values(rng, n, sd * std::sqrt(3.0f));
        w.tensor_f32(name, std::move(dims), v, type);
    } else {
        // A quantised type throws unless n is a whole number of its blocks.
        w.tensor(name, std::move(dims), type, random_quant_bytes(rng, type, n, sd));
    }
}

// Prefix "llama" and suffix "block_count" give "llama.block_count".
std::string arch_key(const std::string& prefix, const char* suffix) { return prefix + "." + suffix; }

// Truncates any existing file. The second check catches a write that fails after a successful
// open.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> to_vector(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::uint8_t> build_tiny_model(const TinyModelSpec& s) {
    GgufWriter w;
    // With architecture unset, keys are still written under "llama", but the architecture key
    // itself is left out.
    const std::string prefix = s.architecture.value_or("llama");
    if (s.architecture) w.architecture(*s.architecture);
    w.u32(arch_key(prefix, "embedding_length"), s.n_embd);
    w.u32(arch_key(prefix, "attention.head_count"), s.n_head);
    w.u32(arch_key(prefix, "attention.head_count_kv"), s.n_head_kv);
    w.u32(arch_key(prefix, "block_count"), s.n_layer);
    w.u32(arch_key(prefix, "feed_forward_length"), s.n_ff);
    w.u32(arch_key(prefix, "context_length"), s.context_length);
    w.f32(arch_key(prefix, "rope.freq_base"), s.rope_theta);
    w.f32(arch_key(prefix, "attention.layer_norm_rms_epsilon"), s.norm_eps);
    if (s.head_dim != 0) w.u32(arch_key(prefix, "attention.key_length"), s.head_dim);
    w.u32(arch_key(prefix, "vocab_size"), s.vocab);
    if (s.experts != 0) {
        w.u32(arch_key(prefix, "expert_count"), s.experts);
        w.u32(arch_key(prefix, "expert_used_count"), s.experts_used);
    }
    // Each optional key appears only when its knob leaves its default, so a default spec writes
    // none of them.
    if (s.expert_weights_norm) w.boolean(arch_key(prefix, "expert_weights_norm"), *s.expert_weights_norm);
    if (s.rope_scale != 1.0f) w.f32(arch_key(prefix, "rope.scaling.factor"), s.rope_scale);
    if (s.rope_orig_ctx != 0) w.u32(arch_key(prefix, "rope.scaling.original_context_length"), s.rope_orig_ctx);
    if (s.sliding_window != 0) w.u32(arch_key(prefix, "attention.sliding_window"), s.sliding_window);
    // Extra metadata follows the architecture keys, in list order.
    for (const auto& [k, v] : s.metadata) w.set(k, v);

    // Without an explicit head_dim, the width is n_embd / n_head by integer division, or 0 with no
    // heads. The defaults, 32 and 4, give 8, so q_dim is 32 and kv_dim is 16 with 2 KV heads.
    const std::uint64_t head_dim = s.head_dim != 0 ? s.head_dim : (s.n_head ? s.n_embd / s.n_head : 0);
    const std::uint64_t q_dim = head_dim * s.n_head;
    const std::uint64_t kv_dim = head_dim * s.n_head_kv;
    const std::uint64_t E = s.n_embd, F = s.n_ff, X = s.experts;
    // One stream serves the whole model, drawn in emission order. Reordering, adding or omitting a
    // tensor therefore changes the values of every later one.
    Rng rng(s.seed);

    // Linear scan of the omit list by exact full name.
    auto omitted = [&](const std::string& name) {
        for (const auto& o : s.omit)
            if (o == name) return true;
        return false;
    };
    // An override replaces the default type for that one tensor name only.
    auto type_of = [&](const std::string& name, GgmlType dflt) {
        auto it = s.type_overrides.find(name);
        return it == s.type_overrides.end() ? dflt : it->second;
    };
    // An omitted name returns before any draw. Otherwise the spread is scaled by weight_scale and
    // the type may be overridden.
    auto matrix = [&](const std::string& name, std::vector<std::uint64_t> dims, GgmlType type, float sd) {
        if (omitted(name)) return;
        add_random_tensor(w, rng, name, std::move(dims), type_of(name, type), sd * s.weight_scale);
    };
    // Norms, biases and sinks are uniform around centre and ignore weight_scale; they are F32
    // unless overridden.
    auto vec = [&](const std::string& name, std::uint64_t n, float centre, float spread) {
        if (omitted(name)) return;
        auto v = random_values(rng, n, spread);
        for (auto& x : v) x += centre;
        w.tensor_f32(name, {n}, v, type_of(name, ggml::F32));
    };
    // Spreads are 1/sqrt(fan-in), with a zero width read as 1 to avoid dividing by zero. The
    // defaults give about 0.177, 0.177 and 0.125.
    const float in_e = 1.0f / std::sqrt(static_cast<float>(E ? E : 1));
    const float in_q = 1.0f / std::sqrt(static_cast<float>(q_dim ? q_dim : 1));
    const float in_f = 1.0f / std::sqrt(static_cast<float>(F ? F : 1));

    // The embedding draws first, with spread 1 times weight_scale, before any layer.
    matrix("token_embd.weight", {E, s.vocab}, s.embd_type, 1.0f);
    for (std::uint32_t l = 0; l < s.n_layer; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        vec(b + "attn_norm.weight", E, 1.0f, 0.2f);
        // A per-head norm has head_dim weights; a whole norm spans q_dim, or kv_dim for keys.
        if (s.q_norm != QkNormKind::None)
            vec(b + "attn_q_norm.weight", s.q_norm == QkNormKind::PerHead ? head_dim : q_dim, 1.0f, 0.2f);
        if (s.k_norm != QkNormKind::None)
            vec(b + "attn_k_norm.weight", s.k_norm == QkNormKind::PerHead ? head_dim : kv_dim, 1.0f, 0.2f);
        matrix(b + "attn_q.weight", {E, q_dim}, s.attn_type, in_e);
        matrix(b + "attn_k.weight", {E, kv_dim}, s.attn_type, in_e);
        matrix(b + "attn_v.weight", {E, kv_dim}, s.attn_type, in_e);
        matrix(b + "attn_output.weight", {q_dim, E}, s.attn_type, in_q);
        if (s.qkv_bias) {
            vec(b + "attn_q.bias", q_dim, 0.0f, 0.1f);
            vec(b + "attn_k.bias", kv_dim, 0.0f, 0.1f);
            vec(b + "attn_v.bias", kv_dim, 0.0f, 0.1f);
        }
        if (s.output_bias) vec(b + "attn_output.bias", E, 0.0f, 0.1f);
        if (s.sinks) vec(b + "attn_sinks.weight", s.n_head, 0.0f, 1.0f);
        // Each layer gets exactly one pre-feed-forward norm, and post_attention_norm picks its
        // name.
        vec(b + (s.post_attention_norm ? "post_attention_norm.weight" : "ffn_norm.weight"), E, 1.0f, 0.2f);
        // Dense layers use three matrices of width F. Mixture layers add the expert count X as a
        // third dimension.
        if (X == 0) {
            matrix(b + "ffn_gate.weight", {E, F}, s.ffn_type, in_e * s.ffn_gate_up_scale);
            matrix(b + "ffn_up.weight", {E, F}, s.ffn_type, in_e * s.ffn_gate_up_scale);
            matrix(b + "ffn_down.weight", {F, E}, s.ffn_type, in_f);
        } else {
            // The router bypasses matrix(): it is always F32, ignores weight_scale and
            // type_overrides, and has standard deviation 2/sqrt(E), about 0.354 for E 32.
            if (!omitted(b + "ffn_gate_inp.weight")) {
                const auto r = random_values(rng, E * X, 2.0f * in_e * std::sqrt(3.0f));
                w.tensor_f32(b + "ffn_gate_inp.weight", {E, X}, r);
            }
            if (s.router_bias) vec(b + "ffn_gate_inp.bias", X, 0.0f, 0.5f);
            matrix(b + "ffn_gate_exps.weight", {E, F, X}, s.ffn_type, in_e * s.ffn_gate_up_scale);
            matrix(b + "ffn_up_exps.weight", {E, F, X}, s.ffn_type, in_e * s.ffn_gate_up_scale);
            matrix(b + "ffn_down_exps.weight", {F, E, X}, s.ffn_type, in_f);
            if (s.expert_biases) {
                // Expert biases are flat vectors spanning all experts; F 64 with 4 experts gives
                // 256 values.
                vec(b + "ffn_gate_exps.bias", F * X, 0.0f, 0.1f);
                vec(b + "ffn_up_exps.bias", F * X, 0.0f, 0.1f);
                vec(b + "ffn_down_exps.bias", E * X, 0.0f, 0.1f);
            }
        }
    }
    vec("output_norm.weight", E, 1.0f, 0.2f);
    // A tied output writes no output matrix at all.
    if (!s.tied_output) matrix("output.weight", {E, s.vocab}, s.output_type, in_e);
    // Raw tensors go last, with their bytes not checked against dims or type.
    for (const auto& t : s.extra_tensors) w.tensor(t.name, t.dims, t.type, t.bytes);
    return to_vector(w.bytes());
}

void write_tiny_model(const std::filesystem::path& path, const TinyModelSpec& spec) {
    write_bytes(path, build_tiny_model(spec));
}

std::vector<std::uint8_t> build_markov_model(const MarkovModelSpec& s) {
    // The vocabulary size is the length of next, and it doubles as the embedding width.
    const std::uint64_t V = s.next.size();
    if (V == 0) throw std::invalid_argument("build_markov_model: empty vocabulary");
    // Every next id must be a valid output row, or the fill below would index past the matrix.
    for (auto n : s.next)
        if (n >= V) throw std::invalid_argument("build_markov_model: next id outside the vocabulary");
    // An empty token list means no tokenizer keys at all; otherwise it must match next in length.
    if (!s.tokens.empty() && s.tokens.size() != V)
        throw std::invalid_argument("build_markov_model: token list and next table differ in length");

    // A tiny attention/feed-forward (width 4) whose outputs are zeroed, so the
    // residual stream is the one-hot embedding itself.
    constexpr std::uint64_t kHeadDim = 4, kFf = 4;
    GgufWriter w;
    const std::string& p = s.architecture;
    w.architecture(p);
    w.u32(p + ".embedding_length", static_cast<std::uint32_t>(V));
    w.u32(p + ".attention.head_count", 1);
    w.u32(p + ".attention.head_count_kv", 1);
    w.u32(p + ".attention.key_length", kHeadDim);
    w.u32(p + ".block_count", s.n_layer);
    w.u32(p + ".feed_forward_length", kFf);
    if (s.context_length) w.u32(p + ".context_length", *s.context_length);
    w.u32(p + ".vocab_size", static_cast<std::uint32_t>(V));
    // Tokenizer keys are written only when tokens is not empty; scores, types, merges, ids and
    // template are each optional within that.
    if (!s.tokens.empty()) {
        w.str("tokenizer.ggml.model", s.tokenizer_model);
        w.strings("tokenizer.ggml.tokens", s.tokens);
        if (!s.scores.empty()) w.f32s("tokenizer.ggml.scores", s.scores);
        if (!s.token_types.empty()) w.i32s("tokenizer.ggml.token_type", s.token_types);
        if (!s.merges.empty()) w.strings("tokenizer.ggml.merges", s.merges);
        if (s.bos_id) w.u32("tokenizer.ggml.bos_token_id", *s.bos_id);
        if (s.eos_id) w.u32("tokenizer.ggml.eos_token_id", *s.eos_id);
        if (s.chat_template) w.str("tokenizer.chat_template", *s.chat_template);
    }
    for (const auto& [k, v] : s.metadata) w.set(k, v);

    // Row i has a single 1 at column i, so V 3 gives the identity matrix.
    std::vector<float> embd(V * V, 0.0f);
    for (std::uint64_t i = 0; i < V; ++i) embd[i * V + i] = 1.0f;
    w.tensor_f32("token_embd.weight", {V, V}, embd);
    const std::vector<float> ones(V, 1.0f);
    // zeros_qv serves both the {V, kHeadDim} and the {kHeadDim, V} tensors, since each holds V * 4
    // values. Zero output and down projections mean no layer adds anything to the residual stream.
    const std::vector<float> zeros_qv(V * kHeadDim, 0.0f);
    const std::vector<float> zeros_ff(V * kFf, 0.0f);
    for (std::uint32_t l = 0; l < s.n_layer; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        w.tensor_f32(b + "attn_norm.weight", {V}, ones);
        w.tensor_f32(b + "attn_q.weight", {V, kHeadDim}, zeros_qv);
        w.tensor_f32(b + "attn_k.weight", {V, kHeadDim}, zeros_qv);
        w.tensor_f32(b + "attn_v.weight", {V, kHeadDim}, zeros_qv);
        w.tensor_f32(b + "attn_output.weight", {kHeadDim, V}, zeros_qv);
        w.tensor_f32(b + "ffn_norm.weight", {V}, ones);
        w.tensor_f32(b + "ffn_gate.weight", {V, kFf}, zeros_ff);
        w.tensor_f32(b + "ffn_up.weight", {V, kFf}, zeros_ff);
        w.tensor_f32(b + "ffn_down.weight", {kFf, V}, zeros_ff);
    }
    w.tensor_f32("output_norm.weight", {V}, ones);
    // Output row j (the logit of token j) reads input i for every i with next[i] == j.
    std::vector<float> out(V * V, 0.0f);
    // Index next[i] * V + i is row next[i], column i. For V 3, next {1, 2, 0} and margin 8,
    // out[3], out[7] and out[2] become 8.
    for (std::uint64_t i = 0; i < V; ++i) out[s.next[i] * V + i] = s.margin;
    w.tensor_f32("output.weight", {V, V}, out);
    return to_vector(w.bytes());
}

void write_markov_model(const std::filesystem::path& path, const MarkovModelSpec& spec) {
    write_bytes(path, build_markov_model(spec));
}

// The template repeats 'Hi' using string-times-integer, then wraps each message in ChatML markers
// and leaves an assistant turn open. For example, repeats 3 renders "HiHiHi" first.
std::string long_prompt_chat_template(std::uint64_t repeats) {
    return "{{ 'Hi' * " + std::to_string(repeats) +
           " }}{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
           "<|im_start|>assistant\n";
}

}  // namespace velmor::test
