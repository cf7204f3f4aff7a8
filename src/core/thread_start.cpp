#include "core/thread_start.h"

#include <cxxabi.h>
#include <pthread.h>

#include "core/allocator.h"
#include "core/final_line.h"

namespace velmor {

namespace {

struct Start {
    void (*run)(void*);
    void* body;
    const char* name;
};

void* thread_main(void* p) {
    allocator::keep_off_cache_arena();
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    // Named from inside: naming another thread opens a file under /proc.
    if (start.name) (void)::pthread_setname_np(::pthread_self(), start.name);
    try {
        start.run(start.body);
    } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: its unwinding must go on
    } catch (...) {
        // What a thread's work lets escape ends the run as it would on the
        // main thread: with its fatal line, not an abort.
        end_with_current_exception();
    }
    return nullptr;
}

// The attributes of a thread of `spec`; false when they cannot be had.
bool thread_attributes(const ThreadSpec& spec, bool detached, pthread_attr_t& attr) {
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool ok = (!detached || ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) &&
                    (spec.stack_bytes == 0 || ::pthread_attr_setstacksize(&attr, spec.stack_bytes) == 0);
    if (!ok) ::pthread_attr_destroy(&attr);
    return ok;
}

}  // namespace

namespace detail {

bool start_thread(const ThreadSpec& spec, void (*run)(void*), void* body, pthread_t* handle) {
    auto* start = new (std::nothrow) Start{run, body, spec.name};
    if (!start) return false;
    pthread_attr_t attr;
    if (!thread_attributes(spec, handle == nullptr, attr)) {
        delete start;
        return false;
    }
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attr, thread_main, start);
    ::pthread_attr_destroy(&attr);
    if (error != 0) {
        delete start;
        return false;
    }
    if (handle) *handle = thread;
    return true;
}

}  // namespace detail

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

void JoinableThread::join() {
    if (!started_) return;
    (void)::pthread_join(handle_, nullptr);
    started_ = false;
}

}  // namespace velmor
