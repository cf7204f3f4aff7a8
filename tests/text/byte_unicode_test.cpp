/*
 * Pins byte_to_unicode at a few fixed bytes, checks that the decoder inverts the encoder for all
 * 256 bytes, and checks the UTF-8 form of the space character.
 */
#include <gtest/gtest.h>

#include "text/byte_unicode.h"

using namespace velmor;

TEST(ByteToUnicode, PublishedMapping) {
    const auto& a = byte_to_unicode();
    EXPECT_EQ(a.byte_encoder[65], U'A');
    EXPECT_EQ(a.byte_encoder[32], U'\u0120');
    EXPECT_EQ(a.byte_encoder[10], U'\u010A');
    EXPECT_EQ(a.byte_encoder[173], U'\u0143');
    EXPECT_EQ(a.byte_encoder[0], U'\u0100');
    EXPECT_EQ(a.byte_encoder[127], U'\u0121');
    ASSERT_EQ(a.byte_decoder.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(a.byte_decoder.at(a.byte_encoder[b]), b);
    EXPECT_EQ(a.byte_encoder_utf8[32], "\xC4\xA0");
}
