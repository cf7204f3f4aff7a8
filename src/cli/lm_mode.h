#pragma once
// The language-model mode: the opening sequence (open, settings, model card,
// tokenizer), then exactly one of the inspection modes, the server or the
// one-shot chat.
#include <optional>
#include <string>

#include "cli/flags.h"
#include "cli/lm_session.h"

namespace velmor {

// Prints "Opening {}...", opens the file (an error is a fatal stop with the
// error's outermost message), prints the architecture line, reads the settings,
// prints the model card, builds the tokenizer and prints its line.
LmSession open_language_model(const std::string& model_path);

// "Tokenizer    : loaded" or "Tokenizer    : not found" (without newline).
std::string tokenizer_card_line(const std::optional<Tokenizer>& tokenizer);

// Runs the whole mode; returns the exit status (0) when it completes.
int run_lm_mode(const Args& args, const std::string& model_path);

}  // namespace velmor
