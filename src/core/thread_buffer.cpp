#include "core/thread_buffer.h"

#include <new>
#include <pthread.h>
#include <utility>

namespace velmor {

namespace {

using Kept = std::vector<float>;

struct Key {
    pthread_key_t key{};
    bool made = false;
};

// Made once; without one (the process used every key) nothing is kept.
const Key& buffer_key() {
    static const Key key = [] {
        Key k;
        k.made = ::pthread_key_create(&k.key, [](void* kept) { delete static_cast<Kept*>(kept); }) == 0;
        return k;
    }();
    return key;
}

Kept* kept_buffer() {
    const Key& key = buffer_key();
    return key.made ? static_cast<Kept*>(::pthread_getspecific(key.key)) : nullptr;
}

// The calling thread's holder of its kept buffer, made when it has none;
// nullptr when it cannot be made or set.
Kept* buffer_holder() {
    if (Kept* kept = kept_buffer()) return kept;
    const Key& key = buffer_key();
    if (!key.made) return nullptr;
    auto* kept = new (std::nothrow) Kept;
    if (kept && ::pthread_setspecific(key.key, kept) != 0) {
        delete kept;
        kept = nullptr;
    }
    return kept;
}

}  // namespace

ThreadBuffer::ThreadBuffer(std::size_t count) {
    if (Kept* kept = kept_buffer()) buffer_ = std::move(*kept);
    if (buffer_.size() < count) buffer_.resize(count);
}

ThreadBuffer::~ThreadBuffer() {
    // Only the largest is kept: a nested buffer's is freed.
    Kept* kept = buffer_holder();
    if (kept && buffer_.capacity() > kept->capacity()) *kept = std::move(buffer_);
}

}  // namespace velmor
