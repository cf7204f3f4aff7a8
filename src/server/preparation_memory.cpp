#include "server/preparation_memory.h"

#include <malloc.h>
#include <string>
#include <sys/types.h>

// jemalloc's control interface (Debian's libjemalloc exports it unprefixed,
// as `mallctl`). A weak reference: it is null in a program that runs on
// glibc's allocator, so the same server library serves both.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velmor {

namespace {

template <typename T>
bool set(const std::string& name, T value) {
    return mallctl(name.c_str(), nullptr, nullptr, &value, sizeof value) == 0;
}

std::string arena_name(unsigned arena, const char* what) { return "arena." + std::to_string(arena) + "." + what; }

}  // namespace

// The arena the calling lane holds: it goes back to the free ones when the
// thread ends.
class LaneArena {
public:
    ~LaneArena() {
        if (held_) PreparationMemory::instance().leave(arena_);
    }
    void hold(unsigned arena) {
        arena_ = arena;
        held_ = true;
    }
    bool held() const { return held_; }

private:
    unsigned arena_ = 0;
    bool held_ = false;
};

namespace {
thread_local LaneArena lane_arena;
}  // namespace

PreparationMemory& PreparationMemory::instance() {
    // Never destroyed: a lane's thread may end after the process began to exit.
    static PreparationMemory* memory = new PreparationMemory;
    return *memory;
}

PreparationMemory::PreparationMemory() {
    if (!mallctl) return;
    // The other threads' arenas (streams, connections, generations) hand
    // back what they let go as it ages, but jemalloc ages an arena's pages
    // only when that arena is used again: a server left idle after a load
    // would keep them. One background thread ages every arena on its own
    // clock; the engine's pages, reused at every token, never age.
    (void)set("max_background_threads", static_cast<std::size_t>(1));
    (void)set("background_thread", true);
    // jemalloc makes an automatic arena when a thread first needs it, and
    // when it cannot (the address space is exhausted) it fails on a null
    // arena instead of returning no memory. Made now, while there is room,
    // the arenas are never made under pressure; each is some kilobytes
    // until used.
    unsigned automatic = 0, own = 0;
    std::size_t size = sizeof automatic;
    if (mallctl("opt.narenas", &automatic, &size, nullptr, 0) != 0) return;
    size = sizeof own;
    if (mallctl("thread.arena", &own, &size, nullptr, 0) != 0) return;
    for (unsigned arena = 0; arena < automatic; ++arena) (void)set("thread.arena", arena);
    (void)set("thread.arena", own);
}

void PreparationMemory::enter() {
    if (!mallctl || lane_arena.held()) return;
    unsigned arena = 0;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            arena = free_.back();
            free_.pop_back();
        } else {
            std::size_t size = sizeof arena;
            // Without an arena of its own the lane allocates as any thread.
            if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) return;
            // A purge hands pages back at once (MADV_DONTNEED) rather than
            // lazily (MADV_FREE): lazily freed pages still count as the
            // process's resident memory until the kernel is short of it.
            (void)set(arena_name(arena, "muzzy_decay_ms"), static_cast<ssize_t>(0));
            all_.push_back(arena);
        }
    }
    if (!set("thread.arena", arena)) return leave(arena);
    lane_arena.hold(arena);
    // A thread cache would keep blocks the lane freed out of the arena, where
    // a purge cannot reach them.
    (void)set("thread.tcache.enabled", false);
}

void PreparationMemory::leave(unsigned arena) {
    std::lock_guard lock(mutex_);
    free_.push_back(arena);
}

void PreparationMemory::release() {
    if (!mallctl) {
        ::malloc_trim(0);
        return;
    }
    std::lock_guard lock(mutex_);
    for (unsigned arena : all_) (void)mallctl(arena_name(arena, "purge").c_str(), nullptr, nullptr, nullptr, 0);
}

}  // namespace velmor
