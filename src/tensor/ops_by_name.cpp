/*
 * Binds tensors of a SafeTensors file, looked up by name, to the tensor operations. Norm
 * parameters and biases are converted whole to f32 through load_f32_tensor. The weights of linear
 * and conv2d go through find_weight instead: they keep their stored bytes and reach the compute
 * routines as a WeightSource once the plan routine has accepted the shapes. Lookup, dtype and
 * shape failures come back as error Results.
 */
#include "tensor/ops_by_name.h"

#include <optional>
#include <string>

#include "tensor/dequant.h"
#include "tensor/ops_conv.h"
#include "tensor/ops_kernel.h"
#include "tensor/ops_linear.h"
#include "tensor/ops_norm.h"

namespace velmor {

namespace {

// Maps the stored dtype to a widening kind; F32 is also read from the raw bytes. The callers here
// pass only views that find_weight accepted, and it has already turned I64 into an error, so that
// case is a fatal stop.
kernel::WeightSource source_of(const SafeTensorView& view) {
    kernel::WeightSource src;
    src.bytes = view.data.data();
    switch (view.dtype) {
        case Dtype::F16: src.kind = kernel::WeightSource::Kind::F16; break;
        case Dtype::BF16: src.kind = kernel::WeightSource::Kind::BF16; break;
        case Dtype::F32: src.kind = kernel::WeightSource::Kind::F32Bytes; break;
        case Dtype::I64: fatal("an I64 tensor reached the f32 conversion");
    }
    return src;
}

// A stored weight, checked as `load_f32_tensor` checks it, but left in its
// stored form: the weighted layers widen it while packing, which gives the
// values the whole-tensor conversion would give.
struct StoredWeight {
    SafeTensorView view;
    Shape shape;
};

// A missing name, an I64 dtype or an element count that overflows returns an error. A count that
// disagrees with the view's own count is fatal instead.
Result<StoredWeight> find_weight(const SafeTensorsFile& file, const std::string& name) {
    auto view = safetensors_tensor(file, name);
    if (!view) return std::unexpected(std::move(view.error()));
    if (view->dtype == Dtype::I64) return fail(name + " is not a floating-point tensor");
    Shape shape(view->shape.begin(), view->shape.end());
    auto count = checked_element_count(shape);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count != view->element_count()) fatal("SafeTensors view of " + name + " does not match its shape");
    return StoredWeight{*view, std::move(shape)};
}

struct NormParams {
    Tensor weight, bias;
};

// Reads prefix.weight first, then prefix.bias; the first failure is returned, and the bias is not
// read when the weight fails.
Result<NormParams> load_pair(const SafeTensorsFile& file, std::string_view prefix) {
    auto weight = load_f32_tensor(file, std::string(prefix) + ".weight");
    if (!weight) return std::unexpected(std::move(weight.error()));
    auto bias = load_f32_tensor(file, std::string(prefix) + ".bias");
    if (!bias) return std::unexpected(std::move(bias.error()));
    return NormParams{std::move(*weight), std::move(*bias)};
}

}  // namespace

Result<Tensor> load_f32_tensor(const SafeTensorsFile& file, std::string_view name) {
    auto stored = find_weight(file, std::string(name));
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Every element from 0 to the view's count is converted, so the whole tensor is widened at
    // once.
    return Tensor::create(std::move(stored->shape),
                          convert_to_f32_vec(stored->view, 0, stored->view.element_count()));
}

Result<Tensor> layer_norm_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix,
                                  float eps) {
    auto params = load_pair(file, prefix);
    if (!params) return std::unexpected(std::move(params.error()));
    return layer_norm(x, params->weight, params->bias, eps);
}

Result<Tensor> group_norm_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix,
                                  std::uint64_t groups, float eps) {
    auto params = load_pair(file, prefix);
    if (!params) return std::unexpected(std::move(params.error()));
    return group_norm(x, groups, params->weight, params->bias, eps);
}

Result<Tensor> linear_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix) {
    auto weight = find_weight(file, std::string(prefix) + ".weight");
    if (!weight) return std::unexpected(std::move(weight.error()));
    // The bias is optional: when it is absent, nullptr goes to both the plan and the compute call.
    // When it is present but fails to load, the error is returned.
    std::optional<Tensor> bias;
    const std::string bias_name = std::string(prefix) + ".bias";
    if (file.tensors.contains(bias_name)) {
        auto loaded = load_f32_tensor(file, bias_name);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        bias = std::move(*loaded);
    }
    auto plan = plan_linear(x.shape, weight->shape, bias ? &bias->shape : nullptr);
    if (!plan) return std::unexpected(std::move(plan.error()));
    require_consistent(x, "linear input");
    // The weight stays in the file's mapped bytes, and the bias pointer refers to the local
    // tensor, which outlives this call.
    auto y = linear_compute(x.data.data(), *plan, source_of(weight->view), bias ? bias->data.data() : nullptr);
    return Tensor::create(std::move(plan->out_shape), std::move(y));
}

Result<Tensor> conv2d_by_name(const Tensor& x, const SafeTensorsFile& file, std::string_view prefix, Pair stride,
                              Pair padding) {
    auto weight = find_weight(file, std::string(prefix) + ".weight");
    if (!weight) return std::unexpected(std::move(weight.error()));
    // Unlike linear_by_name, a missing bias here is an error.
    auto bias = load_f32_tensor(file, std::string(prefix) + ".bias");
    if (!bias) return std::unexpected(std::move(bias.error()));
    auto plan = plan_conv2d(x.shape, weight->shape, &bias->shape, stride, padding, {1, 1}, 1);
    if (!plan) return std::unexpected(std::move(plan.error()));
    require_consistent(x, "conv2d input");
    auto y = conv2d_compute(x.data.data(), *plan, source_of(weight->view), bias->data.data());
    return Tensor::create(std::move(plan->out_shape), std::move(y));
}

}  // namespace velmor
