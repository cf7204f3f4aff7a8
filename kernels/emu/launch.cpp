// Kernel launches of the emulated runtime. A grid's blocks are spread over the
// processor pool; each block runs on one OS thread, one fiber per CUDA thread.
// A fiber runs until it waits at a barrier or a warp shuffle, or ends, and
// then hands over to the next ready fiber in thread order. A barrier or shuffle
// that some thread can never reach is reported as a kernel fault (a sticky
// cudaErrorLaunchFailure) with a message on standard error, never a hang.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "fiber.h"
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
constexpr std::size_t kMaxDynamicShared = 48 * 1024;
constexpr std::size_t kFiberStackBytes = 64 * 1024;
constexpr unsigned kWarp = 32;

std::atomic<std::uint64_t> g_launches{0};
std::atomic<std::uint64_t> g_switches{0};

enum class State : unsigned char { ready, at_barrier, at_shuffle, done };

// Thrown through a fiber's kernel frames when its block faults.
struct BlockFault {};

struct Fiber {
    detail::FiberContext ctx;
    uint3 tid{};
    State state = State::ready;
};

struct Warp {
    unsigned present = 0;  // lanes that exist in this block
    unsigned exited = 0;
    unsigned arrived = 0;
    unsigned mask = 0;  // mask of the shuffle being gathered
    int kind = 0;
    // Source lane or offset and width may differ from lane to lane.
    int args[kWarp]{};
    int widths[kWarp]{};
    std::uint64_t values[kWarp]{};
    std::uint64_t results[kWarp]{};
};

// Shared by every block of one launch.
struct Grid {
    const char* name;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    detail::BlockBody body;
    void* context;
    std::atomic<bool> failed{false};
};

// One OS thread's block runner, reused across launches.
class BlockRunner {
public:
    // Runs one block; false when it faulted (the grid is then marked failed).
    bool run(Grid& grid, uint3 block_idx);

    void sync_threads();
    std::uint64_t shuffle(unsigned mask, std::uint64_t value, int kind, int arg, int width);
    void* shared() { return shared_.get(); }
    bool in_kernel() const { return grid_ != nullptr; }

private:
    static void fiber_main(void* self);
    void thread_exited();
    void wait(State state);
    // The context to switch to when the current fiber stops: the next ready
    // fiber in thread order (made current), or the scheduler when none is.
    detail::FiberContext& resume_next();
    // Reports a fault of the block (the grid then fails with a sticky error).
    void report(const std::string& message);
    // report(), then leaves the fiber by unwinding it with a BlockFault.
    [[noreturn]] void fault(const std::string& message);
    std::string where() const;
    std::string thread_name(unsigned t) const;
    void prepare(unsigned threads);
    void complete_shuffle(Warp& w);

    std::vector<std::unique_ptr<detail::FiberStack>> stacks_;
    std::vector<Fiber> fibers_;
    std::vector<Warp> warps_;
    detail::FiberContext scheduler_;
    std::unique_ptr<unsigned char[]> shared_{new (std::align_val_t{16}) unsigned char[kMaxDynamicShared]};
    Grid* grid_ = nullptr;
    unsigned threads_ = 0;
    unsigned current_ = 0;
    unsigned at_barrier_ = 0;
    unsigned exited_ = 0;
    bool faulted_ = false;
    std::uint64_t switches_ = 0;
};

BlockRunner& runner() {
    thread_local BlockRunner r;
    return r;
}

std::mutex g_report_mu;

void BlockRunner::prepare(unsigned threads) {
    while (stacks_.size() < threads) stacks_.push_back(std::make_unique<detail::FiberStack>(kFiberStackBytes));
    fibers_.resize(threads);
    warps_.assign((threads + kWarp - 1) / kWarp, Warp{});
    for (unsigned w = 0; w < warps_.size(); ++w) {
        const unsigned lanes = std::min(kWarp, threads - w * kWarp);
        warps_[w].present = lanes == kWarp ? ~0u : (1u << lanes) - 1;
    }
}

