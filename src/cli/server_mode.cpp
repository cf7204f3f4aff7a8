/*
 * Runs the chat server: it reads the port, starts the page warm-up on the model file, moves the
 * session's hyperparameters, weights and tokenizer into shared read-only holders in the state,
 * builds the engine over them and then serves until the server ends.
 */
#include "cli/server_mode.h"

#include "cli/chat_mode.h"
#include "cli/console.h"
#include "cli/server_start.h"
#include "llm/engine.h"
#include "server/server.h"

namespace velmor {

void run_server_mode(const Args& args, LmSession session, ModelWeights weights, std::shared_ptr<GpuModel> gpu) {
    const std::uint16_t port = parse_server_port(args);
    // The warm-up thread keeps its own reference to the file and runs while the engine is being
    // built.
    start_mmap_warmup(session.file);

    auto state = std::make_shared<AppState>();
    state->hparams = std::make_shared<const ModelHparams>(std::move(session.hparams));
    state->weights = std::make_shared<const ModelWeights>(std::move(weights));
    state->tokenizer = std::make_shared<const std::optional<Tokenizer>>(std::move(session.tokenizer));
    state->engine = make_lm_engine(*state->hparams, *state->weights,
                                   state->tokenizer->has_value() ? &**state->tokenizer : nullptr, std::move(gpu));
    state->model_id = model_id_from_path(session.model_path);

    write_stdout_flushed("Starting server on port " + std::to_string(port) + "...\n");
    serve(std::move(state), port);
}

}  // namespace velmor
