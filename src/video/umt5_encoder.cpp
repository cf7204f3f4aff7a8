/*
 * Runs the UMT5 encoder forward pass on the processor. Token rows are embedded, passed through
 * each block's pre-norm attention and gated feed-forward with residual adds, and normalised at the
 * end. encode_wan_prompt validates the configuration and output size, tokenises the prompt padded
 * to the context length, and calls umt5_encode. umt5_encode checks tensor shapes, builds the
 * relative-bucket table once and reuses it in every block. Environment variables, read during the
 * pass, switch on TF32 attention and the GPU-order softmax and norm sums.
 */
#include "video/umt5_encoder.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/format.h"
#include "core/utf8.h"
#include "formats/weight_views.h"
#include "tensor/dequant.h"
#include "video/umt5_matmul.h"
#include "video/wan_pack.h"

namespace velmor {

namespace {

// VELMOR_UMT5_TF32_ATTENTION: any valid-Unicode value (empty included) turns
// TF32 on and announces it; "chunks8" adds the chunked dot product.
Umt5AttentionMode read_attention_mode() {
    const char* env = std::getenv("VELMOR_UMT5_TF32_ATTENTION");
    // An unset variable or one that is not valid UTF-8 leaves every flag off; any other value,
    // empty included, turns TF32 on.
    if (!env || !utf8_valid(std::string_view(env))) return {};
    const std::string line = "UMT5 DIAGNOSTIC: tf32 attention emulation active (mode=" + debug_quote(env) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    Umt5AttentionMode mode;
    mode.tf32 = true;
    // Only the exact value chunks8 adds chunking; any other value gives TF32 with a single chain.
    mode.chunks8 = std::string_view(env) == "chunks8";
    return mode;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

void check_len(const std::vector<float>& v, std::uint64_t need, const std::string& what) {
    if (v.size() < need)
        fatal("UMT5 " + what + " has " + std::to_string(v.size()) + " values; at least " + std::to_string(need) +
              " needed");
}

// What the forward pass reads of the graph, checked before any work.
void check_shapes(const Umt5Weights& w) {
    const Umt5Config& c = w.config;
    if (c.relative_buckets_count < kUmt5MinBuckets)
        fatal("UMT5 relative_buckets_count " + std::to_string(c.relative_buckets_count) + " is below " +
              std::to_string(kUmt5MinBuckets));
    // Attention reads columns h x key_length + u of each row for every head, so all heads together
    // must fit within embedding_length.
    if (checked_mul(c.head_count, c.key_length) > c.embedding_length)
        fatal("UMT5 heads x key length exceeds the embedding length");
    // Attention indexes rel_b at bucket x head_count + h, so each block's table needs
    // relative_buckets_count x head_count values.
    const std::uint64_t bias = checked_mul(c.relative_buckets_count, c.head_count);
    for (std::size_t b = 0; b < w.blocks.size(); ++b) {
        const std::string p = "block " + std::to_string(b) + " ";
        check_len(w.blocks[b].attn_norm, c.embedding_length, p + "attention norm");
        check_len(w.blocks[b].ffn_norm, c.embedding_length, p + "feed-forward norm");
        check_len(w.blocks[b].attn_rel_b, bias, p + "relative bias table");
    }
    check_len(w.output_norm, c.embedding_length, "output norm");
}

void embed(const Umt5Weights& w, std::span<const std::uint32_t> ids, std::uint64_t n, std::vector<float>& hidden) {
    const std::uint64_t d = w.config.embedding_length;
    const TensorInfo& t = *w.token_embd;
    const std::span<const std::uint8_t> table = tensor_bytes(*w.gguf, t);
    const std::uint64_t row = ggml_type_size(t.ggml_type, d);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t start = checked_mul(ids[i], row);
        // The test is written as a subtraction so that start + row cannot overflow. An id whose
        // row would run past the table is fatal.
        if (start > table.size() || table.size() - start < row)
            fatal("UMT5 token id " + std::to_string(ids[i]) + " lies outside token_embd.weight");
        std::vector<float> v = dequantize(table.subspan(start, row), t.ggml_type, d);
        if (v.size() != d) fatal("UMT5 embedding rows do not decode to the embedding length");
        std::memcpy(hidden.data() + i * d, v.data(), d * sizeof(float));
    }
}

std::vector<std::uint32_t> bucket_table(std::uint64_t n, const Umt5Config& c) {
    // An n x n table indexed by query i, then key j.
    std::vector<std::uint32_t> b(checked_mul(n, n));
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            b[i * n + j] = static_cast<std::uint32_t>(umt5_relative_bucket(
                static_cast<std::int64_t>(j) - static_cast<std::int64_t>(i), c.relative_buckets_count, c.max_distance));
    return b;
}

float gelu_tanh(float g) {
    // The tanh form of GELU, with the inner polynomial factored as (0.044715 g^2 + 1) times g
    // times the constant and the 0.5 applied last. This grouping fixes every rounding step.
    return (::tanhf(((g * 0.044715f) * g + 1.0f) * (g * 0.7978846f)) + 1.0f) * (g * 0.5f);
}

void norm_rows(const std::vector<float>& x, const std::vector<float>& w, float eps, std::uint64_t n, std::uint64_t d,
               std::vector<float>& out) {
    for (std::uint64_t i = 0; i < n; ++i)
        umt5_rms_norm(std::span<const float>(x).subspan(i * d, d), w, eps, std::span<float>(out).subspan(i * d, d));
}

void add_into(std::vector<float>& h, const std::vector<float>& delta) {
    // delta must hold at least h.size() values; the projections passed here return n x d.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = h[i] + delta[i];
}

}  // namespace

std::uint64_t umt5_relative_bucket(std::int64_t r, std::uint64_t buckets, std::uint64_t max_distance) {
    // The function is public, so it checks the bucket count itself.
    if (buckets < kUmt5MinBuckets)
        fatal("UMT5 relative_buckets_count " + std::to_string(buckets) + " is below " + std::to_string(kUmt5MinBuckets));
    // Offsets whose magnitude is below exact keep their own bucket, and larger ones grow
    // logarithmically. With 32 buckets and distance 128: half is 16 and exact is 8. r = -3 gives
    // bucket 3 and r = 3 gives 19. r = 20 gives t = ln(2.5) / ln(16) x 8 ≈ 2.64, so bucket 10,
    // plus 16 gives 26.
    const std::uint64_t half = buckets / 2, exact = buckets / 4;
    // Negated in unsigned arithmetic, so even the most negative int64 gets its magnitude.
    const std::uint64_t a = r < 0 ? 0 - static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r);
    std::uint64_t bucket;
    if (a < exact) {
        bucket = a;
    } else {
        const float fe = static_cast<float>(exact);
        float t = ::logf(static_cast<float>(a) / fe);
        t = t / ::logf(static_cast<float>(max_distance) / fe);
        t = t * static_cast<float>(half - exact);
        // half - 1 - exact >= 0 because buckets >= 2. Compared in float, so a
        // NaN (0/0 at a = exact = max_distance, or any a when exact is 0) or
        // an infinity never reaches the integer conversion.
        const std::uint64_t room = half - 1 - exact;
        if (!(t > 0.0f)) bucket = exact;
        else if (t >= static_cast<float>(room)) bucket = half - 1;
        else bucket = std::min(exact + static_cast<std::uint64_t>(t), half - 1);
    }
    // Later keys use the upper half of the buckets; r = 0 and earlier keys use the lower half.
    if (r > 0) bucket += half;
    return bucket;
}

