#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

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

TEST(Joined, PutsTheSeparatorBetweenEachTwo) {
  struct Case {
    std::vector<std::string> texts;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {{"F.Cu"}, "F.Cu"},
      {{"F.Cu", "B.Cu", "In1.Cu"}, "F.Cu, B.Cu, In1.Cu"},
      {{"", "B.Cu"}, ", B.Cu"},  // an empty text keeps its place
      {{"F.Cu", ""}, "F.Cu, "},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.texts, ", "), c.out) << c.out;
  EXPECT_EQ(joined(std::set<std::string>{"b", "a"}, "+"), "a+b");
  constexpr std::array<std::string_view, 2> kWords{"input", "output"};
  EXPECT_EQ(joined(kWords, " or "), "input or output");
}

TEST(JoinLimited, CountsTheRest) {
  EXPECT_EQ(join_limited({"R1", "R2", "R3", "R4", "R5"}, 3), "R1, R2, R3 and 2 more");
  EXPECT_EQ(join_limited({"R1", "R2"}, 3), "R1, R2");
  EXPECT_EQ(join_limited({}, 3), "");
  EXPECT_EQ(join_limited({"R1", "R2"}, 0), " and 2 more");
}

TEST(Round4, FourDecimalsAwayFromZeroAndNeverNegativeZero) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {1.23444, 1.2344}, {1.23446, 1.2345}, {-1.23446, -1.2345}, {2.54, 2.54}, {0, 0}, {-0.0, 0}, {-0.00004, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round4(c.in), c.out) << c.in;
    // KiCad never writes -0, and a JSON answer would show it as -0.0.
    if (c.out == 0) {
      EXPECT_FALSE(std::signbit(round4(c.in))) << c.in;
    }
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_upper("r_0402 \xC3\xA9"), "R_0402 \xC3\xA9");  // é stays as it is
  EXPECT_EQ(ascii_lower("F.CU \xC3\x89"), "f.cu \xC3\x89");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_upper('~'), '~');
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Length", "content-length"));
  EXPECT_FALSE(equals_ignore_ascii_case("inf", "infinity"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));  // é and É differ but for Unicode
  EXPECT_TRUE(ends_with_ignore_ascii_case("Resistor_SMD.PRETTY", ".pretty"));
}

TEST(UnicodeCase, FullMappingAndNoByteLostOutsideUtf8) {
  EXPECT_EQ(unicode_upper("stra\xC3\x9F" "e \xC3\xA9\xCE\xBC"), "STRASSE \xC3\x89\xCE\x9C");  // ß é μ
  EXPECT_EQ(unicode_lower("\xC3\x80\xC3\x89 KiCad"), "\xC3\xA0\xC3\xA9 kicad");               // ÀÉ
  EXPECT_EQ(unicode_lower("A\xFF" "B"), "a\xFF" "b");  // not UTF-8: ASCII only
  EXPECT_EQ(unicode_upper("a\xFF" "b"), "A\xFF" "B");
}
