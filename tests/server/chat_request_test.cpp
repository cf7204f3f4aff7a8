// The chat request records read from JSON, the settings they give, and the
// server-sent event of each generation event.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/chat_request.h"
#include "server/event_stream.h"

using namespace velmor;

// Each accepted body and how many messages it yields. Unknown fields are ignored at any depth, and
// null settings count as absent. The record may also be an array with its fields in order. Each
// message may be an object or a two-element [role, content] array, and both forms can be mixed.
// Whitespace around the body is allowed, and an empty role is kept.
TEST(ChatRequestReader, AcceptedBodies) {
    struct Case {
        std::string body;
        // Counting the messages shows that each one was kept, whichever form it took.
        std::size_t messages;
    } cases[] = {
        {R"({"messages":[]})", 0},
        {R"({"messages":[],"stream":true,"model":"gpt"})", 0},
        {R"({"model":{"deep":[1,{"x":null}]},"messages":[{"role":"user","content":"a","name":"n"}]})", 1},
        {R"({"messages":[],"max_tokens":null,"temperature":null,"top_k":null,"repeat_penalty":null,"seed":null})", 0},
        {R"([[["user","hi"]],null,null,null,null,null])", 1},
        {R"([[{"role":"a","content":"b"},["c","d"]],1,2,3,4,5])", 2},
        {" \n\t{\"messages\":[{\"content\":\"x\",\"role\":\"\"}]} \r\n", 1},
    };
    for (const auto& c : cases) {
        auto r = parse_chat_request(c.body);
        // The reader's message is printed with the body, so an unexpected refusal shows its path
        // and position.
        ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
        EXPECT_EQ(r->messages.size(), c.messages) << c.body;
    }
    // Every setting at its edge: the largest u64 for max_tokens, zero for top_k and seed, an
    // integer taken as a float, and exponent notation. In the raw string, the JSON escape \n
    // decodes to a real newline in the content.
    auto full = parse_chat_request(
        R"({"messages":[{"role":"tool","content":"é\n"}],"max_tokens":18446744073709551615,"temperature":1,)"
        R"("top_k":0,"repeat_penalty":1.5e0,"seed":0})");
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->messages[0].role, "tool");
    EXPECT_EQ(full->messages[0].content, "é\n");
    // 18446744073709551615 is 2^64−1 and must come back exactly, which a pass through a double
    // could not give.
    EXPECT_EQ(full->max_tokens, std::optional<std::uint64_t>(18446744073709551615ull));
    EXPECT_EQ(full->temperature, std::optional<float>(1.0f));
    EXPECT_EQ(full->top_k, std::optional<std::uint64_t>(0));
    EXPECT_EQ(full->repeat_penalty, std::optional<float>(1.5f));
    EXPECT_EQ(full->seed, std::optional<std::uint64_t>(0));

    // The array form maps by position: 7 is max_tokens, 0.5 is temperature, the first null is
    // top_k and 9 is the seed.
    auto array = parse_chat_request(R"([[["user","hi"]],7,0.5,null,null,9])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->messages[0].role, "user");
    EXPECT_EQ(array->messages[0].content, "hi");
    EXPECT_EQ(array->max_tokens, std::optional<std::uint64_t>(7));
    EXPECT_EQ(array->temperature, std::optional<float>(0.5f));
    EXPECT_FALSE(array->top_k.has_value());
    EXPECT_EQ(array->seed, std::optional<std::uint64_t>(9));
}

// Each refusal: whether it is a syntax error (400) or a record error (422),
// and its exact text with path and position.
TEST(ChatRequestReader, RefusedBodies) {
    // syntax is true when the text is not well-formed JSON (400) and false when it is well-formed
    // but not a chat request (422). The position is where reading stopped: "{}" fails at column 2
    // and an empty body at column 0. An unterminated string is a syntax error even though it
    // carries a path. Seven array elements count as trailing characters, while one element is a
    // length error. A leading byte-order mark is refused as syntax.
    struct Case {
        std::string body;
        bool syntax;
        std::string message;
    } cases[] = {
        {"{}", false, "missing field `messages` at line 1 column 2"},
        {"[[]]", false, "invalid length 1, expected struct ChatRequest with 6 elements at line 1 column 4"},
        {R"({"messages":[],"top_k":-1})", false, "top_k: invalid value: integer `-1`, expected u64 at line 1 column 25"},
        {R"({"messages":[],"max_tokens":1.5})", false,
         "max_tokens: invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
        {R"({"messages":[],"seed":"1"})", false, "seed: invalid type: string \"1\", expected u64 at line 1 column 25"},
        {R"({"messages":[],"temperature":"hot"})", false,
         "temperature: invalid type: string \"hot\", expected f32 at line 1 column 34"},
        {R"({"messages":[],"messages":[]})", false, "duplicate field `messages` at line 1 column 25"},
        {R"({"messages":[{"role":"user"}]})", false, "messages[0]: missing field `content` at line 1 column 28"},
        {R"({"messages":[{"content":"x"}]})", false, "messages[0]: missing field `role` at line 1 column 28"},
        {R"({"messages":[{"role":"user","content":null}]})", false,
         "messages[0].content: invalid type: null, expected a string at line 1 column 42"},
        {R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})", false,
         "messages[0].content: invalid type: sequence, expected a string at line 1 column 38"},
        {R"({"messages":{}})", false, "messages: invalid type: map, expected a sequence at line 1 column 12"},
        {R"({"messages":null})", false, "messages: invalid type: null, expected a sequence at line 1 column 16"},
        {R"("hi")", false, "invalid type: string \"hi\", expected struct ChatRequest at line 1 column 4"},
        {R"({"messages":[1]})", false,
         "messages[0]: invalid type: integer `1`, expected struct ChatMessage at line 1 column 14"},
        {R"({"messages":[["user"]]})", false,
         "messages[0]: invalid length 1, expected struct ChatMessage with 2 elements at line 1 column 21"},
        {"", true, "EOF while parsing a value at line 1 column 0"},
        {"{", true, "EOF while parsing an object at line 1 column 1"},
        {R"({"messages":[]} x)", true, "trailing characters at line 1 column 17"},
        {R"([[],1,2,3,4,5,6])", true, "trailing characters at line 1 column 15"},
        {R"({"messages":[{"role":"user","content":"x}]})", true,
         "messages[0].content: EOF while parsing a string at line 1 column 43"},
        {"\xEF\xBB\xBF{\"messages\":[]}", true, "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_chat_request(c.body);
        // An ASSERT here, so error() is never read from a success.
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().syntax, c.syntax) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
    }
}

