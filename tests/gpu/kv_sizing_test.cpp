// KV-cache length: the sizing arithmetic, the VELMOR_CTX cap, the report line
// and the clamp of positions at the cache length.
#include <gtest/gtest.h>

#include <optional>

#include "gpu_fixture.h"
#include "support/env_guard.h"

namespace velmor::test {
namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t GiB = 1073741824;

TEST(KvSizing, WorkedExampleOfThirtyTwoLayers) {
    // 32 layers, 8 key/value heads of 128: 262,144 bytes per position.
    const std::uint64_t per_tok = 32ull * 8 * 128 * 4 * 2;
    ASSERT_EQ(per_tok, 262144u);
    const std::uint64_t capacity = kv_capacity(10 * GiB, 500 * MiB, per_tok);
    EXPECT_EQ(capacity, 35888u);
    EXPECT_EQ(choose_max_seq(32768, std::nullopt, capacity), 32768u);
}

TEST(KvSizing, CapacityEdges) {
    // Less free memory than the output matrix plus 768 MiB: the floor of 2048.
    EXPECT_EQ(kv_capacity(500 * MiB, 100 * MiB, 262144), 2048u);
    EXPECT_EQ(kv_capacity(0, 0, 1), 2048u);
    // A per-position size of 0 divides as 1.
    EXPECT_EQ(kv_capacity(kKvReserveBytes + 5000, 0, 0), 5000u);
    // An output matrix so large that the reserve overflows: no room.
    EXPECT_EQ(kv_capacity(~0ull, ~0ull, 1), 2048u);
}

TEST(KvSizing, ChoiceOfLength) {
    const auto none = std::nullopt;
    EXPECT_EQ(choose_max_seq(1024, none, 1u << 20), 2048u);           // short model context
    EXPECT_EQ(choose_max_seq(8192, std::optional<std::uint64_t>(1000), 1u << 20), 2048u);
    EXPECT_EQ(choose_max_seq(8192, std::optional<std::uint64_t>(0), 1u << 20), 2048u);
    EXPECT_EQ(choose_max_seq(8192, std::optional<std::uint64_t>(4096), 1u << 20), 4096u);
    EXPECT_EQ(choose_max_seq(8192, none, 3000), 3000u);                 // memory bound
    EXPECT_EQ(choose_max_seq(8192, none, 2048), 2048u);
    // Positions reach the kernels as 32-bit counts: the cache stops there.
    EXPECT_EQ(choose_max_seq(1ull << 40, none, 1ull << 40), 2147483647u);
    EXPECT_EQ(choose_max_seq(1ull << 40, std::optional<std::uint64_t>(1ull << 35), 1ull << 40), 2147483647u);
    EXPECT_EQ(choose_max_seq(2147483648u, none, 2147483647u), 2147483647u);
}

TEST(KvSizing, CtxCapParsing) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> cap;
    };
    const Case cases[] = {
        {"4096", 4096},
        {"+4096", 4096},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-4096", std::nullopt},
        {" 4096", std::nullopt},
        {"4096 ", std::nullopt},
        {"4096a", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ctx_cap(c.text), c.cap) << '"' << c.text << '"';
}

TEST(KvSizing, EnvironmentCap) {
    EnvGuard unset("VELMOR_CTX", nullptr);
    EXPECT_EQ(ctx_cap_from_env(), std::nullopt);
    {
        EnvGuard e("VELMOR_CTX", "+4096");
        EXPECT_EQ(ctx_cap_from_env(), std::optional<std::uint64_t>(4096));
    }
    {
        EnvGuard e("VELMOR_CTX", "\xFF" "12");  // not valid Unicode: no cap
        EXPECT_EQ(ctx_cap_from_env(), std::nullopt);
    }
    {
        // Read as the conversation limit reads it: raised to the cache's own floor.
        EnvGuard e("VELMOR_CTX", "1000");
        EXPECT_EQ(ctx_cap_from_env(), std::optional<std::uint64_t>(2048));
    }
}

