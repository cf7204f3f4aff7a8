/*
 * Multiplies row-major activation rows by quantised weight rows, giving a rows x out result with
 * element (r, o) at r*out + o. quant_matmul hands a single row to quant_matvec. Otherwise it
 * checks sizes and either decodes each weight row and sums in plain f32, or, under AVX2, decodes
 * runs of 16 weight rows into transposed tiles for avx2_matmul_tile16. quant_matmul_q4k and
 * quant_matmul_q6k go through int8_matmul: it quantises the activations once with
 * quantize_rows_q8, then forms each element from exact integer dot products and fused
 * multiply-adds, restarting the sum where stream_k_split says. Work is split over output columns
 * or blocks, and each task writes only its own result elements.
 */
#include "tensor/quant_matmul.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <string>

#include "core/error.h"
#include "core/half.h"
#include "core/mapped_file.h"
#include "core/parallel.h"
#include "tensor/dequant.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"
#include "tensor/quant_matvec.h"
#include "tensor/type_traits.h"

namespace velmor {

// The AVX2 kernels read a block's quants through its address.
static_assert(offsetof(Q8Block, quants) == 0 && sizeof(Q8Block::quants) == 32);

namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

// The vector's elements start at 0.0f, and the AVX2 block path of quant_matmul adds its first
// block's sums straight onto them. A failed allocation becomes a fatal stop that names the caller
// `who`.
std::vector<float> allocate_result(std::size_t rows, std::size_t out, const char* who) {
    const std::size_t n = checked_mul(rows, out);
    try {
        return std::vector<float>(n);
    } catch (const std::exception&) {
        fatal(std::string(who) + ": cannot allocate " + str(n) + " results");
    }
}

std::size_t task_grain(std::size_t units) {
    const std::size_t threads = std::max<std::size_t>(1, pool_threads());
    // About eight chunks per pool thread. For example, out = 4096 with 8 threads gives 4096 / 64 =
    // 64 columns a chunk. With out = 10, 10 / 64 = 0 is raised to 1.
    return std::max<std::size_t>(1, units / (threads * 8));
}

// Baseline build of quant_matmul's inner step for one weight row whose `len`
// decoded values are w: for each activation row r, s = +0.0, s = s + a*w in
// order, then the column value is s + column (accumulate) or s.
void column_step(const float* w, std::size_t len, const float* a, std::size_t a_stride,
                 std::size_t rows, float* dst, std::size_t dst_stride, bool accumulate) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* ar = a + r * a_stride;
        float s = 0.0f;
        for (std::size_t k = 0; k < len; ++k) s = s + ar[k] * w[k];
        float& c = dst[r * dst_stride];
        // With accumulate, each 256-element block's sum is formed from zero on its own and only
        // then added to the value already stored.
        c = accumulate ? s + c : s;
    }
}

// Rounds x to the nearest half-precision value, returned as a float.
float half_round(float x) { return half_to_f32(f32_to_half(x)); }

// ---- the 8-bit kernels ----

int dot_q4_32(const std::uint8_t* qs, const std::int8_t* q8, bool high) {
    int s = 0;
    // Even and odd sub-blocks share the same 32 bytes, low nibble or high nibble. The largest
    // magnitude is 32 * 15 * 128 = 61440, which fits an int.
    for (int k = 0; k < 32; ++k) s += (high ? qs[k] >> 4 : qs[k] & 15) * q8[k];
    return s;
}

// The half-rounded factors of every sub-block of a Q4_K row: they depend on
// the weight row only, so they are formed once per row.
void q4k_factors(const std::uint8_t* row, std::size_t nb, float* dsc, float* mneg) {
    for (std::size_t j = 0; j < nb; ++j) {
        // The Q4_K block layout used here is 144 bytes: f16 d at 0, f16 dmin at 2, packed scales
        // and mins at 4, and 128 nibble bytes at 16, giving eight 32-value sub-blocks.
        const std::uint8_t* blk = row + 144 * j;
        const float d = dq::f16_at(blk);
        const float dmin = dq::f16_at(blk + 2);
        for (int t = 0; t < 8; ++t) {
            int sc, m;
            dq::scale_min_k4(t, blk + 4, sc, m);
            dsc[8 * j + t] = half_round(static_cast<float>(sc) * d);
            // The min factor is stored already negated, so q4k_element can add mneg * sum with a
            // plain fused multiply-add.
            mneg[8 * j + t] = half_round(static_cast<float>(m) * (-dmin));
        }
    }
}

