#pragma once
// Weight loading and the one-shot chat of the language-model mode.
#include "cli/flags.h"
#include "cli/lm_session.h"
#include "llm/weights.h"
#include <memory>

#include "llm/engine.h"

namespace velmor {

struct GpuModel;  // gpu/gpu_model.h, GPU build only

// The loading sequence after the inspection flags were found absent: prints
// "Loading weights...", builds the weight table (and, in the GPU build, the
// device copies, kept in `gpu`), prints "Ready." and the sink statistics. The
// processor-only build leaves `gpu` empty.
ModelWeights load_lm_weights(const LmSession& session, std::shared_ptr<GpuModel>& gpu);

// The engine of this build over a loaded model, which must outlive it: the
// GPU engine over `gpu` in the GPU build, the processor engine otherwise.
std::shared_ptr<const Engine> make_lm_engine(const ModelHparams& hparams, const ModelWeights& weights,
                                             const Tokenizer* tokenizer, std::shared_ptr<GpuModel> gpu);

// Answers one question: prompt = element 2, token limit = element 3,
// "--nosys" anywhere drops the system message. The prompt and the answer stay
// within the context (the model's declared length, VELMOR_CTX, and the GPU
// build's KV cache): a longer prompt ends the run with status 2 and
// "prompt of {} tokens exceeds the context length of {} tokens", before the
// response header; the token limit is cut to what the context leaves. Returns
// when the answer ends.
void run_one_shot_chat(const Args& args, LmSession& session, ModelWeights weights, std::shared_ptr<GpuModel> gpu);

}  // namespace velmor
