/*
 * Makes operator new throw std::bad_alloc on demand for tests. A thread-local flag covers the
 * calling thread, and an atomic name covers every thread whose kernel-reported name matches. Each
 * replaced operator new checks both before allocating with malloc or posix_memalign. Every delete
 * form hands memory back with free.
 */
#include "failing_allocations.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/prctl.h>

namespace {
// Set only by FailingAllocations on its own thread, so other threads allocate as usual.
thread_local bool failing = false;
// The name of the threads whose allocations fail, or null.
std::atomic<const char*> failing_thread_name{nullptr};

[[maybe_unused]] bool allocation_fails() {
    if (failing) return true;
    const char* name = failing_thread_name.load(std::memory_order_acquire);
    if (!name) return false;
    // Zero-filled so strncmp over 16 bytes stops at a terminator; a failed prctl lets the
    // allocation go ahead.
    char own[16] = {};  // the kernel's names are at most 15 bytes
    return ::prctl(PR_GET_NAME, own) == 0 && std::strncmp(own, name, sizeof own) == 0;
}
}  // namespace

namespace velmor::test {
FailingAllocations::FailingAllocations() { failing = true; }
FailingAllocations::~FailingAllocations() { failing = false; }
FailingAllocationsOn::FailingAllocationsOn(const char* thread_name) {
    failing_thread_name.store(thread_name, std::memory_order_release);
}
FailingAllocationsOn::~FailingAllocationsOn() { failing_thread_name.store(nullptr, std::memory_order_release); }
}  // namespace velmor::test

#if !defined(__SANITIZE_ADDRESS__)
// The array, sized and no-throw forms of the standard library call these.
void* operator new(std::size_t size) {
    if (allocation_fails()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
    if (allocation_fails()) throw std::bad_alloc();
    void* p = nullptr;
    // posix_memalign needs a multiple of sizeof(void*), so smaller alignments such as 4 are raised
    // to it.
    const std::size_t alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
    if (::posix_memalign(&p, alignment, size ? size : 1) == 0) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
