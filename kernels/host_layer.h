#pragma once
// The C-linkage host layer of the device module: the only way the rest of the
// program reaches the GPU. Identical for the real runtime and the emulation.
//
// Device pointers are opaque addresses; byte counts are unsigned 64-bit;
// element counts, dimensions and positions are signed 32-bit; status values
// are the runtime's cudaError_t codes, returned unchanged. Every launch goes
// to the default stream of the default device, in issue order.
//
// Refused launches: every launcher checks its sizes before anything reaches
// the device. A negative count, a geometry past the device's limits, an
// expert count above four, or a vector-load operand that is not aligned makes
// the launcher return without launching and record the refusal; a zero-sized
// operation launches nothing and is no refusal. cuda_take_launch_refusal()
// returns the code of the first refusal recorded since the previous call
// (cudaErrorInvalidValue = 1 for a bad size or alignment,
// cudaErrorInvalidConfiguration = 9 for a geometry the device cannot launch)
// and clears it; 0 when nothing was refused. cuda_take_launch_refusal_detail()
// takes the same refusal with the kernel it was meant for and the reason.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- memory, copies, tables -------------------------------------------------
// A failed allocation returns null (the status is not passed on).
void* cuda_malloc(uint64_t bytes);
int cuda_free(void* ptr);
int cuda_memcpy_h2d(void* dst, const void* src, uint64_t bytes);
int cuda_memcpy_d2h(void* dst, const void* src, uint64_t bytes);
int cuda_mem_get_info(uint64_t* free_bytes, uint64_t* total_bytes);
int cuda_synchronize(void);

// The i-quant decoding tables (host copies equal to the published ggml
// tables): 512 × u32, 1024 × u64, 256 × u64, 512 × u64 entries and 128 sign
// bytes. Upload once, before the first product that reads them.
int cuda_upload_iq3s_grid(const void* table);
int cuda_upload_iq2s_grid(const void* table);
int cuda_upload_iq2xxs_grid(const void* table);
int cuda_upload_iq2xs_grid(const void* table);
int cuda_upload_ksigns(const void* table);

// ---- launchers --------------------------------------------------------------
// y[r] = row r of the `type` matrix (ncols elements per row, trailing columns
// that do not fill a block ignored) dotted with x. Supported ids: 0, 1, 6, 7,
// 8, 10, 12, 13, 14, 16, 17, 20, 21, 22, 30. Another id zero-fills y and prints
// "cuda_gemv: unsupported ggml_type %u" on standard error. Q4_K and Q5_K read
// x with 16-byte loads (x 16-byte aligned) and the weights with 4-byte loads.
void cuda_gemv(uint32_t type, const void* weights, const float* x, float* y, int ncols, int nrows);
// Up to four products of the same shape and type in slots 0..active-1.
void cuda_gemv_moe4(uint32_t type, const void* w0, const void* w1, const void* w2, const void* w3, const float* x0,
                    const float* x1, const float* x2, const float* x3, float* y0, float* y1, float* y2, float* y3,
                    int active, int ncols, int nrows);
void cuda_rms_norm(float* out, const float* x, const float* weight, int n);
void cuda_rope_yarn(float* x, int heads, int head_dim, int position, float freq_base, float factor, int yarn_ctx,
                    int rotate_halves);
void cuda_kv_append(float* key_cache, float* value_cache, const float* k, const float* v, int position,
                    int row_width);
void cuda_attn_score_all(float* scores, const float* q, const float* keys, int heads, int kv_heads, int positions,
                         int head_dim, int key_row_width, int score_stride, float scale);
void cuda_softmax_sink_all(float* scores, int heads, int positions, int score_stride, const float* sinks);
void cuda_attn_values_all(float* out, const float* probs, const float* values, int heads, int kv_heads,
                          int positions, int head_dim, int value_row_width, int prob_stride);
void cuda_swiglu(float* out, const float* gate, const float* up, int n);
void cuda_swiglu_oai(float* out, const float* gate, const float* up, int n);
void cuda_vec_add(float* y, const float* x, int n);
void cuda_vec_scale_add(float* y, const float* x, float scale, int n);
void cuda_vec_zero(float* y, int n);

// The first refusal recorded since the previous call (see above), then clear.
int cuda_take_launch_refusal(void);
// The same, also setting *kernel to the kernel's name (the launcher's for a
// product type without a kernel) and *reason to why it was refused, e.g. "a
// block of more than 1024 threads"; both are static texts, "" when nothing
// was refused. Either pointer may be null.
int cuda_take_launch_refusal_detail(const char** kernel, const char** reason);

#ifdef __cplusplus
}
#endif
