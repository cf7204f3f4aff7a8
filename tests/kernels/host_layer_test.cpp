// The C-linkage host layer: geometry choices that show in results, the
// unsupported-type path, the expert loop, memory wrappers, and launches
// refused before they reach the device.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "tensor/quant_test_util.h"

namespace velmor::ktest {
namespace {

// Output buffers are prefilled with this value, so any element that still holds it after a call
// was never written.
constexpr float kSentinel = 777.0f;

// Repeats the norm's reduction for a block of `block` threads: thread t adds the squares of x[t],
// x[t+block], …, block_sum joins the partials, and the mean over n plus 1e-5 gives the reciprocal
// root. Float addition is not associative, so the grouping alone can change the last bits, and the
// geometry test below relies on that.
std::vector<float> ref_rms_norm(const std::vector<float>& x, int block) {
    const int n = static_cast<int>(x.size());
    std::vector<float> partial(block, 0.0f);
    for (int t = 0; t < block; ++t)
        for (int i = t; i < n; i += block) partial[t] += x[i] * x[i];
    const float r = 1.0f / sqrtf(block_sum(partial) / static_cast<float>(n) + 1e-5f);
    std::vector<float> out(n);
    for (int i = 0; i < n; ++i) out[i] = r * x[i];  // weight 1: (r·x)·1
    return out;
}

// One square of 2^24 ahead of many ones: a thread that adds its ones to the
// big square loses each of them, so 64 and 256 threads give different sums.
std::vector<float> lopsided(int n) {
    std::vector<float> x(n, 1.0f);
    // 4096² is 2^24, where the float spacing is 2, so 2^24 + 1 rounds back to 2^24. For n = 511 or
    // 512 with 64 threads, thread 0 also holds indices 64, 128, …, 448 and loses seven ones; with
    // 256 threads it holds only index 256 and loses one.
    x[0] = 4096.0f;
    return x;
}

TEST(HostLayer, RmsNormUses64ThreadsBelow512And256From512) {
    // 511 and 512 sit on either side of the switch, so each geometry is checked once.
    for (int n : {511, 512}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const auto x = lopsided(n);
        const auto r64 = ref_rms_norm(x, 64), r256 = ref_rms_norm(x, 256);
        ASSERT_FALSE(same_bits(r64, r256)) << "data does not tell the two block sizes apart";
        // The weights are all ones to match the reference, which leaves the weight factor out.
        DeviceBuffer dx(x), dw(std::vector<float>(n, 1.0f)), dout(n * 4);
        cuda_rms_norm(dout.f(), dx.f(), dw.f(), n);
        // The expected bits come from the reference run with the block size this n should select.
        EXPECT_TRUE(same_bits(dout.floats(n), n < 512 ? r64 : r256));
    }
}

// Each type runs twice under a stderr capture, which shows that the message is printed on every
// call and not only on the first.
TEST(HostLayer, UnsupportedGemvTypeZeroFillsAndReportsEachCall) {
    for (std::uint32_t type : {2u, 11u, 9999u}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const int nrows = 5;
        // dy holds one element past the nrows outputs. That element must keep the sentinel, while
        // the first nrows must become zeros.
        DeviceBuffer dw(64), dx(64), dy(std::vector<float>(nrows + 1, kSentinel));
        ::testing::internal::CaptureStderr();
        cuda_gemv(type, dw.get(), dx.f(), dy.f(), 32, nrows);
        cuda_gemv(type, dw.get(), dx.f(), dy.f(), 32, nrows);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string line = "cuda_gemv: unsupported ggml_type " + std::to_string(type) + "\n";
        EXPECT_EQ(err, line + line);
        std::vector<float> want(nrows, 0.0f);
        want.push_back(kSentinel);
        EXPECT_TRUE(same_bits(dy.floats(nrows + 1), want));
    }
}

// The reference is one plain cuda_gemv with the same weights and input. All four slots share dw
// and dx, so every slot that runs must match it bit for bit and every other slot must keep its
// sentinels.
TEST(HostLayer, ExpertLoopRunsOneProductPerActiveSlot) {
    // A type other than Q5_1: cuda_gemv per slot 0 .. active-1, nothing else.
    std::mt19937 rng(21);
    const int ncols = 64, nrows = 3;
    // ncols 64 is two Q8_0 blocks of 32 values per row, hence nrows * 2 blocks.
    const auto w = qtest::random_blocks(ggml::Q8_0, nrows * 2, rng);
    const auto x = random_floats(ncols, rng);
    DeviceBuffer dw(w), dx(x), single(nrows * 4);
    cuda_gemv(ggml::Q8_0, dw.get(), dx.f(), single.f(), ncols, nrows);
    const auto want = single.floats(nrows);
    // -1 and 0 run no slot and are not refused; 2 runs slots 0 and 1 only.
    for (int active : {-1, 0, 2}) {
        SCOPED_TRACE("active " + std::to_string(active));
        std::vector<std::unique_ptr<DeviceBuffer>> y;
        for (int e = 0; e < 4; ++e) y.push_back(std::make_unique<DeviceBuffer>(std::vector<float>(nrows, kSentinel)));
        // Cleared first so the check below sees only this call's refusal.
        clear_refusal();
        cuda_gemv_moe4(ggml::Q8_0, dw.get(), dw.get(), dw.get(), dw.get(), dx.f(), dx.f(), dx.f(), dx.f(), y[0]->f(),
                       y[1]->f(), y[2]->f(), y[3]->f(), active, ncols, nrows);
        EXPECT_EQ(cuda_take_launch_refusal(), 0);
        for (int e = 0; e < 4; ++e) {
            if (e < active)
                EXPECT_TRUE(same_bits(y[e]->floats(nrows), want)) << "slot " << e;
            else
                EXPECT_TRUE(same_bits(y[e]->floats(nrows), std::vector<float>(nrows, kSentinel))) << "slot " << e;
        }
    }
}

TEST(HostLayer, MemoryWrappers) {
    std::uint64_t free0 = 0, total = 0;
    ASSERT_EQ(cuda_mem_get_info(&free0, &total), 0);
    EXPECT_LE(free0, total);
    void* p = cuda_malloc(1 << 20);
    ASSERT_NE(p, nullptr);
    std::uint64_t free1 = 0;
    ASSERT_EQ(cuda_mem_get_info(&free1, &total), 0);
    // The 1 MiB allocation must show up as at least that much less free memory.
    EXPECT_LE(free1 + (1 << 20), free0);
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    std::vector<std::uint8_t> back(5);
    EXPECT_EQ(cuda_memcpy_h2d(p, bytes.data(), 5), 0);
    EXPECT_EQ(cuda_memcpy_d2h(back.data(), p, 5), 0);
    EXPECT_EQ(back, bytes);
    // A copy past the allocation is the runtime's error, passed on unchanged.
    std::vector<std::uint8_t> big((1 << 20) + 1);
    // big is one byte longer than the allocation.
    EXPECT_NE(cuda_memcpy_h2d(p, big.data(), big.size()), 0);
    (void)cudaGetLastError();
    // The copy's error was taken off by cudaGetLastError just above, so synchronize must return 0.
    EXPECT_EQ(cuda_synchronize(), 0);
    EXPECT_EQ(cuda_free(p), 0);
}

// A size the device cannot hold: the wrapper must return null and print nothing. The pending error
// is read afterwards so it does not carry into later calls.
TEST(HostLayer, AllocationTheDeviceCannotHoldIsNullWithoutMessage) {
    ::testing::internal::CaptureStderr();
    void* p = cuda_malloc(std::uint64_t{1} << 52);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err, "");
    (void)cudaGetLastError();
}

// ---- refused launches -------------------------------------------------------
struct Refusal {
    const char* name;
    std::function<void(float* out)> call;  // writes (if at all) to out
    int code;                              // expected refusal, 0 = none
};

// Each case gets a fresh 64-element sentinel buffer. A refused call must put nothing on the
// device, leave the listed code to be taken exactly once, and write no output. Cases with code 0
// are empty sizes that are neither refused nor written.
TEST(HostLayer, BadSizesAreRefusedBeforeTheDevice) {
    DeviceBuffer in(std::vector<float>(4096, 1.0f)), w(4096 * 4);
    const float* x = in.f();
    const void* wp = w.get();
    // The alignment cases shift a pointer one float or two bytes past the buffer start. The rest
    // pass negative counts, zero counts, or dimensions that the case names call too wide or too
    // many.
    const Refusal cases[] = {
        {"gemv negative rows", [&](float* o) { cuda_gemv(0, wp, x, o, 8, -1); }, 1},
        {"gemv negative columns", [&](float* o) { cuda_gemv(8, wp, x, o, -32, 2); }, 1},
        {"gemv zero rows", [&](float* o) { cuda_gemv(8, wp, x, o, 32, 0); }, 0},
        {"q4_k unaligned x", [&](float* o) { cuda_gemv(12, wp, x + 1, o, 256, 2); }, 1},
        {"q5_k unaligned weights",
         [&](float* o) { cuda_gemv(13, static_cast<const std::uint8_t*>(wp) + 2, x, o, 256, 2); }, 1},
        {"five experts",
         [&](float* o) { cuda_gemv_moe4(7, wp, wp, wp, wp, x, x, x, x, o, o, o, o, 5, 32, 2); }, 1},
        {"expert negative rows",
         [&](float* o) { cuda_gemv_moe4(7, wp, wp, wp, wp, x, x, x, x, o, o, o, o, 2, 32, -2); }, 1},
        {"rms negative", [&](float* o) { cuda_rms_norm(o, x, x, -5); }, 1},
        {"rms zero", [&](float* o) { cuda_rms_norm(o, x, x, 0); }, 0},
        {"rope head too wide", [&](float* o) { cuda_rope_yarn(o, 1, 2050, 0, 1e4f, 1.0f, 0, 0); }, 9},
        {"rope negative heads", [&](float* o) { cuda_rope_yarn(o, -1, 64, 0, 1e4f, 1.0f, 0, 0); }, 1},
        {"kv negative position", [&](float* o) { cuda_kv_append(o, o, x, x, -1, 8); }, 1},
        {"kv zero width", [&](float* o) { cuda_kv_append(o, o, x, x, 3, 0); }, 0},
        {"scores too many heads", [&](float* o) { cuda_attn_score_all(o, x, x, 70000, 1, 1, 1, 1, 1, 1.0f); }, 9},
        {"scores negative stride", [&](float* o) { cuda_attn_score_all(o, x, x, 1, 1, 4, 4, 4, -4, 1.0f); }, 1},
        {"softmax negative", [&](float* o) { cuda_softmax_sink_all(o, 1, -3, 4, x); }, 1},
        {"values too wide a head", [&](float* o) { cuda_attn_values_all(o, x, x, 1, 1, 1, 70000, 1, 1); }, 9},
        {"values negative positions", [&](float* o) { cuda_attn_values_all(o, x, x, 1, 1, -1, 4, 4, 4); }, 1},
        {"swiglu negative", [&](float* o) { cuda_swiglu(o, x, x, -1); }, 1},
        {"swiglu_oai negative", [&](float* o) { cuda_swiglu_oai(o, x, x, -1); }, 1},
        {"vec_add negative", [&](float* o) { cuda_vec_add(o, x, -256); }, 1},
        {"vec_scale_add negative", [&](float* o) { cuda_vec_scale_add(o, x, 2.0f, -1); }, 1},
        {"vec_zero negative", [&](float* o) { cuda_vec_zero(o, -1); }, 1},
        {"vec_zero zero", [&](float* o) { cuda_vec_zero(o, 0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBuffer out(std::vector<float>(64, kSentinel));
        clear_refusal();
        c.call(out.f());
        // Synchronize first, so that any launch that did run would surface its error before the
        // check below.
        EXPECT_EQ(cuda_synchronize(), 0);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "nothing reached the device";
        EXPECT_EQ(cuda_take_launch_refusal(), c.code);
        EXPECT_EQ(cuda_take_launch_refusal(), 0) << "taking the refusal clears it";
        EXPECT_TRUE(same_bits(out.floats(64), std::vector<float>(64, kSentinel)));
    }
}

// Two refusals in a row: the first code survives the second, and one take clears it. Null outputs
// are passed because both calls are expected to be refused before any write.
TEST(HostLayer, FirstRefusalIsKept) {
    clear_refusal();
    cuda_rope_yarn(nullptr, 1, 4000, 0, 1e4f, 1.0f, 0, 0);  // 9
    cuda_vec_zero(nullptr, -1);                              // 1, later
    EXPECT_EQ(cuda_take_launch_refusal(), 9);
    EXPECT_EQ(cuda_take_launch_refusal(), 0);
}

// The zero tables only exercise the upload return codes.
TEST(HostLayer, TableUploadsSucceed) {
    std::vector<std::uint8_t> table(8192, 0);
    EXPECT_EQ(cuda_upload_ksigns(table.data()), 0);
    EXPECT_EQ(cuda_upload_iq3s_grid(table.data()), 0);
    EXPECT_EQ(cuda_upload_iq2xxs_grid(table.data()), 0);
    EXPECT_EQ(cuda_upload_iq2xs_grid(table.data()), 0);
    EXPECT_EQ(cuda_upload_iq2s_grid(table.data()), 0);
    // Leave the real tables in place for the products of other tests.
    upload_iq_tables_now();
}

}  // namespace
}  // namespace velmor::ktest
