#pragma once
// A float buffer kept with the calling thread from one use to the next (a
// step's scratch, used again at every token), freed when the thread ends.
//
// It is kept under one of the system's thread-specific keys, not in a
// thread_local object: glibc registers a thread_local's destructor at the
// object's first use in each thread, with an allocation, and ends the
// process when that allocation fails, as it does once the address space is
// used up. A buffer that cannot be kept is freed at once instead.
#include <cstddef>
#include <vector>

namespace velmor {

// At least `count` floats (their values unset), taken from the calling
// thread while it lives and given back to it after.
class ThreadBuffer {
public:
    explicit ThreadBuffer(std::size_t count);
    ~ThreadBuffer();
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    float* data() { return buffer_.data(); }

private:
    std::vector<float> buffer_;
};

}  // namespace velmor
