#pragma once
// The events a generation sends to its consumer, and the bounded channel that
// carries them from the generation thread to the server's response writer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velmor {

struct TokenEvent {
    std::string text;  // complete UTF-8
    bool reasoning = false;
};
struct PrefillProgressEvent {
    std::uint64_t done = 0, total = 0;
};
struct DoneEvent {};

using StreamEvent = std::variant<TokenEvent, PrefillProgressEvent, DoneEvent>;

inline constexpr std::size_t kEventChannelCapacity = 256;

namespace detail {
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_full, not_empty;
    std::deque<StreamEvent> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

// Sending end. Copies share the channel; the channel closes for the receiver
// when the last sender is destroyed.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
    EventSender(const EventSender& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    EventSender& operator=(const EventSender&) = delete;
    EventSender(EventSender&& o) noexcept = default;
    ~EventSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->not_empty.notify_all();
    }

    // Waits while the channel is full. Returns false at once, without
    // sending, when the receiver is gone (also while already waiting).
    bool send(StreamEvent event) {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] {
            return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(event));
        state_->not_empty.notify_one();
        return true;
    }

    // True once the receiver is gone: nothing sent from then on is delivered.
    bool receiver_gone() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end; destroying it makes every send fail.
class EventReceiver {
public:
    enum class Status { Event, Timeout, Closed };

    explicit EventReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    EventReceiver(EventReceiver&&) noexcept = default;
    ~EventReceiver() { close(); }

    // Takes the next event, waiting at most `timeout`. Closed means every
    // sender is gone and the queue is drained.
    Status receive(StreamEvent& out, std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        const bool ready = state_->not_empty.wait_for(
            lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!ready) return Status::Timeout;
        if (state_->queue.empty()) return Status::Closed;
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->not_full.notify_one();
        return Status::Event;
    }

    // Drops the receiving end: pending and future sends fail.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->not_full.notify_all();
    }

private:
    std::shared_ptr<detail::ChannelState> state_;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};

inline EventChannel make_event_channel(std::size_t capacity = kEventChannelCapacity) {
    auto state = std::make_shared<detail::ChannelState>(capacity);
    return EventChannel{EventSender(state), EventReceiver(state)};
}

}  // namespace velmor
