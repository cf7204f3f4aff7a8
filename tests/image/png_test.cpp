// RGB conversion and the PNG writer: the rounding at the exact boundaries,
// the shape and size errors, hand-computed bytes of a tiny file, the stored
// block split, and a decode by Python's zlib of images up to several blocks.
#include "image/png.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "support/process.h"

namespace velmor::test {
namespace {

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "OK" : r.error().long_form();
}

Tensor image(std::uint64_t h, std::uint64_t w, const std::vector<float>& values) {
    return Tensor::create({1, 3, h, w}, values).value();
}

// An input v whose product (v*0.5 + 0.5)*255, each step rounded to f32,
// is exactly `u`: searched among the floats next to the real solution.
float input_giving(float u) {
    float v = 2.0f * (u / 255.0f) - 1.0f;
    for (int k = 0; k < 4096; ++k) v = std::nextafter(v, -2.0f);
    for (int k = 0; k < 8192; ++k, v = std::nextafter(v, 2.0f)) {
        const float t = v * 0.5f + 0.5f;
        if (t * 255.0f == u) return v;
    }
    ADD_FAILURE() << "no f32 input reaches " << u;
    return 0.0f;
}

TEST(Rgb8, ValueConversion) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float v;
        int byte;
    } cases[] = {
        {-1.0f, 0}, {1.0f, 255}, {0.0f, 128},  // 127.5 rounds away from zero
        {-inf, 0}, {inf, 255}, {nan, 0}, {-nan, 0}, {3.0f, 255}, {-7.0f, 0},
        // 0 above gives t*255 = 127.5 exactly, which rounds up. 253.5 and
        // 254.5 round away from zero too (not to even); the float just below
        // a half rounds down. (No f32 input reaches t*255 = 0.5 exactly.)
        {input_giving(std::nextafter(0.5f, 0.0f)), 0},
        {input_giving(253.5f), 254},
        {input_giving(254.5f), 255},
        {input_giving(std::nextafter(254.5f, 0.0f)), 254},
    };
    for (const Case& c : cases) EXPECT_EQ(rgb8_value(c.v), c.byte) << c.v;
}

TEST(Rgb8, LayoutAndShapes) {
    // 2x2: channel planes R, G, B become interleaved pixels row by row.
    const Tensor img = image(2, 2, {-1, 1, 0, -1, /*G*/ 1, 1, -1, -1, /*B*/ 0, 0, 0, 1});
    EXPECT_EQ(image_to_rgb8(img).value(),
              (std::vector<std::uint8_t>{0, 255, 128, 255, 255, 128, 128, 0, 128, 0, 0, 255}));
    EXPECT_EQ(error_of(image_to_rgb8(Tensor::zeros({3, 2, 2}).value())), "decoded image must be NCHW");
    EXPECT_EQ(error_of(image_to_rgb8(Tensor::zeros({1, 4, 2, 2}).value())),
              "decoded image must have shape [1, 3, H, W]");
    EXPECT_EQ(error_of(image_to_rgb8(Tensor::zeros({2, 3, 2, 2}).value())),
              "decoded image must have shape [1, 3, H, W]");
}

TEST(Png, ShapeErrors) {
    EXPECT_EQ(error_of(write_png(Tensor::zeros({3, 2, 2}).value())), "decoded image must be NCHW");
    EXPECT_EQ(error_of(write_png(Tensor::zeros({1, 4, 2, 2}).value())), "decoded image must have shape [1, 3, H, W]");
    EXPECT_EQ(error_of(write_png(Tensor::zeros({2, 3, 2, 2}).value())), "decoded image must have shape [1, 3, H, W]");
    EXPECT_EQ(error_of(write_png(Tensor::zeros({1, 3, 2, 2, 1}).value())), "decoded image must be NCHW");
    // A width beyond u32 is refused before any pixel is looked at (the
    // tensor's data is not allocated for such a shape, only claimed).
    Tensor huge;
    huge.shape = {1, 3, 1, 0x100000000ull};
    EXPECT_EQ(error_of(write_png(huge)), "PNG width exceeds u32");
    huge.shape = {1, 3, 0x100000000ull, 1};
    EXPECT_EQ(error_of(write_png(huge)), "PNG height exceeds u32");
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); }

