#include "server/blocking_pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "core/allocator.h"
#include "core/error.h"

namespace velmor {

namespace {
// An idle worker ends after this long without work, so a burst of requests does
// not leave hundreds of parked threads behind.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

// The pool whose task this thread runs, and where that task leaves the task
// that follows it (spawn_next).
struct RunningTask {
    const BlockingPool* pool = nullptr;
    std::function<void()>* next = nullptr;
};
thread_local RunningTask running_task;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t kept_threads, ThreadSpec worker, bool thread_cache)
    : max_threads_(max_threads ? max_threads : 1),
      kept_threads_(std::min(kept_threads, max_threads_)),
      worker_(worker),
      thread_cache_(thread_cache) {
    std::unique_lock lock(mutex_);
    while (threads_ < kept_threads_) {
        if (start_worker()) continue;
        // The pool is not made: the threads started must not outlive it.
        stopping_ = true;
        wake_.notify_all();
        drained_.wait(lock, [&] { return threads_ == 0; });
        fatal("cannot start the threads of a pool: " + os_error_text(EAGAIN));
    }
    kept_idle_.wait(lock, [&] { return idle_ >= kept_threads_; });
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // An idle worker counts as idle until it runs again, which on a busy
    // machine can be long after it is woken: each queued task needs an idle
    // worker of its own, or a burst would wait behind the one woken first.
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    if (threads_ >= max_threads_) return;  // waits in the queue for a free thread
    if (start_worker()) return;
    if (threads_ > 0) return;  // other workers are alive and will take the task from the queue
    // Nobody would run the task: take it back, so that the caller's refusal
    // (which may free what the task refers to) is the end of it.
    queue_.pop_back();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for the task");
}

bool BlockingPool::try_spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return true;
    }
    if (threads_ < max_threads_ && start_worker()) return true;
    queue_.pop_back();
    return false;
}

void BlockingPool::spawn_next(std::function<void()> task) {
    if (running_task.pool != this || *running_task.next) return spawn(std::move(task));
    *running_task.next = std::move(task);
}

bool BlockingPool::start_worker() {
    ++threads_;
    if (start_detached_thread(worker_, [this] { worker_loop(); })) return true;
    // No thread (the system refused one, or there was no memory for it).
    --threads_;
    return false;
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_ - std::min(idle_, queue_.size());
}

void BlockingPool::worker_loop() {
    if (thread_cache_) allocator::use_thread_cache();
    std::unique_lock lock(mutex_);
    std::function<void()> task;
    for (;;) {
        if (!task) {
            if (queue_.empty()) {
                if (stopping_) break;
                // Idle counts pass one at a time through the kept threads'
                // number, which the constructor waits for.
                if (++idle_ == kept_threads_) kept_idle_.notify_all();
                const bool woke = wake_.wait_for(lock, kIdleLifetime,
                                                 [&] { return !queue_.empty() || stopping_; });
                --idle_;
                if (!woke && threads_ > kept_threads_) break;
                continue;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        lock.unlock();
        std::function<void()> next;
        running_task = {this, &next};
        try {
            task();  // tasks catch their own failures; see generation_task
        } catch (...) {
            // One that could not (no memory even for that) ends here, not
            // the process.
        }
        running_task = {};
        task = nullptr;
        lock.lock();
        if (next) task = queue_behind(std::move(next));
    }
    allocator::drop_thread_cache();
    if (--threads_ == 0) drained_.notify_all();
}

std::function<void()> BlockingPool::queue_behind(std::function<void()> next) {
    // No other thread is woken for it: this one takes the first task
    // waiting next.
    try {
        queue_.push_back(std::move(next));
        return {};
    } catch (const std::bad_alloc&) {
        return next;  // no memory to queue it (left as it was): it runs now
    }
}

}  // namespace velmor
