// The server under a capped address space: it starts or stops with its
// fatal line, keeps serving while memory runs short, and serves again once
// the shortage has passed. The velmor binary serving a Markov model whose
// answer never ends by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "chat_posts.h"
#include "served_model.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/model_builder.h"
#include "support/process.h"
#include "support/server_process.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// A figure of /proc/PID/status in bytes (VmSize: the address space the
// process holds), 0 when it cannot be read.
std::uint64_t status_bytes(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Caps the address space of the running process `pid`, soft and hard.
bool cap_address_space(int pid, std::uint64_t bytes) {
    const rlimit cap{bytes, bytes};
    return ::prlimit(pid, RLIMIT_AS, &cap, nullptr) == 0;
}

// The processors this process may run on, which a child it starts inherits.
std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

// /health says "ok" (200) within `wait`, asked every tenth of a second.
bool health_ok_within(int port, std::chrono::milliseconds wait) {
    return eventually(
        [&] {
            try {
                if (http_get(port, "/health").status == 200) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(100ms);
            return false;
        },
        wait);
}

bool is_stream(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.find("data: [DONE]") != std::string::npos;
}

bool is_refusal(const std::string& answer) { return answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n"); }

// /health answers: "ok", or 503 when there is no memory left for it either.
bool health_answers(int port) {
    try {
        const HttpResponse r = http_get(port, "/health");
        return r.body == "ok" || r.status == 503;
    } catch (const std::exception&) {
        return false;  // nothing listens: the server has gone
    }
}

// The answers to `bodies`, sent at once, each on a connection of its own.
std::vector<std::string> chats_at_once(int port, const std::vector<std::string>& bodies) {
    std::vector<std::string> answers(bodies.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        clients.emplace_back([&, i] {
            try {
                answers[i] = http_raw(port, closing_chat(bodies[i]), 20s);
            } catch (const std::exception& e) {
                answers[i] = std::string("client: ") + e.what();
            }
        });
    for (auto& t : clients) t.join();
    return answers;
}

// Chats answered under exhaustion, by kind. A stream whose memory ran out
// after it began can only be cut short; no answer holds an exception's text.
struct Answers {
    int streams = 0, refused = 0, cut = 0;
};

Answers tally(const std::vector<std::string>& answers, const BackgroundProcess& server) {
    Answers n;
    for (const auto& a : answers) {
        EXPECT_EQ(a.find("EXCEPTION"), std::string::npos) << a.substr(0, 300);
        if (is_stream(a)) ++n.streams;
        else if (is_refusal(a)) ++n.refused;
        else if (a.empty() || a.starts_with("HTTP/1.1 200 OK\r\n")) ++n.cut;
        else ADD_FAILURE() << "an answer of another kind: " << a.substr(0, 400) << "\nserver: " << server.err();
    }
    return n;
}

// The stack limit the servers below start with: the size of the stacks of
// their threads that take the default (generations), which is what the
// chats below spend the room on.
constexpr std::uint64_t kDefaultStack = 8ull << 20;

RunOptions default_stacks() {
    RunOptions options;
    options.stack_limit = kDefaultStack;
    return options;
}

// Why a server's address space is not capped here, or null.
const char* cannot_cap_a_server() {
    if (!kAddressSpaceCanBeCapped) return "the address space cannot be capped under the address sanitizer";
#if defined(VELMOR_GPU_BUILD)
    // The emulated device keeps its memory in the process, so the cap would
    // measure the emulation's allocations rather than the connection code.
    return "the emulated device shares the process's address space";
#endif
    return nullptr;
}

// A chat body of about `bytes` bytes whose one message has `role` and a
// content of `unit` repeated (`unit` already escaped for JSON).
std::string one_message_of(const std::string& role, const std::string& unit, std::size_t bytes) {
    std::string body = R"({"messages":[{"role":")" + role + R"(","content":")";
    while (body.size() + unit.size() + 32 < bytes) body += unit;
    return body + R"("}],"max_tokens":5})";
}