// `split` is the block position where the element's sum restarts, or -1.
float q4k_element(const std::uint8_t* row, std::size_t nb, const Q8Block* q8row, std::int64_t split,
                  const float* dsc, const float* mneg) {
    float acc = 0.0f, first = 0.0f;
    for (std::size_t j = 0; j < nb; ++j) {
        // When j reaches the split, the sum of blocks 0 .. split-1 is parked in `first` and the
        // loop restarts from zero. For example, nb = 4 and split = 2 gives first = blocks 0+1 and
        // acc = blocks 2+3.
        if (split >= 0 && j == static_cast<std::uint64_t>(split)) {
            first = acc;
            acc = 0.0f;
        }
        const std::uint8_t* blk = row + 144 * j;
        for (int t = 0; t < 8; ++t) {
            const Q8Block& B = q8row[8 * j + t];
            // Sub-block t reads bytes 16 + 32*(t/2) of the block, taking the high nibbles when t
            // is odd. Q8 block 8j + t covers the same 32 inputs.
            const int sumi = dot_q4_32(blk + 16 + 32 * (t / 2), B.quants.data(), t % 2 == 1);
            // The product dsc * quant_scale is rounded before the fused multiply-add, and the min
            // term comes second. The AVX2 column kernel keeps this same order so both builds agree
            // bit for bit.
            acc = std::fma(dsc[8 * j + t] * B.quant_scale, static_cast<float>(sumi), acc);
            acc = std::fma(mneg[8 * j + t], B.sum, acc);
        }
    }
    return split >= 0 ? first + acc : acc;
}

// The 256 signed quants (-32 .. 31) of a Q6_K block, in value order.
void q6k_quants(const std::uint8_t* blk, std::int8_t* q) {
    // Layout: 128 low-nibble bytes at 0, 64 bytes of 2-bit high parts at 128, 16 signed scales at
    // 192, f16 d at 208. Trace for v = 200: h = 1, l = 8, g = 2. The low part is blk[72] >> 4 and
    // the high part is (blk[168] >> 4) & 3, then 32 is subtracted.
    for (int v = 0; v < 256; ++v) {
        const int h = v / 128, l = v % 32, g = (v % 128) / 32;
        int low = blk[64 * h + l + 32 * (g % 2)];
        if (g >= 2) low >>= 4;
        low &= 15;
        const int high = (blk[128 + 32 * h + l] >> (2 * g)) & 3;
        q[v] = static_cast<std::int8_t>((low | high << 4) - 32);
    }
}

int dot_i8_16(const std::int8_t* a, const std::int8_t* b) {
    int s = 0;
    // The magnitudes are at most 32 and 128, so 16 products stay within 16 * 32 * 128 = 65536.
    for (int l = 0; l < 16; ++l) s += a[l] * b[l];
    return s;
}

// Each 256-value block is two halves of four 32-value sub-blocks. Within a half, u gathers
// quant_scale * (integer dot) by fused multiply-add, and only then is d applied once per half. The
// split handling matches q4k_element.
float q6k_element(const std::uint8_t* row, std::size_t nb, const Q8Block* q8row, std::int64_t split,
                  const std::int8_t* quants /* nb*256 */) {
    float acc = 0.0f, first = 0.0f;
    for (std::size_t j = 0; j < nb; ++j) {
        if (split >= 0 && j == static_cast<std::uint64_t>(split)) {
            first = acc;
            acc = 0.0f;
        }
        const std::uint8_t* blk = row + 210 * j;
        const float d = dq::f16_at(blk + 208);
        const std::int8_t* q = quants + 256 * j;
        // The 16 scales are signed bytes, one per 16 values. Sub-block k uses sc(2k) for its first
        // 16 values and sc(2k+1) for the rest.
        const auto sc = [&](int i) { return static_cast<int>(static_cast<std::int8_t>(blk[192 + i])); };
        for (int h = 0; h < 2; ++h) {
            float u = 0.0f;
            for (int k = 4 * h; k < 4 * h + 4; ++k) {
                const Q8Block& B = q8row[8 * j + k];
                const int sumi = sc(2 * k) * dot_i8_16(q + 32 * k, B.quants.data()) +
                                 sc(2 * k + 1) * dot_i8_16(q + 32 * k + 16, B.quants.data() + 16);
                u = std::fma(B.quant_scale, static_cast<float>(sumi), u);
            }
            acc = std::fma(d, u, acc);
        }
    }
    return split >= 0 ? first + acc : acc;
}

