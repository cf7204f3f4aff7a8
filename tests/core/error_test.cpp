// Error values: a failed allocation inside work whose size the user chose
// comes back as an error value instead of escaping as an exception.
#include "core/error.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace velmor {
namespace {

TEST(AllocationFailureAsError, FailedAllocationsBecomeTheOutOfMemoryError) {
    const auto message = [](auto&& f) {
        auto r = allocation_failure_as_error(f);
        return r ? std::string("(no error)") : r.error().long_form();
    };
    EXPECT_EQ(message([]() -> Result<int> { throw std::bad_alloc(); }), "out of memory");
    EXPECT_EQ(message([]() -> Status { throw std::bad_array_new_length(); }), "out of memory");
    // A size past what a vector can hold throws std::length_error.
    EXPECT_EQ(message([]() -> Result<std::size_t> {
                  std::vector<double> v;
                  v.reserve(v.max_size() + 1);
                  return v.size();
              }),
              "out of memory");
    // Values and error values pass through unchanged.
    EXPECT_EQ(*allocation_failure_as_error([]() -> Result<int> { return 7; }), 7);
    EXPECT_EQ(message([]() -> Status { return fail(Error("root").context("outer")); }), "outer: root");
    // Other exceptions are not allocation failures: they still escape.
    EXPECT_THROW(allocation_failure_as_error([]() -> Status { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_THROW(allocation_failure_as_error([]() -> Status { fatal("broken"); }), FatalStop);
}

}  // namespace
}  // namespace velmor
