// The preparation lanes of the velmor binary, end to end: chats whose
// clients have gone are skipped, chats that wait too long are refused, and
// the lanes' stacks hold the deepest chat templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/proc_stat.h"
#include "support/process.h"
#include "support/tcp_queues.h"
#include "chat_posts.h"
#include "served_model.h"
#include "text/jinja/hostile_templates.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

constexpr int kLargeLanes = 4;

// A chat of the model below prepared: its prompt refused as past the context.
bool prepared(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 200") && answer.find("exceeds the context length") != std::string::npos;
}

// A template that renders three million tokens before the conversation
// makes every chat take a lane for a while (about 0.2 s on a quiet
// machine); its prompt is then refused as past the context, and the server
// logs that once for each chat it prepared.
class LanesServer : public ServedMarkovModel {
public:
    LanesServer() : ServedMarkovModel(long_prompt_model(4096, 3'000'000), "lanes.gguf") {}
    std::size_t chats_prepared() { return count(process().err(), "velmor: generate panicked: "); }
    // The processor seconds of one chat sent alone, prepared.
    double cost_alone(const std::string& chat) {
        const double before = cpu_seconds(process().pid());
        RawConnection client(port());
        client.send(chat);
        EXPECT_TRUE(prepared(client.receive_answer("", 120s * kChildTimeScale)));
        return cpu_seconds(process().pid()) - before;
    }
};

// Clients that keep the large lanes busy: each sends a chat, reads its
// answer and sends the next, so that the lanes always have chats queued
// behind the ones they prepare, whatever the machine's pace. A chat that
// waits past its two seconds is refused with 503; its client sends the next.
class BusyLanes {
public:
    BusyLanes(int port, std::string chat, int clients) : port_(port), chat_(std::move(chat)), clients_(clients) {
        for (auto& c : clients_) threads_.emplace_back([this, &c] { keep_busy(c); });
    }
    ~BusyLanes() { finish(); }

    int answers() const { return answers_; }

    // The clients send no more and leave, half-closing: a chat on a lane is
    // prepared and its answer read as far as it is written, one waiting is
    // skipped when a lane takes it. Returns once every answer has come.
    struct Tally {
        int prepared = 0, refused = 0;
        std::string other;  // an answer of another kind
    };
    Tally finish() {
        leaving_ = true;
        for (auto& c : clients_) {
            std::lock_guard lock(c.mutex);
            if (c.connection && c.sent) c.connection->half_close();
        }
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        std::lock_guard lock(tally_mutex_);
        return tally_;
    }

private:
    struct Client {
        std::mutex mutex;
        std::unique_ptr<RawConnection> connection;
        bool sent = false;
    };

    void keep_busy(Client& c) {
        while (!leaving_) {
            try {
                auto connection = std::make_unique<RawConnection>(port_);
                RawConnection& client = *connection;
                {
                    std::lock_guard lock(c.mutex);
                    c.connection = std::move(connection);
                    c.sent = false;
                }
                client.send(chat_);
                {
                    std::lock_guard lock(c.mutex);
                    c.sent = true;
                    if (leaving_) client.half_close();
                }
                const std::string answer = client.receive_answer("", 120s * kChildTimeScale);
                {
                    std::lock_guard lock(c.mutex);
                    c.connection.reset();
                }
                tally(answer);
            } catch (const std::exception& e) {
                tally(std::string("client: ") + e.what());
                return;
            }
        }
    }

    void tally(const std::string& answer) {
        {
            std::lock_guard lock(tally_mutex_);
            // A chat whose client half-closed while it was on a lane has its
            // stream cut short after the head: it was prepared all the same.
            if (answer.starts_with("HTTP/1.1 200")) ++tally_.prepared;
            else if (answer.starts_with("HTTP/1.1 503")) ++tally_.refused;
            else tally_.other = answer.substr(0, 200);
        }
        ++answers_;
    }

    const int port_;
    const std::string chat_;
    std::vector<Client> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> leaving_{false};
    std::atomic<int> answers_{0};
    std::mutex tally_mutex_;
    Tally tally_;
};

// Waits until the server has read every byte `client` sent: its side of
// the connection holds none unread, and the client's none unacknowledged.
// False when that does not come, or when the kernel cannot be asked.
bool body_read(int server_port, const RawConnection& client) {
    bool unknown = false;
    const bool read = eventually(
        [&] {
            const auto server_side = loopback_tcp_queues(server_port, client.local_port());
            const auto client_side = loopback_tcp_queues(client.local_port(), server_port);
            if (!server_side || !client_side) return unknown = true;
            // No server side: the server has closed the connection.
            if (!*server_side) return true;
            return (*server_side)->unread == 0 && *client_side && (*client_side)->unacknowledged == 0;
        },
        60s);
    return read && !unknown;
}

}  // namespace

