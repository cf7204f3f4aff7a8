/*
 * Holds the steps of the processor forward pass: cache position counts, sizes checked from the
 * hyperparameters, RMS norms, per-head Q/K norms, rotary position tables with optional YaRN
 * scaling, sliding-window starts, cached attention and the embedding lookup. forward_token runs
 * one token through detail::forward_tokens, which appends a position to each layer of the KvCache;
 * forward_logits adds the output norm and projection on top of it. Attention reads only positions
 * already in the cache, and the index ranges are checked against it first. Each bad size or index
 * is a fatal stop, and allocation failures become fatal stops through stop_on_alloc_failure.
 */
#include "llm/forward_cpu.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/parallel.h"
#include "formats/weight_views.h"
#include "llm/forward_detail.h"
#include "tensor/attention_cached.h"
#include "tensor/dequant.h"
#include "tensor/quant_matvec.h"

namespace velmor {

std::uint64_t KvCache::positions(std::uint64_t layer, std::uint64_t kv_dim) const {
    check_index(layer, layers.size(), "KV cache layer");
    if (kv_dim == 0) fatal("KV cache position count needs a non-zero key/value width");
    // Integer division drops a partial row: keys of 3*kv_dim + 5 values count as 3 positions.
    return layers[layer].k.size() / kv_dim;
}

ForwardDims forward_dims(const ModelHparams& hp) {
    ForwardDims d;
    d.n_embd = hp.embedding_length;
    d.n_ff = hp.feed_forward_length;
    d.head_dim = hp.head_dim;
    d.n_head = hp.head_count;
    d.n_head_kv = hp.head_count_kv;
    // A checked product, so a damaged head count stops the run instead of wrapping q_dim to a
    // small size.
    d.q_dim = checked_mul(hp.head_dim, hp.head_count);
    d.kv_dim = checked_mul(hp.head_dim, hp.head_count_kv);
    d.vocab = hp.vocab_size;
    d.layers = hp.block_count;
    return d;
}

// ---------------------------------------------------------------------------
// Shared steps

float rms_of(std::span<const float> x, float eps) {
    // Summed from -0.0 in index order, as the header promises, so any caller gets the same bits.
    // Example: x = {3, 4} with eps 0 gives sum 25, 25 / 2 = 12.5, and sqrt ≈ 3.536.
    float sum = -0.0f;
    for (float v : x) sum = sum + v * v;
    return std::sqrt(sum / static_cast<float>(x.size()) + eps);
}

static void rms_norm_into(std::span<const float> x, float rms, std::span<const float> w, float* out) {
    // Checked before any write, so a short weight leaves `out` untouched.
    if (w.size() < x.size())
        fatal("norm weight has " + std::to_string(w.size()) + " values; the vector has " +
              std::to_string(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] / rms * w[i];
}

std::vector<float> rms_norm_apply(std::span<const float> x, float rms, std::span<const float> w) {
    std::vector<float> out(x.size());
    rms_norm_into(x, rms, w, out.data());
    return out;
}

void rms_norm_rows(const float* x, std::uint64_t rows, std::uint64_t width, std::span<const float> w, float eps,
                   float* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::span<const float> xr(x + r * width, width);
        const float rms = rms_of(xr, eps);
        rms_norm_into(xr, rms, w, out + r * width);  // element i reads only x[i]: safe in place
    }
}

void qk_head_norm(std::span<float> x, std::span<const float> w, std::uint64_t heads,
                  std::uint64_t head_dim, float eps) {
    if (w.empty()) return;
    // Per-head normalisation. For example, 8 heads of 64 with a 64-value weight are normalised as
    // 8 rows of 64. When head_dim equals the length of x, this branch is taken before the
    // whole-vector one.
    if (w.size() == head_dim) {
        const std::uint64_t span_len = checked_mul(heads, head_dim);
        if (span_len > x.size()) fatal("Q/K norm: " + std::to_string(heads) + " heads exceed the projection");
        rms_norm_rows(x.data(), heads, head_dim, w, eps, x.data());
        return;
    }
    if (w.size() == x.size()) {
        rms_norm_rows(x.data(), 1, x.size(), w, eps, x.data());
        return;
    }
    fatal("Q/K norm weight shape does not match projection");
}

RopeParams rope_params(const ModelHparams& hp) {
    RopeParams rp;
    rp.freq_base = hp.rope_theta;
    // YaRN is on only when both settings ask for it. Otherwise the rotation uses the plain
    // frequencies, and the attention scale gets no correction.
    rp.yarn = hp.rope_scaling_factor > 1.0f && hp.rope_orig_ctx != 0;
    rp.yarn_factor = hp.rope_scaling_factor;
    rp.yarn_orig_ctx = static_cast<float>(hp.rope_orig_ctx);
    rp.neox = hp.rope_neox;
    return rp;
}

float attention_scale(const ModelHparams& hp) {
    const RopeParams rp = rope_params(hp);
    float m = 1.0f;
    if (rp.yarn) {
        // Example: yarn_factor 4 gives t = 0.1·ln4 + 1 ≈ 1.139 and m ≈ 1.296. With head_dim 64 the
        // scale is 0.125 · 1.296 ≈ 0.162.
        const float t = 0.1f * std::log(rp.yarn_factor) + 1.0f;
        m = t * t;
    }
    return (1.0f / std::sqrt(static_cast<float>(hp.head_dim))) * m;
}

namespace detail {

void rope_tables(std::uint64_t head_dim, std::uint64_t pos, const RopeParams& rp, std::vector<float>& sn,
                 std::vector<float>& cs) {
    // θ and its sine and cosine depend only on (i, pos): computing them once per
    // call for all heads gives the same bits as computing them per head.
    const std::uint64_t half = head_dim / 2;
    sn.resize(half);
    cs.resize(half);
    for (std::uint64_t i = 0; i < half; ++i) {
        // theta_i = base^(-2i/head_dim). For example, base 10000, head_dim 64 and i = 16 give
        // 10000^-0.5 = 0.01.
        float theta = 1.0f / std::pow(rp.freq_base, static_cast<float>(2 * i) / static_cast<float>(head_dim));
        if (rp.yarn) {
            const float L = rp.yarn_orig_ctx;
            // r is clamped to [0, 1] below and blends the two frequencies: r = 1 keeps theta, r =
            // 0 divides it by yarn_factor. The denominator is L·(1 − 1/32).
            float r = (-6.2831855f / theta + L) / (L * -0.03125f + L);
            if (r < 0.0f) r = 0.0f;  // a NaN stays NaN, as a clamp does
            if (r > 1.0f) r = 1.0f;
            theta = (theta / rp.yarn_factor) * (1.0f - r) + theta * r;
        }
        const float angle = theta * static_cast<float>(pos);
        sn[i] = std::sin(angle);
        cs[i] = std::cos(angle);
    }
}

void rope_apply(std::span<float> x, std::uint64_t heads, std::uint64_t head_dim, bool neox,
                const std::vector<float>& sn, const std::vector<float>& cs) {
    const std::uint64_t half = head_dim / 2;
    if (checked_mul(heads, head_dim) > x.size()) fatal("RoPE: heads exceed the vector");
    for (std::uint64_t h = 0; h < heads; ++h) {
        float* xh = x.data() + h * head_dim;
        for (std::uint64_t i = 0; i < half; ++i) {
            // NeoX pairs element i with i + half, and the other layout pairs neighbours. For
            // head_dim 4 that is (0,2),(1,3) against (0,1),(2,3).
            const std::uint64_t a = neox ? i : 2 * i;
            const std::uint64_t b = neox ? i + half : 2 * i + 1;
            // Both values are read before either is written, because xb's new value needs the old
            // xa.
            const float xa = xh[a], xb = xh[b];
            xh[a] = cs[i] * xa - sn[i] * xb;
            xh[b] = sn[i] * xa + cs[i] * xb;
        }
    }
}

}  // namespace detail

void rope_rotate(std::span<float> x, std::uint64_t heads, std::uint64_t head_dim, std::uint64_t pos,
                 const RopeParams& rp) {
    // The tables depend only on head_dim, pos and rp. Splitting them from the rotation lets one
    // pair of tables serve any number of heads.
    std::vector<float> sn, cs;
    detail::rope_tables(head_dim, pos, rp, sn, cs);
    detail::rope_apply(x, heads, head_dim, rp.neox, sn, cs);
}

std::uint64_t attention_first(const ModelHparams& hp, std::uint64_t layer, std::uint64_t pos) {
    const std::uint64_t W = hp.sliding_window;
    // Only even layers of a windowed model slide. Odd layers, and models with window 0, attend
    // from position 0.
    if (W == 0 || layer % 2 != 0) return 0;
    // pos + 1 - W, saturating at 0 (pos + 1 cannot overflow for a real cache,
    // but a position of 2^64-1 must not wrap either).
    if (pos >= W) return pos - W + 1;
    return 0;
}

namespace {

// Checks that the keys (or values) of kv head j at positions [.., last] lie in
// `buf` before the attention reads them without further checks.
void check_kv_range(const std::vector<float>& buf, std::uint64_t last, std::uint64_t kv_dim,
                    std::uint64_t j, std::uint64_t head_dim, const char* what) {
    // head_end is the end of head j inside one position's row; end is one past the last value read
    // at `last`. Example: kv_dim 256, head_dim 64, j = 3 and last = 9 give head_end 256 and end
    // 2560, so 10 cached positions are needed.
    const std::uint64_t head_end = checked_add(checked_mul(j, head_dim), head_dim);
    const std::uint64_t end = checked_add(checked_mul(last, kv_dim), head_end);
    if (head_end > kv_dim || end > buf.size())
        fatal(std::string("KV cache ") + what + " range out of bounds: position " + std::to_string(last) +
              ", head " + std::to_string(j) + ", " + std::to_string(buf.size()) + " values cached");
}

}  // namespace

std::vector<float> attention_scores(const KvCache& cache, std::uint64_t layer, std::uint64_t kv_head,
                                    std::span<const float> q_head, float scale, std::uint64_t first,
                                    std::uint64_t last, std::uint64_t kv_dim, std::uint64_t head_dim) {
    check_index(layer, cache.layers.size(), "KV cache layer");
    // An empty range gives no scores here, whereas attend_into stops on one.
    if (first > last) return {};
    if (q_head.size() < head_dim) fatal("attention: query head shorter than head_dim");
    const KvLayer& kv = cache.layers[layer];
    check_kv_range(kv.k, last, kv_dim, kv_head, head_dim, "key");
    std::vector<float> out(last - first + 1);
    // kv_head * head_dim is the head's offset inside each position's row of kv_dim values.
    cached_scores(kv.k.data(), kv_head * head_dim, q_head.data(), scale, first, last, kv_dim, head_dim, out.data(),
                  cached_attention_vector(kv_dim));
    return out;
}

std::vector<float> attend(const KvCache& cache, std::uint64_t layer, std::span<const float> q,
                          std::span<const float> sinks, const ForwardDims& d, float scale,
                          std::uint64_t first, std::uint64_t last) {
    std::vector<float> a(d.q_dim, 0.0f);
    detail::attend_into(cache, layer, q, sinks, d, scale, first, last, a.data());
    return a;
}

namespace detail {

void attend_into(const KvCache& cache, std::uint64_t layer, std::span<const float> q,
                 std::span<const float> sinks, const ForwardDims& d, float scale, std::uint64_t first,
                 std::uint64_t last, float* a) {
    check_index(layer, cache.layers.size(), "KV cache layer");
    const KvLayer& kv = cache.layers[layer];
    if (q.size() < d.q_dim) fatal("attention: query shorter than q_dim");
    if (d.n_head == 0) return;
    // The largest kv head any query head maps to is (n_head-1)*n_kv/n_head;
    // checking it (and the last position) covers every read below.
    const std::uint64_t j_max = checked_mul(d.n_head - 1, d.n_head_kv) / d.n_head;
    check_kv_range(kv.k, last, d.kv_dim, j_max, d.head_dim, "key");
    check_kv_range(kv.v, last, d.kv_dim, j_max, d.head_dim, "value");
    // The bounds checks above run before this check, so a range that is both empty and out of
    // bounds reports the bounds.
    if (first > last) fatal("attention: empty position range");
    // The output is cleared here, so a caller passing its own buffer gets no leftover values.
    for (std::uint64_t i = 0; i < d.q_dim; ++i) a[i] = 0.0f;

    const bool vector = cached_attention_vector(d.kv_dim);
    auto head = [&](std::uint64_t h, std::vector<float>& s) {
        const std::uint64_t j = (h * d.n_head_kv) / d.n_head;
        // Heads past the end of `sinks` get -infinity as their sink, which is the value used when
        // no sink applies.
        const float sink = h < sinks.size() ? sinks[h] : -std::numeric_limits<float>::infinity();
        attend_cached_head(kv.k.data(), kv.v.data(), j * d.head_dim, q.data() + h * d.head_dim, sink, scale, first,
                           last, d.kv_dim, d.head_dim, s, a + h * d.head_dim, vector);
    };
    // Heads are independent; spread them only when the work outweighs the
    // pool's hand-over cost.
    const std::uint64_t work = (last - first + 1) * d.head_dim * d.n_head;
    // Example: 100 positions × 64 × 32 heads = 204800 ≥ 65536 runs in parallel; 10 × 64 × 8 = 5120
    // runs serially. Each chunk keeps its own score scratch `s`, so the threads never share it.
    if (work < (1u << 16) || d.n_head == 1) {
        std::vector<float> s;
        for (std::uint64_t h = 0; h < d.n_head; ++h) head(h, s);
    } else {
        parallel_for(d.n_head, 1, [&](std::size_t b, std::size_t e) {
            std::vector<float> s;
            for (std::size_t h = b; h < e; ++h) head(h, s);
        });
    }
}

void check_tokens(std::span<const std::uint64_t> tokens, std::uint64_t vocab) {
    for (std::uint64_t token : tokens)
        if (token >= vocab) fatal("token " + std::to_string(token) + " out of vocab range " + std::to_string(vocab));
}

void embedding_row(const ModelWeights& w, const ForwardDims& d, std::uint64_t token, float* out) {
    // Uses the same check and message as a prompt's token list, so a bad id reads the same from
    // either path.
    check_tokens({&token, 1}, d.vocab);
    const TensorInfo& t = w.token_embd;
    const std::span<const std::uint8_t> bytes = tensor_bytes(*w.file, t);
    // The byte size of one row of n_embd values. Row `token` starts at token·row, and the checked
    // add keeps the row inside the tensor.
    const std::uint64_t row = ggml_type_size(t.ggml_type, d.n_embd);
    const std::uint64_t start = checked_mul(token, row);
    if (checked_add(start, row) > bytes.size())
        fatal("token_embd row " + std::to_string(token) + " lies past the end of the tensor");
    const std::vector<float> v = dequantize(bytes.subspan(start, row), t.ggml_type, d.n_embd);
    // The decoded length is checked as well, so a type whose row decodes to a different count
    // cannot underfill `out`.
    if (v.size() != d.n_embd)
        fatal("token_embd row decodes to " + std::to_string(v.size()) + " values; expected " +
              std::to_string(d.n_embd));
    for (std::uint64_t i = 0; i < d.n_embd; ++i) out[i] = v[i];
}

void add_bias(float* x, std::uint64_t n, const std::vector<float>& bias, const char* what) {
    if (bias.size() < n)
        fatal(std::string(what) + " has " + std::to_string(bias.size()) + " values; the projection has " +
              std::to_string(n));
    for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] + bias[i];
}

}  // namespace detail

