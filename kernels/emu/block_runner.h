#pragma once
// Runs the threads of one block of an emulated launch on the calling OS
// thread. Every CUDA thread that has to wait (at a barrier or a warp shuffle)
// keeps its own fiber, with its own stack and registers; a thread that runs to
// its end without waiting hands its fiber to the next thread that has not
// started, so kernels without synchronisation run without switching.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cuda_emu.h"
#include "fiber.h"

namespace velmor_emu::detail {

constexpr std::size_t kMaxDynamicShared = 48 * 1024;
constexpr unsigned kWarp = 32;

// What every block of one launch shares.
struct GridRun {
    const char* name;
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    BlockBody body;
    void* context;
};

class BlockRunner {
public:
    BlockRunner();
    ~BlockRunner();
    BlockRunner(const BlockRunner&) = delete;
    BlockRunner& operator=(const BlockRunner&) = delete;

    // Runs one block to its end. False when it faulted: the fault has been
    // reported on standard error and the block abandoned.
    bool run(const GridRun& grid, uint3 block_idx);

    // Called by the running CUDA thread.
    void sync_threads();
    std::uint64_t shuffle(unsigned mask, std::uint64_t value, int kind, int arg, int width);
    void* shared();
    bool in_kernel() const { return grid_ != nullptr; }
    // Context switches made since the last call.
    std::uint64_t take_switches();

private:
    enum class State : unsigned char { ready, at_barrier, at_shuffle, done };
    struct Thread {
        uint3 tid{};
        State state = State::ready;
        int fiber = -1;  // -1 until the thread starts
    };
    struct Fiber;
    struct Warp;

    static void fiber_main(void* self);
    [[noreturn]] void run_threads();
    void thread_exited();
    void wait(State state);
    int next_ready() const;
    detail::FiberContext& enter(unsigned thread);
    unsigned take_fiber();
    void complete_shuffle(unsigned warp);
    void report(const std::string& message);
    [[noreturn]] void fault(const std::string& message);
    std::string where() const;
    std::string thread_name(unsigned t) const;

    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<unsigned> free_fibers_;
    std::vector<Thread> threads_;
    std::vector<Warp> warps_;
    FiberContext scheduler_;
    std::unique_ptr<float4[]> shared_;  // dynamic shared memory, 16-byte aligned
    const GridRun* grid_ = nullptr;
    unsigned count_ = 0;  // threads in the block
    unsigned current_ = 0;
    unsigned at_barrier_ = 0;
    unsigned exited_ = 0;
    bool faulted_ = false;
    std::uint64_t switches_ = 0;
};

// The calling OS thread's runner.
BlockRunner& block_runner();

}  // namespace velmor_emu::detail
