/*
 * Runs one block of an emulated launch on the calling OS thread, one fiber per CUDA thread. run
 * resets the per-thread and per-warp state, then switches from the scheduler context into thread
 * 0. Control comes back to run only when no thread is ready or after a fault. A thread blocked at
 * __syncthreads or a shuffle parks in wait(), which switches straight to the next ready thread. A
 * finished thread lends its fiber to a thread that has not started. Fibers, the free list and the
 * shared buffer persist across the blocks a runner runs.
 */
#include "block_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace velmor_emu::detail {

namespace {

// FiberStack rounds this up to whole pages and maps one inaccessible guard page below it.
constexpr std::size_t kFiberStackBytes = 64 * 1024;

// Thrown through a fiber's kernel frames when its block faults, so that
// whatever those frames hold is released before the block is abandoned.
struct BlockFault {};

// Shared by the runners of all OS threads, so fault lines from blocks running in parallel do not
// interleave.
std::mutex g_report_mu;

}  // namespace

struct BlockRunner::Fiber {
    FiberStack stack{kFiberStackBytes};
    FiberContext ctx;
};

struct BlockRunner::Warp {
    unsigned present = 0;  // lanes that exist in this block
    unsigned exited = 0;
    // Lanes that have reached the shuffle being gathered; zero means no shuffle is in progress.
    unsigned arrived = 0;
    unsigned mask = 0;  // participants of the shuffle being gathered
    // ShuffleKind of that shuffle, fixed by its first arrival.
    int kind = 0;
    // The source lane or offset, and the width, may differ from lane to lane.
    int args[kWarp]{};
    int widths[kWarp]{};
    std::uint64_t values[kWarp]{};
    std::uint64_t results[kWarp]{};
};

// Allocated once at the maximum size, as float4 so the buffer is 16-byte aligned.
BlockRunner::BlockRunner() : shared_(new float4[kMaxDynamicShared / sizeof(float4)]) {}
BlockRunner::~BlockRunner() = default;

BlockRunner& block_runner() {
    // One runner per OS thread, so blocks running in parallel share no fibers, threads or shared
    // memory.
    thread_local BlockRunner r;
    return r;
}

void* BlockRunner::shared() { return in_kernel() ? static_cast<void*>(shared_.get()) : nullptr; }

std::uint64_t BlockRunner::take_switches() {
    const std::uint64_t n = switches_;
    switches_ = 0;
    return n;
}

bool BlockRunner::run(const GridRun& grid, uint3 block_idx) {
    const dim3 b = grid.block;
    count_ = b.x * b.y * b.z;
    threads_.resize(count_);
    for (unsigned t = 0; t < count_; ++t) {
        // Linear index to coordinates with x fastest. For a 4x2x2 block, t=13 gives x=1, y=3%2=1,
        // z=13/8=1.
        threads_[t] = Thread{uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)}, State::ready, -1};
    }
    // Ceiling division: 70 threads make 3 warps.
    warps_.assign((count_ + kWarp - 1) / kWarp, Warp{});
    for (unsigned w = 0; w < warps_.size(); ++w) {
        const unsigned lanes = std::min(kWarp, count_ - w * kWarp);
        // With 70 threads the last warp has 6 lanes, so present is 0x3F. A full warp uses ~0u
        // because 1u<<32 is undefined.
        warps_[w].present = lanes == kWarp ? ~0u : (1u << lanes) - 1;
    }
    // Every fiber is free at the start of a block; the lowest numbers first.
    free_fibers_.clear();
    // Pushed in descending order so back(), which take_fiber pops, is fiber 0.
    for (unsigned f = static_cast<unsigned>(fibers_.size()); f-- > 0;) free_fibers_.push_back(f);
    grid_ = &grid;
    at_barrier_ = 0;
    exited_ = 0;
    faulted_ = false;
    blockIdx = block_idx;
    blockDim = b;
    gridDim = grid.grid;
    // Shared memory is not initialised on a device either: poison it.
    std::memset(shared_.get(), 0xFF, grid.shared_bytes);

    // Control comes back here only when no thread is ready (the block is
    // done, or stuck) or on a fault.
    fiber_switch(scheduler_, enter(0));
    // No fault and not every thread exited means each remaining thread waits at a barrier or
    // shuffle that can never complete.
    if (exited_ < count_ && !faulted_) {
        unsigned shuffling = 0;
        for (const Thread& t : threads_) shuffling += t.state == State::at_shuffle;
        report("no thread can continue: " + std::to_string(at_barrier_) + " wait at __syncthreads, " +
               std::to_string(shuffling) + " wait at a warp shuffle, " + std::to_string(exited_) + " have exited");
    }
    grid_ = nullptr;
    return !faulted_;
}

