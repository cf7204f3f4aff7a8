// Preloaded into a velmor process by the tests of how a run ends when memory
// runs out: the RUNNING_OUT_AT_THREAD-th thread start fails (EAGAIN), and
// from then on every allocation fails, through malloc and its kin and
// through operator new alike (jemalloc answers operator new itself, not
// through malloc). Start-up then finds memory gone just where it must stop.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> thread_starts{0};
std::atomic<bool> running_out{false};

int failing_start() {
    static const int at = [] {
        const char* text = std::getenv("RUNNING_OUT_AT_THREAD");
        return text ? std::atoi(text) : 0;
    }();
    return at;
}

// The next definition of `name` after this library's: the program's own
// allocator, or the C library's.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// dlsym may allocate while it looks the allocator itself up: such blocks
// come from here (they live as long as the process, and are never freed).
bool looking_up = false;
alignas(16) unsigned char early[16384];
std::size_t early_used = 0;

void* early_block(std::size_t n) {
    const std::size_t size = (n + 15) & ~std::size_t{15};
    if (size > sizeof early - early_used) return nullptr;
    void* block = early + early_used;
    early_used += size;
    return block;
}

bool out_of_memory() {
    if (!running_out.load(std::memory_order_relaxed)) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    static const auto real = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        "pthread_create");
    const int at = failing_start();
    if (at > 0 && thread_starts.fetch_add(1) + 1 >= at) {
        running_out.store(true);
        return EAGAIN;
    }
    return real(thread, attr, body, arg);
}

void* malloc(std::size_t n) {
    static void* (*real)(std::size_t) = nullptr;
    if (!real) {
        if (looking_up) return early_block(n);
        looking_up = true;
        real = next<void* (*)(std::size_t)>("malloc");
        looking_up = false;
    }
    return out_of_memory() ? nullptr : real(n);
}

void* calloc(std::size_t count, std::size_t n) {
    static void* (*real)(std::size_t, std::size_t) = nullptr;
    if (!real) {
        if (looking_up) return early_block(count * n);  // the block is zero
        looking_up = true;
        real = next<void* (*)(std::size_t, std::size_t)>("calloc");
        looking_up = false;
    }
    return out_of_memory() ? nullptr : real(count, n);
}

void* realloc(void* p, std::size_t n) {
    static const auto real = next<void* (*)(void*, std::size_t)>("realloc");
    return out_of_memory() ? nullptr : real(p, n);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    static const auto real = next<int (*)(void**, std::size_t, std::size_t)>("posix_memalign");
    return out_of_memory() ? ENOMEM : real(out, alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) {
    static const auto real = next<void* (*)(std::size_t, std::size_t)>("aligned_alloc");
    return out_of_memory() ? nullptr : real(alignment, n);
}

void* memalign(std::size_t alignment, std::size_t n) {
    static const auto real = next<void* (*)(std::size_t, std::size_t)>("memalign");
    return out_of_memory() ? nullptr : real(alignment, n);
}

}  // extern "C"

void* operator new(std::size_t n) {
    static const auto real = next<void* (*)(std::size_t)>("_Znwm");
    if (out_of_memory()) throw std::bad_alloc();
    return real(n);
}

void* operator new[](std::size_t n) {
    static const auto real = next<void* (*)(std::size_t)>("_Znam");
    if (out_of_memory()) throw std::bad_alloc();
    return real(n);
}

void* operator new(std::size_t n, std::align_val_t alignment) {
    static const auto real = next<void* (*)(std::size_t, std::align_val_t)>("_ZnwmSt11align_val_t");
    if (out_of_memory()) throw std::bad_alloc();
    return real(n, alignment);
}

void* operator new[](std::size_t n, std::align_val_t alignment) {
    static const auto real = next<void* (*)(std::size_t, std::align_val_t)>("_ZnamSt11align_val_t");
    if (out_of_memory()) throw std::bad_alloc();
    return real(n, alignment);
}

void* operator new(std::size_t n, const std::nothrow_t& tag) noexcept {
    static const auto real = next<void* (*)(std::size_t, const std::nothrow_t&)>("_ZnwmRKSt9nothrow_t");
    return out_of_memory() ? nullptr : real(n, tag);
}

void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    static const auto real = next<void* (*)(std::size_t, const std::nothrow_t&)>("_ZnamRKSt9nothrow_t");
    return out_of_memory() ? nullptr : real(n, tag);
}
