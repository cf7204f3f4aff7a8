/*
 * Allocates, uploads to and frees device memory held by DeviceBuffer, turning each failed
 * allocation into a fatal stop. Also holds the host helpers for error output and for sizes passed
 * to launches.
 */
#include "gpu/device_buffer.h"

#include <cstdio>
#include <limits>

#include "core/error.h"
#include "kernels/host_layer.h"

namespace velmor {

void DeviceBuffer::reset() {
    // The free's status is dropped and the buffer is emptied either way, so a second reset or the
    // destructor frees nothing.
    if (ptr_ != nullptr) (void)cuda_free(ptr_);
    ptr_ = nullptr;
    bytes_ = 0;
}

DeviceBuffer device_alloc_bytes(std::uint64_t bytes) {
    void* p = cuda_malloc(bytes);
    if (p == nullptr) fatal("cudaMalloc failed for " + std::to_string(bytes) + " bytes");
    return DeviceBuffer(p, bytes);
}

DeviceBuffer device_alloc_f32s(std::uint64_t count) {
    std::uint64_t bytes = 0;
    // A count whose byte size (count times 4) would pass 64 bits yields null without calling the
    // allocator, so it reaches the same fatal stop as a failed allocation.
    void* p = __builtin_mul_overflow(count, std::uint64_t{4}, &bytes) ? nullptr : cuda_malloc(bytes);
    if (p == nullptr) fatal("cudaMalloc failed for " + std::to_string(count) + " f32s");
    return DeviceBuffer(p, bytes);
}

DeviceBuffer device_upload_f32(std::span<const float> values) {
    DeviceBuffer b = device_alloc_f32s(values.size());
    (void)cuda_memcpy_h2d(b.get(), values.data(), values.size() * sizeof(float));
    return b;
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int to_kernel_int(std::uint64_t value, const char* what) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        fatal(std::string(what) + " of " + std::to_string(value) + " exceeds what a GPU kernel can index");
    return static_cast<int>(value);
}

}  // namespace velmor
