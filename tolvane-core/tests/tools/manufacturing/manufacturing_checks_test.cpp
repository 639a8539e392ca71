// estimate_cost and validate_for_manufacturing through the tool pipeline, on
// small KiCad 9 boards: the price model's figures, the refused quantity, the
// outline measured from the parsed Edge.Cuts items (multi-line and CRLF
// boards), and the validation's facts, its project design-rule floor and its
// DRC evidence from the kicad-cli stand-in.
#include <gtest/gtest.h>

#include "../../support/cli_support.hpp"
#include "tolvane_core/routing/fab_rules.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;

namespace fab_checks_test {

// One KiCad 9 footprint at (x, 20) with one pad, optionally on a net.
std::string footprint(int i, const std::string& net = "") {
  // The number i sets the reference, the uuid and the place. For i = 7 this gives R7, a uuid
  // ending in 000000000007 and x = 17. Two footprints on one board therefore need different values
  // of i, or they would share all three.
  std::string n = std::to_string(i);
  std::string pad_net = net.empty() ? "" : "\t\t\t(net \"" + net + "\")\n";
  return "\t(footprint \"Resistor_SMD:R_0603_1608Metric\"\n\t\t(layer \"F.Cu\")\n\t\t(uuid \"5a1f0000-0000-4000-8000-" +
         std::string(12 - n.size(), '0') + n + "\")\n\t\t(at " + std::to_string(10 + i) +
         " 20)\n\t\t(property \"Reference\" \"R" + n +
         "\"\n\t\t\t(at 0 -1.43 0)\n\t\t\t(layer \"F.SilkS\")\n\t\t)\n\t\t(pad \"1\" smd roundrect\n\t\t\t(at -0.7875 0)\n"
         "\t\t\t(size 0.875 0.95)\n\t\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n" +
         pad_net + "\t\t)\n\t)\n";
}

// Shared by all outlines made in this test program, so that no two edge lines get the same uuid,
// even on one board built from several calls.
int edge_line_count = 0;

// A KiCad 9 outline line, written over several lines as KiCad 8 and later write it.
std::string edge_line(double x1, double y1, double x2, double y2) {
  // std::to_string writes six decimals; the trailing zeros go, and then a bare point. 50.25
  // becomes "50.250000" and then "50.25", while 40 becomes "40.000000", "40." and "40". The point
  // stops the search, so zeros of the whole part stay. Rounding to six decimals also hides the
  // binary remainder of sums such as 100.5 + 50.8.
  auto num = [](double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  return "\t(gr_line\n\t\t(start " + num(x1) + " " + num(y1) + ")\n\t\t(end " + num(x2) + " " + num(y2) +
         ")\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n\t\t(layer \"Edge.Cuts\")\n\t\t(uuid "
         "\"0e000000-0000-4000-8000-" + std::to_string(100000000000 + ++edge_line_count) + "\")\n\t)\n";
}

// Four lines, each starting where the one before ends and the last returning to (x, y), so the
// outline is closed. w and h are the distances between line centres; the stroke width of 0.05 is
// not part of them.
std::string rectangle_outline(double x, double y, double w, double h) {
  return edge_line(x, y, x + w, y) + edge_line(x + w, y, x + w, y + h) + edge_line(x + w, y + h, x, y + h) +
         edge_line(x, y + h, x, y);
}

// Inner layers take the even numbers from 4, because 0 is F.Cu and 2 is B.Cu: with copper = 4 the
// loop writes In1.Cu as 4 and In2.Cu as 6. With 1 there is only F.Cu. The table always names
// Edge.Cuts, so that text alone does not mean the board has an outline.
std::string layer_table(int copper) {
  std::string t = "\t(layers\n\t\t(0 \"F.Cu\" signal)\n";
  for (int i = 1; i + 1 < copper; ++i)
    t += "\t\t(" + std::to_string(2 + 2 * i) + " \"In" + std::to_string(i) + ".Cu\" signal)\n";
  if (copper > 1) t += "\t\t(2 \"B.Cu\" signal)\n";
  return t + "\t\t(5 \"F.SilkS\" user \"F.Silkscreen\")\n\t\t(25 \"Edge.Cuts\" user)\n\t)\n";
}

// The tests fill this by position, so {2, 20} means two copper layers and twenty footprints.
// Changing the order of the fields would change those boards without a compile error where the
// types still fit.
struct BoardSpec {
  int copper = 2;  // 0: no layer table
  int footprints = 0;
  std::string outline;
  std::string extra;  // more top-level items
};

// Writes the items in a fixed order: layer table, setup, footprints R1 to Rn, outline, extra.
// There is no net table, so a board's nets are only those named on its pads and tracks. Footprints
// passed in through extra must not reuse the numbers 1 to n.
std::string board_text(const BoardSpec& b) {
  std::string t = "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n"
                  "\t(general\n\t\t(thickness 1.6)\n\t\t(legacy_teardrops no)\n\t)\n\t(paper \"A4\")\n";
  if (b.copper > 0) t += layer_table(b.copper);
  t += "\t(setup\n\t\t(pad_to_mask_clearance 0)\n\t)\n";
  for (int i = 1; i <= b.footprints; ++i) t += footprint(i);
  return t + b.outline + b.extra + ")\n";
}

// Puts a carriage return before every line feed. The input must have plain line feeds, since an
// existing pair would come out with two carriage returns.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
// The result must carry a text, as it is dereferenced unchecked.
json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

class ManufacturingChecks : public ::testing::Test {
 protected:
  void SetUp() override { tools_.context().options.kicad_cli = standin(); }
  // Writes the text and returns the path to pass as the "board" argument. With the default name
  // each call replaces the previous board of the same test, so a path obtained earlier then leads
  // to the new text.
  std::string board(const std::string& text, const std::string& name = "main.kicad_pcb") {
    write_file(t / name, text);
    return (t / name).string();
  }
  // The stem must be that of the board, "main" by default, for the file to stand as its project.
  // The value is JSON and not a double, so that a test can also store an unusable one such as the
  // string "0.1".
  void project(const std::string& stem, const json& min_track_width) {
    write_file(t / (stem + ".kicad_pro"),
               json{{"board", {{"design_settings", {{"rules", {{"min_track_width", min_track_width}}}}}}}}.dump(2));
  }

  TempFolder t;
  TempFolder tmp;
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  tolvane::test::ToolCall tools_{{"manufacturing"}};
};

// ---- estimate_cost ----

TEST_F(ManufacturingChecks, CostFiguresFollowThePriceModel) {
  struct Case {
    const char* what;
    BoardSpec board;
    json args;
    std::vector<std::string> figures;  // pcb, smt, components, total, per board
    // Left empty where the case does not check the note.
    std::string third_note;
  };
  // The figures can be checked by hand. With 20 footprints and 5 boards there are 100 parts:
  // assembly fits 8.00 + 100 x 0.003 = 8.30 and components 100 x 0.05 = 5.00, so the total is 2.00
  // + 8.30 + 5.00 = 15.30, or 3.06 for each of 5 boards. Ten boards double the parts but not the
  // 8.00. Per-board prices are rounded to cents: 10.60 / 6 gives 1.77. A quantity of 3.0 or -2 is
  // quoted as the default 5.
  const std::vector<Case> cases = {
      {"two layers, 20 footprints", {2, 20}, {}, {"$2.00", "$8.30", "$5.00", "$15.30", "$3.06"},
       "Based on 5 quantity from JLCPCB"},
      {"ten boards", {2, 20}, {{"quantity", 10}}, {"$4.00", "$8.60", "$10.00", "$22.60", "$2.26"},
       "Based on 10 quantity from JLCPCB"},
      {"no footprints pay no set-up fee", {2, 0}, {}, {"$2.00", "$0.00", "$0.00", "$2.00", "$0.40"}, ""},
      {"pcbway four layers", {4, 0}, {{"fab_house", "pcbway"}}, {"$12.00", "$0.00", "$0.00", "$12.00", "$2.40"},
       "Based on 5 quantity from PCBWAY"},
      {"pcbway assembly", {2, 10}, {{"fab_house", "pcbway"}, {"quantity", 6}},
       {"$5.50", "$0.30", "$4.80", "$10.60", "$1.77"}, ""},
      {"oshpark", {2, 20}, {{"fab_house", "oshpark"}}, {"$20.00", "$0.00", "$0.00", "$20.00", "$4.00"},
       "Based on 5 quantity from OSHPARK"},
      {"generic", {2, 20}, {{"fab_house", "generic"}, {"quantity", 7}},
       {"$24.00", "$0.00", "$0.00", "$24.00", "$3.43"}, ""},
      {"upper-case JLCPCB is another fab house", {2, 20}, {{"fab_house", "JLCPCB"}},
       {"$20.00", "$0.00", "$0.00", "$20.00", "$4.00"}, "Based on 5 quantity from JLCPCB"},
      {"three layers quoted on the fallback row", {2, 0}, {{"layers", 3}},
       {"$30.00", "$0.00", "$0.00", "$30.00", "$6.00"}, ""},
      {"six layers", {6, 0}, {{"quantity", 6}}, {"$18.00", "$0.00", "$0.00", "$18.00", "$3.00"}, ""},
      {"3.0 is not a whole count", {2, 20}, {{"quantity", 3.0}}, {"$2.00", "$8.30", "$5.00", "$15.30", "$3.06"},
       "Based on 5 quantity from JLCPCB"},
      {"a negative count is not one either", {2, 0}, {{"quantity", -2}},
       {"$2.00", "$0.00", "$0.00", "$2.00", "$0.40"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    // Cases without arguments hold a null JSON value, which becomes an object on this first
    // assignment. The boards have no outline, so the prices here are given without a measured
    // size.
    args["board"] = board(board_text(c.board));
    json got = tools_.ok("estimate_cost", args);
    const json& cost = got["cost_estimate"];
    EXPECT_EQ((std::vector<std::string>{cost["pcb_fabrication"], cost["smt_assembly"], cost["components_estimate"],
                                        cost["total_estimate"], cost["per_board"]}),
              c.figures)
        << got;
    if (!c.third_note.empty()) {
      EXPECT_EQ(got["notes"][2], c.third_note);
    }
  }
}

// Pins the complete default answer first, then the warnings. "board_copper_layers" is what the
// file declares and "copper_layers" is what was priced; the two differ only when the caller passes
// "layers" and it disagrees with the file.
TEST_F(ManufacturingChecks, CostDefaultsWarningsAndNotes) {
  json got = tools_.ok("estimate_cost", {{"board", board(board_text({2, 3, rectangle_outline(0, 0, 40, 25)}))}});
  EXPECT_EQ(got["fab_house"], "jlcpcb");
  EXPECT_EQ(got["quantity"], 5);
  EXPECT_EQ(got["board"], (json{{"board_copper_layers", 2}, {"component_count", 3}, {"copper_layers", 2},
                                {"height_mm", 25.0}, {"width_mm", 40.0}}));
  EXPECT_EQ(got["warnings"], json::array());
  EXPECT_EQ(got["notes"],
            (json{"Estimates are approximate \u2014 actual cost depends on board size, finish, and specific components",
                  "Component costs are rough averages \u2014 use export_bom with supply chain data for accurate "
                  "pricing",
                  "Based on 5 quantity from JLCPCB"}));
  EXPECT_EQ(got["disclaimer"],
            "BETA: Cost estimates are indicative only. Always confirm with the fab house's online quoting tool.");

  // The file declares 2 layers and the caller asks for 3, so the quote follows the caller and says
  // so. Passing 2, equal to the file, must leave the warnings empty.
  got = tools_.ok("estimate_cost", {{"board", board(board_text({2, 0}))}, {"layers", 3}});
  EXPECT_EQ(got["board"]["copper_layers"], 3);
  EXPECT_EQ(got["warnings"], json({"quoted at 3 copper layers, but the board file declares 2; this estimate does not "
                                   "describe the board as saved"}));
  EXPECT_EQ(tools_.ok("estimate_cost", {{"board", board(board_text({2, 0}))}, {"layers", 2}})["warnings"], json::array());

  const std::string no_copper =
      "the board file declares no copper layers (no `(layers \u2026)` table was read); the layer count could not be "
      "taken from the board";
  // Without a layer table the count is 0, and the price is the 30.00 that a three-layer quote also
  // gets from the fallback row.
  got = tools_.ok("estimate_cost", {{"board", board(board_text({0, 1}))}});
  EXPECT_EQ(got["board"]["board_copper_layers"], 0);
  EXPECT_EQ(got["warnings"], json({no_copper}));
  EXPECT_EQ(got["cost_estimate"]["pcb_fabrication"], "$30.00");
  // An explicit count restores the two-layer price of 2.00, but both warnings remain. They are
  // compared as an array, so the mismatch has to come before the missing table.
  got = tools_.ok("estimate_cost", {{"board", board(board_text({0, 0}))}, {"layers", 2}});
  EXPECT_EQ(got["warnings"], json::array({"quoted at 2 copper layers, but the board file declares 0; this estimate "
                                          "does not describe the board as saved",
                                          no_copper}));
  EXPECT_EQ(got["cost_estimate"]["pcb_fabrication"], "$2.00");
}

TEST_F(ManufacturingChecks, CostMeasuresTheParsedOutline) {
  struct Case {
    const char* what;
    std::string text;
    double width, height;
  };
  // The outline starts away from the origin, so the size must be the difference of the extremes
  // and not the largest coordinate: x runs from 100.5 to 151.3, giving 50.8, and y from 50.25 to
  // 80.73, giving 30.48.
  const std::string multi_line = board_text({2, 1, rectangle_outline(100.5, 50.25, 50.8, 30.48)});
  const std::string rect = board_text(
      {2, 0,
       "\t(gr_rect\n\t\t(start 10 10)\n\t\t(end 60 45)\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)"
       "\n\t\t(fill no)\n\t\t(layer \"Edge.Cuts\")\n\t\t(uuid \"0e000000-0000-4000-8000-0000000000aa\")\n\t)\n"});
  // An 80 mm line on the silkscreen. A measurement that took in lines of other layers would report
  // a width of 80 instead of 0.
  const std::string silk_only = board_text(
      {2, 0, "\t(gr_line\n\t\t(start 0 0)\n\t\t(end 80 0)\n\t\t(layer \"F.SilkS\")\n\t)\n"});
  const std::vector<Case> cases = {
      {"KiCad 9 lines over several text lines", multi_line, 50.8, 30.48},
      {"the same board with CRLF line ends", crlf(multi_line), 50.8, 30.48},
      {"a rectangle", rect, 50, 35},
      {"no Edge.Cuts item", silk_only, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json got = tools_.ok("estimate_cost", {{"board", board(c.text)}});
    // Compared without a tolerance, so the tool's figure must equal the decimal literal itself; a
    // raw difference of coordinates with a binary remainder would fail.
    EXPECT_EQ(got["board"]["width_mm"], c.width) << got["board"];
    EXPECT_EQ(got["board"]["height_mm"], c.height) << got["board"];
  }
}

// Separates three kinds of input: a quantity of 0 is quoted as given, a quantity of the wrong type
// is an invalid argument, and a board that cannot be read is a handler error. The failing calls go
// through call() and parse(), because their answer is an error object.
TEST_F(ManufacturingChecks, CostRefusesNoBoardsAndBadFiles) {
  const std::string path = board(board_text({2, 20}));
  // No boards is a quote too: every amount as the price model gives it, and
  // no per-board price.
  json none = tools_.ok("estimate_cost", {{"board", path}, {"quantity", 0}});
  EXPECT_EQ(none["quantity"], 0);
  // Zero boards mean zero parts, so components cost nothing, but the 20 footprints still bring the
  // fixed 8.00 for assembly: 2.00 + 8.00 = 10.00. Dividing by the quantity is not possible, hence
  // the text "n/a".
  EXPECT_EQ(none["cost_estimate"], (json{{"pcb_fabrication", "$2.00"}, {"smt_assembly", "$8.00"},
                                         {"components_estimate", "$0.00"}, {"total_estimate", "$10.00"},
                                         {"per_board", "n/a"}}));
  EXPECT_EQ(none["notes"][2], "Based on 0 quantity from JLCPCB");
  EXPECT_EQ(parse(tools_.call("estimate_cost", {{"board", path}, {"quantity", "5"}}))["error"]["kind"], "invalid_argument");

  json missing = parse(tools_.call("estimate_cost", {{"board", (t / "none.kicad_pcb").string()}}));
  EXPECT_EQ(missing["error"]["kind"], "handler_error");
  // The outer bracket is left open, so the file exists but cannot be parsed. It replaces the board
  // that path pointed to, which is no longer needed here.
  json broken = parse(tools_.call("estimate_cost", {{"board", board("(kicad_pcb (version 1)")}}));
  EXPECT_EQ(broken["error"]["kind"], "handler_error") << broken;
}

// ---- validate_for_manufacturing ----

// A report in the shape kicad-cli writes it.
json drc_entry(const std::string& type, const std::string& description, const char* severity) {
  json e{{"type", type}, {"description", description}, {"items", json::array()}};
  // A null severity leaves the key out altogether, which is how a test makes an entry that does
  // not state one.
  if (severity) e["severity"] = severity;
  return e;
}

// An empty list and a missing one mean different things to the tool: an empty array says nothing
// was found, while std::nullopt leaves the key out, as if that check had not been reported. The
// defaults give the first.
json drc_report(json violations, std::optional<json> unconnected = json::array(),
                std::optional<json> parity = json::array()) {
  json r{{"$schema", "https://schemas.kicad.org/drc.v1.json"},
         {"coordinate_units", "mm"},
         {"kicad_version", "9.0.3"},
         {"source", "main.kicad_pcb"},
         {"violations", std::move(violations)}};
  if (unconnected) r["unconnected_items"] = *unconnected;
  if (parity) r["schematic_parity"] = *parity;
  return r;
}

// A track 1 mm long on net N1. It is what gives the ready board its one track and also its one
// net, since the footprints made by board_text have pads without a net.
const std::string kTrack =
    "\t(segment\n\t\t(start 11 20)\n\t\t(end 12 20)\n\t\t(width 0.2)\n\t\t(layer \"F.Cu\")\n\t\t(net \"N1\")\n\t\t"
    "(uuid \"0c000000-0000-4000-8000-000000000001\")\n\t)\n";

// Adds a board whose own facts raise no issue: it has an outline, a footprint and a track.
// Whatever a test then finds on it comes from the DRC report, the project file or the text that
// was added.
class ManufacturingValidation : public ManufacturingChecks {
 protected:
  // Runs the tool with kicad-cli answering `report` (none: the default fixture).
  json validate(const std::string& text, json extra_args = json::object(), std::optional<json> report = std::nullopt,
                json scenario = json::object()) {
    // The report goes to the temporary folder, and its path must be in the scenario before
    // Scenario is built from it. Without a report, the scenario passes on as the caller gave it.
    if (report) {
      write_file(tmp / "report.json", report->dump(2));
      scenario["report"] = (tmp / "report.json").string();
    }
    // Kept in a named variable so that it lasts until the tool has returned; a temporary would be
    // gone before kicad-cli is started.
    Scenario sc(scenario);
    extra_args["board"] = board(text);
    return tools_.ok("validate_for_manufacturing", extra_args);
  }
  const std::string ready_board_ = board_text({2, 1, rectangle_outline(0, 0, 40, 30), kTrack});
};

// The project's 0.2 mm is above the fab house's floor of 0.127 mm and the one DRC entry is a
// warning. It counts under design_rule_violations but not under errors or issues, so the verdict
// stays READY. The whole answer is compared, so a new key in it fails the test.
TEST_F(ManufacturingValidation, OnlyWarningsAndBothListsGiveReady) {
  project("main", 0.2);
  json got = validate(ready_board_, {},
                      drc_report({drc_entry("silk_over_copper", "Silkscreen clipped by solder mask", "warning")}));
  EXPECT_EQ(got, (json{{"board_info", {{"copper_layers", 2}, {"footprint_count", 1}, {"net_count", 1},
                                        {"track_count", 1}}},
                       {"drc", {{"design_rule_violations", 1}, {"errors", 0}, {"schematic_parity", 0},
                                {"unconnected_items", 0}}},
                       {"fab_house", "jlcpcb"},
                       {"issues", json::array()},
                       {"summary", "READY: 0 issues found. 1 footprints, 2 copper layers."},
                       {"verdict", "READY"}}));
}

// The board is the same in each block; only what kicad-cli says or fails to say changes. The rule
// under test is that missing evidence counts against the board just as a reported error does.
TEST_F(ManufacturingValidation, DrcEvidenceDecidesTheVerdict) {
  const std::string unchecked =
      "Readiness cannot be established without it; check the kicad-cli version";
  {
    SCOPED_TRACE("an entry without severity is an error, in report order over the three lists");
    json got = validate(ready_board_, {},
                        drc_report({drc_entry("clearance", "Clearance violation", nullptr),
                                    drc_entry("silk", "Silk", "warning")},
                                   json{drc_entry("unconnected_items", "Missing connection between items", "error")},
                                   json{drc_entry("footprint_symbol_mismatch", "Footprint R1 differs", "error")}));
    EXPECT_EQ(got["verdict"], "NOT READY");
    // The violations list holds two entries, of which one is a warning. The error count takes one
    // from each of the three lists: 1 + 1 + 1 = 3, which is also the number of issues.
    EXPECT_EQ(got["drc"], (json{{"design_rule_violations", 2}, {"errors", 3}, {"schematic_parity", 1},
                                {"unconnected_items", 1}}));
    const std::string fix =
        "Fix in the PCB editor, or waive the rule deliberately; run_drc lists every violation with its location";
    EXPECT_EQ(got["issues"],
              (json{{{"fix", fix}, {"issue", "DRC [clearance]: Clearance violation"}, {"severity", "error"}},
                    {{"fix", fix}, {"issue", "DRC [unconnected_items]: Missing connection between items"},
                     {"severity", "error"}},
                    {{"fix", fix}, {"issue", "DRC [footprint_symbol_mismatch]: Footprint R1 differs"},
                     {"severity", "error"}}}));
    EXPECT_EQ(got["summary"], "NOT READY: 3 issues found. 1 footprints, 2 copper layers.");
  }
  {
    SCOPED_TRACE("a report without unconnected_items or schematic_parity");
    json got = validate(ready_board_, {}, drc_report(json::array(), std::nullopt, std::nullopt));
    EXPECT_EQ(got["verdict"], "NOT READY");
    // A list that was not reported is null and not 0, and each one adds an error, so a report with
    // no violations at all still ends in NOT READY.
    EXPECT_EQ(got["drc"]["unconnected_items"], nullptr);
    EXPECT_EQ(got["drc"]["schematic_parity"], nullptr);
    EXPECT_EQ(got["issues"], (json{{{"fix", unchecked}, {"issue", "kicad-cli did not report DRC 'unconnected_items'"},
                                    {"severity", "error"}},
                                   {{"fix", unchecked}, {"issue", "kicad-cli did not report DRC 'schematic_parity'"},
                                    {"severity", "error"}}}));
  }
  {
    SCOPED_TRACE("an empty parity list written because the schematic could not be read");
    // The report is the same as one from a board with no parity faults; only the line on stderr
    // tells them apart. It turns the parity count into null, while the unconnected items keep
    // their checked 0. The issue quotes that line without its line feed.
    json got = validate(ready_board_, {}, drc_report(json::array()),
                        {{"stderr", "Failed to fetch schematic netlist for parity tests\n"}});
    EXPECT_EQ(got["drc"]["schematic_parity"], nullptr);
    EXPECT_EQ(got["drc"]["unconnected_items"], 0);
    ASSERT_EQ(got["issues"].size(), 1u) << got;
    const std::string path = (t / "main.kicad_pcb").string();
    EXPECT_EQ(got["issues"][0]["issue"],
              "DRC schematic parity was not checked: kicad-cli reported \"Failed to fetch schematic netlist for parity "
              "tests\" for " + path + ": the parity test reads the project's root schematic " +
                  (t / "main.kicad_sch").string() +
                  " (which does not exist), so the empty parity result it wrote is not a checked zero");
    EXPECT_EQ(got["issues"][0]["fix"],
              "Readiness cannot be established without it; save the project's schematic beside the board (same file "
              "stem) so kicad-cli can compare them, then re-run");
  }
  {
    SCOPED_TRACE("kicad-cli missing");
    tools_.context().options.kicad_cli = (t / "no-kicad-cli").string();
    json got = validate(ready_board_);
    EXPECT_EQ(got["verdict"], "NOT READY");
    EXPECT_EQ(got["drc"], nullptr);
    // The facts read from the board file are still reported when DRC cannot start.
    EXPECT_EQ(got["board_info"]["footprint_count"], 1);
    ASSERT_EQ(got["issues"].size(), 1u) << got;
    EXPECT_TRUE(got["issues"][0]["issue"].get<std::string>().starts_with("DRC could not run: Failed to spawn kicad-cli"))
        << got["issues"][0];
    EXPECT_EQ(got["issues"][0]["fix"],
              "Without DRC this tool cannot tell a clean board from a broken one; fix the kicad-cli path and re-run");
  }
  {
    SCOPED_TRACE("kicad-cli failing, with every cause in the issue");
    tools_.context().options.kicad_cli = standin();
    json got = validate(ready_board_, {}, std::nullopt, {{"exit_code", 3}, {"stderr", "Failed to load board"},
                                                         {"output", "missing"}});
    EXPECT_EQ(got["drc"], nullptr);
    const std::string text = got["issues"][0]["issue"];
    // Only the beginning and the stderr text are pinned, so the message may carry further causes
    // between or after them.
    EXPECT_TRUE(text.starts_with("DRC could not run: kicad-cli exited with 3:")) << text;
    EXPECT_NE(text.find("Failed to load board"), std::string::npos) << text;
  }
}

// Covers the issues that come from the board text alone, whatever the DRC report says. Each board
// has a single defect, apart from the last case, which sits just under the limit.
TEST_F(ManufacturingValidation, BoardFactsRecordTheirIssues) {
  const std::string outline = rectangle_outline(0, 0, 40, 30);
  // These footprints enter through extra with the footprint count left at 0, because board_text
  // makes its own without nets. Four nets is the smallest number flagged when nothing is routed;
  // three_nets below tests the other side of that limit.
  std::string four_nets;
  for (int i = 1; i <= 4; ++i) four_nets += footprint(i, "N" + std::to_string(i));
  std::string three_nets;
  for (int i = 1; i <= 3; ++i) three_nets += footprint(i, "N" + std::to_string(i));
  const std::string silk = "\t(gr_line\n\t\t(start 0 0)\n\t\t(end 80 0)\n\t\t(layer \"F.SilkS\")\n\t)\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> issues;
  };
  const std::vector<Case> cases = {
      {"a layer table naming Edge.Cuts but no outline item", board_text({2, 1, silk, kTrack}),
       {"No board outline found on Edge.Cuts layer"}},
      {"no footprints", board_text({2, 0, outline, kTrack}), {"No footprints found on the board"}},
      {"four named nets and no copper", board_text({2, 0, outline, four_nets}),
       {"4 nets defined but no traces routed"}},
      {"three nets are never flagged", board_text({2, 0, outline, three_nets}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json got = validate(c.text);
    std::vector<std::string> issues;
    // These runs use the default report, so its entries, which start with "DRC [", are left out.
    // Other DRC messages, such as "DRC could not run", do not start that way and would still fail
    // the comparison.
    for (const auto& i : got["issues"])
      if (!i["issue"].get<std::string>().starts_with("DRC [")) issues.push_back(i["issue"]);
    EXPECT_EQ(issues, c.issues) << got;
  }
  json got = validate(board_text({2, 0, outline, four_nets}));
  EXPECT_EQ(got["board_info"], (json{{"copper_layers", 2}, {"footprint_count", 4}, {"net_count", 4},
                                     {"track_count", 0}}));
  // Index 0 also fixes the order: the board's own issue comes before any taken from the DRC
  // report.
  EXPECT_EQ(got["issues"][0]["fix"], "Route traces using route_trace before manufacturing");
}

// The floor depends on the fab house's name exactly as written, and a width equal to it passes:
// 0.127 is accepted for "jlcpcb" but is too small for "JLCPCB", which gets 0.150. With no project
// file, or with a string in place of the number, no width is known and no issue is raised. A
// trace_min of 0.09 in the board text wins over the project's 0.2.
TEST_F(ManufacturingValidation, TraceWidthFloorComesFromTheProject) {
  struct Case {
    const char* what;
    std::string fab_house;
    std::optional<json> project_min;  // none: no project file
    std::string extra;                // board text entries
    std::string issue;                // empty: none
  };
  const std::vector<Case> cases = {
      {"0.1 mm at jlcpcb", "jlcpcb", 0.1, "", "Trace width 0.100mm is below jlcpcb's minimum (0.127mm)"},
      {"exactly the minimum", "jlcpcb", 0.127, "", ""},
      {"no project file", "jlcpcb", std::nullopt, "", ""},
      {"a project without a usable value", "jlcpcb", "0.1", "", ""},
      {"pcbway allows 0.1", "pcbway", 0.1, "", ""},
      {"oshpark", "oshpark", 0.15, "", "Trace width 0.150mm is below oshpark's minimum (0.152mm)"},
      {"upper-case JLCPCB takes the generic floor", "JLCPCB", 0.127, "",
       "Trace width 0.127mm is below JLCPCB's minimum (0.150mm)"},
      {"KiCad 5's trace_min before the project", "jlcpcb", 0.2, "\t(setup_v5\n\t\t(trace_min 0.09)\n\t)\n",
       "Trace width 0.090mm is below jlcpcb's minimum (0.127mm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one folder, so the project file of the case before would otherwise supply a
    // width to a case that should have none. Removing a file that does not exist is not an error.
    fs::remove(t / "main.kicad_pro");
    if (c.project_min) project("main", *c.project_min);
    json got = validate(board_text({2, 1, rectangle_outline(0, 0, 40, 30), kTrack + c.extra}),
                        {{"fab_house", c.fab_house}}, drc_report(json::array()));
    EXPECT_EQ(got["fab_house"], c.fab_house);
    if (c.issue.empty()) {
      EXPECT_EQ(got["issues"], json::array()) << got;
      EXPECT_EQ(got["verdict"], "READY");
    } else {
      ASSERT_EQ(got["issues"].size(), 1u) << got;
      EXPECT_EQ(got["issues"][0]["issue"], c.issue);
      // Takes the floor out of the expected issue so that it is not written twice. From a text
      // ending in "(0.127mm)" it starts one past the last opening bracket, and the 2 in the length
      // drops both brackets, leaving "0.127mm". The issue must end with the closing bracket.
      const std::string minimum = c.issue.substr(c.issue.rfind('(') + 1, c.issue.size() - c.issue.rfind('(') - 2);
      EXPECT_EQ(got["issues"][0]["fix"], "Increase minimum trace width to " + minimum + " in design rules");
    }
  }
}

// The first matching entry decides, so 0.1 is returned although 0.3 follows. The name must be
// followed by a blank; a tab does not count, but further blanks around the number are accepted. An
// entry that is absent, is not a number or lacks its closing bracket gives no value instead of 0.
TEST(ManufacturingTextNumber, FirstEntryWithOneBlank) {
  using routing::board_text_number;
  EXPECT_EQ(board_text_number("(setup (min_trace_width 0.1) (min_trace_width 0.3))", "min_trace_width"), 0.1);
  EXPECT_EQ(board_text_number("(min_trace_width  0.25 )", "min_trace_width"), 0.25);
  EXPECT_EQ(board_text_number("(min_trace_width wide)", "min_trace_width"), std::nullopt);
  EXPECT_EQ(board_text_number("(min_trace_width\t0.1)", "min_trace_width"), std::nullopt);
  EXPECT_EQ(board_text_number("(min_trace_width 0.1", "min_trace_width"), std::nullopt);
  EXPECT_EQ(board_text_number("(kicad_pcb)", "min_trace_width"), std::nullopt);
}

}  // namespace fab_checks_test
