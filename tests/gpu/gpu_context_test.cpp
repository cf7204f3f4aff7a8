// The GPU build's chat server bounds prompt and answer by the KV cache when
// the cache is shorter than the model's context: the answer stops where the
// cache is full instead of crowding into its last row.
#include <gtest/gtest.h>

#include <string>

#include "server/chat_posts.h"
#include "server/served_model.h"
#include "support/sse_frames.h"

namespace velmor::test {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(GpuContext, ServerAnswerStopsWhereTheCacheIsFull) {
    RunOptions small;
    small.env["VELMOR_EMU_DEVICE_BYTES"] = "268435456";  // room for the shortest cache, 2048 positions
    ServedMarkovModel served(endless_model(4096), "endless.gguf", small);
    ASSERT_TRUE(served.listening()) << served.process().err();
    ASSERT_NE(served.process().err().find("KV cache: max_seq=2048 "), std::string::npos) << served.process().err();

    const std::string request = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":5000})";
    const HttpResponse r = http_exchange(served.port(), closing_chat(request), kUntilTheContextIsFull);
    ASSERT_TRUE(r.complete);
    const std::size_t prompt = count(r.body, "\"prefill_progress\"");
    ASSERT_GT(prompt, 1u) << r.body.substr(0, 400);
    EXPECT_EQ(count(r.body, "\"content\""), 2048 - prompt);
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
    EXPECT_EQ(served.process().err().find("KV cache full"), std::string::npos);

    // A prompt past the cache is refused with both lengths.
    const std::string long_request =
        R"({"messages":[{"role":"user","content":")" + std::string(2100, '!') + R"("}],"max_tokens":5})";
    const std::string body = http_post_json(served.port(), "/v1/chat/completions", long_request).body;
    EXPECT_NE(body.find("tokens exceeds the context length of 2048 tokens]"), std::string::npos) << body;
    EXPECT_EQ(body.find("prefill_progress"), std::string::npos);
}

}  // namespace
}  // namespace velmor::test
