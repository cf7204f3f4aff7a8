#pragma once
// Device copies of the weight matrices, in their stored ggml block form, and
// the placement of the output matrix (on the device when it can be allocated,
// otherwise left in the memory map for the processor).
#include <optional>
#include <vector>

#include "formats/ggml_types.h"
#include "formats/gguf.h"
#include "gpu/device_buffer.h"
#include "llm/weights.h"

namespace velmor {

struct GpuWeights {
    std::optional<DeviceBuffer> lm_head;  // absent until (and unless) the upload succeeds
    // One entry per layer (dense lists empty for a mixture-of-experts model and
    // the other way round); each buffer holds the tensor's bytes as stored.
    std::vector<DeviceBuffer> attn_q;
    std::vector<GgmlType> attn_q_types;
    std::vector<DeviceBuffer> attn_k;
    std::vector<GgmlType> attn_k_types;
    std::vector<DeviceBuffer> attn_v;
    std::vector<GgmlType> attn_v_types;
    std::vector<DeviceBuffer> attn_output;
    std::vector<GgmlType> attn_output_types;
    std::vector<DeviceBuffer> ffn_gate;
    std::vector<GgmlType> ffn_gate_types;
    std::vector<DeviceBuffer> ffn_up;
    std::vector<GgmlType> ffn_up_types;
    std::vector<DeviceBuffer> ffn_down;
    std::vector<GgmlType> ffn_down_types;
    std::vector<DeviceBuffer> ffn_gate_exps;  // all experts of a layer back to back
    std::vector<GgmlType> ffn_gate_exps_types;
    std::vector<DeviceBuffer> ffn_up_exps;
    std::vector<GgmlType> ffn_up_exps_types;
    std::vector<DeviceBuffer> ffn_down_exps;
    std::vector<GgmlType> ffn_down_exps_types;
    GgmlType lm_head_type = 0;

    GpuWeights() = default;
    GpuWeights(GpuWeights&&) = default;
    GpuWeights& operator=(GpuWeights&&) = default;
    // The ten matrix lists in field order, then the output matrix.
    ~GpuWeights();
};

// Writes "GPU: uploading weights... ", copies every layer matrix into a device
// buffer of its own, then "done.". A failed allocation is the fatal stop
// "cudaMalloc failed for {} bytes"; a range outside the map is a fatal stop.
GpuWeights gpu_upload_weights(const ModelWeights& weights, const GgufFile& file);

// Records the output matrix's type and tries to place it on the device:
// "GPU: lm_head uploaded ({} MB, type {})", or "GPU: lm_head too large ({} MB),
// using CPU fallback" when the allocation fails (not an error).
void gpu_upload_lm_head(GpuWeights& gpu, const ModelWeights& weights, const GgufFile& file);

// Uploads the five i-quant decoding tables the first time it is called in the
// process; later calls (also from other threads) wait for that and do nothing.
void upload_iquant_tables();

}  // namespace velmor
