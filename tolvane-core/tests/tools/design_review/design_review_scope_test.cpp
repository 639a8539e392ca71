// The full review's own reading of the saved files: the sheet hierarchy's
// scope, the per-sheet symbol census, the board's counts and the
// manufacturing audit.
#include <gtest/gtest.h>



#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "../../../src/tools/design_review/design_review_steps.hpp"
#include "tolvane_core/routing/fab_rules.hpp"

using namespace tolvane::core;
using namespace tolvane::core::design_review;
namespace fs = std::filesystem;

namespace {

// Builds a whole schematic around body. The file's own UUID is the same in each sheet made here,
// which does no harm because the instance paths expected below are built from the UUIDs of the
// sheet entries and never from this one.
std::string review_scope_sheet(const std::string& body) {
  return "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
         "\t(uuid \"5b7e39c4-3a5f-4c09-9f0e-1d2c3b4a5f60\")\n\t(paper \"A4\")\n\t(lib_symbols)\n" +
         body + ")\n";
}

// The file name goes into the Sheetfile property unchanged, so a test can choose its spelling,
// such as a path with ".." in it. The sheet name is "S" plus the first four characters of the
// UUID, so "aaaa0000-..." is named "Saaaa".
std::string review_scope_sheet_entry(const std::string& uuid, const std::string& file) {
  return "\t(sheet\n\t\t(at 100 50)\n\t\t(size 20 10)\n\t\t(uuid \"" + uuid +
         "\")\n\t\t(property \"Sheetname\" \"S" + uuid.substr(0, 4) +
         "\"\n\t\t\t(at 100 49 0)\n\t\t)\n\t\t(property \"Sheetfile\" \"" + file +
         "\"\n\t\t\t(at 100 61 0)\n\t\t)\n\t)\n";
}

// Turns paths into the text form that diagnostics use, so that a whole list can be compared in one
// expectation and a failure prints readable names.
std::vector<std::string> review_scope_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(tolvane::test::shown_path(p));
  return out;
}

// The base case: the root counts as an instance of itself, so a design without sub-sheets gives
// one instance and one file, not zero.
TEST(ReviewScope, RootWithoutSheetsIsOneInstance) {
  tolvane::test::TempDir dir;
  tolvane::test::write_text(dir / "root.kicad_sch", review_scope_sheet(""));
  ReviewScope scope = build_review_scope(dir / "root.kicad_sch");
  EXPECT_EQ(scope.sheet_instances, 1u);
  EXPECT_EQ(review_scope_texts(scope.files), std::vector<std::string>{tolvane::test::shown_path(dir / "root.kicad_sch")});
  EXPECT_EQ(scope.instances.size(), 1u);
  EXPECT_TRUE(scope.diagnostics.empty());
}

