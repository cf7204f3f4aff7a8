/*
 * Copies the weight tensors from the mapped GGUF file into device memory, one buffer per tensor,
 * keeping the stored block bytes unchanged. Each buffer is pushed together with its ggml type, so
 * entry i of a buffer list and of its type list describe the same tensor. The attention loop and
 * the dense feed-forward loop get their layer counts from attn_q and ffn_gate, and the matching
 * tensors are fetched through layer_entry. The output matrix is placed separately and can fall
 * back to the processor. The i-quant tables go up at most once per process.
 */
#include "gpu/upload.h"

#include <mutex>
#include <string>

#include "core/error.h"
#include "kernels/host_layer.h"
#include "tensor/dequant.h"

namespace velmor {

namespace {

// Pushing buffer and type together keeps the two lists the same length.
void upload_matrix(const GgufFile& file, const TensorInfo& t, std::vector<DeviceBuffer>& list,
                   std::vector<GgmlType>& types) {
    const std::span<const std::uint8_t> src = file.tensor_data(t);  // range and type checked
    DeviceBuffer b = device_alloc_bytes(src.size());
    (void)cuda_memcpy_h2d(b.get(), src.data(), src.size());
    list.push_back(std::move(b));
    types.push_back(t.ggml_type);
}

template <class T>
const T& layer_entry(const std::vector<T>& list, std::size_t i, const char* what) {
    // A companion list shorter than the one driving the loop stops here instead of being read past
    // its end.
    check_index(i, list.size(), what);
    return list[i];
}

}  // namespace

GpuWeights::~GpuWeights() {
    attn_q.clear();
    attn_k.clear();
    attn_v.clear();
    attn_output.clear();
    ffn_gate.clear();
    ffn_up.clear();
    ffn_down.clear();
    ffn_gate_exps.clear();
    ffn_up_exps.clear();
    ffn_down_exps.clear();
    lm_head.reset();
}

GpuWeights gpu_upload_weights(const ModelWeights& w, const GgufFile& file) {
    write_stderr("GPU: uploading weights... ");
    GpuWeights g;
    // The number of layers comes from attn_q alone; further attn_k, attn_v or attn_output entries
    // are never uploaded.
    for (std::size_t i = 0; i < w.attn_q.size(); ++i) {
        upload_matrix(file, w.attn_q[i], g.attn_q, g.attn_q_types);
        upload_matrix(file, layer_entry(w.attn_k, i, "attn_k"), g.attn_k, g.attn_k_types);
        upload_matrix(file, layer_entry(w.attn_v, i, "attn_v"), g.attn_v, g.attn_v_types);
        upload_matrix(file, layer_entry(w.attn_output, i, "attn_output"), g.attn_output, g.attn_output_types);
    }
    for (std::size_t i = 0; i < w.ffn_gate.size(); ++i) {
        upload_matrix(file, w.ffn_gate[i], g.ffn_gate, g.ffn_gate_types);
        upload_matrix(file, layer_entry(w.ffn_up, i, "ffn_up"), g.ffn_up, g.ffn_up_types);
        upload_matrix(file, layer_entry(w.ffn_down, i, "ffn_down"), g.ffn_down, g.ffn_down_types);
    }
    // Each mixture-of-experts layer adds one buffer to each of the three expert lists.
    for (const MoeLayer& m : w.moe) {
        upload_matrix(file, m.gate_exps, g.ffn_gate_exps, g.ffn_gate_exps_types);
        upload_matrix(file, m.up_exps, g.ffn_up_exps, g.ffn_up_exps_types);
        upload_matrix(file, m.down_exps, g.ffn_down_exps, g.ffn_down_exps_types);
    }
    (void)cuda_synchronize();
    // The synchronize above makes "done." appear only after every queued copy has finished.
    write_stderr("done.\n");
    return g;
}

void gpu_upload_lm_head(GpuWeights& gpu, const ModelWeights& w, const GgufFile& file) {
    const std::span<const std::uint8_t> src = file.tensor_data(w.output);
    const std::uint64_t bytes = src.size();
    // The type is recorded before the allocation, so it is set even when the CPU fallback is
    // taken.
    gpu.lm_head_type = w.output.ggml_type;
    void* p = cuda_malloc(bytes);
    if (p == nullptr) {
        // MB is whole mebibytes, rounded down: 600,000,000 bytes prints as 572.
        write_stderr("GPU: lm_head too large (" + std::to_string(bytes / 1048576) + " MB), using CPU fallback\n");
        return;
    }
    DeviceBuffer b(p, bytes);
    (void)cuda_memcpy_h2d(b.get(), src.data(), bytes);
    (void)cuda_synchronize();
    write_stderr("GPU: lm_head uploaded (" + std::to_string(bytes / 1048576) + " MB, type " +
                 std::to_string(gpu.lm_head_type) + ")\n");
    gpu.lm_head.reset();  // a second placement frees the first copy before keeping the new one
    gpu.lm_head.emplace(std::move(b));
}

void upload_iquant_tables() {
    static std::once_flag once;
    // call_once runs the lambda in one thread only and makes concurrent callers wait until it has
    // returned.
    std::call_once(once, [] {
        iq2_grid_init();
        (void)cuda_upload_iq3s_grid(iq3s_grid().data());
        (void)cuda_upload_iq2s_grid(iq2_grid(ggml::IQ2_S).data());
        (void)cuda_upload_iq2xxs_grid(iq2_grid(ggml::IQ2_XXS).data());
        (void)cuda_upload_iq2xs_grid(iq2_grid(ggml::IQ2_XS).data());
        (void)cuda_upload_ksigns(ksigns_iq2xs().data());
    });
}

}  // namespace velmor
