/*
 * Builds the GpuState that a forward pass runs on. It copies the model sizes, then checks every
 * small f32 tensor against the lengths the kernels will read. It then sizes the KV cache from free
 * device memory, allocates the working buffers and per-layer caches, and uploads the small
 * tensors. The shape checks run before any allocation, so a malformed model stops before device
 * memory is taken. Per-layer lists are filled in layer order and per-expert-layer lists in w.moe
 * order, so index l of each matches the weights' entry l.
 */
#include "gpu/forward_state.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/error.h"
#include "formats/ggml_types.h"
#include "gpu/upload.h"
#include "kernels/host_layer.h"

namespace velmor {

namespace {

constexpr float kNoSink = -std::numeric_limits<float>::infinity();

// Stops through check_index when l is past the list, which is what keeps the unchecked w.list[l]
// reads in the upload loops below in range.
template <class T>
const T& layer_entry(const std::vector<T>& list, std::uint64_t l, const char* what) {
    check_index(l, list.size(), what);
    return list[l];
}

// Example: an attn_norm of layer 3 holding 10 values where 4096 are needed stops with "attn_norm
// of layer 3 has 10 values; 4096 are needed".
[[noreturn]] void too_short(const std::string& what, std::uint64_t layer, std::uint64_t have, std::uint64_t need) {
    fatal(what + " of layer " + std::to_string(layer) + " has " + std::to_string(have) + " values; " +
          std::to_string(need) + " are needed");
}

void need_at_least(const std::vector<float>& v, std::uint64_t n, const char* what, std::uint64_t layer) {
    if (v.size() < n) too_short(what, layer, v.size(), n);
}

// Optional tensors: empty means absent; present ones must cover what the
// kernels read.
void need_if_present(const std::vector<float>& v, std::uint64_t n, const char* what, std::uint64_t layer) {
    if (!v.empty()) need_at_least(v, n, what, layer);
}

// Per head (one head's length) or whole (the projection's length), as the
// processor engine accepts them.
void check_qk_norm(const std::vector<float>& norm, std::uint64_t head_dim, std::uint64_t whole) {
    // With head_dim 64 and 32 query heads, a length of 64 or 2048 passes and 128 stops; an empty
    // norm is allowed.
    if (!norm.empty() && norm.size() != head_dim && norm.size() != whole)
        fatal("Q/K norm weight shape does not match projection");
}

// The kernels read every value below the lengths checked here, so a tensor of
// the wrong size stops now rather than reading past its device buffer later.
void check_small_tensors(const ModelWeights& w, const GpuState& s) {
    const std::uint64_t E = s.embedding_length, F = s.feed_forward_length, X = s.expert_count;
    for (std::uint64_t l = 0; l < s.block_count; ++l) {
        need_at_least(layer_entry(w.attn_norm, l, "attn_norm"), E, "attn_norm", l);
        need_at_least(layer_entry(w.ffn_norm, l, "ffn_norm"), E, "ffn_norm", l);
        check_qk_norm(layer_entry(w.attn_q_norm, l, "attn_q_norm"), s.head_dim, s.q_dim);
        check_qk_norm(layer_entry(w.attn_k_norm, l, "attn_k_norm"), s.head_dim, s.kv_dim);
        // The q, k and v biases are required here: an empty one fails exactly like a short one.
        need_at_least(layer_entry(w.attn_q_bias, l, "attn_q_bias"), s.q_dim, "attn_q bias", l);
        need_at_least(layer_entry(w.attn_k_bias, l, "attn_k_bias"), s.kv_dim, "attn_k bias", l);
        need_at_least(layer_entry(w.attn_v_bias, l, "attn_v_bias"), s.kv_dim, "attn_v bias", l);
        // Only the output bias may be absent. attn_sinks is checked only for a per-layer entry,
        // because upload_sinks pads a list of any length.
        need_if_present(layer_entry(w.attn_output_bias, l, "attn_output_bias"), E, "attn_output bias", l);
        (void)layer_entry(w.attn_sinks, l, "attn_sinks");
    }
    // output_norm is not per layer; its message names layer 0.
    need_at_least(w.output_norm, E, "output_norm", 0);
    // Expert layers are counted by w.moe, not block_count; the router needs one row of E per
    // expert, for example 32 experts with E 2880 need 92160 values.
    for (std::uint64_t l = 0; l < w.moe.size(); ++l) {
        const MoeLayer& m = w.moe[l];
        need_at_least(m.router, checked_mul(X, E), "router ffn_gate_inp", l);
        need_if_present(m.gate_exps_bias, checked_mul(X, F), "ffn_gate_exps bias", l);
        need_if_present(m.up_exps_bias, checked_mul(X, F), "ffn_up_exps bias", l);
        need_if_present(m.down_exps_bias, checked_mul(X, E), "ffn_down_exps bias", l);
    }
}

// An empty vector becomes an empty optional, which the state keeps as the marker for an absent
// tensor.
std::optional<DeviceBuffer> upload_if_present(const std::vector<float>& v) {
    if (v.empty()) return std::nullopt;
    return device_upload_f32(v);
}

// head_count sinks per layer: the model's values, -inf for heads (or whole
// layers) it gives none, which the softmax kernel treats as no sink.
DeviceBuffer upload_sinks(const std::vector<float>& sinks, std::uint64_t heads) {
    // Example with 8 heads: 3 sinks upload those 3 values followed by 5 of -inf; no sinks upload 8
    // of -inf; 8 or more are uploaded as given.
    if (sinks.size() >= heads) return device_upload_f32(sinks);
    std::vector<float> padded(heads, kNoSink);
    std::copy(sinks.begin(), sinks.end(), padded.begin());
    return device_upload_f32(padded);
}

}  // namespace

std::uint64_t kv_capacity(std::uint64_t free_bytes, std::uint64_t lm_head_bytes, std::uint64_t per_tok) {
    std::uint64_t held = 0, room = 0;
    // If lm_head plus the reserve overflows, or exceeds free memory, room is 0, so capacity is 0
    // and only the 2048 floor remains.
    if (__builtin_add_overflow(lm_head_bytes, kKvReserveBytes, &held) || free_bytes < held) {
        room = 0;
    } else {
        room = free_bytes - held;
    }
    // Example: free 4000000000, lm_head 500000000, held 1305306368, room 2694693632; with per_tok
    // 98304 this gives 27411 positions.
    const std::uint64_t capacity = room / (per_tok == 0 ? 1 : per_tok);
    // The floor applies even when the memory does not actually fit 2048 positions.
    return std::max(capacity, kMinKvPositions);
}

std::optional<std::uint64_t> ctx_cap_from_env() { return velmor_ctx_cap(std::getenv("VELMOR_CTX")); }

std::uint64_t choose_max_seq(std::uint64_t context_length, std::optional<std::uint64_t> cap,
                             std::uint64_t capacity) {
    // No cap means the environment sets no limit.
    const std::uint64_t c = cap.value_or(std::numeric_limits<std::uint64_t>::max());
    // Example: context 131072, no cap, capacity 27411 gives 27411; context 0 or capacity 500 gives
    // 2048.
    return std::max(kMinKvPositions,
                    std::min({std::max(kMinKvPositions, context_length), c, capacity, kMaxKernelPositions}));
}

GpuState gpu_alloc_forward_state(const ModelWeights& w, const ModelHparams& hp) {
    upload_iquant_tables();
    write_stderr("GPU: allocating forward state... ");
    GpuState s;
    s.embedding_length = hp.embedding_length;
    s.head_count = hp.head_count;
    s.head_count_kv = hp.head_count_kv;
    s.head_dim = hp.head_dim;
    s.feed_forward_length = hp.feed_forward_length;
    s.block_count = hp.block_count;
    s.q_dim = checked_mul(hp.head_count, hp.head_dim);
    s.kv_dim = checked_mul(hp.head_count_kv, hp.head_dim);
    s.expert_count = hp.expert_count;
    s.vocab_size = hp.vocab_size;
    check_small_tensors(w, s);

    // Bytes one position adds to the cache: K and V (2) of kv_dim f32 (4 bytes) in every layer; 24
    // layers with kv_dim 512 give 98304.
    const std::uint64_t per_tok = checked_mul(checked_mul(checked_mul(hp.block_count, s.kv_dim), 4), 2);
    std::uint64_t free_bytes = 0, total_bytes = 0;
    (void)cuda_mem_get_info(&free_bytes, &total_bytes);
    // kv_capacity subtracts this from the free memory read now, because load_gpu_model uploads the
    // lm head only after this state is built.
    const std::uint64_t lm_head_bytes = ggml_type_size(w.output.ggml_type, w.output.n_elements());
    const std::uint64_t capacity = kv_capacity(free_bytes, lm_head_bytes, per_tok);
    s.max_seq = choose_max_seq(hp.context_length, ctx_cap_from_env(), capacity);
    // Memory sizes are reported in whole MiB, rounded down.
    write_stderr("KV cache: max_seq=" + std::to_string(s.max_seq) + " (free " + std::to_string(free_bytes / 1048576) +
                 " MB, lm_head " + std::to_string(lm_head_bytes / 1048576) + " MB, per_tok " +
                 std::to_string(per_tok) + " B, model_ctx " + std::to_string(hp.context_length) + ")\n");
    // The kernels take the row width as a 32-bit count and address cache rows
    // in 64 bits, so only the width itself must fit (max_seq does by choice).
    (void)to_kernel_int(s.kv_dim, "kv_dim");
    // Each layer gets its own K cache and V cache of this length: max_seq rows of kv_dim f32.
    const std::uint64_t cache_len = checked_mul(s.max_seq, s.kv_dim);

    const std::uint64_t E = s.embedding_length, F = s.feed_forward_length;
    s.hidden = device_alloc_f32s(E);
    s.branch = device_alloc_f32s(E);
    s.q = device_alloc_f32s(s.q_dim);
    s.k = device_alloc_f32s(s.kv_dim);
    s.v = device_alloc_f32s(s.kv_dim);
    s.attn_out = device_alloc_f32s(s.q_dim);
    // One score row of max_seq entries per query head.
    s.scores = device_alloc_f32s(checked_mul(s.max_seq, s.head_count));
    s.ffn_gate_out = device_alloc_f32s(F);
    s.ffn_up_out = device_alloc_f32s(F);
    s.ffn_act = device_alloc_f32s(F);
    s.moe_acc = device_alloc_f32s(E);
    // The expert working buffers hold four F-length slots; the down output holds four E-length
    // slots.
    s.moe_gate_out = device_alloc_f32s(checked_mul(4, F));
    s.moe_up_out = device_alloc_f32s(checked_mul(4, F));
    s.moe_act = device_alloc_f32s(checked_mul(4, F));
    s.moe_down_out = device_alloc_f32s(checked_mul(4, E));
    s.logits = device_alloc_f32s(s.vocab_size);

    for (std::uint64_t l = 0; l < s.block_count; ++l) {
        s.k_cache.push_back(device_alloc_f32s(cache_len));
        s.v_cache.push_back(device_alloc_f32s(cache_len));
    }
    for (std::uint64_t l = 0; l < s.block_count; ++l) {
        // These reads need no check: check_small_tensors already ran check_index on each list for
        // every layer.
        s.attn_norm.push_back(device_upload_f32(w.attn_norm[l]));
        s.ffn_norm.push_back(device_upload_f32(w.ffn_norm[l]));
    }
    s.output_norm = device_upload_f32(w.output_norm);
    for (std::uint64_t l = 0; l < s.block_count; ++l) {
        s.attn_q_norm.push_back(upload_if_present(w.attn_q_norm[l]));
        s.attn_k_norm.push_back(upload_if_present(w.attn_k_norm[l]));
    }
    for (std::uint64_t l = 0; l < s.block_count; ++l) {
        s.attn_q_bias.push_back(device_upload_f32(w.attn_q_bias[l]));
        s.attn_k_bias.push_back(device_upload_f32(w.attn_k_bias[l]));
        s.attn_v_bias.push_back(device_upload_f32(w.attn_v_bias[l]));
        s.attn_output_bias.push_back(upload_if_present(w.attn_output_bias[l]));
    }
    // Expert biases get one entry per expert layer, with absent ones kept as empty optionals.
    for (const MoeLayer& m : w.moe) {
        s.ffn_gate_exps_bias.push_back(upload_if_present(m.gate_exps_bias));
        s.ffn_up_exps_bias.push_back(upload_if_present(m.up_exps_bias));
        s.ffn_down_exps_bias.push_back(upload_if_present(m.down_exps_bias));
    }
    for (std::uint64_t l = 0; l < s.block_count; ++l) s.attn_sinks.push_back(upload_sinks(w.attn_sinks[l], s.head_count));
    for (const MoeLayer& m : w.moe) s.ffn_gate_inp.push_back(device_upload_f32(m.router));
    // At least one f32, so a model with no experts still gets a buffer.
    s.router_logits = device_alloc_f32s(std::max<std::uint64_t>(s.expert_count, 1));

    (void)cuda_synchronize();
    write_stderr("done.\n");
    return s;
}

// Replaces every member with its default, so afterwards all lists are empty and all sizes are 0.
void drop_gpu_state(GpuState& s) { s = GpuState{}; }

}  // namespace velmor
