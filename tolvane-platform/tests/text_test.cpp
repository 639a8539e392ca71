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
  // Long ASCII runs are checked 32 and eight bytes at a time: a broken or a
  // good sequence at every offset of such a run is still seen.
  for (std::size_t at = 0; at <= 80; ++at) {
    std::string text(80, 'a');
    EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\xC3"))) << at;
    EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\xE2\x82"))) << at;
    EXPECT_TRUE(is_valid_utf8(std::string(text).insert(at, "\xE2\x82\xAC"))) << at;
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("  x \t"), "x");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim("\r\nabc\r\n"), "abc");
  EXPECT_EQ(ascii_lower("Claude-AI"), "claude-ai");
}

TEST(DebugQuoted, EscapesAsDebugOutputShowsAString) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"R1", R"("R1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // printable non-ASCII stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}
