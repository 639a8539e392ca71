// Library footprints prepared for a placement: the identifier resolved through
// the project's, the global and KiCad's own libraries; the library text
// rewritten for one placement; its board form with turned pad and text angles;
// and the whole record the placing tools send to KiCad or insert in a board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/library_support.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tools/pad_answer.hpp"
#include "tolvane_core/footprint/board_footprint_text.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/footprint/pad_records.hpp"
#include "tolvane_testing/support.hpp"

using namespace library_test;
using namespace tolvane;
using namespace tolvane::core::footprint;
using tolvane::core::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace bt = kiapi::board::types;

// The fixture text serves twice: as the library file under test and as the base from which a test
// derives its expected text. Changing a fixture therefore moves both sides together, but the
// fragments named in replace_once must still stand in it exactly once.
std::string fixture(const std::string& name) {
  return tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_components" / name);
}

// The text with `from` replaced by `to`; `from` must stand exactly once.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  // The checks are EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value. A missing fragment hands the text back unchanged; a repeated one still has
  // its first occurrence replaced, with the test already marked as failed.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "missing: " << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "more than once: " << from;
  return text.replace(at, from.size(), to);
}

// The root uuid that a board text gets is random; the golden texts hold
// "<uuid>" in its place.
std::string with_uuid_placeholder(std::string text) {
  // One tab after the line break ties the marker to a direct child of the footprint. A uuid nested
  // deeper is preceded by two tabs and does not match, so it stays visible in the comparison.
  const std::string marker = "\n\t(uuid \"";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  const std::string uuid = text.substr(at + marker.size(), 36);
  EXPECT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout, characters 0 to 7 are the first group, 8 and 13 are dashes, and 14
  // is the first digit of the third group, where the version stands.
  EXPECT_EQ(uuid[14], '4') << uuid;  // version 4
  return text.replace(at + marker.size(), 36, "<uuid>");
}

// An unexpected success becomes the word "succeeded", so the comparison with the expected message
// fails readably instead of asking a successful result for its error.
std::string error_of(const auto& result) { return result ? std::string("succeeded") : result.error().describe(); }

// A project with its own fp-lib-table, a global table in KiCad's (redirected)
// configuration folder, and a stock library folder.
struct Libraries {
  // This member must stay first. Members are initialized in declaration order, and the
  // initializers of project and board below depend on it.
  KicadConfig k;
  fs::path project = k.folder("project");
  fs::path board = project / "board.kicad_pcb";
  fs::path project_r0402, global_r0402, global_only, stock;

  // The same text goes into four places, so the contents cannot tell which library answered; the
  // path can. Resistor_SMD is listed in both tables on purpose, to show which one wins. A test
  // that needs other contents passes its own text, which is still found as R_0402.
  explicit Libraries(const std::string& r0402 = fixture("R_0402.kicad_mod")) {
    k.file("project/fp-lib-table", fp_table(lib_line("Resistor_SMD", "${KIPRJMOD}/libs/Resistor_SMD.pretty")));
    project_r0402 = k.file("project/libs/Resistor_SMD.pretty/R_0402.kicad_mod", r0402);
    k.file("config/kicad/10.0/fp-lib-table",
           fp_table(lib_line("Resistor_SMD", (k / "global/Resistor_SMD.pretty").string()) +
                    lib_line("Global_Only", (k / "global/Global_Only.pretty").string())));
    global_r0402 = k.file("global/Resistor_SMD.pretty/R_0402.kicad_mod", r0402);
    global_only = k.file("global/Global_Only.pretty/G.kicad_mod", r0402);
    stock = k.file("stock/Stock_Lib.pretty/S.kicad_mod", r0402);
    // Stock_Lib stands in neither table. It can be found only through the folder this variable
    // names, which makes it the probe for the last step of the search.
    k.set("KICAD10_FOOTPRINT_DIR", k / "stock");
  }
};

}  // namespace

