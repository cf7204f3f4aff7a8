#pragma once
// Turns on the one GPU state, served in the order they were asked for. A lock
// polled by its waiters hands the state to whichever waiter happens to try
// first, so under load one request could be passed over again and again; here
// each waiter holds a ticket and only the oldest waiting ticket may take the
// state once it is free.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace velmor {

class TurnQueue {
public:
    // The state belongs to its holder until the turn is destroyed.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (queue_) queue_->release();
        }

    private:
        friend class TurnQueue;
        explicit Turn(TurnQueue* queue) : queue_(queue) {}
        TurnQueue* queue_;
    };

    // Waits until every caller that asked earlier has had its turn or given it up.
    Turn wait();
    // The same, asking `give_up` every `poll` while the turn has not come (never
    // when it comes at once); once it answers true the caller leaves the queue,
    // so those behind it move up, and nothing is returned. If it throws, the
    // caller leaves the queue as well and the exception goes on.
    std::optional<Turn> wait(const std::function<bool()>& give_up, std::chrono::milliseconds poll);

    // Callers waiting for a turn, the holder not counted.
    std::size_t waiting() const;

private:
    std::uint64_t join();                     // caller holds mutex_
    bool may_take(std::uint64_t ticket) const;  // caller holds mutex_
    Turn take(std::uint64_t ticket);          // caller holds mutex_
    void leave(std::uint64_t ticket);         // caller holds mutex_
    void release();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ticket_ = 0;
    std::set<std::uint64_t> waiting_;  // oldest first
    bool held_ = false;
};

}  // namespace velmor