bool BlockRunner::run(Grid& grid, uint3 block_idx) {
    const dim3 b = grid.block;
    threads_ = b.x * b.y * b.z;
    prepare(threads_);
    grid_ = &grid;
    current_ = 0;
    at_barrier_ = 0;
    exited_ = 0;
    faulted_ = false;
    blockIdx = block_idx;
    blockDim = b;
    gridDim = grid.grid;
    // Shared memory is not initialised on a device either: poison it.
    std::memset(shared_.get(), 0xFF, grid.shared_bytes);
    for (unsigned t = 0; t < threads_; ++t) {
        Fiber& f = fibers_[t];
        f.tid = uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
        f.state = State::ready;
        detail::fiber_init(f.ctx, *stacks_[t], &BlockRunner::fiber_main, this, t);
    }
    // Fibers hand over to each other directly; control comes back here only
    // when no thread is ready (the block is done, or stuck) or on a fault.
    current_ = 0;
    threadIdx = fibers_[0].tid;
    ++switches_;
    detail::fiber_switch(scheduler_, fibers_[0].ctx);
    if (exited_ < threads_ && !faulted_) {
        unsigned shuffling = 0;
        for (unsigned t = 0; t < threads_; ++t) shuffling += fibers_[t].state == State::at_shuffle;
        std::string msg = where() + ": no thread can continue: " + std::to_string(at_barrier_) +
                          " wait at __syncthreads, " + std::to_string(shuffling) + " wait at a warp shuffle, " +
                          std::to_string(exited_) + " have exited";
        std::lock_guard lock(g_report_mu);
        std::fprintf(stderr, "velmor_emu: %s\n", msg.c_str());
        faulted_ = true;
    }
    grid_ = nullptr;
    g_switches.fetch_add(switches_, std::memory_order_relaxed);
    switches_ = 0;
    if (faulted_) grid.failed.store(true, std::memory_order_relaxed);
    return !faulted_;
}

void BlockRunner::fiber_main(void* self) {
    detail::fiber_started();
    auto* r = static_cast<BlockRunner*>(self);
    try {
        r->grid_->body(r->grid_->context);
        r->thread_exited();
    } catch (const BlockFault&) {
        // Reported where it was raised; the unwinding freed what the fiber held.
    } catch (...) {
        r->report("an exception left the kernel");
    }
    // Nothing with a destructor is alive on this stack any more: leave it.
    Fiber& f = r->fibers_[r->current_];
    f.state = State::done;
    detail::fiber_exit(f.ctx, r->faulted_ ? r->scheduler_ : r->resume_next());
}

void BlockRunner::thread_exited() {
    ++exited_;
    if (at_barrier_ > 0) {
        fault(thread_name(current_) + " exited while " + std::to_string(at_barrier_) +
              " threads wait at __syncthreads");
    }
    Warp& w = warps_[current_ / kWarp];
    const unsigned bit = 1u << (current_ % kWarp);
    w.exited |= bit;
    if (w.arrived != 0 && (w.mask & bit)) {
        fault(thread_name(current_) + " exited while its warp waits for it at a shuffle");
    }
}

detail::FiberContext& BlockRunner::resume_next() {
    unsigned next = threads_;
    for (unsigned t = current_ + 1; t < threads_ && next == threads_; ++t) {
        if (fibers_[t].state == State::ready) next = t;
    }
    for (unsigned t = 0; t < current_ && next == threads_; ++t) {
        if (fibers_[t].state == State::ready) next = t;
    }
    if (next == threads_) return scheduler_;
    current_ = next;
    threadIdx = fibers_[next].tid;
    ++switches_;
    return fibers_[next].ctx;
}

void BlockRunner::wait(State state) {
    Fiber& f = fibers_[current_];
    f.state = state;
    detail::fiber_switch(f.ctx, resume_next());
}

void BlockRunner::report(const std::string& message) {
    {
        std::lock_guard lock(g_report_mu);
        std::fprintf(stderr, "velmor_emu: %s: %s\n", where().c_str(), message.c_str());
    }
    faulted_ = true;
}

void BlockRunner::fault(const std::string& message) {
    report(message);
    // Unwinds the fiber's stack to fiber_main; the block is then abandoned
    // and its other fibers are never resumed.
    throw BlockFault{};
}

std::string BlockRunner::where() const {
    return std::string("kernel ") + grid_->name + ", block (" + std::to_string(blockIdx.x) + "," +
           std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) + ")";
}

std::string BlockRunner::thread_name(unsigned t) const {
    const uint3 id = fibers_[t].tid;
    return "thread (" + std::to_string(id.x) + "," + std::to_string(id.y) + "," + std::to_string(id.z) + ")";
}

void BlockRunner::sync_threads() {
    if (exited_ > 0) {
        fault(thread_name(current_) + " reached __syncthreads after " + std::to_string(exited_) +
              " threads of its block exited");
    }
    if (++at_barrier_ == threads_) {
        // The last arrival releases the others and runs on.
        at_barrier_ = 0;
        for (Fiber& f : fibers_) {
            if (f.state == State::at_barrier) f.state = State::ready;
        }
        return;
    }
    wait(State::at_barrier);
}

