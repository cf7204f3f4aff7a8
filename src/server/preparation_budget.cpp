/*
 * Keeps preparation memory as shares of one byte budget under a mutex: admit takes room or waits
 * on a condition variable, and a released share returns its bytes through give_back, which wakes
 * the waiters. Large shares and large_memory_freed mark a trim due, and trim_while_idle runs the
 * trim callback outside the lock once no share is held or awaited.
 */
#include "server/preparation_budget.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace velmor {

// The moved-from share is left empty, so its destructor gives nothing back a second time.
PreparationShare::PreparationShare(PreparationShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
      large_(std::exchange(other.large_, false)) {}

PreparationShare& PreparationShare::operator=(PreparationShare&& other) noexcept {
    if (this != &other) {
        // This share's own bytes go back before it takes over the other's.
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        large_ = std::exchange(other.large_, false);
    }
    return *this;
}

void PreparationShare::release() {
    if (!budget_) return;
    PreparationBudget* budget = std::exchange(budget_, nullptr);
    budget->give_back(std::exchange(bytes_, 0), std::exchange(large_, false));
}

PreparationBudget::PreparationBudget(std::size_t limit, std::size_t large_from, std::function<void()> trim)
    : limit_(limit), large_from_(large_from), trim_(std::move(trim)) {}

PreparationShare PreparationBudget::admit(std::size_t bytes, std::chrono::milliseconds wait) {
    // A request larger than the whole budget is cut to the limit, so it still fits once every
    // other share is gone: with limit 100, a request of 150 takes 100.
    bytes = std::min(bytes, limit_);
    std::unique_lock lock(mutex_);
    // Written as limit_ - used_ so that no sum can overflow; used_ never passes limit_, since
    // bytes are only added when they fit.
    const auto fits = [&] { return bytes <= limit_ - used_; };
    if (!fits()) {
        ++waiting_;
        const bool came = room_.wait_for(lock, wait, fits);
        --waiting_;
        if (!came) {
            // A waiter that gives up may have been what kept a trim back.
            trim_while_idle(lock);
            return {};
        }
    }
    used_ += bytes;
    ++shares_;
    return PreparationShare(*this, bytes, bytes >= large_from_);
}

void PreparationBudget::give_back(std::size_t bytes, bool large) {
    std::unique_lock lock(mutex_);
    used_ -= bytes;
    --shares_;
    trim_due_ = trim_due_ || large;
    // Every waiter is woken, since the freed bytes may fit several waiters of different sizes.
    room_.notify_all();
    trim_while_idle(lock);
}

void PreparationBudget::large_memory_freed() {
    std::unique_lock lock(mutex_);
    trim_due_ = true;
    trim_while_idle(lock);
}

void PreparationBudget::trim_while_idle(std::unique_lock<std::mutex>& lock) {
    // A trim under way takes up what comes due meanwhile: the trimming
    // thread looks again before it stops.
    if (trimming_) return;
    while (trim_due_ && shares_ == 0 && waiting_ == 0) {
        trim_due_ = false;
        trimming_ = true;
        lock.unlock();
        if (trim_) trim_();
        lock.lock();
        trimming_ = false;
    }
}

std::size_t PreparationBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t PreparationBudget::shares() const {
    std::lock_guard lock(mutex_);
    return shares_;
}

std::size_t preparation_cost(std::size_t body_bytes, std::size_t per_body_byte, std::size_t base) {
    std::size_t cost = 0;
    // Either overflow gives SIZE_MAX, which admit then cuts to the whole budget.
    if (__builtin_mul_overflow(body_bytes, per_body_byte, &cost) || __builtin_add_overflow(cost, base, &cost))
        return SIZE_MAX;
    return cost;
}

}  // namespace velmor
