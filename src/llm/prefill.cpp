#include "llm/prefill.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "formats/weight_views.h"
#include "llm/forward_detail.h"
#include "tensor/quant_matmul.h"
#include "tensor/quant_matvec.h"

namespace velmor {

bool prefill_batch_requested() {
    const char* v = std::getenv("VESKO_PREFILL");
    return v != nullptr && std::strcmp(v, "batch") == 0;
}

namespace {
std::vector<float> token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                              KvCache& cache);
std::vector<float> batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                           KvCache& cache);
}  // namespace

std::vector<float> prefill(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                           KvCache& cache) {
    if (tokens.empty()) fatal("empty prompt");
    if (prefill_batch_requested() && hp.expert_count == 0) return prefill_batched(tokens, hp, w, cache);
    return prefill_token_loop(tokens, hp, w, cache);
}

std::vector<float> prefill_token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                      const ModelWeights& w, KvCache& cache) {
    return detail::stop_on_alloc_failure("the prompt prefill", [&] { return token_loop(tokens, hp, w, cache); });
}

std::vector<float> prefill_batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                   const ModelWeights& w, KvCache& cache) {
    return detail::stop_on_alloc_failure("the prompt prefill", [&] { return batched(tokens, hp, w, cache); });
}

namespace {

std::vector<float> token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                              KvCache& cache) {
    if (tokens.empty()) fatal("empty prompt");
    // Runs of tokens go through the blocks layer by layer, so each weight
    // matrix is streamed once per run rather than once per token; every
    // token's arithmetic, and so every bit of the result, is that of feeding
    // the tokens one at a time. The run length bounds the activation memory.
    constexpr std::size_t kRun = 512;
    std::vector<float> hidden;
    for (std::size_t start = 0; start < tokens.size(); start += kRun) {
        const std::size_t len = std::min(kRun, tokens.size() - start);
        hidden = detail::forward_tokens(tokens.subspan(start, len), start, hp, w, cache);
    }
    return detail::output_logits(hidden, hp, w);
}

std::vector<float> matmul(std::span<const float> X, const ModelWeights& w, const TensorInfo& t, std::uint64_t in,
                          std::uint64_t out, std::uint64_t rows) {
    return quant_matmul(X, tensor_bytes(*w.file, t), t.ggml_type, in, out, rows);
}

void rms_norm_rows(const std::vector<float>& X, std::uint64_t n, std::uint64_t width, const std::vector<float>& nw,
                   float eps, std::vector<float>& out, const char* what) {
    if (nw.size() < width)
        fatal(std::string(what) + " has " + std::to_string(nw.size()) + " values; the embedding has " +
              std::to_string(width));
    out.resize(X.size());
    for (std::uint64_t t = 0; t < n; ++t) {
        std::span<const float> x(X.data() + t * width, width);
        const float rms = rms_of(x, eps);
        float* o = out.data() + t * width;
        for (std::uint64_t i = 0; i < width; ++i) o[i] = x[i] / rms * nw[i];
    }
}

