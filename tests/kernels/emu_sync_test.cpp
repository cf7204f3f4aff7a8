// Barriers, shared memory and warp shuffles of the emulation, with small
// kernels written for the test, and the reports of synchronisation that some
// thread can never reach.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "emu_test_util.h"

namespace velmor::emutest {
namespace {

// Each thread stores its element in dynamic shared memory and, after the barrier, reads the
// element from the mirrored slot, which reverses the array in place.
__global__ void reverse_with_barrier(float* data, int n) {
    VELMOR_DYNAMIC_SHARED(float, sm);
    const int t = static_cast<int>(threadIdx.x);
    sm[t] = data[t];
    __syncthreads();
    data[t] = sm[n - 1 - t];
}

// The same without the barrier: thread 0 reads a slot that nobody wrote yet.
__global__ void reverse_without_barrier(float* data, int n) {
    VELMOR_DYNAMIC_SHARED(float, sm);
    const int t = static_cast<int>(threadIdx.x);
    sm[t] = data[t];
    // Thread 0 reads slot n - 1 here, before thread n - 1 has stored it.
    data[t] = sm[n - 1 - t];
}

TEST_F(EmuTest, BarrierOrdersSharedMemoryForEveryBlockSize) {
    // The sizes cover one thread, one either side of a warp (31 and 33), a non-multiple of 32, and
    // the 1024-thread maximum.
    for (int n : {1, 31, 32, 33, 255, 1024}) {
        std::vector<float> host(n);
        for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i) + 0.5f;
        DeviceBuffer<float> d(host);
        // The third argument gives the dynamic shared size, which is n floats.
        VELMOR_LAUNCH(reverse_with_barrier, 1, n, n * sizeof(float))(d.get(), n);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << n;
        const std::vector<float> out = d.read();
        for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], host[n - 1 - i]) << "n=" << n << " i=" << i;
    }
}

