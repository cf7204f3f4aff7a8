/*
 * Tests the text and token path of generation on the CPU. The first tests run the UTF-8 streamer.
 * It holds back an incomplete character in a pending buffer that persists across calls, and
 * replaces invalid bytes with U+FFFD before text reaches a sink or an event channel. Later tests
 * cover the stop-token rules for each vocabulary kind, and PlainTokenHandler and run_decode_loop
 * with a scripted sampler and feed. The rest runs generate_cpu end to end on hand-built Markov
 * models, where each token has one fixed successor. Those tests check the returned ids, the
 * TokenEvents, the stops, the seeds, the thread count, a full channel and a departed receiver.
 */
#include <gtest/gtest.h>

#include <thread>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "formats/gguf.h"
#include "llm/forward_cpu.h"
#include "llm/forward_fixture.h"
#include "llm/generate.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/hparams.h"
#include "llm/weights.h"
#include "support/model_builder.h"
#include "support/process.h"
#include "text/tokenizer.h"

using namespace velmor;

namespace {

// The UTF-8 bytes of U+FFFD. The streamer sends one of these for each invalid subpart.
const std::string kFffd = "\xEF\xBF\xBD";

// One sink call. The defaulted == lets whole vectors of calls be compared.
struct Emitted {
    std::string text;
    bool reasoning;
    bool operator==(const Emitted&) const = default;
};

// Every piece goes through stream_utf8 with a single pending buffer, so bytes held back from one
// piece join the next. flush_utf8 then releases whatever is left when flush_at_end is set.
std::vector<Emitted> run_stream(const std::vector<std::string>& pieces, bool flush_at_end, bool reasoning = false) {
    std::vector<Emitted> out;
    std::string pending;
    const TextSink sink = [&](std::string_view t, bool r) {
        // The sink must never receive empty text.
        EXPECT_FALSE(t.empty());
        out.push_back({std::string(t), r});
    };
    for (const auto& p : pieces) stream_utf8(pending, p, reasoning, sink);
    if (flush_at_end) flush_utf8(pending, reasoning, sink);
    return out;
}

std::vector<std::string> texts(const std::vector<Emitted>& e) {
    std::vector<std::string> t;
    for (const auto& x : e) t.push_back(x.text);
    return t;
}

// A SentencePiece-style vocabulary with byte tokens and the special tokens
// the stop rules look at.
Tokenizer make_tokenizer(bool harmony) {
    // Ids are positions in the tokens list. Ids 5 to 8 are byte tokens. A harmony vocabulary sets
    // return, end, channel and message, and its eos is the return id 10; the plain vocabulary's
    // eos is 2. im_end is 9 in both.
    Tokenizer tok;
    tok.is_sentencepiece = true;
    tok.tokens = {"<unk>", "<s>", "</s>", "\xE2\x96\x81Hello", "\xE2\x96\x81world",
                  "<0xE2>", "<0x82>", "<0xAC>", "<0xFF>", "<|im_end|>",
                  "<|return|>", "<|end|>", "<|channel|>", "<|message|>", "analysis"};
    // This builds the reverse map from text to id in the same index order.
    for (std::uint32_t i = 0; i < tok.tokens.size(); ++i) tok.token_to_id[tok.tokens[i]] = i;
    tok.bos_id = 1;
    tok.im_end_id = 9;
    if (harmony) {
        tok.return_id = 10;
        tok.end_id = 11;
        tok.channel_id = 12;
        tok.message_id = 13;
        tok.eos_id = 10;
    } else {
        tok.eos_id = 2;
    }
    return tok;
}

}  // namespace

// ---- UTF-8-safe streaming ----

TEST(StreamUtf8, CompleteTextGoesOutAtOnce) {
    // Whole characters go out unchanged, one sink call per piece.
    EXPECT_EQ(texts(run_stream({"Hello", " w\xC3\xB6rld"}, false)), (std::vector<std::string>{"Hello", " w\xC3\xB6rld"}));
}

