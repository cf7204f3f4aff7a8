#pragma once
// What the chat server shares with every request: the model, read-only.
#include <memory>
#include <optional>
#include <string>

namespace velmor {

struct ModelHparams;
struct ModelWeights;
class Tokenizer;

// The GPU model of the GPU build. The processor-only build keeps this empty
// placeholder: every request makes its own KV cache.
struct GpuModelPlaceholder {};

struct AppState {
    std::string model_id;
    std::shared_ptr<const ModelHparams> hparams;
    std::shared_ptr<const ModelWeights> weights;
    std::shared_ptr<const GpuModelPlaceholder> engine;
    std::shared_ptr<const std::optional<Tokenizer>> tokenizer;
};

}  // namespace velmor
