#pragma once
// An in-process chat server on a free loopback port, with a scripted
// generation in place of a model; stopped with the object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/sse_frames.h"
#include "support/http_client.h"
#include "text/tokenizer.h"

namespace velmor::test {

class RunningServer {
public:
    explicit RunningServer(ServerOptions options, std::string model_id = "tiny") {
        auto state = std::make_shared<AppState>();
        state->model_id = std::move(model_id);
        state->tokenizer = std::make_shared<const std::optional<Tokenizer>>();
        server_ = std::make_unique<ChatServer>(state, std::move(options));
        auto bound = server_->bind("127.0.0.1:0");
        EXPECT_TRUE(bound.has_value());
        port_ = server_->port();
        thread_ = std::thread([this] { server_->run(); });
        // Wait until the listener answers.
        for (int i = 0; i < 200 && http_get(port_, "/health").status != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The probes' connections are gone before a test counts its own.
        for (int i = 0; i < 500 && server_->open_connections() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RunningServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Waits until the server holds no connection (each request's worker done).
    bool wait_until_idle() const {
        for (int i = 0; i < 1000 && server_->open_connections() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server_->open_connections() == 0;
    }

private:
    std::unique_ptr<ChatServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// A generation that sends the given pieces as answer text.
inline ServerOptions scripted(std::vector<std::string> pieces) {
    ServerOptions o;
    o.generate = [pieces](const AppState&, const GenerationSettings&, EventSender& events) {
        for (const auto& p : pieces) events.send(TokenEvent{p, false});
    };
    return o;
}

inline const std::string kChatPath = "/v1/chat/completions";
inline const std::string kHelloBody = R"({"messages":[{"role":"user","content":"hi"}]})";

}  // namespace velmor::test