void check_int8_limits(const char* who, std::size_t block_bytes, std::size_t a_size, std::size_t w_size,
                       std::uint64_t in, std::uint64_t out, std::uint64_t rows) {
    // Exact sizes are required, unlike quant_matmul's at-least checks. The stops come in the order
    // in, activations, weights.
    if (in % 256 != 0) fatal(std::string(who) + ": in " + str(in) + " is not a multiple of 256");
    std::uint64_t need_a;
    // __builtin_mul_overflow turns a wrapping rows * in into a fatal stop instead of a false
    // match.
    if (__builtin_mul_overflow(rows, in, &need_a) || need_a != a_size)
        fatal(std::string(who) + ": activations hold " + str(a_size) + " values, expected " + str(rows) +
              " rows of " + str(in));
    std::uint64_t need_w;
    if (__builtin_mul_overflow(out, in / 256 * block_bytes, &need_w) || need_w != w_size)
        fatal(std::string(who) + ": weights hold " + str(w_size) + " bytes, expected " + str(out) +
              " rows of " + str(in / 256) + " blocks of " + str(block_bytes) + " bytes");
}

enum class Int8Kind { Q4K, Q6K };

// Shared body of the two 8-bit entry points. It checks sizes, quantises the activations once, then
// fills the result column by column in parallel. For each weight row the per-row factors or
// unpacked quants are formed first, and then every activation row's element is computed.
std::vector<float> int8_matmul(Int8Kind kind, std::span<const float> a, std::span<const std::uint8_t> w,
                               std::uint64_t in, std::uint64_t out, std::uint64_t rows,
                               std::optional<StreamKEmulation> sk) {
    const bool q4 = kind == Int8Kind::Q4K;
    const char* who = q4 ? "quant_matmul_q4k" : "quant_matmul_q6k";
    const std::size_t block_bytes = q4 ? 144 : 210;
    check_int8_limits(who, block_bytes, a.size(), w.size(), in, out, rows);
    // The Q4K variant half-rounds quant_scale and fills the sum, which the min term needs. The Q6K
    // variant leaves the sum at 0.
    const std::vector<Q8Block> q8 = quantize_rows_q8(a, in, rows, q4 ? Q8Variant::Q4K : Q8Variant::Q6K);
    std::vector<float> result = allocate_result(rows, out, who);
    const std::size_t nb = in / 256;
    const std::size_t row_bytes = nb * block_bytes;
    // Eight Q8 blocks per 256-value weight block, so weight block j pairs with Q8 blocks 8j ..
    // 8j+7 of each row.
    const std::size_t q8_per_row = in / 32;
    const bool avx2 = active_kernel_variant() == KernelVariant::Avx2;
    // Fills split[r] for one output column: the stream-K block position, or -1 when there is no
    // emulation or no split.
    const auto splits_of = [&](std::size_t o, std::vector<std::int64_t>& split) {
        for (std::size_t r = 0; r < rows; ++r) {
            std::optional<std::uint64_t> s;
            if (sk) s = stream_k_split(r, o, in, out, sk->columns, sk->workers);
            split[r] = s ? static_cast<std::int64_t>(*s) : -1;
        }
    };
    if (!avx2) {
        parallel_for(out, task_grain(out), [&](std::size_t ob, std::size_t oe) {
            // Scratch is per task and sized only for the kind in use, so parallel tasks never
            // share buffers.
            std::vector<std::int8_t> quants(q4 ? 0 : nb * 256);
            std::vector<float> dsc(q4 ? nb * 8 : 0), mneg(q4 ? nb * 8 : 0);
            std::vector<std::int64_t> split(rows);
            for (std::size_t o = ob; o < oe; ++o) {
                const std::uint8_t* row = w.data() + o * row_bytes;
                if (q4)
                    q4k_factors(row, nb, dsc.data(), mneg.data());
                else
                    for (std::size_t j = 0; j < nb; ++j) q6k_quants(row + 210 * j, quants.data() + 256 * j);
                splits_of(o, split);
                for (std::size_t r = 0; r < rows; ++r) {
                    const Q8Block* q8row = q8.data() + r * q8_per_row;
                    // Each task writes only the columns o in [ob, oe) that it received.
                    result[r * out + o] = q4 ? q4k_element(row, nb, q8row, split[r], dsc.data(), mneg.data())
                                             : q6k_element(row, nb, q8row, split[r], quants.data());
                }
            }
        });
        return result;
    }
    // AVX2 build: eight activation rows per vector; their block scales and
    // sums regrouped so that a sub-block's eight lanes load at once.
    const std::size_t groups = (rows + 7) / 8;
    // Layout is index ((r/8) * q8_per_row + s) * 8 + r%8. For example, rows = 10 and q8_per_row =
    // 8 puts row 9, sub-block 3 at (8 + 3) * 8 + 1 = 89. The zero fill covers the dead lanes 10 ..
    // 15 of the last group.
    std::vector<float> scale_t(groups * q8_per_row * 8, 0.0f), sum_t(groups * q8_per_row * 8, 0.0f);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t s = 0; s < q8_per_row; ++s) {
            const Q8Block& B = q8[r * q8_per_row + s];
            scale_t[((r / 8) * q8_per_row + s) * 8 + r % 8] = B.quant_scale;
            sum_t[((r / 8) * q8_per_row + s) * 8 + r % 8] = B.sum;
        }
    parallel_for(out, task_grain(out), [&](std::size_t ob, std::size_t oe) {
        std::vector<std::uint8_t> qu(q4 ? 0 : nb * 256);
        std::vector<float> dsc(q4 ? nb * 8 : 0), mneg(q4 ? nb * 8 : 0);
        std::vector<std::int64_t> split(rows);
        // Fields that hold for every column are set once per task. Only row, dst and split change
        // from column to column.
        qk::Int8Column c;
        c.nb = nb;
        // Given the static_assert, a block's address is its quants' address. The kernels step
        // q8_stride bytes per block.
        c.q8 = reinterpret_cast<const std::int8_t*>(q8.data());
        c.q8_stride = sizeof(Q8Block);
        c.rows = rows;
        c.scale_t = scale_t.data();
        c.sum_t = sum_t.data();
        c.split = split.data();
        c.dst_stride = out;
        for (std::size_t o = ob; o < oe; ++o) {
            c.row = w.data() + o * row_bytes;
            // Column o of the result, with successive activation rows out floats apart.
            c.dst = result.data() + o;
            splits_of(o, split);
            if (q4) {
                q4k_factors(c.row, nb, dsc.data(), mneg.data());
                qk::avx2_q4k_column(c, dsc.data(), mneg.data());
            } else {
                // avx2_q6k_raw keeps the unsigned quants 0 .. 63, that is q + 32. The column
                // kernel subtracts the 32 part itself.
                for (std::size_t j = 0; j < nb; ++j) qk::avx2_q6k_raw(c.row + 210 * j, qu.data() + 256 * j);
                qk::avx2_q6k_column(c, qu.data());
            }
        }
    });
    return result;
}

}  // namespace

