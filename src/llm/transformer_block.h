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
// The token loop's rows may also belong to several caches, each at its own
// position (concurrent generations stepped together): each row attends to
// its own cache, and the rows of one cache must come in position order.
#include <cstdint>
#include <vector>

#include "llm/forward_cpu.h"

namespace velmor::detail {

enum class BlockPath { TokenLoop, Batched };

// A token-loop row: the cache that receives its keys and values, and its
// position there.
struct BlockRow {
    KvCache* cache = nullptr;
    std::uint64_t pos = 0;
};

class TransformerBlock {
public:
    // n token rows; `cache` receives their keys and values layer by layer.
    TransformerBlock(BlockPath path, const ModelHparams& hp, const ModelWeights& w, KvCache& cache,
                     std::uint64_t n);
    // The token loop over rows of their own caches and positions.
    TransformerBlock(const ModelHparams& hp, const ModelWeights& w, std::vector<BlockRow> rows);

    // Layer `layer` over the residual rows X (n x n_embd), tokens at
    // positions pos0 .. pos0 + n - 1 of the one cache.
    void run(std::uint64_t layer, std::vector<float>& X, std::uint64_t pos0);
    // Layer `layer` over the residual rows X, each row at its own BlockRow.
    void run(std::uint64_t layer, std::vector<float>& X);

private:
    // The named steps, in the order run() takes them.
    void attention_norm(std::uint64_t l, const std::vector<float>& X);
    void attention(std::uint64_t l);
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
    void rope_rows();
    void size_buffers();

    BlockPath path_;
    const ModelHparams& hp_;
    const ModelWeights& w_;
    KvCache* cache_;  // the one cache of the batched path and of run(l, X, pos0)
    std::vector<BlockRow> rows_;
    ForwardDims d_;
    std::uint64_t n_;
    float eps_;
    float scale_;
    RopeParams rp_;
    bool rope_ready_ = false;
    std::vector<std::vector<float>> sn_, cs_;  // rotation tables of each row's position
    std::vector<float> Xn_, Q_, K_, V_, A_, O_, G_, U_, D_;
};

}  // namespace velmor::detail
