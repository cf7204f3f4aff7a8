#include "failing_allocations.h"

#include <cstdlib>
#include <algorithm>
#include <new>

namespace {
thread_local bool failing = false;
}  // namespace

namespace velmor::test {
FailingAllocations::FailingAllocations() { failing = true; }
FailingAllocations::~FailingAllocations() { failing = false; }
}  // namespace velmor::test

#if !defined(__SANITIZE_ADDRESS__)
// The array, sized and no-throw forms of the standard library call these.
void* operator new(std::size_t size) {
    if (failing) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
    if (failing) throw std::bad_alloc();
    void* p = nullptr;
    const std::size_t alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
    if (::posix_memalign(&p, alignment, size ? size : 1) == 0) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
