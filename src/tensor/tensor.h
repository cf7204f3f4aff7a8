#pragma once
// The f32 tensor of the image models and text encoders: a shape (outermost
// dimension first, NCHW for images) and its row-major values. Both fields are
// public: the pipelines read dimensions and values directly.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmor {

using Shape = std::vector<std::uint64_t>;

struct Tensor {
    Shape shape;
    std::vector<float> data;

    // The checked constructor. (Named `create` because `new` is a keyword.)
    // Takes both lists over; on failure they are released with the arguments.
    static Result<Tensor> create(Shape shape, std::vector<float> data);
    // A tensor of the given shape whose values are all +0.0.
    static Result<Tensor> zeros(Shape shape);

    std::size_t size() const { return data.size(); }
    std::size_t rank() const { return shape.size(); }
};

// "[2, 4, 64, 64]": the form in which every tensor message shows a shape.
std::string shape_text(const Shape& shape);

// The element count of a shape under the constructors' rules (non-empty, no
// zero dimension, no 64-bit overflow), or the matching error.
Result<std::uint64_t> checked_element_count(const Shape& shape);

}  // namespace velmor
