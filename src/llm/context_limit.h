#pragma once
// How many tokens one conversation may hold, on the server and in the
// one-shot chat: the prompt and the generated tokens together never pass the
// model's context length.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "llm/hparams.h"

namespace velmor {

class Engine;

// A VELMOR_CTX value: an optional "+" and ASCII digits, nothing else, within
// 64 bits; anything else is none.
std::optional<std::uint64_t> parse_ctx_cap(std::string_view text);

// VELMOR_CTX as a cap of at least 2048: an optional "+" and ASCII digits,
// nothing else, within 64 bits. Unset, not Unicode or not such a number: none.
std::optional<std::uint64_t> velmor_ctx_cap(const char* value);

// The model's context length (the declared one, or the 8192 its settings
// take when it declares none), capped by `cap`.
std::uint64_t context_limit(const ModelHparams& hp, std::optional<std::uint64_t> cap);

// The limit of one generation on `engine`: the model's context length, capped
// by VELMOR_CTX (read now) and by the positions a context of the engine holds.
std::uint64_t generation_limit(const ModelHparams& hp, const Engine& engine);

// The tokens a generation may add to a prompt of `prompt_len` tokens: the
// request's max_tokens, or less when the limit comes first. A prompt longer
// than the limit is the error "prompt of {} tokens exceeds the context length
// of {} tokens".
Result<std::uint64_t> tokens_within_limit(std::uint64_t prompt_len, std::uint64_t max_tokens, std::uint64_t limit);
// The same, with that error as a fatal stop.
std::uint64_t bounded_max_tokens(std::uint64_t prompt_len, std::uint64_t max_tokens, std::uint64_t limit);

}  // namespace velmor