std::vector<float> quant_matmul(std::span<const float> activations, std::span<const std::uint8_t> weights,
                                GgmlType type, std::uint64_t in64, std::uint64_t out64, std::uint64_t rows64) {
    // A single row is decided before any check here, so quant_matvec's own checks apply to it.
    if (rows64 == 1) return quant_matvec(activations, weights, type, in64, out64);
    const std::uint64_t L64 = ggml_type_size(type, in64);
    const GgmlBlockLayout lay = ggml_block_layout(type);
    const TypeTraits& traits = type_traits(type);
    // Types whose element sums are formed per 256-element block and added to the result one block
    // at a time.
    const bool kblock = traits.matmul_k_blocks;
    std::uint64_t need_a, need_w;
    // Extra activation values or weight bytes are allowed. Only a shortfall stops.
    if (__builtin_mul_overflow(rows64, in64, &need_a) || need_a > activations.size())
        fatal("quant_matmul: activations hold " + str(activations.size()) + " values, " + str(rows64) +
              " rows of " + str(in64) + " need more");
    if (__builtin_mul_overflow(out64, L64, &need_w) || need_w > weights.size())
        fatal("quant_matmul: weights hold " + str(weights.size()) + " bytes, " + str(out64) + " rows of " +
              str(L64) + " bytes need more");
    // The k-block types skip this check. Any elements past their last whole 256-block are never
    // read.
    if (!kblock && in64 % lay.elements != 0)
        fatal("quant_matmul: in " + str(in64) + " is not a multiple of the " + str(lay.elements) +
              "-element blocks of ggml_type " + str(type));
    const std::size_t in = in64, out = out64, rows = rows64, L = L64;
    std::vector<float> result = allocate_result(rows, out, "quant_matmul");
    // This follows allocation, so a zero row or column count still returns a correctly sized,
    // possibly empty, result.
    if (rows == 0 || out == 0) return result;
    const bool avx2 = active_kernel_variant() == KernelVariant::Avx2;
    const float* a = activations.data();
    const std::uint8_t* w = weights.data();
    float* res = result.data();

    if (!avx2) {
        parallel_for(out, task_grain(out), [&](std::size_t ob, std::size_t oe) {
            // k-block types decode one 256-element block at a time, while other types decode the
            // whole row at once.
            std::vector<float> buf(kblock ? 256 : in);
            for (std::size_t o = ob; o < oe; ++o) {
                const std::uint8_t* row = w + o * L;
                if (kblock) {
                    const std::size_t bb = lay.bytes;
                    // The column must start at zero because column_step adds each block's sum to
                    // it.
                    for (std::size_t r = 0; r < rows; ++r) res[r * out + o] = 0.0f;
                    for (std::size_t b = 0; b < in / 256; ++b) {
                        dequantize_blocks(std::span<const std::uint8_t>(row + b * bb, bb), type, 1, buf.data());
                        // Block b's activations begin at element 256*b of each row. Rows stay in
                        // elements apart.
                        column_step(buf.data(), 256, a + 256 * b, in, rows, res + o, out, true);
                    }
                } else {
                    dequantize_blocks(std::span<const std::uint8_t>(row, L), type, in / lay.elements, buf.data());
                    column_step(buf.data(), in, a, in, rows, res + o, out, false);
                }
            }
        });
        return result;
    }

    // AVX2 build, blocked so that the working set stays in the core's caches:
    // a task takes up to 64 weight rows and 256 activation rows; for each run
    // of elements its weight rows are decoded once and packed 16 to a tile
    // (wt[k * 16 + lane]), and each tile serves the task's activation rows.
    // The whole-row types carry each sum from run to run through the result;
    // the 256-element block types add each block's sum to it, as the
    // baseline does.
    const std::size_t ne = lay.elements, bb = lay.bytes;
    // A run is 256 elements for k-block types. Otherwise it is one block when a block has at least
    // 256 elements, else as many whole blocks as fit in 256; for example, ne = 32 gives 256 / 32 *
    // 32 = 256.
    const std::size_t span = kblock ? 256 : (ne >= 256 ? ne : 256 / ne * ne);
    // The span of 256 and the kend rounding both assume 256-element blocks.
    if (kblock && ne != 256) fatal("quant_matmul: k-block type " + str(type) + " has " + str(ne) + "-element blocks");
    // The block types use the whole blocks of a row only.
    const std::size_t kend = kblock ? in / 256 * 256 : in;
    constexpr std::size_t kTile = 16, kRowBlock = 256;
    const std::size_t rblocks = (rows + kRowBlock - 1) / kRowBlock;
    // Aims for four tasks per pool thread.
    const std::size_t want = 4 * std::max<std::size_t>(1, pool_threads());
    // oblock halves while there are too few tasks, but never drops below one tile. For example,
    // out = 512, rows = 100 and 8 threads give rblocks = 1 and want = 32. The counts go 8 tasks,
    // then 16, and stop at oblock = 16.
    std::size_t oblock = 64;
    while (oblock > kTile && (out + oblock - 1) / oblock * rblocks < want) oblock /= 2;
    const std::size_t oblocks = (out + oblock - 1) / oblock;
    // Each task is already large, so the grain is 1.
    parallel_for(oblocks * rblocks, 1, [&](std::size_t tb, std::size_t te) {
        // rowbuf holds 16 decoded rows of one run. wt holds all the task's tiles for that run, one
        // tile per 16 weight rows.
        std::vector<float> rowbuf(kTile * span), wt(oblock * span);
        for (std::size_t task = tb; task < te; ++task) {
            // Task index / rblocks selects the block of weight rows, so neighbouring tasks share
            // weight rows and differ in activation rows.
            const std::size_t o0 = task / rblocks * oblock, r0 = task % rblocks * kRowBlock;
            // The last output block and the last row block may be partial.
            const std::size_t on = std::min(oblock, out - o0), rn = std::min(kRowBlock, rows - r0);
            const std::size_t tiles = (on + kTile - 1) / kTile;
            for (std::size_t k0 = 0; k0 < kend; k0 += span) {
                // len is shorter only in the last run. Because span and kend are multiples of ne,
                // k0/ne*bb is the byte offset of the run's first block.
                const std::size_t len = std::min(span, kend - k0), nblk = len / ne, boff = k0 / ne * bb;
                for (std::size_t i = 0; i < tiles; ++i) {
                    const std::size_t lanes = std::min(kTile, on - kTile * i);
                    for (std::size_t l = 0; l < kTile; ++l) {
                        float* dstl = rowbuf.data() + l * len;
                        // Dead lanes are zero-filled so the transposes read defined values. The
                        // tile kernel's masks then keep them out of the result.
                        if (l >= lanes) {
                            std::fill(dstl, dstl + len, 0.0f);
                            continue;
                        }
                        const std::uint8_t* src = w + (o0 + kTile * i + l) * L + boff;
                        // Uses a type's own AVX2 decoder when it has one, and the generic block
                        // decoder otherwise.
                        if (traits.avx2_decode)
                            traits.avx2_decode(src, nblk, dstl);
                        else
                            dequantize_blocks(std::span<const std::uint8_t>(src, nblk * bb), type, nblk, dstl);
                    }
                    float* tile = wt.data() + kTile * len * i;
                    // Rows 0 .. 7 go to lanes 0 .. 7 and rows 8 .. 15 to lanes 8 .. 15. A stride
                    // of 16 gives the tile layout wt[k * 16 + lane].
                    qk::avx2_transpose_rows8(rowbuf.data(), len, tile, kTile);
                    qk::avx2_transpose_rows8(rowbuf.data() + 8 * len, len, tile + 8, kTile);
                }
                // Fresh starts from zero, Continue resumes the sum stored in the result, and AddTo
                // adds a sum formed from zero. Whole-row types thus keep one running sum in
                // element order, and each k-block adds a separate sum as column_step does.
                const qk::TileMode mode = kblock ? qk::TileMode::AddTo
                                                 : (k0 == 0 ? qk::TileMode::Fresh : qk::TileMode::Continue);
                for (std::size_t i = 0; i < tiles; ++i)
                    qk::avx2_matmul_tile16(wt.data() + kTile * len * i, len, a + r0 * in + k0, in, rn,
                                           res + r0 * out + o0 + kTile * i, out, std::min(kTile, on - kTile * i),
                                           mode);
            }
        }
    });
    return result;
}