TEST(KvSizing, ReportLineFromTheStateAllocation) {
    TinyModelSpec spec;
    spec.context_length = 8192;
    const LoadedModel m = load_tiny(spec);
    EnvGuard cap("VELMOR_CTX", "+4096");
    const std::uint64_t free_before = [] {
        std::uint64_t f = 0, t = 0;
        cuda_mem_get_info(&f, &t);
        return f;
    }();
    testing::internal::CaptureStderr();
    GpuState s = gpu_alloc_forward_state(m.w, m.hp);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::uint64_t per_tok = 2ull * 16 * 4 * 2;  // 2 layers, kv_dim 2 heads x 8
    const std::uint64_t lm_head = 32ull * 48 * 4;     // F32 output matrix
    EXPECT_EQ(s.max_seq, 4096u);
    EXPECT_EQ(err, "GPU: allocating forward state... KV cache: max_seq=4096 (free " + std::to_string(free_before / MiB) +
                       " MB, lm_head " + std::to_string(lm_head / MiB) + " MB, per_tok " + std::to_string(per_tok) +
                       " B, model_ctx 8192)\ndone.\n");
}

// A device as large as asked for, whose allocations of `fail_from` bytes or
// more fail (so no such buffer is really made here).
class HugeDevice {
public:
    explicit HugeDevice(std::size_t fail_from) : bytes_(velmor_emu::device_bytes()) {
        velmor_emu::set_device_bytes(std::size_t{1} << 45);
        velmor_emu::fail_allocations_from(fail_from);
    }
    ~HugeDevice() {
        velmor_emu::clear_fault_injection();
        velmor_emu::set_device_bytes(bytes_);
    }

private:
    std::size_t bytes_;
};

// A cache layer of 2^31 values or more is what the kernels address in 64
// bits: the state asks the device for it instead of refusing the load. Past
// 2^31 - 1 positions the length is capped, since a position is a 32-bit count.
TEST(KvSizing, LongCachesAreAskedForAndCappedAtKernelPositions) {
    EnvGuard unset("VELMOR_CTX", nullptr);
    struct Case {
        const char* name;
        std::uint32_t context_length;
        std::uint32_t head_dim;  // 2 key/value heads, 4 query heads
        std::string max_seq;
        std::string failed;  // the first allocation the device refuses
    };
    const Case cases[] = {
        // 2^22 positions of 1024 values: 2^32 values per cache layer.
        {"long cache layer", 1u << 22, 512, "4194304", "cudaMalloc failed for 4294967296 f32s"},
        // 2^32 - 1 positions capped; the score rows of four heads come first.
        {"positions past 32 bits", 4294967295u, 8, "2147483647", "cudaMalloc failed for 8589934588 f32s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinyModelSpec spec;
        spec.n_layer = 1;
        spec.head_dim = c.head_dim;
        spec.context_length = c.context_length;
        const LoadedModel m = load_tiny(spec);
        const DeviceLeakCheck leaks;
        const HugeDevice device(std::size_t{1} << 33);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fatal_message([&] { gpu_alloc_forward_state(m.w, m.hp); }), c.failed);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("KV cache: max_seq=" + c.max_seq + " "), std::string::npos) << err;
        EXPECT_EQ(leaks.added(), 0u);
    }
}

// A position at or past the cache length takes the last row, with a line each
// time; the result is what the token gives at that last row.
TEST(KvSizing, PositionsPastTheCacheAreClamped) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    auto clamped = place_on_device(m);
    auto plain = place_on_device(m);
    clamped->state.max_seq = 4;  // the buffers stay larger; only the limit moves
    for (std::uint64_t p = 0; p < 3; ++p) {
        gpu_logits(*clamped, m, p + 1, p, false);
        gpu_logits(*plain, m, p + 1, p, false);
    }
    const std::vector<float> want = gpu_logits(*plain, m, 9, 3);
    testing::internal::CaptureStderr();
    const std::vector<float> got = gpu_logits(*clamped, m, 9, 4);
    const std::vector<float> again = gpu_logits(*clamped, m, 9, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KV cache full at pos 4 (max_seq=4); clamping to avoid OOB\n"
              "KV cache full at pos 7 (max_seq=4); clamping to avoid OOB\n");
    EXPECT_TRUE(same_bits(got, want));
    EXPECT_TRUE(same_bits(again, want));
}

}  // namespace
}  // namespace velmor::test
