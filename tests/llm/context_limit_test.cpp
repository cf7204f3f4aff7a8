#include "llm/context_limit.h"

#include <gtest/gtest.h>

#include "core/error.h"

using namespace velmor;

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
    for (const auto& c : cases) EXPECT_EQ(velmor_ctx_cap(c.text), c.cap) << (c.text ? c.text : "(unset)");
}

TEST(ContextLimit, DeclaredLengthAndCap) {
    ModelHparams hp;  // context_length 8192 by default, declared by no file
    EXPECT_EQ(context_limit(hp, std::nullopt), std::nullopt);
    EXPECT_EQ(context_limit(hp, 3000), 3000u);
    hp.declared_context_length = 100;
    EXPECT_EQ(context_limit(hp, std::nullopt), 100u);
    EXPECT_EQ(context_limit(hp, 3000), 100u);
    hp.declared_context_length = 5000;
    EXPECT_EQ(context_limit(hp, 3000), 3000u);
}

TEST(ContextLimit, MaxTokensBoundedByWhatIsLeft) {
    EXPECT_EQ(bounded_max_tokens(10, UINT64_MAX, std::nullopt), UINT64_MAX);
    EXPECT_EQ(bounded_max_tokens(10, UINT64_MAX, 100), 90u);
    EXPECT_EQ(bounded_max_tokens(10, 5, 100), 5u);
    EXPECT_EQ(bounded_max_tokens(100, 5, 100), 0u);
    EXPECT_EQ(bounded_max_tokens(0, 5, 100), 5u);
    try {
        bounded_max_tokens(101, 5, 100);
        ADD_FAILURE() << "no fatal stop";
    } catch (const FatalStop& e) {
        EXPECT_EQ(std::string(e.what()), "prompt of 101 tokens exceeds the context length of 100 tokens");
    }
}
