// The GPU build's token handling: channel headers, reasoning and answer text,
// held short words, and the "<|end|>" flush.
#include <gtest/gtest.h>

#include "forward_fixture.h"
#include "gpu/harmony_handler.h"

namespace velmor::test {
namespace {

enum : std::uint32_t {
    kUnk, kBos, kStart, kEnd, kReturn, kChannel, kMessage, kAnalysis, kFinal, kFinalSpaced, kWord1, kWord2,
    kAssistant, kDigit, kLong, kSentence, kEuroHead, kEuroTail, kVocab
};

Tokenizer harmony_tokenizer(bool with_message = true) {
    MarkovModelSpec s;
    s.tokens = {"<unk>", "<s>", "<|start|>", "<|end|>", "<|return|>", "<|channel|>",
                with_message ? "<|message|>" : "<|nomessage|>", "analysis", "final", "\xE2\x96\x81" "FINAL ",
                "\xE2\x96\x81" "Let", "\xE2\x96\x81" "see", "assistant", "4", "commentary to=functions.lookup",
                "\xE2\x96\x81" "is it 4?", "<0xE2>", "<0x82>"};
    s.next.assign(s.tokens.size(), 0);
    const auto file = parse_model_bytes(build_markov_model(s));
    auto tok = build_tokenizer(*file);
    EXPECT_TRUE(tok.has_value());
    return *tok;
}

struct Event {
    std::string text;
    bool reasoning;
    bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* os) { *os << (e.reasoning ? "R:" : "A:") << '"' << e.text << '"'; }

std::vector<Event> run(const Tokenizer& tok, const std::vector<std::uint32_t>& ids) {
    std::vector<Event> events;
    HarmonyTokenHandler h(tok, [&](std::string_view text, bool r) { events.push_back({std::string(text), r}); });
    for (std::uint32_t id : ids) h.handle(id);
    h.finish();
    return events;
}

TEST(HarmonyHandler, ReasoningThenAnswerWithoutChannelNames) {
    const Tokenizer tok = harmony_tokenizer();
    const auto events = run(tok, {kChannel, kAnalysis, kMessage, kWord1, kWord2, kEnd, kStart, kAssistant, kChannel,
                                   kFinal, kMessage, kDigit});
    const std::vector<Event> want = {{" Let", true}, {" see", true}, {"assistant", true}, {"4", false}};
    EXPECT_EQ(events, want);
}

TEST(HarmonyHandler, HeadersNamesAndHeldPieces) {
    const Tokenizer tok = harmony_tokenizer();
    // A name with capitals and blanks still switches; it comes from a held piece.
    EXPECT_EQ(run(tok, {kFinalSpaced, kMessage, kDigit}), (std::vector<Event>{{"4", false}}));
    EXPECT_EQ(run(tok, {kAnalysis, kMessage, kSentence}), (std::vector<Event>{{" is it 4?", true}}));
    // A header of 21 bytes or more is ordinary text and ends the header.
    EXPECT_EQ(run(tok, {kChannel, kLong, kDigit}),
              (std::vector<Event>{{"commentary to=functions.lookup", false}, {"4", false}}));
    // A held word goes out before the next ordinary piece, in order.
    EXPECT_EQ(run(tok, {kWord1, kDigit}), (std::vector<Event>{{" Let", false}, {"4", false}}));
    // A special token leaves the held piece held; it goes out at the end.
    EXPECT_EQ(run(tok, {kWord1, kStart}), (std::vector<Event>{{" Let", false}}));
    // "<|end|>" flushes an incomplete character as U+FFFD.
    EXPECT_EQ(run(tok, {kEuroHead, kEuroTail, kEnd, kDigit}),
              (std::vector<Event>{{"\xEF\xBF\xBD", false}, {"4", false}}));
}

TEST(HarmonyHandler, WithoutAMessageTokenNothingIsHeld) {
    const Tokenizer tok = harmony_tokenizer(false);
    ASSERT_EQ(tok.message_id, NO_TOKEN);
    EXPECT_EQ(run(tok, {kWord1, kDigit}), (std::vector<Event>{{" Let", false}, {"4", false}}));
}

}  // namespace
}  // namespace velmor::test
