#pragma once
// Holds the threads that wait at it until it is opened, then lets every
// thread through.
#include <condition_variable>
#include <mutex>

namespace velmor::test {

class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens the gate however the scope is left: a test that stops at a failed
// assertion must not leave threads waiting at it (the server under test
// waits for them as it ends).
class OpensOnExit {
public:
    explicit OpensOnExit(Gate& gate) : gate_(gate) {}
    ~OpensOnExit() { gate_.open(); }
    OpensOnExit(const OpensOnExit&) = delete;
    OpensOnExit& operator=(const OpensOnExit&) = delete;

private:
    Gate& gate_;
};

}  // namespace velmor::test
