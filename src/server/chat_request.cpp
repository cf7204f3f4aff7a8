/*
 * Reads a chat-completion request body into a ChatRequest through the JSON reader's struct and
 * sequence callbacks. It then turns the request's optional fields into generation settings,
 * applying defaults and lower bounds. Each callback writes straight into the request being filled,
 * and the request is returned only when the whole read succeeds.
 */
#include "server/chat_request.h"

#include <algorithm>
#include <cmath>

#include "core/json.h"

namespace velmor {

namespace {

// Builds a field that is not required. A JSON null clears the slot and any other value goes
// through `read`. The slot is captured by reference, so the field must not outlive it.
template <class T, class Read>
JsonField optional_field(std::string_view key, std::optional<T>& slot, Read read) {
    return JsonField{key, false, [&slot, read](JsonReader& r) {
                         if (r.read_null()) slot.reset();
                         else slot = read(r);
                     }};
}

void read_message(JsonReader& r, ChatMessage& m) {
    r.read_struct("ChatMessage", {
                                     {"role", true, [&](JsonReader& rr) { m.role = rr.read_string(); }},
                                     {"content", true, [&](JsonReader& rr) { m.content = rr.read_string(); }},
                                 });
}

}  // namespace

// "messages" is the only required field. Each array element is appended to the list first and then
// filled in place.
std::expected<ChatRequest, ChatRequestError> parse_chat_request(std::string_view body) {
    ChatRequest req;
    const auto u64 = [](JsonReader& r) { return r.read_u64(); };
    const auto f32 = [](JsonReader& r) { return r.read_f32(); };
    auto read = json_read(body, [&](JsonReader& r) {
        r.read_struct("ChatRequest",
                      {
                          {"messages", true,
                           [&](JsonReader& rr) {
                               rr.read_seq("a sequence", [&](JsonReader& e, std::size_t) {
                                   read_message(e, req.messages.emplace_back());
                               });
                           }},
                          optional_field("max_tokens", req.max_tokens, u64),
                          optional_field("temperature", req.temperature, f32),
                          optional_field("top_k", req.top_k, u64),
                          optional_field("repeat_penalty", req.repeat_penalty, f32),
                          optional_field("seed", req.seed, u64),
                      });
    });
    // Any error that is not a data mismatch is reported as a syntax error.
    if (!read) return std::unexpected(ChatRequestError{!read.error().is_data(), read.error().text()});
    return req;
}

GenerationSettings effective_settings(const ChatRequest& request) {
    // max() with a NaN operand gives the other operand, as fmaxf does.
    GenerationSettings s;
    // The defaults are 512 tokens, top_k 40, temperature 0 and repeat penalty 1. A top_k of 0
    // becomes 1. Temperature is floored at 0 and the penalty at 1, so -0.5 gives 0, 0.8 gives 1,
    // and NaN gives the bound.
    s.max_tokens = request.max_tokens.value_or(512);
    s.top_k = request.top_k ? std::max<std::uint64_t>(*request.top_k, 1) : 40;
    s.temperature = request.temperature ? std::fmax(*request.temperature, 0.0f) : 0.0f;
    s.repeat_penalty = request.repeat_penalty ? std::fmax(*request.repeat_penalty, 1.0f) : 1.0f;
    s.seed = request.seed;
    return s;
}

}  // namespace velmor