TEST_F(EmuTest, MissingBarrierReadsPoisonedSharedMemory) {
    const int n = 64;
    // Every input is 1.0, so a NaN can only come from the shared memory poison.
    std::vector<float> host(n, 1.0f);
    DeviceBuffer<float> d(host);
    VELMOR_LAUNCH(reverse_without_barrier, 1, n, n * sizeof(float))(d.get(), n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Only thread 0 is checked, because threads that run later may find their slot already
    // written.
    EXPECT_TRUE(std::isnan(d.read()[0]));
}

// Each block fills its static shared array with its own index; blocks run in
// parallel, so a shared array visible to another block would show here.
__global__ void static_shared_per_block(int* out) {
    __shared__ int slots[128];
    const unsigned t = threadIdx.x;
    // Each value carries the block index times 1000 plus the thread index, so a slot written by
    // another block would show a different thousands part.
    slots[t] = static_cast<int>(blockIdx.x) * 1000 + static_cast<int>(t);
    __syncthreads();
    // Thread t reads the slot of thread blockDim.x - 1 - t, which was written in the same block
    // before the barrier.
    const unsigned other = blockDim.x - 1 - t;
    __syncthreads();
    out[blockIdx.x * blockDim.x + t] = slots[other];
}

TEST_F(EmuTest, StaticSharedMemoryBelongsToOneBlock) {
    const int blocks = 300, threads = 128;
    DeviceBuffer<int> d(blocks * threads);
    // Launches 300 blocks of 128 threads with no dynamic shared memory.
    VELMOR_LAUNCH(static_shared_per_block, blocks, threads, 0)(d.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> out = d.read();
    for (int b = 0; b < blocks; ++b) {
        for (int t = 0; t < threads; ++t) ASSERT_EQ(out[b * threads + t], b * 1000 + (threads - 1 - t));
    }
}

// Tree sum with a barrier after every step, the reduction the module uses.
__global__ void block_tree_sum(const float* in, float* out) {
    VELMOR_DYNAMIC_SHARED(float, sm);
    const int t = static_cast<int>(threadIdx.x);
    sm[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    // The stride halves from blockDim.x / 2, so this needs a power-of-two block size. Every thread
    // passes the barrier on each step, including those that add nothing.
    for (int s = static_cast<int>(blockDim.x) / 2; s > 0; s >>= 1) {
        if (t < s) sm[t] = sm[t] + sm[t + s];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = sm[0];
}

TEST_F(EmuTest, BlockReductionWithABarrierPerStep) {
    for (int threads : {64, 256, 1024}) {
        const int blocks = 3;
        std::vector<float> host(blocks * threads);
        // Values 0 to 6 keep every partial sum an exact small integer in float.
        for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i % 7);
        DeviceBuffer<float> in(host);
        DeviceBuffer<float> out(blocks);
        // Block sizes 64, 256 and 1024 each give three separate sums.
        VELMOR_LAUNCH(block_tree_sum, blocks, threads, threads * sizeof(float))(in.get(), out.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<float> sums = out.read();
        for (int b = 0; b < blocks; ++b) {
            float expect = 0;
            for (int i = 0; i < threads; ++i) expect += host[b * threads + i];  // small integers: exact
            EXPECT_EQ(sums[b], expect) << threads;
        }
    }
}

__global__ void record_indices(unsigned* out) {
    // Flattens the two-dimensional grid and block into one output slot of 4 words per thread.
    const unsigned block = blockIdx.y * gridDim.x + blockIdx.x;
    const unsigned thread = threadIdx.y * blockDim.x + threadIdx.x;
    unsigned* at = out + (block * blockDim.x * blockDim.y + thread) * 4;
    // Each word packs x in the low 16 bits and y from bit 16, and for the sizes, z from bit 24.
    at[0] = threadIdx.x | (threadIdx.y << 16);
    at[1] = blockIdx.x | (blockIdx.y << 16);
    at[2] = blockDim.x | (blockDim.y << 16) | (blockDim.z << 24);
    at[3] = gridDim.x | (gridDim.y << 16) | (gridDim.z << 24);
}

TEST_F(EmuTest, TwoDimensionalGridsAndBlocksNumberTheirThreads) {
    const dim3 grid(3, 5), block(16, 8);
    // 3 * 5 blocks of 16 * 8 = 128 threads make 1920 threads in all.
    const unsigned total = 3 * 5 * 16 * 8;
    DeviceBuffer<unsigned> d(total * 4);
    VELMOR_LAUNCH(record_indices, grid, block, 0)(d.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<unsigned> out = d.read();
    for (unsigned by = 0; by < 5; ++by)
        for (unsigned bx = 0; bx < 3; ++bx)
            for (unsigned ty = 0; ty < 8; ++ty)
                for (unsigned tx = 0; tx < 16; ++tx) {
                    // Blocks come in row-major order of (by, bx), and each holds 128 threads in
                    // row-major order of (ty, tx).
                    const unsigned i = ((by * 3 + bx) * 128 + ty * 16 + tx) * 4;
                    ASSERT_EQ(out[i], tx | (ty << 16));
                    ASSERT_EQ(out[i + 1], bx | (by << 16));
                    // The z sizes of block and grid, left unset, read as 1.
                    ASSERT_EQ(out[i + 2], 16u | (8u << 16) | (1u << 24));
                    ASSERT_EQ(out[i + 3], 3u | (5u << 16) | (1u << 24));
                }
}

// ---- warp shuffles ----------------------------------------------------------

enum ShuffleOp : int { op_down, op_xor, op_idx, op_up };

// Runs one shuffle of the chosen kind with all 32 lanes in the mask and writes what each thread
// received.
__global__ void shuffle_once(const int* in, int* out, int op, int arg, int width) {
    const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
    const int v = in[t];
    int r = 0;
    switch (op) {
        case op_down: r = __shfl_down_sync(0xFFFFFFFFu, v, static_cast<unsigned>(arg), width); break;
        case op_xor: r = __shfl_xor_sync(0xFFFFFFFFu, v, arg, width); break;
        case op_idx: r = __shfl_sync(0xFFFFFFFFu, v, arg, width); break;
        // This branch covers op_up and any other value.
        default: r = __shfl_up_sync(0xFFFFFFFFu, v, static_cast<unsigned>(arg), width); break;
    }
    out[t] = r;
}

// The lane each shuffle reads, from the published semantics.
int source_lane(int op, int lane, int arg, int width) {
    // base is the first lane of the lane's width-sized segment, and in_seg is the lane's place in
    // that segment.
    const int base = lane / width * width, in_seg = lane % width;
    switch (op) {
        // A source past the segment's end keeps the lane's own value. With width 8 and arg 3, lane
        // 6 would reach 9, past 8, so it reads itself.
        case op_down: return in_seg + arg < width ? lane + arg : lane;
        case op_up: return in_seg >= arg ? lane - arg : lane;
        // Indexed reads stay in the lane's segment: with width 4 and arg 3, lane 5 reads 4 + 3 =
        // 7.
        case op_idx: return base + arg % width;
        default: {
            const int other = lane ^ arg;
            // A partner in another segment leaves the lane with its own value. With width 8 and
            // arg 5, lane 3 pairs with lane 6 in the same segment.
            return other / width == lane / width ? other : lane;
        }
    }
}

TEST_F(EmuTest, ShufflesReadTheLaneTheirKindNames) {
    struct Case {
        int op, arg, width;
    };
    // The cases mix full and partial widths for every kind, plus an offset of 0, which returns
    // each lane's own value.
    const Case cases[] = {{op_down, 1, 32}, {op_down, 16, 32}, {op_down, 3, 8},  {op_xor, 1, 32},
                          {op_xor, 16, 32}, {op_xor, 5, 8},    {op_idx, 5, 32},  {op_idx, 31, 32},
                          {op_idx, 3, 4},   {op_up, 1, 32},    {op_up, 4, 16},   {op_down, 0, 32}};
    const int blocks = 2, threads = 64;
    std::vector<int> host(blocks * threads);
    // Distinct inputs i * 7 + 3 make every source lane recognisable in the output.
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<int>(i * 7 + 3);
    DeviceBuffer<int> in(host);
    DeviceBuffer<int> out(host.size());
    for (const Case& c : cases) {
        VELMOR_LAUNCH(shuffle_once, blocks, threads, 0)(in.get(), out.get(), c.op, c.arg, c.width);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<int> got = out.read();
        for (int t = 0; t < blocks * threads; ++t) {
            const int warp_base = t / 32 * 32;
            // source_lane works on the lane within its warp, so the warp's first thread index is
            // added back, across 4 warps in 2 blocks.
            const int expect = host[warp_base + source_lane(c.op, t % 32, c.arg, c.width)];
            ASSERT_EQ(got[t], expect) << "op " << c.op << " arg " << c.arg << " width " << c.width << " t " << t;
        }
    }
}

// Each lane names its own source: the warp reversed, and the offset differing
// by lane.
__global__ void shuffle_per_lane_source(const int* in, int* reversed, int* varied) {
    const unsigned t = threadIdx.x, lane = t % 32;
    // Lane l reads lane 31 - l, which gives a different source for every lane.
    reversed[t] = __shfl_sync(0xFFFFFFFFu, in[t], static_cast<int>(31 - lane));
    // The offset is lane % 4. A lane whose source would pass lane 31, such as lane 30 with offset
    // 2, keeps its own value.
    varied[t] = __shfl_down_sync(0xFFFFFFFFu, in[t], lane % 4);
}

TEST_F(EmuTest, ShuffleSourcesMayDifferFromLaneToLane) {
    std::vector<int> host(64);
    for (int i = 0; i < 64; ++i) host[i] = 100 + i;
    DeviceBuffer<int> in(host);
    DeviceBuffer<int> reversed(64), varied(64);
    VELMOR_LAUNCH(shuffle_per_lane_source, 1, 64, 0)(in.get(), reversed.get(), varied.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> r = reversed.read(), v = varied.read();
    for (int t = 0; t < 64; ++t) {
        const int lane = t % 32, base = t - lane;
        EXPECT_EQ(r[t], host[base + 31 - lane]);
        const int src = lane + lane % 4 < 32 ? lane + lane % 4 : lane;
        EXPECT_EQ(v[t], host[base + src]);
    }
}

// Odd lanes end at once while even lanes shuffle among themselves: threads
// that wait and threads that run straight through share the block.
__global__ void even_lanes_shuffle(const int* in, int* out) {
    const unsigned t = threadIdx.x;
    // Odd lanes write and return at once. The mask used below holds only the even lanes, so the
    // shuffles never wait for the odd ones.
    if (t % 2 == 1) {
        out[t] = -in[t];
        return;
    }
    int v = in[t];
    // After the xor by 2, lane t holds its own value plus lane t ^ 2's, and the xor by 4 then adds
    // the pair from lane t ^ 4. For example, lane 0 ends with the sum of lanes 0, 2, 4 and 6.
    v += __shfl_xor_sync(0x55555555u, v, 2);
    v += __shfl_xor_sync(0x55555555u, v, 4);
    out[t] = v;
}

TEST_F(EmuTest, WaitingAndFinishedThreadsMix) {
    const int n = 96;
    std::vector<int> host(n);
    for (int i = 0; i < n; ++i) host[i] = i * i;
    DeviceBuffer<int> in(host);
    DeviceBuffer<int> out(n);
    VELMOR_LAUNCH(even_lanes_shuffle, 1, n, 0)(in.get(), out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> got = out.read();
    for (int t = 0; t < n; ++t) {
        if (t % 2 == 1) {
            EXPECT_EQ(got[t], -host[t]);
            continue;
        }
        const int group = t / 8 * 8;  // lanes t, t^2, t^4, t^6 within eight
        EXPECT_EQ(got[t], host[group] + host[group + 2] + host[group + 4] + host[group + 6]) << t;
    }
}

// Five shuffle-down steps: lane 0 holds the warp's total; the xor butterfly
// gives it to every lane. 8-byte values go through whole.
__global__ void warp_totals(const double* in, double* down_out, double* xor_out) {
    const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
    double a = in[t], b = in[t];
    // Shuffling down by 16, 8, 4, 2 and 1 leaves the total only in lane 0, since higher lanes lose
    // the sources that lie past lane 31.
    for (int o = 16; o > 0; o >>= 1) a += __shfl_down_sync(0xFFFFFFFFu, a, static_cast<unsigned>(o));
    // The xor butterfly pairs every lane with a partner at each step, so every lane ends with the
    // total.
    for (int o = 16; o > 0; o >>= 1) b += __shfl_xor_sync(0xFFFFFFFFu, b, o);
    down_out[t] = a;
    xor_out[t] = b;
}

TEST_F(EmuTest, WarpSumsByShuffleDownAndXor) {
    const int n = 96;
    std::vector<double> host(n);
    // Steps of 0.25 from 1 are exact in binary, so both orders of addition give the same total.
    for (int i = 0; i < n; ++i) host[i] = 1.0 + i * 0.25;
    DeviceBuffer<double> in(host);
    DeviceBuffer<double> down(n), butterfly(n);
    VELMOR_LAUNCH(warp_totals, 1, n, 0)(in.get(), down.get(), butterfly.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<double> d = down.read(), x = butterfly.read();
    for (int w = 0; w < n / 32; ++w) {
        double total = 0;
        for (int l = 0; l < 32; ++l) total += host[w * 32 + l];  // exact in binary
        // Only lane 0 of each warp is checked for the shuffle-down sum.
        EXPECT_EQ(d[w * 32], total);
        for (int l = 0; l < 32; ++l) EXPECT_EQ(x[w * 32 + l], total);
    }
}

// A block of 40 threads has a last warp of 8 lanes; lane 0 reading lane 16
// reads a lane that does not exist and gets NaN, not a plausible number.
__global__ void shuffle_in_partial_warp(const float* in, float* out) {
    const unsigned t = threadIdx.x;
    // In the 8-lane last warp, every lane reads lane + 16, which lies beyond that warp.
    out[t] = __shfl_down_sync(0xFFFFFFFFu, in[t], 16u);
}

TEST_F(EmuTest, ShuffleFromAMissingLaneGivesNaN) {
    std::vector<float> host(40, 2.0f);
    DeviceBuffer<float> in(host);
    DeviceBuffer<float> out(40);
    VELMOR_LAUNCH(shuffle_in_partial_warp, 1, 40, 0)(in.get(), out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> got = out.read();
    EXPECT_EQ(got[0], 2.0f);   // lane 16 of the full first warp
    EXPECT_TRUE(std::isnan(got[32]));  // lane 0 of the 8-lane warp
}

// ---- synchronisation that cannot complete -----------------------------------

__global__ void barrier_in_half_the_block(float* out) {
    // Threads 16 to 31 skip the barrier and exit while threads 0 to 15 wait in it.
    if (threadIdx.x < 16) __syncthreads();
    out[threadIdx.x] = 1.0f;
}
__global__ void barrier_after_an_early_exit(float* out) {
    // Thread 0 exits, so the others reach a barrier that the whole block can no longer reach.
    if (threadIdx.x == 0) return;
    __syncthreads();
    out[threadIdx.x] = 1.0f;
}
__global__ void shuffle_against_barrier(float* out) {
    float v = 1.0f;
    // The lower half waits at a shuffle that needs the upper half, while the upper half waits at a
    // barrier that needs the lower half.
    if (threadIdx.x < 16) {
        v = __shfl_down_sync(0xFFFFFFFFu, v, 1u);
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = v;
}
__global__ void shuffle_with_exited_lanes(float* out) {
    // The upper 16 lanes exit, but the full mask still names them.
    if (threadIdx.x >= 16) return;
    out[threadIdx.x] = __shfl_down_sync(0xFFFFFFFFu, 1.0f, 1u);
}
__global__ void shuffle_after_a_lane_exited(float* out) {
    // Lane 0 exits before the others shuffle with a full mask.
    if (threadIdx.x == 0) return;
    out[threadIdx.x] = __shfl_down_sync(0xFFFFFFFFu, 1.0f, 1u);
}
__global__ void shuffle_mask_without_own_lane(float* out) {
    // Lanes 16 to 31 call the shuffle with a mask of lanes 0 to 15, which leaves out their own
    // lane.
    out[threadIdx.x] = __shfl_xor_sync(0x0000FFFFu, 1.0f, 1);
}
__global__ void shuffle_with_bad_width(float* out) {
    // A width of 12 is not a power of two.
    out[threadIdx.x] = __shfl_xor_sync(0xFFFFFFFFu, 1.0f, 1, 12);
}

// Not a CUDA construct, but host C++ compiled into a kernel could do it.
__global__ void throwing_kernel(float* out) {
    // Thread 3 throws, and the emulation must turn this into a kernel fault.
    if (threadIdx.x == 3) throw 1;
    out[threadIdx.x] = 1.0f;
}

// Each kernel is launched as 4 blocks of 32 threads, and the report must name the kernel and the
// block as well as the cause.
TEST_F(EmuTest, SynchronisationThatCannotCompleteAndExceptionsAreKernelFaults) {
    struct Case {
        const char* name;
        void (*kernel)(float*);
        const char* message;
    };
    const Case cases[] = {
        {"barrier in half the block", barrier_in_half_the_block, "exited while 16 threads wait at __syncthreads"},
        {"barrier after an exit", barrier_after_an_early_exit, "reached __syncthreads after 1 threads"},
        {"shuffle against barrier", shuffle_against_barrier, "no thread can continue"},
        {"shuffle with exited lanes", shuffle_with_exited_lanes, "exited while its warp waits for it at a shuffle"},
        {"shuffle after a lane exited", shuffle_after_a_lane_exited, "shuffles with lanes that have exited"},
        {"mask without own lane", shuffle_mask_without_own_lane, "mask that leaves out its own lane"},
        {"bad width", shuffle_with_bad_width, "not a power of two"},
        {"exception", throwing_kernel, "an exception left the kernel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is allocated fresh in each case, after the previous case has cleared its
        // sticky error.
        DeviceBuffer<float> out(32);
        ::testing::internal::CaptureStderr();
        VELMOR_LAUNCH(c.kernel, 4, 32, 0)(out.get());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("velmor_emu: kernel "), std::string::npos) << err;
        EXPECT_NE(err.find(", block ("), std::string::npos) << err;
        // A kernel fault is sticky: every later call reports it.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorLaunchFailure);
        // Clearing the sticky error lets the next case allocate and launch again.
        velmor_emu::clear_sticky_error();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

TEST_F(EmuTest, AFaultStopsTheRestOfTheGrid) {
    DeviceBuffer<float> out(32);
    ::testing::internal::CaptureStderr();
    // Launches 10000 blocks, each of which would fault the same way.
    VELMOR_LAUNCH(barrier_in_half_the_block, 10000, 32, 0)(out.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    // Far fewer reports than blocks: the launch gives up after the first.
    std::size_t reports = 0;
    // Counts every report prefix in the captured text.
    for (std::size_t at = err.find("velmor_emu:"); at != std::string::npos; at = err.find("velmor_emu:", at + 1))
        ++reports;
    EXPECT_GE(reports, 1u);
    EXPECT_LT(reports, 100u);
    velmor_emu::clear_sticky_error();  // so the buffer can be freed
}

}  // namespace
}  // namespace velmor::emutest
