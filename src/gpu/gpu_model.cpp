/*
 * Puts the model on the device in a fixed order and returns it as one shared GpuModel.
 */
#include "gpu/gpu_model.h"

#include "core/error.h"

namespace velmor {

std::shared_ptr<GpuModel> load_gpu_model(const ModelWeights& weights, const ModelHparams& hp, const GgufFile& file) {
    GpuWeights gpu = gpu_upload_weights(weights, file);
    DeviceBuffer head = device_alloc_f32s(checked_mul(hp.head_dim, hp.head_count));
    DeviceBuffer vocab = device_alloc_f32s(hp.vocab_size);
    GpuState state = gpu_alloc_forward_state(weights, hp);
    // Comes after the state, whose KV sizing already subtracted the lm head's size from the free
    // memory it read.
    gpu_upload_lm_head(gpu, weights, file);
    auto model = std::make_shared<GpuModel>();
    model->state = std::move(state);
    model->vocab_buffer = std::move(vocab);
    model->head_buffer = std::move(head);
    model->weights = std::move(gpu);
    return model;
}

// Drops only this holder's reference; engines that share the model keep it alive.
void drop_gpu_model(std::shared_ptr<GpuModel>& model) { model.reset(); }

}  // namespace velmor
