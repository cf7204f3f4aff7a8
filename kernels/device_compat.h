#pragma once
// The one place where a kernel source learns how it is compiled. Every .cu file
// includes this header first and is otherwise plain CUDA C++:
//   VELMOR_DYNAMIC_SHARED(type, name)   declares the launch's dynamic shared array
//   VELMOR_LAUNCH(kernel, grid, block, shared_bytes)(args...)
//                                       launches on the default stream
// Under nvcc these are the language's own forms. With VELMOR_GPU_EMU the same
// source is compiled by the host compiler against the processor emulation of
// the runtime in kernels/emu/.

#if defined(VELMOR_GPU_EMU)

#include "emu/cuda_emu.h"

#define VELMOR_DYNAMIC_SHARED(type, name) \
    type* name = reinterpret_cast<type*>(::velmor_emu::dynamic_shared_memory())

#define VELMOR_LAUNCH(kernel, grid, block, shared_bytes) \
    ::velmor_emu::make_launch((kernel), #kernel, (grid), (block), (shared_bytes))

#elif defined(__CUDACC__)

#include <cuda_runtime.h>

#define VELMOR_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

#define VELMOR_LAUNCH(kernel, grid, block, shared_bytes) \
    kernel<<<(grid), (block), (shared_bytes)>>>

#else
#error "kernel sources are compiled by nvcc, or by the host compiler with VELMOR_GPU_EMU"
#endif
