#pragma once
// The memory of chat requests between their body and their generation. The
// copy of the body, the messages read from it, the rendered prompt, the
// tokenizer's working structures and the token ids take many times the
// body, and up to as many requests as there are worker threads are prepared
// at once; every request takes a share of one budget, weighed by its body,
// before any of that is built, and holds it until its prompt goes to the
// generation. A request that finds no room waits a little for it, then is
// refused: small requests still fit beside large ones. Memory that large
// requests let go is handed back to the system once no request is being
// prepared (the allocator would keep it in the arenas of the threads that
// used it).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace velmor {

class PreparationBudget;

// A request's share of a preparation budget, given back when released or
// destroyed (the budget must outlive it).
class PreparationShare {
public:
    PreparationShare() = default;
    ~PreparationShare() { release(); }
    PreparationShare(PreparationShare&& other) noexcept;
    PreparationShare& operator=(PreparationShare&& other) noexcept;
    PreparationShare(const PreparationShare&) = delete;
    PreparationShare& operator=(const PreparationShare&) = delete;

    // False for a share that was refused (or has been given back).
    explicit operator bool() const { return budget_ != nullptr; }
    std::size_t bytes() const { return bytes_; }
    void release();

private:
    friend class PreparationBudget;
    PreparationShare(PreparationBudget& budget, std::size_t bytes, bool large)
        : budget_(&budget), bytes_(bytes), large_(large) {}

    PreparationBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool large_ = false;
};

class PreparationBudget {
public:
    // Shares hold at most `limit` bytes in all. Shares of `large_from` bytes
    // or more mark their memory for return to the system, which `trim` does.
    PreparationBudget(std::size_t limit, std::size_t large_from, std::function<void()> trim);
    PreparationBudget(const PreparationBudget&) = delete;
    PreparationBudget& operator=(const PreparationBudget&) = delete;

    // A share of `bytes` (of the whole budget at most: such a request is
    // prepared alone), waiting up to `wait` for room; an empty share when
    // none came in time.
    PreparationShare admit(std::size_t bytes, std::chrono::milliseconds wait);
    // A large request's memory was let go outside its share (its prompt,
    // once its generation ended): it goes back to the system as soon as no
    // request is being prepared.
    void large_memory_freed();

    std::size_t in_use() const;
    std::size_t shares() const;

private:
    friend class PreparationShare;
    void give_back(std::size_t bytes, bool large);
    // Trims while a trim is due and no request holds or waits for a share;
    // one thread at a time, and never under the lock.
    void trim_while_idle(std::unique_lock<std::mutex>& lock);

    const std::size_t limit_, large_from_;
    const std::function<void()> trim_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::size_t used_ = 0, shares_ = 0, waiting_ = 0;
    bool trim_due_ = false, trimming_ = false;
};

// The share a chat request takes for a body of `body_bytes`: `base` for the
// request itself and `per_body_byte` for each byte of its body, saturating.
std::size_t preparation_cost(std::size_t body_bytes, std::size_t per_body_byte, std::size_t base);

}  // namespace velmor