TEST(ReviewScope, SheetPlacedTwiceAndReachedByTwoSpellingsCountsItsFileOnce) {
  tolvane::test::TempDir dir;
  fs::create_directories(dir / "sub");
  // The sub-sheet places a sheet whose file does not parse: the walk marks
  // it under each of the two placements.
  tolvane::test::write_text(dir / "sub" / "power.kicad_sch",
                            review_scope_sheet(review_scope_sheet_entry("dddd0000-0000-4000-8000-000000000004",
                                                                        "bad.kicad_sch")));
  // The list opened by kicad_sch is never closed, which is what makes this file fail to parse.
  // Closing it would turn it into a readable empty sheet and change the counts below.
  tolvane::test::write_text(dir / "sub" / "bad.kicad_sch", "(kicad_sch\n\t(version 20250114)\n");
  // Three placements: the same sub-sheet under two spellings of its path, and a file that is never
  // written. The two spellings are needed to show that files are compared by where they lead and
  // not by their text.
  tolvane::test::write_text(
      dir / "root.kicad_sch",
      review_scope_sheet(review_scope_sheet_entry("aaaa0000-0000-4000-8000-000000000001", "sub/power.kicad_sch") +
                         review_scope_sheet_entry("bbbb0000-0000-4000-8000-000000000002", "sub/../sub/power.kicad_sch") +
                         review_scope_sheet_entry("cccc0000-0000-4000-8000-000000000003", "missing.kicad_sch")));
  ReviewScope scope = build_review_scope(dir / "root.kicad_sch");
  // Instances count placements, readable or not: the root, two placements of power.kicad_sch with
  // one broken child each, and the missing sheet, so 1 + 2 * 2 + 1 = 6.
  EXPECT_EQ(scope.sheet_instances, 6u);
  // root, the sub-sheet and its broken child (once each, whatever their
  // spelling), and the missing file
  ASSERT_EQ(scope.files.size(), 4u);
  // The list follows the walk depth first, and a file met again keeps the spelling of its first
  // visit, here the one without "..".
  EXPECT_EQ(scope.files[1], dir / "sub/power.kicad_sch");
  EXPECT_EQ(scope.files[2], dir / "sub/bad.kicad_sch");
  // Unlike files, this list holds just the sheets that could be read, once for each placement: the
  // root and power.kicad_sch twice. The broken and the missing sheets are left out, and the second
  // placement keeps its own spelling.
  ASSERT_EQ(scope.instances.size(), 3u);
  EXPECT_EQ(scope.instances[2], dir / "sub/../sub/power.kicad_sch");
  ASSERT_EQ(scope.diagnostics.size(), 3u);
  // One instance path per placement, each followed by the child's UUID.
  EXPECT_EQ(scope.diagnostics[0]["sheet_instance_path"],
            "/aaaa0000-0000-4000-8000-000000000001/dddd0000-0000-4000-8000-000000000004/");
  EXPECT_EQ(scope.diagnostics[0]["source"], tolvane::test::shown_path(dir / "sub" / "bad.kicad_sch"));
  EXPECT_EQ(scope.diagnostics[1]["sheet_instance_path"],
            "/bbbb0000-0000-4000-8000-000000000002/dddd0000-0000-4000-8000-000000000004/");
  // The diagnostic names the file as reached through this placement, so the ".." spelling stays
  // here although the file list holds the sheet once under its plain path.
  EXPECT_EQ(scope.diagnostics[1]["source"], tolvane::test::shown_path(dir / "sub/../sub/bad.kicad_sch"));
  EXPECT_EQ(scope.diagnostics[2],
            (json{{"code", "hierarchy_error"},
                  {"source", tolvane::test::shown_path(dir / "missing.kicad_sch")},
                  {"sheet_instance_path", "/cccc0000-0000-4000-8000-000000000003/"},
                  {"message", "child file not found on disk"}}));
}

// Calls the visitor directly on a hand-made tree, so no file is read and errors can be put on a
// chosen node. The parts under test are how a child's path is joined to its parent's directory and
// how the instance path grows by UUID.
TEST(ReviewScope, EachEntryIsReachedByItsFileBesideItsParentAndNamedByItsUuid) {
  // Fills in just the fields this test depends on. An entry with an error stands for a child that
  // could not be loaded, and one without stands for a sheet that was read.
  auto entry = [](std::string file, std::string uuid, std::vector<SheetHierarchyEntry> children = {},
                  std::optional<std::string> error = std::nullopt) {
    SheetHierarchyEntry out;
    out.sheet.file = std::move(file);
    out.sheet.uuid = std::move(uuid);
    out.children = std::move(children);
    out.error = std::move(error);
    return out;
  };
  const std::vector<SheetHierarchyEntry> children{entry("a.kicad_sch", "u-1", {entry("b.kicad_sch", "u-2")}),
                                             entry("x.kicad_sch", "u-3", {}, "child file not found on disk")};
  ReviewScope scope;
  // The root's name has no directory part, and its children are expected with a "./" prefix. The
  // same holds one level down: b.kicad_sch is looked up beside a.kicad_sch, not beneath it.
  visit_scope_node("root.kicad_sch", "/", std::nullopt, children, scope);
  // The root, a, b and x. The failed x counts as an instance and appears among the files, but it
  // is absent from the readable instances checked next.
  EXPECT_EQ(scope.sheet_instances, 4u);
  EXPECT_EQ(review_scope_texts(scope.instances),
            (std::vector<std::string>{"root.kicad_sch", tolvane::test::shown_path("./a.kicad_sch"),
                                      tolvane::test::shown_path("./b.kicad_sch")}));
  EXPECT_EQ(review_scope_texts(scope.files),
            (std::vector<std::string>{"root.kicad_sch", tolvane::test::shown_path("./a.kicad_sch"),
                                      tolvane::test::shown_path("./b.kicad_sch"),
                                      tolvane::test::shown_path("./x.kicad_sch")}));
  ASSERT_EQ(scope.diagnostics.size(), 1u);
  EXPECT_EQ(scope.diagnostics[0], (json{{"code", "hierarchy_error"},
                                        {"source", tolvane::test::shown_path("./x.kicad_sch")},
                                        {"sheet_instance_path", "/u-3/"},
                                        {"message", "child file not found on disk"}}));

  // A root the walk could not read is the one diagnostic, with nothing below.
  ReviewScope unread;
  // The error is passed for the root itself. It still counts as one instance, but it does not join
  // the readable ones, and its diagnostic carries the bare path "/".
  visit_scope_node("proj/root.kicad_sch", "/", "Parse error", {}, unread);
  EXPECT_EQ(unread.sheet_instances, 1u);
  EXPECT_TRUE(unread.instances.empty());
  ASSERT_EQ(unread.diagnostics.size(), 1u);
  EXPECT_EQ(unread.diagnostics[0]["sheet_instance_path"], "/");
}

