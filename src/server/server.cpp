#include "server/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/blocking_pool.h"
#include "server/chat_request.h"
#include "server/event_stream.h"
#include "server/bind_address.h"
#include "server/preparation_lanes.h"
#include "server/preparation_memory.h"
#include "server/prompt.h"
#include "server/generation.h"
#include "server/reactor_http_server.h"
#include "server/request_memory.h"
#include "core/address_room.h"
#include "core/json.h"
#include "core/parallel.h"

namespace velmor {

namespace {

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// Chats are prepared (read, rendered, tokenized) on lanes of their own, one
// chat at a time each. A chat of the largest body takes about 34 bytes per
// byte of it at its peak (many short messages, each a map of template values;
// or one word of letters, one byte-pair piece whose merge structures take 24
// bytes per byte beside the copies of the text), some 70 MiB: four large
// lanes hold a few hundred MiB at most. Chats of bodies up to 64 KiB (a few
// MiB each) have four lanes of their own. Preparing the worst bodies touches
// some 20 KiB of a lane's stack (60 KiB in the sanitized build), the
// templates of model files some 10 KiB (70), and templates at the limits of
// the template engine up to 310 KiB (0.95 MiB): the stacks hold those
// (bench/server_thread_stacks.py and bench/jinja_stack.cpp measure them).
constexpr PreparationLaneSizes kPreparationLanes{.large_lanes = 4,
                                                 .small_lanes = 4,
                                                 .small_body = 64 * 1024,
                                                 .trim_from = 256 * 1024,
                                                 .stack_bytes = 2 * 1024 * 1024};
// How long a chat waits for a lane before it is refused.
constexpr std::chrono::milliseconds kPreparationWait{2000};
// Prompts of this many ids give their memory back to the system once let go.
constexpr std::size_t kLargePrompt = 32 * 1024;
// The routes, named once for the handlers and for the header-time answers.
constexpr const char* kHealthPath = "/health";
constexpr const char* kHealthV1Path = "/v1/health";
constexpr const char* kModelsPath = "/v1/models";
constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr const char* kBodyReadFailed = "Failed to buffer the request body: error reading a body from connection";
constexpr const char* kUnavailable = "Service Unavailable";
// The address space a started server keeps free for its first answers: the
// arenas of the connection loop and of each quick thread may each need a
// fresh region of 2 MiB for them (a connection, its buffers, the request
// and the answer).
constexpr std::size_t kServingRoom = 8 * 1024 * 1024;
// How often a stream with nothing to send looks whether its client is still
// there: a prompt's prefill sends nothing for a long time, and a generation
// learns that its client has gone only once its stream has. Prefills that
// share their steps with it go on for departed clients until then, and a
// chat that arrives meanwhile waits for them.
constexpr std::chrono::milliseconds kClientCheck{100};

// True for application/json and application/*+json, parameters allowed.
bool is_json_content_type(const std::string& header) {
    std::string essence = header.substr(0, header.find(';'));
    while (!essence.empty() && std::isspace(static_cast<unsigned char>(essence.back()))) essence.pop_back();
    std::size_t start = 0;
    while (start < essence.size() && std::isspace(static_cast<unsigned char>(essence[start]))) ++start;
    essence = essence.substr(start);
    std::transform(essence.begin(), essence.end(), essence.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto slash = essence.find('/');
    if (slash == std::string::npos) return false;
    const std::string type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    const auto token_ok = [](const std::string& t) {
        return !t.empty() && std::none_of(t.begin(), t.end(), [](unsigned char c) {
            return std::isspace(c) || c == '/' || c == '"' || c == ',' || c < 0x20;
        });
    };
    if (type != "application" || !token_ok(subtype)) return false;
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// What a generation that finds no memory for its forward pass stops with
// (llm/forward_detail.h): a stream cut short by memory says so in its words.
constexpr const char* kNoMemory = "cannot allocate memory for the forward pass";

// The answer text that tells a stream's failure, before its end.
std::string failure_text(std::string_view why) { return "\n[Error: " + std::string(why) + "]"; }

// One chunk of a chunked body as httplib frames each write of a content
// provider: the size in hexadecimal, the bytes, each ended by CRLF.
std::string chunk_of(const std::string& bytes) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// How a stream cut by memory ends after its last whole event: the failure's
// token event, the [DONE] event and, when chunked, the body's last chunk, as
// a generation's failure would have ended it. Made while there is memory,
// so that sending them takes none.
struct EndsWithoutMemory {
    std::string chunked, plain;
};

EndsWithoutMemory make_ends_without_memory() {
    const std::string failure = sse_frame(TokenEvent{failure_text(kNoMemory), false});
    const std::string done = sse_frame(DoneEvent{});
    return {chunk_of(failure) + chunk_of(done) + "0\r\n\r\n", failure + done};
}

// Writes the next event of a chat's stream, a keep-alive comment after
// `keepalive` without one, or the stream's end. False ends the exchange: an
// HTTP/1.0 stream is over, or the client has gone (looked at every
// kClientCheck without an event). Once the stream's own end has gone out,
// no other may follow it.
bool write_next_event(EventReceiver& receiver, httplib::DataSink& sink, bool http10,
                      std::chrono::milliseconds keepalive) {
    StreamEvent event;
    const auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
        const auto quiet = std::chrono::steady_clock::now() - quiet_since;
        const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(keepalive - quiet),
                                     std::chrono::milliseconds(0), kClientCheck);
        switch (receiver.receive(event, wait)) {
            case EventReceiver::Status::Event: {
                const std::string frame = sse_frame(event);
                if (!sink.write(frame.data(), frame.size())) return false;
                if (std::holds_alternative<DoneEvent>(event)) ReactorHttpServer::set_end_without_memory({});
                return true;
            }
            case EventReceiver::Status::Timeout:
                if (std::chrono::steady_clock::now() - quiet_since >= keepalive)
                    return sink.write(kSseKeepAlive, std::strlen(kSseKeepAlive));
                // Ending the stream of a client that has gone closes the receiver.
                if (sink.is_writable && !sink.is_writable()) return false;
                continue;
            case EventReceiver::Status::Closed:
                ReactorHttpServer::set_end_without_memory({});
                if (http10) return false;  // ends the exchange, which closes the connection
                sink.done();
                return true;
        }
        return false;
    }
}

void refuse(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, kTextPlain);
}

// httplib 0.11 hands handlers the request as const, but the object is the
// server's own working copy for this exchange; a few of its fields steer how
// httplib writes the answer and have no other public switch.
httplib::Request& working_copy(const httplib::Request& req) { return const_cast<httplib::Request&>(req); }

// A request whose body stays unread leaves its bytes on the connection, where
// they would be taken for the next request: answer with "Connection: close".
void close_after_answer(const httplib::Request& req) {
    auto& headers = working_copy(req).headers;
    headers.erase("Connection");
    headers.emplace("Connection", "close");
}

// Decimal digits only (leading zeros allowed); larger values saturate.
std::optional<std::uint64_t> parse_content_length(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (UINT64_MAX - 9) / 10) value = UINT64_MAX;
        else value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The request carries body bytes after its header.
bool announces_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    if (!req.has_header("Content-Length")) return false;
    const auto length = parse_content_length(req.get_header_value("Content-Length"));
    return !length || *length > 0;
}

