// A run that finds memory gone as it starts ends with its fatal line and
// status 101, never with an abort: the line is written without memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/model_builder.h"
#include "support/process.h"
#include "support/server_process.h"

using namespace velmor;
using namespace velmor::test;

namespace {

// A run's end as the user sees it: its status and the fatal line on
// standard error, whole.
void expect_fatal_end(int status, const std::string& err, const std::string& what) {
    EXPECT_EQ(status, 101) << what << ":\n" << err;
    const auto at = err.find("velmor: fatal: ");
    ASSERT_NE(at, std::string::npos) << what << ":\n" << err;
    EXPECT_NE(err.find('\n', at), std::string::npos) << what << ": the fatal line is cut:\n" << err;
}

#if defined(VELMOR_RUNNING_OUT)
// The velmor program with its `thread`-th thread start failing, and every
// allocation failing from then on.
RunOptions running_out_at_thread(int thread) {
    RunOptions options;
    options.env["LD_PRELOAD"] = VELMOR_RUNNING_OUT;
    options.env["RUNNING_OUT_AT_THREAD"] = std::to_string(thread);
    return options;
}
#endif

}  // namespace

// Memory runs out at the start of a server or of a one-shot chat, as one of
// its threads fails to start (the allocator's, the warm-up, the parallel
// workers, the preparation lanes, the connection loop...). Every start that
// must stop writes its fatal line; one whose failing thread would come after
// it listens (more processors, more threads) serves instead.
TEST(RunningOut, AStartThatFindsMemoryGoneEndsWithItsFatalLine) {
#if !defined(VELMOR_RUNNING_OUT)
    GTEST_SKIP() << "the sanitizers' allocator cannot be replaced";
#else
    TempDir dir;
    const std::string model = (dir / "m.gguf").string();
    TinyModelSpec spec;
    spec.context_length = 4096;
    write_tiny_model(model, spec);

    int stopped = 0;
    for (const int thread : {1, 2, 3, 5, 8, 12, 16, 18}) {
        const std::string what = "server, thread start " + std::to_string(thread) + " fails";
        ServerProcess server({model}, running_out_at_thread(thread));
        if (server.listening()) continue;
        ++stopped;
        const int status = server.process().wait_exit(30000);
        expect_fatal_end(status, server.process().err(), what);
    }
    EXPECT_GT(stopped, 0) << "no server start found its memory gone";

    for (const int thread : {1, 2, 3, 4}) {
        const std::string what = "one-shot chat, thread start " + std::to_string(thread) + " fails";
        const RunResult r = run_velmor({model, "hi", "5"}, running_out_at_thread(thread));
        if (r.status == 0) continue;  // every thread it needed had started
        ++stopped;
        expect_fatal_end(r.status, r.err, what);
    }
#endif
}
