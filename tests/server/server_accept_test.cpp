// The velmor binary's accept loop, end to end, when the system has no file
// left for another connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/proc_stat.h"
#include "support/process.h"
#include "served_model.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// The lowest file descriptor number the process `pid` has free: with its
// open-file limit there, it can open no file at all.
rlim_t lowest_free_descriptor(int pid) {
    std::set<rlim_t> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoull(entry.path().filename().string()));
    rlim_t free = 0;
    while (open.contains(free)) ++free;
    return free;
}

}  // namespace

// A server with no file left for a connection leaves the connection waiting
// in the listener's backlog and tries again a little later: it neither ends
// (as on an error of the listener itself) nor spins on the failing accept,
// and once files are there again it takes the waiting connections and
// answers them. The files run out when the test lowers the running server's
// open-file limit to the lowest descriptor it has free; once the model's
// warm-up is done the server opens no file of its own.
TEST(ServerConnections, NoFileLeftForAConnectionIsWaitedOut) {
    ServedMarkovModel served(endless_model(4096), "m.gguf");
    BackgroundProcess& server = served.process();
    ASSERT_TRUE(served.listening()) << server.err();
    ASSERT_TRUE(server.wait_for_err("velmor: mmap warmup complete")) << server.err();
    const int pid = server.pid(), port = served.port();
    rlimit files{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &files), 0);
    const rlimit none_left{lowest_free_descriptor(pid), files.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none_left, nullptr), 0);

    std::vector<std::unique_ptr<RawConnection>> waiting;
    try {
        for (int i = 0; i < 4; ++i) {
            waiting.push_back(std::make_unique<RawConnection>(port));
            waiting.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        }
    } catch (const std::exception& e) {
        FAIL() << "nothing listens (" << e.what() << "), the server ended with " << server.wait_exit(10000) << ": "
               << server.err();
    }
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(3s);
    const double busy = cpu_seconds(pid) - before;
    std::printf("processor seconds in three seconds without a file for a connection: %.3f\n", busy);
    ASSERT_EQ(server.wait_exit(0), -1) << "the server ended: " << server.err();
    // Waiting 10 ms between tries, the loop makes some 300 tries in these
    // three seconds, a few system calls each: some milliseconds of processor
    // time, and the idle server's other threads a few more. A loop that tries
    // again at once keeps a processor busy, up to three seconds' worth. The
    // bound is many times what the waiting loop takes, and catches a loop
    // that spins as long as it gets a sixth of a processor on a loaded machine.
    EXPECT_LT(busy, 0.5);
    // No connection was taken meanwhile: none of them has an answer.
    for (auto& client : waiting) ASSERT_EQ(client->receive(4096, 0ms), "") << "a connection was accepted";

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &files, nullptr), 0);
    for (auto& client : waiting) {
        const HttpResponse r = parse_http_response(client->receive_answer("", 30s));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
    }
    EXPECT_EQ(http_get(port, "/health").body, "ok");
    EXPECT_EQ(server.wait_exit(0), -1) << server.err();
}
