#pragma once
// Shared set-up of the forward-pass tests: tiny models loaded from bytes, and
// the numpy reference of the forward pass.
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "formats/gguf.h"
#include "llm/generate.h"
#include "llm/hparams.h"
#include "llm/weights.h"
#include "support/model_builder.h"

namespace velmor::test {

struct LoadedModel {
    std::shared_ptr<const GgufFile> file;
    ModelHparams hp;
    ModelWeights w;
    std::string load_output;  // what the loading sequence printed
};

std::shared_ptr<const GgufFile> parse_model_bytes(const std::vector<std::uint8_t>& bytes);
LoadedModel load_model_bytes(const std::vector<std::uint8_t>& bytes);
LoadedModel load_tiny(const TinyModelSpec& spec);

// The tiny random models that together cover every path of the forward pass:
// both rotation styles, grouped-query attention (head counts that do not
// divide evenly too), biases, per-head and whole Q/K norms, YaRN, tied output,
// sinks with a sliding window, mixture-of-experts with both routing
// normalisations and the fused expert paths, and quantised matrices of many
// types. Both engines are checked on every one.
struct ModelVariant {
    const char* name;
    TinyModelSpec spec;
};
// gtest prints a parameter with PrintTo; the name is what identifies a case.
void PrintTo(const ModelVariant& v, std::ostream* os);
const std::vector<ModelVariant>& model_variants();

// Logits of every position (tokens fed at 0, 1, 2, ...) from
// tests/llm/reference_forward.py, given the model's decoded tensors.
std::vector<std::vector<float>> reference_logits(const LoadedModel& m, const std::vector<std::uint64_t>& tokens);

// Largest |a - b| over the two vectors, and the largest |b|.
struct Diff {
    double max_abs = 0;
    double max_ref = 0;
};
Diff compare(const std::vector<float>& a, const std::vector<float>& b);

bool same_bits(const std::vector<float>& a, const std::vector<float>& b);

// The message of the fatal stop f() ends with, or "<no fatal stop>".
std::string fatal_message(const std::function<void()>& f);

// An abandoned-check that answers "gone" from its (after + 1)-th ask on,
// counting asks (UINT64_MAX: never gone).
struct FlippingCheck {
    explicit FlippingCheck(std::uint64_t after) : after(after) {}
    AbandonedFn fn() {
        return [this] { return ++asks > after; };
    }
    std::uint64_t after;
    std::uint64_t asks = 0;
};

}  // namespace velmor::test
