#pragma once
// Tiny GGUF language models written at test time: random models that cover
// every path of the forward pass, and hand-set "Markov" models whose greedy
// output is known exactly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/ggml_types.h"
#include "formats/gguf.h"

namespace velmor::test {

// Extra metadata written as given (tokenizer keys, chat template, ...).
using MetadataList = std::vector<std::pair<std::string, GgufValue>>;

enum class QkNormKind { None, PerHead, Whole };

struct TinyModelSpec {
    std::optional<std::string> architecture = "llama";  // nullopt: no key
    std::uint32_t vocab = 48;
    std::uint32_t n_embd = 32;
    std::uint32_t n_head = 4;
    std::uint32_t n_head_kv = 2;
    std::uint32_t head_dim = 0;  // 0: no "attention.key_length" (n_embd / n_head)
    std::uint32_t n_layer = 2;
    std::uint32_t n_ff = 64;  // of one expert in a mixture-of-experts model
    std::uint32_t context_length = 256;
    float rope_theta = 10000.0f;
    float norm_eps = 1e-5f;
    float rope_scale = 1.0f;        // != 1: "rope.scaling.factor" written
    std::uint32_t rope_orig_ctx = 0;  // != 0: "rope.scaling.original_context_length"
    std::uint32_t experts = 0;        // 0: dense
    std::uint32_t experts_used = 0;
    std::optional<bool> expert_weights_norm;  // written under the prefix when set
    std::uint32_t sliding_window = 0;         // != 0: "attention.sliding_window"

    bool qkv_bias = false;
    bool output_bias = false;  // attn_output.bias
    QkNormKind q_norm = QkNormKind::None;
    QkNormKind k_norm = QkNormKind::None;
    bool sinks = false;
    bool tied_output = false;           // no "output.weight"
    bool post_attention_norm = false;   // "post_attention_norm" instead of "ffn_norm"
    bool router_bias = false;
    bool expert_biases = false;

    // Storage types of the matrices (norms, biases and the router are F32).
    GgmlType attn_type = ggml::F32;
    GgmlType ffn_type = ggml::F32;
    GgmlType embd_type = ggml::F32;
    GgmlType output_type = ggml::F32;

    std::uint64_t seed = 1;
    float weight_scale = 1.0f;  // multiplies the random weights' spread
    // Multiplies the spread of the gate and up matrices (dense and experts)
    // on top of weight_scale, to drive the activations into their clamps.
    float ffn_gate_up_scale = 1.0f;

    // Per-tensor overrides of the storage type, by full tensor name.
    std::map<std::string, GgmlType> type_overrides;
    // Tensors left out, by full name (to test missing-tensor stops).
    std::vector<std::string> omit;

    MetadataList metadata;  // appended after the architecture keys

    // Tensors written after the model's own, with their bytes as given (any
    // type id, e.g. one the program has no table entry for).
    struct RawTensor {
        std::string name;
        std::vector<std::uint64_t> dims;
        GgmlType type = 0;
        std::string bytes;
    };
    std::vector<RawTensor> extra_tensors;
};

// The GGUF bytes of a random model so described. Quantised matrices are
// random blocks with small, finite scales.
std::vector<std::uint8_t> build_tiny_model(const TinyModelSpec& spec);
void write_tiny_model(const std::filesystem::path& path, const TinyModelSpec& spec);

// A model whose greedy prediction after token i is next[i], whatever the
// context: one-hot embeddings (n_embd = vocabulary size), zeroed attention and
// feed-forward outputs, and an output matrix that maps token i to next[i] with a
// logit of about `margin` * sqrt(vocab) against 0 for every other token.
struct MarkovModelSpec {
    std::vector<std::uint32_t> next;  // one entry per vocabulary id
    std::string architecture = "llama";
    std::uint32_t n_layer = 1;
    float margin = 8.0f;
    std::optional<std::uint32_t> context_length = 4096;  // nullopt: no "{arch}.context_length"

    // Tokenizer metadata, written when `tokens` is not empty:
    // tokenizer.ggml.model, .tokens, .scores / .token_type (when not empty),
    // .merges (when not empty), .bos_token_id / .eos_token_id (when set),
    // tokenizer.chat_template (when set).
    std::string tokenizer_model = "llama";
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<std::int32_t> token_types;
    std::vector<std::string> merges;
    std::optional<std::uint32_t> bos_id;
    std::optional<std::uint32_t> eos_id;
    std::optional<std::string> chat_template;

    MetadataList metadata;  // anything else, written last
};

std::vector<std::uint8_t> build_markov_model(const MarkovModelSpec& spec);
void write_markov_model(const std::filesystem::path& path, const MarkovModelSpec& spec);

// A ChatML chat template that renders `repeats` times "Hi" (one token each in
// a vocabulary that has it) before the conversation: a prompt as long as the
// caller likes, from a short request.
std::string long_prompt_chat_template(std::uint64_t repeats);

}  // namespace velmor::test
