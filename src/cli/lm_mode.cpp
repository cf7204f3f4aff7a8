#include "cli/lm_mode.h"

#include <cerrno>
#include <cstdio>

#include "cli/chat_mode.h"
#include "cli/inspect.h"
#include "cli/server_mode.h"

namespace velmor {

namespace {
// A report that cannot be written (a full disk, a reader that went away) must
// not end as a success: a failed write is a fatal stop.
void print_out(const std::string& text) {
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    if (written != text.size() || std::ferror(stdout))
        fatal("failed printing to stdout: " + os_error_text(errno));
}
}  // namespace

std::string tokenizer_card_line(const std::optional<Tokenizer>& tokenizer) {
    return tokenizer ? "Tokenizer    : loaded" : "Tokenizer    : not found";
}

LmSession open_language_model(const std::string& model_path) {
    LmSession s;
    s.model_path = model_path;
    print_out("Opening " + model_path + "...\n");
    auto opened = open_gguf(model_path);
    // Only the outermost message is shown: for a missing file, "Cannot open {}".
    if (!opened) fatal(opened.error().message());
    s.file = std::make_shared<const GgufFile>(std::move(*opened));
    const auto arch = gguf_architecture(*s.file);
    print_out("Architecture : " + std::string(arch.value_or("unknown")) + "\n");
    s.hparams = read_model_hparams(*s.file);
    print_out(model_card(s.hparams));
    s.tokenizer = build_tokenizer(*s.file);
    print_out(tokenizer_card_line(s.tokenizer) + "\n");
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
    ModelWeights weights = load_lm_weights(session);
    if (has_flag(args, "--server")) {
        run_server_mode(args, std::move(session), std::move(weights));
        return 0;
    }
    run_one_shot_chat(args, session, std::move(weights));
    return 0;
}

}  // namespace velmor