TEST(LibraryFootprintResolution, ProjectThenGlobalThenStock) {
  Libraries libs;
  struct Case {
    std::string lib_id;
    fs::path board;
    std::string expected;  // a path, or the error text
  };
  // Malformed identifiers get two different messages: one for a missing colon, another for a colon
  // with nothing before or after it. When the library is known but the file is missing, the answer
  // names the path that was tried, here in the project's library and not in the global one of the
  // same name.
  const std::vector<Case> cases = {
      {"Resistor_SMD:R_0402", libs.board, libs.project_r0402.string()},
      // No parent folder, so no project table: the global library answers.
      {"Resistor_SMD:R_0402", "board.kicad_pcb", libs.global_r0402.string()},
      {"Global_Only:G", libs.board, libs.global_only.string()},
      {"Stock_Lib:S", libs.board, libs.stock.string()},
      {"R_0402", libs.board, "footprint must use Library:Footprint syntax, got 'R_0402'"},
      {":R_0402", libs.board, "footprint must use a non-empty Library:Footprint identifier"},
      {"Resistor_SMD:", libs.board, "footprint must use a non-empty Library:Footprint identifier"},
      {"Resistor_SMD:Missing", libs.board,
       "Footprint 'Missing' not found in library 'Resistor_SMD' (looked for " +
           tolvane::test::shown_path(libs.project / "libs/Resistor_SMD.pretty" / "Missing.kicad_mod") + ")"},
  };
  for (const Case& c : cases) {
    auto r = resolve_library_footprint_file(c.lib_id, c.board);
    // A found file is compared as a path: on Windows the table's '/' and the
    // joins' '\' are both separators.
    if (r) {
      // A case that expects an error but succeeds also fails here, because the path found cannot
      // equal the message. In the same way, a path case that fails shows its error text against
      // the path in the branch below.
      EXPECT_EQ(*r, fs::path(c.expected)) << c.lib_id << " from " << c.board;
    } else {
      EXPECT_EQ(r.error().describe(), c.expected) << c.lib_id << " from " << c.board;
    }
  }
  EXPECT_EQ(load_library_footprint_text("Stock_Lib:S", libs.board).value(), fixture("R_0402.kicad_mod"));
}

TEST(LibraryFootprintResolution, UnreadableFileNamesThePath) {
  // The byte 0xFF cannot occur in UTF-8 text. The file exists and the identifier resolves, so the
  // failure belongs to reading the file and not to finding it.
  Libraries libs("(footprint \"R\" \xff)");
  auto text = load_library_footprint_text("Resistor_SMD:R_0402", libs.board);
  ASSERT_FALSE(text);
  // The comparison stops after the path and the colon, which leaves the wording of the underlying
  // reason open.
  EXPECT_THAT(text.error().describe(), StartsWith("failed to read " + tolvane::test::shown_path(libs.project / "libs/Resistor_SMD.pretty" / "R_0402.kicad_mod") + ": "));
}

TEST(PrepareFootprint, GoldenTextForOnePlacement) {
  const std::string library = fixture("R_0402.kicad_mod");
  auto prepared = prepare_footprint_for_board(library, "Resistor_SMD:R_0402", "R1", std::nullopt, 10, 20.5, 0, "F.Cu");
  ASSERT_TRUE(prepared) << prepared.error().describe();
  // Three edits make up the whole difference: the root name becomes the full identifier, the
  // reference is filled in, and the position goes in right after the root layer. The full
  // comparison below proves that everything else, white space included, is kept. With no value
  // given, the library's own Value text stays too.
  std::string expected = replace_once(library, "(footprint \"R_0402_1005Metric\"", "(footprint \"Resistor_SMD:R_0402\"");
  expected = replace_once(expected, "\"REF**\"", "\"R1\"");
  expected = replace_once(expected, "\t(layer \"F.Cu\")\n\t(descr", "\t(layer \"F.Cu\")\n\t(at 10 20.5 0)\n\t(descr");
  EXPECT_EQ(*prepared, expected);

  auto with_value =
      prepare_footprint_for_board(library, "Resistor_SMD:R_0402", "R1", "4k7", -1.25, 0.1, 90, "F.Cu").value();
  // The second call covers what the first leaves out: a given value replaces the library's, and
  // negative or fractional coordinates are written in their short form, -1.25 and 0.1, without
  // padding zeros.
  EXPECT_THAT(with_value, HasSubstr("(property \"Value\" \"4k7\"\n"));
  EXPECT_THAT(with_value, HasSubstr("(layer \"F.Cu\")\n\t(at -1.25 0.1 90)\n"));
}

