// The token loop of the processor forward pass: a run of consecutive tokens
// through every transformer block (llm/transformer_block.h), layer by layer.
// One token is the per-token forward pass; several tokens (the prefill's
// token loop) give each token exactly the arithmetic it would get alone,
// while every weight matrix is streamed from memory once per layer instead of
// once per token. Also the products of several rows and the mixture-of-experts
// feed-forward the block calls.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/parallel.h"
#include "formats/weight_views.h"
#include "llm/forward_detail.h"
#include "llm/sort_scores.h"
#include "llm/transformer_block.h"
#include "tensor/quant_matvec.h"

namespace velmor::detail {

void check_layer_lists(const ModelHparams& hp, const ModelWeights& w, const KvCache& cache) {
    const std::uint64_t L = hp.block_count;
    auto need = [&](std::size_t have, const char* what) {
        if (have < L)
            fatal(std::string("weights list ") + what + " has " + std::to_string(have) + " entries for " +
                  std::to_string(L) + " layers");
    };
    need(w.attn_norm.size(), "attn_norm");
    need(w.attn_q_norm.size(), "attn_q_norm");
    need(w.attn_k_norm.size(), "attn_k_norm");
    need(w.attn_q.size(), "attn_q");
    need(w.attn_k.size(), "attn_k");
    need(w.attn_v.size(), "attn_v");
    need(w.attn_output.size(), "attn_output");
    need(w.attn_q_bias.size(), "attn_q_bias");
    need(w.attn_k_bias.size(), "attn_k_bias");
    need(w.attn_v_bias.size(), "attn_v_bias");
    need(w.attn_output_bias.size(), "attn_output_bias");
    need(w.attn_sinks.size(), "attn_sinks");
    need(w.ffn_norm.size(), "ffn_norm");
    if (hp.expert_count == 0) {
        need(w.ffn_gate.size(), "ffn_gate");
        need(w.ffn_up.size(), "ffn_up");
        need(w.ffn_down.size(), "ffn_down");
    } else {
        need(w.moe.size(), "moe");
    }
    if (cache.layers.size() < L)
        fatal("KV cache has " + std::to_string(cache.layers.size()) + " layers; the model has " +
              std::to_string(L));
    if (!w.file) fatal("weights hold no model file");
}

void matvec_rows(std::span<const float> xs, std::uint64_t n, std::span<const std::uint8_t> w, GgmlType type,
                 std::uint64_t in, std::uint64_t out, std::span<float> ys) {
    if (checked_mul(n, in) > xs.size() || checked_mul(n, out) > ys.size())
        fatal("matvec_rows: activation or result buffer too short");
    if (n == 0) return;
    if (n == 1) {
        quant_matvec_into(xs.first(in), w, type, in, out, ys.first(out));
        return;
    }
    // Each weight row group decoded once for several tokens, where a kernel
    // does that; every token's bits are those of its own product.
    if (quant_matvec_tokens(xs, n, w, type, in, out, ys)) return;
    const std::uint64_t row_bytes = ggml_type_size(type, in);
    // Row blocks are only taken from a matrix whose bytes cover every row and
    // whose rows have their own bytes; anything else goes to quant_matvec
    // whole, one row of activations at a time, which reports it.
    std::uint64_t total = 0;
    const bool blockable = row_bytes != 0 && !__builtin_mul_overflow(row_bytes, out, &total) && total <= w.size();
    if (!blockable) {
        for (std::uint64_t t = 0; t < n; ++t)
            quant_matvec_into(xs.subspan(t * in, in), w, type, in, out, ys.subspan(t * out, out));
        return;
    }
    // A block of ~192 KiB of weights stays in a core's L2 while every
    // activation row is multiplied with it.
    constexpr std::uint64_t kBlockBytes = 192 * 1024;
    // Smaller blocks when the matrix would otherwise give the pool too few.
    const std::uint64_t spread = (out + 2 * pool_threads() - 1) / (2 * pool_threads());
    const std::uint64_t rows_per_block = std::max<std::uint64_t>(1, std::min(kBlockBytes / row_bytes, spread));
    const std::uint64_t blocks = (out + rows_per_block - 1) / rows_per_block;
    parallel_for(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        std::vector<float> tmp;
        for (std::size_t b = b0; b < b1; ++b) {
            const std::uint64_t r0 = b * rows_per_block;
            const std::uint64_t rows = std::min(rows_per_block, out - r0);
            const auto wb = w.subspan(r0 * row_bytes, rows * row_bytes);
            tmp.resize(rows);
            for (std::uint64_t t = 0; t < n; ++t) {
                quant_matvec_into(xs.subspan(t * in, in), wb, type, in, rows, tmp);
                std::copy(tmp.begin(), tmp.end(), ys.begin() + static_cast<std::ptrdiff_t>(t * out + r0));
            }
        }
    });
}

namespace {

// Byte range of expert e in a stacked expert tensor whose experts each hold
// `elems` elements.
std::span<const std::uint8_t> expert_slice(const ModelWeights& w, const TensorInfo& t, std::uint64_t e,
                                           std::uint64_t elems) {
    const std::span<const std::uint8_t> all = tensor_bytes(*w.file, t);
    const std::uint64_t size = ggml_type_size(t.ggml_type, elems);
    const std::uint64_t start = checked_mul(e, size);
    if (checked_add(start, size) > all.size())
        fatal("expert " + std::to_string(e) + " of " + t.name + " lies past the end of the tensor");
    return all.subspan(start, size);
}

void add_expert_bias(std::vector<float>& x, const std::vector<float>& bias, std::uint64_t e, const char* what) {
    if (bias.empty()) return;
    const std::uint64_t n = x.size();
    const std::uint64_t start = checked_mul(e, n);
    if (checked_add(start, n) > bias.size())
        fatal(std::string(what) + " range of expert " + std::to_string(e) + " lies outside the bias (" +
              std::to_string(bias.size()) + " values)");
    for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] + bias[start + i];
}

}  // namespace

