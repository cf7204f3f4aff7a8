#pragma once
// Turning a conversation into prompt token ids: the model's own Jinja chat
// template when it renders, else one of the built-in prompt formats.
#include <cstdint>
#include <string>
#include <vector>

#include "text/tokenizer.h"

namespace velmor {

// One chat message. Roles are compared byte for byte; only "system",
// "developer" and "assistant" have their own meaning, anything else is a user
// turn.
struct ChatMessage {
    std::string role;
    std::string content;
};

// The prompt ids for `messages`, always asking for the assistant's turn. Never
// fails: a template that does not compile or render moves on to the built-in
// formats. Reads VELMOR_NO_JINJA and VELMOR_DEBUG_PROMPT on every call; safe to
// call from several threads on one Tokenizer.
std::vector<std::uint32_t> render_chat_template(const Tokenizer& tok, const std::vector<ChatMessage>& messages);

}  // namespace velmor
