#pragma once
// Threads for tasks that may block for a long time (a whole generation, a
// whole event stream), so tasks get threads of their own, up to a cap;
// beyond the cap tasks wait in order for a thread to come free, or, when
// handed over with try_spawn, are refused at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/thread_start.h"

namespace velmor {

class BlockingPool {
public:
    // `kept_threads` of the threads are started at once and never end for
    // want of work, so the pool has them when no new thread can be started
    // (memory or address space used up); the others start when needed. Each
    // thread is started with the name and stack size of `worker` (the stack
    // must hold every task). A kept thread that cannot be started is a fatal
    // stop; the constructor returns once the kept threads wait for work, so
    // that what they take as they start is taken by then. With
    // `thread_cache`, each worker makes itself a cache of small blocks as it
    // starts (allocator::use_thread_cache): for workers that serve many small
    // requests, whose caches stay small.
    explicit BlockingPool(std::size_t max_threads, std::size_t kept_threads = 0, ThreadSpec worker = {},
                          bool thread_cache = false);
    ~BlockingPool();  // waits for the running and queued tasks
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on a pool thread; never waits for it. When no pool thread
    // exists and none can be started, throws with the task not kept.
    void spawn(std::function<void()> task);
    // Runs `task` on a pool thread that is free now or started for it; false,
    // the task not kept, when there is none (every thread busy and the cap
    // reached, or no thread could be started). A pool whose tasks all come
    // this way never queues one behind a busy thread.
    bool try_spawn(std::function<void()> task);
    // As spawn, but from a task running on one of this pool's threads (once
    // per task): `task` is queued as that task returns, and that thread then
    // takes the first task waiting, `task` itself when none waits. Work handed
    // on this way goes behind the tasks waiting without waking another thread
    // or moving to one while none waits.
    void spawn_next(std::function<void()> task);

    std::size_t max_threads() const { return max_threads_; }
    // Workers waiting for a task (and not yet woken for one).
    std::size_t idle_threads() const;

private:
    void worker_loop();
    // Starts a worker for the task just queued; false when the system gives
    // no thread (the caller decides what becomes of the task).
    bool start_worker();
    // Queues `next`, handed on by the task just run, behind the tasks
    // waiting; returns it when it could not be queued.
    std::function<void()> queue_behind(std::function<void()> next);

    const std::size_t max_threads_, kept_threads_;
    const ThreadSpec worker_;  // every worker's name and stack
    const bool thread_cache_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, drained_, kept_idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;  // live worker threads
    std::size_t idle_ = 0;     // of which waiting for work
    bool stopping_ = false;
};

}  // namespace velmor
