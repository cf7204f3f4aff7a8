#include "tensor/ops_conv.h"

#include <algorithm>

#include "core/parallel.h"

namespace velmor {

namespace {

constexpr std::size_t kTilePixels = 512;   // output positions whose sums stay together
// Bytes of packed weights and input rows that one pass over a tile may touch
// per pixel block: about what stays in the first-level cache.
constexpr std::size_t kPassBytes = 24 * 1024;
// At most this many channels per pass: their input planes lie a plane apart
// (64 x 64 floats is 16 KiB), so the lines a pass reads share few cache sets,
// and more of them than the caches have ways evict each other.
constexpr std::size_t kMaxPassChannels = 32;

struct TapRange {
    std::size_t first = 0, count = 0;
};

// The kernel offsets t (0 <= t < k) whose padded coordinate o + t·d lies in
// [pad, pad + size): a contiguous range, since the coordinate grows with t.
TapRange valid_taps(std::size_t o, std::size_t d, std::size_t k, std::size_t pad, std::size_t size) {
    auto first_at_least = [&](std::size_t bound) -> std::size_t {  // smallest t with o + t·d >= bound
        if (o >= bound) return 0;
        const std::size_t gap = bound - o;
        const std::size_t t = gap / d + (gap % d != 0);
        return std::min(t, k);
    };
    const std::size_t lo = first_at_least(pad);
    const std::size_t hi = first_at_least(pad + size);
    return {lo, hi > lo ? hi - lo : 0};
}

// Output positions of one tile that share the same valid kernel rows and
// columns, up to one kernel block at a time.
struct PixelBlock {
    int count = 0;
    TapRange ky, kx;
    std::size_t pix[kernel::kMaxPixels];    // positions within the output plane
    std::size_t input[kernel::kMaxPixels];  // each one's first valid tap within an input plane
};

struct Tile {
    std::size_t first = 0, count = 0;  // output positions [first, first + count)
    std::vector<PixelBlock> blocks;
};

std::vector<Tile> plan_tiles(const ConvPlan& p, int max_block) {
    std::vector<TapRange> rows(p.oh), cols(p.ow);
    for (std::size_t oh = 0; oh < p.oh; ++oh) rows[oh] = valid_taps(oh * p.sh, p.dh, p.kh, p.ph, p.h);
    for (std::size_t ow = 0; ow < p.ow; ++ow) cols[ow] = valid_taps(ow * p.sw, p.dw, p.kw, p.pw, p.w);

    const std::size_t rows_per_tile = std::max<std::size_t>(1, kTilePixels / p.ow);
    std::vector<Tile> tiles;
    for (std::size_t oh0 = 0; oh0 < p.oh; oh0 += rows_per_tile) {
        const std::size_t oh1 = std::min(p.oh, oh0 + rows_per_tile);
        Tile tile;
        tile.first = oh0 * p.ow;
        tile.count = (oh1 - oh0) * p.ow;
        // Open blocks by tap class; a class's block is closed when full.
        std::vector<PixelBlock> open;
        auto same = [](const TapRange& a, const TapRange& b) { return a.first == b.first && a.count == b.count; };
        for (std::size_t oh = oh0; oh < oh1; ++oh) {
            for (std::size_t ow = 0; ow < p.ow; ++ow) {
                const TapRange& ky = rows[oh];
                const TapRange& kx = cols[ow];
                if (ky.count == 0 || kx.count == 0) continue;  // every tap is padding: the bias alone
                auto it = std::find_if(open.begin(), open.end(), [&](const PixelBlock& b) {
                    return same(b.ky, ky) && same(b.kx, kx);
                });
                if (it == open.end()) {
                    open.push_back(PixelBlock{0, ky, kx, {}, {}});
                    it = open.end() - 1;
                }
                const std::size_t iy = oh * p.sh + ky.first * p.dh - p.ph;
                const std::size_t ix = ow * p.sw + kx.first * p.dw - p.pw;
                it->pix[it->count] = oh * p.ow + ow;
                it->input[it->count] = iy * p.w + ix;
                ++it->count;
                if (it->count == max_block) {
                    tile.blocks.push_back(*it);
                    open.erase(it);
                }
            }
        }
        for (const PixelBlock& b : open) tile.blocks.push_back(b);
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

}  // namespace

std::vector<float> conv2d_compute(const float* x, const ConvPlan& p, const kernel::WeightSource& weight,
                                  const float* bias) {
    const std::size_t plane = p.oh * p.ow;
    std::vector<float> y(checked_mul(checked_mul(p.n, p.c_out), plane), 0.0f);
    if (y.empty()) return y;
    const int vectors = kernel::lane_vectors_for(p.og);
    const std::size_t lanes = static_cast<std::size_t>(kernel::kLanes * vectors);
    const std::size_t group_blocks = (p.og + lanes - 1) / lanes;
    const std::size_t taps = p.kh * p.kw;
    const std::size_t row_len = checked_mul(p.cg, taps);
    const std::size_t block_floats = checked_mul(row_len, lanes);

    // Output-channel blocks of `lanes` channels within a group, each as its
    // taps in reduction order with `lanes` values per tap.
    const std::size_t nblocks = p.groups * group_blocks;
    kernel::Scratch packed_store(checked_mul(nblocks, block_floats));
    float* packed = packed_store.data();
    kernel::pack_blocks(
        weight, nblocks, row_len, vectors, packed,
        [&](std::size_t b) { return (b / group_blocks) * p.og + (b % group_blocks) * lanes; },
        [&](std::size_t b) { return std::min(lanes, p.og - (b % group_blocks) * lanes); });

    const std::vector<Tile> tiles = plan_tiles(p, kernel::block_pixels(vectors, p.kh * p.kw == 1));
    const std::size_t hw = p.h * p.w;
    // Input channels per pass: each brings its packed taps and the input rows
    // its kernel rows touch (a cache line or so each).
    const std::size_t per_channel = taps * lanes * sizeof(float) + p.kh * 64;
    const std::size_t chunk = std::clamp<std::size_t>(kPassBytes / per_channel, 1, kMaxPassChannels);
    kernel::Walk walk;  // shared shape of every unit's walk; units copy it
    walk.cs = static_cast<std::ptrdiff_t>(hw);
    walk.ys = static_cast<std::ptrdiff_t>(p.dh * p.w);
    walk.xs = static_cast<std::ptrdiff_t>(p.dw);
    walk.wk = taps * lanes;
    walk.wy = p.kw * lanes;

    std::size_t tile_max = 0;
    for (const Tile& t : tiles) tile_max = std::max(tile_max, t.count);
    float* py = y.data();
    const std::size_t units = checked_mul(checked_mul(p.n, nblocks), tiles.size());
    // One unit is one channel block of one batch item over one tile of output
    // positions: every output value is computed whole by one unit.
    parallel_for(units, 1, [&](std::size_t begin, std::size_t end) {
        kernel::Scratch scratch(tile_max * lanes);  // per thread: a tile's running sums
        float* const acc = scratch.data();
        for (std::size_t u = begin; u < end; ++u) {
            const std::size_t t = u % tiles.size();
            const std::size_t b = (u / tiles.size()) % nblocks;
            const std::size_t n = u / (tiles.size() * nblocks);
            const Tile& tile = tiles[t];
            const std::size_t q = b / group_blocks;
            const std::size_t oc0 = q * p.og + (b % group_blocks) * lanes;
            const std::size_t no = std::min(lanes, q * p.og + p.og - oc0);
            // Every position's sums start from the bias (+0.0 without one).
            float start[kernel::kMaxLanes] = {};
            if (bias) std::copy(bias + oc0, bias + oc0 + no, start);
            for (std::size_t i = 0; i < tile.count; ++i) std::copy(start, start + lanes, acc + i * lanes);
            const float* xg = x + (n * p.c_in + q * p.cg) * hw;
            const float* wb = packed + b * block_floats;
            for (std::size_t k0 = 0; k0 < p.cg; k0 += chunk) {
                kernel::Walk w = walk;
                w.nk = std::min(chunk, p.cg - k0);
                for (const PixelBlock& blk : tile.blocks) {
                    float* ap[kernel::kMaxPixels];
                    const float* xp[kernel::kMaxPixels];
                    for (int i = 0; i < blk.count; ++i) {
                        ap[i] = acc + (blk.pix[i] - tile.first) * lanes;
                        xp[i] = xg + k0 * hw + blk.input[i];
                    }
                    w.nky = blk.ky.count;
                    w.nkx = blk.kx.count;
                    const float* wt = wb + ((k0 * p.kh + blk.ky.first) * p.kw + blk.kx.first) * lanes;
                    kernel::run_block(blk.count, vectors, ap, xp, wt, w);
                }
            }
            kernel::lanes_to_rows(acc, lanes, tile.count, no, py + (n * p.c_out + oc0) * plane + tile.first, plane);
        }
    });
    return y;
}

Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, Pair stride, Pair padding,
                      Pair dilation, std::uint64_t groups) {
    auto plan = plan_conv2d(x, weight, bias, stride, padding, dilation, groups);
    if (!plan) return std::unexpected(std::move(plan.error()));
    kernel::WeightSource src;
    src.f32 = weight.data.data();
    auto y = conv2d_compute(x.data.data(), *plan, src, bias ? bias->data.data() : nullptr);
    return Tensor::create(std::move(plan->out_shape), std::move(y));
}

}  // namespace velmor
