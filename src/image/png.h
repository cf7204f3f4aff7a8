#pragma once
// Decoded images to 8-bit RGB, and the PNG file built in memory: signature,
// IHDR, one IDAT holding a zlib stream of stored (uncompressed) deflate
// blocks, IEND. No compression library is needed; the CRC-32 and Adler-32
// are computed here.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tensor/tensor.h"

namespace velmor {

// [1, 3, H, W] with values of about -1..1 to H*W*3 bytes, rows top to bottom,
// R, G, B per pixel: clamp(v*0.5 + 0.5, 0, 1) * 255 rounded half away from
// zero; NaN gives 0. Errors: "decoded image must be NCHW", "decoded image must
// have shape [1, 3, H, W]".
Result<std::vector<std::uint8_t>> image_to_rgb8(const Tensor& image);

// The complete PNG file of the image (same byte conversion). Besides the shape
// errors: "PNG width exceeds u32", "PNG height exceeds u32", "PNG row size
// overflow", "PNG payload size overflow". Writes no file.
Result<std::vector<std::uint8_t>> write_png(const Tensor& image);

// Appends one chunk (length, type, data, CRC-32 over type and data), or fails
// with "PNG chunk exceeds u32" and appends nothing.
Status write_png_chunk(std::vector<std::uint8_t>& out, std::span<const std::uint8_t, 4> type,
                       std::span<const std::uint8_t> data);

// The checksums, exposed for tests.
std::uint32_t png_crc32(std::span<const std::uint8_t> type, std::span<const std::uint8_t> data);
std::uint32_t adler32(std::span<const std::uint8_t> data);

// Adler-32 (modulus 65521) over data given in pieces.
class Adler32 {
public:
    void update(std::span<const std::uint8_t> data);
    std::uint32_t value() const { return (b_ << 16) | a_; }

private:
    std::uint32_t a_ = 1, b_ = 0;
};

// One value's byte (exposed for tests).
std::uint8_t rgb8_value(float v);

}  // namespace velmor
