/*
 * Declares every kernel that the host layer and direct-launch tests name: the matrix-vector
 * products per weight type, the attention-path kernels, the element-wise kernels, then the kernels
 * that stay registered but unused. Each declaration must match its definition's parameter types,
 * or the two name different functions. A product kernel without nrows takes its row from the block
 * index, so its grid must equal the row count; the Q5 `_v4` kernels return early for rows at or
 * past nrows.
 */
#pragma once
// Declarations of the module's 37 kernels, for the host layer and for tests
// that launch a kernel directly (VELMOR_LAUNCH). Include after device_compat.h.
// Parameters, in order, are those of the kernel table; the three `_all`
// attention kernels have C linkage (their device symbols are the plain names).
#include <cstdint>

// Matrix-vector products.
__global__ void gemv_f32(const float* __restrict__ w, const float* __restrict__ x, float* __restrict__ y, int ncols);
// The weights are raw 16-bit values, ncols per row, and are widened to f32 one by one before each
// multiply-add.
__global__ void gemv_f16(const std::uint16_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                         int ncols);
__global__ void gemv_bf16(const std::uint16_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                          int ncols);
// w is bytes: each 34-byte block is a half scale followed by 32 signed bytes, so 4096 columns make
// 128 blocks.
__global__ void gemv_q8_0(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                          int ncols);
// Each 18-byte block holds a half scale and 16 bytes; the low nibbles give elements 0–15 and the
// high nibbles 16–31, each looked up in the level table.
__global__ void gemv_iq4nl(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                           int ncols);
__global__ void gemv_q2_k(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                          int ncols, int nrows);
// The i-quant products read the decoding tables that the cuda_upload_* calls place on the device,
// so upload those first.
__global__ void gemv_iq2_xxs(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols, int nrows);
__global__ void gemv_iq2_xs(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                            int ncols, int nrows);
__global__ void gemv_iq2_s(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                           int ncols, int nrows);
__global__ void gemv_iq3_s(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                           int ncols, int nrows);
// Two rows per 64-thread block, with row = 2·block + warp. For nrows = 5 the grid needs 3 blocks,
// and the second warp of block 2 (row 5) returns at once.
__global__ void gemv_q5_0_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols, int nrows);
// Same geometry as Q5_0, but with 24-byte blocks that add a half offset m after the scale, so each
// element is d·q + m.
__global__ void gemv_q5_1_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols, int nrows);
__global__ void gemv_q4_k_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols, int nrows);
__global__ void gemv_q5_k_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols, int nrows);
__global__ void gemv_q6_k_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols, int nrows);
// Grid x covers row pairs and grid y the expert slots. With active = 2, slots 2 and 3 return, and
// every slot from 3 up reads the fourth pointer set.
__global__ void gemv_q5_1_v4_moe4(const std::uint8_t* w0, const std::uint8_t* w1, const std::uint8_t* w2,
                                  const std::uint8_t* w3, const float* x0, const float* x1, const float* x2,
                                  const float* x3, float* y0, float* y1, float* y2, float* y3, int active,
                                  int ncols, int nrows);

// Normalisation, rotary encoding, cache append, attention.
__global__ void rms_norm_f32(float* out, const float* x, const float* __restrict__ weight, int n);
// Unlike cuda_rope_yarn, this kernel takes no head count.
__global__ void rope_yarn_f32(float* x, int head_dim, int pos, float freq_base, float factor, int yarn_ctx,
                              int rotate_halves);
__global__ void kv_append_f32(float* key_cache, float* value_cache, const float* __restrict__ k,
                              const float* __restrict__ v, int pos, int width);
extern "C" __global__ void attn_score_all_f32(float* scores, const float* __restrict__ q,
                                              const float* __restrict__ keys, int heads, int kv_heads,
                                              int positions, int head_dim, int key_row_width, int score_stride,
                                              float scale);
// Also takes no head count, although cuda_softmax_sink_all does. Its sinks parameter is an array.
extern "C" __global__ void softmax_sink_all_f32(float* scores, int positions, int score_stride,
                                                const float* __restrict__ sinks);
extern "C" __global__ void attn_values_all_f32(float* out, const float* __restrict__ probs,
                                               const float* __restrict__ values, int heads, int kv_heads,
                                               int positions, int head_dim, int value_row_width, int prob_stride);

// Element-wise.
__global__ void swiglu_f32(float* out, const float* __restrict__ gate, const float* __restrict__ up, int n);
__global__ void swiglu_oai_f32(float* out, const float* __restrict__ gate, const float* __restrict__ up, int n);
__global__ void vec_add_f32(float* y, const float* __restrict__ x, int n);
__global__ void vec_scale_add_f32(float* y, const float* __restrict__ x, float scale, int n);
__global__ void vec_zero_f32(float* y, int n);

// Registered with the module but never launched by the host layer.
__global__ void gemv_q5_1(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                          int ncols);
// One row per 32-thread block with the `_v4` lane share and no row bound, so the grid must be
// exactly the row count.
__global__ void gemv_q5_1_v3(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                             int ncols);
__global__ void gemv_q4_k(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                          int ncols);
__global__ void gemv_q6_k(const std::uint8_t* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                          int ncols);
__global__ void attn_score_f32(float* scores, const float* __restrict__ q, const float* __restrict__ keys,
                               int head_dim, int key_row_stride, int key_offset, float scale);
// Takes a single scalar sink and a length n, where softmax_sink_all_f32 takes a sinks array.
__global__ void softmax_sink_f32(float* x, int n, float sink);
__global__ void attn_values_f32(float* out, const float* __restrict__ probs, const float* __restrict__ values,
                                int positions, int value_row_stride, int value_offset);
__global__ void embed_lookup_q5_1(float* out, const std::uint8_t* __restrict__ table, int row, int n);
__global__ void embed_lookup_iq4nl(float* out, const std::uint8_t* __restrict__ table, int row, int n);
__global__ void embed_lookup_bf16(float* out, const std::uint16_t* __restrict__ table, int row, int n);