void BlockRunner::fiber_main(void* self) {
    // Finishes the sanitizer's record of the switch onto this fresh stack before kernel code runs.
    fiber_started();
    static_cast<BlockRunner*>(self)->run_threads();
}

void BlockRunner::run_threads() {
    for (;;) {
        try {
            // Runs the kernel as the thread in current_. A fault raised inside it unwinds the
            // kernel's frames to here.
            grid_->body(grid_->context);
            thread_exited();
        } catch (const BlockFault&) {
            // Reported where it was raised.
        } catch (...) {
            report("an exception left the kernel");
        }
        // Nothing with a destructor is alive on this stack here.
        Thread& done = threads_[current_];
        done.state = State::done;
        const unsigned me = static_cast<unsigned>(done.fiber);
        // After a fault the block is abandoned: other threads stay parked on their fibers, and the
        // next run re-marks every fiber free.
        if (faulted_) fiber_exit(fibers_[me]->ctx, scheduler_);
        const int next = next_ready();
        // Reusing this fiber for an unstarted thread avoids a context switch; the loop simply
        // calls the body again on the same stack.
        if (next >= 0 && threads_[next].fiber < 0) {
            // A thread that has not started yet runs on this fiber.
            threads_[next].fiber = static_cast<int>(me);
            current_ = static_cast<unsigned>(next);
            threadIdx = threads_[next].tid;
            continue;
        }
        free_fibers_.push_back(me);
        // fiber_exit does not return, so destructors of anything still alive here would never run.
        fiber_exit(fibers_[me]->ctx, next < 0 ? scheduler_ : enter(static_cast<unsigned>(next)));
    }
}

void BlockRunner::thread_exited() {
    ++exited_;
    // The waiters counted a release that now can never come.
    if (at_barrier_ > 0) {
        fault(thread_name(current_) + " exited while " + std::to_string(at_barrier_) +
              " threads wait at __syncthreads");
    }
    Warp& w = warps_[current_ / kWarp];
    const unsigned bit = 1u << (current_ % kWarp);
    w.exited |= bit;
    // A non-zero arrived means a shuffle is being gathered; if this lane is in its mask it would
    // never arrive.
    if (w.arrived != 0 && (w.mask & bit)) fault(thread_name(current_) + " exited while its warp waits for it at a shuffle");
}

int BlockRunner::next_ready() const {
    // Round robin from the thread after current_, wrapping; current_ itself is never picked.
    // Returns -1 when nothing is ready.
    for (unsigned t = current_ + 1; t < count_; ++t) {
        if (threads_[t].state == State::ready) return static_cast<int>(t);
    }
    for (unsigned t = 0; t < current_; ++t) {
        if (threads_[t].state == State::ready) return static_cast<int>(t);
    }
    return -1;
}

unsigned BlockRunner::take_fiber() {
    if (free_fibers_.empty()) {
        // Fibers are held through unique_ptr so a FiberContext reference, such as the one wait
        // holds across enter, stays valid when the vector grows.
        fibers_.push_back(std::make_unique<Fiber>());
        return static_cast<unsigned>(fibers_.size() - 1);
    }
    const unsigned f = free_fibers_.back();
    free_fibers_.pop_back();
    return f;
}

FiberContext& BlockRunner::enter(unsigned thread) {
    Thread& t = threads_[thread];
    if (t.fiber < 0) {
        t.fiber = static_cast<int>(take_fiber());
        Fiber& f = *fibers_[static_cast<unsigned>(t.fiber)];
        // The fiber number is the colour that offsets its stack top.
        fiber_init(f.ctx, f.stack, &BlockRunner::fiber_main, this, static_cast<unsigned>(t.fiber));
    }
    current_ = thread;
    threadIdx = t.tid;
    // Counts every entry into a thread, first starts included.
    ++switches_;
    return fibers_[static_cast<unsigned>(t.fiber)]->ctx;
}

void BlockRunner::wait(State state) {
    Thread& t = threads_[current_];
    t.state = state;
    FiberContext& mine = fibers_[static_cast<unsigned>(t.fiber)]->ctx;
    const int next = next_ready();
    // Returns only when some thread later enters this one, after a barrier or shuffle release has
    // set it ready.
    fiber_switch(mine, next < 0 ? scheduler_ : enter(static_cast<unsigned>(next)));
}

