#pragma once
// Where chat requests are prepared between their body and their generation:
// the body is read, its JSON parsed, the conversation rendered and its text
// tokenized. That takes many times the body, much of it in small blocks, and
// the allocator keeps what a thread let go in that thread's arena for the
// thread's own later use. Prepared on the thread of each chat's stream, a
// steady load of large chats would leave every arena (eight per core)
// holding what the largest preparation on it took. So chats are prepared on
// a few threads of their own, one chat at a time each: what preparing takes
// and keeps is bounded by those threads, whatever the chats hold, however
// many clients send them and however many cores the machine has.
//
// Chats of large bodies take turns on the large lanes. Chats of small bodies
// have lanes of their own, so that a small chat never waits for large ones,
// and take a large lane when one is free. Each kind is taken in the order it
// came; a chat that no lane takes within its wait is refused.
//
// What a large chat took goes back to the system once nothing is being
// prepared (the allocator would keep it for the lanes' next chats). For that
// to give back all of it, after any mix of chats and any number of loads,
// each lane allocates apart from the rest of the process (the server hands
// each an arena of its own, see preparation_memory.h): what preparing let go
// is then free in the lanes' arenas alone, not in pieces between blocks
// other threads still use, and goes back whole, while the engine's memory
// is never touched by it. The server also skips a chat whose client left
// while it waited: the lane that takes it finds the client gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/thread_start.h"

namespace velmor {

struct PreparationLaneSizes {
    std::size_t large_lanes = 0;  // at least one is started
    std::size_t small_lanes = 0;
    // Chats of bodies up to this many bytes are small.
    std::size_t small_body = 0;
    // Chats of bodies from this many bytes on leave memory worth handing
    // back to the system.
    std::size_t trim_from = 0;
    // Each lane's stack (0: the default); it must hold the deepest
    // preparation.
    std::size_t stack_bytes = 0;
};

class PreparationLanes {
public:
    // Runs a lane's whole life on the lane's thread (`lane`), inside what
    // the lane holds while it lives (the server's binds it to the lanes'
    // memory, see preparation_memory.h).
    using LaneScope = std::function<void(const std::function<void()>& lane)>;

    // `trim` hands memory the allocator keeps back to the system; it runs on
    // one thread at a time, when a trim is due and nothing is being prepared,
    // and must not throw. A lane that cannot be started is a fatal stop.
    // Returns once every lane has entered its scope and waits for work, so
    // that what the scopes take is taken by then.
    PreparationLanes(PreparationLaneSizes sizes, std::function<void()> trim, LaneScope scope = {});
    // Prepares what was handed over (its callers return true), then ends the
    // lanes.
    ~PreparationLanes();
    PreparationLanes(const PreparationLanes&) = delete;
    PreparationLanes& operator=(const PreparationLanes&) = delete;

    // Runs `prepare` on a lane for a chat of a body of `body_bytes`, waiting
    // up to `wait` for a lane to take it: false when none did (it never
    // runs). Otherwise returns once it has run, rethrowing what it threw.
    bool run(std::size_t body_bytes, const std::function<void()>& prepare, std::chrono::milliseconds wait);
    // A large chat's memory was let go after its preparation (its prompt,
    // once its generation ended): it goes back to the system as soon as
    // nothing is being prepared.
    void large_memory_freed();

    // Chats being prepared, and waiting for a lane; lanes waiting for a chat.
    std::size_t preparing() const;
    std::size_t waiting() const;
    std::size_t idle_lanes() const;

private:
    struct Job;
    void run_lane(bool large);
    void lane_loop(bool large);
    // Stops and joins the lanes started.
    void end_lanes();
    // Queues `job` and waits for it to be taken (false when its wait passed
    // first: it is taken back) and done.
    bool hand_over(Job& job, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);
    // The next job a lane of this kind takes, or nullptr.
    Job* next_job(bool large);
    // Trims while a trim is due and nothing is being prepared or waiting;
    // never under the lock, never two at once.
    void trim_while_idle(std::unique_lock<std::mutex>& lock);

    const PreparationLaneSizes sizes_;
    const std::function<void()> trim_;
    const LaneScope scope_;
    mutable std::mutex mutex_;
    std::condition_variable large_work_, small_work_, callers_left_, lanes_settled_;
    std::deque<Job*> large_queue_, small_queue_;
    std::size_t running_ = 0, idle_ = 0;
    std::size_t callers_ = 0;  // in run()
    std::size_t settled_ = 0;  // lanes that reached their loop
    bool stopping_ = false, trim_due_ = false, trimming_ = false;
    std::vector<JoinableThread> lanes_;
};

}  // namespace velmor
