#include <gtest/gtest.h>

#include "tolvane_platform/text.hpp"

using namespace tolvane::text;

TEST(Utf8, AcceptsValidAndRefusesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));            // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("  x \t"), "x");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim("\r\nabc\r\n"), "abc");
  EXPECT_EQ(ascii_lower("Claude-AI"), "claude-ai");
}