// With every setting absent, the defaults are 512 tokens, top_k 40, temperature 0, repeat penalty
// 1, no seed and an empty prompt.
TEST(ChatRequestSettings, DefaultsAndBounds) {
    ChatRequest none;
    const auto d = effective_settings(none);
    EXPECT_EQ(d.max_tokens, 512u);
    EXPECT_EQ(d.top_k, 40u);
    EXPECT_EQ(d.temperature, 0.0f);
    EXPECT_EQ(d.repeat_penalty, 1.0f);
    EXPECT_FALSE(d.seed.has_value());
    EXPECT_TRUE(d.prompt.empty());

    // Settings below range are raised to their floor: top_k 0 becomes 1, temperature −1 becomes 0
    // and penalty 0.5 becomes 1. max_tokens 0 stays 0, and the seed passes through.
    ChatRequest given;
    given.max_tokens = 0;
    given.top_k = 0;
    given.temperature = -1.0f;
    given.repeat_penalty = 0.5f;
    given.seed = 42;
    const auto g = effective_settings(given);
    EXPECT_EQ(g.max_tokens, 0u);
    EXPECT_EQ(g.top_k, 1u);
    EXPECT_EQ(g.temperature, 0.0f);
    // The floor must be +0, not −0.0. The two compare equal, and only signbit tells them apart.
    EXPECT_FALSE(std::signbit(g.temperature));
    EXPECT_EQ(g.repeat_penalty, 1.0f);
    EXPECT_EQ(g.seed, std::optional<std::uint64_t>(42));

    // In-range values pass unchanged, and max_tokens has no upper cap here: 1,000,000 is kept.
    given.top_k = 7;
    given.temperature = 0.7f;
    given.repeat_penalty = 1.3f;
    given.max_tokens = 1000000;
    const auto h = effective_settings(given);
    EXPECT_EQ(h.top_k, 7u);
    EXPECT_EQ(h.temperature, 0.7f);
    EXPECT_EQ(h.repeat_penalty, 1.3f);
    EXPECT_EQ(h.max_tokens, 1000000u);

    // A NaN operand of the maximum yields the other operand.
    given.temperature = std::numeric_limits<float>::quiet_NaN();
    given.repeat_penalty = std::numeric_limits<float>::quiet_NaN();
    const auto n = effective_settings(given);
    // NaN in either setting therefore ends at that setting's floor, 0 or 1.
    EXPECT_EQ(n.temperature, 0.0f);
    EXPECT_EQ(n.repeat_penalty, 1.0f);
}

TEST(EventStream, FramesOfEveryEvent) {
    struct Case {
        StreamEvent event;
        std::string frame;
    } cases[] = {
        {TokenEvent{"Hi", false}, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"},
        {TokenEvent{"think", true},
         "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"},\"finish_reason\":null}]}\n\n"},
        {TokenEvent{"", false}, "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n\n"},
        {TokenEvent{"a\"b\\c\n\r\t\b\f\x01\x1f\x7f é→😀/", false},
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é→😀/\"},"
         "\"finish_reason\":null}]}\n\n"},
        {PrefillProgressEvent{3, 17},
         "data: {\"choices\":[{\"delta\":{\"prefill_progress\":{\"done\":3,\"total\":17}},\"finish_reason\":null}]}\n\n"},
        {PrefillProgressEvent{0, 18446744073709551615ull},
         "data: {\"choices\":[{\"delta\":{\"prefill_progress\":{\"done\":0,\"total\":18446744073709551615}},"
         "\"finish_reason\":null}]}\n\n"},
        {DoneEvent{}, "data: [DONE]\n\n"},
    };
    // Frames are compared whole, byte for byte.
    for (const auto& c : cases) EXPECT_EQ(sse_frame(c.event), c.frame);
    // A line starting with a colon is a server-sent-events comment, which clients ignore, so it
    // keeps the connection active without sending an event.
    EXPECT_STREQ(kSseKeepAlive, ":\n\n");
}