TEST(StreamUtf8, SplitCharacterWaitsForItsLastByte) {
    // Euro sign E2 82 AC in three pieces: nothing until the third byte.
    EXPECT_EQ(texts(run_stream({"a\xE2", "\x82", "\xAC" "b"}, false)),
              (std::vector<std::string>{"a", "\xE2\x82\xAC" "b"}));
    // The split falls after two bytes, and still one piece goes out once the third byte arrives.
    EXPECT_EQ(texts(run_stream({"\xE2\x82", "\xAC"}, false)), (std::vector<std::string>{"\xE2\x82\xAC"}));
    // A four-byte sequence spread over three pieces is held until its fourth byte.
    EXPECT_EQ(texts(run_stream({"\xF0\x9F", "\x98", "\x80"}, false)), (std::vector<std::string>{"\xF0\x9F\x98\x80"}));
}

TEST(StreamUtf8, InvalidBytesBecomeReplacementPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> want;
    } cases[] = {
        // A lone invalid byte in the middle: prefix, U+FFFD, rest.
        {{"ab\xFF" "cd"}, {"ab", kFffd, "cd"}},
        // Truncated sequence followed by ASCII: its maximal subpart is one U+FFFD.
        {{"\xE2\x82" "x"}, {kFffd, "x"}},
        // A continuation byte alone, and an overlong lead.
        {{"\x80"}, {kFffd}},
        {{"\xC0\x80"}, {kFffd, kFffd}},
        // Surrogate: ED A0 80 is three separate subparts.
        {{"\xED\xA0\x80"}, {kFffd, kFffd, kFffd}},
        // E0 80 can never start a valid sequence: replaced at once, even at the end.
        {{"\xE0\x80"}, {kFffd, kFffd}},
        // A lead byte that never starts a sequence, at the very end.
        {{"ok\xF5"}, {"ok", kFffd}},
        // An incomplete sequence broken by the next piece.
        {{"\xE2", "A"}, {kFffd, "A"}},
    };
    // These run without a final flush, so every expected U+FFFD comes from bytes already known to
    // be invalid.
    for (const auto& c : cases) EXPECT_EQ(texts(run_stream(c.pieces, false)), c.want);
}

TEST(StreamUtf8, FinalFlushReplacesAnIncompleteTail) {
    // "x" goes out at once. The flush turns the incomplete E2 82 tail into one U+FFFD.
    EXPECT_EQ(texts(run_stream({"x\xE2\x82"}, true)), (std::vector<std::string>{"x", kFffd}));
    EXPECT_EQ(texts(run_stream({"\xF0\x9F\x98"}, true)), (std::vector<std::string>{kFffd}));
    // An empty piece, and no piece at all, both produce no sink call.
    EXPECT_TRUE(run_stream({""}, true).empty());
    EXPECT_TRUE(run_stream({}, true).empty());
}

TEST(StreamUtf8, ReasoningFlagIsCarried) {
    // Reasoning is passed as true, and both the valid "a" and the replacement for FF must carry
    // it.
    const auto out = run_stream({"a\xFF"}, false, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].reasoning && out[1].reasoning);
}

TEST(StreamUtf8, PiecesBecomeTokenEvents) {
    auto ch = make_event_channel();
    std::string pending;
    // The first call holds E2 82 and sends nothing.
    stream_utf8_pieces(pending, "\xE2\x82", false, ch.sender);
    // The second call completes the euro sign and adds "!". One TokenEvent results, and it takes
    // its reasoning flag from this call (true).
    stream_utf8_pieces(pending, "\xAC!", true, ch.sender);
    StreamEvent e;
    ASSERT_EQ(ch.receiver.receive(e, std::chrono::milliseconds(0)), EventReceiver::Status::Event);
    ASSERT_TRUE(std::holds_alternative<TokenEvent>(e));
    EXPECT_EQ(std::get<TokenEvent>(e).text, "\xE2\x82\xAC!");
    EXPECT_TRUE(std::get<TokenEvent>(e).reasoning);
    // A zero-millisecond receive times out, so exactly one event was queued.
    EXPECT_EQ(ch.receiver.receive(e, std::chrono::milliseconds(0)), EventReceiver::Status::Timeout);
}