// Chat bodies of 2 MiB that prepare differently: the reader's many objects
// and long strings, the template's many turns, the tokenizer's long words,
// scripts and digits.
std::vector<std::string> mixed_large_chats() {
    constexpr std::size_t kBytes = 2 << 20;
    std::string turns = R"({"messages":[)";
    for (int i = 0; turns.size() + 96 < kBytes; ++i)
        turns += std::string(i ? "," : "") + R"({"role":")" + (i % 2 ? "assistant" : "user") +
                 R"(","content":"turn )" + std::to_string(i) + R"( says something short"})";
    turns += R"(],"max_tokens":5})";
    return {many_messages(kBytes),
            one_word_body(kBytes),
            R"({"messages":[{"role":")" + std::string(kBytes - 64, 'r') + R"(","content":"hi"}]})",
            one_message_of("user", "\u4e00\u4e01\u4e03\u4e07 \u4e08\u4e09", kBytes),
            one_message_of("user", "1234567890 ", kBytes),
            std::move(turns),
            one_message_of("user", "\u00e9t\u00e9 ", kBytes),
            one_message_of("system", "You are helpful and brief. ", kBytes)};
}

}  // namespace

// Memory running out under many simultaneous chats: each client gets its
// stream or a 503, never an exception text, and the server keeps serving.
// The server is put in service (every kind of thread has run), and its
// address space capped at what it holds then and kRoom more. The room goes
// in turn: to the preparation of chats of 2 MiB of short messages (some
// 30 MiB each at the peak, each on a lane of its own, whose memory the lane
// keeps), then to chats whose clients never read, which hold a stream slot
// and a generation thread (a stack of kDefaultStack) until chats are
// refused; then 150 other clients come.
TEST(ServerLimits, ExhaustedAddressSpaceKeepsServing) {
    if (const char* why = cannot_cap_a_server()) GTEST_SKIP() << why;
    ServedMarkovModel started(endless_model(1 << 16), "m.gguf", default_stacks());
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(http_get(port, "/health").body, "ok");
    for (const auto& a : chats_at_once(port, std::vector<std::string>(4, request(20)))) ASSERT_TRUE(is_stream(a)) << a;
    constexpr std::uint64_t kRoom = 64ull << 20;
    const std::uint64_t at_start = status_bytes(server.pid(), "VmSize");
    ASSERT_GT(at_start, 0u);
    ASSERT_TRUE(cap_address_space(server.pid(), at_start + kRoom));

    // Eight preparations of some 30 MiB each, on as many lanes as the
    // machine has: the room cannot hold them all at once, so memory runs out
    // while chats are prepared (refused with 503, or cut where it ran out
    // after the stream began). They do not always overlap, as a lane's memory
    // goes back once its chat is prepared: up to three rounds.
    constexpr int kLarge = 8, kMostLargeRounds = 3;
    Answers large;
    for (int round = 0; round < kMostLargeRounds && large.refused + large.cut == 0; ++round)
        large = tally(chats_at_once(port, std::vector<std::string>(kLarge, many_messages(2 << 20))), server);
    EXPECT_GT(large.refused + large.cut, 0) << "the room was not used up: " << large.streams << " streamed";
    ASSERT_EQ(server.wait_exit(0), -1) << "the server ended while chats were prepared: " << server.err();

    // Each holder's answer would fill far more than its connection's socket
    // buffers hold: its stream and its generation wait for it, holding their
    // threads. 200 holders would take some 1.6 GiB of stacks alone.
    constexpr int kRefusedHolders = 8, kMostHolders = 200;
    const std::string hold = chat_post(request(60000));
    std::vector<std::unique_ptr<RawConnection>> holders;
    int held = 0, refused_holders = 0;
    while (refused_holders < kRefusedHolders && static_cast<int>(holders.size()) < kMostHolders) {
        std::unique_ptr<RawConnection> connection;
        try {
            connection = std::make_unique<RawConnection>(port, 4096);
        } catch (const std::exception&) {
            break;  // the server has gone (see below)
        }
        auto& holder = holders.emplace_back(std::move(connection));
        holder->send(hold);
        const std::string head = holder->receive_through("\r\n\r\n", 20s);
        EXPECT_EQ(head.find("EXCEPTION"), std::string::npos) << head;
        if (head.starts_with("HTTP/1.1 200 OK\r\n")) ++held;
        else if (is_refusal(head)) ++refused_holders;
        else if (!head.empty()) ADD_FAILURE() << "a holder's answer of another kind: " << head.substr(0, 400);
        if (server.wait_exit(0) != -1) break;
    }
    ASSERT_EQ(server.wait_exit(0), -1) << "the server ended while chats took its room: " << server.err();
    EXPECT_EQ(refused_holders, kRefusedHolders) << "the address space was not used up: " << held << " chats held";

    const Answers others = tally(chats_at_once(port, std::vector<std::string>(150, request(100))), server);
    std::printf("capped at %llu MiB, %llu over the start: of %d large chats %d refused and %d cut; %d chats held and %d "
                "refused; then %d streams, %d refused with 503, %d cut short\n",
                static_cast<unsigned long long>((at_start + kRoom) >> 20),
                static_cast<unsigned long long>(kRoom >> 20), kLarge, large.refused, large.cut, held, refused_holders, others.streams,
                others.refused, others.cut);
    EXPECT_EQ(server.wait_exit(100), -1) << server.err();  // still running
    EXPECT_TRUE(health_answers(port));

    // Once the holders leave, their threads and memory serve chats again:
    // their streams learn of it at their next write, and their generations
    // at their next token after that. Asked again for up to a minute, so
    // that a loaded machine has time for it. A quick answer needs memory of
    // its thread's arena, which may have no address space left (jemalloc
    // keeps each arena's own) until the threads that held it have ended:
    // it is refused meanwhile, and answered once they have.
    for (auto& holder : holders) holder->reset();
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] {
            answer = http_raw(port, closing_chat(request(5)), 20s);
            return is_stream(answer) || (std::this_thread::sleep_for(100ms), false);
        },
        60s))
        << answer.substr(0, 400) << "\nserver: " << server.err();
    EXPECT_TRUE(eventually(
        [&] { return http_get(port, "/health").body == "ok" || (std::this_thread::sleep_for(100ms), false); }, 60s));
    EXPECT_EQ(server.wait_exit(100), -1) << server.err();
}