// ---------------------------------------------------------------------------
// forward_token / forward_logits

std::vector<float> forward_token(std::uint64_t token, std::uint64_t pos, const ModelHparams& hp,
                                 const ModelWeights& w, KvCache& cache) {
    const std::uint64_t tokens[1] = {token};
    // A one-token span at `pos`, so this token's arithmetic is the same as in the multi-token
    // path.
    return detail::stop_on_alloc_failure("the forward pass",
                                         [&] { return detail::forward_tokens(tokens, pos, hp, w, cache); });
}

std::vector<float> forward_logits(std::uint64_t token, std::uint64_t pos, const ModelHparams& hp,
                                  const ModelWeights& w, KvCache& cache) {
    const std::vector<float> hidden = forward_token(token, pos, hp, w, cache);
    return detail::stop_on_alloc_failure("the logits", [&] { return detail::output_logits(hidden, hp, w); });
}

namespace detail {

std::vector<float> output_logits(std::span<const float> hidden, const ModelHparams& hp, const ModelWeights& w) {
    const ForwardDims d = forward_dims(hp);
    std::vector<float> hn(hidden.size());
    // Normalised into a separate buffer, so the caller's hidden state stays unchanged. The
    // projection then maps n_embd inputs to vocab logits.
    rms_norm_rows(hidden.data(), 1, hidden.size(), w.output_norm, hp.norm_eps, hn.data());
    return quant_matvec(hn, tensor_bytes(*w.file, w.output), w.output.ggml_type, d.n_embd, d.vocab);
}

}  // namespace detail

}  // namespace velmor
