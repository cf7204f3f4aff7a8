/*
 * Turns generated token ids into streamed text and runs the decoding loop. stream_utf8 holds bytes
 * back until they form complete UTF-8, flush_utf8 lossily empties the remainder at the end, and
 * PlainTokenHandler passes each decoded token through them. run_decode_loop repeats choose, stop
 * check, handle and feed until a stop token, the limit or abandonment, then calls finish so
 * held-back bytes still go out.
 */
#include "llm/generate.h"

#include "core/error.h"
#include "core/utf8.h"
#include "llm/engine.h"

namespace velmor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A lead byte that can begin a well-formed multi-byte sequence.
bool is_multibyte_lead(unsigned char b) { return b >= 0xC2 && b <= 0xF4; }

}  // namespace

void stream_utf8(std::string& pending, std::string_view bytes, bool reasoning, const TextSink& sink) {
    pending.append(bytes);
    while (!pending.empty()) {
        std::size_t valid = 0;
        std::size_t bad = 0;
        // valid ends at the longest well-formed prefix of the buffer, and bad carries the length
        // of the offending bytes that the code below drops.
        while (valid < pending.size()) {
            const std::size_t n = utf8_sequence_length(pending, valid, &bad);
            if (n == 0) break;
            valid += n;
        }
        if (valid == pending.size()) {
            sink(pending, reasoning);
            pending.clear();
            return;
        }
        // Sending the good prefix and looping brings the bad sequence to the front, e.g. "ab"
        // followed by a lone lead byte sends "ab" and then waits for more bytes.
        if (valid > 0) {
            sink(std::string_view(pending).substr(0, valid), reasoning);
            pending.erase(0, valid);
            continue;
        }
        // The buffer starts with a sequence that is not well-formed. If it is
        // the beginning of one cut off by the end of the buffer, wait for
        // the next piece to complete it.
        if (bad == pending.size() && is_multibyte_lead(static_cast<unsigned char>(pending[0]))) return;
        // An ill-formed start is dropped and replaced, and the loop goes on with whatever follows
        // it.
        pending.erase(0, bad);
        sink(kReplacement, reasoning);
    }
}

void flush_utf8(std::string& pending, bool reasoning, const TextSink& sink) {
    if (pending.empty()) return;
    const std::string text = utf8_lossy(pending);
    pending.clear();
    sink(text, reasoning);
}

void stream_utf8_pieces(std::string& pending, std::string_view bytes, bool reasoning,
                        EventSender& events) {
    stream_utf8(pending, bytes, reasoning, [&](std::string_view text, bool r) {
        // A departed client is not an error: the event is dropped.
        (void)events.send(TokenEvent{std::string(text), r});
    });
}

bool is_stop_token(const Tokenizer* tok, std::uint64_t t) {
    if (!tok) return t == 2;
    const auto id = static_cast<std::uint32_t>(t);
    if (tok->return_id != NO_TOKEN) return id == tok->return_id || id == tok->bos_id;
    return id == tok->eos_id || id == tok->im_end_id || id == tok->bos_id;
}

void PlainTokenHandler::handle(std::uint64_t t) {
    if (!tok_) {
        sink_("[" + std::to_string(t) + "]", false);
        return;
    }
    const auto id = static_cast<std::uint32_t>(t);
    if (is_special_token(*tok_, id)) return;
    stream_utf8(pending_, decode_token(*tok_, id), false, sink_);
}

void PlainTokenHandler::finish() { flush_utf8(pending_, false, sink_); }

std::vector<std::uint64_t> run_decode_loop(std::vector<float> logits, std::uint64_t first_pos,
                                           std::uint64_t max_tokens, const Tokenizer* tok,
                                           TokenHandler& handler, const ChooseFn& choose,
                                           const FeedFn& feed, const AbandonedFn& abandoned) {
    std::vector<std::uint64_t> ids;
    std::uint64_t pos = first_pos;
    for (std::uint64_t step = 0; step < max_tokens; ++step) {
        // Abandonment is checked before choosing, so no token is chosen or fed for a client
        // already gone, and finish still runs after the break.
        if (abandoned && abandoned()) break;
        const std::uint64_t t = choose(logits, ids);
        if (is_stop_token(tok, t)) break;
        handler.handle(t);
        ids.push_back(t);
        // The fed token's logits replace the old ones, so the next choose sees the position just
        // filled; pos advances only after feeding, e.g. first_pos 7 feeds the first generated
        // token at 7.
        logits = feed(t, pos);
        pos = checked_add(pos, 1);
    }
    handler.finish();
    return ids;
}

std::vector<std::uint64_t> generate_cpu(const GenerationSettings& settings, const ModelHparams& hparams,
                                        const ModelWeights& weights, const Tokenizer* tokenizer,
                                        EventSender events) {
    const CpuEngine engine(hparams, weights, tokenizer);
    return engine.generate(
        settings,
        [&](std::string_view text, bool reasoning) { (void)events.send(TokenEvent{std::string(text), reasoning}); },
        nullptr, [&] { return events.receiver_gone(); });
}

}  // namespace velmor
