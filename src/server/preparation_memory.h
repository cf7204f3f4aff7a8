#pragma once
// Where the memory of chats being prepared comes from, and how it goes back
// to the system (through core/allocator.h, where the program's allocator is
// spoken to).
//
// The velmor program runs on jemalloc (linked in every build but the
// sanitized one, whose allocator is the sanitizer's). There each preparation
// lane allocates from an arena of its own, without a thread cache, so what a
// preparation let go is in the lanes' arenas alone (wherever it is freed)
// and is purged whole when nothing is being prepared; the engine's arenas
// are never touched by it, so generation keeps its reused pages. One arena
// a lane, not one for all: lanes without thread caches sharing an arena
// would queue on its locks for every small block (a mixed load of 2 MiB
// chats was prepared at less than half the rate). The process's other
// arenas hand their free pages back as the pages age, on the allocator's
// background thread.
//
// Nothing here may end the process when memory or address space runs out:
// a lane that gets no arena of its own allocates as any thread does, and no
// step allocates where a failure could not be answered (no thread_local
// object either: glibc's registration of its destructor aborts the process
// when it cannot allocate).
//
// Elsewhere (glibc: test programs, the sanitized build) the lanes allocate
// from glibc's arenas, and going back is glibc's malloc_trim. That gives back
// what lies free in whole pages, but glibc's arenas keep fragments between
// blocks still in use and never trim the top of a non-main arena: after
// loads of differently shaped chats some memory stays.
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace velmor {

// The lanes' share of the allocator, one per process: the arenas are made as
// lanes start and kept for the lanes of later servers of the process.
class PreparationMemory {
public:
    static PreparationMemory& instance();

    // The calling thread (a lane) allocates from an arena of the lanes' own
    // while this lives, one free or made now; the arena is free for another
    // lane once it goes, which must be on the same thread, as the thread
    // ends.
    class Lane {
    public:
        Lane();
        ~Lane();
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;
        // Whether the lane got an arena of its own.
        bool has_own_arena() const { return arena_.has_value(); }

    private:
        std::optional<unsigned> arena_;
    };

    // Hands what the lanes let go back to the system. Called when nothing is
    // being prepared; the pages of chats still in use stay.
    void release() noexcept;

private:
    PreparationMemory() = default;
    std::optional<unsigned> take_arena();
    void give_back(unsigned arena) noexcept;

    struct Arena {
        unsigned index = 0;
        bool held = false;
    };
    std::mutex mutex_;
    std::vector<Arena> arenas_;
};

}  // namespace velmor
