#include <gtest/gtest.h>

#include "core/unicode.h"

using namespace velmor;

TEST(Unicode, Properties) {
    struct Case {
        char32_t c;
        bool alpha, space, numeric, printable;
    } cases[] = {
        {U'a', true, false, false, true},
        {U'Z', true, false, false, true},
        {U'0', false, false, true, true},
        {U' ', false, true, false, true},
        {U'\t', false, true, false, false},
        {U'\n', false, true, false, false},
        {U'\r', false, true, false, false},
        {0x00A0, false, true, false, false},   // no-break space: Zs, not printable
        {0x3000, false, true, false, false},   // ideographic space
        {0x2028, false, true, false, false},   // line separator
        {0x00AA, true, false, false, true},    // feminine ordinal indicator: Lo, Alphabetic
        {0x00FC, true, false, false, true},    // u with diaeresis
        {0x0663, false, false, true, true},    // Arabic-Indic digit three (Nd)
        {0x2163, true, false, true, true},     // Roman numeral four (Nl, also Alphabetic)
        {0x00BD, false, false, true, true},    // vulgar fraction one half (No)
        {U'!', false, false, false, true},
        {U'\'', false, false, false, true},
        {0x2581, false, false, false, true},   // lower one eighth block
        {0xFFFD, false, false, false, true},
        {0x200B, false, false, false, false},  // zero width space: Cf
        {0xE000, false, false, false, false},  // private use
        {0x0378, false, false, false, false},  // unassigned
        {0x1B, false, false, false, false},
        {0x7F, false, false, false, false},
        {0xD800, false, false, false, false},  // not a scalar value
        {0x110000, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(is_alphabetic(c.c), c.alpha);
        EXPECT_EQ(is_white_space(c.c), c.space);
        EXPECT_EQ(is_numeric(c.c), c.numeric);
        EXPECT_EQ(is_printable(c.c), c.printable);
    }
    EXPECT_TRUE(is_grapheme_extend(0x0301));  // combining acute accent
    EXPECT_TRUE(is_grapheme_extend(0x0308));  // combining diaeresis
    EXPECT_FALSE(is_grapheme_extend(U'a'));
}

TEST(Unicode, LowerFull) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Hello WORLD 42", "hello world 42"},
        {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                        // ÜBER -> über
        {"\xC4\xB0", "i\xCC\x87"},                                    // İ -> i + combining dot (root locale)
        {"I", "i"},                                                    // no Turkish dotless i
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                     // ΟΣ -> ος (final sigma)
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                     // ΣΟ -> σο
        {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},   // word end before a space
        {"\xCE\xA3", "\xCF\x83"},                                      // lone capital sigma
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                     // Deseret capital long I (non-BMP)
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                           // ill-formed byte reads as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(Unicode, TrimAndSplit) {
    EXPECT_EQ(trim_white_space(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000 and NBSP are white space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space("a"), "a");

    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space("  a  b\t\nc "), (V{"a", "b", "c"}));
    EXPECT_EQ(split_white_space(""), V{});
    EXPECT_EQ(split_white_space(" \t "), V{});
    EXPECT_EQ(split_white_space("x\xE2\x80\xA8y"), (V{"x", "y"}));  // line separator
    EXPECT_EQ(split_white_space("one"), V{"one"});
}

TEST(Unicode, FullUpperCasingAndCaseProperties) {
    EXPECT_EQ(to_upper_full("hello, world"), "HELLO, WORLD");
    EXPECT_EQ(to_upper_full("stra\xC3\x9F" "e"), "STRASSE");      // ß -> SS
    EXPECT_EQ(to_upper_full("\xCF\x83\xCF\x82"), "\xCE\xA3\xCE\xA3");  // σς -> ΣΣ
    EXPECT_TRUE(is_uppercase(U'A'));
    EXPECT_TRUE(is_lowercase(U'\u00DF'));
    EXPECT_TRUE(is_titlecase(U'\u01C5'));
    EXPECT_TRUE(is_alphanumeric(U'7'));
    EXPECT_FALSE(is_alphanumeric(U'_'));
    EXPECT_TRUE(is_identifier_start(U'\u00E9'));
    EXPECT_FALSE(is_identifier_start(U'1'));
    EXPECT_TRUE(is_identifier_continue(U'1'));
}
