#include <gtest/gtest.h>

#include "core/utf8.h"

using namespace velmor;

TEST(Utf8, LossyReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        // Truncated 3-byte sequence is one maximal subpart: one U+FFFD.
        {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
        // Surrogate encoding: E0..: ED A0 is not a valid prefix, so each byte is replaced.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong C0 80: two replacements.
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // F4 90 is past U+10FFFF: each byte replaced.
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Truncated 4-byte at end: one replacement.
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
    }
}