TEST(PrepareFootprint, QuotesAndBackslashesAreWrittenEscaped) {
  // The library's own reference holds an escaped quote: the old value ends
  // at the last quote, not at the escaped one.
  std::string library = replace_once(fixture("R_0402.kicad_mod"), "\"REF**\"", "\"R\\\"EF\\\\**\"");
  // Once C++ has read these literals, the reference is Q"1\x and the value is a\"b. The value
  // already looks escaped, yet its backslash and its quote must each be escaped again, giving
  // a\\\"b in the file.
  const std::string reference = "Q\"1\\x";
  const std::string value = "a\\\"b";
  auto prepared = prepare_footprint_for_board(library, "Resistor_SMD:R_0402", reference, value, 0, 0, 0, "F.Cu");
  ASSERT_TRUE(prepared) << prepared.error().describe();
  EXPECT_THAT(*prepared, HasSubstr("(property \"Reference\" \"Q\\\"1\\\\x\"\n"));
  EXPECT_THAT(*prepared, HasSubstr("(property \"Value\" \"a\\\\\\\"b\"\n"));
  // Parsing the result back proves the round trip: the reader must recover the exact input
  // strings. Element 0 of a property is its keyword, 1 its name and 2 its value; props[0] and
  // props[1] rely on the fixture listing Reference before Value.
  auto tree = sexp::sexp_parse(*prepared).value();
  auto props = sexp::sexp_children_named(tree.root(), "property");
  EXPECT_EQ(props[0].element(2)->text(), reference);
  EXPECT_EQ(props[1].element(2)->text(), value);
}

