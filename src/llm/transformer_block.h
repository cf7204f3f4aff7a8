#pragma once
// One transformer block of the processor forward pass, run for a run of n
// consecutive tokens at a time: attention norm, attention, residual,
// feed-forward norm, feed-forward, residual. Both the token loop (the decode
// step and the default prefill) and the batched prefill run their layers
// through it; they differ only in how the rows meet the weight matrices and
// in a few checks, and each keeps its own order of operations exactly:
//  - TokenLoop: every row gets the arithmetic of a single-token forward pass
//    (quant_matvec per row, weights streamed once per run; one token shares
//    one pool wake-up across Q/K/V and across gate/up).
//  - Batched: quant_matmul over all rows (dense models only); every row is
//    cached before any attention is computed.
#include <cstdint>
#include <vector>

#include "llm/forward_cpu.h"

namespace velmor::detail {

enum class BlockPath { TokenLoop, Batched };

class TransformerBlock {
public:
    // n token rows; `cache` receives their keys and values layer by layer.
    TransformerBlock(BlockPath path, const ModelHparams& hp, const ModelWeights& w, KvCache& cache,
                     std::uint64_t n);

    // Layer `layer` over the residual rows X (n x n_embd), tokens at
    // positions pos0 .. pos0 + n - 1.
    void run(std::uint64_t layer, std::vector<float>& X, std::uint64_t pos0);

private:
    // The named steps, in the order run() takes them.
    void attention_norm(std::uint64_t l, const std::vector<float>& X);
    void attention(std::uint64_t l, std::uint64_t pos0);
    void attention_residual(std::uint64_t l, std::vector<float>& X);
    void ffn_norm(std::uint64_t l, const std::vector<float>& X);
    void feed_forward(std::uint64_t l, std::vector<float>& X);

    void norm_rows(const std::vector<float>& X, const std::vector<float>& weight, const char* name,
                   std::uint64_t l);
    // The rows of `in` (n x in_dim) times a weight matrix into out (n x out_dim).
    void product(const std::vector<float>& in, const TensorInfo& t, std::uint64_t in_dim, std::uint64_t out_dim,
                 std::vector<float>& out);
    void prepare_token(std::uint64_t l, std::uint64_t t);
    void rope_for(std::uint64_t pos0);

    BlockPath path_;
    const ModelHparams& hp_;
    const ModelWeights& w_;
    KvCache& cache_;
    ForwardDims d_;
    std::uint64_t n_;
    float eps_;
    float scale_;
    RopeParams rp_;
    std::uint64_t rope_pos0_ = 0;
    bool rope_ready_ = false;
    std::vector<std::vector<float>> sn_, cs_;  // rotation tables of each row's position
    std::vector<float> Xn_, Q_, K_, V_, A_, O_, G_, U_, D_;
};

}  // namespace velmor::detail
