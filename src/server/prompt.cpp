/*
 * Turns a chat's messages into prompt ids by rendering them through the tokenizer's chat template.
 */
#include "server/prompt.h"

namespace velmor {

std::vector<std::uint64_t> prompt_ids(const AppState& state, const std::vector<ChatMessage>& messages) {
    if (!state.tokenizer || !state.tokenizer->has_value()) return {1};
    const std::vector<std::uint32_t> ids = render_chat_template(**state.tokenizer, messages);
    // Each 32-bit id from the template is widened unchanged to 64 bits.
    return std::vector<std::uint64_t>(ids.begin(), ids.end());
}

}  // namespace velmor