TEST(PrepareFootprint, LayersAndOlderFormats) {
  const std::string library = fixture("R_0402.kicad_mod");
  const std::string f_cu_only =
      "footprints can only be placed on F.Cu (back-side placement is not yet supported because a correct flip must "
      "mirror the geometry), got '";
  // The layer name is compared exactly. Lower-case "f.cu" is refused here just like the back side
  // and an inner layer, and the message repeats the name as it was given.
  for (std::string layer : {"B.Cu", "f.cu", "In1.Cu"})
    EXPECT_EQ(error_of(prepare_footprint_for_board(library, "L:F", "R1", std::nullopt, 0, 0, 0, layer)),
              f_cu_only + layer + "'");

  // The tools refuse the back side before any library is read.
  auto back = refuse_back_side_layer("B.Cu");
  ASSERT_FALSE(back);
  // The error must carry a structured refusal, not just text. The pointer is tested with ASSERT
  // because the next line dereferences it.
  ASSERT_NE(refusal_of(back.error()), nullptr);
  CallToolResult refused = refusal_answer(*refusal_of(back.error()));
  auto body = json::parse(*refused.first_text());
  EXPECT_TRUE(refused.is_error);
  // The expected object stands in parentheses because the preprocessor does not treat braces as
  // grouping; without them its commas would split it into several macro arguments.
  EXPECT_EQ(body["error"], (json{{"kind", "invalid_argument"},
                                 {"field", "layer"},
                                 {"reason", "back-side placement on 'B.Cu' is not yet supported"}}));
  EXPECT_EQ(body["message"],
            "Cannot place on 'B.Cu': back-side placement is not yet supported, because a correct flip must mirror the "
            "footprint geometry rather than just rename its layers. Place the footprint on F.Cu and flip it to the "
            "back in KiCAD (select it and press F).");
  EXPECT_TRUE(refuse_back_side_layer("F.Cu"));
  // This early check is more lenient than the preparation: "f.cu" passes here, while
  // prepare_footprint_for_board above refuses the same spelling.
  EXPECT_TRUE(refuse_back_side_layer("f.cu"));

  // A KiCad 6 file keeps its reference and value in fp_text items instead of properties, so both
  // replacements must fall back to those. Its header continues with the version on the same line,
  // and the new name must leave that in place.
  auto kicad6 = prepare_footprint_for_board(fixture("R_Kicad6.kicad_mod"), "Resistor_SMD:R_0603", "R7", "1k", 0, 0,
                                            0, "F.Cu");
  ASSERT_TRUE(kicad6) << kicad6.error().describe();
  EXPECT_THAT(*kicad6, HasSubstr("(fp_text reference \"R7\" (at 0 -1.43)"));
  EXPECT_THAT(*kicad6, HasSubstr("(fp_text value \"1k\" (at 0 1.43)"));
  EXPECT_THAT(*kicad6, HasSubstr("(footprint \"Resistor_SMD:R_0603\" (version"));

  // The same legacy fixture is refused here but accepted by board_footprint_text_from_library, as
  // the NamesForPathIdentifiers test shows. The two functions do not take the same range of
  // formats.
  EXPECT_EQ(error_of(prepare_footprint_for_board(fixture("R_Legacy.kicad_mod"), "L:F", "R1", std::nullopt, 0, 0, 0,
                                                 "F.Cu")),
            "footprint library data is missing (footprint \"");
  // From here on, each text is spoiled in one place, so each message can be pinned to one step: no
  // reference, no root layer, a value whose quote never closes, an item that merely appears inside
  // a description, and a layer item left open.
  EXPECT_EQ(error_of(prepare_footprint_for_board("(footprint \"X\" (layer \"F.Cu\"))", "L:F", "R1", std::nullopt, 0,
                                                 0, 0, "F.Cu")),
            "footprint library data has no Reference property or fp_text reference");
  EXPECT_EQ(error_of(prepare_footprint_for_board("(footprint \"X\" (property \"Reference\" \"R\"))", "L:F", "R1",
                                                 std::nullopt, 0, 0, 0, "F.Cu")),
            "footprint library data is missing (layer \"");
  EXPECT_EQ(error_of(prepare_footprint_for_board("(footprint \"X\" (property \"Reference\" \"R", "L:F", "R1",
                                                 std::nullopt, 0, 0, 0, "F.Cu")),
            "unterminated quoted value after (property \"Reference\" \"");
  // Text that looks like an item inside a quoted string is not the item.
  EXPECT_EQ(error_of(prepare_footprint_for_board("(footprint \"X\" (descr \"(property \\\"Reference\\\" \\\"R\")"
                                                 " (layer \"F.Cu\"))",
                                                 "L:F", "R1", std::nullopt, 0, 0, 0, "F.Cu")),
            "footprint library data has no Reference property or fp_text reference");
  EXPECT_THAT(error_of(prepare_footprint_for_board("(footprint \"X\" (property \"Reference\" \"R\") (layer \"F.Cu\" x",
                                                   "L:F", "R1", std::nullopt, 0, 0, 0, "F.Cu")),
              StartsWith("footprint root layer is unterminated"));
}

