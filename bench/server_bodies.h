#pragma once
// Hostile request bodies against a running server (bench_server_load):
//  - many clients each dribbling a body in one form that once reached a worker
//    before the body had arrived, while /health is probed;
//  - many near-2 MiB bodies held open at once: the server's resident memory
//    meanwhile and after they leave, /health meanwhile, a chat afterwards;
//  - many chat heads that declare 2 MiB bodies and send nothing more, held
//    (re-sent on a new connection whenever the server drops one), while
//    ordinary chats are sent: how many stream, and their first tokens.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "load_client.h"

namespace velmor::bench {

struct DribbleForm {
    const char* name;
    std::string head;  // sent at once; then one byte of body now and then
};

inline std::vector<DribbleForm> dribble_forms() {
    const auto head = [](const std::string& target, const std::string& extra) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra + "\r\n";
    };
    // A length the dribble never reaches.
    const std::string length = "Content-Length: 100000\r\n";
    return {
        {"Expect: 100-continue", head("/v1/chat/completions", "Expect: 100-continue\r\n" + length)},
        {"chunk size 0x100000", head("/v1/chat/completions", "Transfer-Encoding: chunked\r\n") + "0x100000\r\n"},
        {"path /v1/chat/%63ompletions", head("/v1/chat/%63ompletions", length)},
        {"path /v1/chat/completions#f", head("/v1/chat/completions#f", length)},
    };
}