// The bytes of body that read_body will hold, as the connection loop framed
// them (every request reaches a handler through it; without its word, the
// most a body may hold).
std::size_t body_bound() {
    const ExchangeFacts* exchange = ReactorHttpServer::current_exchange();
    return exchange ? static_cast<std::size_t>(std::min<std::uint64_t>(exchange->body_bytes, kBodyLimit)) : kBodyLimit;
}

std::string models_body(const std::string& model_id);

// Open connections past the process's file limit could not even be accepted
// to be refused: the limit is raised as far as allowed, and the cap kept
// below it with room for the model files and the listener.
std::size_t connection_cap(std::size_t wanted) {
    constexpr rlim_t kReserve = 256;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY) return wanted;
    const rlim_t room = files.rlim_cur > 2 * kReserve ? files.rlim_cur - kReserve : files.rlim_cur / 2;
    return static_cast<std::size_t>(std::min<rlim_t>(wanted, room));
}

ConnectionLimits connection_limits(const ServerOptions& options) {
    ConnectionLimits limits = options.limits;
    limits.max_connections = connection_cap(limits.max_connections);
    limits.body_limit = kBodyLimit;
    // A chunked chat body refused while it arrives is answered as the chat
    // route answers a body it cannot read.
    limits.broken_body_text = kBodyReadFailed;
    limits.oversized_body_text = kBodyTooLarge;
    // Only the chat route reads a body, and only one of its JSON type: every
    // other request is answered from its head.
    limits.reads_body = [](std::string_view method, std::string_view path, std::string_view content_type) {
        return method == "POST" && path == kChatPath && is_json_content_type(std::string(content_type));
    };
    return limits;
}

}  // namespace

