/*
 * Checks the number and text formatters by their exact output. format_float_plain writes the
 * shortest digits that read back as the same value, always in positional form however long;
 * format_float_debug adds ".0" to whole numbers and switches to an exponent outside a range;
 * format_fixed rounds to a fixed number of places. shortest_decimal exposes a digit string and
 * point position, and debug_quote and debug_list render strings and lists for messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format.h"

using namespace velmor;

// Shortest round-trip digits, padded with zeros as needed: 1.17549435e-38f keeps only the eight
// digits 11754944, after 37 zeros. Signed zero keeps its sign, and NaN and the infinities have
// their own words.
TEST(Format, FloatPlainF32) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {10000.0f, "10000"}, {1e-5f, "0.00001"}, {1.0f, "1"},       {0.5f, "0.5"},
        {0.1f, "0.1"},       {3e10f, "30000000000"}, {-2.25f, "-2.25"}, {0.0f, "0"},
        {-0.0f, "-0"},       {1e6f, "1000000"},  {123.456f, "123.456"}, {inf, "inf"},
        {-inf, "-inf"},      {std::nanf(""), "NaN"},
        {1.17549435e-38f, "0.000000000000000000000000000000000000011754944"},
        {3.4028235e38f, "340282350000000000000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float_plain(c.v), c.text) << c.text;
}

// 0.1 + 0.2 needs 17 digits to read back, and 2^64 keeps its shortest digits 18446744073709552 and
// pads the rest with zeros.
TEST(Format, FloatPlainF64) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1e-5, "0.00001"},   {1000.0, "1000"},   {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},      {1e21, "1000000000000000000000"},
        {-1.5e-7, "-0.00000015"}, {18446744073709551616.0, "18446744073709552000"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float_plain(c.v), c.text) << c.text;
    // 1e300 is a 1 followed by 300 zeros, 301 characters.
    EXPECT_EQ(format_float_plain(1e300).size(), 301u);
}

// Values from 1e-4 up to below 1e16 are written plainly with a fractional part; others use an
// exponent with no plus sign or padding, so 9.999999e15 stays plain while 1e16 and 1e-5 switch.
TEST(Format, FloatDebug) {
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},     {0.1f, "0.1"},       {-0.25f, "-0.25"},   {1e-7f, "1e-7"},
        {1e16f, "1e16"},   {2.5e16f, "2.5e16"}, {1e-5f, "1e-5"},     {0.0001f, "0.0001"},
        {0.0f, "0.0"},     {-0.0f, "-0.0"},     {9.999999e15f, "9999999000000000.0"},
        {-1.5e-7f, "-1.5e-7"}, {123456.0f, "123456.0"}, {std::nanf(""), "NaN"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float_debug(c.v), c.text) << c.text;
    EXPECT_EQ(format_float_debug(1e300), "1e300");
    EXPECT_EQ(format_float_debug(0.3), "0.3");
    EXPECT_EQ(format_float_debug(5e-324), "5e-324");
}

TEST(Format, Fixed) {
    EXPECT_EQ(format_fixed(2.0, 3), "2.000");
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // exact tie goes to even
    EXPECT_EQ(format_fixed(0.375, 2), "0.38");
    EXPECT_EQ(format_fixed(1.0005, 3), "1.000");  // 1.0005 is slightly below the tie in binary
    EXPECT_EQ(format_fixed(-0.0, 1), "-0.0");
    // 2.5 to no places is also an exact tie and goes to the even 2.
    EXPECT_EQ(format_fixed(2.5, 0), "2");
    EXPECT_EQ(format_fixed(12345.6789, 5), "12345.67890");
    EXPECT_EQ(format_fixed(std::nan(""), 3), "NaN");
    EXPECT_EQ(format_fixed(INFINITY, 3), "inf");
    EXPECT_EQ(format_fixed(-INFINITY, 5), "-inf");
}

// The value is 0.digits × 10^point: "15" with point 1 is 1.5, "1" with −2 is 0.001, and "12" with
// 4 is 1200, the trailing zeros going into the point.
TEST(Format, ShortestDecimal) {
    auto d = shortest_decimal(1.5);
    EXPECT_EQ(d.digits, "15");
    EXPECT_EQ(d.point, 1);
    d = shortest_decimal(0.001f);
    EXPECT_EQ(d.digits, "1");
    EXPECT_EQ(d.point, -2);
    d = shortest_decimal(-0.0);
    EXPECT_TRUE(d.negative);
    EXPECT_EQ(d.digits, "0");
    d = shortest_decimal(1200.0);
    EXPECT_EQ(d.digits, "12");
    EXPECT_EQ(d.point, 4);
}

TEST(Format, DebugQuote) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x7f", "\"\\u{7f}\""},
        {"it's", "\"it's\""},
        {"\xE2\x96\x81world", "\"\xE2\x96\x81world\""},         // U+2581 stays
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // U+FFFD stays
        {"e\xCC\x81", "\"e\\u{301}\""},                         // combining acute accent
        {"\xC2\xA0", "\"\\u{a0}\""},                            // no-break space
        {"\xE2\x80\x8B", "\"\\u{200b}\""},                      // zero width space (Cf)
        {"\xEE\x80\x80", "\"\\u{e000}\""},                      // private use
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        {"a\xFFz", "\"a\xEF\xBF\xBDz\""},                        // ill-formed byte
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(Format, DebugList) {
    const std::uint64_t shape[] = {1, 4, 64, 64};
    EXPECT_EQ(debug_list(shape), "[1, 4, 64, 64]");
    EXPECT_EQ(debug_list({}), "[]");
}
