// Kernel launches of the emulated runtime: the runtime's configuration checks,
// then the grid's blocks spread over the processor pool, each block run by the
// OS thread's BlockRunner. A block that faults (synchronisation that some
// thread can never reach) stops the grid and leaves the sticky
// cudaErrorLaunchFailure, as a kernel fault does on a device; it never hangs.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "block_runner.h"
#include "core/parallel.h"
#include "runtime_state.h"

constinit thread_local uint3 threadIdx{0, 0, 0};
constinit thread_local uint3 blockIdx{0, 0, 0};
constinit thread_local dim3 blockDim{1, 1, 1};
constinit thread_local dim3 gridDim{1, 1, 1};

namespace velmor_emu {
namespace {

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockX = 1024, kMaxBlockY = 1024, kMaxBlockZ = 64;
constexpr unsigned kMaxGridX = 2147483647u, kMaxGridYZ = 65535;

std::atomic<std::uint64_t> g_launches{0};
std::atomic<std::uint64_t> g_switches{0};

// Geometry checks of the runtime, in its order.
cudaError_t check_configuration(dim3 grid, dim3 block, std::size_t shared_bytes) {
    if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) {
        return cudaErrorInvalidConfiguration;
    }
    if (block.x > kMaxBlockX || block.y > kMaxBlockY || block.z > kMaxBlockZ) return cudaErrorInvalidConfiguration;
    if (std::uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock) return cudaErrorInvalidConfiguration;
    if (grid.x > kMaxGridX || grid.y > kMaxGridYZ || grid.z > kMaxGridYZ) return cudaErrorInvalidConfiguration;
    if (shared_bytes > detail::kMaxDynamicShared) return cudaErrorInvalidValue;
    return cudaSuccess;
}

detail::BlockRunner& kernel_runner(const char* what) {
    detail::BlockRunner& r = detail::block_runner();
    if (!r.in_kernel()) {
        std::fprintf(stderr, "velmor_emu: %s called outside a kernel\n", what);
        std::abort();
    }
    return r;
}

}  // namespace

void* dynamic_shared_memory() { return detail::block_runner().shared(); }

std::uint64_t launches_run() { return g_launches.load(std::memory_order_relaxed); }
std::uint64_t fiber_switches() { return g_switches.load(std::memory_order_relaxed); }

namespace detail {

void sync_threads() { kernel_runner("__syncthreads").sync_threads(); }

std::uint64_t shuffle(unsigned int mask, std::uint64_t value, int kind, int lane_arg, int width) {
    return kernel_runner("a warp shuffle").shuffle(mask, value, kind, lane_arg, width);
}

void launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes, BlockBody body, void* context) {
    if (const cudaError_t e = device_error(); e != cudaSuccess) {
        record_error(e);
        return;
    }
    if (const cudaError_t e = check_configuration(grid, block, shared_bytes); e != cudaSuccess) {
        record_error(e);
        return;
    }
    if (block_runner().in_kernel()) {
        std::fprintf(stderr, "velmor_emu: kernel %s launched from inside a kernel\n", name);
        std::abort();
    }
    g_launches.fetch_add(1, std::memory_order_relaxed);
    const GridRun run{name, grid, block, shared_bytes, body, context};
    std::atomic<bool> failed{false};
    const std::uint64_t per_plane = std::uint64_t{grid.x} * grid.y;
    const std::uint64_t blocks = per_plane * grid.z;
    const unsigned threads = block.x * block.y * block.z;
    // Enough blocks per task that a task is worth handing to another thread.
    const std::size_t grain = std::max<std::size_t>(1, 256 / threads);
    velmor::parallel_for(static_cast<std::size_t>(blocks), grain, [&](std::size_t begin, std::size_t end) {
        BlockRunner& r = block_runner();
        for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
            const uint3 idx{static_cast<unsigned>(i % grid.x), static_cast<unsigned>((i / grid.x) % grid.y),
                            static_cast<unsigned>(i / per_plane)};
            if (!r.run(run, idx)) failed.store(true, std::memory_order_relaxed);
        }
        g_switches.fetch_add(r.take_switches(), std::memory_order_relaxed);
    });
    if (failed.load()) set_sticky_error(cudaErrorLaunchFailure);
}

}  // namespace detail
}  // namespace velmor_emu
