// The one-shot chat mode end to end: the velmor binary on hand-set Markov
// models whose greedy answer is known exactly.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/model_builder.h"
#include "support/process.h"

using namespace velmor;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";
const std::string kSysMsg =
    "You\xE2\x96\x81" "are\xE2\x96\x81Qwen,\xE2\x96\x81" "created\xE2\x96\x81" "by\xE2\x96\x81"
    "Alibaba\xE2\x96\x81" "Cloud.\xE2\x96\x81You\xE2\x96\x81" "are\xE2\x96\x81" "a\xE2\x96\x81"
    "helpful\xE2\x96\x81" "assistant.";

// A SentencePiece vocabulary in which every prompt of these tests encodes to
// whole tokens, so prompt lengths can be counted by hand (ChatML format).
enum Id : std::uint32_t {
    kUnk, kBos, kEosS, kImStart, kImEnd, kSystem, kUser, kAssistant, kNl, kHi, kSys,
    kThe, kAnswer, kE2, k82, kAC, kFF, kIs, kDefaultQ, kNosys, kBang, kVocab
};

std::vector<std::string> base_tokens() {
    return {"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "\n", "Hi",
            kSysMsg, "\xE2\x96\x81The", "\xE2\x96\x81" "answer", "<0xE2>", "<0x82>", "<0xAC>", "<0xFF>",
            "\xE2\x96\x81is", "What\xE2\x96\x81is\xE2\x96\x81" "2+2?", "--nosys", "!"};
}

// Every token outside `chain` predicts chain[0]; chain[i] predicts chain[i+1];
// the last chain token predicts itself.
test::MarkovModelSpec chain_model(const std::vector<std::uint32_t>& chain, std::vector<std::string> tokens) {
    test::MarkovModelSpec s;
    s.tokens = std::move(tokens);
    s.next.assign(s.tokens.size(), chain.front());
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) s.next[chain[i]] = chain[i + 1];
    s.next[chain.back()] = chain.back();
    return s;
}

struct Fixture {
    test::TempDir dir;
    std::string path;
    explicit Fixture(const test::MarkovModelSpec& spec) : path((dir / "model.gguf").string()) {
        test::write_markov_model(path, spec);
    }
    test::RunResult run(std::vector<std::string> extra, const test::RunOptions& options = {}) const {
        extra.insert(extra.begin(), path);
        return test::run_velmor(extra, options);
    }
};

std::string tail(const std::string& prompt, std::size_t n_ids, const std::string& response) {
    return "Ready.\nPrompt       : " + prompt + "\nTokens       : " + std::to_string(n_ids) +
           " ids\n\n--- Response ---\n" + response + "\n--- End ---\n";
}

void expect_ends_with(const std::string& out, const std::string& want) {
    ASSERT_GE(out.size(), want.size()) << out;
    EXPECT_EQ(out.substr(out.size() - want.size()), want) << out;
}

const std::vector<std::uint32_t> kEuroChain{kThe, kAnswer, kIs, kE2, k82, kAC, kImEnd};

}  // namespace

