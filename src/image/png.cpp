/*
 * Turns a [1, 3, H, W] float image into 8-bit RGB and then into a complete PNG byte buffer, with
 * no compression library. write_png checks the shape and the 32-bit limits and converts through
 * image_to_rgb8. It then streams each row, led by a zero filter byte, into a zlib stream of stored
 * deflate blocks while an Adler32 runs over the same bytes. That stream becomes the single IDAT
 * chunk between IHDR and IEND, and write_png_chunk frames each chunk with a CRC from png_crc32.
 */
#include "image/png.h"

#include <cmath>

#include "core/parallel.h"

namespace velmor {

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
constexpr std::size_t kStoredBlock = 65535;

// Stricter than image_to_rgb8: a zero height or width is rejected too, so write_png always has at
// least one row of at least one pixel.
Status check_image_shape(const Tensor& image) {
    if (image.rank() != 4) return fail("decoded image must be NCHW");
    if (image.shape[0] != 1 || image.shape[1] != 3 || image.shape[2] == 0 || image.shape[3] == 0) {
        return fail("decoded image must have shape [1, 3, H, W]");
    }
    return {};
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Folds each byte into the low bits and shifts it out one bit at a time, with no table; callers
// pass the running value back in, so one CRC can span several spans.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

}  // namespace

// Maps about -1..1 onto 0..255: v = 0 gives t = 0.5 and 127.5 rounds to 128, while v = -1 gives 0
// and v = 1 gives 255; out-of-range values clamp first.
std::uint8_t rgb8_value(float v) {
    float t = v * 0.5f;
    t = t + 0.5f;
    if (std::isnan(t)) return 0;
    t = std::fmin(std::fmax(t, 0.0f), 1.0f);
    const float r = std::roundf(t * 255.0f);
    return static_cast<std::uint8_t>(std::fmin(std::fmax(r, 0.0f), 255.0f));
}

Result<std::vector<std::uint8_t>> image_to_rgb8(const Tensor& image) {
    if (image.rank() != 4) return fail("decoded image must be NCHW");
    if (image.shape[0] != 1 || image.shape[1] != 3) return fail("decoded image must have shape [1, 3, H, W]");
    const std::size_t pixels = checked_mul(image.shape[2], image.shape[3]);
    if (image.data.size() != checked_mul(pixels, 3)) fatal("image tensor holds the wrong number of values");
    std::vector<std::uint8_t> rgb(pixels * 3);
    constexpr std::size_t kGrain = 4096;
    // The tensor is planar, so channel c of pixel p sits at c * pixels + p and is interleaved to 3
    // * p + c; each pixel writes only its own three bytes.
    parallel_for(pixels, kGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p) {
            for (std::size_t c = 0; c < 3; ++c) rgb[3 * p + c] = rgb8_value(image.data[c * pixels + p]);
        }
    });
    return rgb;
}

std::uint32_t png_crc32(std::span<const std::uint8_t> type, std::span<const std::uint8_t> data) {
    // Starts from all ones, runs over the four type bytes and then the data, and complements the
    // result, so type and data count as one sequence.
    return ~crc_update(crc_update(0xFFFFFFFFu, type), data);
}

void Adler32::update(std::span<const std::uint8_t> data) {
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
    constexpr std::size_t kRun = 5552;
    // Both sums are reduced modulo 65521 after every run of at most kRun bytes, including the last
    // partial run, so value() always combines reduced sums.
    for (std::size_t i = 0; i < data.size();) {
        const std::size_t end = std::min(data.size(), i + kRun);
        for (; i < end; ++i) {
            a_ += data[i];
            b_ += a_;
        }
        a_ %= 65521u;
        b_ %= 65521u;
    }
}

std::uint32_t adler32(std::span<const std::uint8_t> data) {
    Adler32 sum;
    sum.update(data);
    return sum.value();
}

Status write_png_chunk(std::vector<std::uint8_t>& out, std::span<const std::uint8_t, 4> type,
                       std::span<const std::uint8_t> data) {
    // Checked before anything is appended, so a failure leaves out unchanged.
    if (data.size() > kU32Max) return fail("PNG chunk exceeds u32");
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, png_crc32(type, data));
    return {};
}