void umt5_rms_norm(std::span<const float> x, std::span<const float> w, float eps, std::span<float> out) {
    const std::size_t count = x.size();
    if (count == 0) return;
    if (w.size() < count || out.size() < count) fatal("UMT5 RMS norm: weight or output shorter than the row");
    // The variable is read on every call, and only rows of exactly 4096 values take the GPU order.
    if (count == 4096 && env_present("VELMOR_UMT5_CUDA_NORM")) {
        if (w.size() != 4096 || out.size() != 4096) fatal("UMT5 GPU-order RMS norm needs 4096-value weight and output");
        std::array<float, 32> groups{};
        for (std::size_t g = 0; g < 32; ++g) {
            std::array<float, 32> lanes{};
            for (std::size_t l = 0; l < 32; ++l) {
                // Thread t (0 to 1023) sums the squares of x[t], x[t+1024], x[t+2048] and
                // x[t+3072] with fused adds; for example, t = 5 covers 5, 1029, 2053 and 3077.
                // Warp g holds threads 32g to 32g+31.
                const std::size_t t = g * 32 + l;
                float c = 0.0f;
                for (std::size_t k = 0; k < 4; ++k) c = ::fmaf(x[t + k * 1024], x[t + k * 1024], c);
                lanes[l] = c;
            }
            groups[g] = warp_sum(lanes);
        }
        const float total = warp_sum(groups);
        // This path multiplies by a reciprocal, while the default path divides by the root, so the
        // two round differently.
        const float scale = 1.0f / ::sqrtf(eps + total * (1.0f / 4096.0f));
        for (std::size_t i = 0; i < count; ++i) out[i] = w[i] * (x[i] * scale);
        return;
    }
    float ss = 0.0f;
    for (std::size_t i = 0; i < count; ++i) ss = ss + x[i] * x[i];
    const float mean = ss / static_cast<float>(count);
    const float r = ::sqrtf(eps + mean);
    for (std::size_t i = 0; i < count; ++i) out[i] = (x[i] / r) * w[i];
}

