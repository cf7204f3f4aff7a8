#include "core/allocator.h"

#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

// jemalloc's interface (Debian's libjemalloc exports it unprefixed). Weak
// references: null in a program that runs on another allocator, so the
// same code serves every program of the tree.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
extern "C" void* mallocx(std::size_t size, int flags) __attribute__((weak));
extern "C" void dallocx(void* ptr, int flags) __attribute__((weak));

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
//   tcache:false  No thread makes a cache of small blocks on its own (see
//     the header): those that serve many small requests make theirs through
//     use_thread_cache(), where making it cannot fail. Not the streams' and
//     generations' threads: a cache keeps what its thread let go, some MiB a
//     thread, and theirs would keep the room a shortage left from coming
//     back.
extern "C" const char* malloc_conf;
const char* malloc_conf = "retain:false,tcache:false";

namespace velmor::allocator {

namespace {

constexpr int kNoThreadCache = (-1 + 2) << 8;           // MALLOCX_TCACHE_NONE
constexpr unsigned kCacheArena = 0;                      // where jemalloc makes every thread's cache
constexpr int kInCacheArena = (kCacheArena + 1) << 20;  // MALLOCX_ARENA(0)
// The most caches at once: the connection loop and every quick thread of a
// server, with some to spare. Arena 0 then never holds more free room than
// jemalloc splits for a cache (see free_room_splits_for).
constexpr std::size_t kMostCaches = 40;
// Below this a block is a small one, made in a slab with others rather than
// from free room of its own.
constexpr std::size_t kLeastLargeBlock = 16 * 1024;

// Arena 0, set aside for the threads' caches as the program starts.
struct CacheArena {
    std::mutex mutex;  // caches are made and let go, and threads placed, one at a time
    bool set_aside = false;
    unsigned automatic = 0;        // jemalloc's automatic arenas, 0 among them
    std::size_t cache_bytes = 0;   // what a thread's cache asks of arena 0
    std::size_t cache_extent = 0;  // and what that takes of it
    std::size_t fit = 0;           // jemalloc's lg_extent_max_active_fit
    std::size_t page = 0;
    std::size_t live = 0;     // caches made and not let go
    unsigned next_arena = 1;  // where the next thread placed here goes, round the others
};
constinit CacheArena cache_arena;
// Whether the calling thread made a cache here. Plain data: a thread-local
// object with a destructor would be registered with an allocation.
constinit thread_local bool has_cache = false;

// The arenas' statistics as they are now (jemalloc keeps a snapshot).
bool refresh_statistics() noexcept {
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    return control("epoch", &epoch, &size, &epoch, size);
}

template <typename T>
bool statistic(const char* name, T& value) noexcept {
    return refresh_statistics() && get(name, value);
}

// Arena 0 as it is now: its pages in use, and free (in arena 0 set aside
// they never age out, but all go back each time a thread starts: see the
// header), and the threads bound to it.
struct CacheArenaNow {
    std::size_t active = 0, free = 0;
    unsigned threads = 0;
};

bool look_at_arena_zero(CacheArenaNow& now) noexcept {
    std::size_t dirty = 0, muzzy = 0;
    if (!statistic("stats.arenas.0.pactive", now.active) || !get("stats.arenas.0.pdirty", dirty) ||
        !get("stats.arenas.0.pmuzzy", muzzy) || !get("stats.arenas.0.nthreads", now.threads))
        return false;
    now.free = dirty + muzzy;
    return true;
}

// jemalloc makes an automatic arena when a thread first needs one, and when
// it cannot (the address space used up) it fails on a null arena instead of
// returning no memory. Made when the program starts, before any other
// thread, the arenas are never made under pressure, and a failure still
// stops the program cleanly; each is some KiB (and 2 MiB of address space)
// until used. False when one could not be made.
bool make_automatic_arenas() noexcept {
    unsigned automatic = 0, own = 0;
    if (!get("opt.narenas", automatic) || !get("thread.arena", own)) return true;  // nothing to make
    bool made = true;
    for (unsigned arena = 0; arena < automatic; ++arena) made = set("thread.arena", arena) && made;
    return set("thread.arena", own) && made;
}

// What a thread's cache asks of arena 0 at most: the size of an explicit
// cache, the same blocks with the cache's own bookkeeping beside them, made
// by a call that reports when it finds no memory.
std::size_t explicit_cache_bytes() noexcept {
    std::size_t before = 0, after = 0;
    unsigned made = 0;
    if (!statistic("stats.arenas.0.internal", before) || !get("tcache.create", made)) return 0;
    const bool measured = statistic("stats.arenas.0.internal", after);
    (void)set("tcache.destroy", made);
    return measured && after > before ? after - before : 0;
}

// Room of `bytes` taken from arena 0 and given back to it at once: false
// when there is none. The room stays arena 0's free room.
bool room_in_cache_arena(std::size_t bytes) noexcept {
    void* room = mallocx(bytes, kInCacheArena | kNoThreadCache);
    if (!room) return false;
    dallocx(room, kNoThreadCache);
    return true;
}

// Whether jemalloc would split any free extent of arena 0, once room of
// `extra` bytes is added to its free room, for a request that takes
// `extent` bytes of it: it splits a free extent only up to 2^fit times the
// request, and no free extent is larger than all the free room.
bool free_room_splits_for(const CacheArenaNow& now, std::size_t extra, std::size_t extent) noexcept {
    const CacheArena& a = cache_arena;
    return now.free * a.page + extra <= (std::size_t{1} << a.fit) * extent;
}

// Sets arena 0 aside for the threads' caches (see the header): its free
// pages no longer age out (jemalloc still hands them all back whenever the
// last thread bound to it moves away, this thread's move included); a cache
// is made there and let go by this thread, to learn what one asks and takes;
// and this thread moves to another arena.
// Runs while the program has this one thread, so that nothing takes arena
// 0's room in between; false, arena 0 left as it was, when any of it cannot
// be had.
bool set_aside_cache_arena(unsigned automatic) noexcept {
    CacheArena& a = cache_arena;
    bool stats = false;
    if (automatic < 2 || !mallocx || !dallocx || !get("config.stats", stats) || !stats ||
        !get("opt.lg_extent_max_active_fit", a.fit) || a.fit >= 32 || !get("arenas.page", a.page))
        return false;
    const std::size_t most_asked = explicit_cache_bytes();
    if (most_asked == 0) return false;

    ssize_t decay = 0;
    if (!get("arena.0.dirty_decay_ms", decay) || !set("arena.0.dirty_decay_ms", ssize_t{-1})) return false;
    const auto give_up = [decay] {
        (void)set("arena.0.dirty_decay_ms", decay);
        return false;
    };
    // Made from the room given back just before: whatever the cache turns
    // out to be, it takes at least a page, and arena 0's free room is small
    // enough to be split for that.
    CacheArenaNow pages, with_cache;
    std::size_t held = 0, held_with_cache = 0;
    if (!look_at_arena_zero(pages) || !free_room_splits_for(pages, 2 * most_asked, a.page) ||
        !room_in_cache_arena(most_asked) || !look_at_arena_zero(pages) || !get("stats.arenas.0.internal", held) ||
        !set("thread.tcache.enabled", true))
        return give_up();
    const bool measured = look_at_arena_zero(with_cache) && get("stats.arenas.0.internal", held_with_cache);
    (void)set("thread.tcache.enabled", false);
    if (!measured || held_with_cache <= held || with_cache.active <= pages.active) return give_up();
    a.cache_bytes = held_with_cache - held;
    a.cache_extent = (with_cache.active - pages.active) * a.page;
    // A cache asked for as a large block takes room of its own, as the room
    // taken and given back before it did.
    if (a.cache_bytes < kLeastLargeBlock || a.cache_bytes > most_asked) return give_up();

    if (!set("thread.arena", 1u)) return give_up();
    a.automatic = automatic;
    a.set_aside = true;
    return true;
}

__attribute__((constructor)) void set_up_at_start() {
    if (!mallctl) return;
    if (!make_automatic_arenas()) {
        // Before main, which reports fatal stops: its report and status, by hand.
        static const char line[] = "velmor: fatal: cannot make the allocator's arenas: out of memory\n";
        (void)!::write(STDERR_FILENO, line, sizeof line - 1);
        ::_exit(101);
    }
    // jemalloc ages an arena's free pages only when that arena is used
    // again: a server left idle after a load would keep them. One background
    // thread ages every arena on its own clock (the engine's pages, reused at
    // every token, never age). Started first, so that what jemalloc takes of
    // arena 0 to start it is there before arena 0 is set aside.
    (void)set("max_background_threads", std::size_t{1});
    (void)set("background_thread", true);
    unsigned automatic = 0;
    if (get("opt.narenas", automatic)) (void)set_aside_cache_arena(automatic);
}

}  // namespace

bool control(const char* name, void* old_value, std::size_t* old_size, void* new_value,
             std::size_t new_size) noexcept {
    return mallctl && mallctl(name, old_value, old_size, new_value, new_size) == 0;
}

bool present() noexcept { return mallctl != nullptr; }

void keep_off_cache_arena() noexcept {
    CacheArena& a = cache_arena;
    if (!a.set_aside) return;
    // jemalloc binds a new thread, as it first asks for its arena, to the
    // arena with the fewest threads, which is arena 0 once the main thread
    // has left it. Bound there and moved on under the lock, the thread is
    // never seen bound to arena 0 while a cache is made.
    const std::lock_guard lock(a.mutex);
    unsigned arena = 0;
    if (!get("thread.arena", arena) || arena != kCacheArena) return;
    (void)set("thread.arena", 1 + a.next_arena++ % (a.automatic - 1));
}

void use_thread_cache() noexcept {
    CacheArena& a = cache_arena;
    if (!a.set_aside || has_cache) return;
    const std::lock_guard lock(a.mutex);
    // Room of a cache's request is taken and given back right before the
    // cache is made: jemalloc makes the cache from that room, which nothing
    // else can take in between and which arena 0 keeps until then (it does
    // not age out, and arena 0's free room all goes back only as a thread
    // moves off it, which keep_off_cache_arena does under this lock). The
    // room may be new address space, joined to free room beside it: the
    // whole must still be room jemalloc splits for a cache, which it is while
    // arena 0 holds the room of no more than kMostCaches caches.
    // No thread may be bound to arena 0: one that is not ours (a library's)
    // could take room there.
    CacheArenaNow now;
    if (a.live >= kMostCaches || !look_at_arena_zero(now) || now.threads != 0 ||
        !free_room_splits_for(now, a.cache_extent, a.cache_extent) || !room_in_cache_arena(a.cache_bytes) ||
        !set("thread.tcache.enabled", true))
        return;
    ++a.live;
    has_cache = true;
}

void drop_thread_cache() noexcept {
    CacheArena& a = cache_arena;
    if (!has_cache) return;
    const std::lock_guard lock(a.mutex);
    (void)set("thread.tcache.enabled", false);
    --a.live;
    has_cache = false;
}

}  // namespace velmor::allocator