Result<std::vector<std::uint8_t>> write_png(const Tensor& image) {
    if (auto ok = check_image_shape(image); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint64_t height = image.shape[2];
    const std::uint64_t width = image.shape[3];
    if (width > kU32Max) return fail("PNG width exceeds u32");
    if (height > kU32Max) return fail("PNG height exceeds u32");
    auto rgb = image_to_rgb8(image);
    if (!rgb) return std::unexpected(std::move(rgb.error()));

    // Each filtered row is one filter byte plus 3 bytes per pixel: width 100 gives row 300, and
    // height 300 gives raw_size 301 * 300 = 90300.
    std::uint64_t row = 0, raw_size = 0;
    if (__builtin_mul_overflow(width, std::uint64_t{3}, &row)) return fail("PNG row size overflow");
    if (__builtin_add_overflow(row, std::uint64_t{1}, &raw_size) ||
        __builtin_mul_overflow(raw_size, height, &raw_size)) {
        return fail("PNG payload size overflow");
    }

    // The zlib stream is written straight from the RGB bytes: stored-block
    // headers go in every 65535 bytes of the filtered rows, and the Adler-32
    // runs along.
    const std::uint64_t blocks = raw_size == 0 ? 1 : (raw_size + kStoredBlock - 1) / kStoredBlock;
    std::vector<std::uint8_t> zlib;
    // In the example, 90300 bytes need 2 blocks (65535 + 24765); the reservation adds 5 header
    // bytes per block, 2 leading stream bytes and 4 trailing Adler bytes.
    zlib.reserve(checked_add(checked_add(raw_size, checked_mul(blocks, 5)), 6));
    zlib.push_back(0x78);
    zlib.push_back(0x01);
    std::uint64_t written = 0;      // filtered bytes so far
    std::uint64_t block_left = 0;   // bytes still to go in the open block
    Adler32 adler;
    // Blocks are cut by byte count over the whole payload, so a block can end in the middle of a
    // row and the next call continues it.
    auto emit = [&](const std::uint8_t* bytes, std::uint64_t n) {
        adler.update({bytes, n});
        while (n > 0) {
            if (block_left == 0) {
                // The length comes from raw_size - written, so the last block's header already
                // carries the final flag (first byte 1) and its shorter length.
                const std::uint64_t len = std::min<std::uint64_t>(kStoredBlock, raw_size - written);
                const auto len16 = static_cast<std::uint16_t>(len);
                // LEN and its one's complement follow as little-endian 16-bit fields; len never
                // exceeds 65535, so the cast keeps it whole.
                const auto nlen16 = static_cast<std::uint16_t>(~len16);
                zlib.push_back(written + len == raw_size ? 1 : 0);
                zlib.push_back(static_cast<std::uint8_t>(len16 & 0xFF));
                zlib.push_back(static_cast<std::uint8_t>(len16 >> 8));
                zlib.push_back(static_cast<std::uint8_t>(nlen16 & 0xFF));
                zlib.push_back(static_cast<std::uint8_t>(nlen16 >> 8));
                block_left = len;
            }
            const std::uint64_t take = std::min(n, block_left);
            zlib.insert(zlib.end(), bytes, bytes + take);
            bytes += take;
            n -= take;
            written += take;
            block_left -= take;
        }
    };
    const std::uint8_t filter_none = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        emit(&filter_none, 1);
        emit(rgb->data() + y * row, row);
    }
    put_be32(zlib, adler.value());

    std::vector<std::uint8_t> png;
    // 8 signature bytes, 25 for IHDR (13 data plus 12 framing), and 12 framing bytes each for IDAT
    // and IEND.
    png.reserve(checked_add(zlib.size(), 8 + 25 + 12 + 12));
    const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), signature, signature + 8);
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(width));
    put_be32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    static constexpr std::uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
    static constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
    static constexpr std::uint8_t kIend[4] = {'I', 'E', 'N', 'D'};
    if (auto ok = write_png_chunk(png, kIhdr, ihdr); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = write_png_chunk(png, kIdat, zlib); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = write_png_chunk(png, kIend, {}); !ok) return std::unexpected(std::move(ok.error()));
    return png;
}

}  // namespace velmor
