#include "server/preparation_memory.h"

#include <cstdio>
#include <malloc.h>
#include <new>
#include <sys/types.h>
#include <unistd.h>

// jemalloc's control interface (Debian's libjemalloc exports it unprefixed,
// as `mallctl`). A weak reference: it is null in a program that runs on
// glibc's allocator, so the same server library serves both.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

// jemalloc's options for the whole process, read as it starts (the
// environment's MALLOC_CONF may change them after these).
//   retain:false  What an arena hands back goes back with its address space.
//     Kept (jemalloc's default), the address space of every arena would only
//     grow to what that arena once held, for that arena alone to reuse: under
//     a capped address space, after large chats used the room up, what the
//     lanes and streams had held stayed theirs, and a small chat found no room
//     on its own threads however long the server then idled. The price: the
//     large blocks of 2 MiB chats are mapped afresh each time (measured on a
//     steady load of them: from a fifth slower to no slower, within the
//     bench's noise).
//   tcache:false  No thread caches, but where use_thread_cache() makes one.
//     A thread's cache is made as it first allocates, and when that finds no
//     memory jemalloc goes on with a cache it never made, and crashes at the
//     thread's first free: under a capped address space a new thread (a
//     pool's, a stream's) could end the process. A thread without a cache
//     allocates from its arena under the arena's lock, which halves the rate
//     of quick requests: the threads that serve them make theirs when there
//     is room for it. Not the streams' and generations' threads: a cache
//     keeps what its thread let go, some MiB a thread, and theirs would keep
//     the room a shortage left from coming back.
extern "C" const char* malloc_conf;
const char* malloc_conf = "retain:false,tcache:false";

// jemalloc's allocation with flags, weak as mallctl is.
extern "C" void* mallocx(std::size_t size, int flags) __attribute__((weak));
extern "C" void dallocx(void* ptr, int flags) __attribute__((weak));

namespace velmor {

namespace {

// Names are written in place: nothing here allocates (see the header).
template <typename T>
bool set(const char* name, T value) {
    return mallctl(name, nullptr, nullptr, &value, sizeof value) == 0;
}

template <typename T>
bool get(const char* name, T& value) {
    std::size_t size = sizeof value;
    return mallctl(name, &value, &size, nullptr, 0) == 0;
}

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

// jemalloc makes an automatic arena when a thread first needs one, and when
// it cannot (the address space used up) it fails on a null arena instead of
// returning no memory. Made when the program starts, before any other
// thread, the arenas are never made under pressure, and a failure still
// stops the program cleanly; each is some KiB (and 2 MiB of address space)
// until used. False when one could not be made.
bool make_automatic_arenas() {
    unsigned automatic = 0, own = 0;
    if (!get("opt.narenas", automatic) || !get("thread.arena", own)) return true;  // nothing to make
    bool made = true;
    for (unsigned arena = 0; arena < automatic; ++arena) made = set("thread.arena", arena) && made;
    return set("thread.arena", own) && made;
}

__attribute__((constructor)) void make_arenas_at_start() {
    if (!mallctl || make_automatic_arenas()) return;
    // Before main, which reports fatal stops: its report and status, by hand.
    static const char line[] = "velmor: fatal: cannot make the allocator's arenas: out of memory\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(101);
}

}  // namespace

void use_thread_cache() noexcept {
    if (!mallctl || !mallocx || !dallocx) return;
    // A thread's cache is made in arena 0, some tens of KiB. Room for it made
    // there and freed just before stays free for seconds (pages age before
    // they go back); without that room the thread goes on without a cache.
    constexpr std::size_t kCacheRoom = 256 * 1024;
    constexpr int kArenaZero = (0 + 1) << 20;      // MALLOCX_ARENA(0)
    constexpr int kNoThreadCache = (-1 + 2) << 8;  // MALLOCX_TCACHE_NONE
    void* room = mallocx(kCacheRoom, kArenaZero | kNoThreadCache);
    if (!room) return;
    dallocx(room, kNoThreadCache);
    (void)set("thread.tcache.enabled", true);
}

PreparationMemory& PreparationMemory::instance() {
    // Made in place, so that making it allocates nothing, and never
    // destroyed: a lane's thread may end after the process began to exit.
    alignas(PreparationMemory) static unsigned char storage[sizeof(PreparationMemory)];
    static PreparationMemory* memory = new (storage) PreparationMemory;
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
}

PreparationMemory::Lane::Lane() {
    if (!mallctl) return;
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
    if (!mallctl) {
        ::malloc_trim(0);
        return;
    }
    std::lock_guard lock(mutex_);
    for (const Arena& arena : arenas_)
        (void)mallctl(ArenaName(arena.index, "purge").text(), nullptr, nullptr, nullptr, 0);
}

}  // namespace velmor
