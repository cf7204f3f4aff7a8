#pragma once
// The GPU model of a run: the device weights, the one forward state with its
// KV cache, and the two buffers the loading sequence keeps. One per process;
// generations take turns on it, each for its whole run.
#include <memory>

#include "formats/gguf.h"
#include "gpu/device_buffer.h"
#include "gpu/forward_state.h"
#include "gpu/turn_queue.h"
#include "gpu/upload.h"
#include "llm/hparams.h"
#include "llm/weights.h"

namespace velmor {

struct GpuModel {
    // Members are destroyed in reverse order: the weights first, then the two
    // loading buffers, the state last.
    GpuState state;
    DeviceBuffer vocab_buffer;  // vocab_size f32
    DeviceBuffer head_buffer;   // head_dim * head_count f32
    GpuWeights weights;

    // Held by a generation from its first forward pass to its last: the KV
    // cache rows and working buffers of `state` belong to one generation at a
    // time, and waiting generations get them in the order they asked.
    TurnQueue turns;
};

// The GPU steps of the loading sequence, in order: gpu_upload_weights, the two
// buffers ("cudaMalloc failed for {} f32s" on failure), gpu_alloc_forward_state,
// gpu_upload_lm_head.
std::shared_ptr<GpuModel> load_gpu_model(const ModelWeights& weights, const ModelHparams& hp, const GgufFile& file);

// Releases one holder; the last one frees every device buffer of the model.
void drop_gpu_model(std::shared_ptr<GpuModel>& model);

}  // namespace velmor
