#pragma once
// What the chat server shares with every request: the model, read-only.
#include <memory>
#include <optional>
#include <string>

namespace velmor {

struct ModelHparams;
struct ModelWeights;
class Tokenizer;

#if defined(VELMOR_GPU_BUILD)
// The GPU build's one model on the device (gpu/gpu_model.h); generations take
// its lock, so they never overlap on its KV cache.
struct GpuModel;
using GpuModelHolder = std::shared_ptr<GpuModel>;
#else
// The processor-only build keeps this empty placeholder: every request makes
// its own KV cache.
struct GpuModelPlaceholder {};
using GpuModelHolder = std::shared_ptr<const GpuModelPlaceholder>;
#endif

struct AppState {
    std::string model_id;
    std::shared_ptr<const ModelHparams> hparams;
    std::shared_ptr<const ModelWeights> weights;
    GpuModelHolder engine;
    std::shared_ptr<const std::optional<Tokenizer>> tokenizer;
};

}  // namespace velmor