TEST(BoardFootprintText, GoldenTextTurnedByNinetyDegrees) {
  Libraries libs;
  const std::string library = fixture("R_0402.kicad_mod");
  // This function takes the identifier and the project folder and reads the library itself,
  // whereas prepare_footprint_for_board is handed the text. It also puts the position and a uuid
  // directly after the name instead of after the layer.
  auto text = board_footprint_text_from_library("Resistor_SMD:R_0402", 100, 50, 90, "R1", libs.project);
  ASSERT_TRUE(text) << text.error().describe();
  std::string expected = replace_once(library, "(footprint \"R_0402_1005Metric\"",
                                      "(footprint \"Resistor_SMD:R_0402\"\n\t(at 100 50 90)\n\t(uuid \"<uuid>\")");
  expected = replace_once(expected, "\"REF**\"", "\"R1\"");
  // Positions stay relative to the footprint and only the angle changes. A text at 0 goes to 90,
  // and a text without an angle counts as 0 and gets 90 written out. A pad at 90 goes to 180, and
  // rewriting its position also rounds 1.2345678 to six decimals.
  expected = replace_once(expected, "(at 0 -1.17 0)", "(at 0 -1.17 90)");
  expected = replace_once(expected, "(at 0 1.17 0)", "(at 0 1.17 90)");
  expected = replace_once(expected, "(at 0 0 0)", "(at 0 0 90)");
  expected = replace_once(expected, "(at 0 1.5 180)", "(at 0 1.5 90)");  // 270 is upside down
  expected = replace_once(expected, "(at 0 -1.5)", "(at 0 -1.5 90)");
  expected = replace_once(expected, "(at 0 -0.5)", "(at 0 -0.5 90)");
  expected = replace_once(expected, "(at 1.1 0 180)", "(at 1.1 0 270)");  // pads are not kept upright
  expected = replace_once(expected, "(at 1.2345678 0.5 90)", "(at 1.234568 0.5 180)");
  // (at 1.2345678 0 0 unlocked) keeps its words and its angle.
  EXPECT_EQ(with_uuid_placeholder(*text), expected);

  // Without a turn the items are left as they stand, so even 1.2345678 keeps its seven decimals.
  // Only the header and the reference differ from the library.
  auto unturned = board_footprint_text_from_library("Resistor_SMD:R_0402", 100, 50, 0, "R1", libs.project).value();
  expected = replace_once(library, "(footprint \"R_0402_1005Metric\"",
                          "(footprint \"Resistor_SMD:R_0402\"\n\t(at 100 50 0)\n\t(uuid \"<uuid>\")");
  EXPECT_EQ(with_uuid_placeholder(unturned), replace_once(expected, "\"REF**\"", "\"R1\""));
  // The first 120 characters are enough: with this name and position the uuid takes up characters
  // 56 to 91. Everything before and after it is the same in both texts, so a difference must come
  // from the uuid.
  EXPECT_NE(unturned.substr(0, 120), board_footprint_text_from_library("Resistor_SMD:R_0402", 100, 50, 0, "R1",
                                                                      libs.project)
                                         ->substr(0, 120));  // a fresh uuid each time
}

// A library footprint's points (KiCad 10) and zone outlines are relative to
// it; the board holds them where KiCad 10 puts them when it places the
// footprint at (100, 50) turned by 90°.
TEST(BoardFootprintText, PointsAndZoneOutlinesGoToBoardCoordinates) {
  Libraries libs(fixture("DIP_Point.kicad_mod"));
  auto text = board_footprint_text_from_library("Resistor_SMD:R_0402", 100, 50, 90, "U1", libs.project);
  ASSERT_TRUE(text) << text.error().describe();
  // A turn by 90° takes a relative (x, y) to (y, -x), and then the footprint's position is added.
  // The point at (3.81, 1.27) becomes (1.27, -3.81) and lands on (101.27, 46.19). The outline
  // corner (1, -1) becomes (-1, -1) and lands on (99, 49).
  EXPECT_THAT(*text, HasSubstr("(point\n\t\t(at 101.27 46.19)\n"));
  EXPECT_THAT(*text, HasSubstr("(xy 99 49) (xy 99 48) (xy 101 48) (xy 101 49)"));
  // The pads stay relative to the footprint.
  EXPECT_THAT(*text, HasSubstr("(at 2.54 0 90)"));
  // The conversion is needed even without a turn: at (10, 20) the point (3.81, 1.27) becomes
  // (13.81, 21.27), and the corner (1, -1) becomes (11, 19). Skipping the step for angle 0 would
  // leave these items near the board's origin.
  auto unturned = board_footprint_text_from_library("Resistor_SMD:R_0402", 10, 20, 0, "U1", libs.project);
  ASSERT_TRUE(unturned);
  EXPECT_THAT(*unturned, HasSubstr("(at 13.81 21.27)"));
  EXPECT_THAT(*unturned, HasSubstr("(xy 11 19) (xy 12 19) (xy 12 21) (xy 11 21)"));
}

