#pragma once
// What the chat server shares with every request: the model, read-only.
#include <memory>
#include <optional>
#include <string>

namespace velmor {

struct ModelHparams;
struct ModelWeights;
struct Tokenizer;
class Engine;

struct AppState {
    std::string model_id;
    std::shared_ptr<const ModelHparams> hparams;
    std::shared_ptr<const ModelWeights> weights;
    std::shared_ptr<const std::optional<Tokenizer>> tokenizer;
    // The engine every generation runs on (llm/engine.h). It may refer to
    // the model above, so it is declared after it and destroyed first.
    std::shared_ptr<const Engine> engine;
};

}  // namespace velmor
