#pragma once
// The program's allocator: the one place that speaks to it.
//
// The velmor program runs on jemalloc (linked in every build but the
// sanitized one, whose allocator is the sanitizer's). Elsewhere (the test
// programs, the sanitized build) there is nothing to speak to: every control
// here then fails, and the thread caches are never made.
//
// Thread caches. jemalloc makes a thread's cache of small blocks in arena 0,
// and jemalloc 5.3.0 (Debian's libjemalloc2 5.3.0-1, what this was made
// for), when it finds no memory for one, goes on with a cache it never made:
// the thread crashes at its first free. (jemalloc 5.3.1 handles that failure
// itself. Nothing here reads the allocator's version, the "version" control:
// on any other jemalloc what the steps below rely on must be checked again.)
// So no thread gets one on its own (the program's options say so), and those
// that serve many small requests make theirs here, only where making it
// cannot fail:
//   - Arena 0 holds nothing but caches. Every thread is moved to another
//     arena as it starts (thread_start does it; the main thread is moved
//     before main), and a cache is made only while no thread at all is bound
//     to arena 0 (a thread started by a library could be).
//   - Arena 0's free pages do not age out (dirty_decay_ms -1), but they do
//     not stay either: jemalloc hands back all of an arena's free pages when
//     the last thread bound to it moves away, and every thread start binds
//     the new thread to arena 0 and moves it on. So arena 0 keeps at most
//     the free room of caches let go since the last thread started, and
//     often none. The caches do not depend on that room: threads are moved
//     off arena 0 under the same lock as caches are made, so that hand-back
//     never falls between the room taken for a cache (next) and the cache.
//   - Caches are made one at a time. Right before each, room of the cache's
//     own request is taken from arena 0 and given back: jemalloc then makes
//     the cache from that room, which nothing else can take in between.
//   - jemalloc splits a free extent only when it is at most 64 times the
//     request (lg_extent_max_active_fit); a cache is made only while arena
//     0's free room, with the room given back, is within that.
// A thread for which any of it fails goes on without a cache, as before.
#include <cstddef>

namespace velmor::allocator {

// jemalloc's control interface (mallctl): false when the program does not
// run on jemalloc or the control refused.
bool control(const char* name, void* old_value, std::size_t* old_size, void* new_value,
             std::size_t new_size) noexcept;

template <typename T>
bool set(const char* name, T value) noexcept {
    return control(name, nullptr, nullptr, &value, sizeof value);
}

template <typename T>
bool get(const char* name, T& value) noexcept {
    std::size_t size = sizeof value;
    return control(name, &value, &size, nullptr, 0);
}

// A control that takes and gives nothing ("arena.<i>.purge").
inline bool act(const char* name) noexcept { return control(name, nullptr, nullptr, nullptr, 0); }

// Whether the program runs on jemalloc.
bool present() noexcept;

// Moves the calling thread off the arena of thread caches, when jemalloc
// placed it there. Called by every thread as it starts, before it
// allocates.
void keep_off_cache_arena() noexcept;

// Gives the calling thread a cache of small blocks when one can be made
// without fail now (see above): for threads that serve many small requests,
// called as they start.
void use_thread_cache() noexcept;

// Lets the calling thread's cache go, its room back to arena 0's free room
// (until the next thread starts, see above): called by a thread that made
// one, as it ends.
void drop_thread_cache() noexcept;

}  // namespace velmor::allocator
