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

class RequestBuffer {
public:
    RequestBuffer() = default;
    ~RequestBuffer() { release(); }
    RequestBuffer(RequestBuffer&& other) noexcept;
    RequestBuffer& operator=(RequestBuffer&& other) noexcept;
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    // Throws std::bad_alloc when no memory is left.
    void append(const char* bytes, std::size_t n);
    // Room for `n` bytes in all, exactly, when there is less.
    void reserve(std::size_t n);
    // Drops the first `n` bytes; a large buffer left mostly empty shrinks.
    void erase_front(std::size_t n);
    // The first `n` bytes as a buffer of their own; they leave this one.
    RequestBuffer take_front(std::size_t n);
    // Drops every byte and gives the memory back.
    void release();

private:
    void reallocate(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

class BodyReservation;

// Bytes that the bodies being buffered may hold in all. A body takes its
// share when it starts (its declared length, or the most a chunked body may
// take) and gives it back when its buffer is freed.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    // An empty reservation when `bytes` do not fit beside the others.
    BodyReservation reserve(std::size_t bytes);
    std::size_t in_use() const { return used_.load(); }

private:
    friend class BodyReservation;
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

class BodyReservation {
public:
    BodyReservation() = default;
    ~BodyReservation() { release(); }
    BodyReservation(BodyReservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    BodyReservation& operator=(BodyReservation&& other) noexcept;
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    explicit operator bool() const { return budget_ != nullptr; }
    void release();

private:
    friend class BodyBudget;
    BodyReservation(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

// Hands memory that the allocator keeps after large frees back to the
// system (a request that held a large body has just let it go).
void return_freed_memory();

}  // namespace velmor
