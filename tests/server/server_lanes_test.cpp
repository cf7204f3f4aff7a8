// The preparation lanes of the velmor binary, end to end: chats whose
// clients have gone are skipped, chats that wait too long are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/proc_stat.h"
#include "support/process.h"
#include "served_model.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// A chat body of `size` bytes (at least 60): one user message of one word of
// letters, a single piece for the tokenizer to build up, pair by pair.
std::string one_word_body(std::size_t size) {
    const std::string lead = R"({"messages":[{"role":"user","content":")", tail = "\"}]}";
    return lead + std::string(size - lead.size() - tail.size(), 'x') + tail;
}

}  // namespace

// A chat whose client left while it waited for a lane is not prepared: the
// lane that takes it finds the client gone and takes the next chat, whether
// the client reset its connection or only half-closed it (sent its FIN and
// reads on: it is answered 503). A template that renders three million
// tokens before the conversation makes every chat take a lane for a while
// (about 0.2 s on a quiet machine); its prompt is then refused as past the
// context, and the server logs that once for each chat it prepared. The
// server's four large lanes are kept busy for about a second by chats of
// 2 MiB, queued in turn (as many rounds of four as a round takes at the
// moment's pace); behind them, sixteen clients send chats of 256 KiB and
// leave: those that half-close at once, those that reset once their bodies
// are read (0.3 s on). The lanes would take the departed chats within their
// two seconds' wait and prepare each. The server logs the context's error
// for the busy chats alone, and its processor time from the last of the busy
// chats' answers on is held to a quarter of what preparing the sixteen takes
// (measured on one alone first, so that a slower machine has a bound as much
// larger).
TEST(ServerLimits, ChatsWhoseClientsLeftBeforeALaneTookThemAreNotPrepared) {
    const struct {
        const char* what;
        bool reset;  // or half-closed
    } cases[] = {{"reset", true}, {"half-closed", false}};
    constexpr int kLargeLanes = 4, kLeaving = 16;
    for (const auto& c : cases) {
        ServedMarkovModel served(long_prompt_model(4096, 3'000'000), "lanes.gguf");
        ASSERT_TRUE(served.listening()) << c.what << ": " << served.process().err();
        const int port = served.port(), pid = served.process().pid();
        const std::string holding = chat_post(one_word_body(2 * 1024 * 1024)),
                          leaving = chat_post(one_word_body(256 * 1024));
        const auto answered = [](const std::string& answer) {
            return answer.starts_with("HTTP/1.1 200") && answer.find("exceeds the context length") != std::string::npos;
        };
        const auto send_all = [&](const std::string& chat, int n) {
            std::vector<std::unique_ptr<RawConnection>> clients;
            for (int i = 0; i < n; ++i) {
                clients.push_back(std::make_unique<RawConnection>(port));
                clients.back()->send(chat);
            }
            return clients;
        };
        const double before = cpu_seconds(pid);
        for (auto& client : send_all(leaving, 1))
            EXPECT_TRUE(answered(client->receive_answer("", 120s * kChildTimeScale))) << c.what;
        const double leaving_cost = cpu_seconds(pid) - before;
        // How long a round of busy chats, one a lane, keeps the lanes at this
        // moment's pace: the machine's load changes it several times over.
        const auto round_start = std::chrono::steady_clock::now();
        for (auto& client : send_all(holding, kLargeLanes))
            EXPECT_TRUE(answered(client->receive_answer("", 120s * kChildTimeScale))) << c.what;
        const std::chrono::duration<double> round = std::chrono::steady_clock::now() - round_start;
        const int rounds = std::clamp(static_cast<int>(std::lround(1.0 / round.count())), 1, 8);
        // The standard error is a file: a chat's line is there before its answer.
        const auto prepared = [&] { return count(served.process().err(), "velmor: generate panicked: "); };
        const std::size_t prepared_before = prepared();
        const auto holders = send_all(holding, kLargeLanes * rounds);
        // The busy chats reach the lanes' queue before the others.
        std::this_thread::sleep_for(100ms);
        auto leavers = send_all(leaving, kLeaving);
        if (c.reset) {
            // Their bodies are read, and their chats wait for a lane, before
            // they leave: a reset would take unread bytes with it.
            std::this_thread::sleep_for(300ms);
            for (auto& l : leavers) l->reset();
        } else {
            for (auto& l : leavers) l->half_close();
        }
        // On a loaded machine the last busy chats may wait past their two
        // seconds and be refused: the lanes were busy all the while all the same.
        std::size_t holders_prepared = 0;
        for (auto& h : holders) {
            const std::string answer = h->receive_answer("", 120s * kChildTimeScale);
            holders_prepared += answered(answer);
            EXPECT_TRUE(answered(answer) || answer.starts_with("HTTP/1.1 503")) << c.what << ": " << answer.substr(0, 200);
        }
        const double from = cpu_seconds(pid);
        // A half-closed client is refused once a lane takes its chat, or once
        // its wait has passed.
        if (!c.reset) {
            int refused = 0;
            std::string other;
            for (auto& l : leavers) {
                const std::string answer = l->receive_answer("", 120s * kChildTimeScale);
                if (answer.starts_with("HTTP/1.1 503")) ++refused;
                else other = answer.substr(0, 200);
            }
            EXPECT_EQ(refused, kLeaving) << c.what << ": " << other;
        }
        // Every departed chat is taken within its two seconds' wait or refused,
        // and prepared in a fraction of a second: three seconds see all of it.
        std::this_thread::sleep_for(3s);
        const double busy = cpu_seconds(pid) - from;
        const std::size_t leavers_prepared = prepared() - prepared_before - holders_prepared;
        std::printf("%s: a round of four chats of 2 MiB took %.2f s, %d rounds queued; processor seconds for one chat "
                    "of 256 KiB alone %.2f, from the busy chats' answers on %.2f; chats of departed clients prepared: "
                    "%zu\n",
                    c.what, round.count(), rounds, leaving_cost, busy, leavers_prepared);
        EXPECT_EQ(leavers_prepared, 0u) << c.what;
        EXPECT_LT(busy, kLeaving * leaving_cost / 4) << c.what;
        EXPECT_EQ(http_get(port, "/health").body, "ok") << c.what;
    }
}

