// Errors and device memory of the emulated runtime. Device memory is a set of
// separate host allocations, so a copy or a kernel running off the end of one
// is caught by the bounds checks here (and by the address sanitizer in a
// sanitized build), and a capacity makes allocation failure and free-memory
// queries behave as on a card.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "runtime_state.h"

namespace velmor_emu {
namespace {

// 8 << 30 is 8 GiB. It is replaced when VELMOR_EMU_DEVICE_BYTES parses, or later by
// set_device_bytes.
constexpr std::size_t kDefaultDeviceBytes = std::size_t{8} << 30;
// The runtime hands out allocations in 256-byte steps; free-memory accounting
// follows it.
constexpr std::size_t kGranularity = 256;

// Per OS thread: record_error writes it, cudaGetLastError returns and clears it, and
// cudaPeekAtLastError only reads it.
thread_local cudaError_t t_last_error = cudaSuccess;
// Held as an int inside the atomic. set_sticky_error replaces it only while it is cudaSuccess, so
// the first fault stays until clear_sticky_error.
std::atomic<int> g_sticky{cudaSuccess};

// Parses a decimal environment value; digits only, no sign, no spaces.
bool env_size(const char* name, std::size_t& out) {
    const char* text = std::getenv(name);
    // An unset or empty variable returns false and leaves out untouched, so the caller's default
    // stands.
    if (text == nullptr || *text == '\0') return false;
    std::size_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Each character does value = value·10 + digit with overflow checks: "4096" runs 4, 40,
        // 409, 4096. A non-digit, or a value past the size_t range, rejects the whole string.
        if (*p < '0' || *p > '9' || __builtin_mul_overflow(value, std::size_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::size_t>(*p - '0'), &value)) {
            std::fprintf(stderr, "velmor_emu: %s must be a decimal number, ignoring \"%s\"\n", name, text);
            return false;
        }
    }
    // out is written only after every character passed, so a bad value never replaces the default.
    out = value;
    return true;
}

// One live allocation, keyed in Device::live by its start address.
struct Allocation {
    std::size_t size;      // as requested
    // size rounded up to kGranularity: a 1-byte request reserves 256 and a 257-byte request
    // reserves 512.
    std::size_t reserved;  // as counted against the capacity
};

// All fields are guarded by mu except absent, which is atomic so device_error can read it without
// the lock.
struct Device {
    std::mutex mu;
    std::map<std::uintptr_t, Allocation> live;
    std::size_t capacity = kDefaultDeviceBytes;
    std::size_t reserved = 0;
    std::size_t live_bytes = 0;
    std::uint64_t allocation_number = 0;
    // Compared with allocation_number. The environment sets an absolute number, while
    // fail_nth_allocation counts from the current number.
    std::uint64_t fail_nth = 0;  // absolute allocation number that fails; 0 = off
    // Any request of at least this many bytes fails; 0 turns it off.
    std::size_t fail_from_bytes = 0;

    std::atomic<bool> absent{false};

    Device() {
        // Only the exact value "1" marks the device absent.
        if (const char* v = std::getenv("VELMOR_EMU_NO_DEVICE")) absent.store(std::strcmp(v, "1") == 0);
        env_size("VELMOR_EMU_DEVICE_BYTES", capacity);
        std::size_t nth = 0;
        if (env_size("VELMOR_EMU_FAIL_ALLOC_NTH", nth)) fail_nth = nth;
        env_size("VELMOR_EMU_FAIL_ALLOC_BYTES", fail_from_bytes);
    }

    // True when [p, p + n) lies inside one live allocation. Caller holds mu.
    bool covers(const void* p, std::size_t n) const {
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        // upper_bound gives the first allocation starting above addr, so the entry before it is
        // the only one that can hold addr. Example: an allocation at 1000 of size 100 covers p =
        // 1050 with n = 50 (offset 50, 50 <= 50) but not n = 51.
        auto it = live.upper_bound(addr);
        // No allocation starts at or below addr.
        if (it == live.begin()) return false;
        --it;
        const std::size_t offset = addr - it->first;
        // n <= size − offset cannot wrap the way offset + n could with a huge n. offset < size
        // makes n = 0 still require p to lie inside.
        return offset < it->second.size && n <= it->second.size - offset;
    }
    // Interior pointers count as device memory, not only start addresses.
    bool is_device(const void* p) const { return covers(p, 1); }
};

// A function-local static, built on first use, so the environment is read at the first runtime
// call that needs the device.
Device& device() {
    static Device d;
    return d;
}

}  // namespace