// Started with its address space capped near what it needs, the server
// serves (its /health answers 200 within 10 s of its listening line), or
// stops with its fatal line and status 101; it never aborts (134) or
// crashes (139), nor says it listens with no room left to answer, whichever
// part of its start-up finds the room used up: the allocator's arenas, a
// thread's stack, a lane's arena, the room it keeps for its first answers.
//
// The caps follow what a start holds on this machine. An uncapped start
// holds `need` once it listens (the least of three), of which a stack for
// each parallel worker (one fewer than the processors it may use), and a
// capped start leaves out the workers that do not fit: without any it
// holds `bare`. Two caps lie far below that, 32 and 40 MiB under `bare`
// (the preparation lanes' stacks and the room kept to answer alone take
// more), where a start must stop, yet far above what the program needs to
// be loaded at all; the others step evenly from 20 MiB under `bare` to
// 6 MiB over `need`, through the starts that must stop, those that drop
// workers, and those that start whole.
TEST(ServerLimits, StartsUnderATightCapOrStopsWithItsFatalLine) {
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under the address sanitizer";
    TempDir dir;
    const std::string path = (dir / "m.gguf").string();
    write_markov_model(path, endless_model(4096));
    const RunOptions options = default_stacks();
    std::uint64_t need = UINT64_MAX;
    for (int i = 0; i < 3; ++i) {
        ServerProcess server({path}, options);
        ASSERT_TRUE(server.listening()) << server.process().err();
        need = std::min(need, status_bytes(server.pid(), "VmSize"));
    }
    const std::size_t workers = usable_processors() - 1;
    constexpr std::uint64_t kMiB = 1ull << 20;
    // A worker's stack is the stack limit and a guard page.
    const std::uint64_t bare = need - workers * (kDefaultStack + 4096);
    ASSERT_GT(bare, 100 * kMiB) << "need " << need << ", " << workers << " workers";

    constexpr int kStarts = 30, kFarBelow = 2, kAtOnce = 5;
    const std::uint64_t first = bare - 20 * kMiB, last = need + 6 * kMiB;
    struct Start {
        std::uint64_t cap = 0;
        bool served = false;
        int status = -1;
        std::string err;
    };
    std::vector<Start> starts(kStarts);
    starts[0].cap = bare - 40 * kMiB;
    starts[1].cap = bare - 32 * kMiB;
    for (int i = kFarBelow; i < kStarts; ++i)
        starts[i].cap = first + (last - first) * static_cast<std::uint64_t>(i - kFarBelow) / (kStarts - kFarBelow - 1);
    const auto start = [&](Start& s) {
        RunOptions capped = options;
        capped.address_space_limit = s.cap;
        ServerProcess server({path}, capped);
        BackgroundProcess& process = server.process();
        // Served: /health says 200 soon after the listening line, and the
        // server is still there after it.
        if (server.listening() && health_ok_within(server.port(), 10s) && process.wait_exit(200) == -1) {
            s.served = true;
            return;
        }
        s.status = process.wait_exit(30000);
        s.err = process.err();
    };
    for (int from = 0; from < kStarts; from += kAtOnce) {
        std::vector<std::thread> batch;
        for (int i = from; i < std::min(from + kAtOnce, kStarts); ++i) batch.emplace_back(start, std::ref(starts[i]));
        for (auto& t : batch) t.join();
    }
    int served = 0, stopped = 0;
    for (int i = 0; i < kStarts; ++i) {
        const Start& s = starts[i];
        if (i < kFarBelow) {
            EXPECT_FALSE(s.served) << "capped at " << s.cap << " bytes, far below what a start needs";
        }
        if (s.served) {
            ++served;
            continue;
        }
        ++stopped;
        const auto fatal_line = s.err.find("velmor: fatal: ");
        EXPECT_EQ(s.status, 101) << "capped at " << s.cap << " bytes:\n" << s.err;
        EXPECT_NE(fatal_line, std::string::npos) << "capped at " << s.cap << " bytes:\n" << s.err;
        if (fatal_line != std::string::npos)
            std::printf("capped at %.2f MiB: %s", static_cast<double>(s.cap) / kMiB,
                        s.err.substr(fatal_line, s.err.find('\n', fatal_line) + 1 - fatal_line).c_str());
    }
    std::printf("%d of %d starts served, %d stopped; an uncapped start holds %.1f MiB, %.1f MiB without its %zu "
                "parallel workers\n",
                served, kStarts, stopped, static_cast<double>(need) / kMiB, static_cast<double>(bare) / kMiB, workers);
    EXPECT_GT(served, 0);
}

