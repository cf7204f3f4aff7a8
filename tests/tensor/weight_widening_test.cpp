// Stored F16 / BF16 / F32 weights widened and packed by the blocked kernel's
// packer: every build gives the software conversion's bits (signalling NaNs
// keep their payload), for every half and bfloat16 code.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/half.h"
#include "tensor/kernel_variant.h"
#include "tensor/ops_kernel.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using kernel::WeightSource;
using test::bits;

// Every 16-bit code once, little-endian, with `lead` codes in front so the
// vector loads start at an odd element.
std::vector<std::uint8_t> every_code(std::size_t lead) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < lead; ++i) bytes.insert(bytes.end(), {0x00, 0x3C});
    for (std::uint32_t c = 0; c < 65536; ++c) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

TEST(WeightWidening, EveryHalfAndBfloat16Code) {
    for (std::size_t lead : {0, 3}) {
        const std::vector<std::uint8_t> bytes = every_code(lead);
        for (WeightSource::Kind kind : {WeightSource::Kind::F16, WeightSource::Kind::BF16}) {
            WeightSource src;
            src.kind = kind;
            src.bytes = bytes.data();
            for (KernelVariant variant : available_kernel_variants()) {
                ScopedKernelVariant scoped(variant);
                std::vector<float> out(65536);
                src.read(lead, out.size(), out.data());
                for (std::uint32_t c = 0; c < 65536; ++c) {
                    const auto h = static_cast<std::uint16_t>(c);
                    const float want = kind == WeightSource::Kind::F16 ? half_to_f32(h) : bf16_to_f32(h);
                    ASSERT_EQ(bits(want), bits(out[c])) << std::hex << "code " << c << " lead " << lead;
                }
            }
        }
    }
    // A signalling NaN keeps its quiet bit clear; the hardware would set it.
    EXPECT_EQ(bits(half_to_f32(0x7C01)), 0x7F802000u);
}

struct StoredMatrix {
    std::vector<std::uint8_t> bytes;
    std::vector<float> f32;  // the widened values, for Kind::F32
};

// rows x row_len weights of the given kind: random values with infinities,
// NaNs (signalling ones too), subnormals and signed zeros mixed in.
StoredMatrix make_matrix(WeightSource::Kind kind, std::size_t rows, std::size_t row_len) {
    const Tensor r = test::random_tensor({rows * row_len}, rows * 131 + row_len, true);
    StoredMatrix m;
    const std::uint16_t odd[] = {0x7C00, 0xFC00, 0x7C01, 0xFE00, 0x7D55, 0x0001, 0x83FF, 0x8000};
    for (std::size_t i = 0; i < r.data.size(); ++i) {
        std::uint16_t h = kind == WeightSource::Kind::BF16 ? f32_to_bf16(r.data[i]) : f32_to_half(r.data[i]);
        if (i % 37 == 5) h = odd[(i / 37) % 8];
        float f = kind == WeightSource::Kind::BF16 ? bf16_to_f32(h) : half_to_f32(h);
        if (kind == WeightSource::Kind::F32 || kind == WeightSource::Kind::F32Bytes) {
            f = r.data[i];
            if (i % 37 == 5) f = std::bit_cast<float>(0x7F800001u + static_cast<std::uint32_t>(i));
            std::uint8_t b[4];
            std::memcpy(b, &f, 4);
            m.bytes.insert(m.bytes.end(), b, b + 4);
        } else {
            m.bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
            m.bytes.push_back(static_cast<std::uint8_t>(h >> 8));
        }
        m.f32.push_back(f);
    }
    return m;
}

TEST(WeightWidening, PackedRowsMatchScalarBuild) {
    struct Case {
        std::size_t rows_total, row0, rows, row_len;
        int vectors;
    };
    // Full and partial lane blocks, row lengths below, at and past multiples
    // of 8, and an offset first row.
    const std::vector<Case> cases = {{16, 0, 16, 64, 2}, {20, 3, 13, 27, 2}, {8, 0, 8, 8, 1}, {9, 2, 5, 3, 1},
                                     {16, 0, 16, 1, 2},  {40, 17, 16, 1153, 2}, {5, 0, 5, 17, 2}, {12, 4, 8, 9, 1},
                                     {40, 3, 32, 67, 4}, {33, 1, 20, 16, 4}};
    for (WeightSource::Kind kind : {WeightSource::Kind::F16, WeightSource::Kind::BF16, WeightSource::Kind::F32,
                                    WeightSource::Kind::F32Bytes}) {
        for (const Case& c : cases) {
            const StoredMatrix m = make_matrix(kind, c.rows_total, c.row_len);
            WeightSource src;
            src.kind = kind;
            src.bytes = m.bytes.data();
            src.f32 = m.f32.data();
            const std::size_t lanes = static_cast<std::size_t>(kernel::kLanes * c.vectors);
            std::vector<float> want(c.row_len * lanes);
            for (std::size_t t = 0; t < c.row_len; ++t)
                for (std::size_t l = 0; l < lanes; ++l)
                    want[t * lanes + l] = l < c.rows ? m.f32[(c.row0 + l) * c.row_len + t] : 0.0f;
            for (KernelVariant variant : available_kernel_variants()) {
                ScopedKernelVariant scoped(variant);
                std::vector<float> got(want.size(), -1.0f);
                kernel::pack_rows(src, c.row0, c.rows, c.row_len, c.vectors, got.data());
                EXPECT_TRUE(test::same_bits(want, got))
                    << "kind " << static_cast<int>(kind) << " rows " << c.rows << " len " << c.row_len;
            }
        }
    }
}

}  // namespace
}  // namespace velmor
