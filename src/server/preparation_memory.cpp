#include "server/preparation_memory.h"

#include "core/allocator.h"

#include <cstdio>
#include <malloc.h>
#include <new>
#include <sys/types.h>

namespace velmor {

using allocator::get;
using allocator::set;

namespace {

// How long a lane's arena keeps the pages it let go before they go back.
constexpr ssize_t kLaneDecayMs = 1000;

// "arena.<arena>.<what>".
class ArenaName {
public:
    ArenaName(unsigned arena, const char* what) { std::snprintf(text_, sizeof text_, "arena.%u.%s", arena, what); }
    const char* text() const { return text_; }

private:
    char text_[64];
};

}  // namespace

PreparationMemory& PreparationMemory::instance() {
    // Made in place, so that making it allocates nothing, and never
    // destroyed: a lane's thread may end after the process began to exit.
    alignas(PreparationMemory) static unsigned char storage[sizeof(PreparationMemory)];
    static PreparationMemory* memory = new (storage) PreparationMemory;
    return *memory;
}

PreparationMemory::Lane::Lane() {
    if (!allocator::present()) return;
    PreparationMemory& memory = instance();
    arena_ = memory.take_arena();
    if (!arena_) return;  // the lane allocates as any thread does
    if (!set("thread.arena", *arena_)) {
        memory.give_back(*arena_);
        arena_.reset();
        return;
    }
    // A thread cache would keep blocks the lane freed out of the arena, where
    // a purge cannot reach them.
    (void)set("thread.tcache.enabled", false);
}

PreparationMemory::Lane::~Lane() {
    if (arena_) instance().give_back(*arena_);
}

std::optional<unsigned> PreparationMemory::take_arena() {
    std::lock_guard lock(mutex_);
    for (Arena& arena : arenas_)
        if (!arena.held) {
            arena.held = true;
            return arena.index;
        }
    // The entry's room first: an arena made and not recorded would be lost.
    try {
        arenas_.reserve(arenas_.size() + 1);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    unsigned arena = 0;
    if (!get("arenas.create", arena)) return std::nullopt;
    // A purge hands pages back at once (MADV_DONTNEED) rather than lazily
    // (MADV_FREE): lazily freed pages still count as the process's resident
    // memory until the kernel is short of it.
    (void)set(ArenaName(arena, "muzzy_decay_ms").text(), static_cast<ssize_t>(0));
    // What a lane let go goes back a second later, busy or not, rather than
    // the default ten. With the address space handed back too (see
    // malloc_conf), the lanes' arenas held twice as many freed pages at the
    // peak of a steady load of large chats (some 280 MiB against 150) with
    // the default; with a second, fewer than before. Preparing was no slower
    // for it.
    (void)set(ArenaName(arena, "dirty_decay_ms").text(), static_cast<ssize_t>(kLaneDecayMs));
    arenas_.push_back({arena, true});
    return arena;
}

void PreparationMemory::give_back(unsigned arena) noexcept {
    std::lock_guard lock(mutex_);
    for (Arena& a : arenas_)
        if (a.index == arena) a.held = false;
}

void PreparationMemory::release() noexcept {
    if (!allocator::present()) {
        ::malloc_trim(0);
        return;
    }
    std::lock_guard lock(mutex_);
    for (const Arena& arena : arenas_)
        (void)allocator::act(ArenaName(arena.index, "purge").text());
}

}  // namespace velmor
