/*
 * Checks how the generation context size is chosen. velmor_ctx_cap parses VELMOR_CTX text into an
 * optional cap, and context_limit takes the smaller of the model's declared length and that cap.
 * bounded_max_tokens and tokens_within_limit fit an output budget into what the prompt leaves, one
 * by throwing and one by returning an error value. generation_limit further bounds the result by
 * an engine's cache positions. Table-driven cases pair each input with its expected value.
 */
#include "llm/context_limit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "llm/engine.h"
#include "support/env_guard.h"

using namespace velmor;

// Only decimal digits with an optional leading '+' are accepted. Spaces, '-', suffixes, values
// past 2^64-1 and non-digit bytes give no cap. Accepted values below 2048 are raised to 2048, so
// "0" and "1000" both give 2048, while "0004096" still gives 4096.
TEST(ContextLimit, VelmorCtxSyntax) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> cap;
    } cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {" 4096", std::nullopt},
        {"4096 ", std::nullopt},
        {"4k", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"\xFF", std::nullopt},
        {"0", 2048},
        {"1000", 2048},
        {"+4096", 4096},
        {"0004096", 4096},
        {"18446744073709551615", 18446744073709551615ull},
    };
    // A null text is printed as (unset), because streaming a null char pointer is undefined.
    for (const auto& c : cases) EXPECT_EQ(velmor_ctx_cap(c.text), c.cap) << (c.text ? c.text : "(unset)");
}

// With no declared length the model counts as 8192. The cap can only lower the limit, so 10000
// gives 8192, and a declared 100 wins over a cap of 3000.
TEST(ContextLimit, ContextLengthAndCap) {
    ModelHparams hp;  // the 8192 of a model that declares no length
    EXPECT_EQ(context_limit(hp, std::nullopt), 8192u);
    EXPECT_EQ(context_limit(hp, 3000), 3000u);
    EXPECT_EQ(context_limit(hp, 10000), 8192u);
    hp.context_length = 100;
    EXPECT_EQ(context_limit(hp, std::nullopt), 100u);
    EXPECT_EQ(context_limit(hp, 3000), 100u);
    hp.context_length = 5000;
    EXPECT_EQ(context_limit(hp, 3000), 3000u);
}

TEST(ContextLimit, MaxTokensBoundedByWhatIsLeft) {
    // The budget is the smaller of the asked maximum and the context minus the prompt. With a
    // context of 100 and a prompt of 10, 100 − 10 = 90 beats UINT64_MAX and 5 beats 90. A prompt
    // that exactly fills the context leaves 0 without an error.
    EXPECT_EQ(bounded_max_tokens(10, UINT64_MAX, UINT64_MAX), UINT64_MAX - 10);
    EXPECT_EQ(bounded_max_tokens(10, UINT64_MAX, 100), 90u);
    EXPECT_EQ(bounded_max_tokens(10, 5, 100), 5u);
    EXPECT_EQ(bounded_max_tokens(100, 5, 100), 0u);
    EXPECT_EQ(bounded_max_tokens(0, 5, 100), 5u);
    // A prompt of 101 tokens against a context of 100 must throw FatalStop, with both counts in
    // the message.
    try {
        bounded_max_tokens(101, 5, 100);
        ADD_FAILURE() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_EQ(std::string(e.what()), "prompt of 101 tokens exceeds the context length of 100 tokens");
    }
    // The same bound as a value, for callers that end with an error line.
    EXPECT_EQ(tokens_within_limit(10, UINT64_MAX, 100), 90u);
    EXPECT_EQ(tokens_within_limit(10, 5, 8192), 5u);
    // The same overflow comes back as an error value rather than an exception, with the same
    // long-form text.
    const auto refused = tokens_within_limit(101, 5, 100);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().long_form(), "prompt of 101 tokens exceeds the context length of 100 tokens");
}

namespace {

// An engine whose contexts hold `positions` tokens (or grow as needed).
class SizedEngine : public Engine {
public:
    // Every step override returns an empty or null result, so only context_positions carries
    // meaning in these cases.
    explicit SizedEngine(std::optional<std::uint64_t> positions) : positions_(positions) {}
    std::unique_ptr<EngineContext> new_context() const override { return nullptr; }
    std::vector<float> prefill(EngineContext&, std::span<const std::uint64_t>) const override { return {}; }
    std::vector<float> logits(EngineContext&, std::uint64_t, std::uint64_t) const override { return {}; }
    const Tokenizer* tokenizer() const override { return nullptr; }
    std::optional<std::uint64_t> context_positions() const override { return positions_; }

private:
    std::optional<std::uint64_t> positions_;
};

}  // namespace

// The tightest of the declared length, VELMOR_CTX and the engine's cache.
TEST(ContextLimit, GenerationLimitOfAnEngine) {
    ModelHparams hp;
    const struct {
        const char* ctx;
        std::optional<std::uint64_t> positions;
        std::uint64_t context_length;
        std::uint64_t limit;
    } cases[] = {
        {nullptr, std::nullopt, 4096, 4096},
        {nullptr, 2048, 4096, 2048},        // a cache shorter than the model's context
        {nullptr, 8192, 4096, 4096},
        {"3000", 2048, 4096, 2048},
        {"3000", 8192, 4096, 3000},
        {nullptr, 2048, 8192, 2048},
        {nullptr, std::nullopt, 8192, 8192},  // the length of a model that declares none
        {"100000", std::nullopt, 8192, 8192},
        {"100", std::nullopt, 8192, 2048},
    };
    for (const auto& c : cases) {
        // The guard sets VELMOR_CTX only for this iteration, with null meaning unset, so one
        // case's value cannot reach the next.
        const test::EnvGuard ctx("VELMOR_CTX", c.ctx);
        hp.context_length = c.context_length;
        // Worked case: "100" with no cache positions gives 2048, because the cap is first raised
        // to 2048 and then compared with the declared 8192.
        EXPECT_EQ(generation_limit(hp, SizedEngine(c.positions)), c.limit)
            << (c.ctx ? c.ctx : "-") << " " << c.positions.value_or(0) << " " << c.context_length;
    }
}
