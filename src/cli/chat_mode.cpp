#include "cli/chat_mode.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "core/error.h"
#include "llm/forward_cpu.h"
#include "llm/generate.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/sampler.h"
#include "text/chat_template.h"
#if defined(VELMOR_GPU_BUILD)
#include "gpu/forward_gpu.h"
#include "gpu/generate_gpu.h"
#include "gpu/harmony_handler.h"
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

ModelWeights load_lm_weights(const LmSession& session, GpuModelHolder& gpu) {
#if defined(VELMOR_GPU_BUILD)
    return load_model_weights(session.file, session.hparams, std::cout, [&](const ModelWeights& w) {
        gpu = load_gpu_model(w, session.hparams, *session.file);
    });
#else
    gpu = std::make_shared<const GpuModelPlaceholder>();
    return load_model_weights(session.file, session.hparams);
#endif
}

void run_one_shot_chat(const Args& args, LmSession& session, ModelWeights weights, GpuModelHolder gpu) {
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
    print_and_flush("\n--- Response ---\n");
    if (ids.empty()) fatal("empty prompt");

#if defined(VELMOR_GPU_BUILD)
    {
        if (!gpu) fatal("no GPU model loaded");
        const std::lock_guard one_generation(gpu->generation);
        std::vector<float> logits = gpu_prefill(*gpu, ids, session.hparams, weights, [](std::uint64_t i, std::uint64_t n) {
            write_stderr("\rprefill " + std::to_string(i + 1) + "/" + std::to_string(n) + "...");
        });
        HarmonyTokenHandler handler(tok, [](std::string_view text, bool) { print_and_flush(text); });
        run_decode_loop(
            std::move(logits), ids.size(), limit, tok, handler,
            [](std::span<float> l, std::span<const std::uint64_t>) { return argmax_total_order(l); },
            [&](std::uint64_t t, std::uint64_t pos) {
                return gpu_forward_token(gpu->state, t, pos, true, session.hparams, weights, *session.file,
                                         gpu->weights);
            });
    }
#else
    (void)gpu;
    {
        KvCache cache(session.hparams.block_count);
        std::vector<float> logits = prefill(ids, session.hparams, weights, cache);
        PlainTokenHandler handler(tok, [](std::string_view text, bool) { print_and_flush(text); });
        run_decode_loop(
            std::move(logits), ids.size(), limit, tok, handler,
            [](std::span<float> l, std::span<const std::uint64_t>) { return argmax_total_order(l); },
            [&](std::uint64_t t, std::uint64_t pos) {
                return forward_logits(t, pos, session.hparams, weights, cache);
            });
    }  // the cache goes before the closing line
#endif
    print_and_flush("\n--- End ---\n");
}

}  // namespace velmor
