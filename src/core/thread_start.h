#pragma once
// Threads started with a stack of a chosen size: the one place that asks
// the system for a thread with one.
//
// std::thread gives every thread the default stack, the stack limit (8 MiB
// as a rule), reserved whole in the address space whether it is touched or
// not. A server's threads that touch a few hundred KiB at most are started
// here with stacks of their size, so that an address space capped near
// what the server needs holds its threads. Starting never throws: a thread
// the system does not give (no memory, no address space, the thread limit)
// is reported to the caller, which decides what becomes of the work.
#include <cstddef>
#include <memory>
#include <pthread.h>
#include <utility>

namespace velmor {

struct ThreadSpec {
    // The thread's name as the system shows it (at most 15 bytes), for
    // debuggers, `top -H` and the stack measurement script.
    const char* name = nullptr;
    // The whole reservation, the thread's own storage (its thread-local
    // variables, some KiB) included; 0: the default stack.
    std::size_t stack_bytes = 0;
};

namespace detail {
// Starts run(body) on a new thread, given the body (owned by the thread
// once started): the handle when wanted, false when no thread was started.
bool start_thread(const ThreadSpec& spec, void (*run)(void*), void* body, pthread_t* handle);

template <class F>
bool start_owned(const ThreadSpec& spec, F&& body, pthread_t* handle) {
    using Body = std::decay_t<F>;
    Body* owned = nullptr;
    try {
        owned = new Body(std::forward<F>(body));
    } catch (...) {
        return false;  // no memory for the body
    }
    const auto run = [](void* p) {
        const std::unique_ptr<Body> own(static_cast<Body*>(p));
        (*own)();
    };
    if (start_thread(spec, run, owned, handle)) return true;
    delete owned;
    return false;
}
}  // namespace detail

// A thread that is waited for: joined by join() or by the destructor.
class JoinableThread {
public:
    JoinableThread() = default;
    ~JoinableThread() { join(); }
    JoinableThread(JoinableThread&& other) noexcept { *this = std::move(other); }
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;

    // Starts `body` on a new thread: false, with nothing started, when the
    // system gives none (a thread held already is joined first).
    template <class F>
    bool start(const ThreadSpec& spec, F&& body) {
        join();
        started_ = detail::start_owned(spec, std::forward<F>(body), &handle_);
        return started_;
    }
    bool joinable() const { return started_; }
    void join();

private:
    pthread_t handle_{};
    bool started_ = false;
};

// Starts `body` on a thread that ends by itself; false when the system gives
// none.
template <class F>
bool start_detached_thread(const ThreadSpec& spec, F&& body) {
    return detail::start_owned(spec, std::forward<F>(body), nullptr);
}

}  // namespace velmor