TEST(OneShotChat, DefaultPromptLimitAndSystemMessage) {
    Fixture f(chain_model(kEuroChain, base_tokens()));
    const auto r = f.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    // system turn (6 ids) + user turn (6) + assistant header (3).
    expect_ends_with(r.out, tail("What is 2+2?", 15, " The answer is\xE2\x82\xAC"));
    EXPECT_NE(r.out.find("Loading weights...\nReady.\n"), std::string::npos);
#if defined(VELMOR_GPU_BUILD)
    // Upload and sizing lines, then the prefill progress, which never ends a line.
    EXPECT_TRUE(r.err.starts_with("GPU: uploading weights... done.\nGPU: allocating forward state... KV cache: "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\rprefill 14/15...\rprefill 15/15...")) << r.err;
#else
    EXPECT_EQ(r.err, "");
#endif
}

TEST(OneShotChat, NosysAsPromptDropsTheSystemMessage) {
    Fixture f(chain_model(kEuroChain, base_tokens()));
    const auto r = f.run({"--nosys"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_ends_with(r.out, tail("--nosys", 9, " The answer is\xE2\x82\xAC"));
}

TEST(OneShotChat, NosysAnywhereAfterTheLimit) {
    Fixture f(chain_model(kEuroChain, base_tokens()));
    const auto r = f.run({"Hi", "3", "--nosys"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_ends_with(r.out, tail("Hi", 9, " The answer is"));
}

TEST(OneShotChat, TokenLimitCutsInsideACharacter) {
    Fixture f(chain_model(kEuroChain, base_tokens()));
    struct Case {
        std::string limit;
        std::string response;
    } cases[] = {
        {"0", ""},
        {"1", " The"},
        {"4", " The answer is" + kFffd},   // E2 alone: flushed as U+FFFD
        {"5", " The answer is" + kFffd},   // E2 82: one maximal subpart
        {"6", " The answer is\xE2\x82\xAC"},
        {"+6", " The answer is\xE2\x82\xAC"},
        {"006", " The answer is\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        const auto r = f.run({"Hi", c.limit});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_ends_with(r.out, tail("Hi", 15, c.response));
    }
}

TEST(OneShotChat, UnparsableLimitMeansTwoHundred) {
    // A self-loop on "!" shows the limit as the number of characters printed.
    Fixture f(chain_model({kBang}, base_tokens()));
    for (std::string limit : {"abc", "-1", "", "+", " 7", "7.0", "18446744073709551616"}) {
        const auto r = f.run({"Hi", limit});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_ends_with(r.out, tail("Hi", 15, std::string(200, '!')));
    }
    const auto r = f.run({"Hi", "+7"});
    expect_ends_with(r.out, tail("Hi", 15, "!!!!!!!"));
}

TEST(OneShotChat, StopTokensAndIgnoredSpecials) {
    struct Case {
        std::vector<std::uint32_t> chain;
        std::string response;
    } cases[] = {
        // "<|im_end|>" is the end of turn; "</s>" is only a special token here.
        {{kThe, kEosS, kIs, kImEnd}, " The is"},
        // bos stops.
        {{kThe, kBos, kIs}, " The"},
        // "<|im_start|>" and "<unk>" print nothing and do not stop.
        {{kThe, kImStart, kUnk, kAnswer, kImEnd}, " The answer"},
        // An invalid byte prints U+FFFD, then the text goes on.
        {{kThe, kFF, kIs, kImEnd}, " The" + kFffd + " is"},
        // Stop at once: nothing printed.
        {{kImEnd}, ""},
    };
    for (const auto& c : cases) {
        Fixture f(chain_model(c.chain, base_tokens()));
        const auto r = f.run({"Hi", "50"});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_ends_with(r.out, tail("Hi", 15, c.response));
    }
}

TEST(OneShotChat, HarmonyVocabularyStopsAtReturnOnly) {
    // With "<|return|>" present, "<|im_end|>" and "<|end|>" are mere specials.
    auto tokens = base_tokens();
    tokens.push_back("<|return|>");  // kVocab
    tokens.push_back("<|end|>");     // kVocab + 1
    const std::uint32_t ret = kVocab, end = kVocab + 1;
    Fixture f(chain_model({kThe, end, kImEnd, kIs, ret}, tokens));
    const auto r = f.run({"Hi", "50"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_ends_with(r.out, tail("Hi", 15, " The is"));
}

// No tokenizer, 50 ids; the fixed prompt [1, 42] goes on 42 -> 17 -> 5 -> 2 (stop).
test::MarkovModelSpec ids_only_model() {
    test::MarkovModelSpec s;
    s.next.assign(50, 0);
    s.next[42] = 17;
    s.next[17] = 5;
    s.next[5] = 2;
    return s;
}

TEST(OneShotChat, ModelWithoutTokenizerPrintsIds) {
    Fixture f(ids_only_model());
    const auto r = f.run({"ignored prompt"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_ends_with(r.out, "Ready.\n\n--- Response ---\n[17][5]\n--- End ---\n");
    EXPECT_EQ(r.out.find("Prompt       :"), std::string::npos);
    EXPECT_EQ(r.out.find("Tokens       :"), std::string::npos);

    const auto limited = f.run({"q", "1"});
    expect_ends_with(limited.out, "Ready.\n\n--- Response ---\n[17]\n--- End ---\n");
}

TEST(OneShotChat, EmptyPromptIsFatalAfterTheResponseHeader) {
    // No "<unk>", no byte tokens: nothing of the prompt text can be encoded.
    auto s = chain_model({0}, {"#", "%"});
    Fixture f(s);
    const auto r = f.run({"Hi"});
    EXPECT_EQ(r.status, 101);
    expect_ends_with(r.out, "Ready.\nPrompt       : Hi\nTokens       : 0 ids\n\n--- Response ---\n");
    EXPECT_NE(r.err.find("empty prompt"), std::string::npos) << r.err;
}

TEST(OneShotChat, PromptIdOutsideTheVocabularyIsFatal) {
    // No tokenizer and only 10 tokens: the fixed prompt id 42 is out of range.
    test::MarkovModelSpec s;
    s.next.assign(10, 0);
    Fixture f(s);
    const auto r = f.run({});
    EXPECT_EQ(r.status, 101);
    expect_ends_with(r.out, "Ready.\n\n--- Response ---\n");
#if defined(VELMOR_GPU_BUILD)
    // The device pass has no vocabulary check: the embedding row is missing.
    EXPECT_NE(r.err.find("token 42 has no embedding row in token_embd.weight"), std::string::npos) << r.err;
#else
    EXPECT_NE(r.err.find("token 42 out of vocab range 10"), std::string::npos) << r.err;
#endif
}

TEST(OneShotChat, UnwritableStandardOutputIsFatal) {
    Fixture f(ids_only_model());
    const auto r = test::run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" q > /dev/full", test::velmor_binary(), f.path});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("failed printing to stdout"), std::string::npos) << r.err;
}

TEST(OneShotChat, ClosingLineThatCannotBeWrittenIsFatal) {
    // Every byte but the last reaches the file: only the closing line's write
    // fails, which must not end the run as a success.
    Fixture f(chain_model(kEuroChain, base_tokens()));
    const auto full = f.run({"Hi", "50"});
    ASSERT_EQ(full.status, 0) << full.err;
    const auto out = f.dir / "capped.txt";
    const auto r = test::run_python({(test::source_dir() / "tests/cli/run_with_file_limit.py").string(),
                                     std::to_string(full.out.size() - 1), out.string(), test::velmor_binary(),
                                     f.path, "Hi", "50"});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("failed printing to stdout"), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(out), full.out.substr(0, full.out.size() - 1));
}

namespace {

// " The answer is!" again and again: only a limit ends the answer. Without a
// length of its own the model declares the builder's 4096.
test::MarkovModelSpec endless_model(std::optional<std::uint32_t> context_length) {
    test::MarkovModelSpec s = chain_model({kThe, kAnswer, kIs, kBang}, base_tokens());
    s.next[kBang] = kThe;
    if (context_length) s.metadata = {{"llama.context_length", GgufValue(*context_length)}};
    return s;
}

// The first n tokens of the endless answer.
std::string endless_answer(std::size_t n) {
    const char* const printed[] = {" The", " answer", " is", "!"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += printed[i % 4];
    return out;
}

// The number on the "Tokens" line.
std::size_t prompt_ids(const std::string& out) {
    const std::string lead = "Tokens       : ";
    const auto at = out.find(lead);
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + lead.size()));
}

}  // namespace

// The answer stops where prompt and answer fill the model's context, whatever
// the token limit asks ("Hi" with the system message is 15 ids).
TEST(OneShotChat, AnswerStopsWhereTheContextIsFull) {
    struct Case {
        std::uint32_t context;
        std::string limit;
        std::size_t answer;
    } cases[] = {
        {15, "50", 0},    // the prompt fills it
        {17, "50", 2},
        {17, "1", 1},     // a smaller limit counts first
        {40, "200", 25},
    };
    for (const auto& c : cases) {
        Fixture f(endless_model(c.context));
        const auto r = f.run({"Hi", c.limit});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_ends_with(r.out, tail("Hi", 15, endless_answer(c.answer)));
        EXPECT_EQ(r.err.find("KV cache full"), std::string::npos) << r.err;
    }
}

// A prompt longer than the context ends the run with the lengths and status
// 2 before the answer starts: nothing of the prompt is fed.
TEST(OneShotChat, PromptLongerThanTheContextEndsWithStatus2) {
    Fixture f(endless_model(14));
    const auto r = f.run({"Hi", "50"});
    EXPECT_EQ(r.status, 2);
    expect_ends_with(r.out, "Ready.\nPrompt       : Hi\nTokens       : 15 ids\n");
    const std::string line = "prompt of 15 tokens exceeds the context length of 14 tokens\n";
#if defined(VELMOR_GPU_BUILD)
    // After the loading lines; no prefill progress.
    expect_ends_with(r.err, ")\n" + line);
    EXPECT_EQ(r.err.find("prefill"), std::string::npos) << r.err;
#else
    EXPECT_EQ(r.err, line);
#endif
}

// A model that declares no context length, or a negative one, is held to the
// 8192 tokens its settings take: a template that renders a million-token
// prompt is refused with status 2 at once instead of being fed for minutes.
TEST(OneShotChat, ModelWithoutContextLengthIsHeldTo8192) {
    const std::optional<std::int32_t> declared[] = {std::nullopt, -1, -5};
    for (const auto& length : declared) {
        SCOPED_TRACE(length ? std::to_string(*length) : "no key");
        test::MarkovModelSpec spec = endless_model(std::nullopt);
        spec.context_length = std::nullopt;
        if (length) spec.metadata = {{"llama.context_length", GgufValue(*length)}};
        spec.chat_template = test::long_prompt_chat_template(1'000'000);
        Fixture f(spec);
        test::RunOptions o;
        o.timeout_seconds = 60;
        const auto r = f.run({"Hi", "5"}, o);
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 400);
        const std::size_t n = prompt_ids(r.out);
        EXPECT_GT(n, 1000000u) << r.out;
        expect_ends_with(r.err, "prompt of " + std::to_string(n) + " tokens exceeds the context length of 8192 tokens\n");
    }
}

// VELMOR_CTX caps the declared context, at 2048 tokens at the least.
TEST(OneShotChat, VelmorCtxCapsTheContext) {
    Fixture f(endless_model(std::nullopt));
    test::RunOptions o;
    o.env["VELMOR_CTX"] = "+100";
    o.timeout_seconds = static_cast<int>(test::kUntilTheContextIsFull.count());
    const auto r = f.run({"Hi", "5000"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_ends_with(r.out, tail("Hi", 15, endless_answer(2048 - 15)));
}

#if defined(VELMOR_GPU_BUILD)
// On a device with room for only the shortest KV cache (2048 positions), the
// cache bounds the chat below the model's 4096: a longer prompt is refused
// and the answer stops where the cache is full, instead of being crammed into
// its last row.
TEST(OneShotChat, GpuCacheLengthBoundsPromptAndAnswer) {
    Fixture f(endless_model(std::nullopt));
    test::RunOptions small;
    small.env["VELMOR_EMU_DEVICE_BYTES"] = "268435456";  // 256 MiB, less than the 768 MiB held back
    small.timeout_seconds = static_cast<int>(test::kUntilTheContextIsFull.count());
    const auto r = f.run({"Hi", "5000"}, small);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("KV cache: max_seq=2048 "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("KV cache full"), std::string::npos);
    expect_ends_with(r.out, tail("Hi", 15, endless_answer(2048 - 15)));

    const auto refused = f.run({std::string(2100, '!'), "5"}, small);
    EXPECT_EQ(refused.status, 2);
    const std::size_t n = prompt_ids(refused.out);
    EXPECT_GT(n, 2048u) << refused.out;
    expect_ends_with(refused.err, "prompt of " + std::to_string(n) + " tokens exceeds the context length of 2048 tokens\n");
    EXPECT_EQ(refused.err.find("prefill"), std::string::npos);
}
#endif
