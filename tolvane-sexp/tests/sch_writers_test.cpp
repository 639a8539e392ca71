/*
 * Pins the exact text that the schematic writers produce and checks that the parser can read it
 * back. The golden cases compare whole outputs after one fresh UUID has been swapped for a
 * placeholder, since that part differs on each call. Other cases feed awkward angles, strings and
 * paper names through the same writers, then search the text or walk the parsed tree. The
 * coordinate cases call the number formatter directly, so a rounding change can show up there as
 * well as in the golden texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/text_format.hpp"

using namespace tolvane;
using namespace tolvane::sexp;

namespace {

// The text with its one fresh UUID replaced by "{uuid}"; the UUID must be a
// lowercase version-4 UUID.
std::string with_uuid_placeholder(const std::string& text) {
  // The third group must start with 4, the version digit, and the fourth with 8, 9, a or b, the
  // variant bits. The single capture covers only the UUID, without its quotes.
  static const std::regex kUuid("\\(uuid \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\"\\)");
  std::smatch m;
  // The returned message matches no expected text, so the caller's comparison fails and prints the
  // whole output.
  if (!std::regex_search(text, m, kUuid)) return "no uuid in: " + text;
  std::string out = text;
  // 36 is the UUID's length: 32 hex digits plus four hyphens. Only the first match is replaced, so
  // a second UUID in the text would stay and fail the comparison.
  out.replace(static_cast<std::size_t>(m.position(1)), 36, "{uuid}");
  return out;
}

}  // namespace

TEST(SchWriters, GoldenTexts) {
  struct Case {
    std::string name;
    // Held as a callable, not as finished text, because the loop runs each writer twice to compare
    // the UUIDs.
    std::function<std::string()> write;
    std::string expected;
  };
  // White space counts: wire and bus start at the parenthesis and indent with tabs, while
  // junction, bus entry, label and sheet start with a newline and use spaces. Label positions are
  // rounded to four places but the angle is not, so 1.23456 gives 1.2346 while 12.34567 stays
  // whole. The sheet's property positions are derived from its box: with y 40 and height 20, the
  // name sits at 40 - 0.635 = 39.365 and the file at 40 + 20 + 0.635 = 60.635.
  std::vector<Case> cases{
      {"wire", [] { return wire_text(10, 20, 30, 20); },
       "(wire\n\t\t(pts\n\t\t\t(xy 10 20) (xy 30 20)\n\t\t)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n"
       "\t\t(uuid \"{uuid}\")\n\t)"},
      {"bus with rounding", [] { return bus_text(1.23456, -1.27, -0.00001, 2.54); },
       "(bus\n\t\t(pts\n\t\t\t(xy 1.2346 -1.27) (xy 0 2.54)\n\t\t)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n"
       "\t\t(uuid \"{uuid}\")\n\t)"},
      {"junction", [] { return junction_text(100.00004, 50.00005); },
       "\n  (junction\n    (at 100 50.0001)\n    (diameter 0)\n    (color 0 0 0 0)\n    (uuid \"{uuid}\")\n  )"},
      {"junction without negative zero", [] { return junction_text(-0.00001, 0); },
       "\n  (junction\n    (at 0 0)\n    (diameter 0)\n    (color 0 0 0 0)\n    (uuid \"{uuid}\")\n  )"},
      {"bus entry up_left", [] { return bus_entry_text(5, 6, BusEntryDirection::up_left); },
       "\n  (bus_entry\n    (at 5 6)\n    (size -2.54 -2.54)\n    (stroke\n      (width 0)\n      (type default)\n    )\n"
       "    (uuid \"{uuid}\")\n  )"},
      {"bus entry down_left", [] { return bus_entry_text(5, 6, BusEntryDirection::down_left); },
       "\n  (bus_entry\n    (at 5 6)\n    (size -2.54 2.54)\n    (stroke\n      (width 0)\n      (type default)\n    )\n"
       "    (uuid \"{uuid}\")\n  )"},
      {"bus entry up_right", [] { return bus_entry_text(5, 6, BusEntryDirection::up_right); },
       "\n  (bus_entry\n    (at 5 6)\n    (size 2.54 -2.54)\n    (stroke\n      (width 0)\n      (type default)\n    )\n"
       "    (uuid \"{uuid}\")\n  )"},
      {"label", [] { return label_text("SIG", 1.23456, 2, 12.34567); },
       "\n  (label \"SIG\"\n    (at 1.2346 2 12.34567)\n    (fields_autoplaced yes)\n"
       "    (effects (font (size 1.27 1.27)) (justify left bottom))\n    (uuid \"{uuid}\")\n  )"},
      {"label escaped, right", [] { return label_text("1\"2\\3", 0, 0, 180); },
       "\n  (label \"1\\\"2\\\\3\"\n    (at 0 0 180)\n    (fields_autoplaced yes)\n"
       "    (effects (font (size 1.27 1.27)) (justify right bottom))\n    (uuid \"{uuid}\")\n  )"},
      {"sheet", [] { return sheet_text({"Power \"5V\"", "power.kicad_sch", "demo", "/abc", "2", 50, 40, 30, 20}); },
       "\n  (sheet\n    (at 50 40)\n    (size 30 20)\n    (exclude_from_sim no)\n    (in_bom yes)\n    (on_board yes)\n"
       "    (dnp no)\n    (fields_autoplaced yes)\n    (stroke (width 0.1524) (type solid))\n    (fill (color 0 0 0 0.0))\n"
       "    (uuid \"{uuid}\")\n    (property \"Sheetname\" \"Power \\\"5V\\\"\"\n      (at 50 39.365 0)\n"
       "      (effects (font (size 1.27 1.27)) (justify left bottom))\n"
       "    )\n    (property \"Sheetfile\" \"power.kicad_sch\"\n      (at 50 60.635 0)\n"
       "      (effects (font (size 1.27 1.27)) (justify left top))\n    )\n"
       "    (instances\n      (project \"demo\"\n        (path \"/abc\" (page \"2\"))\n      )\n    )\n  )"},
      {"new schematic A4", [] { return new_schematic_text_a4(); },
       "(kicad_sch\n\t(version 20250114)\n\t(generator \"tolvane\")\n\t(generator_version \"9.0\")\n\t(uuid \"{uuid}\")\n"
       "\t(paper \"A4\")\n\t(lib_symbols\n\t)\n)\n"},
      {"new schematic A3 portrait", [] { return new_schematic_text("A3", true).value(); },
       "(kicad_sch\n\t(version 20250114)\n\t(generator \"tolvane\")\n\t(generator_version \"9.0\")\n\t(uuid \"{uuid}\")\n"
       "\t(paper \"A3\" portrait)\n\t(lib_symbols\n\t)\n)\n"},
  };
  for (const auto& c : cases) {
    std::string text = c.write();
    EXPECT_EQ(with_uuid_placeholder(text), c.expected) << c.name;
    // Parses the original text, with its real UUID and any leading newline, not the placeholder
    // form.
    EXPECT_TRUE(sexp_parse(text)) << c.name << " must parse";
    EXPECT_NE(text, c.write()) << c.name << ": every call makes a new UUID";
  }
}

TEST(SchWriters, LabelJustification) {
  struct Case {
    double angle;
    std::string justify;
  };
  // The expected sides repeat every full turn: -90 matches 270, and 540 matches 180, both right.
  // NaN compares false with every number, so its row pins which side is the fallback.
  std::vector<Case> cases{{0, "left"},   {90, "left"},     {180, "right"}, {-90, "right"}, {270, "right"},
                          {360, "left"}, {-180, "right"}, {540, "right"}, {0.5, "left"},  {std::nan(""), "right"}};
  for (const auto& c : cases) {
    std::string text = label_text("x", 0, 0, c.angle);
    EXPECT_NE(text.find("(justify " + c.justify + " bottom)"), std::string::npos) << c.angle << "\n" << text;
  }
  // Choosing a side must not snap the angle itself: 0.5 counts as left but is still written as
  // 0.5.
  EXPECT_NE(label_text("x", 0, 0, 0.5).find("(at 0 0 0.5)"), std::string::npos);
}

TEST(SchWriters, CallerTextsCannotBreakOutOfTheirStrings) {
  // Unescaped, this would close the string and its list, add a wire, and open a new string. The
  // final lone backslash would then escape the writer's own closing quote.
  const std::string hostile = "a\") (wire (pts (xy 0 0) (xy 1 1))) (x \"\\";
  auto label = sexp_parse(label_text(hostile, 0, 0, 0));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->root().element(1)->text(), hostile) << "reads back exactly";
  EXPECT_FALSE(sexp_find_child(label->root(), "wire"));
  // The five strings are the sheet name, file, project, instance path and page, so each quoted
  // place gets the same text.
  auto sheet = sexp_parse(sheet_text({hostile, hostile, hostile, hostile, hostile, 0, 0, 10, 10}));
  ASSERT_TRUE(sheet);
  EXPECT_EQ(symbol_property_text(sheet->root(), "Sheetname"), hostile);
  EXPECT_EQ(symbol_property_text(sheet->root(), "Sheetfile"), hostile);
  // The lookups follow the nesting: project lies inside instances, and path inside project.
  auto project = sexp_find_child(*sexp_find_child(sheet->root(), "instances"), "project");
  EXPECT_EQ(project->element(1)->text(), hostile);
  auto path = sexp_find_child(*project, "path");
  EXPECT_EQ(path->element(1)->text(), hostile);
  EXPECT_EQ(sexp_child_value(*path, "page"), hostile);

  // A paper name is refused rather than escaped. Matching is case-sensitive, as "a4" fails
  // although "A4" is accepted.
  for (std::string paper : {"A4\" portrait) (x", "User", "a4", ""}) {
    auto r = new_schematic_text(paper, false);
    // Stops here if a value came back, because the error may be read only on failure.
    ASSERT_FALSE(r) << paper;
    ASSERT_NE(r.error().find<SexpError>(), nullptr);
    EXPECT_NE(r.error().find<SexpError>()->as<SexpError::InvalidValue>(), nullptr);
  }
  EXPECT_TRUE(new_schematic_text("USLetter", false));
}

TEST(SchWriters, BusEntryDirectionNames) {
  EXPECT_EQ(bus_entry_direction_from_name("down_right"), BusEntryDirection::down_right);
  EXPECT_EQ(bus_entry_direction_from_name("up_left"), BusEntryDirection::up_left);
  // Names match by exact case, and an unknown one gives an empty optional instead of a default
  // direction.
  EXPECT_EQ(bus_entry_direction_from_name("UP_LEFT"), std::nullopt);
}

// Coordinates in KiCad's own decimal form: at most four places, no trailing
// zeros, and never "-0".
TEST(SchWriters, FormatCoord) {
  // Near-ties follow the stored binary value, not the decimal as typed: 0.00005 is held slightly
  // above the tie and goes up to 0.0001, while 0.00015 is held slightly below and goes down to
  // 0.0001. The sign is dropped only when the rounded result is zero, so -0.00004 gives 0 but
  // -0.00005 keeps its minus. Large values such as 1e15 are written out in full, without an
  // exponent.
  std::vector<std::pair<double, std::string>> cases{
      {1.0, "1"},           {100.0, "100"},        {2.54, "2.54"},        {1.27, "1.27"},
      {-1.27, "-1.27"},     {1.23456, "1.2346"},   {8.466666666666667, "8.4667"},
      {0.30000000000000004, "0.3"},                {0.00004, "0"},        {-0.00004, "0"},
      {-0.0, "0"},          {0.00005, "0.0001"},   {-0.00005, "-0.0001"}, {0.00015, "0.0001"},
      {1.00005, "1.0001"},  {12.34565, "12.3456"}, {2.0, "2"},            {0.0001, "0.0001"},
      {1e15, "1000000000000000"},
  };
  for (const auto& [v, t] : cases) EXPECT_EQ(format_coord(v), t) << v;
}
