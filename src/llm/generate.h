#pragma once
// Text generation: the decoding loop shared by the server's generation and the
// one-shot chat, the stop rules, and the UTF-8-safe streaming of decoded
// pieces. Every failure is a fatal stop (FatalStop); the server's generation
// task catches it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/hparams.h"
#include "llm/sampler.h"
#include "llm/stream_event.h"
#include "llm/weights.h"
#include "text/tokenizer.h"

namespace velmor {

// The settings of one generation: the prompt, the token limit, the sampler's
// settings and the seed. The server's request reader and the one-shot chat
// fill it; every engine reads it.
struct GenerationSettings : SamplerSettings {
    std::vector<std::uint64_t> prompt;
    std::uint64_t max_tokens = 512;
    std::optional<std::uint64_t> seed;
};

// Where finished text goes: one call per complete UTF-8 piece (never empty).
using TextSink = std::function<void(std::string_view text, bool reasoning)>;

// Appends `bytes` to `pending` and emits every complete UTF-8 text: the whole
// buffer when valid, else its longest valid prefix, else U+FFFD for an
// ill-formed sequence at the start (its maximal subpart is dropped). An
// incomplete but possibly valid sequence at the end stays in `pending`.
void stream_utf8(std::string& pending, std::string_view bytes, bool reasoning, const TextSink& sink);
// Emits what is left in `pending` as one text, ill-formed and incomplete
// sequences as U+FFFD, and empties it. Emits nothing when it is empty.
void flush_utf8(std::string& pending, bool reasoning, const TextSink& sink);

// stream_utf8 into the event channel as Token events. A failed send (the
// receiver is gone) drops the event.
void stream_utf8_pieces(std::string& pending, std::string_view bytes, bool reasoning,
                        EventSender& events);

// True when token t ends the generation: without a tokenizer the id 2; with a
// harmony vocabulary ("<|return|>" present) the return and bos ids; otherwise
// the end-of-turn, "<|im_end|>" and bos ids. Ids compare as 32-bit values.
bool is_stop_token(const Tokenizer* tok, std::uint64_t t);

// Turns generated tokens into text for one generation. The processor build's
// handler has no channel handling; the GPU build's harmony handling derives
// from this interface.
class TokenHandler {
public:
    virtual ~TokenHandler() = default;
    // Handles a token that is not a stop token (its text, if any, goes out).
    virtual void handle(std::uint64_t t) = 0;
    // Called once when the loop ends: sends what is held back.
    virtual void finish() = 0;
};

// Without a tokenizer each token is sent at once as "[id]"; with one, special
// tokens produce nothing and every other token's bytes go through the UTF-8
// streaming. All text is answer text.
class PlainTokenHandler : public TokenHandler {
public:
    PlainTokenHandler(const Tokenizer* tok, TextSink sink) : tok_(tok), sink_(std::move(sink)) {}
    void handle(std::uint64_t t) override;
    void finish() override;

private:
    const Tokenizer* tok_;
    TextSink sink_;
    std::string pending_;
};

// Chooses the next token from the current logits (may change them in place);
// `generated` holds the ids generated so far.
using ChooseFn = std::function<std::uint64_t(std::span<float> logits, std::span<const std::uint64_t> generated)>;
// Feeds token t at position pos and returns the logits of that position.
using FeedFn = std::function<std::vector<float>(std::uint64_t t, std::uint64_t pos)>;

// True when nobody can observe the rest of a generation any more.
using AbandonedFn = std::function<bool()>;

// The decoding loop after the prefill: at most max_tokens times choose a
// token, stop on a stop token, hand it to `handler`, record it and feed it at
// the next position (starting at `first_pos`). Then handler.finish(). Returns
// the generated ids (special tokens included, the stop token excluded).
// `abandoned`, when given, is asked before each token; true ends the loop as
// reaching max_tokens does.
std::vector<std::uint64_t> run_decode_loop(std::vector<float> logits, std::uint64_t first_pos,
                                           std::uint64_t max_tokens, const Tokenizer* tok,
                                           TokenHandler& handler, const ChooseFn& choose,
                                           const FeedFn& feed, const AbandonedFn& abandoned = {});

// The processor engine's generation (CpuEngine::generate) with its text sent
// as Token events (answer text only). It never sends Done; `events` closes
// when it returns. Once the events' receiver is gone the generation ends at
// its next token.
std::vector<std::uint64_t> generate_cpu(const GenerationSettings& settings, const ModelHparams& hparams,
                                        const ModelWeights& weights, const Tokenizer* tokenizer,
                                        EventSender events);

}  // namespace velmor
