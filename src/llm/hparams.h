#pragma once
// The language model's architecture settings, read once from the GGUF metadata
// under the architecture prefix, and the model card that reports them.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "formats/gguf.h"

namespace velmor {

struct ModelHparams {
    std::uint64_t vocab_size = 0;
    std::uint64_t embedding_length = 0;
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t block_count = 0;
    std::uint64_t feed_forward_length = 0;  // of one expert in a mixture-of-experts model
    std::uint64_t context_length = 8192;    // never 0; 8192 when the file declares none
    std::uint64_t head_dim = 0;
    std::uint64_t expert_count = 0;         // 0: dense
    std::uint64_t expert_used_count = 0;
    std::uint64_t rope_orig_ctx = 0;        // YaRN original context; 0 when absent
    std::uint64_t sliding_window = 0;       // 0: no windowed layers
    float norm_eps = 1e-5f;
    float rope_theta = 10000.0f;
    float rope_scaling_factor = 1.0f;
    bool expert_weights_norm = true;
    bool gpt_oss = false;
    bool rope_neox = false;  // true: rotate halves; false: rotate adjacent pairs
};

// Reads every field from the metadata. A missing required key is a fatal stop
// ("missing embedding_length", "missing head_count", "missing block_count",
// "missing feed_forward_length", "cannot determine vocab_size"); a head count
// of 0 is a fatal stop too.
ModelHparams read_model_hparams(const GgufFile& file);

// True when the architecture name contains "gpt-oss" (case-sensitive).
bool is_gpt_oss(std::string_view arch);
// True (NEOX, rotate halves) unless the name is one of the rotate-pairs families.
bool rope_neox_for(std::string_view arch);

// The model card lines that follow read_model_hparams: the settings line, the
// MoE line (mixture-of-experts models only), the YARN line and the RoPE line,
// each ending in a newline.
std::string model_card(const ModelHparams& hp);

}  // namespace velmor
