#pragma once
// Waits for a condition another thread brings about, polling it rather than
// sleeping a fixed time that a loaded machine can outlast.
#include <chrono>
#include <thread>

namespace velmor::test {

// True once `ready()` holds; false if it still does not after `limit`.
template <class Pred>
bool eventually(Pred&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velmor::test
