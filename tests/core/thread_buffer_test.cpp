#include "core/thread_buffer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>
#include <vector>

using namespace velmor;

namespace {
// What the calling thread registered to run at its exit (thread_local
// objects with destructors): glibc ends the process when it cannot
// allocate for a registration, as when the address space is used up.
thread_local int exit_registrations = 0;
}  // namespace

// Counts every registration, then makes it as glibc does.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
    ++exit_registrations;
    using Register = int (*)(void (*)(void*), void*, void*);
    static const auto glibc = reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    return glibc(destructor, object, dso);
}

// The buffer stays with its thread from one use to the next, the largest
// kept; a nested one is apart. Nothing of it is registered for the thread's
// exit.
TEST(ThreadBuffer, KeptWithTheThreadWithoutAnExitRegistration) {
    int registered = -1;
    float *first = nullptr, *again = nullptr, *smaller = nullptr, *outer = nullptr, *inner = nullptr;
    std::thread([&] {
        {
            ThreadBuffer b(4096);
            first = b.data();
        }
        {
            ThreadBuffer b(100);
            smaller = b.data();
        }
        {
            ThreadBuffer a(4096), b(4096);
            outer = a.data();
            inner = b.data();
        }
        {
            ThreadBuffer b(4096);
            again = b.data();
        }
        registered = exit_registrations;
    }).join();
    EXPECT_EQ(registered, 0);
    EXPECT_EQ(smaller, first);
    EXPECT_EQ(outer, first);
    EXPECT_NE(inner, outer);
    EXPECT_TRUE(again == outer || again == inner);
}

// A thread_local object with a destructor is registered: the count above
// sees what it must not find.
TEST(ThreadBuffer, TheCountSeesAThreadLocalsRegistration) {
    int registered = -1;
    std::thread([&] {
        thread_local std::vector<float> kept;
        kept.resize(1);
        registered = exit_registrations;
    }).join();
    EXPECT_EQ(registered, 1);
}