std::vector<float> umt5_encode(const Umt5Weights& w, std::span<const std::uint32_t> ids, std::uint64_t valid) {
    check_shapes(w);
    const Umt5Config& c = w.config;
    const std::uint64_t d = c.embedding_length, F = c.feed_forward_length;
    // Positions from valid on are neither embedded nor attended: they take no part in any softmax
    // and stay zero in result.
    const std::uint64_t n = std::min<std::uint64_t>(ids.size(), valid);
    std::vector<float> result(checked_mul(ids.size(), d), 0.0f);
    // Read before the empty case returns, so the TF32 announcement prints even when there are no
    // valid tokens.
    const Umt5AttentionMode mode = read_attention_mode();
    if (n == 0) return result;

    std::vector<float> hidden(checked_mul(n, d));
    embed(w, ids, n, hidden);
    // Offsets depend only on n, so one table serves every block.
    const std::vector<std::uint32_t> buckets = bucket_table(n, c);
    std::vector<float> normed(hidden.size()), att(hidden.size());
    const GgufFile& g = *w.gguf;
    const std::uint64_t L = c.context_length;
    for (const Umt5Block& b : w.blocks) {
        norm_rows(hidden, b.attn_norm, c.layer_norm_rms_epsilon, n, d, normed);
        // L is passed as the column count that umt5_matmul's routing hands to stream-K emulation.
        const std::vector<float> q = umt5_matmul(g, L, normed, *b.attn_q, d, d, n);
        const std::vector<float> k = umt5_matmul(g, L, normed, *b.attn_k, d, d, n);
        const std::vector<float> v = umt5_matmul(g, L, normed, *b.attn_v, d, d, n);
        Umt5AttentionMode block_mode = mode;
        // The GPU-order softmax only applies to rows of at most 512 keys; otherwise the block
        // keeps the sequential sum.
        block_mode.cuda_softmax512 = n <= 512 && env_present("VELMOR_UMT5_CUDA_SOFTMAX_512");
        // att is zeroed and rewritten on each call, so reusing it across blocks carries nothing
        // over.
        umt5_self_attention(c, n, q, k, v, b.attn_rel_b, buckets, block_mode, att);
        add_into(hidden, umt5_matmul(g, L, att, *b.attn_o, d, d, n));

        norm_rows(hidden, b.ffn_norm, c.layer_norm_rms_epsilon, n, d, normed);
        std::vector<float> gate = umt5_matmul(g, L, normed, *b.ffn_gate, d, F, n);
        const std::vector<float> up = umt5_matmul(g, L, normed, *b.ffn_up, d, F, n);
        // GELU of the gate times the up projection, computed in place in gate, which then feeds
        // ffn_down with F inputs.
        for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = gelu_tanh(gate[i]) * up[i];
        add_into(hidden, umt5_matmul(g, L, gate, *b.ffn_down, F, d, n));
    }
    // Only the first n rows of result are written; the rest stay zero from construction.
    norm_rows(hidden, w.output_norm, c.layer_norm_rms_epsilon, n, d, result);
    return result;
}

Result<Tensor> encode_wan_prompt(const WanPack& pack, std::string_view prompt) {
    const Umt5Config c = read_umt5_config(pack.umt5_gguf);
    const std::uint64_t L = c.context_length, d = c.embedding_length;
    // The weights come first: their error is the one a broken file reports.
    auto weights = load_umt5_weights(pack.umt5_gguf);
    if (!weights) return fail(std::move(weights.error()));
    // The result's shape is settled before anything of its size is
    // allocated (the token lists have L entries): an empty shape gives the
    // tensor constructor's error now instead of after the pass, and a size
    // that does not fit in 64 bits is refused.
    if (auto count = checked_element_count({L, d}); !count) return fail(std::move(count.error()));
    std::uint64_t bytes = 0;
    // Refuses contexts whose L x d or L x feed_forward_length floats would overflow a 64-bit byte
    // count; these are the largest buffers the pass allocates.
    if (__builtin_mul_overflow(L * d, sizeof(float), &bytes) || c.feed_forward_length > UINT64_MAX / sizeof(float) ||
        __builtin_mul_overflow(L, c.feed_forward_length * sizeof(float), &bytes))
        return fail("UMT5 context of " + std::to_string(L) + " tokens is too large");
    if (c.relative_buckets_count < kUmt5MinBuckets)
        return fail("UMT5 relative_buckets_count " + std::to_string(c.relative_buckets_count) + " is below " +
                    std::to_string(kUmt5MinBuckets));
    // valid is the unpadded token count, capped at L. Only those positions are computed, and the
    // padded ids only supply the length of the result.
    const std::uint64_t valid = std::min<std::uint64_t>(L, t5_encode(pack.tokenizer, prompt).size());
    const std::vector<std::uint32_t> ids = t5_encode_padded(pack.tokenizer, prompt, L);
    std::vector<float> values = umt5_encode(*weights, ids, valid);
    return Tensor::create({L, d}, std::move(values));
}

}  // namespace velmor
