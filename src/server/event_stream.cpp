/*
 * Builds the server-sent-event frame of one generation event: a token or a prefill progress event
 * becomes a chat-completion chunk with a single choice, and any other event becomes the literal
 * [DONE] that ends the stream.
 */
#include "server/event_stream.h"

#include "core/json.h"

namespace velmor {

namespace {

// Keys of every object are written in sorted order, compact.
std::string chunk(const std::string& delta) {
    return R"({"choices":[{"delta":)" + delta + R"(,"finish_reason":null}]})";
}

std::string payload(const StreamEvent& event) {
    if (const auto* token = std::get_if<TokenEvent>(&event)) {
        std::string delta = token->reasoning ? R"({"reasoning_content":)" : R"({"content":)";
        // The text is escaped as a JSON string, and the delta key tells reasoning text from answer
        // text.
        append_json_string(delta, token->text);
        delta += '}';
        return chunk(delta);
    }
    if (const auto* progress = std::get_if<PrefillProgressEvent>(&event)) {
        return chunk(R"({"prefill_progress":{"done":)" + std::to_string(progress->done) + R"(,"total":)" +
                     std::to_string(progress->total) + "}}");
    }
    return "[DONE]";
}

}  // namespace

std::string sse_frame(const StreamEvent& event) { return "data: " + payload(event) + "\n\n"; }

}  // namespace velmor
