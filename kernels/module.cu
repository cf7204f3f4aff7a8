// The device module (37 kernels, six tables) and its C-linkage host layer,
// in one translation unit: the table uploads address the tables by symbol,
// which the runtime resolves only within the module that defines them.
#include "device_compat.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "host_layer.h"
#include "kernels.h"

#include "device_common.h"
#include "device_tables.h"

#include "gemv_common.h"
#include "gemv_plain.h"
#include "gemv_q5.h"
#include "gemv_kquant.h"
#include "gemv_iquant.h"
#include "attention.h"
#include "elementwise.h"  // after gemv_q5.h: the Q5_1 lookup shares its value decoding

namespace {

constexpr std::int64_t kMaxGridX = 2147483647;
constexpr std::int64_t kMaxGridYZ = 65535;
constexpr std::int64_t kMaxBlockThreads = 1024;

// The first refusal since the last take: its code, the kernel it was meant
// for and why (static texts). Written by any launching thread.
struct Refusal {
    int code = 0;
    const char* kernel = "";
    const char* reason = "";
};
std::mutex g_refusal_mutex;
Refusal g_refusal;

constexpr const char* kNegativeSize = "a negative size";
constexpr const char* kUnaligned = "an operand not aligned for its vector loads";
constexpr const char* kTooManyExperts = "more than four experts";
constexpr const char* kGridTooLarge = "a grid larger than the device launches";
constexpr const char* kBlockTooLarge = "a block of more than 1024 threads";

// Keeps the first refusal until it is taken.
void refuse(cudaError_t code, const char* kernel, const char* reason) {
    std::lock_guard lock(g_refusal_mutex);
    if (g_refusal.code == 0) g_refusal = Refusal{static_cast<int>(code), kernel, reason};
}

Refusal take_refusal() {
    std::lock_guard lock(g_refusal_mutex);
    const Refusal r = g_refusal;
    g_refusal = Refusal{};
    return r;
}

// True (after recording the refusal) when any count is negative.
template <class... Counts>
bool refuse_negative(const char* kernel, Counts... counts) {
    if (((counts < 0) || ...)) {
        refuse(cudaErrorInvalidValue, kernel, kNegativeSize);
        return true;
    }
    return false;
}

bool refuse_grid(const char* kernel, std::int64_t x, std::int64_t y) {
    if (x > kMaxGridX || y > kMaxGridYZ) {
        refuse(cudaErrorInvalidConfiguration, kernel, kGridTooLarge);
        return true;
    }
    return false;
}

// (n + 255) / 256, without the 32-bit overflow of n + 255 near INT_MAX.
unsigned blocks_of_256(int n) { return static_cast<unsigned>((static_cast<std::int64_t>(n) + 255) / 256); }
unsigned row_pairs(int nrows) { return static_cast<unsigned>((static_cast<std::int64_t>(nrows) + 1) / 2); }

bool aligned(const void* p, std::uintptr_t to) { return (reinterpret_cast<std::uintptr_t>(p) % to) == 0; }

const std::uint8_t* bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }
const std::uint16_t* halves(const void* p) { return static_cast<const std::uint16_t*>(p); }

