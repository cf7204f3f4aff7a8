/*
 * Checks shapes and builds tensors from them. checked_element_count multiplies the dimensions and
 * rejects an empty shape, a zero dimension or a 64-bit overflow; both constructors call it first
 * and pass its error on unchanged. create also requires exactly that many values and names the
 * shape through shape_text when the count differs.
 */
#include "tensor/tensor.h"

#include <utility>

namespace velmor {

std::string shape_text(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    s += "]";
    return s;
}

Result<std::uint64_t> checked_element_count(const Shape& shape) {
    if (shape.empty()) return fail("tensor shape cannot be empty");
    std::uint64_t product = 1;
    // The first offending dimension decides the message, so a zero after an
    // overflow still reports the overflow.
    for (std::uint64_t d : shape) {
        if (d == 0) return fail("tensor dimensions must be non-zero");
        std::uint64_t next;
        // The product is checked at each step, so [4294967296, 4294967296] fails here even though
        // each dimension fits.
        if (__builtin_mul_overflow(product, d, &next)) return fail("tensor element count overflow");
        product = next;
    }
    return product;
}

Result<Tensor> Tensor::create(Shape shape, std::vector<float> data) {
    auto count = checked_element_count(shape);
    if (!count) return std::unexpected(std::move(count.error()));
    // For example, shape [2, 3] with 5 values gives "tensor shape [2, 3] requires 6 values, got
    // 5".
    if (*count != data.size()) {
        return fail("tensor shape " + shape_text(shape) + " requires " + std::to_string(*count) +
                    " values, got " + std::to_string(data.size()));
    }
    return Tensor{std::move(shape), std::move(data)};
}

Result<Tensor> Tensor::zeros(Shape shape) {
    auto count = checked_element_count(shape);
    if (!count) return std::unexpected(std::move(count.error()));
    std::vector<float> data(*count, 0.0f);
    return Tensor{std::move(shape), std::move(data)};
}

}  // namespace velmor
