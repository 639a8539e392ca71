/*
 * Checks the text helpers that sit between C++ values and KiCad files: quoting and escaping, exact
 * number formatting, and KiCad's brace words. Most tests walk a table of inputs and expected texts
 * and print the input on failure. Where a reader exists for what a helper writes, the text is also
 * read back, so both directions must agree.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/text_format.hpp"

using namespace tolvane::sexp;

TEST(EscapeWithBackslash, OneCharacterAtATime) {
  EXPECT_EQ(escape_with_backslash("plain", '"'), "plain");
  // The escape mark can itself be the backslash; each one is then doubled once, so two become four
  // and not more.
  EXPECT_EQ(escape_with_backslash("\\\\", '\\'), "\\\\\\\\");
  EXPECT_EQ(escape_with_backslash("\\\"", '"'), "\\\\\"");
  EXPECT_EQ(escape_with_backslash("50%_x", '%'), "50\\%_x");
}

TEST(QuoteSexpString, ReadsBackExactly) {
  for (std::string s : {"", "GND", "a\"b", "c:\\dir\\", "\\\"", "x\\n"}) {
    auto tree = sexp_parse(quote_sexp_string(s));
    ASSERT_TRUE(tree) << s;
    EXPECT_TRUE(tree->root().is_str());
    EXPECT_EQ(tree->root().text(), s);
  }
}

TEST(FormatNmAsMm, ExactWithoutTrailingZeros) {
  // The smallest int64 has no positive counterpart in the type, so code that negates first and
  // formats afterwards would overflow on it.
  std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},           {1000000, "1"},         {1500000, "1.5"},  {100000, "0.1"},
      {1, "0.000001"},    {-1, "-0.000001"},      {-1500000, "-1.5"}, {123456789, "123.456789"},
      {-2000000, "-2"},   {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.775807"}};
  for (const auto& [nm, text] : cases) EXPECT_EQ(format_nm_as_mm(nm), text) << nm;
}

TEST(FixedDecimals, ExactPlacesWithoutNegativeZero) {
  // -0.0001 at two places rounds to zero and must drop its sign; 1e20 is beyond any 64-bit
  // integer.
  std::vector<std::tuple<double, int, std::string>> cases = {
      {-6.35, 4, "-6.3500"}, {0.5, 2, "0.50"}, {2, 2, "2.00"},     {0.1, 3, "0.100"},
      {-0.0001, 2, "0.00"},  {-0.0, 3, "0.000"}, {1.005, 0, "1"},   {15.3, 2, "15.30"},
      {1e20, 1, "100000000000000000000.0"}};
  for (const auto& [value, places, text] : cases) EXPECT_EQ(fixed_decimals(value, places), text) << value;
}

// KiCad stores the characters that mean something in a net name as brace
// words; markup groups and unknown words stay as written.
TEST(UnescapeKicadText, BraceWordsOnly) {
  // In {{slash}} the first brace opens no known word and stays, and the scan still finds {slash}
  // right after it, which gives {/}.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"VPP{slash}MCLR", "VPP/MCLR"},
      {"VPP/MCLR", "VPP/MCLR"},
      {"A{backslash}B{dblquote}{quote}{lt}{gt}{bar}{comma}{colon}{space}{dollar}{tab}{return}{brace}",
       "A\\B\"'<>|,: $\t\n{"},
      {"~{RESET}", "~{RESET}"},
      {"~{CS{slash}}", "~{CS/}"},
      {"${VAR}", "${VAR}"},
      {"{unknown}", "{unknown}"},
      {"D{open", "D{open"},
      {"{{slash}}", "{/}"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_kicad_text(in), out) << in;
}

// KiCad's symbol editor stores the characters a library id cannot hold as
// brace words, and reads each back as the character it stands for.
TEST(EscapeKicadLibraryName, TheWordsKicadsEditorWrites) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Q\"uote", "Q{dblquote}uote"},
      {"A:B", "A{colon}B"},
      {"C:\\<x>", "C{colon}{backslash}{lt}x{gt}"},
      {"A/B C'{x}~", "A/B C'{x}~"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_kicad_library_name(in), out) << in;
    EXPECT_EQ(unescape_kicad_text(out), in) << in;
  }
}