namespace detail {
// cudaSuccess never overwrites a stored error, so a later success does not hide an earlier
// failure. Returning the argument lets callers write return record_error(e).
cudaError_t record_error(cudaError_t error) {
    if (error != cudaSuccess) t_last_error = error;
    return error;
}
cudaError_t sticky_error() { return static_cast<cudaError_t>(g_sticky.load(std::memory_order_acquire)); }
cudaError_t device_error() {
    // An absent device takes precedence over any sticky error.
    if (device().absent.load(std::memory_order_relaxed)) return cudaErrorNoDevice;
    return sticky_error();
}
void set_sticky_error(cudaError_t error) {
    // The exchange succeeds only from cudaSuccess, but the calling thread's last error takes the
    // new code either way.
    int expected = cudaSuccess;
    g_sticky.compare_exchange_strong(expected, error, std::memory_order_acq_rel);
    t_last_error = error;
}

cudaError_t symbol_copy(void* symbol, std::size_t symbol_size, void* dst, const void* src, std::size_t count,
                        std::size_t offset, cudaMemcpyKind kind, bool to_symbol) {
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    // Checking offset first keeps symbol_size − offset from wrapping. For a 64-byte symbol, offset
    // 60 and count 8 fail because 8 > 4.
    if (offset > symbol_size || count > symbol_size - offset) return record_error(cudaErrorInvalidValue);
    // Copies into a symbol accept kinds that end on the device, and copies out accept kinds that
    // start on it. cudaMemcpyHostToHost fails both ways.
    const bool allowed = to_symbol ? (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice ||
                                      kind == cudaMemcpyDefault)
                                   : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice ||
                                      kind == cudaMemcpyDefault);
    if (!allowed) return record_error(cudaErrorInvalidMemcpyDirection);
    // A zero count succeeds after the direction check but before the null check.
    if (count == 0) return cudaSuccess;
    char* at = static_cast<char*>(symbol) + offset;
    const void* other = to_symbol ? src : dst;
    if (other == nullptr) return record_error(cudaErrorInvalidValue);
    // Only DeviceToDevice requires the other side to lie in one live allocation; for the other
    // kinds that pointer is not looked up.
    if (kind == cudaMemcpyDeviceToDevice) {
        Device& d = device();
        std::lock_guard lock(d.mu);
        if (!d.covers(other, count)) return record_error(cudaErrorInvalidValue);
    }
    if (to_symbol) {
        std::memcpy(at, src, count);
    } else {
        std::memcpy(dst, at, count);
    }
    return cudaSuccess;
}
}  // namespace detail

std::size_t device_bytes() {
    Device& d = device();
    std::lock_guard lock(d.mu);
    return d.capacity;
}
void set_device_bytes(std::size_t bytes) {
    Device& d = device();
    std::lock_guard lock(d.mu);
    // A capacity below the current reservations is accepted. cudaMalloc then fails every nonzero
    // request, and cudaMemGetInfo reports 0 free.
    d.capacity = bytes;
}
void fail_nth_allocation(std::size_t n) {
    Device& d = device();
    std::lock_guard lock(d.mu);
    // Relative to the allocations counted so far: after 10, n = 3 sets 13, which fails the third
    // later counted call once.
    d.fail_nth = n == 0 ? 0 : d.allocation_number + n;
}
void fail_allocations_from(std::size_t bytes) {
    Device& d = device();
    std::lock_guard lock(d.mu);
    d.fail_from_bytes = bytes;
}
void clear_fault_injection() {
    Device& d = device();
    std::lock_guard lock(d.mu);
    // allocation_number is left as is, so later injections keep counting from it.
    d.fail_nth = 0;
    d.fail_from_bytes = 0;
}
std::size_t live_allocations() {
    Device& d = device();
    std::lock_guard lock(d.mu);
    return d.live.size();
}
std::size_t live_bytes() {
    Device& d = device();
    std::lock_guard lock(d.mu);
    return d.live_bytes;
}
void set_device_absent(bool absent) { device().absent.store(absent, std::memory_order_relaxed); }
// Clears only the calling thread's last error; other threads keep theirs.
void clear_sticky_error() {
    g_sticky.store(cudaSuccess, std::memory_order_release);
    t_last_error = cudaSuccess;
}

}  // namespace velmor_emu

using velmor_emu::detail::device_error;
using velmor_emu::detail::record_error;
using velmor_emu::detail::sticky_error;

// Unlisted codes fall through to the fallback text; cudaGetErrorName below does the same.
const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidSymbol: return "invalid device symbol";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
    // While a sticky error is set, it is returned on every call and the thread's own error is
    // neither returned nor cleared.
    if (const cudaError_t sticky = sticky_error(); sticky != cudaSuccess) return sticky;
    const cudaError_t e = velmor_emu::t_last_error;
    velmor_emu::t_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() {
    if (const cudaError_t sticky = sticky_error(); sticky != cudaSuccess) return sticky;
    return velmor_emu::t_last_error;
}

