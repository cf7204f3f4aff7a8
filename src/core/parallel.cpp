#include "core/parallel.h"

#include <tbb/global_control.h>

namespace velmor {

struct ScopedThreadLimit::Impl {
    tbb::global_control control;
    explicit Impl(std::size_t n)
        : control(tbb::global_control::max_allowed_parallelism, n == 0 ? 1 : n) {}
};

ScopedThreadLimit::ScopedThreadLimit(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}
ScopedThreadLimit::~ScopedThreadLimit() = default;

std::size_t pool_threads() {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

}  // namespace velmor