TEST(BoardFootprintText, ItemAnglesTable) {
  struct Case {
    std::string text;
    double rotation;
    std::string expected;
  };
  // Angles are brought into the range from 0 up to 360, and a zero is left out: 90 + 270 gives no
  // angle, and 0 - 90 gives 270. Text is also kept upright, so its 270 becomes 90. Rounding comes
  // before the zero test: 359.9999999 + 0.0000001 writes no angle, and -0.0000001 is written as 0
  // without a sign.
  const std::vector<Case> cases = {
      {"(pad \"1\" smd rect (at 1 0 90) (size 1 1))", 270, "(pad \"1\" smd rect (at 1 0) (size 1 1))"},
      {"(pad \"1\" smd rect (at 1 0))", -90, "(pad \"1\" smd rect (at 1 0 270))"},
      {"(property \"Note\" \"n\" (at 1 0))", -90, "(property \"Note\" \"n\" (at 1 0 90))"},
      {"(fp_text user \"t\" (at 0 1.5 180))", 90, "(fp_text user \"t\" (at 0 1.5 90))"},
      {"(fp_text user \"t\" (at 0 0 0 unlocked))", 90, "(fp_text user \"t\" (at 0 0 0 unlocked))"},
      // A word where the angle goes is kept too: rewriting would drop it.
      {"(fp_text user \"t\" (at 0 0 unlocked))", 90, "(fp_text user \"t\" (at 0 0 unlocked))"},
      {"(pad \"1\" smd rect (at x 0))", 90, "(pad \"1\" smd rect (at x 0))"},
      {"(pad \"1\" smd rect (at 1.2345678 -0.0000001))", 90, "(pad \"1\" smd rect (at 1.234568 0 90))"},
      {"(pad \"1\" smd rect (at 1.2345678 0))", 0, "(pad \"1\" smd rect (at 1.2345678 0))"},
      {"(pad \"1\" smd rect (at 0 0 359.9999999))", 0.0000001, "(pad \"1\" smd rect (at 0 0))"},
      // The pad's property does not turn the pad's position twice.
      {"(pad \"1\" smd rect (property pad_prop_heatsink) (at 1 0))", 90,
       "(pad \"1\" smd rect (property pad_prop_heatsink) (at 1 0 90))"},
      // A position written inside a quoted value is text, not a position.
      {"(property \"Note\" \"(at 5 5)\" (at 1 0))", 90, "(property \"Note\" \"(at 5 5)\" (at 1 0 90))"},
  };
  for (const Case& c : cases) EXPECT_EQ(rotate_footprint_item_angles(c.text, c.rotation), c.expected) << c.text;
}

TEST(BoardFootprintText, ReferencesAreScannedAndWrittenAsQuotedStrings) {
  // The library's reference holds an escaped quote; ending the old value at
  // that quote would leave `EF**"` behind and break the board.
  const std::string escaped = replace_once(fixture("R_0402.kicad_mod"), "\"REF**\"", "\"R\\\"EF**\"");
  Libraries libs(escaped);
  const std::string reference = "C\"3\\";
  auto text = board_footprint_text_from_library("Resistor_SMD:R_0402", 1, 2, 0, reference, libs.project);
  ASSERT_TRUE(text) << text.error().describe();
  EXPECT_THAT(*text, HasSubstr("(property \"Reference\" \"C\\\"3\\\\\"\n"));
  auto tree = sexp::sexp_parse(*text);
  ASSERT_TRUE(tree) << tree.error().describe();
  EXPECT_EQ(sexp::sexp_children_named(tree->root(), "property")[0].element(2)->text(), reference);

  // A KiCad 6 footprint takes the reference in its text item.
  libs.k.file("project/libs/Resistor_SMD.pretty/R_0603.kicad_mod", fixture("R_Kicad6.kicad_mod"));
  auto kicad6 = board_footprint_text_from_library("Resistor_SMD:R_0603", 0, 0, 0, "R9", libs.project).value();
  EXPECT_THAT(kicad6, HasSubstr("(fp_text reference \"R9\" (at 0 -1.43)"));
  // Here the position and uuid follow the name even though the KiCad 6 header has more on that
  // line, so they do not depend on how the library file breaks its lines.
  EXPECT_THAT(kicad6, StartsWith("(footprint \"Resistor_SMD:R_0603\"\n\t(at 0 0 0)\n\t(uuid \""));
}