// A chat that no lane takes within its wait (two seconds) is refused with
// 503 and its connection closed, however long the chats before it keep the
// lanes. Chats of 70 KiB (past the small lanes' bodies: only the four large
// lanes take them) each take a lane for a while, as above; as many of them
// are sent at once as keep the lanes busy for two and a half times the wait
// (reckoned from the processor time of one of them alone: a faster machine is
// sent more), so the later ones are not all taken in time. Some are refused, and every other is prepared
// (its prompt refused as past the context). A wait as long as the lanes'
// work would have let every one of them be prepared.
TEST(ServerLimits, ChatsThatNoLaneTakesWithinTheirWaitAreRefused) {
    ServedMarkovModel served(long_prompt_model(4096, 3'000'000), "lanes.gguf");
    ASSERT_TRUE(served.listening()) << served.process().err();
    const int port = served.port(), pid = served.process().pid();
    const std::string chat = chat_post(one_word_body(70 * 1024));
    const auto prepared = [](const std::string& answer) {
        return answer.starts_with("HTTP/1.1 200") && answer.find("exceeds the context length") != std::string::npos;
    };
    const double before = cpu_seconds(pid);
    {
        RawConnection alone(port);
        alone.send(chat);
        ASSERT_TRUE(prepared(alone.receive_answer("", 120s * kChildTimeScale)));
    }
    const double cost = cpu_seconds(pid) - before;
    constexpr int kLargeLanes = 4;
    constexpr double kWaitSeconds = 2.0, kLanesBusyForWaits = 2.5;
    const int chats = std::clamp(static_cast<int>(std::ceil(kLanesBusyForWaits * kWaitSeconds * kLargeLanes /
                                                             std::max(cost, 0.01))),
                                 kLargeLanes, 1000);
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < chats; ++i) {
        clients.push_back(std::make_unique<RawConnection>(port));
        clients.back()->send(chat);
    }
    int answered = 0, refused = 0;
    for (auto& client : clients) {
        // Every chat is prepared or refused once its wait has passed; a wait
        // of the lanes' whole work takes them all, slowly on a loaded machine.
        HttpResponse r = parse_http_response(client->receive_answer("", 300s * kChildTimeScale));
        if (r.status == 503 && r.headers["connection"] == "close") ++refused;
        else if (r.status == 200 && r.body.find("exceeds the context length") != std::string::npos) ++answered;
        else ADD_FAILURE() << r.status << ": " << r.body.substr(0, 200);
    }
    std::printf("processor seconds for one chat alone %.2f; of %d sent at once, %d prepared and %d refused\n", cost,
                chats, answered, refused);
    EXPECT_GT(refused, 0);
    EXPECT_GE(answered, kLargeLanes);
    EXPECT_EQ(http_get(port, "/health").body, "ok");
}
