/*
 * Checks ggml_type_size, the byte size of n elements of a ggml type id, against a table.
 * Unsupported ids, and sizes too large for 64 bits, end in a FatalStop.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "formats/ggml_types.h"

using namespace velmor;

TEST(GgmlTypeSize, TableCases) {
    // Sizes round down to whole blocks: for type 12, both 256 and 300 elements give 144 bytes, and
    // 255 gives 0.
    struct Case {
        GgmlType type;
        std::uint64_t n, bytes;
    } cases[] = {{0, 3, 12},   {30, 5, 10},  {12, 256, 144}, {12, 300, 144}, {12, 255, 0},
                 {8, 64, 68},  {20, 32, 18}, {1, 7, 14},     {14, 512, 420}, {22, 256, 82}};
    for (const auto& c : cases) EXPECT_EQ(ggml_type_size(c.type, c.n), c.bytes) << c.type;
}

TEST(GgmlTypeSize, UnsupportedIdIsFatal) {
    for (GgmlType t : {2u, 3u, 9u, 11u, 15u, 18u, 19u, 23u, 31u, 99999u}) {
        try {
            ggml_type_size(t, 32);
            FAIL() << t;
        } catch (const FatalStop& e) {
            EXPECT_EQ(std::string(e.what()), "unsupported ggml_type: " + std::to_string(t));
        }
    }
}

TEST(GgmlTypeSize, OverflowIsFatal) { EXPECT_THROW(ggml_type_size(0, UINT64_MAX / 2), FatalStop); }
