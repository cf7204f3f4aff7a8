#include "core/parallel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace velmor;

namespace {
long threads_now() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}
}  // namespace

// After the start every worker exists: this thread plus pool_threads() - 1.
TEST(ParallelPool, StartBringsEveryWorkerIn) {
    start_pool_threads(5000);
    EXPECT_GE(threads_now(), static_cast<long>(pool_threads()));
}
