#pragma once
// One device allocation owned by the host, and the allocation and upload
// helpers whose failure is the fatal stop of the loading sequence.
#include <cstdint>
#include <span>
#include <string>

namespace velmor {

class DeviceBuffer {
public:
    DeviceBuffer() = default;
    // Takes ownership of `ptr` (never null) holding `bytes` bytes.
    DeviceBuffer(void* ptr, std::uint64_t bytes) : ptr_(ptr), bytes_(bytes) {}
    ~DeviceBuffer() { reset(); }
    DeviceBuffer(DeviceBuffer&& o) noexcept : ptr_(o.ptr_), bytes_(o.bytes_) {
        o.ptr_ = nullptr;
        o.bytes_ = 0;
    }
    DeviceBuffer& operator=(DeviceBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            ptr_ = o.ptr_;
            bytes_ = o.bytes_;
            o.ptr_ = nullptr;
            o.bytes_ = 0;
        }
        return *this;
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    // Frees the allocation (the runtime's status is not examined).
    void reset();

    void* get() const { return ptr_; }
    float* f32() const { return static_cast<float*>(ptr_); }
    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    void* ptr_ = nullptr;
    std::uint64_t bytes_ = 0;
};

// A device buffer of `bytes` bytes; a failed allocation is the fatal stop
// "cudaMalloc failed for {bytes} bytes".
DeviceBuffer device_alloc_bytes(std::uint64_t bytes);
// A device buffer of `count` f32 values; a failed allocation (or a byte count
// past 64 bits) is the fatal stop "cudaMalloc failed for {count} f32s".
DeviceBuffer device_alloc_f32s(std::uint64_t count);
// device_alloc_f32s(values.size()), then a copy of the values.
DeviceBuffer device_upload_f32(std::span<const float> values);

// Writes `text` to standard error at once (the GPU build's progress lines).
void write_stderr(const std::string& text);

// A size handed to a kernel launcher, which takes signed 32-bit counts; a
// larger value is a fatal stop naming `what`.
int to_kernel_int(std::uint64_t value, const char* what);

}  // namespace velmor
