/*
 * Runs one matrix-vector product on the device for comparison with a reference result. The sizes
 * are converted to the kernel's int first, and the buffers are freed in the order X, Y, W once the
 * result is copied back and the device has synchronized.
 */
#include "gpu/verify_gemv.h"

#include <algorithm>

#include "gpu/device_buffer.h"
#include "gpu/upload.h"
#include "kernels/host_layer.h"

namespace velmor {

std::vector<float> verify_gemv(std::span<const float> x, std::span<const std::uint8_t> weights, GgmlType type,
                               std::uint64_t columns, std::uint64_t rows) {
    upload_iquant_tables();
    const int ncols = to_kernel_int(columns, "GEMV columns");
    const int nrows = to_kernel_int(rows, "GEMV rows");
    DeviceBuffer W = device_alloc_bytes(weights.size());
    (void)cuda_memcpy_h2d(W.get(), weights.data(), weights.size());
    DeviceBuffer X = device_alloc_f32s(columns);
    DeviceBuffer Y = device_alloc_f32s(rows);
    // Never more than the device buffer holds.
    (void)cuda_memcpy_h2d(X.get(), x.data(), std::min<std::uint64_t>(x.size(), columns) * sizeof(float));
    cuda_gemv(type, W.get(), X.f32(), Y.f32(), ncols, nrows);
    // One float per row, filled by the device-to-host copy below.
    std::vector<float> out(rows);
    (void)cuda_memcpy_d2h(out.data(), Y.get(), rows * sizeof(float));
    (void)cuda_synchronize();
    X.reset();
    Y.reset();
    W.reset();
    return out;
}

}  // namespace velmor
