#include "fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VELMOR_EMU_ASAN 1
#endif

#if !defined(__x86_64__)
#error "the emulated CUDA threads need the x86-64 context switch"
#endif

// velmor_emu_switch(void** save_sp, void* next_sp): pushes the callee-saved
// registers, stores the stack pointer, loads the other one and pops the same
// set. The floating-point control words are not switched: every fiber of a
// thread runs with the thread's rounding mode, and kernels never change it. A fresh fiber's stack is laid out so
// that the final `ret` lands in velmor_emu_fiber_start with the entry function
// in r13 and its argument in r12.
asm(R"(
    .text
    .p2align 4
    .globl velmor_emu_switch
    .type velmor_emu_switch, @function
velmor_emu_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size velmor_emu_switch, .-velmor_emu_switch

    .p2align 4
    .globl velmor_emu_fiber_start
    .type velmor_emu_fiber_start, @function
velmor_emu_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size velmor_emu_fiber_start, .-velmor_emu_fiber_start
)");

extern "C" void velmor_emu_switch(void** save_sp, void* next_sp);
extern "C" void velmor_emu_fiber_start();

namespace velmor_emu::detail {

namespace {
std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

#if defined(VELMOR_EMU_ASAN)
// Bounds of the OS thread's own stack, which the scheduler context runs on.
void thread_stack_bounds(const void** bottom, std::size_t* size) {
    pthread_attr_t attr;
    void* addr = nullptr;
    std::size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &bytes);
        pthread_attr_destroy(&attr);
    }
    *bottom = addr;
    *size = bytes;
}
#endif
}  // namespace

FiberStack::FiberStack(std::size_t bytes) {
    const std::size_t page = page_size();
    usable_ = (bytes + page - 1) / page * page;
    map_bytes_ = usable_ + page;
    map_ = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_ == MAP_FAILED) {
        std::fprintf(stderr, "velmor_emu: cannot map a fiber stack of %zu bytes\n", map_bytes_);
        std::abort();
    }
    mprotect(map_, page, PROT_NONE);
    bottom_ = static_cast<char*>(map_) + page;
    top_ = static_cast<char*>(bottom_) + usable_;
}

FiberStack::~FiberStack() {
    if (map_ != nullptr && map_ != MAP_FAILED) munmap(map_, map_bytes_);
}

void fiber_init(FiberContext& ctx, const FiberStack& stack, FiberEntry entry, void* arg, unsigned color) {
#if defined(VELMOR_EMU_ASAN)
    // A fiber never returns from its first frame, and an abandoned one from
    // none: clear the redzones its frames left before the stack is reused.
    ASAN_UNPOISON_MEMORY_REGION(stack.bottom(), stack.size());
#endif
    // Stacks are whole pages apart, so without an offset every fiber's saved
    // frame would fall into the same level-1 cache set.
    auto top = (reinterpret_cast<std::uintptr_t>(stack.top()) - (color % 63) * 64) & ~std::uintptr_t{15};
    // After the switch's final `ret` the stack pointer is `top - 16`, 16-byte
    // aligned, so the call in velmor_emu_fiber_start follows the ABI.
    auto* frame = reinterpret_cast<std::uint64_t*>(top - 16 - 56);
    frame[0] = 0;                                        // r15
    frame[1] = 0;                                        // r14
    frame[2] = reinterpret_cast<std::uint64_t>(entry);  // r13
    frame[3] = reinterpret_cast<std::uint64_t>(arg);    // r12
    frame[4] = 0;                                        // rbx
    frame[5] = 0;                                        // rbp
    frame[6] = reinterpret_cast<std::uint64_t>(&velmor_emu_fiber_start);
    ctx.sp = frame;
    ctx.fake_stack = nullptr;
    ctx.stack_bottom = stack.bottom();
    ctx.stack_size = stack.size();
}

void fiber_switch(FiberContext& from, FiberContext& to) {
#if defined(VELMOR_EMU_ASAN)
    if (from.stack_bottom == nullptr) thread_stack_bounds(&from.stack_bottom, &from.stack_size);
    __sanitizer_start_switch_fiber(&from.fake_stack, to.stack_bottom, to.stack_size);
#endif
    velmor_emu_switch(&from.sp, to.sp);
#if defined(VELMOR_EMU_ASAN)
    __sanitizer_finish_switch_fiber(from.fake_stack, nullptr, nullptr);
#endif
}

void fiber_exit(FiberContext& from, FiberContext& to) {
#if defined(VELMOR_EMU_ASAN)
    __sanitizer_start_switch_fiber(nullptr, to.stack_bottom, to.stack_size);
#endif
    velmor_emu_switch(&from.sp, to.sp);
    __builtin_unreachable();
}

// Called first thing on a fresh fiber, before its entry function runs.
void fiber_started() {
#if defined(VELMOR_EMU_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

}  // namespace velmor_emu::detail