void BlockRunner::complete_shuffle(Warp& w) {
    for (unsigned lane = 0; lane < kWarp; ++lane) {
        if (!(w.mask & (1u << lane))) continue;
        const unsigned width = static_cast<unsigned>(w.widths[lane]);
        const unsigned arg = static_cast<unsigned>(w.args[lane]);
        const unsigned segment = lane & ~(width - 1);
        const unsigned in_seg = lane & (width - 1);
        unsigned src = lane;
        switch (w.kind) {
            case detail::shfl_idx:
                src = segment + (arg & (width - 1));
                break;
            case detail::shfl_up:
                if (in_seg >= arg) src = lane - arg;
                break;
            case detail::shfl_down:
                if (in_seg + arg < width) src = lane + arg;
                break;
            default: {
                const unsigned other = lane ^ arg;
                if (other < kWarp && (other & ~(width - 1)) == segment) src = other;
                break;
            }
        }
        // Reading a lane that takes no part gives an undefined value on a
        // device; here it is NaN bits so the result shows it.
        w.results[lane] = (w.mask & (1u << src)) ? w.values[src] : ~std::uint64_t{0};
    }
    w.arrived = 0;
    const unsigned base = static_cast<unsigned>(&w - warps_.data()) * kWarp;
    for (unsigned lane = 0; lane < kWarp; ++lane) {
        if ((w.mask & (1u << lane)) && fibers_[base + lane].state == State::at_shuffle) {
            fibers_[base + lane].state = State::ready;
        }
    }
}

std::uint64_t BlockRunner::shuffle(unsigned mask, std::uint64_t value, int kind, int arg, int width) {
    const unsigned lane = current_ % kWarp;
    Warp& w = warps_[current_ / kWarp];
    const unsigned bit = 1u << lane;
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
        fault(thread_name(current_) + " shuffles with width " + std::to_string(width) +
              ", which is not a power of two up to 32");
    }
    if (!(mask & bit)) fault(thread_name(current_) + " shuffles with a mask that leaves out its own lane");
    const unsigned participants = mask & w.present;
    if (participants & w.exited) fault(thread_name(current_) + " shuffles with lanes that have exited");
    if (w.arrived == 0) {
        w.mask = participants;
        w.kind = kind;
    } else if (w.mask != participants || w.kind != kind) {
        fault(thread_name(current_) + " joins a warp shuffle whose other lanes use another mask or kind");
    }
    w.args[lane] = arg;
    w.widths[lane] = width;
    w.values[lane] = value;
    w.arrived |= bit;
    if (w.arrived == participants) {
        complete_shuffle(w);
    } else {
        wait(State::at_shuffle);
    }
    return w.results[lane];
}

// Geometry checks of the runtime, in its order.
cudaError_t check_configuration(dim3 grid, dim3 block, std::size_t shared_bytes) {
    if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) {
        return cudaErrorInvalidConfiguration;
    }
    if (block.x > kMaxBlockX || block.y > kMaxBlockY || block.z > kMaxBlockZ) return cudaErrorInvalidConfiguration;
    if (std::uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock) return cudaErrorInvalidConfiguration;
    if (grid.x > kMaxGridX || grid.y > kMaxGridYZ || grid.z > kMaxGridYZ) return cudaErrorInvalidConfiguration;
    if (shared_bytes > kMaxDynamicShared) return cudaErrorInvalidValue;
    return cudaSuccess;
}

}  // namespace

void* dynamic_shared_memory() {
    BlockRunner& r = runner();
    return r.in_kernel() ? r.shared() : nullptr;
}

std::uint64_t launches_run() { return g_launches.load(std::memory_order_relaxed); }
std::uint64_t fiber_switches() { return g_switches.load(std::memory_order_relaxed); }

namespace detail {

void sync_threads() {
    BlockRunner& r = runner();
    if (!r.in_kernel()) {
        std::fprintf(stderr, "velmor_emu: __syncthreads called outside a kernel\n");
        std::abort();
    }
    r.sync_threads();
}

std::uint64_t shuffle(unsigned int mask, std::uint64_t value, int kind, int lane_arg, int width) {
    BlockRunner& r = runner();
    if (!r.in_kernel()) {
        std::fprintf(stderr, "velmor_emu: warp shuffle called outside a kernel\n");
        std::abort();
    }
    return r.shuffle(mask, value, kind, lane_arg, width);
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
    if (runner().in_kernel()) {
        std::fprintf(stderr, "velmor_emu: kernel %s launched from inside a kernel\n", name);
        std::abort();
    }
    g_launches.fetch_add(1, std::memory_order_relaxed);
    Grid g{name, grid, block, shared_bytes, body, context};
    const std::uint64_t per_plane = std::uint64_t{grid.x} * grid.y;
    const std::uint64_t blocks = per_plane * grid.z;
    const unsigned threads = block.x * block.y * block.z;
    // Enough blocks per task that a task is worth handing to another thread.
    const std::size_t grain = std::max<std::size_t>(1, 256 / threads);
    velmor::parallel_for(static_cast<std::size_t>(blocks), grain, [&](std::size_t begin, std::size_t end) {
        BlockRunner& r = runner();
        for (std::size_t i = begin; i < end; ++i) {
            if (g.failed.load(std::memory_order_relaxed)) return;
            const uint3 idx{static_cast<unsigned>(i % grid.x), static_cast<unsigned>((i / grid.x) % grid.y),
                            static_cast<unsigned>(i / per_plane)};
            if (!r.run(g, idx)) return;
        }
    });
    if (g.failed.load()) set_sticky_error(cudaErrorLaunchFailure);
}

}  // namespace detail
}  // namespace velmor_emu
