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

}  // namespace velmor::test
