#include "server/request_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace velmor {

namespace {

// Buffers from this size on are mappings of their own.
constexpr std::size_t kMapFrom = 64 * 1024;
constexpr std::size_t kSmallest = 256;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

bool mapped(std::size_t capacity) { return capacity >= kMapFrom; }

// The capacity actually taken for a request of `n` bytes: mappings are whole pages.
std::size_t rounded(std::size_t n) {
    if (!mapped(n)) return n;
    const std::size_t page = page_size();
    if (n > SIZE_MAX - page) throw std::bad_alloc();
    return (n + page - 1) / page * page;
}

char* allocate(std::size_t capacity) {
    if (!mapped(capacity)) {
        char* p = static_cast<char*>(std::malloc(capacity));
        if (!p) throw std::bad_alloc();
        return p;
    }
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
}

void deallocate(char* p, std::size_t capacity) {
    if (!p) return;
    if (mapped(capacity)) ::munmap(p, capacity);
    else std::free(p);
}

}  // namespace

RequestBuffer::RequestBuffer(RequestBuffer&& other) noexcept
    : data_(other.data_), begin_(other.begin_), size_(other.size_), capacity_(other.capacity_),
      share_(std::move(other.share_)), unbudgeted_(other.unbudgeted_) {
    other.data_ = nullptr;
    other.begin_ = other.size_ = other.capacity_ = 0;
}

RequestBuffer& RequestBuffer::operator=(RequestBuffer&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(data_, other.data_);
        std::swap(begin_, other.begin_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(share_, other.share_);
        std::swap(unbudgeted_, other.unbudgeted_);
    }
    return *this;
}

bool RequestBuffer::reallocate(std::size_t capacity, bool within_budget) {
    capacity = rounded(std::max(capacity, kSmallest));
    const std::size_t held = share_.bytes(), wanted = share_for(capacity);
    // The share grows before the memory is taken, and shrinks after it is
    // given back: it always covers the buffer.
    if (wanted > held) {
        if (!within_budget) share_.resize_past_limit(wanted);
        else if (!share_.resize(wanted)) return false;
    }
    try {
        if (mapped(capacity) && mapped(capacity_)) {
            // A mapping grows or shrinks in place where it can, without a copy.
            compact();
            void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<char*>(p);
        } else {
            char* fresh = allocate(capacity);
            if (size_ > 0) std::memcpy(fresh, data_ + begin_, size_);
            deallocate(data_, capacity_);
            data_ = fresh;
            begin_ = 0;
        }
    } catch (const std::bad_alloc&) {
        (void)share_.resize(held);
        throw;
    }
    capacity_ = capacity;
    (void)share_.resize(wanted);
    return true;
}

void RequestBuffer::append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    if (n > capacity_ - size_) {
        if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
        reallocate(std::max(size_ + n, 2 * capacity_), false);
    } else if (n > capacity_ - begin_ - size_) {
        compact();
    }
    std::memcpy(data_ + begin_ + size_, bytes, n);
    size_ += n;
}

void RequestBuffer::compact() {
    if (begin_ == 0) return;
    if (size_ > 0) std::memmove(data_, data_ + begin_, size_);
    begin_ = 0;
}

void RequestBuffer::reserve(std::size_t n) {
    if (n > capacity_) reallocate(n, false);
}

bool RequestBuffer::try_reserve(std::size_t n) { return n <= capacity_ || reallocate(n, true); }

void RequestBuffer::erase_front(std::size_t n) {
    n = std::min(n, size_);
    if (n == size_) {
        begin_ = size_ = 0;
        if (mapped(capacity_)) release();
        return;
    }
    // The bytes left move to the front only when room is wanted for more:
    // a buffer of many pipelined requests is taken one request at a time.
    begin_ += n;
    size_ -= n;
    if (mapped(capacity_) && size_ < capacity_ / 4) {
        try {
            reallocate(size_, false);
        } catch (const std::bad_alloc&) {
            // Keeping the larger buffer is no harm.
        }
    }
}

RequestBuffer RequestBuffer::empty_like() const {
    RequestBuffer b;
    if (share_) b = RequestBuffer(*share_.budget(), unbudgeted_);
    return b;
}

RequestBuffer RequestBuffer::take_front(std::size_t n) {
    n = std::min(n, size_);
    if (n < size_ - n) {
        RequestBuffer front = empty_like();
        front.reserve(n);
        front.append(data_ + begin_, n);
        erase_front(n);
        return front;
    }
    // The front is the larger part (a whole request with perhaps a few
    // pipelined bytes after it): it keeps the buffer, and only the bytes
    // after it are copied, to a buffer of their own.
    RequestBuffer rest = empty_like();
    rest.append(data_ + begin_ + n, size_ - n);
    size_ = n;
    RequestBuffer front = std::move(*this);
    *this = std::move(rest);
    return front;
}

void RequestBuffer::release() {
    deallocate(data_, capacity_);
    data_ = nullptr;
    begin_ = size_ = capacity_ = 0;
    (void)share_.resize(0);
}

bool BodyBudget::take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(budget_, other.budget_);
        std::swap(bytes_, other.bytes_);
    }
    return *this;
}

bool BodyReservation::resize(std::size_t bytes) {
    if (!budget_) return true;
    if (bytes > bytes_) {
        if (!budget_->take(bytes - bytes_)) return false;
    } else {
        budget_->used_.fetch_sub(bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

void BodyReservation::resize_past_limit(std::size_t bytes) {
    if (!budget_) return;
    if (bytes > bytes_) budget_->used_.fetch_add(bytes - bytes_);
    else budget_->used_.fetch_sub(bytes_ - bytes);
    bytes_ = bytes;
}

void BodyReservation::release() {
    if (budget_) budget_->used_.fetch_sub(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

}  // namespace velmor
