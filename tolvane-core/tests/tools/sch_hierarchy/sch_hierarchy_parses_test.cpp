// How often a sheet tool parses its documents in one call. A sheet edit
// reads its parent once (its tree, the model read from it), builds the
// sheet's new item text once and proves the text it writes once: the file
// read back as written is not parsed again, nor is it for the pin the answer
// shows. The walks of the tree parse a file once however many sheets place
// it. A sheet added, copied or deleted parses the parent once, and each text
// it makes from it once; a KiCad 6 design's root table is changed on the
// tree at hand.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "../../support/document_parses.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsolatedState;
using tolvane::test::TempDir;

enum class Design { SixRoot, SixSheet, NineRoot, Flat };

// A fresh copy of the design; the path of the sheet the call is made on.
fs::path copy_design(Design design, const fs::path& into) {
  switch (design) {
    case Design::SixRoot:
      fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", into,
               fs::copy_options::recursive);
      return into / "kicad6_hier.kicad_sch";
    case Design::SixSheet:
      fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", into,
               fs::copy_options::recursive);
      return into / "amp.kicad_sch";
    case Design::NineRoot:
      fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "reused", into, fs::copy_options::recursive);
      return into / "two.kicad_sch";
    case Design::Flat:
      fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "alone", into, fs::copy_options::recursive);
      return into / "unann.kicad_sch";
  }
  return into;
}

struct Case {
  const char* what;
  Design design;
  const char* tool;
  json args;
  std::size_t documents;
  std::size_t repeats;
};

void expect_parses(const Case& c) {
  SCOPED_TRACE(c.what);
  TempDir dir("tolvane-sheet-parses");
  const fs::path sheet = copy_design(c.design, dir / "design");
  tolvane::test::ToolCall tools({"sch_hierarchy"});
  json args = c.args;
  args["schematic"] = sheet.string();
  sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
  const tolvane::test::ToolCall::Answer answer = tools.answer(c.tool, args);
  EXPECT_FALSE(answer.is_error) << answer.text;
  const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
  EXPECT_EQ(n.documents, c.documents) << tolvane::test::document_parse_lines(recorder);
  EXPECT_EQ(n.repeats, c.repeats) << tolvane::test::document_parse_lines(recorder);
}