TEST(BoardFootprintText, NamesForPathIdentifiers) {
  Libraries libs;
  const std::string library = fixture("R_0402.kicad_mod");
  fs::path pretty = libs.k.file("plain/Resistor_SMD.pretty/R_0402.kicad_mod", library);
  fs::path upper = libs.k.file("plain/Caps.PRETTY/C_0402.kicad_mod", library);
  fs::path other = libs.k.file("plain/other/R_0402.kicad_mod", library);
  // The name inside this file holds a slash and its folder is no .pretty library, so neither
  // source gives a usable name. The file's own stem, S, is what remains.
  fs::path slashed = libs.k.file("plain/other/S.kicad_mod", replace_once(library, "(footprint \"R_0402_1005Metric\"", "(footprint \"a/b\""));
  fs::path known = libs.k.file("known/Whatever.pretty/K.kicad_mod", library);
  // This replaces the global table written by Libraries. A file inside a listed library takes the
  // table's nickname, so K becomes Known:K although its folder is called Whatever.pretty.
  libs.k.file("config/kicad/10.0/fp-lib-table", fp_table(lib_line("Known", (libs.k / "known/Whatever.pretty").string())));
  struct Case {
    fs::path file;
    std::string name;
  };
  // With no project folder given, just the global table can name a library. Otherwise a .pretty
  // folder lends its name, with the suffix matched in upper case too (Caps.PRETTY gives Caps), and
  // outside such a folder the name in the file is used.
  for (const Case& c : std::vector<Case>{{pretty, "Resistor_SMD:R_0402"},
                                         {upper, "Caps:C_0402"},
                                         {other, "R_0402_1005Metric"},
                                         {slashed, "S"},
                                         {known, "Known:K"}}) {
    auto text = board_footprint_text_from_library(c.file.string(), 0, 0, 0, "R1", std::nullopt);
    ASSERT_TRUE(text) << text.error().describe();
    EXPECT_THAT(*text, StartsWith("(footprint \"" + c.name + "\"\n\t(at 0 0 0)\n")) << c.file;
  }

  fs::path legacy = libs.k.file("plain/other/L.kicad_mod", fixture("R_Legacy.kicad_mod"));
  // A KiCad 5 file is placed in today's form, as KiCad reads it.
  auto from_legacy = board_footprint_text_from_library(legacy.string(), 0, 0, 0, "R1", std::nullopt);
  ASSERT_TRUE(from_legacy) << from_legacy.error().describe();
  EXPECT_THAT(*from_legacy, StartsWith("(footprint \"R_0603\"\n\t(at 0 0 0)\n"));
  EXPECT_THAT(*from_legacy, HasSubstr("(fp_text reference \"R1\" (at 0 -1.43) (layer \"F.SilkS\")"));
  EXPECT_THAT(*from_legacy, HasSubstr("(attr through_hole)"));
  // The parentheses balance here, but the name has no quotes, so the header is not recognized and
  // the file is refused before a board text is built.
  fs::path unquoted = libs.k.file("plain/other/U.kicad_mod", "(footprint U (layer \"F.Cu\"))");
  EXPECT_EQ(error_of(board_footprint_text_from_library(unquoted.string(), 0, 0, 0, "R1", std::nullopt)),
            tolvane::test::shown_path(unquoted) + " does not start with a (footprint \"NAME\" …) block");
  // The header is well formed and one closing parenthesis is missing. The fault surfaces in the
  // check on the finished text, which keeps an unbalanced footprint from being handed on.
  fs::path broken = libs.k.file("plain/other/B.kicad_mod", "(footprint \"B\" (layer \"F.Cu\")");
  EXPECT_EQ(error_of(board_footprint_text_from_library(broken.string(), 0, 0, 0, "R1", std::nullopt)),
            "the board text of footprint " + tolvane::test::shown_path(broken) +
                " would not be valid: the result is not a balanced S-expression");
  EXPECT_THAT(error_of(board_footprint_text_from_library("Nowhere:X", 0, 0, 0, "R1", libs.project)),
              StartsWith("Library 'Nowhere' not found in the project or global fp-lib-table"));
}

