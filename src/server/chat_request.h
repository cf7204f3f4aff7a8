#pragma once
// The body of a chat-completion request and how it is read from JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"
#include "text/chat_template.h"

namespace velmor {

struct ChatRequest {
    std::vector<ChatMessage> messages;
    std::optional<std::uint64_t> max_tokens;
    std::optional<float> temperature;
    std::optional<std::uint64_t> top_k;
    std::optional<float> repeat_penalty;
    std::optional<std::uint64_t> seed;
};

struct ChatRequestError {
    bool syntax = false;   // a JSON syntax error (else the JSON does not fit the record)
    std::string message;   // with the value path and the position
};

// Reads a ChatRequest from a request body.
std::expected<ChatRequest, ChatRequestError> parse_chat_request(std::string_view body);

// The settings a request gives its generation (defaults for absent fields);
// the prompt is left empty.
GenerationSettings effective_settings(const ChatRequest& request);

}  // namespace velmor
