#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"
#include "llm/kv_cache.h"

using namespace velmor;

namespace {
// Lowers the process-wide budget for one test.
class ScopedBudget {
public:
    explicit ScopedBudget(std::uint64_t bytes) : saved_(kv_cache_budget()) { set_kv_cache_budget(bytes); }
    ~ScopedBudget() { set_kv_cache_budget(saved_); }

private:
    std::uint64_t saved_;
};
}  // namespace

TEST(KvCache, AppendsWholePositionsPerLayer) {
    KvCache c(2);
    const std::vector<float> k{1, 2}, v{3, 4};
    c.append(1, k, v);
    c.append(1, v, k);
    EXPECT_EQ(c.layers[1].k, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(c.layers[1].v, (std::vector<float>{3, 4, 1, 2}));
    EXPECT_EQ(c.positions(1, 2), 2u);
    EXPECT_EQ(c.positions(0, 2), 0u);
    EXPECT_THROW(c.append(2, k, v), FatalStop);
}

TEST(KvCache, GrowingPastTheBudgetIsAFatalStopAndReleasedMemoryReturns) {
    ScopedBudget budget(1 << 20);
    const std::vector<float> row(1024, 0.5f);  // 4 KiB a position per list
    {
        KvCache c(1);
        try {
            for (int i = 0; i < 1000; ++i) c.append(0, row, row);
            FAIL() << "the budget held 8 MiB of cache";
        } catch (const FatalStop& e) {
            EXPECT_EQ(std::string(e.what()), "KV cache exceeds the memory limit of 1048576 bytes");
        }
    }
    // Everything the first cache drew is back: a second one grows as far, and
    // copies and moves neither leak nor double the charge.
    KvCache a(1);
    for (int i = 0; i < 64; ++i) a.append(0, row, row);  // 512 KiB of the 1 MiB
    KvCache moved = std::move(a);
    {
        KvCache other(1);
        other.append(0, row, row);                     // 8 KiB more
        EXPECT_THROW(KvCache copy(moved), FatalStop);  // a copy would need another 512 KiB
    }
    moved = KvCache(1);
    KvCache b(1);
    for (int i = 0; i < 64; ++i) b.append(0, row, row);
    KvCache copy(b);
    EXPECT_EQ(copy.layers[0].k.size(), b.layers[0].k.size());
}
