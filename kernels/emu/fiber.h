#pragma once
// Minimal stackful fibers for the emulated CUDA threads: a hand-written
// context switch (callee-saved registers, the floating-point control words and
// the stack pointer) so a switch costs a few nanoseconds and no system call.
#include <cstddef>

namespace velmor_emu::detail {

// A fiber's stack with a guard page below it, so an overflow faults instead of
// corrupting its neighbour.
class FiberStack {
public:
    explicit FiberStack(std::size_t bytes);
    ~FiberStack();
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;
    void* top() const { return top_; }
    void* bottom() const { return bottom_; }
    std::size_t size() const { return usable_; }

private:
    void* map_ = nullptr;
    std::size_t map_bytes_ = 0;
    void* bottom_ = nullptr;
    void* top_ = nullptr;
    std::size_t usable_ = 0;
};

using FiberEntry = void (*)(void* arg);

// Saved context of a suspended fiber (or of the scheduler).
struct FiberContext {
    void* sp = nullptr;
    void* fake_stack = nullptr;  // address-sanitizer bookkeeping only
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
};

// Prepares `ctx` so that the first switch to it calls entry(arg) on `stack`.
// entry must never return; it ends by switching away for good. Fibers that
// run together get different `color`s (their stacks start at different cache
// sets).
void fiber_init(FiberContext& ctx, const FiberStack& stack, FiberEntry entry, void* arg, unsigned color);
// Saves the running context in `from` and resumes `to`.
void fiber_switch(FiberContext& from, FiberContext& to);
// Like fiber_switch, for a fiber leaving for the last time.
[[noreturn]] void fiber_exit(FiberContext& from, FiberContext& to);
// A fresh fiber calls this before anything else.
void fiber_started();

}  // namespace velmor_emu::detail
