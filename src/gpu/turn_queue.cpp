#include "gpu/turn_queue.h"

namespace velmor {

std::uint64_t TurnQueue::join() {
    const std::uint64_t ticket = next_ticket_++;
    waiting_.insert(ticket);
    return ticket;
}

bool TurnQueue::may_take(std::uint64_t ticket) const { return !held_ && *waiting_.begin() == ticket; }

TurnQueue::Turn TurnQueue::take(std::uint64_t ticket) {
    waiting_.erase(ticket);
    held_ = true;
    return Turn(this);
}

TurnQueue::Turn TurnQueue::wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = join();
    changed_.wait(lock, [&] { return may_take(ticket); });
    return take(ticket);
}

std::optional<TurnQueue::Turn> TurnQueue::wait(const std::function<bool()>& give_up,
                                               std::chrono::milliseconds poll) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = join();
    while (!changed_.wait_for(lock, poll, [&] { return may_take(ticket); })) {
        // The question may take its own locks: ask it with the queue free.
        lock.unlock();
        bool give_up_now = false;
        try {
            give_up_now = give_up();
        } catch (...) {
            // A ticket left behind at the head of the line would keep the
            // state from everyone after it.
            lock.lock();
            leave(ticket);
            throw;
        }
        lock.lock();
        if (give_up_now) {
            leave(ticket);
            return std::nullopt;
        }
    }
    return take(ticket);
}

void TurnQueue::leave(std::uint64_t ticket) {
    waiting_.erase(ticket);
    // The next in line may be the oldest ticket now.
    changed_.notify_all();
}

std::size_t TurnQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void TurnQueue::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

}  // namespace velmor
