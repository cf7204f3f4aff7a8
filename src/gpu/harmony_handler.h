#pragma once
// The GPU build's text handling of generated tokens: channel-structured
// ("harmony") replies are split into reasoning ("analysis") and answer
// ("final") text, channel headers are not sent, and short alphabetic pieces are
// held back (they may be a channel name) until the next token shows what they
// are. A generation without a vocabulary has no channels: it uses
// PlainTokenHandler.
#include <optional>
#include <string>

#include "llm/generate.h"
#include "text/tokenizer.h"

namespace velmor {

class HarmonyTokenHandler : public TokenHandler {
public:
    HarmonyTokenHandler(const Tokenizer& tok, TextSink sink) : tok_(tok), sink_(std::move(sink)) {}
    void handle(std::uint64_t t) override;
    void finish() override;

    bool reasoning() const { return reasoning_; }

private:
    void send(std::string_view bytes) { stream_utf8(pending_, bytes, reasoning_, sink_); }
    void release_held();
    void end_of_message();
    void message_start();
    void header_token(std::uint32_t id);
    void ordinary_token(std::uint32_t id);

    const Tokenizer& tok_;
    TextSink sink_;
    std::string pending_;
    bool reasoning_ = false;
    std::string header_;
    bool in_header_ = false;
    std::optional<std::string> held_;
};

}  // namespace velmor
