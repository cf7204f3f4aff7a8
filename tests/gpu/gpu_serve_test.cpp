// The chat server on the GPU build's engine: generations wait their turn on
// the one GPU state with their streams kept open, and a client that leaves
// while waiting gives its turn up without running.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gpu/gpu_engine.h"
#include "gpu_fixture.h"
#include "server/server.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace velmor::test {
namespace {

// The stream with its ":" keep-alive comments taken out.
std::string without_keep_alives(std::string body) {
    for (std::size_t at = body.find(":\n\n"); at != std::string::npos; at = body.find(":\n\n", at)) {
        if (at == 0 || body.compare(at - 2, 2, "\n\n") == 0) {
            body.erase(at, 3);
        } else {
            at += 3;
        }
    }
    return body;
}

// The GPU engine as the server sees it, noting per request (told apart by
// max_tokens) how many prompt tokens it fed and whether it gave up.
class WatchedEngine : public Engine {
public:
    explicit WatchedEngine(const GpuEngine& inner) : inner_(inner) {}
    std::unique_ptr<EngineContext> new_context() const override { return inner_.new_context(); }
    std::vector<float> prefill(EngineContext& c, std::span<const std::uint64_t> p) const override {
        return inner_.prefill(c, p);
    }
    std::vector<float> logits(EngineContext& c, std::uint64_t t, std::uint64_t pos) const override {
        return inner_.logits(c, t, pos);
    }
    const Tokenizer* tokenizer() const override { return inner_.tokenizer(); }

    using Engine::generate;
    std::vector<std::uint64_t> generate(const GenerationSettings& s, const TextSink& sink,
                                        const PrefillProgressFn& progress,
                                        const AbandonedFn& abandoned) const override {
        const std::uint64_t tag = s.max_tokens;
        return inner_.generate(
            s, sink,
            [&](std::uint64_t done, std::uint64_t total) {
                note([&] { ++fed_[tag]; });
                if (progress) progress(done, total);
            },
            [&] {
                const bool gone = abandoned && abandoned();
                if (gone) note([&] { gave_up_.insert(tag); });
                return gone;
            });
    }

    int fed(std::uint64_t tag) const {
        std::lock_guard lock(mutex_);
        return fed_.count(tag) ? fed_.at(tag) : 0;
    }
    bool gave_up(std::uint64_t tag) const {
        std::lock_guard lock(mutex_);
        return gave_up_.count(tag) > 0;
    }

private:
    template <class F>
    void note(F f) const {
        std::lock_guard lock(mutex_);
        f();
    }
    const GpuEngine& inner_;
    mutable std::mutex mutex_;
    mutable std::map<std::uint64_t, int> fed_;
    mutable std::set<std::uint64_t> gave_up_;
};

std::string chat_body(std::uint64_t max_tokens) {
    return R"({"messages":[],"max_tokens":)" + std::to_string(max_tokens) + "}";
}

std::string chat_post(std::uint64_t max_tokens) {
    const std::string body = chat_body(max_tokens);
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(GpuServer, ClientLeavingWhileQueuedGivesUpItsTurn) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const GpuEngine gpu(m.hp, m.w, nullptr, place_on_device(m));
    auto engine = std::make_shared<const WatchedEngine>(gpu);
    auto state = std::make_shared<AppState>();
    state->model_id = "tiny";
    // The model outlives the server: the holders only refer to it.
    state->hparams = std::shared_ptr<const ModelHparams>(std::shared_ptr<void>(), &m.hp);
    state->weights = std::shared_ptr<const ModelWeights>(std::shared_ptr<void>(), &m.w);
    state->tokenizer = std::make_shared<const std::optional<Tokenizer>>();  // the prompt is [1]
    state->engine = engine;
    ServerOptions options;
    options.keepalive = std::chrono::milliseconds(50);
    ChatServer server(state, options);
    ASSERT_TRUE(server.bind("127.0.0.1:0").has_value());
    std::thread serving([&] { server.run(); });
    ASSERT_TRUE(eventually([&] { return http_get(server.port(), "/health").status == 200; }));

    // The answer alone, with the state free.
    const std::string alone = http_post_json(server.port(), "/v1/chat/completions", chat_body(5)).body;
    ASSERT_TRUE(alone.starts_with("data: {\"choices\":[{\"delta\":{\"prefill_progress\":{\"done\":0,\"total\":1}}"))
        << alone;
    ASSERT_TRUE(alone.ends_with("data: [DONE]\n\n")) << alone;

    auto running = gpu.new_context();  // a generation holds the state
    // Waiting streams are open and kept alive, with nothing else in them yet.
    const auto wait_for_keep_alive = [](RawConnection& c) {
        std::string got;
        EXPECT_TRUE(eventually([&] {
            got += c.receive(4096, std::chrono::milliseconds(20));
            return got.find(":\n\n") != std::string::npos;
        })) << got;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        EXPECT_EQ(got.find("data:"), std::string::npos) << got;
        return got;
    };
    auto leaver = std::make_unique<RawConnection>(server.port());
    leaver->send(chat_post(7));
    wait_for_keep_alive(*leaver);
    auto stayer = std::make_unique<RawConnection>(server.port());
    stayer->send(chat_post(5));
    std::string head = wait_for_keep_alive(*stayer);
    leaver.reset();  // leaves while still waiting
    EXPECT_TRUE(eventually([&] { return engine->gave_up(7); }));
    running.reset();
    const HttpResponse answer = parse_http_response(stayer->receive_answer(head, std::chrono::seconds(20)));
    stayer.reset();

    // The one that left never touched the state; the one that stayed waited
    // with keep-alive comments and then got the answer it gets alone.
    EXPECT_EQ(engine->fed(7), 0);
    EXPECT_EQ(engine->fed(5), 2);
    ASSERT_TRUE(answer.complete);
    const std::string& body = answer.body;
    const std::size_t first = body.find("data:");
    ASSERT_NE(first, std::string::npos) << body;
    EXPECT_GT(first, 0u);
    for (std::size_t at = 0; at < first; at += 3) EXPECT_EQ(body.substr(at, 3), ":\n\n");
    // Keep-alive comments fall wherever the 50 ms ticks land; the events are
    // what must match.
    EXPECT_EQ(without_keep_alives(body.substr(first)), without_keep_alives(alone));

    server.stop();
    serving.join();
}

}  // namespace
}  // namespace velmor::test