// Launches one product of a supported type; false for an unsupported id.
bool launch_gemv(std::uint32_t type, const void* w, const float* x, float* y, int ncols, int nrows) {
    const dim3 one_warp(static_cast<unsigned>(nrows));
    const dim3 two_rows(row_pairs(nrows));
    switch (type) {
        case 0: VELMOR_LAUNCH(gemv_f32, one_warp, dim3(32), 0)(static_cast<const float*>(w), x, y, ncols); break;
        case 1: VELMOR_LAUNCH(gemv_f16, one_warp, dim3(32), 0)(halves(w), x, y, ncols); break;
        case 6: VELMOR_LAUNCH(gemv_q5_0_v4, two_rows, dim3(64), 0)(bytes(w), x, y, ncols, nrows); break;
        case 7: VELMOR_LAUNCH(gemv_q5_1_v4, two_rows, dim3(64), 0)(bytes(w), x, y, ncols, nrows); break;
        case 8: VELMOR_LAUNCH(gemv_q8_0, one_warp, dim3(32), 0)(bytes(w), x, y, ncols); break;
        case 10: VELMOR_LAUNCH(gemv_q2_k, one_warp, dim3(32), 0)(bytes(w), x, y, ncols, nrows); break;
        case 12: VELMOR_LAUNCH(gemv_q4_k_v4, two_rows, dim3(64), 0)(bytes(w), x, y, ncols, nrows); break;
        case 13: VELMOR_LAUNCH(gemv_q5_k_v4, two_rows, dim3(64), 0)(bytes(w), x, y, ncols, nrows); break;
        case 14: VELMOR_LAUNCH(gemv_q6_k_v4, two_rows, dim3(64), 0)(bytes(w), x, y, ncols, nrows); break;
        case 16: VELMOR_LAUNCH(gemv_iq2_xxs, one_warp, dim3(32), 0)(bytes(w), x, y, ncols, nrows); break;
        case 17: VELMOR_LAUNCH(gemv_iq2_xs, one_warp, dim3(32), 0)(bytes(w), x, y, ncols, nrows); break;
        case 20: VELMOR_LAUNCH(gemv_iq4nl, one_warp, dim3(32), 0)(bytes(w), x, y, ncols); break;
        case 21: VELMOR_LAUNCH(gemv_iq3_s, one_warp, dim3(32), 0)(bytes(w), x, y, ncols, nrows); break;
        case 22: VELMOR_LAUNCH(gemv_iq2_s, one_warp, dim3(32), 0)(bytes(w), x, y, ncols, nrows); break;
        case 30: VELMOR_LAUNCH(gemv_bf16, one_warp, dim3(32), 0)(halves(w), x, y, ncols); break;
        default: return false;
    }
    return true;
}

// The product kernel of a type; nullptr for a type without one.
const char* gemv_kernel_name(std::uint32_t type) {
    switch (type) {
        case 0: return "gemv_f32";
        case 1: return "gemv_f16";
        case 6: return "gemv_q5_0_v4";
        case 7: return "gemv_q5_1_v4";
        case 8: return "gemv_q8_0";
        case 10: return "gemv_q2_k";
        case 12: return "gemv_q4_k_v4";
        case 13: return "gemv_q5_k_v4";
        case 14: return "gemv_q6_k_v4";
        case 16: return "gemv_iq2_xxs";
        case 17: return "gemv_iq2_xs";
        case 20: return "gemv_iq4nl";
        case 21: return "gemv_iq3_s";
        case 22: return "gemv_iq2_s";
        case 30: return "gemv_bf16";
        default: return nullptr;
    }
}

bool is_supported_gemv_type(std::uint32_t type) { return gemv_kernel_name(type) != nullptr; }

// The kernel a refused product was meant for: the launcher's own name when
// the type has none.
const char* gemv_refusal_name(std::uint32_t type) {
    const char* name = gemv_kernel_name(type);
    return name ? name : "cuda_gemv";
}

}  // namespace

