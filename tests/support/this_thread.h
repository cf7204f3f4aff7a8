#pragma once
// What the system says of the calling thread: its stack's size and its
// name, for the tests of threads started with a chosen stack.
#include <cstddef>
#include <pthread.h>
#include <string>

namespace velmor::test {

// The size of the calling thread's stack, as the system reports it (the
// guard page not counted); 0 when it cannot be read.
inline std::size_t this_thread_stack_bytes() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    (void)::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
}

// Whether the calling thread's stack is one for a thread asked to have
// `asked` bytes: glibc hands a new thread the stack of an ended one when
// that is no more than four times the size asked.
inline bool has_stack_for(std::size_t asked) {
    const std::size_t stack = this_thread_stack_bytes();
    return stack >= asked && stack <= 4 * asked;
}

inline std::string this_thread_name() {
    char name[16] = "";
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

}  // namespace velmor::test