TEST(StreamUtf8, SendToDepartedReceiverIsDropped) {
    auto ch = make_event_channel();
    ch.receiver.close();
    std::string pending;
    // The send to the closed receiver is dropped, but pending is still emptied.
    stream_utf8_pieces(pending, "text", false, ch.sender);  // must not block or throw
    EXPECT_TRUE(pending.empty());
}

// ---- Stop rules ----

TEST(StopRules, ByVocabularyKind) {
    const Tokenizer plain = make_tokenizer(false);
    const Tokenizer harmony = make_tokenizer(true);
    struct Case {
        const Tokenizer* tok;
        std::uint64_t t;
        bool stop;
    } cases[] = {
        {nullptr, 2, true},
        {nullptr, 17, false},
        {nullptr, 1, false},
        {&plain, 2, true},    // end of turn
        {&plain, 9, true},    // <|im_end|>
        {&plain, 1, true},    // bos
        {&plain, 0, false},
        {&plain, 3, false},
        {&plain, 10, false},  // "<|return|>" text but not a harmony vocabulary here
        {&harmony, 10, true},  // <|return|>
        {&harmony, 1, true},   // bos
        {&harmony, 11, false},  // <|end|> is an ordinary special token
        {&harmony, 9, false},   // <|im_end|> does not stop a harmony vocabulary
        {&harmony, 2, false},
        // Ids compare as 32-bit values.
        {&plain, (std::uint64_t{1} << 32) | 9, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stop_token(c.tok, c.t), c.stop) << c.t;
}

// ---- Token handling and the decoding loop ----

TEST(PlainTokenHandler, SpecialsProduceNothingAndBytesJoin) {
    // The harmony tokenizer is used, yet the plain handler treats "analysis" as ordinary text.
    const Tokenizer tok = make_tokenizer(true);
    std::vector<std::string> out;
    PlainTokenHandler h(&tok, [&](std::string_view t, bool r) {
        // A plain handler never marks text as reasoning.
        EXPECT_FALSE(r);
        out.emplace_back(t);
    });
    // The ids run 3 " Hello"; 11, 12 specials; 14 "analysis"; 13 special; 5, 6, 7 bytes that join
    // into one euro sign; 4 " world"; 0 <unk>, which gives nothing; 8 the byte FF, which gives
    // U+FFFD.
    for (std::uint64_t t : {3, 11, 12, 14, 13, 5, 6, 7, 4, 0, 8}) h.handle(t);
    // finish releases anything the handler still holds.
    h.finish();
    // "<|end|>", "<|channel|>", "<|message|>" and "<unk>" are special; the
    // channel name is ordinary text here.
    EXPECT_EQ(out, (std::vector<std::string>{" Hello", "analysis", "\xE2\x82\xAC", " world", kFffd}));
}

TEST(PlainTokenHandler, WithoutTokenizerSendsBracketedIds) {
    std::vector<std::string> out;
    // Without a tokenizer each id becomes its decimal value in brackets.
    PlainTokenHandler h(nullptr, [&](std::string_view t, bool) { out.emplace_back(t); });
    h.handle(17);
    h.handle(0);
    h.finish();
    EXPECT_EQ(out, (std::vector<std::string>{"[17]", "[0]"}));
}

TEST(DecodeLoop, FeedsEveryHandledTokenAndStopsBeforeTheStopToken) {
    const Tokenizer tok = make_tokenizer(false);
    // Scripted choices: 3, 4, then the end-of-turn id 2.
    const std::vector<std::uint64_t> script{3, 4, 2, 3};
    std::size_t step = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fed;
    std::vector<std::string> out;
    PlainTokenHandler h(&tok, [&](std::string_view t, bool) { out.emplace_back(t); });
    // The arguments are the initial logits {0.5}, start position 7, limit 10, then the chooser and
    // the feed.
    const auto ids = run_decode_loop(
        {0.5f}, 7, 10, &tok, h,
        [&](std::span<float> l, std::span<const std::uint64_t> generated) {
            // generated holds the ids chosen so far, so its size equals the step number.
            EXPECT_EQ(generated.size(), step);
            EXPECT_EQ(l.size(), 1u);
            // Trace: step 0 picks 3, fed at 7. Step 1 picks 4, fed at 8. Step 2 picks the stop id
            // 2, which is neither fed nor returned. script[3] is never read.
            return script[step++];
        },
        [&](std::uint64_t t, std::uint64_t pos) {
            fed.emplace_back(t, pos);
            return std::vector<float>{1.0f};
        });
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4}));
    // Positions rise by one from the start position for each fed token.
    EXPECT_EQ(fed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 7}, {4, 8}}));
    EXPECT_EQ(out, (std::vector<std::string>{" Hello", " world"}));
}

