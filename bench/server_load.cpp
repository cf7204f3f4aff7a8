// Load figures of the chat server on loopback, bounded in count and time:
//   1. 10,000 connections held open (half idle, half with one byte of a head
//      sent): latency of fresh /health requests, resident memory and threads.
//   2. 32 event streams, 8 clients that leave mid-stream and 200 health
//      requests at once: how many answers arrive complete and byte-exact.
//   3. One request head of 1,000,000 header lines: the answer, and resident
//      memory before, right after and one second after.
//   4. 1,100 clients (--dribblers N) dribbling a chat body, one byte every 4 s,
//      in each form that once reached a worker before its body (Expect:
//      100-continue, a chunk size written 0x100000, chat paths written
//      /v1/chat/%63ompletions and /v1/chat/completions#f), 15 s per form: the
//      /health latency meanwhile (target: under 1 s), and what each client got.
//   5. 300 clients (--bodies N) each holding 2 MiB - 2 bytes of a 2 MiB - 1
//      body: the server's resident memory before, at its peak, with them held
//      and after they leave (target: at most 400 MiB more), /health meanwhile,
//      and whether a chat afterwards streams to its end.
//   6. 1,000 connections (--holders N) each holding a chat head that declares
//      a 2 MiB body and sending nothing more (opened again whenever the server
//      drops one), while 30 ordinary chats (--holder-chats N) go out one after
//      another over 60 s (--holder-seconds S): how many stream to their end,
//      their first-token latency, and what the holders were told.
//   7. 1,100 chats (--streams N) whose clients never read an answer that goes
//      on (max_tokens 1,000,000), so each holds its stream: /health over 15 s
//      (--stream-seconds S) meanwhile (target: within 50 ms), then one more
//      chat's wait for its first byte (target: within 1 s, a stream head or
//      503), and what the holders got.
//   8. 1,000 clients (--prepared N) at once, each sending a whole chat of
//      2 MiB whose content is one string (--content letters, words, digits or
//      accents): the server's resident memory before, at its peak and 5 s
//      after the last answer (targets, the bounds of the server tests: at
//      most 600 MiB more at the peak, the bodies being read included, and at
//      most 150 MiB more after), /health meanwhile, and what each client got
//      (the context's error chunk or 503). Meant for a server with a real
//      model and its template, e.g. SmolLM2 (context 8192):
//        velmor models/smollm2-135m-instruct-q8_0.gguf --server 18182 &
//        bench_server_load --port 18182 --pid $! --only 8
//   9. Pipelined GET /v1/models: (a) one connection, then 300 (--pipelining
//      N), each keeping 2,000 requests (--in-flight D) sent ahead of the
//      answers it reads, for 10 s (--pipeline-seconds S) after a second of
//      warming up: answers per second of each row; (b) then 1,000 connections
//      (--unread N) that each send 2,000 requests at once (--unread-requests
//      R; sending gives up 10 s after the last connected) and never read,
//      held 10 s after. /health on new connections is probed every 100 ms
//      through (a) and (b): median and max (targets: (a) median under 50 ms
//      and none over 500 ms, (b) none over 500 ms). Through (b) the server's
//      side is sampled every 200 ms ("unread, server" line): its sockets on
//      the port at their peak, skmem r (receive queue) + w (send queue)
//      summed as ss -tmn shows them, with the largest rb and tb; the host's
//      TCP memory pages (/proc/net/sockstat) at peak against tcp_mem's
//      pressure and max; TcpExtTCPMemoryPressures before and after; and the
//      server threads in poll/ppoll (the epoll loop is in epoll_wait) or in a
//      send at the worst sample (needs ss and root, or the same user, for
//      /proc/PID/task/*/syscall). (c) 50 connections (--late-readers N) each
//      pipeline 4,000 requests (--late-requests R), /health and /v1/models
//      in turn, read nothing for 5 s (--late-wait S), then read everything
//      (for at most 60 s): how many of the 200,000 answers arrived whole and
//      in order, and how long the reading took.
// By default the server runs in a child process of this tool, with a scripted
// generation; `--port P --pid N` measures a server started elsewhere (its
// /v1/chat/completions answers are then not compared byte for byte).
// `--only 1,4,...` runs the scenarios named. Built only with the tests'
// support library (it writes the synthetic model): configure with
// -DVELMOR_TESTS=ON -DVELMOR_BENCH=ON and build the target bench_server_load.
//
// With --chats: several chats at once on the synthetic 1.3 B Q4_K model of
// bench_engine, through the server: total tokens per second of 1, 2, 4 and 8
// simultaneous streams and the longest wait for a first token, each row
// beside the engine's own figure for as many streams stepped together (the
// figure of `bench_engine --concurrent`, computed here in-process on the same
// model, alternating with the server's). The server is in-process unless
// `--port P --pid N` names one serving the model file that
// `--write-model PATH` writes (the same blocks). `--quick`: 4 layers, 2 s
// per figure (6 s otherwise).
//
// Side by side, old and new server binaries (each run on its own):
//   bench_server_load --write-model /tmp/synthetic-1.3b-q4k.gguf
//   velmor /tmp/synthetic-1.3b-q4k.gguf --server 18181 &
//   bench_server_load --chats --port 18181 --pid $!
//   bench_server_load --port 18181 --pid $! --only 4,5
// (bench/server_budget_side_by_side.sh does this for scenarios 6 and 5, and
// for others named in ONLY, such as ONLY=7.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "load_client.h"
#include "server/server.h"
#include "server_bodies.h"
#include "server_chats.h"
#include "server_pipelines.h"
#include "server_streams.h"
#include "server_preparation.h"
#include "text/tokenizer.h"