std::vector<Q8Block> quantize_rows_q8(std::span<const float> activations, std::uint64_t in,
                                      std::uint64_t rows, Q8Variant variant) {
    // Blocks never straddle rows only because in is a multiple of 32.
    if (in % 32 != 0) fatal("quantize_rows_q8: in " + str(in) + " is not a multiple of 32");
    std::uint64_t need;
    // The activations may be longer than rows * in, and the extra values are ignored.
    if (__builtin_mul_overflow(rows, in, &need) || need > activations.size())
        fatal("quantize_rows_q8: activations hold " + str(activations.size()) + " values, " + str(rows) +
              " rows of " + str(in) + " need more");
    const std::size_t per_row = in / 32;
    std::vector<Q8Block> blocks;
    try {
        blocks.resize(checked_mul(static_cast<std::size_t>(rows), per_row));
    } catch (const std::exception&) {
        fatal("quantize_rows_q8: cannot allocate " + str(rows * per_row) + " blocks");
    }
    const bool q4 = variant == Q8Variant::Q4K;
    // Blocks are independent: quantising them on the pool gives the same
    // blocks as one pass on the calling thread.
    parallel_for(blocks.size(), 256, [&](std::size_t ib, std::size_t ie) {
        for (std::size_t i = ib; i < ie; ++i) {
            // Rows are contiguous and in is a multiple of 32, so block index r*(in/32) + t begins
            // at value 32*i.
            const float* x = activations.data() + 32 * i;
            Q8Block& B = blocks[i];
            float amax = 0.0f;
            for (int k = 0; k < 32; ++k)
                if (!std::isnan(x[k])) amax = std::max(amax, std::fabs(x[k]));
            // An all-zero block gives inv = 0, so every quant stays 0 and quant_scale is 0.
            const float inv = amax != 0.0f ? 127.0f / amax : 0.0f;
            for (int k = 0; k < 32; ++k) {
                int q = 0;
                if (inv != 0.0f) {
                    // For example, amax = 2 and x = -0.5 give inv = 63.5 and v = -31.75, which
                    // rounds to -32. A NaN input leaves its quant at 0.
                    const float v = x[k] * inv;
                    if (!std::isnan(v)) q = static_cast<int>(std::clamp(std::roundf(v), -128.0f, 127.0f));
                }
                B.quants[k] = static_cast<std::int8_t>(q);
            }
            const float scale = inv != 0.0f ? 1.0f / inv : 0.0f;
            B.quant_scale = q4 ? half_round(scale) : scale;
            if (q4) {
                float p[8], q[4];
                // A fixed summation tree: fours left to right, then p[j] + p[j+4], then (q0 + q2)
                // + (q1 + q3). Changing the order changes the rounding of sum.
                for (int j = 0; j < 8; ++j) p[j] = ((x[4 * j] + x[4 * j + 1]) + x[4 * j + 2]) + x[4 * j + 3];
                for (int j = 0; j < 4; ++j) q[j] = p[j] + p[j + 4];
                B.sum = half_round((q[0] + q[2]) + (q[1] + q[3]));
            } else {
                B.sum = 0.0f;
            }
        }
    });
    return blocks;
}