TEST(DecodeLoop, LimitReachedFeedsTheLastTokenAndFlushes) {
    const Tokenizer tok = make_tokenizer(false);
    std::size_t feeds = 0;
    std::vector<std::string> out;
    PlainTokenHandler h(&tok, [&](std::string_view t, bool) { out.emplace_back(t); });
    const auto ids = run_decode_loop(
        {0.0f}, 0, 2, &tok, h, [&](std::span<float>, std::span<const std::uint64_t>) { return std::uint64_t{5}; },
        [&](std::uint64_t, std::uint64_t) {
            ++feeds;
            return std::vector<float>{0.0f};
        });
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 5}));
    // With limit 2 both chosen tokens are fed, including the last one.
    EXPECT_EQ(feeds, 2u);
    // Two lone E2 bytes: the first is broken by the second, the second is
    // flushed at the end.
    EXPECT_EQ(out, (std::vector<std::string>{kFffd, kFffd}));
}

TEST(DecodeLoop, ZeroLimitChoosesNothing) {
    bool called = false;
    PlainTokenHandler h(nullptr, [&](std::string_view, bool) { called = true; });
    // A limit of 0 calls neither the chooser, the feed nor the sink.
    const auto ids = run_decode_loop(
        {1.0f}, 0, 0, nullptr, h,
        [&](std::span<float>, std::span<const std::uint64_t>) {
            called = true;
            return std::uint64_t{0};
        },
        [&](std::uint64_t, std::uint64_t) {
            called = true;
            return std::vector<float>{};
        });
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(called);
}

// ---- generate_cpu on a hand-set Markov model ----

