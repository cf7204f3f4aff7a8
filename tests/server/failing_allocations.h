#pragma once
// Memory running out exactly where a test wants it: while a
// FailingAllocations lives, every operator new on the calling thread throws
// std::bad_alloc. The server's and the engine's test programs replace the
// global operator new for it (failing_allocations.cpp), but in the sanitized
// build, whose allocator owns operator new.
namespace velmor::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAllocationsCanFail = false;
#else
inline constexpr bool kAllocationsCanFail = true;
#endif

class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// The same on threads that run no code of the test: while one lives, every
// operator new on the threads named `thread_name` (as the system shows them,
// see ThreadSpec) throws std::bad_alloc. One at a time.
class FailingAllocationsOn {
public:
    explicit FailingAllocationsOn(const char* thread_name);
    ~FailingAllocationsOn();
    FailingAllocationsOn(const FailingAllocationsOn&) = delete;
    FailingAllocationsOn& operator=(const FailingAllocationsOn&) = delete;
};

}  // namespace velmor::test
