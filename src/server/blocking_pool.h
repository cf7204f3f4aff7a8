#pragma once
// The pool on which generations run. Each task may block for a long time (a
// whole generation), so tasks get threads of their own, up to a cap; beyond
// the cap tasks wait in order for a thread to come free.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmor {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();  // waits for the running and queued tasks
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on a pool thread; never waits for it. When no pool thread
    // exists and none can be started, throws with the task not kept.
    void spawn(std::function<void()> task);

    std::size_t max_threads() const { return max_threads_; }
    // Workers waiting for a task (and not yet woken for one).
    std::size_t idle_threads() const;

private:
    void worker_loop();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;  // live worker threads
    std::size_t idle_ = 0;     // of which waiting for work
    bool stopping_ = false;
};

}  // namespace velmor
