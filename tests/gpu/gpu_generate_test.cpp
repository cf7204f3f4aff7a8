// The GPU build's generation over scripted models whose greedy reply spells
// channel-structured text: what goes out as reasoning and as answer, and at
// which token. The trace marks each point where the generation asks whether
// it is still wanted, which it does before every token it feeds, prompt and
// reply alike: "|" opens the token, and what follows was sent while it was
// handled.
#include <gtest/gtest.h>

#include "gpu/gpu_engine.h"
#include "gpu_fixture.h"

namespace velmor::test {
namespace {

enum : std::uint32_t {
    kUnk, kBos, kStart, kEnd, kReturn, kChannel, kMessage, kAnalysis, kFinal, kFinalSpaced, kLet, kSee,
    kAssistant, kDigit, kLong, kByteE2, kVocab
};

MarkovModelSpec vocabulary(bool harmony) {
    MarkovModelSpec s;
    s.tokens = {"<unk>", "<s>", "<|start|>", "<|end|>", "<|return|>", "<|channel|>",
                harmony ? "<|message|>" : "<|nomessage|>", "analysis", "final", "\xE2\x96\x81" "FINAL ",
                "\xE2\x96\x81" "Let", "\xE2\x96\x81" "see", "assistant", "4", "commentary to=functions.lookup",
                "<0xE2>"};
    return s;
}

// A model whose greedy reply to the prompt [kUnk] is `reply` and then
// "<|return|>" (each id at most once in `reply`).
LoadedModel scripted(const std::vector<std::uint32_t>& reply, bool harmony = true) {
    MarkovModelSpec s = vocabulary(harmony);
    s.next.assign(kVocab, reply.empty() ? kReturn : reply.front());
    for (std::size_t i = 0; i < reply.size(); ++i) s.next[reply[i]] = i + 1 < reply.size() ? reply[i + 1] : kReturn;
    return load_model_bytes(build_markov_model(s));
}

struct Traced {
    std::string trace;
    std::vector<std::uint64_t> ids;
};

Traced run(const LoadedModel& m, std::uint64_t max_tokens = 50) {
    const std::optional<Tokenizer> tok = build_tokenizer(*m.file);
    EXPECT_TRUE(tok.has_value());
    const GpuEngine engine(m.hp, m.w, &*tok, place_on_device(m));
    GenerationSettings s;
    s.prompt = {kUnk};
    s.max_tokens = max_tokens;
    Traced t;
    t.ids = engine.generate(
        s,
        [&](std::string_view text, bool reasoning) {
            t.trace += (reasoning ? "[R:" : "[A:") + std::string(text) + "]";
        },
        [&](std::uint64_t done, std::uint64_t total) {
            t.trace += "P" + std::to_string(done) + "/" + std::to_string(total);
        },
        [&] {
            t.trace += "|";
            return false;
        });
    return t;
}

TEST(GpuGenerate, ReasoningIsSplitAndHeldWordsGoOutWithTheNextToken) {
    // <|channel|>analysis<|message|> Let see<|end|><|start|>assistant<|return|>
    const Traced t = run(scripted({kChannel, kAnalysis, kMessage, kLet, kSee, kEnd, kStart, kAssistant}));
    EXPECT_EQ(t.trace, "|P0/1" "|" "|" "|" "|" "|[R: Let]" "|[R: see]" "|" "|" "|" "[R:assistant]");
    EXPECT_EQ(t.ids, (std::vector<std::uint64_t>{kChannel, kAnalysis, kMessage, kLet, kSee, kEnd, kStart, kAssistant}));
}

TEST(GpuGenerate, AnswerChannelNamedByAHeldPieceWithCapitalsAndBlanks) {
    const Traced t = run(scripted({kFinalSpaced, kMessage, kDigit}));
    EXPECT_EQ(t.trace, "|P0/1" "|" "|" "|[A:4]" "|");
}

TEST(GpuGenerate, HeaderOfMoreThanTwentyBytesIsText) {
    // analysis + assistant + U+FFFD (the lone byte, replaced) is exactly 20
    // bytes and still a header; " Let" makes it 24 and sends it as it stands.
    const Traced t = run(scripted({kChannel, kAnalysis, kAssistant, kByteE2, kLet, kMessage, kDigit}));
    EXPECT_EQ(t.trace, "|P0/1" "|" "|" "|" "|" "|[A:analysisassistant\xEF\xBF\xBD Let]" "|" "|[A:4]" "|");
    // A single over-long piece is sent at once.
    EXPECT_EQ(run(scripted({kChannel, kLong, kDigit})).trace,
              "|P0/1" "|" "|[A:commentary to=functions.lookup]" "|[A:4]" "|");
}

TEST(GpuGenerate, StreamEndingInsideAHeaderDropsTheName) {
    // The held word goes out at "<|channel|>"; the name being collected is
    // dropped whether "<|return|>" or the token limit ends the reply.
    const LoadedModel m = scripted({kLet, kChannel, kFinal});
    EXPECT_EQ(run(m).trace, "|P0/1" "|" "|[A: Let]" "|" "|");
    EXPECT_EQ(run(m, 3).trace, "|P0/1" "|" "|[A: Let]" "|");
}

TEST(GpuGenerate, EndTokenReleasesTheHeldPieceAndFlushesWithoutStopping) {
    // The lone lead byte waits for a continuation until "<|end|>" flushes it.
    const Traced t = run(scripted({kByteE2, kEnd, kLet, kDigit}));
    EXPECT_EQ(t.trace, "|P0/1" "|" "|[A:\xEF\xBF\xBD]" "|" "|[A: Let][A:4]" "|");
    EXPECT_EQ(run(scripted({kLet, kEnd, kDigit})).trace, "|P0/1" "|" "|[A: Let]" "|[A:4]" "|");
}

TEST(GpuGenerate, WithoutAMessageTokenEveryPieceGoesOutAtOnce) {
    const Traced t = run(scripted({kLet, kSee, kAnalysis}, false));
    EXPECT_EQ(t.trace, "|P0/1" "|[A: Let]" "|[A: see]" "|[A:analysis]" "|");
}

TEST(GpuGenerate, ProgressForEachPromptTokenInOrderBeforeAnyText) {
    const LoadedModel m = scripted({kLet, kDigit});
    const std::optional<Tokenizer> tok = build_tokenizer(*m.file);
    const GpuEngine engine(m.hp, m.w, &*tok, place_on_device(m));
    GenerationSettings s;
    s.prompt = {kUnk, kStart, kAssistant, kUnk};
    std::string trace;
    const auto sink = [&](std::string_view text, bool) { trace += "[" + std::string(text) + "]"; };
    const auto progress = [&](std::uint64_t d, std::uint64_t n) {
        trace += "P" + std::to_string(d) + "/" + std::to_string(n);
    };
    engine.generate(s, sink, progress);
    EXPECT_EQ(trace, "P0/4P1/4P2/4P3/4[ Let][4]");
    trace.clear();
    s.max_tokens = 0;
    EXPECT_TRUE(engine.generate(s, sink, progress).empty());
    EXPECT_EQ(trace, "P0/4P1/4P2/4P3/4");
}

}  // namespace
}  // namespace velmor::test
