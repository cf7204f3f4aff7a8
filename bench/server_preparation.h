#pragma once
// Many large chats at once against a running server (bench_server_load): each
// client sends a whole chat of 2 MiB whose content is one string, a prompt
// far past any context, so the server reads, renders and tokenises it and
// answers with the context's error chunk (or refuses it). Reported: the
// server's resident memory before, at its peak and 5 s after the last
// answer, /health meanwhile, and what the clients got.
#include <poll.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"

namespace velmor::bench {

// A chat body of exactly `size` bytes whose one message's content is one
// string: "letters" (one word: a single byte-pair piece), "words" ("hello
// world " over and over), "digits", or "accents" (é, two bytes each).
inline std::string one_string_chat(std::size_t size, const std::string& kind) {
    const std::string lead = R"({"messages":[{"role":"user","content":")", tail = "\"}]}";
    const std::size_t room = size - lead.size() - tail.size();
    std::string content;
    if (kind == "words") {
        while (content.size() < room) content += "hello world ";
        content.resize(room);
    } else if (kind == "digits") {
        content.assign(room, '7');
    } else if (kind == "accents") {
        while (content.size() + 2 <= room) content += "\xC3\xA9";
        content.resize(room, 'x');
    } else {
        content.assign(room, 'x');
    }
    return lead + content + tail;
}

// What one client got: the context's error chunk in a stream, a refusal, or
// something else (its status, or "none").
inline std::string chat_outcome(const std::string& raw) {
    const std::string status = statuses(raw);
    if (status == "200" && raw.find("exceeds the context length") != std::string::npos) return "context error chunk";
    if (status == "503") {
        const bool text = raw.find("Content-Type: text/plain") != std::string::npos;
        return text ? "503 (text/plain)" : "503 (bare)";
    }
    if (status == "200") return "200 without the context error";
    return status;
}

struct ChatClient {
    int fd = -1;
    std::size_t sent = 0;
    std::string got;
    bool done = false;
};

// Sends every request and reads every answer on non-blocking sockets, one
// poll for all; false when `limit_ms` passed first.
inline bool drive_clients(std::vector<ChatClient>& clients, const std::string& request, int limit_ms,
                          Clock::time_point& last_answer) {
    const auto start = Clock::now();
    char buf[65536];
    for (;;) {
        std::vector<pollfd> polls;
        std::vector<ChatClient*> owners;
        for (ChatClient& c : clients) {
            if (c.done) continue;
            const short events = static_cast<short>(POLLIN | (c.sent < request.size() ? POLLOUT : 0));
            polls.push_back({c.fd, events, 0});
            owners.push_back(&c);
        }
        if (polls.empty()) return true;
        if (ms_since(start) > limit_ms) return false;
        if (::poll(polls.data(), polls.size(), 200) < 0 && errno != EINTR) return false;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            ChatClient& c = *owners[i];
            if (polls[i].revents & POLLOUT) {
                const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) c.sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.sent = request.size();  // refused early
            }
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c.got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                c.done = true;
                ::close(c.fd);
                last_answer = Clock::now();
            }
        }
    }
}

inline void prepared_chats(int port, int pid, int clients, const std::string& kind) {
    const std::string request = chat_request(one_string_chat(2 * 1024 * 1024, kind));
    const long before = rss_kb(pid);
    std::atomic<bool> running{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak.load(), rss_kb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Probes probes;
    std::thread prober([&] {
        while (running) {
            probes.probe_paced(port);
        }
    });
    std::vector<ChatClient> chats(static_cast<std::size_t>(clients));
    int connected = 0;
    for (ChatClient& c : chats) {
        c.fd = connect_to(port);
        c.done = c.fd < 0;
        connected += c.fd >= 0;
    }
    const auto start = Clock::now();
    auto last_answer = start;
    const bool finished = drive_clients(chats, request, 600000, last_answer);
    for (ChatClient& c : chats)
        if (!c.done) ::close(c.fd);
    const double answered_s = std::chrono::duration<double>(last_answer - start).count();
    std::this_thread::sleep_until(last_answer + std::chrono::seconds(5));
    running = false;
    sampler.join();
    prober.join();
    const long after = rss_kb(pid);
    std::map<std::string, int> outcomes;
    for (const ChatClient& c : chats)
        if (c.fd >= 0) ++outcomes[chat_outcome(c.got)];
    std::printf("prepared chats    : %d clients (%d connected), a 2 MiB chat each whose content is one string (%s);",
                clients, connected, kind.c_str());
    for (const auto& [what, n] : outcomes) std::printf(" %d x %s,", n, what.c_str());
    std::printf(" the last answer after %.1f s%s; resident %ld kB before, peak %ld kB (%+.0f MiB; target: at most "
                "+600 MiB), %ld kB 5 s after the last answer (%+.0f MiB; target: at most +150 MiB); %s\n",
                answered_s, finished ? "" : " (time limit: some unanswered)", before, peak.load(),
                (peak.load() - before) / 1024.0, after, (after - before) / 1024.0, probes.summary().c_str());
    std::fflush(stdout);
}

}  // namespace velmor::bench
