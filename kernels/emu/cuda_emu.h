#pragma once
// Processor emulation of the part of the CUDA runtime and device language that
// velmor's kernels and host layer use. Kernel sources compiled by the host
// compiler with VELMOR_GPU_EMU see the usual CUDA names; a launch runs every
// block on one OS thread, each CUDA thread on a fiber with its own stack and
// registers, so barriers and warp shuffles are real rendezvous (a thread that
// ends without waiting passes its fiber on to a thread not yet started).
// Independent blocks run in parallel. Device memory is a set of separate host allocations with a
// capacity, so sizes, copies and failures behave as on a card.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <math.h>
#include <tuple>
#include <type_traits>
#include <utility>

// ---- declaration specifiers -------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
// Static shared arrays are per block. A block's threads all run on one OS
// thread and an OS thread runs one block at a time, so thread storage is block
// storage.
#define __shared__ static thread_local

// ---- built-in types ---------------------------------------------------------
struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

struct alignas(8) float2 { float x, y; };
struct alignas(16) float4 { float x, y, z, w; };
struct alignas(8) int2 { int x, y; };
struct alignas(16) int4 { int x, y, z, w; };
struct alignas(8) uint2 { unsigned int x, y; };
struct alignas(16) uint4 { unsigned int x, y, z, w; };

inline constexpr float2 make_float2(float x, float y) { return {x, y}; }
inline constexpr float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline constexpr int2 make_int2(int x, int y) { return {x, y}; }
inline constexpr int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }
inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) { return {x, y}; }
inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
    return {x, y, z, w};
}
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return {x, y, z}; }
inline constexpr dim3 make_dim3(unsigned int x, unsigned int y, unsigned int z) { return {x, y, z}; }

// ---- built-in variables -----------------------------------------------------
// Set by the emulator for the fiber that runs; the scheduler updates them on
// every switch.
extern constinit thread_local uint3 threadIdx;
extern constinit thread_local uint3 blockIdx;
extern constinit thread_local dim3 blockDim;
extern constinit thread_local dim3 gridDim;
inline constexpr int warpSize = 32;

// ---- device functions -------------------------------------------------------
namespace velmor_emu::detail {
void sync_threads();
std::uint64_t shuffle(unsigned int mask, std::uint64_t value, int kind, int lane_arg, int width);
enum ShuffleKind : int { shfl_idx = 0, shfl_up = 1, shfl_down = 2, shfl_xor = 3 };

template <class T>
inline T shuffle_as(unsigned int mask, T var, int kind, int lane_arg, int width) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffled values are at most 8 bytes");
    std::uint64_t bits = 0;
    std::memcpy(&bits, &var, sizeof(T));
    bits = shuffle(mask, bits, kind, lane_arg, width);
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}
}  // namespace velmor_emu::detail

inline void __syncthreads() { velmor_emu::detail::sync_threads(); }

template <class T>
inline T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize) {
    return velmor_emu::detail::shuffle_as(mask, var, velmor_emu::detail::shfl_idx, src_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
    return velmor_emu::detail::shuffle_as(mask, var, velmor_emu::detail::shfl_up, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
    return velmor_emu::detail::shuffle_as(mask, var, velmor_emu::detail::shfl_down, static_cast<int>(delta),
                                          width);
}
template <class T>
inline T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize) {
    return velmor_emu::detail::shuffle_as(mask, var, velmor_emu::detail::shfl_xor, lane_mask, width);
}

// Loads through the read-only data cache are ordinary loads here.
template <class T>
inline T __ldg(const T* p) {
    return *p;
}

inline float __int_as_float(int v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
inline int __float_as_int(float f) {
    int v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline unsigned int __float_as_uint(float f) {
    unsigned int v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline float __uint_as_float(unsigned int v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The float math comes from the host libm (expf, sqrtf, fmaf, powf, logf,
// sinf, cosf, fmaxf, fminf, fabsf, tanhf via <math.h>); the device-only names
// map onto it with IEEE rounding.
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return sqrtf(a); }

// ---- runtime API ------------------------------------------------------------
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};
using cudaError = cudaError_t;

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

using cudaStream_t = struct velmor_emu_stream*;

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
cudaError_t cudaMalloc(void** dev_ptr, std::size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** dev_ptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(dev_ptr), size);
}
cudaError_t cudaFree(void* dev_ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* dev_ptr, int value, std::size_t count);
cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes);
cudaError_t cudaDeviceSynchronize();

namespace velmor_emu::detail {
cudaError_t symbol_copy(void* symbol, std::size_t symbol_size, void* dst, const void* src, std::size_t count,
                        std::size_t offset, cudaMemcpyKind kind, bool to_symbol);
}

// Symbols are the module's __device__/__constant__ variables; the copy is
// checked against the variable's size as the runtime checks it against the
// registered size.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count,
                                      std::size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return velmor_emu::detail::symbol_copy(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T),
                                           nullptr, src, count, offset, kind, true);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return velmor_emu::detail::symbol_copy(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), dst,
                                           nullptr, count, offset, kind, false);
}