using namespace velmor;
using namespace velmor::bench;

namespace {

constexpr int kHeld = 10000;
constexpr int kHealthProbes = 200;
const std::vector<std::string> kPieces = {"Hello", ", ", "world", "!"};
const std::string kHello = R"({"messages":[{"role":"user","content":"hi"}]})";
// A chat asking for this many tokens or more gets an answer that goes on, a
// piece every 100 ms, until its client leaves (the scripted server).
constexpr std::uint64_t kLongAnswer = 1000000;
const std::string kLongChat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1000000})";

std::string expected_stream_body() {
    std::string chunks;
    const auto chunk = [&](const std::string& s) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", s.size());
        chunks += size + s + "\r\n";
    };
    for (const auto& p : kPieces)
        chunk("data: {\"choices\":[{\"delta\":{\"content\":\"" + p + "\"},\"finish_reason\":null}]}\n\n");
    chunk("data: [DONE]\n\n");
    return chunks + "0\r\n\r\n";
}

void held_connections(int port, int pid) {
    std::vector<int> held;
    held.reserve(kHeld);
    const auto start = Clock::now();
    for (int i = 0; i < kHeld; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        if (i % 2 == 1) send_all(fd, "G");
        held.push_back(fd);
    }
    std::printf("held connections  : %zu opened in %.0f ms (half idle, half one byte into a head)\n", held.size(),
                ms_since(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> ms;
    int good = 0;
    for (int i = 0; i < kHealthProbes; ++i) {
        const auto t = Clock::now();
        const std::string r = exchange(port, kHealth, 5000);
        ms.push_back(ms_since(t));
        if (r.starts_with("HTTP/1.1 200 OK\r\n") && r.ends_with(kHealthOk)) ++good;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("fresh /health     : %d of %d answered; median %.2f ms, max %.2f ms\n", good, kHealthProbes,
                ms[ms.size() / 2], ms.back());
    std::printf("server            : %ld kB resident, %ld threads, %ld open files\n", rss_kb(pid), threads(pid),
                open_files(pid));
    for (int fd : held) ::close(fd);
}

void streams_and_health(int port, bool compare_streams) {
    constexpr int kStreams = 32, kLeavers = 8;
    std::atomic<int> exact{0}, complete{0}, health_ok{0};
    const std::string want = expected_stream_body();
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kStreams; ++i)
        clients.emplace_back([&] {
            const std::string r = exchange(port, chat_request(kHello), 30000);
            const auto body = r.find("\r\n\r\n");
            if (r.ends_with("0\r\n\r\n")) ++complete;
            if (body != std::string::npos && r.substr(body + 4) == want) ++exact;
        });
    for (int i = 0; i < kLeavers; ++i)
        clients.emplace_back([&] {
            const int fd = connect_to(port);
            if (fd < 0) return;
            send_all(fd, chat_request(kHello));
            char buf[64];
            (void)::recv(fd, buf, sizeof buf, 0);
            ::close(fd);
        });
    for (int i = 0; i < kHealthProbes; ++i)
        clients.emplace_back([&] {
            const std::string r = exchange(port, kHealth, 10000);
            if (r.ends_with(kHealthOk)) ++health_ok;
        });
    for (auto& t : clients) t.join();
    std::printf("streams + health  : %d of %d streams complete", complete.load(), kStreams);
    if (compare_streams) std::printf(" (%d byte-exact)", exact.load());
    std::printf(", %d of %d leavers, %d of %d health; %.0f ms in all\n", kLeavers, kLeavers, health_ok.load(),
                kHealthProbes, ms_since(start));
    const std::string after = exchange(port, kHealth, 5000);
    std::printf("afterwards        : /health %s\n", after.ends_with(kHealthOk) ? "ok" : "NOT ANSWERED");
}

void header_flood(int port, int pid) {
    constexpr int kFields = 1000000;
    const long before = rss_kb(pid);
    const int fd = connect_to(port);
    if (fd < 0) return;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        std::string raw = "GET /health HTTP/1.1\r\nHost: x\r\n";
        std::string block;
        for (int i = 0; i < 1000; ++i) block += "X-Flood: 0123456789\r\n";
        send_all(fd, raw);
        for (int i = 0; i < kFields / 1000 && sending; ++i) send_all(fd, block);
        send_all(fd, "\r\n");
    });
    const auto start = Clock::now();
    const std::string answer = read_all(fd, 15000);
    const double answered_ms = ms_since(start);
    sending = false;
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    const long right_after = rss_kb(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long later = rss_kb(pid);
    const std::string status = answer.substr(0, answer.find("\r\n"));
    std::printf("1,000,000 headers : answer \"%s\" after %.0f ms; resident %ld kB before, %ld kB right after, %ld kB "
                "one second later\n",
                status.c_str(), answered_ms, before, right_after, later);
}

// Several chats at once through a server on the synthetic model, beside the
// engine's stepped figures.
int run_chats(int port, int pid, bool quick) {
    const Synthetic m = build(ggml::Q4_K, kLlama13b, quick ? 4 : kLlama13b.layers);
    const double seconds = quick ? 2.0 : 6.0;
    std::printf("chats at once, synthetic %s Q4_K (%llu layers), %zu pool threads, %.0f s per figure; ", kLlama13b.name,
                static_cast<unsigned long long>(m.hp.block_count), pool_threads(), seconds);
    if (port > 0) {
        std::printf("server pid %d on 127.0.0.1:%d (external)\n", pid, port);
        chat_rows(port, m, seconds);
        return 0;
    }
    auto state = std::make_shared<AppState>();
    state->model_id = "synthetic";
    state->hparams = std::make_shared<const ModelHparams>(m.hp);
    state->weights = std::make_shared<const ModelWeights>(m.w);
    state->tokenizer = std::make_shared<const std::optional<Tokenizer>>();
    state->engine = std::make_shared<const CpuEngine>(*state->hparams, *state->weights, nullptr);
    ChatServer server(state);
    if (!server.bind("127.0.0.1:0")) return 1;
    std::thread serving([&] { server.run(); });
    std::printf("server in this process on 127.0.0.1:%d\n", server.port());
    chat_rows(server.port(), m, seconds);
    server.stop();
    serving.join();
    return 0;
}

// How many of `wanted` connections this tool can open beside its probes and
// chats within the open-file limit; fewer than wanted are said.
int within_file_limit(int wanted, const rlimit& nofile, const char* what) {
    if (nofile.rlim_cur == RLIM_INFINITY) return wanted;
    const long room = static_cast<long>(nofile.rlim_cur) - 64;
    if (wanted <= room) return wanted;
    std::printf("open-file limit %ld: %ld %s instead of %d (raise ulimit -n)\n", static_cast<long>(nofile.rlim_cur),
                std::max(0L, room), what, wanted);
    return static_cast<int>(std::max(0L, room));
}

bool wanted(const std::string& only, int scenario) {
    if (only.empty()) return true;
    for (std::size_t at = 0; at <= only.size();) {
        const std::size_t comma = std::min(only.find(',', at), only.size());
        if (only.substr(at, comma - at) == std::to_string(scenario)) return true;
        at = comma + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    ::getrlimit(RLIMIT_NOFILE, &nofile);  // what was granted

    int port = -1, pid = -1, dribblers = 1100, bodies = 300, holders = 1000, holder_chats = 30, streams = 1100,
        prepared = 1000, pipelining = 300, in_flight = 2000, unread = 1000, unread_requests = 2000, late_readers = 50,
        late_requests = 4000;
    double dribble_seconds = 15, holder_seconds = 60, stream_seconds = 15, pipeline_seconds = 10,
           late_wait_seconds = 5;
    bool chats = false, quick = false;
    std::string only, model_path, content = "letters";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--chats") chats = true;
        else if (arg == "--quick") quick = true;
        else if (arg == "--port") port = std::atoi(value), ++i;
        else if (arg == "--pid") pid = std::atoi(value), ++i;
        else if (arg == "--only") only = value, ++i;
        else if (arg == "--dribblers") dribblers = std::atoi(value), ++i;
        else if (arg == "--dribble-seconds") dribble_seconds = std::atof(value), ++i;
        else if (arg == "--bodies") bodies = std::atoi(value), ++i;
        else if (arg == "--holders") holders = std::atoi(value), ++i;
        else if (arg == "--holder-chats") holder_chats = std::atoi(value), ++i;
        else if (arg == "--holder-seconds") holder_seconds = std::atof(value), ++i;
        else if (arg == "--streams") streams = std::atoi(value), ++i;
        else if (arg == "--stream-seconds") stream_seconds = std::atof(value), ++i;
        else if (arg == "--write-model") model_path = value, ++i;
        else if (arg == "--prepared") prepared = std::atoi(value), ++i;
        else if (arg == "--content") content = value, ++i;
        else if (arg == "--pipelining") pipelining = std::atoi(value), ++i;
        else if (arg == "--in-flight") in_flight = std::atoi(value), ++i;
        else if (arg == "--unread") unread = std::atoi(value), ++i;
        else if (arg == "--unread-requests") unread_requests = std::atoi(value), ++i;
        else if (arg == "--pipeline-seconds") pipeline_seconds = std::atof(value), ++i;
        else if (arg == "--late-readers") late_readers = std::atoi(value), ++i;
        else if (arg == "--late-requests") late_requests = std::atoi(value), ++i;
        else if (arg == "--late-wait") late_wait_seconds = std::atof(value), ++i;
    }
    std::printf("command:");
    for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
    if (!model_path.empty()) {
        write_synthetic_model(model_path, ggml::Q4_K, kLlama13b, quick ? 4 : kLlama13b.layers);
        std::printf("wrote %s: synthetic %s Q4_K, %llu layers\n", model_path.c_str(), kLlama13b.name,
                    static_cast<unsigned long long>(quick ? 4 : kLlama13b.layers));
        return 0;
    }
    const bool external = port > 0 && pid > 0;
    if (chats) return run_chats(external ? port : -1, pid, quick);

    if (!external) {
        int fds_port = -1;
        // The child writes its port; its pid is the fork's result.
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto state = std::make_shared<AppState>();
            state->model_id = "load";
            state->tokenizer = std::make_shared<const std::optional<Tokenizer>>();
            ServerOptions options;
            options.generate = [](const AppState&, const GenerationSettings& settings, EventSender& events) {
                for (const auto& p : kPieces) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    events.send(TokenEvent{p, false});
                }
                if (settings.max_tokens < kLongAnswer) return;
                for (std::uint64_t i = kPieces.size(); i < settings.max_tokens; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (!events.send(TokenEvent{" more", false})) return;
                }
            };
            ChatServer server(state, options);
            if (!server.bind("127.0.0.1:0")) _exit(1);
            const int p = server.port();
            (void)!::write(fds[1], &p, sizeof p);
            ::close(fds[1]);
            server.run();
            _exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], &fds_port, sizeof fds_port) != sizeof fds_port) return 1;
        ::close(fds[0]);
        port = fds_port;
    }
    const bool own = !external;
    std::printf("server pid %d on 127.0.0.1:%d (%s)\n", pid, port, own ? "in a child of this tool" : "external");
    std::printf("idle server       : %ld kB resident, %ld threads\n", rss_kb(pid), threads(pid));
    if (wanted(only, 1)) {
        held_connections(port, pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (wanted(only, 2)) streams_and_health(port, own);
    if (wanted(only, 3)) header_flood(port, pid);
    if (wanted(only, 4)) dribbled_bodies(port, dribblers, dribble_seconds, 4000);
    const std::string short_chat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":8})";
    if (wanted(only, 6)) {
        held_heads(port, within_file_limit(holders, nofile, "holders"), holder_chats, holder_seconds, short_chat);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (wanted(only, 5)) large_bodies(port, pid, bodies, short_chat);
    if (wanted(only, 7)) held_streams(port, within_file_limit(streams, nofile, "streams"), stream_seconds, kLongChat);
    if (wanted(only, 8)) prepared_chats(port, pid, within_file_limit(prepared, nofile, "clients"), content);
    if (wanted(only, 9)) {
        pipelines_read(port, 1, in_flight, pipeline_seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pipelines_read(port, within_file_limit(pipelining, nofile, "pipelining connections"), in_flight,
                       pipeline_seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pipelines_unread(port, pid, within_file_limit(unread, nofile, "unread connections"), unread_requests,
                         pipeline_seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pipelines_read_late(port, within_file_limit(late_readers, nofile, "late readers"), late_requests,
                            late_wait_seconds, 60);
    }
    if (own) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