void BlockRunner::report(const std::string& message) {
    {
        std::lock_guard lock(g_report_mu);
        std::fprintf(stderr, "velmor_emu: %s: %s\n", where().c_str(), message.c_str());
    }
    // Makes run return false and sends run_threads back to the scheduler.
    faulted_ = true;
}

void BlockRunner::fault(const std::string& message) {
    report(message);
    throw BlockFault{};
}

std::string BlockRunner::where() const {
    return std::string("kernel ") + grid_->name + ", block (" + std::to_string(blockIdx.x) + "," +
           std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) + ")";
}

std::string BlockRunner::thread_name(unsigned t) const {
    const uint3 id = threads_[t].tid;
    return "thread (" + std::to_string(id.x) + "," + std::to_string(id.y) + "," + std::to_string(id.z) + ")";
}

void BlockRunner::sync_threads() {
    // Once any thread has exited, the arrival count can never reach count_.
    if (exited_ > 0) {
        fault(thread_name(current_) + " reached __syncthreads after " + std::to_string(exited_) +
              " threads of its block exited");
    }
    // count_ includes the caller, so the last arrival does not wait.
    if (++at_barrier_ == count_) {
        // The last arrival releases the others and runs on.
        at_barrier_ = 0;
        for (Thread& t : threads_) {
            if (t.state == State::at_barrier) t.state = State::ready;
        }
        return;
    }
    wait(State::at_barrier);
}

void BlockRunner::complete_shuffle(unsigned warp) {
    Warp& w = warps_[warp];
    for (unsigned lane = 0; lane < kWarp; ++lane) {
        if (!(w.mask & (1u << lane))) continue;
        const unsigned width = static_cast<unsigned>(w.widths[lane]);
        const unsigned arg = static_cast<unsigned>(w.args[lane]);
        // Width is a power of two. For lane 13 with width 8: segment 8, in_seg 5.
        const unsigned segment = lane & ~(width - 1);
        const unsigned in_seg = lane & (width - 1);
        unsigned src = lane;
        switch (w.kind) {
            case shfl_idx:
                // The index wraps inside the segment: width 8 and arg 10 give lane 13 src 8+2=10.
                src = segment + (arg & (width - 1));
                break;
            case shfl_up:
                // Lanes below the delta keep their own value: lane 13, width 8, arg 6 has in_seg
                // 5, so src stays 13.
                if (in_seg >= arg) src = lane - arg;
                break;
            case shfl_down:
                // Lane 13, width 8, arg 2: 5+2=7<8, so src=15.
                if (in_seg + arg < width) src = lane + arg;
                break;
            default: {
                const unsigned other = lane ^ arg;
                // A partner outside the lane's segment, or past the warp, leaves the lane with its
                // own value.
                if (other < kWarp && (other & ~(width - 1)) == segment) src = other;
                break;
            }
        }
        // Reading a lane that takes no part gives an undefined value on a
        // device; here it is NaN bits so the result shows it.
        w.results[lane] = (w.mask & (1u << src)) ? w.values[src] : ~std::uint64_t{0};
    }
    // Frees the warp for its next shuffle. Results stay until each waiting lane reads them on
    // resuming.
    w.arrived = 0;
    for (unsigned lane = 0; lane < kWarp; ++lane) {
        Thread* t = (w.mask & (1u << lane)) ? &threads_[warp * kWarp + lane] : nullptr;
        // The completing lane is running, not at_shuffle, so only the waiting lanes become ready.
        if (t != nullptr && t->state == State::at_shuffle) t->state = State::ready;
    }
}

std::uint64_t BlockRunner::shuffle(unsigned mask, std::uint64_t value, int kind, int arg, int width) {
    const unsigned lane = current_ % kWarp;
    const unsigned warp = current_ / kWarp;
    Warp& w = warps_[warp];
    const unsigned bit = 1u << lane;
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
        fault(thread_name(current_) + " shuffles with width " + std::to_string(width) +
              ", which is not a power of two up to 32");
    }
    if (!(mask & bit)) fault(thread_name(current_) + " shuffles with a mask that leaves out its own lane");
    // Absent lanes of a partial last warp are dropped, so they are not waited for.
    const unsigned participants = mask & w.present;
    if (participants & w.exited) fault(thread_name(current_) + " shuffles with lanes that have exited");
    // The first arrival fixes the mask and kind that every later arrival must match.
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
        complete_shuffle(warp);
    } else {
        wait(State::at_shuffle);
    }
    // For a lane that waited, complete_shuffle, run by the last arrival, filled this result.
    return w.results[lane];
}

}  // namespace velmor_emu::detail
