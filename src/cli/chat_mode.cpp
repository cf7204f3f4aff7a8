#include "cli/chat_mode.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "core/error.h"
#include "llm/context_limit.h"
#include "llm/engine.h"
#include "text/chat_template.h"
#if defined(VELMOR_GPU_BUILD)
#include <iostream>

#include "gpu/gpu_engine.h"
#endif

namespace velmor {

namespace {

constexpr std::string_view kDefaultPrompt = "What is 2+2?";
constexpr std::uint64_t kDefaultTokenLimit = 200;
constexpr std::string_view kDefaultSystemMessage =
    "You are Qwen, created by Alibaba Cloud. You are a helpful assistant.";

// A failed flush is not a stop by itself: the stream keeps its error flag, and
// the next write stops the run.
void print_and_flush(std::string_view text) {
    write_stdout(text);
    (void)std::fflush(stdout);
}

}  // namespace

ModelWeights load_lm_weights(const LmSession& session, std::shared_ptr<GpuModel>& gpu) {
#if defined(VELMOR_GPU_BUILD)
    return load_model_weights(session.file, session.hparams, std::cout, [&](const ModelWeights& w) {
        gpu = load_gpu_model(w, session.hparams, *session.file);
    });
#else
    (void)gpu;
    return load_model_weights(session.file, session.hparams);
#endif
}

std::shared_ptr<const Engine> make_lm_engine(const ModelHparams& hparams, const ModelWeights& weights,
                                             const Tokenizer* tokenizer, std::shared_ptr<GpuModel> gpu) {
#if defined(VELMOR_GPU_BUILD)
    return std::make_shared<const GpuEngine>(hparams, weights, tokenizer, std::move(gpu));
#else
    (void)gpu;
    return std::make_shared<const CpuEngine>(hparams, weights, tokenizer);
#endif
}

void run_one_shot_chat(const Args& args, LmSession& session, ModelWeights weights, std::shared_ptr<GpuModel> gpu) {
    const std::string prompt = args.size() >= 3 ? args[2] : std::string(kDefaultPrompt);
    std::uint64_t limit = kDefaultTokenLimit;
    if (args.size() >= 4) limit = parse_usize_arg(args[3]).value_or(kDefaultTokenLimit);
    const bool nosys = has_flag(args, "--nosys");

    const Tokenizer* tok = session.tokenizer ? &*session.tokenizer : nullptr;
    std::vector<std::uint64_t> ids;
    if (tok) {
        std::vector<ChatMessage> conversation;
        if (!nosys) conversation.push_back({"system", std::string(kDefaultSystemMessage)});
        conversation.push_back({"user", prompt});
        for (std::uint32_t id : render_chat_template(*tok, conversation)) ids.push_back(id);
        write_stdout("Prompt       : " + prompt + "\n");
        write_stdout("Tokens       : " + std::to_string(ids.size()) + " ids\n");
    } else {
        ids = {1, 42};  // a model without a vocabulary still answers something
    }
    // The processor build's cache is gone before the closing line; the GPU
    // model (the engine holds it) is released after it.
    const std::shared_ptr<const Engine> engine = make_lm_engine(session.hparams, weights, tok, std::move(gpu));
    // A prompt past the context would be answered from positions the model
    // never saw (or, on the GPU, crammed into the cache's last row): refuse it
    // before any of it is fed, and stop the answer where the context ends.
    const Result<std::uint64_t> room =
        tokens_within_limit(ids.size(), limit, generation_limit(session.hparams, *engine));
    if (!room) exit_with_line(room.error().message());
    print_and_flush("\n--- Response ---\n");

    // Greedy: temperature 0 and no repeat penalty.
    GenerationSettings settings;
    settings.prompt = std::move(ids);
    settings.max_tokens = *room;
    engine->generate(
        settings, [](std::string_view text, bool) { print_and_flush(text); },
        [](std::uint64_t done, std::uint64_t total) {
            // Written over itself on a terminal; never ends a line.
            std::fprintf(stderr, "\rprefill %llu/%llu...", static_cast<unsigned long long>(done + 1),
                         static_cast<unsigned long long>(total));
            std::fflush(stderr);
        });
    print_and_flush("\n--- End ---\n");
}

}  // namespace velmor