// In KiCad the last two numbers of an inner symbol's name are unit and body style, and unit 0 is
// shared by all units. So "R_0_1" does not make Device:R a two-unit part, and "R_1_1_1" is unit 1
// of "R_1". Amp:Dual, with units 1 and 2, is the one multi-unit part here.
constexpr const char* kCensusLibSymbols = R"(	(lib_symbols
		(symbol "Device:R"
			(symbol "R_0_1"
				(rectangle (start -1 -2) (end 1 2))
			)
			(symbol "R_1_1"
				(pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
				(pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))
			)
		)
		(symbol "R_1"
			(symbol "R_1_1_1"
				(pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
			)
		)
		(symbol "Amp:Dual"
			(symbol "Dual_1_1"
				(pin input line (at -5 0 0) (length 2) (name "A") (number "1"))
			)
			(symbol "Dual_2_1"
				(pin input line (at -5 0 0) (length 2) (name "B") (number "2"))
			)
		)
	)
)";

// Writes one placed symbol. The lib_name line appears only when a name is given. When present, it
// decides which library entry is looked up in place of lib_id, as R2 and R3 show in the test
// below.
std::string census_symbol(const std::string& lib_id, const std::string& reference, int unit,
                          const std::string& lib_name = "") {
  std::string s = "\t(symbol\n";
  if (!lib_name.empty()) s += "\t\t(lib_name \"" + lib_name + "\")\n";
  s += "\t\t(lib_id \"" + lib_id + "\")\n\t\t(at 10 10 0)\n\t\t(unit " + std::to_string(unit) +
       ")\n\t\t(property \"Reference\" \"" + reference + "\"\n\t\t\t(at 10 8 0)\n\t\t)\n\t)\n";
  return s;
}

std::string census_sheet(const std::string& body, bool with_lib = true) {
  // The explicit std::string starts the concatenation, since two plain character pointers cannot
  // be added. With with_lib false the lib_symbols list is left out altogether, not written empty.
  return std::string("(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n") +
         (with_lib ? kCensusLibSymbols : "") + body + ")\n";
}

