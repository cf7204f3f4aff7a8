#pragma once
// The two row layouts of the matrix-vector kernels, written once. A per-type
// block decoder supplies the arithmetic of one weight block; the row walk, the
// warp sum and the store live here, so every type sums in the same order:
// one accumulator per lane from +0, blocks in row order, then the warp tree.
//
// A decoder is a struct with
//   Unit      the weight storage type (std::uint8_t for block types)
//   units     Units per block
//   elements  elements per block
// and, for the layout it serves,
//   dot(acc, block, xb)             whole block into one lane's sum
//   lane_dot(acc, block, xb, lane)  that lane's part of the block
// where xb points at the block's first input element.

// Lane 0 stores the warp's total for its row. Every lane must call it: the
// warp sum shuffles across all 32 lanes.
__device__ __forceinline__ void vm_store_row_sum(float* y, int row, float acc) {
    acc = vm_warp_sum(acc);
    if (vm_lane() == 0) y[row] = acc;
}

// One warp per row: lane l takes whole blocks l, l+32, ... of the row.
template <class Block>
__device__ __forceinline__ void vm_gemv_whole_blocks(const typename Block::Unit* w, const float* x, float* y,
                                                     int ncols, int row) {
    const int lane = vm_lane();
    const int nb = ncols / Block::elements;
    float acc = 0.0f;
    for (int b = lane; b < nb; b += 32)
        acc = Block::dot(acc, w + (static_cast<std::int64_t>(row) * nb + b) * Block::units, x + Block::elements * b);
    vm_store_row_sum(y, row, acc);
}

// Every lane walks all blocks of the row and takes its own part of each.
template <class Block>
__device__ __forceinline__ void vm_gemv_lane_shares(const std::uint8_t* w, const float* x, float* y, int ncols,
                                                    int row) {
    const int lane = vm_lane();
    const int nb = ncols / Block::elements;
    const std::uint8_t* wr = w + static_cast<std::int64_t>(row) * nb * Block::units;
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b)
        acc = Block::lane_dot(acc, wr + static_cast<std::int64_t>(b) * Block::units, x + Block::elements * b, lane);
    vm_store_row_sum(y, row, acc);
}

// The one-warp layout of the kernels that take nrows: the grid may hold more
// blocks than rows.
template <class Block>
__device__ __forceinline__ void vm_gemv_guarded_rows(const std::uint8_t* w, const float* x, float* y, int ncols,
                                                     int nrows) {
    const int row = static_cast<int>(blockIdx.x);
    if (row >= nrows) return;
    vm_gemv_whole_blocks<Block>(w, x, y, ncols, row);
}

// The `_v4` layout: two rows in a 64-thread block, one per warp.
__device__ __forceinline__ int vm_row_of_pair() {
    return 2 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x) / 32;
}