std::vector<float> quant_matmul_q4k(std::span<const float> activations, std::span<const std::uint8_t> weights,
                                    std::uint64_t in, std::uint64_t out, std::uint64_t rows,
                                    std::optional<StreamKEmulation> stream_k) {
    // Only the kind differs between the two wrappers.
    return int8_matmul(Int8Kind::Q4K, activations, weights, in, out, rows, stream_k);
}

std::vector<float> quant_matmul_q6k(std::span<const float> activations, std::span<const std::uint8_t> weights,
                                    std::uint64_t in, std::uint64_t out, std::uint64_t rows,
                                    std::optional<StreamKEmulation> stream_k) {
    return int8_matmul(Int8Kind::Q6K, activations, weights, in, out, rows, stream_k);
}

// Emulates a grid of 128x128 tiles, with columns along x and out along y, and each tile needing
// in/256 k-iterations. The total is cut into n equal shares, and the first cut strictly inside
// element (r, o)'s tile gives the split. Example: columns = 256, out = 128, workers = 3, in = 1024
// give tiles = 2, efficiency 66 and n = 3. Then kb = 4, total = 8, and the cuts fall at 2 and 5.
// Tile 0 (0..4) splits at 2 and tile 1 (4..8) at 5 - 4 = 1.
std::optional<std::uint64_t> stream_k_split(std::uint64_t r, std::uint64_t o, std::uint64_t in,
                                            std::uint64_t out, std::uint64_t columns, std::uint64_t workers) {
    using u128 = unsigned __int128;
    if (workers == 0 || in % 256 != 0) return std::nullopt;
    // No tile grid (no columns or no outputs): nothing to deal out, no split.
    if (columns == 0 || out == 0) return std::nullopt;
    const u128 ntx = (static_cast<u128>(columns) + 127) / 128;
    const u128 nty = (static_cast<u128>(out) + 127) / 128;
    const u128 tiles = ntx * nty;
    const u128 waves = (tiles + workers - 1) / workers;
    // Integer percentage of the worker slots that the tiles fill across all waves.
    const u128 efficiency = 100 * tiles / (waves * workers);
    const u128 n = efficiency >= 90 ? tiles : static_cast<u128>(workers);
    // When n divides the tile count, every cut falls on a tile boundary, so no element is split.
    if (n == 1 || tiles % n == 0) return std::nullopt;
    const u128 kb = in / 256;
    const u128 total = kb * tiles;
    const u128 tile = static_cast<u128>(r / 128) + static_cast<u128>(o / 128) * ntx;
    const u128 start = tile * kb;
    const u128 end = start + kb;
    for (u128 k = 1; k < n; ++k) {
        const u128 c = k * total / n;
        // The cuts rise with k, so once one reaches the tile's end no later cut can fall inside.
        // At most one split is reported.
        if (c >= end) break;
        if (c > start) return static_cast<std::uint64_t>(c - start);
    }
    return std::nullopt;
}

}  // namespace velmor