extern "C" {

// ---- memory, copies, tables -------------------------------------------------

void* cuda_malloc(uint64_t n) {
    void* p = nullptr;
    (void)cudaMalloc(&p, static_cast<size_t>(n));
    return p;
}

int cuda_free(void* ptr) { return static_cast<int>(cudaFree(ptr)); }

int cuda_memcpy_h2d(void* dst, const void* src, uint64_t n) {
    return static_cast<int>(cudaMemcpy(dst, src, static_cast<size_t>(n), cudaMemcpyHostToDevice));
}

int cuda_memcpy_d2h(void* dst, const void* src, uint64_t n) {
    return static_cast<int>(cudaMemcpy(dst, src, static_cast<size_t>(n), cudaMemcpyDeviceToHost));
}

int cuda_mem_get_info(uint64_t* free_bytes, uint64_t* total_bytes) {
    size_t f = 0, t = 0;
    const cudaError_t status = cudaMemGetInfo(&f, &t);
    if (free_bytes) *free_bytes = f;
    if (total_bytes) *total_bytes = t;
    return static_cast<int>(status);
}

int cuda_synchronize(void) { return static_cast<int>(cudaDeviceSynchronize()); }

int cuda_upload_iq3s_grid(const void* table) {
    return static_cast<int>(cudaMemcpyToSymbol(g_iq3s_grid, table, 2048, 0, cudaMemcpyHostToDevice));
}
int cuda_upload_iq2s_grid(const void* table) {
    return static_cast<int>(cudaMemcpyToSymbol(g_iq2s_grid, table, 8192, 0, cudaMemcpyHostToDevice));
}
int cuda_upload_iq2xxs_grid(const void* table) {
    return static_cast<int>(cudaMemcpyToSymbol(g_iq2xxs_grid, table, 2048, 0, cudaMemcpyHostToDevice));
}
int cuda_upload_iq2xs_grid(const void* table) {
    return static_cast<int>(cudaMemcpyToSymbol(g_iq2xs_grid, table, 4096, 0, cudaMemcpyHostToDevice));
}
int cuda_upload_ksigns(const void* table) {
    return static_cast<int>(cudaMemcpyToSymbol(g_ksigns, table, 128, 0, cudaMemcpyHostToDevice));
}

// ---- launchers --------------------------------------------------------------

void cuda_gemv(uint32_t type, const void* weights, const float* x, float* y, int ncols, int nrows) {
    if (refuse_negative(gemv_refusal_name(type), ncols, nrows)) return;
    if (!is_supported_gemv_type(type)) {
        (void)cudaMemset(y, 0, static_cast<size_t>(static_cast<std::int64_t>(nrows)) * 4);
        std::fprintf(stderr, "cuda_gemv: unsupported ggml_type %u\n", type);
        return;
    }
    if (nrows == 0) return;
    // Q4_K and Q5_K take x in 16-byte vectors and their values in 32-bit words.
    if ((type == 12 || type == 13) && (!aligned(x, 16) || !aligned(weights, 4))) {
        refuse(cudaErrorInvalidValue, gemv_refusal_name(type), kUnaligned);
        return;
    }
    launch_gemv(type, weights, x, y, ncols, nrows);
}

void cuda_gemv_moe4(uint32_t type, const void* w0, const void* w1, const void* w2, const void* w3, const float* x0,
                    const float* x1, const float* x2, const float* x3, float* y0, float* y1, float* y2, float* y3,
                    int active, int ncols, int nrows) {
    if (active <= 0) return;
    const char* kernel = type == 7 ? "gemv_q5_1_v4_moe4" : gemv_refusal_name(type);
    if (refuse_negative(kernel, ncols, nrows)) return;
    if (active > 4) {  // only four pointer sets exist
        refuse(cudaErrorInvalidValue, kernel, kTooManyExperts);
        return;
    }
    if (type == 7) {
        if (nrows == 0) return;
        VELMOR_LAUNCH(gemv_q5_1_v4_moe4, dim3(row_pairs(nrows), static_cast<unsigned>(active)), dim3(64), 0)(
            bytes(w0), bytes(w1), bytes(w2), bytes(w3), x0, x1, x2, x3, y0, y1, y2, y3, active, ncols, nrows);
        return;
    }
    const void* w[4] = {w0, w1, w2, w3};
    const float* x[4] = {x0, x1, x2, x3};
    float* y[4] = {y0, y1, y2, y3};
    for (int i = 0; i < active; ++i) cuda_gemv(type, w[i], x[i], y[i], ncols, nrows);
}

void cuda_rms_norm(float* out, const float* x, const float* weight, int n) {
    if (refuse_negative("rms_norm_f32", n) || n == 0) return;
    const unsigned block = n < 512 ? 64 : 256;
    VELMOR_LAUNCH(rms_norm_f32, dim3(1), dim3(block), block * 4)(out, x, weight, n);
}

void cuda_rope_yarn(float* x, int heads, int head_dim, int position, float freq_base, float factor, int yarn_ctx,
                    int rotate_halves) {
    if (refuse_negative("rope_yarn_f32", heads, head_dim) || heads == 0 || head_dim / 2 == 0) return;
    if (head_dim / 2 > kMaxBlockThreads) {
        refuse(cudaErrorInvalidConfiguration, "rope_yarn_f32", kBlockTooLarge);
        return;
    }
    VELMOR_LAUNCH(rope_yarn_f32, dim3(static_cast<unsigned>(heads)), dim3(static_cast<unsigned>(head_dim / 2)), 0)(
        x, head_dim, position, freq_base, factor, yarn_ctx, rotate_halves);
}

void cuda_kv_append(float* key_cache, float* value_cache, const float* k, const float* v, int position,
                    int row_width) {
    if (refuse_negative("kv_append_f32", position, row_width) || row_width == 0) return;
    VELMOR_LAUNCH(kv_append_f32, dim3(blocks_of_256(row_width)), dim3(256), 0)(key_cache, value_cache, k, v,
                                                                               position, row_width);
}

void cuda_attn_score_all(float* scores, const float* q, const float* keys, int heads, int kv_heads, int positions,
                         int head_dim, int key_row_width, int score_stride, float scale) {
    if (refuse_negative("attn_score_all_f32", heads, kv_heads, positions, head_dim, key_row_width, score_stride))
        return;
    if (heads == 0 || positions == 0) return;
    // Positions along x: a context past 65,535 positions still launches.
    if (refuse_grid("attn_score_all_f32", positions, heads)) return;
    VELMOR_LAUNCH(attn_score_all_f32, dim3(static_cast<unsigned>(positions), static_cast<unsigned>(heads)), dim3(32),
                  0)(scores, q, keys, heads, kv_heads, positions, head_dim, key_row_width, score_stride, scale);
}

void cuda_softmax_sink_all(float* scores, int heads, int positions, int score_stride, const float* sinks) {
    if (refuse_negative("softmax_sink_all_f32", heads, positions, score_stride) || heads == 0 || positions == 0)
        return;
    const unsigned block = positions <= 64 ? 64 : 256;
    VELMOR_LAUNCH(softmax_sink_all_f32, dim3(static_cast<unsigned>(heads)), dim3(block), block * 4)(
        scores, positions, score_stride, sinks);
}

void cuda_attn_values_all(float* out, const float* probs, const float* values, int heads, int kv_heads,
                          int positions, int head_dim, int value_row_width, int prob_stride) {
    if (refuse_negative("attn_values_all_f32", heads, kv_heads, positions, head_dim, value_row_width, prob_stride))
        return;
    if (heads == 0 || head_dim == 0) return;
    if (refuse_grid("attn_values_all_f32", heads, head_dim)) return;
    VELMOR_LAUNCH(attn_values_all_f32, dim3(static_cast<unsigned>(heads), static_cast<unsigned>(head_dim)), dim3(32),
                  0)(out, probs, values, heads, kv_heads, positions, head_dim, value_row_width, prob_stride);
}

void cuda_swiglu(float* out, const float* gate, const float* up, int n) {
    if (refuse_negative("swiglu_f32", n) || n == 0) return;
    VELMOR_LAUNCH(swiglu_f32, dim3(blocks_of_256(n)), dim3(256), 0)(out, gate, up, n);
}

void cuda_swiglu_oai(float* out, const float* gate, const float* up, int n) {
    if (refuse_negative("swiglu_oai_f32", n) || n == 0) return;
    VELMOR_LAUNCH(swiglu_oai_f32, dim3(blocks_of_256(n)), dim3(256), 0)(out, gate, up, n);
}

void cuda_vec_add(float* y, const float* x, int n) {
    if (refuse_negative("vec_add_f32", n) || n == 0) return;
    VELMOR_LAUNCH(vec_add_f32, dim3(blocks_of_256(n)), dim3(256), 0)(y, x, n);
}

void cuda_vec_scale_add(float* y, const float* x, float scale, int n) {
    if (refuse_negative("vec_scale_add_f32", n) || n == 0) return;
    VELMOR_LAUNCH(vec_scale_add_f32, dim3(blocks_of_256(n)), dim3(256), 0)(y, x, scale, n);
}

void cuda_vec_zero(float* y, int n) {
    if (refuse_negative("vec_zero_f32", n) || n == 0) return;
    VELMOR_LAUNCH(vec_zero_f32, dim3(blocks_of_256(n)), dim3(256), 0)(y, n);
}

int cuda_take_launch_refusal(void) { return take_refusal().code; }

int cuda_take_launch_refusal_detail(const char** kernel, const char** reason) {
    const Refusal r = take_refusal();
    if (kernel) *kernel = r.kernel;
    if (reason) *reason = r.reason;
    return r.code;
}

}  // extern "C"
