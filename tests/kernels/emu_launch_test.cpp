// Launch configuration checks of the emulation (the runtime's limits and error
// codes, reported through cudaGetLastError), argument passing, and grids large
// enough to run on many threads.
#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "emu_test_util.h"

namespace velmor::emutest {
namespace {

// Only the first thread of the first block writes, so the flag becomes 1 exactly when the kernel
// body ran, whatever the grid and block shape.
__global__ void mark_launched(int* flag) {
    if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0 && blockIdx.x == 0 && blockIdx.y == 0 &&
        blockIdx.z == 0)
        *flag = 1;
}

TEST_F(EmuTest, LaunchLimitsGiveTheRuntimesErrorCodes) {
    struct Case {
        const char* name;
        dim3 grid, block;
        std::size_t shared;
        cudaError_t expect;
    };
    // The table sets the limits: at most 1024 threads in a block in total, block z at most 64,
    // grid y and z at most 65535, grid x below 2^31, no zero dimension, and dynamic shared memory
    // up to 48 KiB. Too much shared memory is an invalid value, not an invalid configuration.
    const Case cases[] = {
        {"largest block", dim3(1), dim3(1024), 0, cudaSuccess},
        {"block 32x32", dim3(1), dim3(32, 32), 0, cudaSuccess},
        {"block z 64", dim3(1), dim3(16, 1, 64), 0, cudaSuccess},
        {"48 KiB shared", dim3(1), dim3(32), 48 * 1024, cudaSuccess},
        {"grid y 65535", dim3(1, 65535), dim3(1), 0, cudaSuccess},
        {"grid x past 65535", dim3(70000), dim3(1), 0, cudaSuccess},
        {"1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {"block 64x32", dim3(1), dim3(64, 32), 0, cudaErrorInvalidConfiguration},
        {"block y 1025", dim3(1), dim3(1, 1025), 0, cudaErrorInvalidConfiguration},
        {"block z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {"empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {"empty grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {"grid y 65536", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"grid z 65536", dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"grid x 2^31", dim3(2147483648u), dim3(1), 0, cudaErrorInvalidConfiguration},
        {"negative count as grid", dim3(static_cast<unsigned>(-1)), dim3(32), 0, cudaErrorInvalidConfiguration},
        {"shared past 48 KiB", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    DeviceBuffer<int> flag(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is cleared before each case so that a refused launch cannot pass on the 1 left
        // by an earlier one.
        ASSERT_EQ(cudaMemset(flag.get(), 0, sizeof(int)), cudaSuccess);
        VELMOR_LAUNCH(mark_launched, c.grid, c.block, c.shared)(flag.get());
        EXPECT_EQ(cudaPeekAtLastError(), c.expect);  // peeking keeps it
        EXPECT_EQ(cudaGetLastError(), c.expect);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // taken: cleared
        // A refused launch must not run any thread.
        EXPECT_EQ(flag.read()[0], c.expect == cudaSuccess ? 1 : 0);
        // A refused configuration is no fault: the device goes on working.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

__global__ void scaled_index(float* out, int n, float scale) {
    // The index is computed in 64 bits and checked against n, so threads past the end write
    // nothing.
    const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) out[i] = static_cast<float>(i) * scale;
}

TEST_F(EmuTest, ArgumentsAreConvertedToTheParameterTypes) {
    DeviceBuffer<float> out(10);
    const std::size_t n = 10;  // size_t and double become int and float
    // 32 threads run for 10 elements, so threads 10 to 31 fail the bound check.
    VELMOR_LAUNCH(scaled_index, 1, 32, 0)(out.get(), n, 0.5);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> got = out.read();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], 0.5f * static_cast<float>(i));
}

// Sums each run of 64 inputs into one output per block. The block index flattens a two-dimensional
// grid, and the fixed 64-slot array and the first stride of 32 need exactly 64 threads.
__global__ void block_sum_of_indices(const int* in, int* out) {
    __shared__ int sm[64];
    const unsigned t = threadIdx.x;
    const unsigned block = blockIdx.y * gridDim.x + blockIdx.x;
    sm[t] = in[block * 64 + t];
    __syncthreads();
    // The strides are 32, 16, 8, 4, 2 and 1, each followed by a barrier, so counting the first
    // barrier each thread passes 7 barriers.
    for (unsigned s = 32; s > 0; s >>= 1) {
        if (t < s) sm[t] += sm[t + s];
        __syncthreads();
    }
    if (t == 0) out[block] = sm[0];
}

TEST_F(EmuTest, LargeGridsGiveTheSameResultOnOneThreadOrMany) {
    const dim3 grid(1000, 5);
    const int blocks = 5000;
    std::vector<int> host(blocks * 64);
    // Values modulo 1000 keep every block sum far below the int range.
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<int>((i * 2654435761u) % 1000);
    DeviceBuffer<int> in(host);
    std::vector<int> expect(blocks, 0);
    for (int b = 0; b < blocks; ++b)
        for (int t = 0; t < 64; ++t) expect[b] += host[b * 64 + t];
    // The same launch runs under a limit of 1 thread and then of 4 threads, and both must give
    // identical sums.
    for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        ScopedThreadLimit limit(threads);
        // Each round gets a fresh output buffer, so the second run cannot pass on the first run's
        // results.
        DeviceBuffer<int> out(blocks);
        VELMOR_LAUNCH(block_sum_of_indices, grid, 64, 0)(in.get(), out.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(out.read(), expect) << threads << " threads";
    }
}

TEST_F(EmuTest, CountersFollowLaunchesAndSwitches) {
    DeviceBuffer<int> in(std::vector<int>(64, 1));
    DeviceBuffer<int> out(1);
    const std::uint64_t launches = velmor_emu::launches_run();
    const std::uint64_t switches = velmor_emu::fiber_switches();
    VELMOR_LAUNCH(block_sum_of_indices, 1, 64, 0)(in.get(), out.get());
    EXPECT_EQ(out.read()[0], 64);
    EXPECT_EQ(velmor_emu::launches_run(), launches + 1);
    // 64 fibers started and ended, and each waited at most at 7 barriers.
    EXPECT_GE(velmor_emu::fiber_switches(), switches + 128);
    VELMOR_LAUNCH(block_sum_of_indices, 1, 2048, 0)(in.get(), out.get());  // refused: not run
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    // A refused launch leaves the launch counter unchanged.
    EXPECT_EQ(velmor_emu::launches_run(), launches + 1);
}

TEST_F(EmuTest, LaunchWithoutADeviceFails) {
    DeviceBuffer<int> flag(std::vector<int>{0});
    // With the device marked absent, the launch fails before running.
    velmor_emu::set_device_absent(true);
    VELMOR_LAUNCH(mark_launched, 1, 1, 0)(flag.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    // The device is restored before reading back, since device calls fail while it is absent.
    velmor_emu::set_device_absent(false);
    EXPECT_EQ(flag.read()[0], 0);
}

}  // namespace
}  // namespace velmor::emutest