TEST(ReviewCensus, CountsSymbolsUnitsAndNets) {
  tolvane::test::TempDir dir;
  tolvane::test::write_text(
      dir / "a.kicad_sch",
      census_sheet(census_symbol("Device:R", "R1", 1) + census_symbol("Amp:Dual", "U1", 1) +
                   census_symbol("Amp:Dual", "U1", 2) + census_symbol("Device:R", "R2", 1, "R_1") +
                   census_symbol("Device:R", "R3", 1, "R_9") +
                   "\t(label \"SDA\" (at 1 1 0))\n\t(label \"SDA\" (at 2 1 0))\n\t(label \"SCL\" (at 3 1 0))\n"));
  tolvane::test::write_text(dir / "bare.kicad_sch",
                               census_sheet(census_symbol("Device:R", "R7", 1) + "\t(label \"SDA\" (at 1 1 0))\n",
                                            false));
  SymbolCensus census;
  std::vector<json> diagnostics;
  // The census adds to the objects it is given and does not reset them, so the later calls in this
  // test build on these totals.
  census_sheet_symbols(dir / "a.kicad_sch", census, diagnostics);
  // Each placed unit is an instance: R1, U1 twice, R2 and R3. R3 fails although its lib_id,
  // Device:R, is in the library, because its lib_name "R_9" is not, and there is no fallback to
  // lib_id.
  EXPECT_EQ(census.symbol_instances, 5u);
  EXPECT_EQ(census.resolved_symbols, 4u);
  EXPECT_EQ(census.unresolved_symbols, 1u);
  // Labels count by distinct name within a sheet: SDA appears twice and SCL once, which gives 2.
  EXPECT_EQ(census.named_nets, 2u);
  EXPECT_EQ(census.multi_unit_symbols, 1u);  // U1 once, although both units are placed
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (json{{"code", "unresolved_library_symbol"},
                                  {"source", tolvane::test::shown_path(dir / "a.kicad_sch")},
                                  {"reference", "R3"},
                                  {"library_symbol", "R_9"},
                                  {"message", "symbol was skipped by one or more design-review audits"}}));

  // The same file again (a second instance) counts again; a file without
  // lib_symbols resolves nothing; a missing file only reports.
  census_sheet_symbols(dir / "a.kicad_sch", census, diagnostics);
  census_sheet_symbols(dir / "bare.kicad_sch", census, diagnostics);
  census_sheet_symbols(dir / "gone.kicad_sch", census, diagnostics);
  // Five from each reading of a.kicad_sch and one from bare.kicad_sch make 11. The missing file
  // adds nothing to the totals.
  EXPECT_EQ(census.symbol_instances, 11u);
  EXPECT_EQ(census.multi_unit_symbols, 2u);
  // Names are made distinct within one call, not across calls: 2 + 2 + 1 = 5, although only SDA
  // and SCL exist.
  EXPECT_EQ(census.named_nets, 5u);
  EXPECT_EQ(census.unresolved_symbols, 3u);
  ASSERT_EQ(diagnostics.size(), 4u);
  // Entries 0 and 1 are R3 from the two readings of the first file. R7 has no lib_name, so its
  // report falls back to naming the lib_id.
  EXPECT_EQ(diagnostics[2]["library_symbol"], "Device:R");
  EXPECT_EQ(diagnostics[3]["code"], "schematic_parse_failed");
  // A file that could not be read has no symbol to name, so its diagnostic has three fields where
  // an unresolved symbol's has five.
  EXPECT_EQ(diagnostics[3].size(), 3u);
}

// An empty layer leaves the layer list out, and pads set to 0 gives a footprint that is not an
// assembled part. The footprint name is the same each time, so the reference is what tells the
// parts apart in findings.
std::string dfm_footprint(const std::string& reference, double x, double y, const std::string& layer = "F.Cu",
                          int pads = 2) {
  std::string s = "\t(footprint \"R_0603\"\n" + (layer.empty() ? "" : "\t\t(layer \"" + layer + "\")\n") + "\t\t(at " + tolvane::sexp::shortest_decimal(x) + " " +
                  tolvane::sexp::shortest_decimal(y) + ")\n\t\t(property \"Reference\" \"" + reference +
                  "\"\n\t\t\t(at 0 -1.5 0)\n\t\t)\n";
  for (int i = 1; i <= pads; ++i)
    s += "\t\t(pad \"" + std::to_string(i) + "\" smd roundrect (at " + std::to_string(i) + " 0) (size 0.8 0.9))\n";
  return s + "\t)\n";
}

// A closed 50 by 40 mm board edge. Tests that look for other findings include it so that the
// missing-outline finding does not add to their counts.
constexpr const char* kDfmOutline =
    "\t(gr_rect\n\t\t(start 0 0)\n\t\t(end 50 40)\n\t\t(stroke\n\t\t\t(width 0.1)\n\t\t\t(type default)\n\t\t)\n"
    "\t\t(fill no)\n\t\t(layer \"Edge.Cuts\")\n\t\t(uuid \"7d1c6f0e-8a55-4c7b-9a55-3b1e0c2d4f11\")\n\t)\n";

