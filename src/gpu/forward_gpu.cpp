/*
 * Runs one token through the model on the GPU. The token's embedding row is dequantized on the
 * host and uploaded as the hidden vector. Each block then adds an attention branch and either a
 * dense or a mixture-of-experts feed-forward branch to it, and the final norm and output matrix
 * give logits. Intermediate vectors live in the caller's GpuState and are overwritten step by
 * step, and per-layer lists are read through checked lookups. A launch the host layer refused ends
 * the pass once the blocks, and the logits when requested, are done.
 */
#include "gpu/forward_gpu.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include "core/error.h"
#include "formats/ggml_types.h"
#include "kernels/host_layer.h"
#include "llm/sort_scores.h"
#include "tensor/dequant.h"
#include "tensor/quant_matvec.h"

namespace velmor {

namespace {

// The sizes of one call as the launchers take them.
struct Dims {
    // Signed 32-bit sizes, the form every launcher below takes.
    int E, F, D, H, Hkv, Q, KV, max_seq, vocab;
};

// Each size goes through to_kernel_int, so a dimension above the int range stops the run here
// rather than inside a launcher.
Dims kernel_dims(const GpuState& s) {
    return Dims{to_kernel_int(s.embedding_length, "embedding_length"),
                to_kernel_int(s.feed_forward_length, "feed_forward_length"),
                to_kernel_int(s.head_dim, "head_dim"),
                to_kernel_int(s.head_count, "head_count"),
                to_kernel_int(s.head_count_kv, "head_count_kv"),
                to_kernel_int(s.q_dim, "q_dim"),
                to_kernel_int(s.kv_dim, "kv_dim"),
                to_kernel_int(s.max_seq, "max_seq"),
                to_kernel_int(s.vocab_size, "vocab_size")};
}

// cuda_gemv over a device matrix, after checking that the buffer holds the
// rows the kernel will read.
void gemv(GgmlType type, const void* w, std::uint64_t w_bytes, const float* x, float* y, int in, int out,
          const char* what) {
    // need is the stored size of out rows of in elements in the weight's type: F32 with in 4096
    // and out 1024 needs 4 × 4,194,304 = 16,777,216 bytes, and a smaller buffer stops before the
    // launch.
    const std::uint64_t need = ggml_type_size(type, checked_mul(static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(out)));
    if (need > w_bytes)
        fatal(std::string(what) + " holds " + std::to_string(w_bytes) + " bytes; " + std::to_string(out) + " rows of " +
              std::to_string(in) + " need " + std::to_string(need));
    cuda_gemv(type, w, x, y, in, out);
}

void gemv(const std::vector<DeviceBuffer>& list, const std::vector<GgmlType>& types, std::uint64_t l,
          const float* x, float* y, int in, int out, const char* what) {
    // The buffer list and its type list are separate vectors, so both are checked at l.
    check_index(l, list.size(), what);
    check_index(l, types.size(), what);
    gemv(types[l], list[l].get(), list[l].bytes(), x, y, in, out, what);
}

// Element l of a per-layer list, with `what` naming the list in the index error.
template <class T>
const T& at(const std::vector<T>& list, std::uint64_t l, const char* what) {
    check_index(l, list.size(), what);
    return list[l];
}

void embed(GpuState& s, std::uint64_t token, const ModelWeights& w, const GgufFile& file) {
    // One row holds embedding_length elements of the table's type: F32 with length 4096 is 16384
    // bytes, so token 5 starts at byte 81920.
    const std::uint64_t row_bytes = ggml_type_size(w.token_embd.ggml_type, s.embedding_length);
    const std::span<const std::uint8_t> table = file.tensor_data(w.token_embd);
    std::uint64_t start = 0, end = 0;
    // The product and the sum are each checked, so a token id past the table becomes a fatal stop
    // instead of a wrapped offset.
    if (__builtin_mul_overflow(token, row_bytes, &start) || __builtin_add_overflow(start, row_bytes, &end) ||
        end > table.size())
        fatal("token " + std::to_string(token) + " has no embedding row in token_embd.weight (" +
              std::to_string(table.size()) + " bytes)");
    // The row becomes the hidden vector that every block adds its branches to.
    const std::vector<float> row = dequantize(table.subspan(start, row_bytes), w.token_embd.ggml_type, s.embedding_length);
    (void)cuda_memcpy_h2d(s.hidden.get(), row.data(), row.size() * sizeof(float));
}

// Per head when the weight has one head's length, else over the whole
// projection (its length was checked when the state was built).
void qk_norm(float* x, const std::optional<DeviceBuffer>& weight, const std::vector<float>& host, int heads,
             int head_dim, int whole) {
    // A layer without a norm weight leaves the projection as it is.
    if (!weight) return;
    // A weight of head_dim values normalizes each head's slice in place with the same weight, one
    // launch per head (8 heads of 64 give 8 launches); any other length normalizes the whole
    // projection at once.
    if (host.size() == static_cast<std::uint64_t>(head_dim)) {
        for (int h = 0; h < heads; ++h) {
            float* xh = x + static_cast<std::ptrdiff_t>(h) * head_dim;
            cuda_rms_norm(xh, xh, weight->f32(), head_dim);
        }
    } else {
        cuda_rms_norm(x, x, weight->f32(), whole);
    }
}

// Normalizes hidden into branch, projects q, k and v, rotates q and k by position, appends k and v
// to layer l's cache at pos, attends over the cached range and adds the output projection to
// hidden.
void attention_block(GpuState& s, const Dims& d, std::uint64_t l, int pos, std::uint64_t window_first,
                     float scale, const ModelHparams& hp, const ModelWeights& w, const GpuWeights& g) {
    cuda_rms_norm(s.branch.f32(), s.hidden.f32(), at(s.attn_norm, l, "attn_norm").f32(), d.E);
    gemv(g.attn_q, g.attn_q_types, l, s.branch.f32(), s.q.f32(), d.E, d.Q, "attn_q");
    gemv(g.attn_k, g.attn_k_types, l, s.branch.f32(), s.k.f32(), d.E, d.KV, "attn_k");
    gemv(g.attn_v, g.attn_v_types, l, s.branch.f32(), s.v.f32(), d.E, d.KV, "attn_v");
    // The q, k and v bias entries are used without an emptiness test, unlike the output bias
    // below.
    cuda_vec_add(s.q.f32(), at(s.attn_q_bias, l, "attn_q_bias").f32(), d.Q);
    cuda_vec_add(s.k.f32(), at(s.attn_k_bias, l, "attn_k_bias").f32(), d.KV);
    cuda_vec_add(s.v.f32(), at(s.attn_v_bias, l, "attn_v_bias").f32(), d.KV);
    qk_norm(s.q.f32(), at(s.attn_q_norm, l, "attn_q_norm"), at(w.attn_q_norm, l, "attn_q_norm"), d.H, d.D, d.Q);
    qk_norm(s.k.f32(), at(s.attn_k_norm, l, "attn_k_norm"), at(w.attn_k_norm, l, "attn_k_norm"), d.Hkv, d.D, d.KV);
    const int yarn_ctx = to_kernel_int(hp.rope_orig_ctx, "rope original context length");
    cuda_rope_yarn(s.q.f32(), d.H, d.D, pos, hp.rope_theta, hp.rope_scaling_factor, yarn_ctx, hp.rope_neox ? 1 : 0);
    cuda_rope_yarn(s.k.f32(), d.Hkv, d.D, pos, hp.rope_theta, hp.rope_scaling_factor, yarn_ctx, hp.rope_neox ? 1 : 0);
    float* kc = at(s.k_cache, l, "k_cache").f32();
    float* vc = at(s.v_cache, l, "v_cache").f32();
    // The append comes before scoring, so the current position's key and value are among the n
    // entries attended to.
    cuda_kv_append(kc, vc, s.k.f32(), s.v.f32(), pos, d.KV);

    // Only even-numbered layers use the window when one is set; other layers attend from position
    // 0. With position 10 and window 4, first is 7, n is 4, and each cache is entered 7 × KV
    // floats in.
    const std::uint64_t first = (hp.sliding_window != 0 && l % 2 == 0) ? window_first : 0;
    const int n = pos + 1 - static_cast<int>(first);
    const std::ptrdiff_t skip = static_cast<std::ptrdiff_t>(first) * d.KV;
    // Score rows have a stride of max_seq per head, and the n scores of each head fill the start
    // of its row.
    cuda_attn_score_all(s.scores.f32(), s.q.f32(), kc + skip, d.H, d.Hkv, n, d.D, d.KV, d.max_seq, scale);
    // The softmax includes the layer's sink values.
    cuda_softmax_sink_all(s.scores.f32(), d.H, n, d.max_seq, at(s.attn_sinks, l, "attn_sinks").f32());
    cuda_attn_values_all(s.attn_out.f32(), s.scores.f32(), vc + skip, d.H, d.Hkv, n, d.D, d.KV, d.max_seq);
    // The output projection overwrites branch, whose normalized input is no longer needed.
    gemv(g.attn_output, g.attn_output_types, l, s.attn_out.f32(), s.branch.f32(), d.Q, d.E, "attn_output");
    if (const auto& b = at(s.attn_output_bias, l, "attn_output_bias")) cuda_vec_add(s.branch.f32(), b->f32(), d.E);
    // Residual add: hidden now carries the attention result into the feed-forward norm.
    cuda_vec_add(s.hidden.f32(), s.branch.f32(), d.E);
}

void dense_block(GpuState& s, const Dims& d, std::uint64_t l, const ModelHparams& hp, const ModelWeights& w,
                 const GgufFile& file, const GpuWeights& g) {
    // Setting VELMOR_DENSE_FFN_CPU to any value moves the dense feed-forward to the host;
    // otherwise gate, up, SwiGLU and down run on the device from the normalized branch.
    if (std::getenv("VELMOR_DENSE_FFN_CPU") == nullptr) {
        gemv(g.ffn_gate, g.ffn_gate_types, l, s.branch.f32(), s.ffn_gate_out.f32(), d.E, d.F, "ffn_gate");
        gemv(g.ffn_up, g.ffn_up_types, l, s.branch.f32(), s.ffn_up_out.f32(), d.E, d.F, "ffn_up");
        cuda_swiglu(s.ffn_act.f32(), s.ffn_gate_out.f32(), s.ffn_up_out.f32(), d.F);
        // The down projection lands in branch, which the caller adds to hidden.
        gemv(g.ffn_down, g.ffn_down_types, l, s.ffn_act.f32(), s.branch.f32(), d.F, d.E, "ffn_down");
        return;
    }
    // The host path copies branch down and waits for the device before reading it.
    std::vector<float> x(s.embedding_length);
    (void)cuda_memcpy_d2h(x.data(), s.branch.get(), x.size() * sizeof(float));
    (void)cuda_synchronize();
    const std::vector<float> y = cpu_swiglu_ffn(x, at(w.ffn_gate, l, "ffn_gate"), at(w.ffn_up, l, "ffn_up"),
                                                at(w.ffn_down, l, "ffn_down"), file, hp);
    // Checked before copying embedding_length values back into branch.
    if (y.size() < s.embedding_length) fatal("processor feed-forward returned too few values");
    (void)cuda_memcpy_h2d(s.branch.get(), y.data(), s.embedding_length * sizeof(float));
}

// Start of expert e inside an expert tensor buffer (checked against its size).
const void* expert_matrix(const DeviceBuffer& buf, GgmlType type, std::uint64_t e, std::uint64_t elems,
                          const char* what) {
    // stride is one expert's stored matrix size, and expert e starts e strides in: F32 with
    // 1,048,576 elements gives a stride of 4,194,304 bytes, so expert 3 starts at byte 12,582,912.
    const std::uint64_t stride = ggml_type_size(type, elems);
    const std::uint64_t start = checked_mul(e, stride);
    if (checked_add(start, stride) > buf.bytes())
        fatal(std::string(what) + ": expert " + std::to_string(e) + " lies outside its tensor (" +
              std::to_string(buf.bytes()) + " bytes)");
    return static_cast<const std::uint8_t*>(buf.get()) + start;
}

void add_expert_bias(float* y, const std::optional<DeviceBuffer>& bias, std::uint64_t e, int n) {
    // Expert biases are packed n floats per expert, so expert e's bias starts e × n floats in.
    if (bias) cuda_vec_add(y, bias->f32() + e * static_cast<std::uint64_t>(n), n);
}

// gpt_oss models take the cuda_swiglu_oai variant; all others take cuda_swiglu.
void activation(const ModelHparams& hp, float* out, const float* gate, const float* up, int n) {
    if (hp.gpt_oss) {
        cuda_swiglu_oai(out, gate, up, n);
    } else {
        cuda_swiglu(out, gate, up, n);
    }
}

// Scores the experts on the device, routes on the host, then runs the kept experts' gate, up,
// activation and down projections and sums their outputs, each scaled by its routing weight, into
// moe_acc.
void moe_block(GpuState& s, const Dims& d, std::uint64_t l, const ModelHparams& hp, const ModelWeights& w,
               const GpuWeights& g) {
    const MoeLayer& m = at(w.moe, l, "mixture-of-experts layer");
    const int X = to_kernel_int(s.expert_count, "expert_count");
    // The router weight is F32 with X rows of E values.
    gemv(ggml::F32, at(s.ffn_gate_inp, l, "ffn_gate_inp").get(), s.ffn_gate_inp[l].bytes(), s.branch.f32(),
         s.router_logits.f32(), d.E, X, "ffn_gate_inp");
    std::vector<float> scores(s.expert_count);
    (void)cuda_memcpy_d2h(scores.data(), s.router_logits.get(), scores.size() * sizeof(float));
    (void)cuda_synchronize();
    // Bias is added only where both arrays have an entry; a shorter bias leaves the remaining
    // experts unbiased.
    const std::uint64_t nb = std::min<std::uint64_t>(m.router_bias.size(), s.expert_count);
    for (std::uint64_t i = 0; i < nb; ++i) scores[i] = scores[i] + m.router_bias[i];
    const std::vector<ExpertChoice> kept = gpu_route_experts(scores, hp.expert_used_count, hp.expert_weights_norm);

    // Zeroed because every kept expert is scale-added into it.
    cuda_vec_zero(s.moe_acc.f32(), d.E);
    const DeviceBuffer& gate = at(g.ffn_gate_exps, l, "ffn_gate_exps");
    const DeviceBuffer& up = at(g.ffn_up_exps, l, "ffn_up_exps");
    const DeviceBuffer& down = at(g.ffn_down_exps, l, "ffn_down_exps");
    const GgmlType gt = at(g.ffn_gate_exps_types, l, "ffn_gate_exps"), ut = at(g.ffn_up_exps_types, l, "ffn_up_exps"),
                   dt = at(g.ffn_down_exps_types, l, "ffn_down_exps");
    // All three expert matrices hold F × E elements, so one count serves gate and up (E in, F out)
    // and down (F in, E out).
    const std::uint64_t gate_up_elems = checked_mul(s.feed_forward_length, s.embedding_length);
    const auto& gate_bias = at(s.ffn_gate_exps_bias, l, "ffn_gate_exps bias");
    const auto& up_bias = at(s.ffn_up_exps_bias, l, "ffn_up_exps bias");
    const auto& down_bias = at(s.ffn_down_exps_bias, l, "ffn_down_exps bias");
    const std::ptrdiff_t F = d.F, E = d.E;

    // Exactly four kept experts take the batched path, with four matrices per launch and outputs
    // in four consecutive slices of F (or E) floats; any other count runs one expert at a time.
    if (kept.size() == 4) {
        const void* gw[4];
        const void* uw[4];
        const void* dw[4];
        // All twelve expert pointers are resolved first, so an expert outside its tensor stops
        // before any launch.
        for (int j = 0; j < 4; ++j) {
            gw[j] = expert_matrix(gate, gt, kept[j].expert, gate_up_elems, "ffn_gate_exps");
            uw[j] = expert_matrix(up, ut, kept[j].expert, gate_up_elems, "ffn_up_exps");
            dw[j] = expert_matrix(down, dt, kept[j].expert, gate_up_elems, "ffn_down_exps");
        }
        const float* x = s.branch.f32();
        float* go = s.moe_gate_out.f32();
        float* uo = s.moe_up_out.f32();
        float* act = s.moe_act.f32();
        float* dout = s.moe_down_out.f32();
        // All four gate products read the same input x; the up launch below matches it.
        cuda_gemv_moe4(gt, gw[0], gw[1], gw[2], gw[3], x, x, x, x, go, go + F, go + 2 * F, go + 3 * F, 4, d.E, d.F);
        cuda_gemv_moe4(ut, uw[0], uw[1], uw[2], uw[3], x, x, x, x, uo, uo + F, uo + 2 * F, uo + 3 * F, 4, d.E, d.F);
        // Each slice gets its expert's bias before the activation reads it.
        for (int j = 0; j < 4; ++j) {
            add_expert_bias(go + j * F, gate_bias, kept[j].expert, d.F);
            add_expert_bias(uo + j * F, up_bias, kept[j].expert, d.F);
            activation(hp, act + j * F, go + j * F, uo + j * F, d.F);
        }
        // Each expert's activation slice is the input to its own down matrix, with outputs E
        // floats apart.
        cuda_gemv_moe4(dt, dw[0], dw[1], dw[2], dw[3], act, act + F, act + 2 * F, act + 3 * F, dout, dout + E,
                       dout + 2 * E, dout + 3 * E, 4, d.F, d.E);
        for (int j = 0; j < 4; ++j) {
            add_expert_bias(dout + j * E, down_bias, kept[j].expert, d.E);
            cuda_vec_scale_add(s.moe_acc.f32(), dout + j * E, kept[j].weight, d.E);
        }
        return;
    }
    // The single ffn buffers are reused for each expert, so each result is folded into moe_acc
    // before the next expert overwrites them.
    for (const ExpertChoice& c : kept) {
        cuda_gemv(gt, expert_matrix(gate, gt, c.expert, gate_up_elems, "ffn_gate_exps"), s.branch.f32(),
                  s.ffn_gate_out.f32(), d.E, d.F);
        add_expert_bias(s.ffn_gate_out.f32(), gate_bias, c.expert, d.F);
        cuda_gemv(ut, expert_matrix(up, ut, c.expert, gate_up_elems, "ffn_up_exps"), s.branch.f32(),
                  s.ffn_up_out.f32(), d.E, d.F);
        add_expert_bias(s.ffn_up_out.f32(), up_bias, c.expert, d.F);
        activation(hp, s.ffn_act.f32(), s.ffn_gate_out.f32(), s.ffn_up_out.f32(), d.F);
        cuda_gemv(dt, expert_matrix(down, dt, c.expert, gate_up_elems, "ffn_down_exps"), s.ffn_act.f32(),
                  s.moe_down_out.f32(), d.F, d.E);
        add_expert_bias(s.moe_down_out.f32(), down_bias, c.expert, d.E);
        cuda_vec_scale_add(s.moe_acc.f32(), s.moe_down_out.f32(), c.weight, d.E);
    }
}

std::vector<float> output_logits(GpuState& s, const Dims& d, const ModelHparams& hp, const ModelWeights& w,
                                 const GgufFile& file, const GpuWeights& g) {
    cuda_rms_norm(s.branch.f32(), s.hidden.f32(), s.output_norm.f32(), d.E);
    // A device output matrix gives logits on the device, which are then copied down; without one
    // the host multiplies the normalized vector by the mapped output tensor.
    if (g.lm_head) {
        gemv(g.lm_head_type, g.lm_head->get(), g.lm_head->bytes(), s.branch.f32(), s.logits.f32(), d.E, d.vocab,
             "output matrix");
        std::vector<float> logits(s.vocab_size);
        (void)cuda_memcpy_d2h(logits.data(), s.logits.get(), logits.size() * sizeof(float));
        (void)cuda_synchronize();
        return logits;
    }
    std::vector<float> x(s.embedding_length);
    (void)cuda_memcpy_d2h(x.data(), s.branch.get(), x.size() * sizeof(float));
    (void)cuda_synchronize();
    return quant_matvec(x, file.tensor_data(w.output), w.output.ggml_type, s.embedding_length, hp.vocab_size);
}

// A launch the host layer refused left its outputs as they were, so every
// value computed from them since is stale or NaN: the pass ends there.
void stop_on_launch_refusal() {
    const char* kernel = "";
    const char* reason = "";
    // A nonzero return means a refusal was recorded; the stop names its kernel and reason.
    if (cuda_take_launch_refusal_detail(&kernel, &reason) != 0)
        fatal(std::string("GPU launch of ") + kernel + " refused: " + reason);
}

// A pass that stops for a reason of its own drops any refusal it made with
// it, so the pass after it is not stopped for it.
class RefusalScope {
public:
    RefusalScope() = default;
    RefusalScope(const RefusalScope&) = delete;
    RefusalScope& operator=(const RefusalScope&) = delete;
    ~RefusalScope() {
        // A higher count than at construction means the scope is being left by an exception, so
        // the pending refusal is taken and dropped. A normal return leaves it for
        // stop_on_launch_refusal.
        if (std::uncaught_exceptions() > entered_) (void)cuda_take_launch_refusal();
    }

private:
    // Counting at construction lets a scope built during another exception's unwinding react only
    // to new ones.
    int entered_ = std::uncaught_exceptions();
};

}  // namespace

float gpu_attention_scale(const ModelHparams& hp) {
    float mscale = 1.0f;
    // The factor applies only when scaling is above 1 and the original context is known: factor 4
    // gives t = 0.1 × ln 4 + 1 ≈ 1.139 and mscale ≈ 1.297, so head_dim 64 gives 0.125 × 1.297 ≈
    // 0.162.
    if (hp.rope_scaling_factor > 1.0f && hp.rope_orig_ctx != 0) {
        const float t = 0.1f * std::log(hp.rope_scaling_factor) + 1.0f;
        mscale = t * t;
    }
    return (1.0f / std::sqrt(static_cast<float>(hp.head_dim))) * mscale;
}

std::vector<ExpertChoice> gpu_route_experts(std::span<const float> scores, std::uint64_t used, bool weights_norm) {
    std::vector<ScorePair> pairs;
    pairs.reserve(scores.size());
    for (std::uint64_t i = 0; i < scores.size(); ++i) pairs.emplace_back(i, scores[i]);
    // Pairs are (index, score), sorted by descending score; fewer than two need no sort.
    if (pairs.size() >= 2) sort_scores_desc(pairs);
    if (used > pairs.size())
        fatal("expert_used_count " + std::to_string(used) + " exceeds expert_count " + std::to_string(pairs.size()));
    float m = -std::numeric_limits<float>::infinity();
    float S = 0.0f;
    std::vector<ExpertChoice> kept(used);
    // With normalization the softmax covers only the kept experts: scores 2, 1, 0 with used 2 give
    // weights 1/1.368 ≈ 0.731 and 0.368/1.368 ≈ 0.269. Without it the sum covers all experts,
    // giving 1/1.503 ≈ 0.665 and 0.245, which sum below 1.
    if (weights_norm) {
        for (std::uint64_t j = 0; j < used; ++j)
            if (pairs[j].second > m) m = pairs[j].second;
        for (std::uint64_t j = 0; j < used; ++j) {
            kept[j] = {pairs[j].first, std::exp(pairs[j].second - m)};
            S = S + kept[j].weight;
        }
    } else {
        for (float v : scores)
            if (v > m) m = v;
        for (float v : scores) S = S + std::exp(v - m);
        for (std::uint64_t j = 0; j < used; ++j) kept[j] = {pairs[j].first, std::exp(pairs[j].second - m)};
    }
    for (ExpertChoice& c : kept) c.weight = c.weight / S;
    return kept;
}

// Host version of the dense feed-forward from mapped weights. h has the length of the shorter of g
// and u, and each value is SiLU of the gate times up: g 2 and u 1 give 2 / 1.135 ≈ 1.762.
std::vector<float> cpu_swiglu_ffn(std::span<const float> x, const TensorInfo& gate, const TensorInfo& up,
                                  const TensorInfo& down, const GgufFile& file, const ModelHparams& hp) {
    const std::uint64_t E = hp.embedding_length, F = hp.feed_forward_length;
    const std::vector<float> g = quant_matvec(x, file.tensor_data(gate), gate.ggml_type, E, F);
    const std::vector<float> u = quant_matvec(x, file.tensor_data(up), up.ggml_type, E, F);
    std::vector<float> h(std::min(g.size(), u.size()));
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
    return quant_matvec(h, file.tensor_data(down), down.ggml_type, F, E);
}

std::vector<float> gpu_forward_token(GpuState& s, std::uint64_t token, std::uint64_t position, bool want_logits,
                                     const ModelHparams& hp, const ModelWeights& w, const GgufFile& file,
                                     const GpuWeights& g) {
    // A position at or past max_seq is clamped to the last slot with a warning, so the token
    // overwrites the final cache entry: max_seq 2048 and position 2050 give 2047.
    if (position >= s.max_seq) {
        write_stderr("KV cache full at pos " + std::to_string(position) + " (max_seq=" + std::to_string(s.max_seq) +
                     "); clamping to avoid OOB\n");
        position = s.max_seq - 1;
    }
    // Built before any launch, so refusals from a pass left by an exception are dropped.
    const RefusalScope refusals;
    const Dims d = kernel_dims(s);
    const int pos = static_cast<int>(position);  // below max_seq, which fits
    const float scale = gpu_attention_scale(hp);
    embed(s, token, w, file);
    // The first position inside the window: position 10 with window 4 gives 7, and position 2
    // gives 0.
    const std::uint64_t window_first = position + 1 > hp.sliding_window ? position + 1 - hp.sliding_window : 0;

    for (std::uint64_t l = 0; l < s.block_count; ++l) {
        attention_block(s, d, l, pos, window_first, scale, hp, w, g);
        cuda_rms_norm(s.branch.f32(), s.hidden.f32(), at(s.ffn_norm, l, "ffn_norm").f32(), d.E);
        // An expert count of 0 means every block is dense; the dense result is in branch and the
        // expert result in moe_acc.
        if (hp.expert_count == 0) {
            dense_block(s, d, l, hp, w, file, g);
            cuda_vec_add(s.hidden.f32(), s.branch.f32(), d.E);
        } else {
            moe_block(s, d, l, hp, w, g);
            cuda_vec_add(s.hidden.f32(), s.moe_acc.f32(), d.E);
        }
    }
    // Without logits, only refusals are checked and the result is empty.
    if (!want_logits) {
        stop_on_launch_refusal();
        return {};
    }
    std::vector<float> logits = output_logits(s, d, hp, w, file, g);
    stop_on_launch_refusal();
    return logits;
}

}  // namespace velmor
