/*
 * Runs one transformer layer over n token rows, by either the token loop or the batched path, and
 * writes each row's new residual back into X. run() takes the steps in a fixed order: rotation
 * tables, attention norm into Xn_, Q/K/V projections with bias, head norm and rotation, caching
 * and attention into A_, output projection into O_ with its residual, then the feed-forward norm
 * and the dense gate/up/down or per-token expert feed-forward. The scratch buffers Xn_ through D_
 * are shared by every step of a layer and reused across layers. The token loop sizes them once;
 * the batched path lets each product size its own and releases the intermediate ones as soon as
 * they are used.
 */
#include "llm/transformer_block.h"

#include <algorithm>
#include <string>

#include "core/error.h"
#include "formats/weight_views.h"
#include "llm/forward_detail.h"
#include "tensor/quant_matmul.h"
#include "tensor/quant_matvec.h"

namespace velmor::detail {

// Single-cache form: rows_ stays empty until run(layer, X, pos0) fills it through rope_for.
TransformerBlock::TransformerBlock(BlockPath path, const ModelHparams& hp, const ModelWeights& w, KvCache& cache,
                                   std::uint64_t n)
    : path_(path),
      hp_(hp),
      w_(w),
      cache_(&cache),
      d_(forward_dims(hp)),
      n_(n),
      eps_(hp.norm_eps),
      scale_(attention_scale(hp)),
      rp_(rope_params(hp)) {
    if (path_ == BlockPath::Batched) {
        // The result is dropped, and the call is kept only for its overflow stop. The batched path
        // sizes no buffers, because each quant_matmul returns a freshly sized vector.
        checked_mul(n, d_.n_ff);  // the widest activation matrix must be addressable
        return;
    }
    size_buffers();
}

TransformerBlock::TransformerBlock(const ModelHparams& hp, const ModelWeights& w, std::vector<BlockRow> rows)
    : path_(BlockPath::TokenLoop),
      hp_(hp),
      w_(w),
      cache_(nullptr),
      rows_(std::move(rows)),
      d_(forward_dims(hp)),
      n_(rows_.size()),
      eps_(hp.norm_eps),
      scale_(attention_scale(hp)),
      rp_(rope_params(hp)) {
    // Each row appends its keys and values to its own cache in attention(), so a row without one
    // is refused here.
    for (const BlockRow& r : rows_)
        if (!r.cache) fatal("a token-loop row without a cache");
    size_buffers();
}

// The token loop keeps its buffers for every layer of the run.
void TransformerBlock::size_buffers() {
    // Every buffer holds n rows; for example, n = 4 and n_embd = 2048 give 8192 floats each for
    // Xn_ and O_.
    Xn_.resize(checked_mul(n_, d_.n_embd));
    Q_.resize(checked_mul(n_, d_.q_dim));
    K_.resize(checked_mul(n_, d_.kv_dim));
    V_.resize(K_.size());
    A_.resize(Q_.size());
    O_.resize(Xn_.size());
    // Expert models get their feed-forward from moe_ffn one token at a time, so only dense models
    // need the gate, up and down buffers.
    if (hp_.expert_count == 0) {
        G_.resize(checked_mul(n_, d_.n_ff));
        U_.resize(G_.size());
        D_.resize(Xn_.size());
    }
}

void TransformerBlock::run(std::uint64_t layer, std::vector<float>& X, std::uint64_t pos0) {
    // A block built from BlockRows has no single cache, and its rows have no consecutive positions
    // that pos0 could produce.
    if (!cache_) fatal("a block over rows of several caches takes no first position");
    rope_for(pos0);
    run(layer, X);
}

void TransformerBlock::run(std::uint64_t layer, std::vector<float>& X) {
    rope_rows();
    attention_norm(layer, X);
    attention(layer);
    attention_residual(layer, X);
    ffn_norm(layer, X);
    feed_forward(layer, X);
}

// The rows of the one cache at positions pos0 .. pos0 + n - 1.
void TransformerBlock::rope_for(std::uint64_t pos0) {
    // The positions run consecutively from pos0, so the first row's position identifies the whole
    // set. Layers 0..L-1 at pos0 = 10 form the tables once, and a later call at pos0 = 11 refills
    // rows_ and clears rope_ready_, so rope_rows rebuilds the tables.
    if (rope_ready_ && !rows_.empty() && rows_[0].pos == pos0) return;
    rows_.resize(n_);
    for (std::uint64_t t = 0; t < n_; ++t) rows_[t] = {cache_, checked_add(pos0, t)};
    rope_ready_ = false;
}

// The rotation tables depend only on the positions: formed once for the rows
// and reused by every layer at the same positions.
void TransformerBlock::rope_rows() {
    // Only rope_for clears rope_ready_, so a block built from BlockRows forms its tables once for
    // all of its layers.
    if (rope_ready_) return;
    sn_.resize(n_);
    cs_.resize(n_);
    for (std::uint64_t t = 0; t < n_; ++t) rope_tables(d_.head_dim, rows_[t].pos, rp_, sn_[t], cs_[t]);
    rope_ready_ = true;
}

// ---------------------------------------------------------------------------
// Norms and products

void TransformerBlock::norm_rows(const std::vector<float>& X, const std::vector<float>& weight, const char* name,
                                 std::uint64_t l) {
    // A norm weight shorter than the embedding would be read past its end. Only the token loop
    // names the layer in the stop message.
    if (weight.size() < d_.n_embd) {
        const std::string which =
            path_ == BlockPath::TokenLoop ? std::string(name) + " of layer " + std::to_string(l) : std::string(name);
        fatal(which + " has " + std::to_string(weight.size()) + " values; the embedding has " +
              std::to_string(d_.n_embd));
    }
    // Xn_ follows X's size, which is how the batched path, with no sized buffers, gets its
    // storage.
    Xn_.resize(X.size());
    rms_norm_rows(X.data(), n_, d_.n_embd, weight, eps_, Xn_.data());
}

void TransformerBlock::attention_norm(std::uint64_t l, const std::vector<float>& X) {
    norm_rows(X, w_.attn_norm[l], "attn_norm", l);
}

void TransformerBlock::ffn_norm(std::uint64_t l, const std::vector<float>& X) {
    norm_rows(X, w_.ffn_norm[l], "ffn_norm", l);
}

void TransformerBlock::product(const std::vector<float>& in, const TensorInfo& t, std::uint64_t in_dim,
                               std::uint64_t out_dim, std::vector<float>& out) {
    // The product receives the tensor's raw bytes and its ggml type rather than decoded floats.
    const std::span<const std::uint8_t> bytes = tensor_bytes(*w_.file, t);
    if (path_ == BlockPath::Batched) {
        // quant_matmul returns a new n x out_dim vector that replaces whatever out held.
        out = quant_matmul(in, bytes, t.ggml_type, in_dim, out_dim, n_);
        return;
    }
    // Each row gets the same arithmetic as a lone token's matrix-vector product.
    matvec_rows(in, n_, bytes, t.ggml_type, in_dim, out_dim, out);
}

// ---------------------------------------------------------------------------
// Attention

// Bias, Q/K norm and rotation of token t's projections.
void TransformerBlock::prepare_token(std::uint64_t l, std::uint64_t t) {
    // These are row t's slices: Q_ rows are q_dim wide and K_/V_ rows are kv_dim wide, so for t =
    // 2, q starts at 2 * q_dim.
    std::span<float> q(Q_.data() + t * d_.q_dim, d_.q_dim);
    std::span<float> k(K_.data() + t * d_.kv_dim, d_.kv_dim);
    std::span<float> v(V_.data() + t * d_.kv_dim, d_.kv_dim);
    // The token loop applies all three biases, then both head norms, then both rotations. The
    // batched path finishes q, then k, then v. Each path keeps its own sequence.
    if (path_ == BlockPath::TokenLoop) {
        add_bias(q.data(), d_.q_dim, w_.attn_q_bias[l], "attn_q bias");
        add_bias(k.data(), d_.kv_dim, w_.attn_k_bias[l], "attn_k bias");
        add_bias(v.data(), d_.kv_dim, w_.attn_v_bias[l], "attn_v bias");
        qk_head_norm(q, w_.attn_q_norm[l], d_.n_head, d_.head_dim, eps_);
        qk_head_norm(k, w_.attn_k_norm[l], d_.n_head_kv, d_.head_dim, eps_);
        rope_apply(q, d_.n_head, d_.head_dim, rp_.neox, sn_[t], cs_[t]);
        rope_apply(k, d_.n_head_kv, d_.head_dim, rp_.neox, sn_[t], cs_[t]);
        return;
    }
    add_bias(q.data(), d_.q_dim, w_.attn_q_bias[l], "attn_q bias");
    qk_head_norm(q, w_.attn_q_norm[l], d_.n_head, d_.head_dim, eps_);
    rope_apply(q, d_.n_head, d_.head_dim, rp_.neox, sn_[t], cs_[t]);
    add_bias(k.data(), d_.kv_dim, w_.attn_k_bias[l], "attn_k bias");
    qk_head_norm(k, w_.attn_k_norm[l], d_.n_head_kv, d_.head_dim, eps_);
    rope_apply(k, d_.n_head_kv, d_.head_dim, rp_.neox, sn_[t], cs_[t]);
    add_bias(v.data(), d_.kv_dim, w_.attn_v_bias[l], "attn_v bias");
}

void TransformerBlock::attention(std::uint64_t l) {
    const GgufFile& file = *w_.file;
    if (path_ == BlockPath::TokenLoop && n_ == 1) {
        // One token: the three projections share one wake-up of the pool.
        const MatvecJob jobs[3] = {
            {tensor_bytes(file, w_.attn_q[l]), w_.attn_q[l].ggml_type, d_.n_embd, d_.q_dim, Q_},
            {tensor_bytes(file, w_.attn_k[l]), w_.attn_k[l].ggml_type, d_.n_embd, d_.kv_dim, K_},
            {tensor_bytes(file, w_.attn_v[l]), w_.attn_v[l].ggml_type, d_.n_embd, d_.kv_dim, V_},
        };
        quant_matvec_multi(Xn_, jobs);
    } else {
        // Several rows, or the batched path, take one product per projection.
        product(Xn_, w_.attn_q[l], d_.n_embd, d_.q_dim, Q_);
        product(Xn_, w_.attn_k[l], d_.n_embd, d_.kv_dim, K_);
        product(Xn_, w_.attn_v[l], d_.n_embd, d_.kv_dim, V_);
    }
    if (path_ == BlockPath::TokenLoop) {
        // Each token is cached just before it attends, as it would be alone.
        for (std::uint64_t t = 0; t < n_; ++t) {
            prepare_token(l, t);
            KvCache& cache = *rows_[t].cache;
            // The rows of one cache are appended in the order they come, so they must come in
            // position order, and row t sees itself and the earlier rows when it attends.
            cache.append(l, std::span<const float>(K_.data() + t * d_.kv_dim, d_.kv_dim),
                         std::span<const float>(V_.data() + t * d_.kv_dim, d_.kv_dim));
            const std::uint64_t pos = rows_[t].pos;
            // Row t attends over its own cache, from the position attention_first gives for this
            // layer, up to pos, and writes row t of A_.
            attend_into(cache, l, std::span<const float>(Q_.data() + t * d_.q_dim, d_.q_dim), w_.attn_sinks[l],
                        d_, scale_, attention_first(hp_, l, pos), pos, A_.data() + t * d_.q_dim);
        }
    } else {
        for (std::uint64_t t = 0; t < n_; ++t) prepare_token(l, t);
        // Every row is cached before any attention is computed.
        cache_->append(l, K_, V_);
        // K_ and V_ are released once they are cached, which lowers the batched path's peak
        // memory; the next layer's products produce them again.
        K_ = {};
        V_ = {};
        // A_ is zero-filled for n rows before attend_into writes each one; Q_ is released after
        // the loop, since only A_ feeds the output projection.
        A_.assign(checked_mul(n_, d_.q_dim), 0.0f);
        for (std::uint64_t t = 0; t < n_; ++t) {
            const std::uint64_t pos = rows_[t].pos;
            attend_into(*cache_, l, std::span<const float>(Q_.data() + t * d_.q_dim, d_.q_dim), w_.attn_sinks[l],
                        d_, scale_, attention_first(hp_, l, pos), pos, A_.data() + t * d_.q_dim);
        }
        Q_ = {};
    }
    product(A_, w_.attn_output[l], d_.q_dim, d_.n_embd, O_);
}

void TransformerBlock::attention_residual(std::uint64_t l, std::vector<float>& X) {
    const auto& ob = w_.attn_output_bias[l];
    if (path_ == BlockPath::TokenLoop) {
        // The bias is clipped to n_embd, so an empty bias adds nothing.
        const std::uint64_t nb = std::min<std::uint64_t>(ob.size(), d_.n_embd);
        for (std::uint64_t t = 0; t < n_; ++t) {
            float* o = O_.data() + t * d_.n_embd;
            // The bias goes into O_ itself before the residual sum.
            for (std::uint64_t i = 0; i < nb; ++i) o[i] = o[i] + ob[i];
            float* x = X.data() + t * d_.n_embd;
            for (std::uint64_t i = 0; i < d_.n_embd; ++i) x[i] = x[i] + o[i];
        }
        return;
    }
    // The batched path stops on a bias that is present but shorter than the embedding, and it
    // leaves O_ unchanged.
    if (!ob.empty() && ob.size() < d_.n_embd)
        fatal("attn_output bias has " + std::to_string(ob.size()) + " values; the embedding has " +
              std::to_string(d_.n_embd));
    for (std::uint64_t t = 0; t < n_; ++t) {
        float* x = X.data() + t * d_.n_embd;
        const float* o = O_.data() + t * d_.n_embd;
        if (!ob.empty())
            for (std::uint64_t i = 0; i < d_.n_embd; ++i) x[i] = (o[i] + ob[i]) + x[i];
        else
            for (std::uint64_t i = 0; i < d_.n_embd; ++i) x[i] = o[i] + x[i];
    }
}

// ---------------------------------------------------------------------------
// Feed-forward and its residual

void TransformerBlock::feed_forward(std::uint64_t l, std::vector<float>& X) {
    // Expert models run moe_ffn on one normed row at a time and add its result to that row's
    // residual.
    if (hp_.expert_count != 0) {
        for (std::uint64_t t = 0; t < n_; ++t) {
            const std::span<const float> xn(Xn_.data() + t * d_.n_embd, d_.n_embd);
            const std::vector<float> f = moe_ffn(xn, l, hp_, w_);
            float* x = X.data() + t * d_.n_embd;
            for (std::uint64_t i = 0; i < d_.n_embd; ++i) x[i] = x[i] + f[i];
        }
        return;
    }
    // A single token-loop row gets gate and up in one pool wake-up, as attention does for Q/K/V.
    if (path_ == BlockPath::TokenLoop && n_ == 1) {
        const GgufFile& file = *w_.file;
        const MatvecJob jobs[2] = {
            {tensor_bytes(file, w_.ffn_gate[l]), w_.ffn_gate[l].ggml_type, d_.n_embd, d_.n_ff, G_},
            {tensor_bytes(file, w_.ffn_up[l]), w_.ffn_up[l].ggml_type, d_.n_embd, d_.n_ff, U_},
        };
        quant_matvec_multi(Xn_, jobs);
    } else {
        product(Xn_, w_.ffn_gate[l], d_.n_embd, d_.n_ff, G_);
        product(Xn_, w_.ffn_up[l], d_.n_embd, d_.n_ff, U_);
    }
    // silu_gate folds each up value into its gate value, so G_ then holds the input of the down
    // projection.
    for (std::size_t i = 0; i < G_.size(); ++i) G_[i] = silu_gate(G_[i], U_[i]);
    // U_ is freed before the down product to lower the batched peak.
    if (path_ == BlockPath::Batched) U_ = {};
    product(G_, w_.ffn_down[l], d_.n_ff, d_.n_embd, D_);
    // Each path keeps its own order of operands in the residual sum.
    if (path_ == BlockPath::TokenLoop) {
        for (std::size_t i = 0; i < X.size(); ++i) X[i] = X[i] + D_[i];
    } else {
        for (std::size_t i = 0; i < X.size(); ++i) X[i] = D_[i] + X[i];
    }
}

}  // namespace velmor::detail