// ---- launches ---------------------------------------------------------------
namespace velmor_emu {

// Pointer to the dynamic shared memory of the block the caller belongs to.
void* dynamic_shared_memory();

namespace detail {
using BlockBody = void (*)(void* context);
// Checks the configuration like the runtime (the error goes to
// cudaGetLastError), then runs every block of the grid and returns when the
// grid is done.
void launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes, BlockBody body, void* context);
}  // namespace detail

template <class... Params>
class Launch {
public:
    using Kernel = void (*)(Params...);
    Launch(Kernel kernel, const char* name, dim3 grid, dim3 block, std::size_t shared_bytes)
        : kernel_(kernel), name_(name), grid_(grid), block_(block), shared_(shared_bytes) {}

    // Arguments are converted to the kernel's parameter types and copied once,
    // as the runtime copies them into the parameter buffer.
    template <class... Args>
    void operator()(Args&&... args) const {
        static_assert(sizeof...(Args) == sizeof...(Params), "kernel launched with the wrong number of arguments");
        struct Frame {
            Kernel kernel;
            std::tuple<std::decay_t<Params>...> params;
        } frame{kernel_, std::tuple<std::decay_t<Params>...>(static_cast<std::decay_t<Params>>(args)...)};
        detail::launch(
            name_, grid_, block_, shared_,
            [](void* context) {
                auto* f = static_cast<Frame*>(context);
                // Each thread gets its own copy of the parameters, as each CUDA
                // thread reads them into its own registers.
                std::apply(f->kernel, std::tuple<std::decay_t<Params>...>(f->params));
            },
            &frame);
    }

private:
    Kernel kernel_;
    const char* name_;
    dim3 grid_;
    dim3 block_;
    std::size_t shared_;
};

template <class... Params>
inline Launch<Params...> make_launch(void (*kernel)(Params...), const char* name, dim3 grid, dim3 block,
                                     std::size_t shared_bytes) {
    return Launch<Params...>(kernel, name, grid, block, shared_bytes);
}

// ---- test hooks -------------------------------------------------------------
// Device capacity in bytes (env VELMOR_EMU_DEVICE_BYTES, default 8 GiB).
std::size_t device_bytes();
void set_device_bytes(std::size_t bytes);
// Fault injection: the n-th allocation from now (1 = the next one) fails, and/or
// every allocation of at least `bytes` fails. 0 turns a rule off. The same rules
// can be set for a whole process with VELMOR_EMU_FAIL_ALLOC_NTH and
// VELMOR_EMU_FAIL_ALLOC_BYTES.
void fail_nth_allocation(std::size_t n);
void fail_allocations_from(std::size_t bytes);
void clear_fault_injection();
// Live device allocations and their bytes (as requested).
std::size_t live_allocations();
std::size_t live_bytes();
// Kernel launches that ran, and fiber switches made, since the process began.
std::uint64_t launches_run();
std::uint64_t fiber_switches();
// Without a device every call that needs one fails with cudaErrorNoDevice, as
// the runtime does on a machine without a GPU (env VELMOR_EMU_NO_DEVICE=1).
void set_device_absent(bool absent);
// Clears a sticky kernel-fault error (what cudaDeviceReset does to a context
// after a fault); allocations stay.
void clear_sticky_error();

}  // namespace velmor_emu
