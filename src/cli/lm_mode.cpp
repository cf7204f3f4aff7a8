/*
 * Runs the language-model mode: open_language_model prints the model card and returns an
 * LmSession, then the flags choose one path. The inspection flags are tested in a fixed order,
 * --list-tensors, --tokenize, --verify-gemv, and the first one present runs and returns before any
 * weights load. Otherwise the weights are loaded and moved either into the server, when --server
 * is present, or into the one-shot chat.
 */
#include "cli/lm_mode.h"


#include "cli/console.h"
#include "cli/chat_mode.h"
#include "cli/inspect.h"
#include "cli/server_mode.h"
#if defined(VELMOR_GPU_BUILD)
#include "gpu/device_probe.h"
#endif

namespace velmor {

std::string tokenizer_card_line(const std::optional<Tokenizer>& tokenizer) {
    return tokenizer ? "Tokenizer    : loaded" : "Tokenizer    : not found";
}

LmSession open_language_model(const std::string& model_path) {
    LmSession s;
    s.model_path = model_path;
    write_stdout("Opening " + model_path + "...\n");
    auto opened = open_gguf(model_path);
    // Only the outermost message is shown: for a missing file, "Cannot open {}".
    if (!opened) fatal(opened.error().message());
    s.file = std::make_shared<const GgufFile>(std::move(*opened));
    const auto arch = gguf_architecture(*s.file);
    // A file without an architecture value prints "unknown" and the opening sequence continues.
    write_stdout("Architecture : " + std::string(arch.value_or("unknown")) + "\n");
    s.hparams = read_model_hparams(*s.file);
    write_stdout(model_card(s.hparams));
    s.tokenizer = build_tokenizer(*s.file);
    write_stdout(tokenizer_card_line(s.tokenizer) + "\n");
    return s;
}

int run_lm_mode(const Args& args, const std::string& model_path) {
    LmSession session = open_language_model(model_path);
    if (has_flag(args, "--list-tensors")) {
        run_list_tensors(*session.file);
        return 0;
    }
    if (has_flag(args, "--tokenize")) {
        run_tokenize(args, session.tokenizer);
        return 0;
    }
    if (has_flag(args, "--verify-gemv")) {
        run_verify_gemv(session.file);
        return 0;
    }
#if defined(VELMOR_GPU_BUILD)
    // Generation in the GPU build needs the device: without one, stop before
    // any weights are read.
    require_gpu_device();
#endif
    std::shared_ptr<GpuModel> gpu;
    ModelWeights weights = load_lm_weights(session, gpu);
    // The weights and the GPU handle are moved into exactly one consumer; with --server present
    // the one-shot chat never runs.
    if (has_flag(args, "--server")) {
        run_server_mode(args, std::move(session), std::move(weights), std::move(gpu));
        return 0;
    }
    run_one_shot_chat(args, session, std::move(weights), std::move(gpu));
    return 0;
}

}  // namespace velmor
