#pragma once
// The language model's weight table. Matrices stay in the GGUF memory map (an
// entry is a copy of the tensor's TensorInfo); norm weights, biases, sinks and
// router weights are converted to f32 at load.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "formats/gguf.h"
#include "llm/hparams.h"

namespace velmor {

struct MoeLayer {
    std::vector<float> router;       // expert_count rows of embedding_length
    std::vector<float> router_bias;  // empty when absent
    TensorInfo gate_exps;            // all experts, one after another
    TensorInfo up_exps;
    TensorInfo down_exps;
    std::vector<float> gate_exps_bias;  // expert e at [e * n_ff, (e + 1) * n_ff)
    std::vector<float> up_exps_bias;
    std::vector<float> down_exps_bias;  // expert e at [e * n_embd, (e + 1) * n_embd)
    std::uint64_t expert_gate_up_elems = 0;  // n_embd * n_ff
    std::uint64_t expert_down_elems = 0;     // the same product
};

struct ModelWeights {
    // Per layer (block_count entries each, except the dense/MoE lists).
    std::vector<std::vector<float>> attn_norm;
    std::vector<std::vector<float>> attn_q_norm;  // empty list when absent
    std::vector<std::vector<float>> attn_k_norm;
    std::vector<TensorInfo> attn_q;
    std::vector<TensorInfo> attn_k;
    std::vector<TensorInfo> attn_v;
    std::vector<TensorInfo> attn_output;
    std::vector<std::vector<float>> attn_q_bias;  // zeros of q_dim when absent
    std::vector<std::vector<float>> attn_k_bias;  // zeros of kv_dim when absent
    std::vector<std::vector<float>> attn_v_bias;
    std::vector<std::vector<float>> attn_output_bias;  // empty when absent
    std::vector<std::vector<float>> attn_sinks;        // empty when absent
    std::vector<std::vector<float>> ffn_norm;
    std::vector<TensorInfo> ffn_gate;  // dense models only
    std::vector<TensorInfo> ffn_up;
    std::vector<TensorInfo> ffn_down;
    std::vector<MoeLayer> moe;  // mixture-of-experts models only

    TensorInfo token_embd;
    TensorInfo output;  // "output.weight", or "token_embd.weight" when tied
    std::vector<float> output_norm;

    std::shared_ptr<const GgufFile> file;  // keeps the map alive
};

// The loading sequence of the generating modes: prints "Loading weights..."
// to `out`, collects the table (a missing required tensor is the fatal stop
// "tensor not found: {}"), refuses a file it cannot answer from, prints
// "Ready." and, when layer 0 has attention sinks, the "AttnSink L0  : ..."
// statistics line. Refused, as fatal stops before "Ready.":
// - a "blk.{n}." tensor the loader never looks up (another architecture's
//   weights, or layers past block_count): "unsupported architecture {}:
//   tensor {} is not used by this engine";
// - a matrix of the table whose type the products cannot decode:
//   "unsupported ggml_type: {} (tensor {})".
ModelWeights load_model_weights(std::shared_ptr<const GgufFile> file, const ModelHparams& hp,
                                std::ostream& out);
// The same, printing to standard output.
ModelWeights load_model_weights(std::shared_ptr<const GgufFile> file, const ModelHparams& hp);
// The same, running `before_ready` on the finished table before "Ready." (the
// GPU build places the model on the device there).
ModelWeights load_model_weights(std::shared_ptr<const GgufFile> file, const ModelHparams& hp, std::ostream& out,
                                const std::function<void(const ModelWeights&)>& before_ready);

// The sink statistics line for a list of values (without newline).
std::string attn_sink_line(const std::vector<float>& sinks);

}  // namespace velmor