// The KiCad 6 root places amp.kicad_sch twice (amp1, amp2); amp1 has the pin
// IN on its left edge (x 127, y 63.5 to 76.2). The KiCad 9 root places
// sub.kicad_sch twice (one, two).
TEST(SheetToolParses, EachDocumentIsParsedOnceACall) {
  const Case cases[] = {
      // The parent, the model's text of it the sheet's new item is cut
      // from, and the text written.
      {"a rename on the KiCad 6 root", Design::SixRoot, "edit_sheet", {{"sheet_name", "amp1"}, {"new_name", "left"}},
       3, 0},
      {"a rename on the KiCad 9 root", Design::NineRoot, "edit_sheet", {{"sheet_name", "one"}, {"new_name", "left"}},
       2, 0},
      // The pin leaves its wire: the file it leads into is read too, for
      // the names of the nets that changes.
      {"a sheet and its pin moved", Design::SixRoot, "move_sheet", {{"sheet_name", "amp1"}, {"x", 203.2}, {"y", 63.5}},
       3, 0},
      {"a sheet moved", Design::NineRoot, "move_sheet", {{"sheet_name", "two"}, {"x", 101.6}, {"y", 76.2}}, 2, 0},
      {"a pin added", Design::SixRoot, "add_sheet_pin",
       {{"sheet_name", "amp1"}, {"pin_name", "EXTRA"}, {"pin_type", "input"}, {"x", 127}, {"y", 71.12}}, 2, 0},
      {"a pin added on a KiCad 9 sheet", Design::NineRoot, "add_sheet_pin",
       {{"sheet_name", "one"}, {"pin_name", "EXTRA"}, {"pin_type", "output"}, {"x", 70.8}, {"y", 55.88}}, 2, 0},
      {"a pin edited", Design::SixRoot, "edit_sheet_pin",
       {{"sheet_name", "amp1"}, {"pin_name", "IN"}, {"pin_type", "output"}}, 2, 0},
      // The pin deleted leaves its wire: as for a pin moved off it.
      {"a pin deleted", Design::SixRoot, "delete_sheet_pin", {{"sheet_name", "amp1"}, {"pin_name", "IN"}}, 3, 0},
      // The root, and the file both sheets place.
      {"the KiCad 6 tree", Design::SixRoot, "get_sheet_hierarchy", json::object(), 2, 0},
      {"the KiCad 9 tree", Design::NineRoot, "get_sheet_hierarchy", json::object(), 2, 0},
      {"a flat sheet's tree", Design::Flat, "get_sheet_hierarchy", json::object(), 1, 0},
      {"the KiCad 6 pins checked", Design::SixRoot, "validate_sheet_pins", json::object(), 2, 0},
      {"the KiCad 9 pins checked", Design::NineRoot, "validate_sheet_pins", json::object(), 2, 0},
      // The files read, and the texts written.
      {"the KiCad 9 pages numbered", Design::NineRoot, "renumber_sheet_pages", json::object(), 2, 0},
      {"a flat sheet's pages numbered", Design::Flat, "renumber_sheet_pages", json::object(), 1, 0},
      // The design's files, once however many sheets place them; the root's
      // table changed on the tree read.
      {"the KiCad 6 pages numbered", Design::SixRoot, "renumber_sheet_pages", json::object(), 2, 0},
      // The parent and the design's other files; the parent without the
      // sheet, proven; the text written, read back (on a KiCad 6 design,
      // with the table's entries gone, which the proof did not hold).
      {"a sheet deleted from the KiCad 6 root", Design::SixRoot, "delete_sheet", {{"sheet_name", "amp2"}}, 4, 0},
      {"a sheet deleted from the KiCad 9 root", Design::NineRoot, "delete_sheet", {{"sheet_name", "two"}}, 2, 0},
      // The parent and the design's other files; the parent with the new
      // item, for a KiCad 6 root's table; the new or copied child's text,
      // for its parts' entries or records, and each text a further use's
      // records are added to; the text written, read back.
      {"a sheet added to the KiCad 6 root", Design::SixRoot, "add_hierarchical_sheet",
       {{"sheet_file", "fresh.kicad_sch"}, {"sheet_name", "fresh"}, {"x", 30.48}, {"y", 30.48}}, 5, 0},
      {"a sheet added to the KiCad 6 sheet", Design::SixSheet, "add_hierarchical_sheet",
       {{"sheet_file", "fresh.kicad_sch"}, {"sheet_name", "fresh"}, {"x", 30.48}, {"y", 30.48}}, 4, 0},
      {"a sheet added to the KiCad 9 root", Design::NineRoot, "add_hierarchical_sheet",
       {{"sheet_file", "fresh.kicad_sch"}, {"sheet_name", "fresh"}, {"x", 30.48}, {"y", 30.48}}, 2, 0},
      {"a sheet added to a flat sheet", Design::Flat, "add_hierarchical_sheet",
       {{"sheet_file", "fresh.kicad_sch"}, {"sheet_name", "fresh"}, {"x", 30.48}, {"y", 30.48}}, 2, 0},
      {"a file reused on the KiCad 6 root", Design::SixRoot, "add_hierarchical_sheet",
       {{"sheet_file", "amp.kicad_sch"}, {"sheet_name", "again"}, {"x", 30.48}, {"y", 30.48}}, 5, 0},
      {"a file reused on the KiCad 9 root", Design::NineRoot, "add_hierarchical_sheet",
       {{"sheet_file", "sub.kicad_sch"}, {"sheet_name", "again"}, {"x", 30.48}, {"y", 30.48}}, 4, 0},
      {"a sheet duplicated on the KiCad 6 root", Design::SixRoot, "duplicate_sheet",
       {{"source_sheet_name", "amp1"}, {"new_sheet_name", "dup"}, {"new_file", "dup.kicad_sch"}}, 6, 0},
      {"a sheet duplicated on the KiCad 9 root", Design::NineRoot, "duplicate_sheet",
       {{"source_sheet_name", "one"}, {"new_sheet_name", "dup"}, {"new_file", "dup.kicad_sch"}}, 5, 0},
  };
  IsolatedState state;
  for (const Case& c : cases) expect_parses(c);
}

}  // namespace
}  // namespace tolvane::core::test