struct ChatServer::Impl {
    std::shared_ptr<const AppState> state;
    ServerOptions options;
    // Before the generations and the connections: their tasks report what
    // they let go to it, and hand it their chats.
    PreparationLanes preparation{kPreparationLanes, [] { PreparationMemory::instance().release(); },
                                 [](const std::function<void()>& lane) {
                                     const PreparationMemory::Lane arena;
                                     lane();
                                 }};
    BlockingPool generations;
    // Before the connections: their exchanges may send them.
    const EndsWithoutMemory ends_without_memory = make_ends_without_memory();
    ReactorHttpServer http;
    socket_t listen_socket = INVALID_SOCKET;

    // httplib listens with a backlog of 5: a burst of clients would see their
    // connections dropped and retried seconds later. Listening again on the
    // bound socket raises the backlog.
    void widen_backlog() const {
        if (listen_socket != INVALID_SOCKET) ::listen(listen_socket, SOMAXCONN);
    }

    Impl(std::shared_ptr<const AppState> s, ServerOptions o)
        : state(std::move(s)),
          options(std::move(o)),
          generations(options.generation_threads, 0, {"generation", 0}),
          http(connection_limits(options)) {
        if (!options.generate) options.generate = generate_for_build;
        configure();
    }

    void configure() {
        // SO_REUSEADDR only: two servers must never share a port.
        http.set_socket_options([this](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listen_socket = sock;  // the last socket made is the one that binds
        });
        // A slow reader slows its generation down and is not dropped for it;
        // only a client that takes no byte for the connection loop's write
        // deadline is (httplib's own timeout never applies on its streams).
        http.set_write_timeout(std::chrono::hours(24));
        http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            return answer_from_headers(req, res) ? httplib::Server::HandlerResponse::Handled
                                                 : httplib::Server::HandlerResponse::Unhandled;
        });
        // httplib answers "100 Continue" before routing; a request refused on
        // its headers gets its refusal instead, and its body is never asked for.
        http.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
            return answer_from_headers(req, res) ? res.status : 100;
        });
        const auto health = [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", kTextPlain);
        };
        http.Get(kHealthPath, health);
        http.Get(kHealthV1Path, health);
        http.Get(kModelsPath, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(models_body(state->model_id), "application/json");
        });
        http.Post(kChatPath,
                  [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { chat_completions(req, res, reader); });
    }

    // Everything that can be answered from the request line and headers alone,
    // before any body is read: 404, 405, and the chat route's 415, 413 and 400
    // refusals of the body. True when `res` now holds the answer. Answering
    // here keeps httplib from buffering a body no handler takes (it would read
    // it whole, or until the peer closes when it has no length). The body of
    // a request answered here stays unread: the connection loop has framed
    // such a request as its connection's last, and the answer says so.
    static bool answer_from_headers(const httplib::Request& req, httplib::Response& res) {
        httplib::Request& work = working_copy(req);
        // Answers go out as the handlers wrote them: no compression, no ranges.
        work.headers.erase("Accept-Encoding");
        work.ranges.clear();
        // A body is JSON as sent; it is not decoded on the way in.
        work.headers.erase("Content-Encoding");

        const bool chat = req.path == kChatPath;
        const bool get_path = req.path == kHealthPath || req.path == kHealthV1Path || req.path == kModelsPath;
        if (chat && req.method == "POST") return refuse_chat_body(req, res);
        if (get_path && (req.method == "GET" || req.method == "HEAD")) return false;
        if (chat || get_path) {
            res.status = 405;
            res.set_header("Allow", chat ? "POST" : "GET,HEAD");
        } else {
            res.status = 404;
        }
        return true;
    }

    // The JSON body reader's refusals that need no byte of the body, in its
    // order: the content type first, then the length. The connection loop
    // hands on only a transfer coding of plain chunked and a length of
    // digits, and refuses a chunked body past the limit itself.
    static bool refuse_chat_body(const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("Content-Type") || !is_json_content_type(req.get_header_value("Content-Type"))) {
            refuse(res, 415, "Expected request with `Content-Type: application/json`");
            return true;
        }
        if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return false;
        const auto length = parse_content_length(req.get_header_value("Content-Length"));
        if (!length || *length <= kBodyLimit) return false;
        refuse(res, 413, kBodyTooLarge);
        return true;
    }

    // Reads the body up to the limit once the headers admitted it. A request
    // that announces neither a length nor chunked transfer has an empty body
    // (it is not read until the peer closes).
    static std::optional<RequestBuffer> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                                                  httplib::Response& res) {
        RequestBuffer body;
        if (!announces_body(req)) return body;
        // A body of known length is buffered in one piece of its size.
        if (const auto length = parse_content_length(req.get_header_value("Content-Length")); length && *length <= kBodyLimit)
            body.reserve(static_cast<std::size_t>(*length));
        bool too_large = false;
        const bool ok = reader([&](const char* data, std::size_t n) {
            if (body.size() + n > kBodyLimit) {
                too_large = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (ok) return body;
        close_after_answer(req);
        if (too_large) refuse(res, 413, kBodyTooLarge);
        else refuse(res, 400, kBodyReadFailed);
        return std::nullopt;
    }

    // A chat is prepared on a lane: its body is read there (until then it is
    // held, and bounded, by the connection loop), and everything built from
    // it is gone, but for its prompt, before the lane takes the next chat.
    void chat_completions(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
        std::optional<GenerationSettings> settings;
        // A chat without a body is refused at once; it prepares nothing and
        // must not wait for the chats that do.
        const std::size_t body = body_bound();
        if (body == 0) {
            settings = prepare_chat(req, res, reader);
        } else {
            // A chat waits for a lane while its client may leave; preparing
            // it then would only keep the chats behind it waiting (a lane
            // takes seconds for the largest). The client is looked at once
            // the lane has it: the request stays in service meanwhile, so
            // its connection is still the one it came on.
            const int client = ReactorHttpServer::current_socket();
            bool gone = false;
            const auto prepare = [&] {
                if (client >= 0 && client_has_gone(client)) gone = true;
                else settings = prepare_chat(req, res, reader);
            };
            if (!preparation.run(body, prepare, kPreparationWait) || gone) {
                close_after_answer(req);
                return refuse(res, 503, kUnavailable);
            }
        }
        if (settings) start_stream(req, res, std::move(*settings));
    }

    // The generation's settings, or nothing when `res` holds the refusal.
    std::optional<GenerationSettings> prepare_chat(const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& reader) const {
        auto read = read_body(req, reader, res);
        if (!read) return std::nullopt;
        auto request = parse_chat_request(read->view());
        if (!request) {
            if (request.error().syntax)
                refuse(res, 400, "Failed to parse the request body as JSON: " + request.error().message);
            else
                refuse(res, 422, "Failed to deserialize the JSON body into the target type: " + request.error().message);
            return std::nullopt;
        }
        GenerationSettings settings = effective_settings(*request);
        settings.prompt = prompt_ids(*state, request->messages);
        return settings;
    }

    void start_stream(const httplib::Request& req, httplib::Response& res, GenerationSettings settings) {
        EventChannel channel = make_event_channel(kEventChannelCapacity);
        // The task owns copies of the holders, so the model outlives the request.
        generations.spawn([this, generate = options.generate, state = *state, settings = std::move(settings),
                           sender = std::move(channel.sender)]() mutable {
            generation_task(generate, state, settings, std::move(sender));
            // A long prompt (one past the context, refused at once) is let
            // go here, after its preparation ended.
            const bool large = settings.prompt.size() >= kLargePrompt;
            std::vector<std::uint64_t>().swap(settings.prompt);
            if (large) preparation.large_memory_freed();
        });
        auto receiver = std::make_shared<EventReceiver>(std::move(channel.receiver));
        res.set_header("Cache-Control", "no-cache");
        // An HTTP/1.0 client knows no chunked coding: its stream ends when the
        // connection closes.
        const bool http10 = req.version == "HTTP/1.0";
        if (http10) close_after_answer(req);
        auto provider = [receiver, http10, keepalive = options.keepalive](std::size_t, httplib::DataSink& sink) {
            return write_next_event(*receiver, sink, http10, keepalive);
        };
        // When the client leaves, httplib releases the provider: closing the
        // receiver makes the generation's sends fail instead of waiting.
        auto releaser = [receiver](bool) { receiver->close(); };
        if (http10) res.set_content_provider("text/event-stream", std::move(provider), std::move(releaser));
        else res.set_chunked_content_provider("text/event-stream", std::move(provider), std::move(releaser));
        // Memory that runs out once the head has gone out (for an event's
        // frame, say) would otherwise cut the stream off with no end at all.
        ReactorHttpServer::set_end_without_memory(http10 ? ends_without_memory.plain : ends_without_memory.chunked);
    }
};

namespace {
std::string models_body(const std::string& model_id) {
    return R"({"data":[{"id":)" + json_quote(model_id) + R"(,"object":"model","owned_by":"velmor"}],"object":"list"})";
}
}  // namespace

ChatServer::ChatServer(std::shared_ptr<const AppState> state, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(options))) {}

ChatServer::~ChatServer() { stop(); }

Status ChatServer::bind(const std::string& address_text) {
    auto target = find_bindable_address(address_text);
    if (!target) return std::unexpected(target.error());
    if (target->port == 0) {
        const int port = impl_->http.bind_to_any_port(target->numeric_host);
        if (port <= 0) return fail(os_error(EADDRINUSE));
        port_ = port;
    } else {
        if (!impl_->http.bind_to_port(target->numeric_host, target->port)) return fail(os_error(EADDRINUSE));
        port_ = target->port;
    }
    impl_->widen_backlog();
    return {};
}

bool ChatServer::run() {
    const bool ok = impl_->http.accept_connections(impl_->listen_socket);
    const int error = errno;
    ::close(impl_->listen_socket);
    impl_->listen_socket = INVALID_SOCKET;
    errno = error;
    return ok;
}

std::size_t ChatServer::open_connections() const { return impl_->http.open_connections(); }

void ChatServer::stop() {
    if (!impl_) return;
    impl_->http.stop_accepting();
    impl_->http.stop_connections();
}

void serve(std::shared_ptr<const AppState> state, std::uint16_t port, ServerOptions options) {
    // Under a capped address space a start could use the room up to its last
    // pages and then say it listens with none left to answer in. Room to
    // answer is set aside first; the threads the server cannot do without
    // start next (a fatal stop when one does not fit), then the parallel
    // workers, as many as fit beside the room kept; the room is handed back
    // just before the listening line.
    AddressRoom serving_room(kServingRoom);
    if (!serving_room.held()) fatal("no room left to serve: out of memory");
    const std::string address = server_address_text(port);
    ChatServer server(std::move(state), std::move(options));
    if (auto bound = server.bind(address); !bound)
        fatal("cannot bind " + address + ": " + bound.error().long_form());
    start_pool_threads();
    serving_room.release();
    std::fprintf(stderr, "velmor server listening on http://%s\n", address.c_str());
    std::fflush(stderr);
    // The accept loop ends only when the listener itself fails.
    if (!server.run()) fatal("server loop failed: " + os_error_text(errno));
}

void generation_task(const GenerateFn& generate, const AppState& state, const GenerationSettings& settings,
                     EventSender events) {
    EventSender own(events);  // the task's own events go through a clone
    // The failure's text is copied without allocating: memory may be what
    // ran out.
    bool failed = false;
    char panic[512] = "unknown panic";
    try {
        generate(state, settings, events);
    } catch (const std::exception& e) {  // a FatalStop too
        failed = true;
        std::snprintf(panic, sizeof panic, "%s", e.what());
    } catch (...) {
        failed = true;
    }
    if (failed) {
        std::fprintf(stderr, "velmor: generate panicked: %s\n", panic);
        std::fflush(stderr);
    }
    try {
        if (failed) own.send(TokenEvent{failure_text(panic), false});
        own.send(DoneEvent{});
    } catch (const std::exception&) {
        // No memory for them either: the stream ends as its senders go.
    }
}

}  // namespace velmor