namespace {

using test::LoadedModel;

// Builds the model bytes and loads them as a model file would be.
LoadedModel load_markov(const test::MarkovModelSpec& spec) {
    return test::load_model_bytes(test::build_markov_model(spec));
}

GenerationSettings settings_of(std::vector<std::uint64_t> prompt, std::uint64_t max_tokens, float temperature,
                               std::uint64_t top_k, float repeat_penalty, std::optional<std::uint64_t> seed) {
    GenerationSettings s;
    s.prompt = std::move(prompt);
    s.max_tokens = max_tokens;
    s.temperature = temperature;
    s.top_k = top_k;
    s.repeat_penalty = repeat_penalty;
    s.seed = seed;
    return s;
}

// The ids returned by generate_cpu, the TokenEvents in order, and a count of every other event
// kind.
struct Collected {
    std::vector<std::uint64_t> ids;
    std::vector<TokenEvent> tokens;
    std::size_t other_events = 0;
};

Collected run_generate(const LoadedModel& m, std::vector<std::uint64_t> prompt, std::uint64_t max_tokens,
                       const Tokenizer* tok, float temperature = 0.0f, std::optional<std::uint64_t> seed = 1,
                       std::uint64_t top_k = 40, float repeat_penalty = 1.0f) {
    // The channel capacity of 100000 is far above any limit used with this helper. So generation
    // never waits in a send while no reader runs, and the channel is drained only after
    // generate_cpu returns.
    auto ch = make_event_channel(100000);
    Collected c;
    c.ids = generate_cpu(settings_of(prompt, max_tokens, temperature, top_k, repeat_penalty, seed), m.hp, m.w, tok,
                         std::move(ch.sender));
    StreamEvent e;
    while (ch.receiver.receive(e, std::chrono::milliseconds(0)) == EventReceiver::Status::Event) {
        if (auto* t = std::get_if<TokenEvent>(&e)) c.tokens.push_back(*t);
        else ++c.other_events;
    }
    return c;
}

// Joins the text and checks that each piece is non-reasoning and non-empty.
std::string joined(const Collected& c) {
    std::string s;
    for (const auto& t : c.tokens) {
        EXPECT_FALSE(t.reasoning);
        EXPECT_FALSE(t.text.empty());
        s += t.text;
    }
    return s;
}

// Token ids of the Markov vocabulary below.
enum : std::uint32_t { kUnk, kBos, kEos, kHello, kWorld, kE2, k82, kAC, kFF, kImEnd, kA, kB };

test::MarkovModelSpec markov_spec(std::vector<std::uint32_t> next) {
    test::MarkovModelSpec s;
    s.next = std::move(next);
    return s;
}

// Hello -> world -> E2 -> 82 -> AC -> eos, the rest to themselves.
std::vector<std::uint32_t> euro_chain() {
    // Entry i is the successor of id i. Twelve entries mean id 12 is the first out of range.
    return {kUnk, kBos, kEos, kWorld, kE2, k82, kAC, kEos, kFF, kImEnd, kA, kB};
}

}  // namespace

TEST(GenerateCpu, GreedyChainWithSplitCharacterAndStop) {
    const auto m = load_markov(markov_spec(euro_chain()));
    const Tokenizer tok = make_tokenizer(false);
    // The last prompt token Hello leads to World, E2, 82, AC and then eos 2. The stop id is not
    // returned.
    const auto c = run_generate(m, {kBos, kHello}, 50, &tok);
    EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{kWorld, kE2, k82, kAC}));
    ASSERT_EQ(c.tokens.size(), 2u);
    EXPECT_EQ(c.tokens[0].text, " world");
    // The bytes E2 and 82 are held until AC arrives, so the whole character is one event.
    EXPECT_EQ(c.tokens[1].text, "\xE2\x82\xAC");  // one Token for the whole character
    EXPECT_EQ(c.other_events, 0u);                // no progress, never Done
}

TEST(GenerateCpu, TokenLimitAndIncompleteTail) {
    const auto m = load_markov(markov_spec(euro_chain()));
    const Tokenizer tok = make_tokenizer(false);
    // Stops after E2 82: the flush replaces the incomplete tail.
    const auto c = run_generate(m, {kHello}, 3, &tok);
    EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{kWorld, kE2, k82}));
    EXPECT_EQ(joined(c), " world" + kFffd);
}

TEST(GenerateCpu, ZeroLimitSendsNothing) {
    const auto m = load_markov(markov_spec(euro_chain()));
    const Tokenizer tok = make_tokenizer(false);
    // With a limit of 0 no event of any kind is sent.
    const auto c = run_generate(m, {kHello}, 0, &tok);
    EXPECT_TRUE(c.ids.empty());
    EXPECT_TRUE(c.tokens.empty());
    EXPECT_EQ(c.other_events, 0u);
}

TEST(GenerateCpu, EmptyPromptIsFatalFirst) {
    const auto m = load_markov(markov_spec(euro_chain()));
    auto ch = make_event_channel();
    try {
        // The empty prompt stops the call before it sends anything or samples a token.
        generate_cpu(settings_of({}, 5, 0.0f, 40, 1.0f, 1), m.hp, m.w, nullptr, std::move(ch.sender));
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "empty prompt");
    }
}

