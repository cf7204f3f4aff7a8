#include "server/preparation_lanes.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/error.h"

namespace velmor {

// A chat handed to the lanes, owned by the caller of run(), which waits for
// it to be taken and done (or takes it back from its queue).
struct PreparationLanes::Job {
    enum class State { Queued, Running, Done };
    const std::function<void()>* prepare = nullptr;
    bool large = false;  // must go to a large lane
    bool trims = false;  // leaves memory worth handing back
    State state = State::Queued;
    std::exception_ptr error;
    std::condition_variable changed;
};

PreparationLanes::PreparationLanes(PreparationLaneSizes sizes, std::function<void()> trim, LaneScope scope)
    : sizes_(sizes), trim_(std::move(trim)), scope_(std::move(scope)) {
    const std::size_t large = std::max<std::size_t>(sizes_.large_lanes, 1), small = sizes_.small_lanes;
    lanes_.reserve(large + small);
    for (std::size_t i = 0; i < large + small; ++i) {
        JoinableThread lane;
        const bool is_large = i < large;
        if (!lane.start({"prep-lane", sizes_.stack_bytes}, [this, is_large] { run_lane(is_large); })) {
            // The lanes started must not outlive the object that was not made.
            end_lanes();
            fatal("cannot start the threads of a pool: " + os_error_text(EAGAIN));
        }
        lanes_.push_back(std::move(lane));
    }
    std::unique_lock lock(mutex_);
    lanes_settled_.wait(lock, [&] { return settled_ == lanes_.size(); });
}

PreparationLanes::~PreparationLanes() {
    end_lanes();
    // The callers of the chats the lanes prepared last are still on their
    // way out of run(), under the lock that goes with this object.
    std::unique_lock lock(mutex_);
    callers_left_.wait(lock, [&] { return callers_ == 0; });
}

void PreparationLanes::end_lanes() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    large_work_.notify_all();
    small_work_.notify_all();
    for (auto& lane : lanes_) lane.join();
}

bool PreparationLanes::run(std::size_t body_bytes, const std::function<void()>& prepare,
                           std::chrono::milliseconds wait) {
    Job job;
    job.prepare = &prepare;
    job.large = body_bytes > sizes_.small_body;
    job.trims = body_bytes >= sizes_.trim_from;
    std::unique_lock lock(mutex_);
    // Counts this caller in run() until it no longer touches the object,
    // however it leaves.
    struct Caller {
        PreparationLanes& lanes;
        std::unique_lock<std::mutex>& lock;
        ~Caller() {
            if (!lock.owns_lock()) lock.lock();
            if (--lanes.callers_ == 0) lanes.callers_left_.notify_all();
            lock.unlock();
        }
    };
    ++callers_;
    bool taken = false;
    {
        const Caller caller{*this, lock};
        taken = hand_over(job, lock, wait);
    }
    if (taken && job.error) std::rethrow_exception(job.error);
    return taken;
}

bool PreparationLanes::hand_over(Job& job, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
    if (job.large) {
        large_queue_.push_back(&job);
        large_work_.notify_one();
    } else {
        small_queue_.push_back(&job);
        small_work_.notify_one();
        large_work_.notify_one();  // a free large lane takes it as well
    }
    if (!job.changed.wait_for(lock, wait, [&] { return job.state != Job::State::Queued; })) {
        auto& queue = job.large ? large_queue_ : small_queue_;
        queue.erase(std::find(queue.begin(), queue.end(), &job));
        // A chat that gave up may have been what kept a trim back.
        trim_while_idle(lock);
        return false;
    }
    job.changed.wait(lock, [&] { return job.state == Job::State::Done; });
    trim_while_idle(lock);
    return true;
}

PreparationLanes::Job* PreparationLanes::next_job(bool large) {
    // A large lane takes large chats first: small ones have lanes of their
    // own, large ones have none other.
    for (auto* queue : {large ? &large_queue_ : nullptr, &small_queue_}) {
        if (!queue || queue->empty()) continue;
        Job* job = queue->front();
        queue->pop_front();
        return job;
    }
    return nullptr;
}

void PreparationLanes::run_lane(bool large) {
    // Small enough to be held without allocating.
    const std::function<void()> lane = [this, large] { lane_loop(large); };
    if (scope_) scope_(lane);
    else lane();
}

void PreparationLanes::lane_loop(bool large) {
    auto& work = large ? large_work_ : small_work_;
    std::unique_lock lock(mutex_);
    ++settled_;
    lanes_settled_.notify_all();
    for (;;) {
        Job* job = next_job(large);
        if (!job) {
            if (stopping_) return;
            ++idle_;
            work.wait(lock);
            --idle_;
            continue;
        }
        job->state = Job::State::Running;
        ++running_;
        job->changed.notify_one();
        lock.unlock();
        try {
            (*job->prepare)();
        } catch (...) {
            job->error = std::current_exception();
        }
        lock.lock();
        --running_;
        trim_due_ = trim_due_ || job->trims;
        job->state = Job::State::Done;
        job->changed.notify_one();
    }
}

void PreparationLanes::large_memory_freed() {
    std::unique_lock lock(mutex_);
    trim_due_ = true;
    trim_while_idle(lock);
}

void PreparationLanes::trim_while_idle(std::unique_lock<std::mutex>& lock) {
    // A trim under way takes up what comes due meanwhile: the trimming
    // thread looks again before it stops.
    if (trimming_) return;
    while (trim_due_ && running_ == 0 && large_queue_.empty() && small_queue_.empty()) {
        trim_due_ = false;
        trimming_ = true;
        lock.unlock();
        if (trim_) trim_();
        lock.lock();
        trimming_ = false;
    }
}

std::size_t PreparationLanes::preparing() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t PreparationLanes::waiting() const {
    std::lock_guard lock(mutex_);
    return large_queue_.size() + small_queue_.size();
}

std::size_t PreparationLanes::idle_lanes() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace velmor
