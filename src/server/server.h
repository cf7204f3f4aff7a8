#pragma once
// The chat-completion HTTP server: routes, body admission and the event
// stream of each chat request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "llm/generate.h"
#include "llm/stream_event.h"
#include "server/app_state.h"
#include "server/connection_reactor.h"

namespace httplib {
class Server;
}

namespace velmor {

// Runs one generation (settings as the request reader made them, see
// llm/generate.h), sending its text into `events`.
using GenerateFn =
    std::function<void(const AppState&, const GenerationSettings&, EventSender& events)>;

struct ServerOptions {
    // A comment is sent when no event has been sent for this long.
    std::chrono::milliseconds keepalive{15000};
    // Generations run on threads of their own up to this many; more wait in turn.
    std::size_t generation_threads = 512;
    // What clients may hold: open connections, the request deadline, the
    // head's size, the budget of bodies being read, the write deadline, the
    // chats streaming at once (`stream_slots`).
    ConnectionLimits limits;
    // The text generation; empty means the engine of this build.
    GenerateFn generate;
};

class ChatServer {
public:
    ChatServer(std::shared_ptr<const AppState> state, ServerOptions options = {});
    ~ChatServer();
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    // Binds the listener to "host:port"; the error is the operating system's.
    Status bind(const std::string& address_text);
    // The bound port (useful when binding port 0).
    int port() const { return port_; }
    // Serves until stop(); false when the serving loop failed.
    bool run();
    void stop();
    // Connections accepted and not yet closed.
    std::size_t open_connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// Binds "{VELMOR_BIND or 127.0.0.1}:{port}", writes the listening line and
// serves until the process ends. Failures are fatal stops.
void serve(std::shared_ptr<const AppState> state, std::uint16_t port, ServerOptions options = {});

// The body of one generation task: runs the generation, reports a fatal stop
// on standard error and in the stream, and always ends with Done.
void generation_task(const GenerateFn& generate, const AppState& state,
                     const GenerationSettings& settings, EventSender events);

}  // namespace velmor
