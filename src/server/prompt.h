#pragma once
// The prompt of a chat request.
#include <cstdint>
#include <vector>

#include "server/app_state.h"
#include "text/chat_template.h"

namespace velmor {

// The rendered conversation's ids with a tokenizer; the single id 1 without.
std::vector<std::uint64_t> prompt_ids(const AppState& state, const std::vector<ChatMessage>& messages);

}  // namespace velmor