std::vector<float> batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                           KvCache& cache) {
    if (tokens.empty()) fatal("empty prompt");
    if (hp.expert_count != 0) fatal("the batched prefill serves dense models only");
    const ForwardDims d = forward_dims(hp);
    detail::check_tokens(tokens, d.vocab);
    detail::check_layer_lists(hp, w, cache);
    const std::uint64_t n = tokens.size();
    const float eps = hp.norm_eps;

    // 1. Embeddings.
    std::vector<float> X(checked_mul(n, d.n_embd));
    for (std::uint64_t t = 0; t < n; ++t) detail::embedding_row(w, d, tokens[t], X.data() + t * d.n_embd);

    // 2. Attention constants.
    const float scale = attention_scale(hp);
    const RopeParams rp = rope_params(hp);
    checked_mul(n, d.n_ff);  // the widest activation matrix must be addressable

    std::vector<float> Xn, sn, cs;
    for (std::uint64_t l = 0; l < d.layers; ++l) {
        const std::uint64_t past = cache.positions(l, d.kv_dim);
        rms_norm_rows(X, n, d.n_embd, w.attn_norm[l], eps, Xn, "attn_norm");
        std::vector<float> Q = matmul(Xn, w, w.attn_q[l], d.n_embd, d.q_dim, n);
        std::vector<float> K = matmul(Xn, w, w.attn_k[l], d.n_embd, d.kv_dim, n);
        std::vector<float> V = matmul(Xn, w, w.attn_v[l], d.n_embd, d.kv_dim, n);
        for (std::uint64_t t = 0; t < n; ++t) {
            const std::uint64_t pos = checked_add(past, t);
            detail::rope_tables(d.head_dim, pos, rp, sn, cs);
            std::span<float> q(Q.data() + t * d.q_dim, d.q_dim);
            std::span<float> k(K.data() + t * d.kv_dim, d.kv_dim);
            detail::add_bias(q.data(), d.q_dim, w.attn_q_bias[l], "attn_q bias");
            qk_head_norm(q, w.attn_q_norm[l], d.n_head, d.head_dim, eps);
            detail::rope_apply(q, d.n_head, d.head_dim, rp.neox, sn, cs);
            detail::add_bias(k.data(), d.kv_dim, w.attn_k_bias[l], "attn_k bias");
            qk_head_norm(k, w.attn_k_norm[l], d.n_head_kv, d.head_dim, eps);
            detail::rope_apply(k, d.n_head_kv, d.head_dim, rp.neox, sn, cs);
            detail::add_bias(V.data() + t * d.kv_dim, d.kv_dim, w.attn_v_bias[l], "attn_v bias");
        }
        // Every row is cached before any attention is computed.
        cache.append(l, K, V);
        K = {};
        V = {};

        std::vector<float> A(checked_mul(n, d.q_dim), 0.0f);
        for (std::uint64_t t = 0; t < n; ++t) {
            const std::uint64_t pos = past + t;
            const std::uint64_t first = attention_first(hp, l, pos);
            detail::attend_into(cache, l, std::span<const float>(Q.data() + t * d.q_dim, d.q_dim), w.attn_sinks[l], d,
                                scale, first, pos, A.data() + t * d.q_dim);
        }
        Q = {};
        const std::vector<float> O = matmul(A, w, w.attn_output[l], d.q_dim, d.n_embd, n);
        const auto& ob = w.attn_output_bias[l];
        if (!ob.empty() && ob.size() < d.n_embd)
            fatal("attn_output bias has " + std::to_string(ob.size()) + " values; the embedding has " +
                  std::to_string(d.n_embd));
        for (std::uint64_t t = 0; t < n; ++t) {
            float* x = X.data() + t * d.n_embd;
            const float* o = O.data() + t * d.n_embd;
            if (!ob.empty())
                for (std::uint64_t i = 0; i < d.n_embd; ++i) x[i] = (o[i] + ob[i]) + x[i];
            else
                for (std::uint64_t i = 0; i < d.n_embd; ++i) x[i] = o[i] + x[i];
        }

        rms_norm_rows(X, n, d.n_embd, w.ffn_norm[l], eps, Xn, "ffn_norm");
        std::vector<float> G = matmul(Xn, w, w.ffn_gate[l], d.n_embd, d.n_ff, n);
        {
            const std::vector<float> U = matmul(Xn, w, w.ffn_up[l], d.n_embd, d.n_ff, n);
            for (std::size_t i = 0; i < G.size(); ++i) G[i] = detail::silu_gate(G[i], U[i]);
        }
        const std::vector<float> D = matmul(G, w, w.ffn_down[l], d.n_ff, d.n_embd, n);
        for (std::size_t i = 0; i < X.size(); ++i) X[i] = D[i] + X[i];
    }

    // 4. Logits of the last row.
    const std::span<const float> last(X.data() + (n - 1) * d.n_embd, d.n_embd);
    return detail::output_logits(last, hp, w);
}

}  // namespace

}  // namespace velmor