// A chat whose client left while it waited for a lane is not prepared: the
// lane that takes it finds the client gone and takes the next chat, whether
// the client reset its connection or only half-closed it (sent its FIN and
// reads on: it is answered 503). Twelve clients keep the server's four large
// lanes busy with chats of 70 KiB, up to eight of them waiting; beside
// them, sixteen clients send chats of 256 KiB, each leaving as soon as its
// own body has gone: those that half-close at once, those that reset once
// the server has read the body (a reset would take unread bytes with it).
// The lanes take each departed chat behind busy chats queued before it, and
// within its two seconds' wait unless the machine is very slow (it is then
// refused, not prepared either). Once every one of them has left, the busy
// clients leave too (half-closing): the lanes finish the chats they hold and
// skip those waiting. The server logs the context's error for the busy chats
// alone, and its processor time from then on is held to what the four chats
// on the lanes take and a quarter of what preparing the sixteen would (each
// measured alone first, so that a slower machine has a bound as much larger).
TEST(ServerLimits, ChatsWhoseClientsLeftBeforeALaneTookThemAreNotPrepared) {
    const struct {
        const char* what;
        bool reset;  // or half-closed
    } cases[] = {{"reset", true}, {"half-closed", false}};
    constexpr int kLeaving = 16, kBusyClients = 12;
    // Whether the server has read a leaver's body is asked of the kernel's
    // socket diagnostics, which a host may lack.
    if (const auto asked = loopback_tcp_queues(1, 1); !asked)
        GTEST_SKIP() << "the kernel's socket diagnostics cannot be asked (" << asked.error()
                     << "), so whether the server read the leavers' bodies cannot be told";
    for (const auto& c : cases) {
        LanesServer served;
        ASSERT_TRUE(served.listening()) << c.what << ": " << served.process().err();
        const int port = served.port(), pid = served.process().pid();
        const std::string busy_chat = chat_post(one_word_body(70 * 1024)),
                          leaving_chat = chat_post(one_word_body(256 * 1024));
        const double leaving_cost = served.cost_alone(leaving_chat), busy_cost = served.cost_alone(busy_chat);
        const std::size_t prepared_before = served.chats_prepared();

        BusyLanes busy(port, busy_chat, kBusyClients);
        // Every busy client has had a turn: the lanes' queue is full.
        ASSERT_TRUE(eventually([&] { return busy.answers() >= kBusyClients; }, 120s * kChildTimeScale)) << c.what;
        std::vector<std::unique_ptr<RawConnection>> leavers;
        for (int i = 0; i < kLeaving; ++i) leavers.push_back(std::make_unique<RawConnection>(port));
        std::vector<std::thread> leaving;
        std::atomic<int> unread{0};
        for (auto& l : leavers)
            leaving.emplace_back([&, client = l.get()] {
                client->send(leaving_chat);
                if (!c.reset) return client->half_close();
                if (!body_read(port, *client)) ++unread;
                client->reset();
            });
        for (auto& t : leaving) t.join();
        EXPECT_EQ(unread, 0) << c.what << ": the server left bodies unread";
        const double from = cpu_seconds(pid);
        const BusyLanes::Tally tally = busy.finish();
        EXPECT_TRUE(tally.other.empty()) << c.what << ": a busy chat's answer: " << tally.other;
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
        const double after = cpu_seconds(pid) - from;
        const std::size_t leavers_prepared = served.chats_prepared() - prepared_before - tally.prepared;
        std::printf("%s: processor seconds for one chat alone: %.2f of 256 KiB, %.2f of 70 KiB; busy chats %d "
                    "prepared, %d refused; processor seconds once all had left %.2f; chats of departed clients "
                    "prepared: %zu\n",
                    c.what, leaving_cost, busy_cost, tally.prepared, tally.refused, after, leavers_prepared);
        EXPECT_EQ(leavers_prepared, 0u) << c.what;
        EXPECT_LT(after, kLargeLanes * busy_cost + kLeaving * leaving_cost / 4) << c.what;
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
    LanesServer served;
    ASSERT_TRUE(served.listening()) << served.process().err();
    const int port = served.port();
    const std::string chat = chat_post(one_word_body(70 * 1024));
    const double cost = served.cost_alone(chat);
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

// A model file's chat template is parsed and rendered on a lane for every
// chat: a template as deep as the template engine accepts, in each way the
// engine recurses, is answered (rendered, or moved past to the built-in
// format when the render ends with the engine's error) and the server lives
// on. The lanes' stacks hold the deepest of them; smaller stacks overflow,
// and the server ends with SIGSEGV. Five servers run at a time.
TEST(ServerLimits, ChatTemplatesAsDeepAsTheEngineAcceptsAreAnswered) {
    const std::vector<jinja::test::HostileTemplate> templates = jinja::test::hostile_templates();
    struct Served {
        int status = 0;
        std::string health, exit;
    };
    std::vector<Served> served(templates.size());
    const auto serve = [&](std::size_t i) {
        MarkovModelSpec model = endless_model(4096);
        model.chat_template = templates[i].source;
        ServedMarkovModel server(model, "deep.gguf");
        if (!server.listening()) {
            served[i].exit = server.process().err();
            return;
        }
        try {
            served[i].status = http_post_json(server.port(), "/v1/chat/completions",
                                              R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":3})")
                                   .status;
            served[i].health = http_get(server.port(), "/health").body;
        } catch (const std::exception&) {
            // nothing listens any more: the server has gone
        }
        const int status = server.process().wait_exit(0);
        if (status != -1) served[i].exit = "ended with status " + std::to_string(status) + ": " + server.process().err();
    };
    constexpr std::size_t kAtOnce = 5;
    for (std::size_t first = 0; first < templates.size(); first += kAtOnce) {
        std::vector<std::thread> batch;
        for (std::size_t i = first; i < std::min(first + kAtOnce, templates.size()); ++i) batch.emplace_back(serve, i);
        for (auto& t : batch) t.join();
    }
    for (std::size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(templates[i].name);
        EXPECT_EQ(served[i].status, 200);
        EXPECT_EQ(served[i].health, "ok");
        EXPECT_EQ(served[i].exit, "");
    }
}