TEST(GenerateCpu, PromptTokenOutsideVocabularyIsFatal) {
    const auto m = load_markov(markov_spec(euro_chain()));
    auto ch = make_event_channel();
    try {
        // The Markov vocabulary has 12 ids, so 12 is out of range.
        generate_cpu(settings_of({12}, 5, 0.0f, 40, 1.0f, 1), m.hp, m.w, nullptr, std::move(ch.sender));
        FAIL() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_STREQ(e.what(), "token 12 out of vocab range 12");
    }
}

TEST(GenerateCpu, WithoutTokenizerSendsIdsAndStopsAtTwo) {
    // 1 -> 17 -> 5 -> 2.
    std::vector<std::uint32_t> next(20, 0);
    next[1] = 17;
    next[17] = 5;
    next[5] = 2;
    const auto m = load_markov(markov_spec(next));
    const auto c = run_generate(m, {1}, 100, nullptr);
    EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{17, 5}));
    ASSERT_EQ(c.tokens.size(), 2u);
    EXPECT_EQ(c.tokens[0].text, "[17]");
    EXPECT_EQ(c.tokens[1].text, "[5]");
}

TEST(GenerateCpu, HarmonyStopsAtReturnNotAtEnd) {
    // A -> <|end|> -> B -> <|return|>.
    Tokenizer tok;
    tok.is_sentencepiece = true;
    tok.tokens = {"<unk>", "<s>", "A", "B", "<|end|>", "<|return|>"};
    tok.bos_id = 1;
    tok.end_id = 4;
    tok.return_id = 5;
    tok.eos_id = 5;
    // The chain is A(2)→<|end|>(4)→B(3)→<|return|>(5). <|end|> does not stop, so it stays in the
    // ids, but as a special it sends no text.
    const auto m = load_markov(markov_spec({0, 1, 4, 5, 3, 0}));
    const auto c = run_generate(m, {2}, 100, &tok);
    EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{4, 3}));  // specials are in the ids
    EXPECT_EQ(joined(c), "B");
}

TEST(GenerateCpu, ImEndStopsWithoutReturnToken) {
    std::vector<std::uint32_t> next(12, 0);
    next[kA] = kB;
    next[kB] = kImEnd;
    // A→B→<|im_end|>. The plain vocabulary's eos 2 is never reached, yet im_end stops.
    const auto m = load_markov(markov_spec(next));
    Tokenizer tok = make_tokenizer(false);
    tok.tokens[kA] = "A";
    tok.tokens[kB] = "B";
    const auto c = run_generate(m, {kA}, 100, &tok);
    EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{kB}));
    EXPECT_EQ(joined(c), "B");
}

TEST(GenerateCpu, GreedyDoesNotDependOnSeed) {
    const auto m = load_markov(markov_spec(euro_chain()));
    const Tokenizer tok = make_tokenizer(false);
    const auto a = run_generate(m, {kHello}, 10, &tok, 0.0f, 1);
    const auto b = run_generate(m, {kHello}, 10, &tok, 0.0f, 987654);
    // Temperature 0, a negative temperature, and no seed all give the same greedy chain.
    const auto c = run_generate(m, {kHello}, 10, &tok, -1.0f, std::nullopt);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.ids, c.ids);
}

TEST(GenerateCpu, SampledRunsRepeatWithTheSameSeed) {
    // A flat model (every token predicts itself with a small margin) so that
    // sampling at a high temperature really varies.
    std::vector<std::uint32_t> next(12);
    for (std::uint32_t i = 0; i < 12; ++i) next[i] = i;
    auto spec = markov_spec(next);
    // Every token predicts itself by only 0.05. At temperature 5 the 12 choices are close to even,
    // and top_k 12 keeps the whole vocabulary.
    spec.margin = 0.05f;
    const auto m = load_markov(spec);
    const auto a = run_generate(m, {3}, 30, nullptr, 5.0f, 42, 12);
    const auto b = run_generate(m, {3}, 30, nullptr, 5.0f, 42, 12);
    const auto d = run_generate(m, {3}, 30, nullptr, 5.0f, 43, 12);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_NE(a.ids, d.ids);
    // top_k 1 is greedy whatever the seed.
    const auto g = run_generate(m, {3}, 5, nullptr, 5.0f, 42, 1);
    EXPECT_EQ(g.ids, (std::vector<std::uint64_t>{3, 3, 3, 3, 3}));
}

