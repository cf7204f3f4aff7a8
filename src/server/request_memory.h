#pragma once
// The memory that requests take while they arrive: the bytes buffered for a
// connection, and the budget that bounds the bodies among them across all
// connections. Large buffers are mapped from the system on their own and
// unmapped when freed, so what a burst of large bodies took goes back to the
// system when they are done (the allocator would keep it in its arenas).
#include <atomic>
#include <cstddef>
#include <string_view>

namespace velmor {

class BodyBudget;

// A share of a body budget: what it holds goes back to the budget when it is
// released, resized down or destroyed (the budget must outlive it).
class BodyReservation {
public:
    BodyReservation() = default;
    // A share of `budget` that holds nothing yet.
    explicit BodyReservation(BodyBudget& budget) : budget_(&budget) {}
    ~BodyReservation() { release(); }
    BodyReservation(BodyReservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    BodyReservation& operator=(BodyReservation&& other) noexcept;
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    explicit operator bool() const { return budget_ != nullptr; }
    BodyBudget* budget() const { return budget_; }
    std::size_t bytes() const { return bytes_; }
    // Holds `bytes` in all. Growing fails, the share unchanged, when the
    // growth does not fit beside the others; shrinking always succeeds. A
    // share of no budget holds nothing and never fails.
    bool resize(std::size_t bytes);
    // Holds `bytes` in all even past the budget's limit: for memory that must
    // be taken (a copy of bytes already held), so that it is counted and
    // later growth is refused while the budget is over.
    void resize_past_limit(std::size_t bytes);
    // Gives everything back and leaves the budget.
    void release();

private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

// Bytes that the bodies being buffered may hold in all. A body takes its
// share as its buffer grows, and gives it back as the buffer shrinks or is
// freed.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    std::size_t in_use() const { return used_.load(); }

private:
    friend class BodyReservation;
    bool take(std::size_t bytes);
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The bytes read from a connection and not yet handed on. A buffer drawn
// from a budget holds a share of it for its capacity past the first
// `unbudgeted` bytes (the room of a request head, which never waits for
// bodies): the share follows every change of capacity, and goes back with
// the memory.
class RequestBuffer {
public:
    RequestBuffer() = default;
    // `budget` must outlive the buffer and every buffer taken from it.
    RequestBuffer(BodyBudget& budget, std::size_t unbudgeted) : share_(budget), unbudgeted_(unbudgeted) {}
    ~RequestBuffer() { release(); }
    RequestBuffer(RequestBuffer&& other) noexcept;
    RequestBuffer& operator=(RequestBuffer&& other) noexcept;
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    std::string_view view() const { return {data_ + begin_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    // The budget's bytes this buffer holds.
    std::size_t budgeted() const { return share_.bytes(); }

    // Throws std::bad_alloc when no memory is left. The growth is counted
    // even past the budget's limit: bytes to be held come in by try_reserve.
    void append(const char* bytes, std::size_t n);
    // Room for `n` bytes in all, exactly, when there is less; counted as
    // append counts.
    void reserve(std::size_t n);
    // As reserve, but false, nothing changed, when the growth does not fit
    // in the budget.
    bool try_reserve(std::size_t n);
    // Drops the first `n` bytes, without moving the others (those move when
    // room is wanted); a large buffer left mostly empty shrinks.
    void erase_front(std::size_t n);
    // The first `n` bytes as a buffer of their own (of the same budget);
    // they leave this one.
    RequestBuffer take_front(std::size_t n);
    // Drops every byte and gives the memory (and its share) back.
    void release();

private:
    // False only when `within_budget` and the growth does not fit.
    bool reallocate(std::size_t capacity, bool within_budget);
    RequestBuffer empty_like() const;
    // Moves the bytes held to the start of the memory.
    void compact();
    std::size_t share_for(std::size_t capacity) const { return capacity > unbudgeted_ ? capacity - unbudgeted_ : 0; }

    char* data_ = nullptr;
    // The bytes held are those from `begin_` on, `size_` of them.
    std::size_t begin_ = 0, size_ = 0, capacity_ = 0;
    BodyReservation share_;
    std::size_t unbudgeted_ = 0;
};

}  // namespace velmor
