#pragma once
// The module's six device tables. The IQ4_NL codebook is part of the image;
// the five i-quant tables are filled once by the host (cuda_upload_*) before
// the first launch that reads them. Defined in the module's single
// translation unit so that every kernel and the symbol uploads see them.
#include <cstdint>

__constant__ float iq4nl_table[16] = {-127.0f, -104.0f, -83.0f, -65.0f, -49.0f, -35.0f, -22.0f, -10.0f,
                                      1.0f,    13.0f,   25.0f,  38.0f,  53.0f,  69.0f,  89.0f,  113.0f};

__device__ std::uint64_t g_iq2xxs_grid[256];
__device__ std::uint64_t g_iq2xs_grid[512];
__device__ std::uint64_t g_iq2s_grid[1024];
__device__ std::uint32_t g_iq3s_grid[512];
__device__ std::uint8_t g_ksigns[128];

// Element j of a grid entry: byte j, low byte first, taken as a signed byte.
__device__ __forceinline__ float vm_grid_byte(std::uint64_t entry, int j) {
    return static_cast<float>(static_cast<std::int8_t>(static_cast<std::uint8_t>(entry >> (8 * j))));
}