TEST(GenerateCpu, TopKZeroOnTheSamplingPathIsFatal) {
    const auto m = load_markov(markov_spec(euro_chain()));
    auto ch = make_event_channel();
    // Temperature 1 takes the sampling path, where top_k 0 must stop.
    EXPECT_THROW(generate_cpu(settings_of({kHello}, 5, 1.0f, 0, 1.0f, 1), m.hp, m.w, nullptr,
                              std::move(ch.sender)),
                 FatalStop);
}

TEST(GenerateCpu, DepartedClientStopsTheGenerationBeforeItsFirstToken) {
    // Nobody could observe the tokens: the prompt is read, nothing is generated.
    const auto m = load_markov(markov_spec(euro_chain()));
    const Tokenizer tok = make_tokenizer(false);
    // A one-event channel whose receiver is already closed.
    auto ch = make_event_channel(1);
    ch.receiver.close();
    const auto ids = generate_cpu(settings_of({kHello}, 50, 0.0f, 40, 1.0f, 1), m.hp, m.w, &tok,
                                  std::move(ch.sender));
    EXPECT_TRUE(ids.empty());
}

TEST(GenerateCpu, FullChannelBlocksUntilTheReaderTakesEvents) {
    // A channel of one event: the generation waits in its sends and still
    // delivers every piece in order to a slow reader.
    std::vector<std::uint32_t> next(20, 0);
    // The chain is 3→4→…→19→2, which gives 16 generated ids, 4 to 19.
    for (std::uint32_t i = 3; i < 19; ++i) next[i] = i + 1;
    next[19] = 2;
    const auto m = load_markov(markov_spec(next));
    // With capacity 1 and a reader that sleeps 1 ms per event, the generator waits in its sends.
    auto ch = make_event_channel(1);
    std::vector<std::uint64_t> ids;
    std::thread gen([&] { ids = generate_cpu(settings_of({3}, 100, 0.0f, 40, 1.0f, 1), m.hp, m.w,
                                             nullptr, std::move(ch.sender)); });
    std::vector<std::string> got;
    StreamEvent e;
    // The loop ends on the first receive that does not yield an event within 5 s.
    while (ch.receiver.receive(e, std::chrono::milliseconds(5000)) == EventReceiver::Status::Event) {
        got.push_back(std::get<TokenEvent>(e).text);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gen.join();
    std::vector<std::string> want;
    for (int i = 4; i <= 19; ++i) want.push_back("[" + std::to_string(i) + "]");
    EXPECT_EQ(got, want);
    EXPECT_EQ(ids.size(), 16u);
}

TEST(GenerateCpu, SampledTokensDoNotDependOnTheThreadCount) {
    test::TinyModelSpec spec;
    spec.seed = 5;
    const LoadedModel m = test::load_tiny(spec);

    const std::vector<std::uint64_t> prompt{3, 14, 15, 9, 26};
    // The thread limit changes for each run, while the seed 2024, temperature, top_k 10 and
    // penalty 1.2 stay fixed. The ids must not change.
    auto run = [&](std::size_t threads) {
        ScopedThreadLimit limit(threads);
        return run_generate(m, prompt, 24, nullptr, 0.9f, 2024, 10, 1.2f).ids;
    };
    const auto one = run(1);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(run(4), one);
    EXPECT_EQ(run(1), one);
}

TEST(GenerateCpu, SampledRunFollowsOneSeededStreamAndPenalisesGeneratedIdsOnly) {
    // The loop written out step by step: one ChaCha12 stream for the whole
    // call, the penalty over the generated ids (never the prompt), each token
    // fed at the position after the previous one.
    test::TinyModelSpec spec;
    spec.seed = 11;
    const LoadedModel m = test::load_tiny(spec);

    const std::vector<std::uint64_t> prompt{3, 14, 15, 9, 26, 3, 14};
    // The fields are temperature 0.7, top_k 6 and repeat penalty 1.5, as the call below reads
    // them.
    const SamplerSettings settings{0.7f, 6, 1.5f};
    const std::uint64_t seed = 31337, limit = 20;

    std::vector<std::uint64_t> want;
    {
        KvCache cache(m.hp.block_count);
        std::vector<float> logits = prefill(prompt, m.hp, m.w, cache);
        auto rng = ChaCha12Rng::from_seed(seed);
        std::uint64_t pos = prompt.size();
        for (std::uint64_t step = 0; step < limit; ++step) {
            // want is passed as the history, so the penalty covers the generated ids only. The
            // same rng carries across every step.
            const std::uint64_t t = sample_next(logits, want, settings, rng);
            // The stop id 2 ends the loop before it is recorded or fed.
            if (t == 2) break;
            want.push_back(t);
            // Feeding starts at position 7, the prompt length, and rises by one each step.
            logits = forward_logits(t, pos++, m.hp, m.w, cache);
        }
    }
    // At least five tokens, so the comparison covers more than a short run.
    ASSERT_GE(want.size(), 5u);
    const auto got = run_generate(m, prompt, limit, nullptr, settings.temperature, seed, settings.top_k,
                                  settings.repeat_penalty);
    EXPECT_EQ(got.ids, want);
    ASSERT_EQ(got.tokens.size(), want.size());
    // With no tokenizer, each event's text is the bracketed id.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.tokens[i].text, "[" + std::to_string(want[i]) + "]");
}

TEST(GenerateCpu, CacheBeyondTheMemoryBudgetIsAFatalStop) {
    // Every id leads to 17, so 1→17→17… never stops on its own.
    std::vector<std::uint32_t> next(20, 17);  // never reaches a stop token
    const auto m = load_markov(markov_spec(next));
    const std::uint64_t saved = kv_cache_budget();
    // 16 << 10 = 16384 bytes, the figure in the expected message.
    set_kv_cache_budget(16 << 10);
    try {
        run_generate(m, {1}, 1'000'000, nullptr);
        ADD_FAILURE() << "a million positions fit in 16 KiB";
    } catch (const FatalStop& e) {
        EXPECT_EQ(std::string(e.what()), "KV cache exceeds the memory limit of 16384 bytes");
    }
    // The saved budget is restored after the catch, so later tests run with the earlier budget.
    set_kv_cache_budget(saved);
}

// Once the receiver is gone the loop ends before its next token; the text held
// back is still flushed (into a send that fails).
TEST(GenerateCpu, StopsAtTheNextTokenOnceTheReceiverIsGone) {
    // 1 -> 17 -> 5 -> 5 -> ... never reaches the stop id 2.
    std::vector<std::uint32_t> next(20, 5);
    next[1] = 17;
    const auto m = load_markov(markov_spec(next));
    auto ch = make_event_channel(1);
    std::thread reader([&] {
        StreamEvent e;
        // The reader takes three events, then closes its end.
        for (int i = 0; i < 3; ++i) ch.receiver.receive(e, std::chrono::seconds(30));
        ch.receiver.close();
    });
    const auto ids = generate_cpu(settings_of({1}, 1'000'000, 0.0f, 40, 1.0f, 1), m.hp, m.w, nullptr, std::move(ch.sender));
    reader.join();
    // Three tokens were received; one more waits in the channel and one more
    // waits to be sent when the receiver goes.
    EXPECT_GE(ids.size(), 3u);
    // Three ids were received, and up to two more were generated: one waiting in the one-slot
    // channel and one blocked in its send when the receiver closed.
    EXPECT_LE(ids.size(), 5u);
}
