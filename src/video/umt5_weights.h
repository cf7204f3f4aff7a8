#pragma once
// The UMT5 text encoder's settings (from the "t5encoder." metadata keys) and
// its weight graph: norms and relative-position bias tables converted to f32,
// the embedding table and every projection matrix referenced in the map.
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "formats/gguf.h"

namespace velmor {

struct Umt5Config {
    std::uint64_t block_count = 24;
    std::uint64_t embedding_length = 4096;
    std::uint64_t feed_forward_length = 10240;
    std::uint64_t head_count = 64;
    std::uint64_t key_length = 64;
    std::uint64_t relative_buckets_count = 32;
    std::uint64_t max_distance = 128;  // never read from the file
    std::uint64_t context_length = 512;
    float layer_norm_rms_epsilon = 1e-6f;
};

struct Umt5Block {
    std::vector<float> attn_norm;
    const TensorInfo* attn_q = nullptr;
    const TensorInfo* attn_k = nullptr;
    const TensorInfo* attn_v = nullptr;
    const TensorInfo* attn_o = nullptr;
    std::vector<float> attn_rel_b;  // (bucket, head) at bucket * head_count + head
    std::vector<float> ffn_norm;
    const TensorInfo* ffn_gate = nullptr;
    const TensorInfo* ffn_up = nullptr;
    const TensorInfo* ffn_down = nullptr;
};

// Borrows from `gguf`, which must outlive it.
struct Umt5Weights {
    Umt5Config config;
    std::vector<Umt5Block> blocks;
    const TensorInfo* token_embd = nullptr;
    std::vector<float> output_norm;
    const GgufFile* gguf = nullptr;
};

// Integer keys are taken when stored as U32 or I32 (its bit pattern), the
// epsilon only as F32; anything else leaves the default.
Umt5Config read_umt5_config(const GgufFile& file);

// The first missing tensor, in block order then "token_embd.weight" and
// "enc.output_norm.weight", is the error "missing tensor {}". Shapes are not
// checked here (umt5_encode checks what it reads).
Result<Umt5Weights> load_umt5_weights(const GgufFile& file);

}  // namespace velmor