// Once a shortage has passed, chats are served again: what chats took while
// they were prepared goes back to the system with its address space, where
// any thread can have it, not only the thread that took it. The server's
// first chats (none before them: one would hide much of the fault) are
// three rounds of eight chats of 2 MiB, of mixed shapes, under a cap of
// what the started server holds and kRoom more; they use the room up and
// stream, are refused or are cut short. Then a small chat streams within
// kRecovery, and the small chats after it too. The server needs a second or
// so; the allocator's background thread returns the rest of its free pages
// after some ten seconds. A server that kept the address space refused
// every small chat for minutes.
TEST(ServerLimits, ChatsAreServedAgainOnceAShortageHasPassed) {
    if (const char* why = cannot_cap_a_server()) GTEST_SKIP() << why;
    ServedMarkovModel started(endless_model(1 << 16), "m.gguf", default_stacks());
    BackgroundProcess& server = started.process();
    ASSERT_TRUE(started.listening()) << server.err();
    const int port = started.port();
    ASSERT_EQ(http_get(port, "/health").body, "ok");
    constexpr std::uint64_t kRoom = 64ull << 20;
    const std::uint64_t at_start = status_bytes(server.pid(), "VmSize");
    ASSERT_GT(at_start, 0u);
    ASSERT_TRUE(cap_address_space(server.pid(), at_start + kRoom));

    const std::vector<std::string> shapes = mixed_large_chats();
    Answers large;
    for (std::size_t round = 0; round < 3; ++round) {
        std::vector<std::string> bodies;
        for (std::size_t i = 0; i < 8; ++i) bodies.push_back(shapes[(round * 8 + i) % shapes.size()]);
        const Answers a = tally(chats_at_once(port, bodies), server);
        large.streams += a.streams;
        large.refused += a.refused;
        large.cut += a.cut;
    }
    ASSERT_EQ(server.wait_exit(0), -1) << "the server ended while chats were prepared: " << server.err();
    EXPECT_GT(large.refused + large.cut, 0) << "the room was not used up: " << large.streams << " streamed";

    constexpr auto kRecovery = 60s;
    const auto load_end = std::chrono::steady_clock::now();
    std::string answer;
    const bool recovered = eventually(
        [&] {
            answer = http_raw(port, closing_chat(request(1)), 20s);
            return is_stream(answer) || (std::this_thread::sleep_for(500ms), false);
        },
        kRecovery);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - load_end;
    std::printf("under a cap of %llu MiB, 24 chats of 2 MiB: %d streamed, %d refused, %d cut short; the first "
                "small chat after them streamed %.1f s on\n",
                static_cast<unsigned long long>((at_start + kRoom) >> 20), large.streams, large.refused, large.cut,
                took.count());
    ASSERT_TRUE(recovered) << "no small chat streamed within " << kRecovery.count() << " s; the last got "
                           << answer.substr(0, 200) << "\nserver: " << server.err();
    for (int i = 0; i < 3; ++i) {
        answer = http_raw(port, closing_chat(request(1)), 20s);
        EXPECT_TRUE(is_stream(answer)) << answer.substr(0, 200);
    }
    EXPECT_EQ(server.wait_exit(0), -1) << server.err();
}