// The default setup holds no track minimum, so the width check has no rule to judge unless a test
// gives its own setup. Net 0 has an empty name, as KiCad writes for unconnected pads, which leaves
// GND as the one named net.
std::string dfm_board(const std::string& body, const std::string& setup = "\t(setup\n\t\t(pad_to_mask_clearance 0)\n\t)\n") {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(layers\n\t\t(0 \"F.Cu\" signal)\n"
         "\t\t(2 \"B.Cu\" signal)\n\t\t(25 \"Edge.Cuts\" user)\n\t)\n" +
         setup + "\t(net 0 \"\")\n\t(net 1 \"GND\")\n" + body + ")\n";
}

// The audit of a board text; with a project minimum, a sibling project file
// holds it.
json dfm_run(const std::string& board, const std::string& fab = "jlcpcb", std::optional<double> project = {}) {
  tolvane::test::TempDir dir;
  // Tests whether a value was given, not whether it is nonzero: a project minimum of 0.0 still
  // writes a project file, which one of the width cases needs.
  if (project) {
    tolvane::test::write_text(dir / "b.kicad_pro",
                              json{{"board", {{"design_settings", {{"rules", {{"min_track_width", *project}}}}}}}}.dump());
  }
  // The board is passed as text and never written to disk. Its path serves to find the project
  // file, so the two names must share the stem "b".
  auto result = audit_manufacturing_document(board, fab, dir / "b.kicad_pcb");
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and cannot be
  // used in a function that returns one. After a failure the caller gets a null JSON value.
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? *result : json();
}

TEST(ManufacturingAudit, SpacingSidesAndOutline) {
  json close = dfm_run(dfm_board(std::string(kDfmOutline) + dfm_footprint("R1", 10, 10) +
                                 dfm_footprint("R2", 10.5, 10) + dfm_footprint("R3", 20, 20, "B.Cu") +
                                 dfm_footprint("R4", 21, 20, "B.Cu") + dfm_footprint("R5", 30, 30, "F.SilkS") +
                                 // no layer at all, and a side read from the first layer list only
                                 dfm_footprint("R6", 40, 35, "") +
                                 "\t(footprint \"R_0603\"\n\t\t(layer \"F.SilkS\")\n\t\t(layer \"B.Cu\")\n"
                                 "\t\t(at 45 5)\n\t\t(property \"Reference\" \"R7\"\n\t\t\t(at 0 -1.5 0)\n\t\t)\n\t)\n"));
  // R1 and R2 are in front, R3 and R4 behind. R5, R6 and R7 belong to neither side and are not put
  // on the front by default.
  EXPECT_EQ(close["components"], (json{{"front", 2}, {"back", 2}}));
  ASSERT_EQ(close["findings"].size(), 2u);
  EXPECT_EQ(close["findings"][0]["issue"],
            "Components on both sides: 2 front, 2 back. This requires dual-side assembly.");
  EXPECT_EQ(close["findings"][0]["severity"], "info");
  EXPECT_EQ(close["findings"][1],
            (json{{"severity", "warning"},
                  {"category", "dfm"},
                  {"component", "R1, R2"},
                  {"issue", "R1 and R2 are only 0.50mm apart \u2014 possible silkscreen overlap or assembly issue"},
                  {"recommendation", "Increase spacing between components to at least 1mm for reliable assembly"}}));
  EXPECT_EQ(close["summary"], "2 DFM issues found for jlcpcb.");  // R3/R4 exactly 1.0 mm: nothing

  json three = dfm_run(dfm_board(
      std::string(kDfmOutline) + dfm_footprint("C1", 5, 5) + dfm_footprint("C2", 5.3, 5) +
      dfm_footprint("C3", 5, 5.4, "F.SilkS") +
      // Skipped: a first Reference without its text (a later one is not
      // tried), and a footprint without a position.
      "\t(footprint \"C_0603\"\n\t\t(layer \"F.Cu\")\n\t\t(at 5.1 5.1)\n\t\t(property \"Reference\")\n"
      "\t\t(property \"Reference\" \"C4\"\n\t\t\t(at 0 -1.5 0)\n\t\t)\n"
      "\t\t(pad \"1\" smd roundrect (at 1 0) (size 0.8 0.9))\n\t)\n"
      "\t(footprint \"C_0603\"\n\t\t(layer \"F.Cu\")\n\t\t(property \"Reference\" \"C5\"\n\t\t\t(at 5 5 0)\n"
      "\t\t)\n\t\t(pad \"1\" smd roundrect (at 1 0) (size 0.8 0.9))\n\t)\n"));
  // The distances are 0.3 mm for C1 and C2, 0.4 mm for C1 and C3, and 0.5 mm for C2 and C3,
  // reported in board order with each pair once. C3 lies on F.SilkS, so a part without a side
  // still takes part in the spacing check.
  ASSERT_EQ(three["findings"].size(), 3u);
  EXPECT_EQ(three["findings"][0]["component"], "C1, C2");
  EXPECT_EQ(three["findings"][1]["component"], "C1, C3");
  EXPECT_EQ(three["findings"][2]["component"], "C2, C3");

  // A logo (a footprint without pads) is not assembled and keeps no spacing;
  // a pair below 1 mm by less than a rounding step reads below it
  // (StickHub's C26 and C27 stand 0.9999996 mm apart).
  json logo = dfm_run(dfm_board(std::string(kDfmOutline) + dfm_footprint("LOGO2", 30.9, 18.6, "F.Cu", 0) +
                                dfm_footprint("U1", 30.75, 18.75) + dfm_footprint("C26", 11.2, 11.35) +
                                dfm_footprint("C27", 11.907106, 12.057107)));
  // LOGO2 stands about 0.21 mm from U1 and would be reported if it had pads. C26 and C27 differ by
  // 0.707106 and 0.707107 mm, just under 1 mm apart; with two decimals the message would claim
  // 1.00mm.
  ASSERT_EQ(logo["findings"].size(), 1u) << logo;
  EXPECT_EQ(logo["findings"][0]["issue"],
            "C26 and C27 are only 0.9999996mm apart \u2014 possible silkscreen overlap or assembly issue");

  // With one footprint there is no pair to measure and no second side, so the outline finding
  // stands alone. It concerns the board as a whole, hence the null component, and the summary
  // repeats the fab name as given.
  json bare = dfm_run(dfm_board(dfm_footprint("R1", 10, 10)), "otherfab");
  ASSERT_EQ(bare["findings"].size(), 1u);
  EXPECT_EQ(bare["findings"][0]["issue"], "No board outline found (Edge.Cuts layer is empty)");
  EXPECT_TRUE(bare["findings"][0]["component"].is_null());
  EXPECT_EQ(bare["summary"], "1 DFM issues found for otherfab.");

  // The outline finding says that nothing is drawn on Edge.Cuts.
  struct OutlineCase {
    const char* name;
    std::string body;
    bool missing;
  };
  const std::vector<OutlineCase> outlines = {
      {"a rectangle", kDfmOutline, false},
      {"drawn in a footprint",
       "\t(footprint \"Outline\"\n\t\t(layer \"F.Cu\")\n\t\t(at 0 0)\n\t\t(fp_rect\n\t\t\t(start 0 0)\n"
       "\t\t\t(end 50 40)\n\t\t\t(stroke\n\t\t\t\t(width 0.05)\n\t\t\t\t(type solid)\n\t\t\t)\n"
       "\t\t\t(fill no)\n\t\t\t(layer \"Edge.Cuts\")\n\t\t)\n\t)\n",
       false},
      {"an arc without a mid point (KiCad 5)",
       "\t(gr_arc (start 10 10) (end 0 10) (angle -90) (layer Edge.Cuts) (width 0.05))\n", false},
      {"a line on another layer",
       "\t(gr_line\n\t\t(start 0 0)\n\t\t(end 50 0)\n\t\t(stroke\n\t\t\t(width 0.1)\n\t\t\t(type default)\n\t\t)\n"
       "\t\t(layer \"F.SilkS\")\n\t)\n",
       true},
  };
  for (const OutlineCase& c : outlines) {
    json result = dfm_run(dfm_board(c.body));
    // Looks for the outline finding by its exact text, so a change of that wording must be made
    // here too, or the cases that expect it would fail.
    bool missing = false;
    for (const json& f : result["findings"])
      if (f["issue"] == "No board outline found (Edge.Cuts layer is empty)") missing = true;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
}

TEST(ManufacturingAudit, MinimumTraceWidthSources) {
  // An optional project value keeps "no project file" apart from a project file whose minimum is
  // 0.
  struct Case {
    std::string setup;
    std::string fab;
    std::optional<double> project;
    std::string issue;  // empty: no trace-width finding
  };
  const std::string part_key = "\t(setup\n\t\t(min_trace_width 0.1)\n\t)\n";
  const std::string kicad5 = "\t(setup\n\t\t(trace_min 0.1)\n\t)\n";
  // The fab name is matched by exact spelling: "jlcpcb" gives 0.127 mm and "JLCPCB" 0.150 mm. A
  // width equal to the limit passes, as 0.127 does. A board rule of 0 also ends the search: with
  // trace_min 0 the project's 0.1 is not consulted, or it would be reported as below 0.127.
  std::vector<Case> cases = {
      {part_key, "jlcpcb", {}, "Minimum trace width (0.100mm) is below jlcpcb capability (0.127mm)"},
      {part_key, "pcbway", {}, ""},
      {part_key, "JLCPCB", {}, "Minimum trace width (0.100mm) is below JLCPCB capability (0.150mm)"},
      {kicad5, "jlcpcb", {}, "Minimum trace width (0.100mm) is below jlcpcb capability (0.127mm)"},
      // The board's own rule comes before the project's.
      {part_key, "jlcpcb", 0.2, "Minimum trace width (0.100mm) is below jlcpcb capability (0.127mm)"},
      {"\t(setup\n\t)\n", "jlcpcb", 0.1, "Minimum trace width (0.100mm) is below jlcpcb capability (0.127mm)"},
      {"\t(setup\n\t)\n", "jlcpcb", 0.127, ""},
      {"\t(setup\n\t)\n", "jlcpcb", {}, ""},
      // KiCad writes 0 for "no minimum": no rule, not a rule below the fab's.
      {"\t(setup\n\t)\n", "jlcpcb", 0.0, ""},
      {"\t(setup\n\t\t(trace_min 0)\n\t)\n", "jlcpcb", 0.1, ""},
      // Without a setup list the board text is not searched.
      {"\t(gr_text \"(min_trace_width 0.1)\" (at 1 1))\n", "jlcpcb", {}, ""},
  };
  for (const Case& c : cases) {
    json result = dfm_run(dfm_board(kDfmOutline, c.setup), c.fab, c.project);
    // Stays empty when no width finding turns up, which is how the cases with an empty issue are
    // checked by the same comparison.
    std::string got;
    for (const json& f : result["findings"])
      if (f["issue"].get<std::string>().starts_with("Minimum trace width")) {
        got = f["issue"];
        // The advised width comes from the same table as the audit's limit, so for "JLCPCB" the
        // text must end in 0.150mm.
        EXPECT_EQ(f["recommendation"],
                  "Increase minimum trace width to at least " +
                      tolvane::sexp::fixed_decimals(routing::fab_min_trace_width_mm(c.fab), 3) + "mm");
      }
    EXPECT_EQ(got, c.issue) << c.setup << " / " << c.fab;
  }
  // An unclosed board is an error of the call, not an audit with no findings.
  EXPECT_FALSE(audit_manufacturing_document("(kicad_pcb", "jlcpcb", "b.kicad_pcb"));
}

TEST(ManufacturingAudit, BoardCounts) {
  tolvane::test::TempDir dir;
  tolvane::test::write_text(dir / "b.kicad_pcb",
                               dfm_board(dfm_footprint("R1", 1, 1, "F.Cu", 2) + dfm_footprint("U1", 9, 9, "F.Cu", 8)));
  auto counts = read_board_counts(dir / "b.kicad_pcb");
  ASSERT_TRUE(counts);
  // The pads are summed over both footprints, 2 + 8 = 10, and net 0 is not counted because its
  // name is empty.
  EXPECT_EQ(counts->footprints, 2u);
  EXPECT_EQ(counts->pads, 10u);
  EXPECT_EQ(counts->named_nets, 1u);
  EXPECT_FALSE(read_board_counts(dir / "none.kicad_pcb"));

  // The tool's body: a fab house that is not text is the default one.
  tolvane::test::ToolCall frame({});
  for (const json& fab : {json(nullptr), json(7), json("JLCPCB")}) {
    auto request = read_manufacturing_audit({{"board", (dir / "b.kicad_pcb").string()}, {"fab_house", fab}});
    ASSERT_TRUE(request) << fab;
    // Text is passed on as written, so "JLCPCB" keeps its capitals in the request, the body and
    // the summary. Null and 7 are accepted and become "jlcpcb" without an error.
    const std::string expected = fab.is_string() ? fab.get<std::string>() : "jlcpcb";
    EXPECT_EQ(request->fab_house, expected);
    auto result = audit_manufacturing(*request, frame.context());
    ASSERT_TRUE(result) << fab;
    json body = json::parse(*result->first_text());
    EXPECT_EQ(body["fab_house"], expected);
    // The parts are about 11 mm apart and both in front, and no rule sets a track width, so the
    // missing outline is the one issue.
    EXPECT_EQ(body["summary"], "1 DFM issues found for " + expected + ".");  // no outline
  }
}

TEST(ReviewDrc, FoldsEntriesCountsAndMissingSections) {
  cli::DrcReport report;
  cli::DrcViolation clearance;
  clearance.severity = "error";
  clearance.rule = "clearance";
  clearance.description = "Clearance violation";
  clearance.pos = cli::ReportPos{10.5, 20.25};
  clearance.items.push_back(cli::ReportItem{"Track [GND] on F.Cu", cli::ReportPos{10.5, 20.25}});
  // Copied before any change, so the warning differs from the error just in severity, rule and its
  // lack of a position.
  cli::DrcViolation silk = clearance;
  silk.severity = "warning";
  silk.rule = "silk_overlap";
  silk.pos.reset();
  report.violations = {clearance, silk};
  // One section with an entry and one that is present but empty. An empty section means the check
  // ran and found nothing, which must fold to 0 and not to null.
  report.unconnected_items = std::vector<cli::DrcViolation>{clearance};
  report.schematic_parity = std::vector<cli::DrcViolation>{};

  ReviewDrcStep step = fold_drc_report("b.kicad_pcb", report);
  EXPECT_TRUE(step.diagnostics.empty());
  // Errors are counted by severity across sections: the clearance violation and the unconnected
  // item make 2, and the silk warning is left out. The violation count ignores severity, so it is
  // 2 as well.
  EXPECT_EQ(*step.block,
            (json{{"errors", 2}, {"design_rule_violations", 2}, {"unconnected_items", 1}, {"schematic_parity", 0}}));
  ASSERT_TRUE(step.findings);
  // Violations come first and unconnected items after them, so index 1 is the silk warning, whose
  // missing position becomes a null location.
  ASSERT_EQ(step.findings->size(), 3u);
  const json& first = (*step.findings)[0];
  EXPECT_EQ(first["location"], (json{{"x", 10.5}, {"y", 20.25}}));
  EXPECT_EQ(first["category"], "drc");
  EXPECT_EQ(first["rule"], "clearance");
  EXPECT_EQ(first["message"], "Clearance violation");
  EXPECT_EQ(first["items"].size(), 1u);
  EXPECT_FALSE(first.contains("audit"));
  EXPECT_TRUE((*step.findings)[1]["location"].is_null());

  // Sections kicad-cli did not write, and the parity check that could not read the schematic.
  report.unconnected_items.reset();
  // A reset section stands for one that was not reported. Its count becomes null and it adds a
  // diagnostic, so a reader cannot take silence for zero problems.
  report.schematic_parity.reset();
  ReviewDrcStep generic = fold_drc_report("b.kicad_pcb", report);
  EXPECT_TRUE(generic.block->at("unconnected_items").is_null());
  ASSERT_EQ(generic.diagnostics.size(), 2u);
  EXPECT_EQ(generic.diagnostics[0],
            (json{{"code", "drc_category_not_reported"},
                  {"source", "b.kicad_pcb"},
                  {"message", "kicad-cli did not report 'unconnected_items', so this review cannot speak to that "
                              "class of problem"}}));
  EXPECT_EQ(generic.diagnostics[1]["message"],
            "kicad-cli did not report 'schematic_parity', so this review cannot speak to that class of problem");
  // When a reason is known it replaces the general parity message; the section itself is still
  // absent.
  report.schematic_parity_diagnostic = "the schematic netlist could not be read";
  EXPECT_EQ(fold_drc_report("b.kicad_pcb", report).diagnostics[1]["message"],
            "schematic parity was not checked: the schematic netlist could not be read; this review cannot speak to "
            "whether the board matches its schematic");

  // An error with a cause, to show that the message joins the whole chain with colons and keeps
  // the exit code at its end.
  tolvane::Result<cli::DrcReport> failed =
      std::unexpected(tolvane::Error("kicad-cli failed").caused_by(tolvane::Error("exit code 3")));
  ReviewDrcStep unavailable = fold_drc_report("b.kicad_pcb", failed);
  // Findings and block both stay unset, not empty, so a run that failed cannot be mistaken for one
  // that found no violations.
  EXPECT_FALSE(unavailable.findings);
  EXPECT_FALSE(unavailable.block);
  ASSERT_EQ(unavailable.diagnostics.size(), 1u);
  EXPECT_EQ(unavailable.diagnostics[0]["message"],
            "DRC could not run, so no verdict here accounts for design rule violations or unrouted nets: kicad-cli "
            "failed: exit code 3");
}

}  // namespace