std::vector<ScorePair> moe_route(std::span<const float> z, std::uint64_t k, bool weights_norm) {
    const std::uint64_t X = z.size();
    std::vector<ScorePair> pairs(X);
    for (std::uint64_t e = 0; e < X; ++e) pairs[e] = {e, z[e]};
    sort_scores_desc(pairs);
    if (k > X) fatal("expert_used_count " + std::to_string(k) + " exceeds expert_count " + std::to_string(X));
    std::vector<ScorePair> chosen(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k));
    float mx = -std::numeric_limits<float>::infinity();
    float S = -0.0f;
    if (weights_norm) {
        // Softmax over the chosen logits only.
        for (const auto& c : chosen) mx = std::fmax(mx, c.second);
        for (const auto& c : chosen) S = S + std::exp(c.second - mx);
    } else {
        // The full softmax over every expert, not renormalised.
        for (float v : z) mx = std::fmax(mx, v);
        for (float v : z) S = S + std::exp(v - mx);
    }
    for (auto& c : chosen) c.second = std::exp(c.second - mx) / S;
    return chosen;
}

std::vector<float> moe_ffn(std::span<const float> xn2, std::uint64_t layer, const ModelHparams& hp,
                           const ModelWeights& w) {
    const ForwardDims d = forward_dims(hp);
    const MoeLayer& m = w.moe[layer];
    const std::uint64_t X = hp.expert_count;
    if (checked_mul(X, d.n_embd) > m.router.size())
        fatal("router of layer " + std::to_string(layer) + " has " + std::to_string(m.router.size()) +
              " values; expected " + std::to_string(X) + " rows of " + std::to_string(d.n_embd));
    if (xn2.size() < d.n_embd) fatal("router input shorter than the embedding");

    // 1. Router logits, one sequential dot product per expert.
    std::vector<float> z(X);
    parallel_for(X, 8, [&](std::size_t b, std::size_t e_end) {
        for (std::size_t e = b; e < e_end; ++e) {
            const float* row = m.router.data() + e * d.n_embd;
            float acc = -0.0f;
            for (std::uint64_t i = 0; i < d.n_embd; ++i) acc = acc + xn2[i] * row[i];
            z[e] = acc;
        }
    });
    if (!m.router_bias.empty()) {
        const std::uint64_t n = std::min<std::uint64_t>(X, m.router_bias.size());
        for (std::uint64_t e = 0; e < n; ++e) z[e] = z[e] + m.router_bias[e];
    }

    // 2-4. Choose the experts and weigh them.
    const std::vector<ScorePair> chosen = moe_route(z, hp.expert_used_count, hp.expert_weights_norm);
    const std::uint64_t k = chosen.size();

    // 5. The chosen experts, best first.
    std::vector<float> acc(d.n_embd, 0.0f);
    std::vector<float> g(d.n_ff), u(d.n_ff), h(d.n_ff), y(d.n_embd);
    const std::uint64_t elems = checked_mul(d.n_embd, d.n_ff);
    for (std::uint64_t j = 0; j < k; ++j) {
        const std::uint64_t e = chosen[j].first;
        quant_matvec_into(xn2.first(d.n_embd), expert_slice(w, m.gate_exps, e, elems), m.gate_exps.ggml_type,
                          d.n_embd, d.n_ff, g);
        quant_matvec_into(xn2.first(d.n_embd), expert_slice(w, m.up_exps, e, elems), m.up_exps.ggml_type,
                          d.n_embd, d.n_ff, u);
        add_expert_bias(g, m.gate_exps_bias, e, "ffn_gate_exps bias");
        add_expert_bias(u, m.up_exps_bias, e, "ffn_up_exps bias");
        if (hp.gpt_oss) {
            for (std::uint64_t i = 0; i < d.n_ff; ++i) h[i] = gpt_oss_gate(g[i], u[i]);
        } else {
            for (std::uint64_t i = 0; i < d.n_ff; ++i) h[i] = silu_gate(g[i], u[i]);
        }
        quant_matvec_into(h, expert_slice(w, m.down_exps, e, elems), m.down_exps.ggml_type, d.n_ff, d.n_embd, y);
        add_expert_bias(y, m.down_exps_bias, e, "ffn_down_exps bias");
        const float wj = chosen[j].second;
        for (std::uint64_t i = 0; i < d.n_embd; ++i) acc[i] = y[i] * wj + acc[i];
    }
    return acc;
}

std::vector<float> forward_tokens(std::span<const std::uint64_t> tokens, std::uint64_t pos0,
                                  const ModelHparams& hp, const ModelWeights& w, KvCache& cache) {
    const ForwardDims d = forward_dims(hp);
    const std::uint64_t n = tokens.size();
    if (n == 0) fatal("forward pass over no tokens");
    check_tokens(tokens, d.vocab);
    check_layer_lists(hp, w, cache);

    // The residual stream of every token, n x n_embd.
    std::vector<float> X(checked_mul(n, d.n_embd));
    for (std::uint64_t t = 0; t < n; ++t) embedding_row(w, d, tokens[t], X.data() + t * d.n_embd);

    TransformerBlock block(BlockPath::TokenLoop, hp, w, cache, n);
    for (std::uint64_t l = 0; l < d.layers; ++l) block.run(l, X, pos0);
    return std::vector<float>(X.end() - static_cast<std::ptrdiff_t>(d.n_embd), X.end());
}

}  // namespace velmor::detail
