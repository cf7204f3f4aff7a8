#pragma once
// More runnable threads than processors while the object lives: a thread
// that is woken then waits its turn for a processor, as on a loaded machine.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace velmor::test {

class BusyMachine {
public:
    BusyMachine() {
        const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyMachine() { stop(); }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace velmor::test