TEST(FootprintPlacementRecord, BuiltFromTheLibraryAndSentToKiCad) {
  Libraries libs;
  const std::string library = fixture("R_0402.kicad_mod");
  auto placement = build_footprint_placement(library, "Resistor_SMD:R_0402", "R1", std::nullopt, 10, 20.5, 90,
                                             "F.Cu", libs.project);
  ASSERT_TRUE(placement) << placement.error().describe();
  // With no value given, the record takes the part of the identifier after the colon. The board
  // text, checked further down, keeps the library's own Value instead, so the two differ: R_0402
  // here and R_0402_1005Metric there.
  EXPECT_EQ(placement->value, "R_0402");
  ASSERT_EQ(placement->pads.size(), 3u);
  EXPECT_EQ(placement->pads[1].rotation, 180);  // the file's own angle; KiCad adds the footprint's
  EXPECT_EQ(placement->drawings.size(), 5u);    // line, rect, two texts, the Note property
  ASSERT_TRUE(placement->reference_at);
  EXPECT_EQ(placement->reference_at->y, -1.17);
  EXPECT_EQ(placement->metadata.instance_attributes.mounting_style(), 2);
  EXPECT_EQ(placement->metadata.definition_attributes.keywords(), "resistor");
  ASSERT_EQ(placement->metadata.models.size(), 1u);
  EXPECT_THAT(placement->board_text, StartsWith("(footprint \"Resistor_SMD:R_0402\"\n\t(at 10 20.5 90)\n"));
  EXPECT_THAT(placement->board_text, HasSubstr("(property \"Value\" \"R_0402_1005Metric\""));

  EXPECT_EQ(build_footprint_placement(library, "Resistor_SMD:R_0402", "R1", "10k", 0, 0, 0, "F.Cu", libs.project)
                ->value,
            "10k");
  // The board text looks the footprint up again by itself.
  EXPECT_THAT(error_of(build_footprint_placement(library, "Nowhere:R_0402", "R1", std::nullopt, 0, 0, 0, "F.Cu",
                                                 libs.project)),
              StartsWith("Library 'Nowhere' not found in the project or global fp-lib-table (3 libraries known"));
  // One custom pad is enough to refuse the whole record. The helper also requires that "smd rect"
  // stands just once in the fixture, so adding a second such pad there would break this check.
  EXPECT_EQ(error_of(build_footprint_placement(replace_once(library, "smd rect", "smd custom"), "Resistor_SMD:R_0402",
                                               "R1", std::nullopt, 0, 0, 0, "F.Cu", libs.project)),
            "custom-shape pads are not supported by KiCad 10's typed placement path");

  // The typed parts become KiCad's footprint, the metadata goes in after.
  auto built = ipc::footprint_instance_from_library("Resistor_SMD:R_0402", "R1", placement->value, placement->pads,
                                                    placement->drawings, placement->reference_at,
                                                    placement->value_at, ipc::Placement{10, 20.5, 90}, "F.Cu");
  ASSERT_TRUE(built) << built.error().describe();
  // The typed footprint is moved in and comes back with the metadata added, so built must not be
  // used after this call; packed is what gets sent.
  auto packed = core::footprint::footprint_instance_from_sexpr(placement->metadata, std::move(*built));
  ASSERT_TRUE(packed) << packed.error().describe();

  ipc::testing::KiCadStandIn standin;
  auto board = standin.add_board(libs.board.string());
  ipc::IpcClient client = ipc::client_from_env(standin.address());
  auto created = ipc::create_items(client, board, {*packed});
  ASSERT_TRUE(created) << created.error().describe();
  auto pads = ipc::find_footprint_by_reference(client, board, "R1");
  // Two levels are tested: whether the call succeeded, and whether it found a footprint with that
  // reference. The failure message tells them apart, and both must hold before the double
  // dereference below.
  ASSERT_TRUE(pads && *pads) << (pads ? "no footprint" : pads.error().describe());
  auto rows = tolvane::core::pads_json(**pads);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    // The exact count makes a field added to or dropped from a pad's answer fail here, so that
    // change has to be made on purpose.
    EXPECT_EQ(row.size(), 12u) << row.dump();
    EXPECT_TRUE(row.contains("uuid") && row.contains("drill") && row.contains("copper_layers")) << row.dump();
  }
  // The first row is expected to be pad 1, so this also relies on the pads keeping their order
  // through the record, the message to KiCad and the reading back.
  EXPECT_EQ(rows[0]["number"], "1");
  EXPECT_EQ(rows[0]["pad_type"], "smd");
  EXPECT_EQ(rows[0]["shape"], "roundrect");
  EXPECT_EQ(rows[0]["layers"], (json{"F.Cu", "F.Paste", "F.Mask"}));
}