cudaError_t cudaMalloc(void** dev_ptr, std::size_t size) {
    using namespace velmor_emu;
    // The null check comes before the device check, so a null dev_ptr fails even when the device
    // is absent.
    if (dev_ptr == nullptr) return record_error(cudaErrorInvalidValue);
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    // A zero size neither counts an allocation nor meets fault injection.
    if (size == 0) {
        *dev_ptr = nullptr;
        return cudaSuccess;
    }
    Device& d = device();
    std::lock_guard lock(d.mu);
    // The counter advances before the fault checks, so a failed attempt still uses up a number.
    const std::uint64_t number = ++d.allocation_number;
    if (number == d.fail_nth || (d.fail_from_bytes != 0 && size >= d.fail_from_bytes)) {
        return record_error(cudaErrorMemoryAllocation);
    }
    std::size_t reserved = 0;
    // Rounding up can overflow only for sizes within 255 of the size_t maximum, which then fail.
    if (__builtin_add_overflow(size, kGranularity - 1, &reserved)) return record_error(cudaErrorMemoryAllocation);
    // 300 bytes: 300 + 255 = 555, 555 / 256 = 2, 2·256 = 512.
    reserved = reserved / kGranularity * kGranularity;
    // The first test covers a capacity lowered below reserved, where capacity − reserved would
    // wrap.
    if (d.reserved > d.capacity || reserved > d.capacity - d.reserved) {
        return record_error(cudaErrorMemoryAllocation);
    }
    void* p = nullptr;
    // The start is 256-aligned but only size bytes are allocated; the rounding exists only in the
    // accounting.
    if (posix_memalign(&p, kGranularity, size) != 0 || p == nullptr) return record_error(cudaErrorMemoryAllocation);
    // Fresh device memory holds NaN bytes, so reading what nobody wrote shows.
    std::memset(p, 0xFF, size);
    // cudaFree and covers both look the block up by this start address.
    d.live.emplace(reinterpret_cast<std::uintptr_t>(p), Allocation{size, reserved});
    d.reserved += reserved;
    d.live_bytes += size;
    *dev_ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* dev_ptr) {
    using namespace velmor_emu;
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    if (dev_ptr == nullptr) return cudaSuccess;
    Device& d = device();
    std::lock_guard lock(d.mu);
    auto it = d.live.find(reinterpret_cast<std::uintptr_t>(dev_ptr));
    // Only exact start addresses are accepted. An interior pointer or a second free fails and
    // releases nothing.
    if (it == d.live.end()) return record_error(cudaErrorInvalidValue);
    d.reserved -= it->second.reserved;
    d.live_bytes -= it->second.size;
    d.live.erase(it);
    std::free(dev_ptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    using namespace velmor_emu;
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    // Relies on the kinds being numbered in order from HostToHost to Default.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record_error(cudaErrorInvalidMemcpyDirection);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return record_error(cudaErrorInvalidValue);
    {
        Device& d = device();
        std::lock_guard lock(d.mu);
        bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
        bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
        // Default classifies each pointer by lookup. A pointer not found counts as host memory and
        // is left unchecked.
        if (kind == cudaMemcpyDefault) {
            dst_device = d.is_device(dst);
            src_device = d.is_device(src);
        }
        // A side the kind calls device memory must lie wholly inside one live allocation.
        if (dst_device && !d.covers(dst, count)) return record_error(cudaErrorInvalidValue);
        if (src_device && !d.covers(src, count)) return record_error(cudaErrorInvalidValue);
    }
    // Launches run to completion before they return, so every earlier kernel
    // is done: the copy is ordered after them as on the default stream.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* dev_ptr, int value, std::size_t count) {
    using namespace velmor_emu;
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    if (count == 0) return cudaSuccess;
    {
        Device& d = device();
        std::lock_guard lock(d.mu);
        // A null or host pointer finds no allocation and fails.
        if (!d.covers(dev_ptr, count)) return record_error(cudaErrorInvalidValue);
    }
    // memset stores value converted to unsigned char in each byte.
    std::memset(dev_ptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
    using namespace velmor_emu;
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    if (free_bytes == nullptr || total_bytes == nullptr) return record_error(cudaErrorInvalidValue);
    // Free counts reservations, not requested bytes: with 1024 capacity and one 300-byte
    // allocation, free is 512.
    Device& d = device();
    std::lock_guard lock(d.mu);
    *total_bytes = d.capacity;
    *free_bytes = d.reserved < d.capacity ? d.capacity - d.reserved : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    // Launches finish before returning, so there is no pending work and only the device or sticky
    // error is reported.
    if (const cudaError_t e = device_error(); e != cudaSuccess) return record_error(e);
    return cudaSuccess;
}
