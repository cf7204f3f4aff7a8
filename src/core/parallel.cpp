#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_start.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker (or a caller waiting for its loop's last pieces)
// keeps checking before it sleeps. A token's loops follow each other within
// microseconds; sleeping between them would cost a wake-up each time.
constexpr auto kSpin = std::chrono::microseconds(50);

// Pieces per thread: enough that a thread woken late, or slowed by other
// work on the machine, leaves its share to the others.
constexpr std::size_t kPiecesPerThread = 16;

// The processors this process may run on.
std::size_t usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Calls `ready` until it is true or the spin time is over; true when ready.
// After a short busy spin it yields between checks, so that on a machine with
// more runnable threads than processors the thread that holds the awaited
// work gets to run.
template <class Ready>
bool spin_until(Ready&& ready) {
    for (int i = 0; i < 64; ++i) {
        if (ready()) return true;
        spin_pause();
    }
    const auto until = Clock::now() + kSpin;
    for (;;) {
        if (ready()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

// Guards the list of open loops. Its holders run a few dozen instructions,
// so waiting threads spin (yielding after a while) instead of sleeping in
// the kernel, which would cost every loop a wake-up.
class SpinLock {
public:
    void lock() {
        for (unsigned i = 0; flag_.exchange(true, std::memory_order_acquire); ++i)
            while (flag_.load(std::memory_order_relaxed)) {
                if (++i < 64)
                    spin_pause();
                else
                    std::this_thread::yield();
            }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

// One parallel_for in flight, on its caller's stack. Workers join it under
// the pool's lock and count themselves out as their very last touch; the
// caller returns only after every worker that joined has left. The counters
// that every thread updates sit on cache lines of their own.
struct Loop {
    void (*body)(void*, std::size_t, std::size_t) = nullptr;
    void* ctx = nullptr;
    std::size_t n = 0;
    std::size_t piece = 0;
    std::uint32_t pieces = 0;
    std::uint32_t helpers = 0;                          // workers that may join
    std::uint32_t joined = 0;                           // under the pool's lock
    alignas(64) std::atomic<std::uint32_t> next{0};     // next piece to take
    alignas(64) std::atomic<std::uint32_t> finished{0}; // pieces done
    alignas(64) std::atomic<std::uint32_t> left{0};     // joined workers gone
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;

    bool has_work() const { return next.load(std::memory_order_relaxed) < pieces; }

    // Takes pieces until none is left.
    void work() {
        for (;;) {
            const std::uint32_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= pieces) return;
            if (!failed.load(std::memory_order_relaxed)) run_piece(p);
            if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) finished.notify_all();
        }
    }

    void run_piece(std::uint32_t p) {
        const std::size_t begin = p * piece;
        try {
            body(ctx, begin, std::min(n, begin + piece));
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }

    void wait_finished() {
        auto done = [&] { return finished.load(std::memory_order_acquire) == pieces; };
        if (spin_until(done)) return;
        for (std::uint32_t f = finished.load(std::memory_order_acquire); f != pieces;
             f = finished.load(std::memory_order_acquire))
            finished.wait(f, std::memory_order_acquire);
    }

    // Every piece is done; the workers that joined are about to leave.
    void wait_left(std::uint32_t count) {
        while (left.load(std::memory_order_acquire) != count) std::this_thread::yield();
    }
};

class Pool {
public:
    static Pool& instance() {
        // Never destroyed: workers may still be asleep in it when the process
        // ends, and a loop may run from another object's destructor.
        static Pool* pool = new Pool;
        return *pool;
    }

    std::size_t workers() const { return workers_; }

    void wait_started(int patience_ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(patience_ms);
        while (running_.load() < workers_ && Clock::now() < until) std::this_thread::yield();
    }

    void run(std::size_t n, std::size_t grain, void (*body)(void*, std::size_t, std::size_t), void* ctx,
             std::size_t threads) {
        const std::size_t target = threads * kPiecesPerThread;
        const std::size_t piece = std::max(grain, n / target + (n % target != 0));
        const std::size_t pieces = n / piece + (n % piece != 0);
        if (pieces <= 1 || threads <= 1 || workers_ == 0) {
            body(ctx, 0, n);
            return;
        }
        Loop loop;
        loop.body = body;
        loop.ctx = ctx;
        loop.n = n;
        loop.piece = piece;
        loop.pieces = static_cast<std::uint32_t>(pieces);
        loop.helpers = static_cast<std::uint32_t>(std::min({threads, pieces, workers_ + 1}) - 1);
        post(&loop);
        loop.work();
        const std::uint32_t joined = withdraw(&loop);
        loop.wait_finished();
        loop.wait_left(joined);
        if (loop.error) std::rethrow_exception(loop.error);
    }

private:
    Pool() {
        loops_.reserve(64);
        const std::size_t wanted = usable_processors() - 1;
        for (std::size_t i = 0; i < wanted; ++i) {
            // Fewer workers when the system gives no more; the callers still
            // finish every loop.
            if (!start_detached_thread({"parallel", 0}, [this] { worker(); })) break;
            ++workers_;
        }
    }

    void post(Loop* loop) {
        {
            std::lock_guard<SpinLock> lock(mutex_);
            loops_.push_back(loop);
        }
        posted_.fetch_add(1, std::memory_order_release);
        posted_.notify_all();
    }

    // Takes the loop off the list; returns how many workers joined it.
    std::uint32_t withdraw(Loop* loop) {
        std::lock_guard<SpinLock> lock(mutex_);
        std::erase(loops_, loop);
        return loop->joined;
    }

    // The oldest loop that still has pieces and room for a helper, joined.
    Loop* take() {
        std::lock_guard<SpinLock> lock(mutex_);
        for (Loop* l : loops_)
            if (l->has_work() && l->joined < l->helpers) {
                ++l->joined;
                return l;
            }
        return nullptr;
    }

    void worker() {
        running_.fetch_add(1);
        for (;;) {
            const std::uint32_t seen = posted_.load(std::memory_order_acquire);
            if (Loop* loop = take()) {
                loop->work();
                loop->left.fetch_add(1, std::memory_order_release);  // the last touch
                continue;
            }
            if (!spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; }))
                posted_.wait(seen, std::memory_order_acquire);
        }
    }

    std::size_t workers_ = 0;
    std::atomic<std::size_t> running_{0};
    SpinLock mutex_;
    std::vector<Loop*> loops_;  // loops that may still want helpers
    std::atomic<std::uint32_t> posted_{0};     // bumped on every new loop
};

// The live thread limits; the smallest holds.
std::mutex limits_mutex;
std::vector<std::size_t> limits;
std::atomic<std::size_t> current_limit{0};  // 0: none

void refresh_limit() {
    current_limit.store(limits.empty() ? 0 : *std::min_element(limits.begin(), limits.end()));
}

}  // namespace

namespace detail {

void run_parallel(std::size_t n, std::size_t grain, void (*body)(void*, std::size_t, std::size_t), void* ctx) {
    Pool::instance().run(n, grain, body, ctx, pool_threads());
}

}  // namespace detail

std::size_t pool_threads() {
    const std::size_t limit = current_limit.load(std::memory_order_relaxed);
    return limit != 0 ? limit : Pool::instance().workers() + 1;
}

void start_pool_threads(int patience_ms) { Pool::instance().wait_started(patience_ms); }

ScopedThreadLimit::ScopedThreadLimit(std::size_t threads) : threads_(threads == 0 ? 1 : threads) {
    std::lock_guard<std::mutex> lock(limits_mutex);
    limits.push_back(threads_);
    refresh_limit();
}

ScopedThreadLimit::~ScopedThreadLimit() {
    std::lock_guard<std::mutex> lock(limits_mutex);
    limits.erase(std::find(limits.begin(), limits.end(), threads_));
    refresh_limit();
}

}  // namespace velmor
