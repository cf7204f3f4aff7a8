// Load figures of the chat server on loopback, bounded in count and time:
//   1. 10,000 connections held open (half idle, half with one byte of a head
//      sent): latency of fresh /health requests, resident memory and threads.
//   2. 32 event streams, 8 clients that leave mid-stream and 200 health
//      requests at once: how many answers arrive complete and byte-exact.
//   3. One request head of 1,000,000 header lines: the answer, and resident
//      memory before, right after and one second after.
// By default the server runs in a child process of this tool, with a scripted
// generation; `--port P --pid N` measures a server started elsewhere (its
// /v1/chat/completions answers are then not compared byte for byte).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/server.h"
#include "text/tokenizer.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHeld = 10000;
constexpr int kHealthProbes = 200;
const std::vector<std::string> kPieces = {"Hello", ", ", "world", "!"};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the peer closes or `timeout_ms` passes without a byte.
std::string read_all(int fd, int timeout_ms) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string exchange(int port, const std::string& raw, int timeout_ms = 10000) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, raw);
    std::string out = read_all(fd, timeout_ms);
    ::close(fd);
    return out;
}

long status_field(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    }
    return -1;
}
long rss_kb(int pid) { return status_field(pid, "VmRSS:"); }
long open_files(int pid) {
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}
long threads(int pid) { return status_field(pid, "Threads:"); }

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kHealthOk = "\r\n\r\nok";

std::string chat_request() {
    const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
            const std::string r = exchange(port, chat_request(), 30000);
            const auto body = r.find("\r\n\r\n");
            if (r.ends_with("0\r\n\r\n")) ++complete;
            if (body != std::string::npos && r.substr(body + 4) == want) ++exact;
        });
    for (int i = 0; i < kLeavers; ++i)
        clients.emplace_back([&] {
            const int fd = connect_to(port);
            if (fd < 0) return;
            send_all(fd, chat_request());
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

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);

    int port = -1, pid = -1;
    bool own = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--pid") == 0) pid = std::atoi(argv[i + 1]);
    }
    if (port > 0 && pid > 0) {
        own = false;
    } else {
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
            options.generate = [](const AppState&, const GenerationSettings&, EventSender& events) {
                for (const auto& p : kPieces) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    events.send(TokenEvent{p, false});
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
    std::printf("server pid %d on 127.0.0.1:%d (%s)\n", pid, port, own ? "in a child of this tool" : "external");
    std::printf("idle server       : %ld kB resident, %ld threads\n", rss_kb(pid), threads(pid));
    held_connections(port, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    streams_and_health(port, own);
    header_flood(port, pid);
    if (own) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