// `clients` connections per form, each sending one byte of body every
// `every_ms`, for `seconds`, while /health is probed every 100 ms; then what
// each client got.
inline void dribbled_bodies(int port, int clients, double seconds, int every_ms) {
    for (const DribbleForm& form : dribble_forms()) {
        std::vector<int> fds;
        fds.reserve(static_cast<std::size_t>(clients));
        for (int i = 0; i < clients; ++i) {
            const int fd = connect_to(port);
            if (fd < 0) break;
            send_all(fd, form.head);
            fds.push_back(fd);
        }
        std::atomic<bool> dribbling{true};
        std::thread dribbler([&] {
            while (dribbling) {
                for (int fd : fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int waited = 0; waited < every_ms && dribbling; waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        Probes probes;
        const auto start = Clock::now();
        while (ms_since(start) < seconds * 1000) {
            probes.probe_paced(port);
        }
        dribbling = false;
        dribbler.join();
        std::map<std::string, int> answers;
        for (int fd : fds) {
            bool closed = false;
            const std::string got = read_ready(fd, closed);
            ++answers[statuses(got) + (closed ? "" : " (open)")];
            ::close(fd);
        }
        std::printf("dribbled bodies   : %zu clients, %-28s %.0f s: %s; clients got", fds.size(), form.name, seconds,
                    probes.summary().c_str());
        for (const auto& [what, n] : answers) std::printf(" %d x %s", n, what.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
}

// `clients` connections each sending all but the last byte of a body of
// 2 MiB - 1 bytes and holding it; /health is probed and the server's
// resident memory sampled meanwhile; then the clients leave and a chat is
// sent.
inline void large_bodies(int port, int pid, int clients, const std::string& chat_body) {
    constexpr std::size_t kLength = 2 * 1024 * 1024 - 1;
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(kLength) + "\r\n\r\n";
    const std::string body(kLength - 1, ' ');
    const long before = rss_kb(pid);
    std::vector<int> fds(static_cast<std::size_t>(clients), -1);
    std::atomic<int> next{0}, sent_whole{0};
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            for (int i; (i = next++) < clients;) {
                const int fd = connect_to(port);
                fds[static_cast<std::size_t>(i)] = fd;
                if (fd < 0) continue;
                if (send_all(fd, head) && send_all(fd, body)) ++sent_whole;
            }
        });
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (sending) {
            peak = std::max(peak.load(), rss_kb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Probes probes;
    std::atomic<bool> senders_done{false};
    std::thread joiner([&] {
        for (auto& t : senders) t.join();
        senders_done = true;
    });
    const auto start = Clock::now();
    while (!senders_done || ms_since(start) < 2000) {
        probes.probe_paced(port);
    }
    joiner.join();
    const long held = rss_kb(pid);
    int refused = 0;
    for (int fd : fds) {
        if (fd < 0) continue;
        bool closed = false;
        if (read_ready(fd, closed).starts_with("HTTP/1.1 503")) ++refused;
    }
    sending = false;
    sampler.join();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = rss_kb(pid);
    const std::string chat = exchange(port, chat_request(chat_body), 60000);
    const bool streamed = chat.starts_with("HTTP/1.1 200 OK\r\n") && chat.find("data: [DONE]") != std::string::npos;
    std::printf("near-2 MiB bodies : %d clients holding 2 MiB - 2 of 2 MiB - 1 bytes (%d sent whole, %d answered 503); "
                "resident %ld kB before, peak %ld kB (%+.0f MiB), %ld kB with them held, %ld kB 1 s after they left "
                "(%+.0f MiB); %s; a chat afterwards: %s\n",
                clients, sent_whole.load(), refused, before, peak.load(), (peak.load() - before) / 1024.0, held,
                after, (after - before) / 1024.0, probes.summary().c_str(),
                streamed ? "streamed to [DONE]" : ("NOT STREAMED: " + chat.substr(0, 120)).c_str());
    std::fflush(stdout);
}

// One chat sent at `sent`: whether it streamed to its end, and when its
// first token arrived.
struct ChatOutcome {
    std::string status;  // of the answer ("none" without one)
    bool streamed = false;
    double first_token_ms = -1;
};

inline ChatOutcome timed_chat(int port, const std::string& chat_body, int timeout_ms) {
    ChatOutcome out;
    const auto sent = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return out;
    send_all(fd, chat_request(chat_body));
    const std::string got = read_all(fd, timeout_ms, [&](const std::string& so_far) {
        if (out.first_token_ms < 0 && so_far.find("data: {") != std::string::npos) out.first_token_ms = ms_since(sent);
    });
    ::close(fd);
    out.status = statuses(got);
    out.streamed = got.starts_with("HTTP/1.1 200 OK\r\n") && got.find("data: [DONE]") != std::string::npos;
    return out;
}

// `holders` connections each holding a chat head that declares a body of
// 2 MiB and sending nothing more; one the server drops is opened again at
// once (its head re-sent), as an attacker would. Meanwhile `chats` ordinary
// chats go out one after another, spread over `seconds`: how many stream to
// their end, and how long their first tokens took.
inline void held_heads(int port, int holders, int chats, double seconds, const std::string& chat_body) {
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 2097152\r\n\r\n";
    std::vector<int> fds(static_cast<std::size_t>(holders), -1);
    std::map<std::string, int> dropped;  // what the server said to holders it dropped
    std::mutex mutex;
    const auto open_holder = [&](int& fd) {
        fd = connect_to(port);
        if (fd >= 0 && !send_all(fd, head)) {
            ::close(fd);
            fd = -1;
        }
    };
    for (int& fd : fds) open_holder(fd);
    int opened = 0;
    for (int fd : fds) opened += fd >= 0;
    std::atomic<bool> holding{true};
    std::thread keeper([&] {
        while (holding) {
            for (int& fd : fds) {
                bool closed = fd < 0;
                std::string got;
                if (fd >= 0) got = read_ready(fd, closed);
                if (!closed) continue;
                if (fd >= 0) {
                    ::close(fd);
                    std::lock_guard lock(mutex);
                    ++dropped[statuses(got)];
                }
                open_holder(fd);
            }
            for (int waited = 0; waited < 500 && holding; waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<ChatOutcome> outcomes;
    std::vector<double> first_ms;
    const auto start = Clock::now();
    for (int i = 0; i < chats; ++i) {
        const double due = seconds * 1000 * i / std::max(chats, 1);
        const double wait = due - ms_since(start);
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
        outcomes.push_back(timed_chat(port, chat_body, 60000));
        if (outcomes.back().streamed) first_ms.push_back(outcomes.back().first_token_ms);
    }
    holding = false;
    keeper.join();
    int held_at_end = 0;
    for (int fd : fds) {
        if (fd < 0) continue;
        bool closed = false;
        (void)read_ready(fd, closed);
        held_at_end += !closed;
        ::close(fd);
    }
    std::map<std::string, int> statuses_seen;
    for (const ChatOutcome& o : outcomes) ++statuses_seen[o.status];
    std::sort(first_ms.begin(), first_ms.end());
    std::printf("heads holding 2 MiB: %d of %d holders opened, %d still held at the end; ", opened, holders,
                held_at_end);
    std::printf("dropped by the server:");
    if (dropped.empty()) std::printf(" none");
    for (const auto& [what, n] : dropped) std::printf(" %d x %s", n, what.c_str());
    std::printf("; %d chats over %.0f s: %zu streamed to [DONE]; statuses", chats, seconds, first_ms.size());
    for (const auto& [what, n] : statuses_seen) std::printf(" %d x %s", n, what.c_str());
    if (!first_ms.empty())
        std::printf("; first token of those streamed: median %.1f ms, max %.1f ms", first_ms[first_ms.size() / 2],
                    first_ms.back());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace velmor::bench