TEST(Png, OnePixelFileBytes) {
    // Values whose bytes are 1, 2, 3: v = 2*b/255 - 1 lands on b exactly.
    auto v = [](int b) { return 2.0f * (static_cast<float>(b) / 255.0f) - 1.0f; };
    const auto png = write_png(image(1, 1, {v(1), v(2), v(3)})).value();
    std::vector<std::uint8_t> expected = bytes_of({137, 80, 78, 71, 13, 10, 26, 10});
    const auto ihdr = bytes_of({0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
    const auto zlib = bytes_of({0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x00, 0x0E, 0x00, 0x07});
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data, std::uint32_t crc) {
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        for (int s : {24, 16, 8, 0}) expected.push_back(static_cast<std::uint8_t>(n >> s));
        expected.insert(expected.end(), type, type + 4);
        expected.insert(expected.end(), data.begin(), data.end());
        for (int s : {24, 16, 8, 0}) expected.push_back(static_cast<std::uint8_t>(crc >> s));
    };
    // CRCs of IHDR (1x1 RGB8) and of the empty IEND are well-known constants
    // of the format; the IDAT one is checked by the decoder test below.
    chunk("IHDR", ihdr, 0x907753DEu);
    const std::uint8_t idat_type[4] = {'I', 'D', 'A', 'T'};
    chunk("IDAT", zlib, png_crc32(idat_type, zlib));
    chunk("IEND", {}, 0xAE426082u);
    EXPECT_EQ(png, expected);
}

TEST(Png, Checksums) {
    const std::string text = "123456789";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(png_crc32({}, bytes), 0xCBF43926u);  // the CRC-32 check value
    EXPECT_EQ(png_crc32(bytes.first(4), bytes.subspan(4)), 0xCBF43926u);
    EXPECT_EQ(adler32(bytes), 0x091E01DEu);        // the Adler-32 check value
    EXPECT_EQ(adler32({}), 1u);
    // Long runs of 0xFF exercise the deferred modulo.
    std::vector<std::uint8_t> ff(1 << 20, 0xFF);
    std::uint64_t a = 1, b = 0;
    for (std::uint8_t x : ff) {
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(adler32(ff), static_cast<std::uint32_t>((b << 16) | a));
}

// The stored blocks of a file's IDAT: (final flag, length) pairs.
std::vector<std::pair<int, std::size_t>> stored_blocks(const std::vector<std::uint8_t>& png) {
    std::size_t pos = 8 + 25;  // signature, IHDR chunk
    const std::size_t len = (std::size_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    std::size_t p = pos + 8 + 2;  // chunk head, zlib header
    const std::size_t end = pos + 8 + len - 4;
    std::vector<std::pair<int, std::size_t>> blocks;
    while (p < end) {
        const std::size_t n = png[p + 1] | (png[p + 2] << 8);
        const std::size_t nn = png[p + 3] | (png[p + 4] << 8);
        EXPECT_EQ(n ^ nn, 0xFFFFu);
        blocks.push_back({png[p], n});
        p += 5 + n;
    }
    EXPECT_EQ(p, end);
    return blocks;
}

TEST(Png, StoredBlockSplit) {
    // 65535 bytes of filtered data: 15 rows of 3*1456 + 1.
    const Tensor one_block = Tensor::zeros({1, 3, 15, 1456}).value();
    EXPECT_EQ(stored_blocks(write_png(one_block).value()), (std::vector<std::pair<int, std::size_t>>{{1, 65535}}));
    // 65536 bytes: H=1, W = 21845.
    const Tensor two_blocks = Tensor::zeros({1, 3, 1, 21845}).value();
    EXPECT_EQ(stored_blocks(write_png(two_blocks).value()),
              (std::vector<std::pair<int, std::size_t>>{{0, 65535}, {1, 1}}));
    // 5 rows of 3*30000+1 bytes = 450005: six full blocks and 56795.
    const Tensor many = Tensor::zeros({1, 3, 5, 30000}).value();
    const auto blocks = stored_blocks(write_png(many).value());
    ASSERT_EQ(blocks.size(), 7u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(blocks[k], (std::pair<int, std::size_t>{0, 65535}));
    EXPECT_EQ(blocks[6], (std::pair<int, std::size_t>{1, 450005 - 6 * 65535}));
}

TEST(Png, IndependentDecoder) {
    TempDir dir;
    struct Size {
        std::uint64_t h, w;
    } sizes[] = {{1, 1}, {3, 5}, {64, 1000}, {300, 250}, {2, 30000}};  // the last: rows longer than a block
    for (const Size& s : sizes) {
        std::vector<float> v(3 * s.h * s.w);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 1.2f;
        const Tensor img = image(s.h, s.w, v);
        const auto png = write_png(img).value();
        const auto rgb = image_to_rgb8(img).value();
        write_file(dir / "x.png", std::string(png.begin(), png.end()));
        write_file(dir / "x.rgb", std::string(rgb.begin(), rgb.end()));
        RunResult r = run_python({(source_dir() / "tests/image/png_check.py").string(), (dir / "x.png").string(),
                                  (dir / "x.rgb").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"width\": " + std::to_string(s.w) + ", \"height\": " + std::to_string(s.h) +
                             ", \"chunks\": [\"IHDR\", \"IDAT\", \"IEND\"], \"crc_ok\": true, \"pixels_ok\": true}\n");
    }
}

TEST(Png, ChunkOfAnyData) {
    std::vector<std::uint8_t> out{9};
    const std::uint8_t type[4] = {'t', 'E', 'X', 't'};
    const auto data = bytes_of({1, 2});
    ASSERT_TRUE(write_png_chunk(out, type, data).has_value());
    EXPECT_EQ(out.size(), 1u + 4 + 4 + 2 + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 11), bytes_of({9, 0, 0, 0, 2, 't', 'E', 'X', 't', 1, 2}));
}

}  // namespace
}  // namespace velmor::test
