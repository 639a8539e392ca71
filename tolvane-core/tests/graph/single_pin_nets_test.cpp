// Single-pin nets: the confirmation of a sheet's scanned rows against KiCad's
// netlist (by pin, by name under the sheet's paths, by last segment), and
// find_single_pin_nets over the kicad-cli stand-in, with and without a project
// owning the sheet.
#include <gtest/gtest.h>

#include "../support/cli_support.hpp"
#include "../support/test_support.hpp"
#include "../support/sch_sheet_support.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_core/graph/single_pin.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_sexp/netlist.hpp"

using namespace tolvane;
using namespace tolvane::core;
using cli_test::Scenario;
using cli_test::TempFolder;
using cli_test::write_file;
namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;

namespace spn_test {

// Test:P has one pin "A" at its origin, so a part placed at (x, y) has its
// pin there.
std::string pin_part(const char* reference, double x, double y) {
  // The origin pin lands on (x, y) itself, so a label or a wire end at the same coordinates
  // touches it: P1 at (30, 10) meets the end of a wire drawn from (10, 10) to (30, 10).
  return sch::placed("Test:P", reference, "x", {.x = x, .y = y});
}

// The reference is optional in SheetScanPin. Setting it here marks the pin as belonging to a part;
// the case with a sheet pin passes nullopt instead.
SheetScanPin component_pin(const char* reference, const char* pin, const char* name, double x, double y) {
  return SheetScanPin{reference, pin, name, x, y};
}

// Reads the netlist text, then assembles the graph that confirm_single_pin_nets searches. The
// checks are EXPECT because gtest's ASSERT macros need a void function. The streamed error text is
// evaluated only when a check fails, so error() is not touched on success.
std::shared_ptr<DesignGraph> graph_from(std::string_view netlist) {
  auto read = sexp::read_kicad_netlist(netlist);
  EXPECT_TRUE(read) << read.error().describe();
  auto graph = assemble_design_graph("/p/board.kicad_sch", std::string(64, 'a'), {}, std::move(*read), 0);
  EXPECT_TRUE(graph) << graph.error().describe();
  return *graph;
}

// Parts on the root, on two instances of sub-sheets, and a reference two
// parts share (R9), which the graph keeps out of its pin index.
constexpr const char* kConfirmNetlist = R"((export (version "E")
	(design (source "board.kicad_sch") (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "R1") (value "10k") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U1") (value "MCU") (sheetpath (names "/Sub1/") (tstamps "/s1/")))
		(comp (ref "U2") (value "MCU") (sheetpath (names "/Sub2/") (tstamps "/s2/")))
		(comp (ref "R9") (value "1k") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R9") (value "1k") (sheetpath (names "/") (tstamps "/"))))
	(nets
		(net (code "1") (name "/X1") (node (ref "R1") (pin "2") (pintype "passive")))
		(net (code "2") (name "/LBL1") (node (ref "U1") (pin "1") (pintype "input")) (node (ref "U2") (pin "1") (pintype "input")))
		(net (code "3") (name "/TWO") (node (ref "R1") (pin "1") (pintype "passive")) (node (ref "U1") (pin "2") (pintype "input")))
		(net (code "4") (name "/A{slash}B") (node (ref "U1") (pin "3") (pintype "input")))
		(net (code "5") (name "/C{slash}D") (node (ref "U1") (pin "4") (pintype "input")))
		(net (code "6") (name "C{slash}D") (node (ref "U2") (pin "4") (pintype "input")) (node (ref "U2") (pin "5") (pintype "input")))
		(net (code "7") (name "/E{slash}F") (node (ref "U1") (pin "6") (pintype "input")))
		(net (code "8") (name "E{slash}F") (node (ref "U2") (pin "6") (pintype "input")))
		(net (code "9") (name "/Sub1/EN") (node (ref "U1") (pin "7") (pinfunction "EN") (pintype "input")))
		(net (code "10") (name "/Sub1/RDY") (node (ref "U1") (pin "8") (pintype "output")))
		(net (code "11") (name "/Sub2/RDY") (node (ref "U2") (pin "8") (pintype "output")))
		(net (code "12") (name "/SPARE") (node (ref "U1") (pin "9") (pinfunction "spare") (pintype "bidirectional")))
		(net (code "13") (name "/KEPT") (node (ref "U1") (pin "10") (pinfunction "KEPT") (pintype "input")))
		(net (code "14") (name "/NC") (node (ref "U1") (pin "11") (pintype "passive+no_connect")))
		(net (code "15") (name "/AMB") (node (ref "R9") (pin "1") (pintype "passive")))))
)";

// Builds a row as the sheet scan would hand it over, before any netlist is consulted:
// cross_sheet_unverified is true and kicad_net is unset. A row that finds no netlist net must come
// back equal to this.
SinglePinCandidate label_row(const std::string& net, std::optional<SheetScanPin> pin = std::nullopt) {
  // Taken from pin before pin is moved into the row: 1 when the label touches a pin, 0 when it
  // stands alone.
  const std::size_t count = pin ? 1 : 0;
  return SinglePinCandidate{.net = net,
                            .sheet_net = std::nullopt,
                            .kind = sexp::LabelKind::global,
                            .x = 1,
                            .y = 2,
                            .label_kinds = {"GlobalLabel"},
                            .cross_sheet_unverified = true,
                            .pin_count = count,
                            .label_count = 1,
                            .pin = std::move(pin)};
}

// Turns a scanned row into the one expected after confirmation. The row is taken by value, so the
// caller's copy stays as scanned. For LBL1 on R1 pin 2, kicad_net becomes "/X1" and pin_count 1,
// while net remains "LBL1".
SinglePinCandidate tied(SinglePinCandidate row, const std::string& kicad_net, std::size_t pin_count) {
  row.kicad_net = kicad_net;
  row.pin_count = pin_count;
  row.cross_sheet_unverified = false;
  return row;
}

}  // namespace spn_test

using namespace spn_test;

// ---- confirmation against the netlist ----

TEST(ConfirmSinglePinNets, TiesRowsToNetlistNetsByPinNameAndSegment) {
  // One graph serves all cases. Each case passes a single row, so a dropped row or a spare label
  // can only come from that row.
  auto graph = graph_from(kConfirmNetlist);
  struct Case {
    const char* name;
    // Paths of the sheet's instances in the tstamps form of the netlist, not the names form.
    // Nullopt stands for unknown paths, which is different from a list holding just the root.
    std::optional<std::vector<std::string>> sheet_paths;
    SinglePinCandidate row;
    std::optional<SinglePinCandidate> kept;  // nullopt: dropped
    // Empty by default, so a case that leaves it out also asserts that no spare label is reported.
    std::vector<std::string> spare = {};
  };
  // The netlist holds no coordinates, so reference and pin number pick the net: R1 pin 2 is alone
  // on /X1, while R1 pin 1 shares /TWO with U1 pin 2.
  const SheetScanPin r1_pin2 = component_pin("R1", "2", "~", 5, 5);
  const SheetScanPin r1_pin1 = component_pin("R1", "1", "~", 5, 5);
  // R9 names two parts, so its pin cannot be looked up. The row can still be tied to /AMB through
  // the label's text.
  const SheetScanPin r9_pin1 = component_pin("R9", "1", "~", 5, 5);
  // A row whose labels' text KiCad names otherwise is looked up by KiCad's name.
  SinglePinCandidate renamed = label_row("/Sub1/EN");
  // No net in the netlist is called ENABLE, so a lookup by this text would leave the row
  // unconfirmed. The expected tie to /Sub1/EN shows that net is used.
  renamed.sheet_net = "ENABLE";
  // A path selects a names prefix through the parts placed on it. "/" gives "/", and "/s2/" gives
  // "/Sub2/" through U2, which is how RDY becomes /Sub2/RDY in one case below.
  const std::vector<std::string> root{"/"};
  // The pin's net outranks the label's text: X1 on R1 pin 1 is dropped because /TWO has two pins,
  // although /X1 has one. By name, the prefixed and the bare form compete: C/D finds "/C{slash}D"
  // with one pin and "C{slash}D" with two, so the larger wins and the row goes. For E/F both have
  // one pin and the later, bare form is taken. RDY on the root matches neither form and two nets
  // by last segment, so it stays unverified; without paths, /Sub1/RDY and /Sub2/RDY tie and the
  // later wins.
  const std::vector<Case> cases = {
      {"the pin's own net, whatever the label says", root, label_row("LBL1", r1_pin2),
       tied(label_row("LBL1", r1_pin2), "/X1", 1)},
      {"the pin's net has two pins", root, label_row("X1", r1_pin1), std::nullopt},
      {"a label with a slash under the root's path", root, label_row("A/B"), tied(label_row("A/B"), "/A{slash}B", 1)},
      {"of two named nets the one with more pins", root, label_row("C/D"), std::nullopt},
      {"on equal pins the later candidate", root, label_row("E/F"), tied(label_row("E/F"), "E{slash}F", 1)},
      {"one net ends with the text", root, label_row("EN"), tied(label_row("EN"), "/Sub1/EN", 1)},
      {"two nets end with the text: as scanned", root, label_row("RDY"), label_row("RDY")},
      {"the sheet's own path names it", std::vector<std::string>{"/s2/"}, label_row("RDY"),
       tied(label_row("RDY"), "/Sub2/RDY", 1)},
      {"a pin named like the label is spare", root, label_row("SPARE"), std::nullopt, {"SPARE"}},
      {"an input pin named like the label is not", root, label_row("KEPT"), tied(label_row("KEPT"), "/KEPT", 1)},
      {"a no-connect pin", root, label_row("NC"), std::nullopt},
      {"an ambiguous reference goes by name", root, label_row("AMB", r9_pin1),
       tied(label_row("AMB", r9_pin1), "/AMB", 1)},
      {"a vector bus", root, label_row("D[0..7]"), std::nullopt},
      {"a bus group", root, label_row("{SDA SCL}"), std::nullopt},
      {"no netlist net at all", root, label_row("NOWHERE"), label_row("NOWHERE")},
      {"no sheet paths: every part's path is a prefix", std::nullopt, label_row("RDY"),
       tied(label_row("RDY"), "/Sub2/RDY", 1)},
      {"KiCad's name of the labels' net", root, renamed, tied(renamed, "/Sub1/EN", 1)},
      {"a sheet pin is no part's pin: by name", root, label_row("A/B", SheetScanPin{std::nullopt, "", "", 5, 5}),
       tied(label_row("A/B", SheetScanPin{std::nullopt, "", "", 5, 5}), "/A{slash}B", 1)},
  };
  for (const Case& c : cases) {
    ConfirmedSinglePinNets out = confirm_single_pin_nets(*graph, c.sheet_paths, {c.row});
    if (c.kept) {
      // ASSERT guards the rows[0] access below. It ends the whole test, so cases after a wrong row
      // count are not run.
      ASSERT_EQ(out.rows.size(), 1u) << c.name;
      EXPECT_EQ(out.rows[0], *c.kept) << c.name << ": " << out.rows[0].net;
    } else {
      EXPECT_TRUE(out.rows.empty()) << c.name << ": " << (out.rows.empty() ? "" : out.rows[0].net);
    }
    // Checked for kept and dropped rows alike: the no-connect pin and the buses are dropped
    // without being listed as spare, unlike SPARE.
    EXPECT_EQ(out.spare_pin_labels, c.spare) << c.name;
  }

  // Several rows keep their order, and spare labels come in row order.
  ConfirmedSinglePinNets out = confirm_single_pin_nets(
      *graph, root, {label_row("SPARE"), label_row("NOWHERE"), label_row("X1", r1_pin1), label_row("A/B")});
  // Of the four rows, SPARE moves to the spare labels and X1 falls away because R1 pin 1 sits on
  // the two-pin net /TWO. NOWHERE and A/B remain, in that order.
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(out.rows[0].net, "NOWHERE");
  EXPECT_EQ(out.rows[1].kicad_net, "/A{slash}B");
  EXPECT_EQ(out.spare_pin_labels, std::vector<std::string>{"SPARE"});
}

// Both names are reduced to upper-case letters and digits and then compared whole, so I2C_SDA and
// i2c-sda both become I2CSDA and match. The pin's type can veto a match: an input still needs
// something to drive it, so its row has to stay in the report.
TEST(PinNamedAfterNet, LettersAndDigitsUpperCasedAndNeverAnInput) {
  // Reference and pin number are fixed; just the function and the type vary between the checks.
  auto pin = [](std::optional<std::string> function, std::string type) {
    DesignPin p;
    p.reference = "U1";
    p.pin = "1";
    p.pin_type = std::move(type);
    p.pin_function = std::move(function);
    return p;
  };
  EXPECT_TRUE(pin_named_after_net("I2C_SDA", pin("i2c-sda", "bidirectional")));
  EXPECT_TRUE(pin_named_after_net("S_D-A", pin("sda", "passive")));
  EXPECT_FALSE(pin_named_after_net("I2C_SDA", pin("i2c-sda", "input")));
  // The match is on the whole name, not a prefix: SDA is not SDA1.
  EXPECT_FALSE(pin_named_after_net("SDA", pin("SDA1", "output")));
  // A pin without a function has no name to compare and so never matches.
  EXPECT_FALSE(pin_named_after_net("SDA", pin(std::nullopt, "output")));
  // Bytes outside ASCII are dropped along with the punctuation, so the last two bytes leave no
  // trace in the result.
  EXPECT_EQ(alnum_upper("a-B_3/\xC3\xA9"), "AB3");
}

// ---- the tool ----

namespace spn_test {

// EN has a second pin on U5 in the sub-sheet, which a scan of the root sheet cannot see. Net /A
// has just P2's pin, whose function is also A. LONE and the bus have no net here.
constexpr const char* kToolNetlist = R"((export (version "E")
	(design (source "board.kicad_sch") (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "P1") (value "x") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "P2") (value "x") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U5") (value "MCU") (sheetpath (names "/Sub/") (tstamps "/s1/"))))
	(nets
		(net (code "1") (name "/EN") (node (ref "P1") (pin "1") (pinfunction "A") (pintype "passive")) (node (ref "U5") (pin "3") (pintype "input")))
		(net (code "2") (name "/A") (node (ref "P2") (pin "1") (pinfunction "A") (pintype "passive")))))
)";
// Lists the same parts and sheet paths as the s-expression export but no nets, so the connections
// in the answer cannot come from it.
constexpr const char* kToolXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<export version="E"><design><tool>Eeschema 9.0.3</tool></design><components>
<comp ref="P1"><value>x</value><sheetpath names="/" tstamps="/"/></comp>
<comp ref="P2"><value>x</value><sheetpath names="/" tstamps="/"/></comp>
<comp ref="U5"><value>MCU</value><sheetpath names="/Sub/" tstamps="/s1/"/></comp>
</components></export>
)";

class SinglePinTool : public ::testing::Test {
 protected:
  // The project file shares the sheet's stem, which makes the board sheet an owned one. On the
  // sheet, EN reaches P1's pin through the wire, A lies directly on P2's pin at (50, 50), and LONE
  // and D[0..7] touch nothing.
  void SetUp() override {
    tools_.context().options.kicad_cli = cli_test::standin();
    write_file(dir_ / "board.kicad_pro", "{}");
    write_file(dir_ / "board.kicad_sch",
               sch::sheet_text({sch::label("LONE", 100, 100), sch::wire(10, 10, 30, 10), sch::label("EN", 10, 10),
                                pin_part("P1", 30, 10), sch::global_label("A", 50, 50), pin_part("P2", 50, 50),
                                sch::label("D[0..7]", 120, 120)}));
  }
  // Hands back the raw result, so failure tests can look at is_error and the text. Tests that
  // expect success go through answer instead.
  CallToolResult find_nets(const fs::path& schematic) {
    return tools_.call("find_single_pin_nets", {{"schematic", schematic.string()}});
  }
  json answer(const fs::path& schematic) { return tools_.ok("find_single_pin_nets", {{"schematic", schematic.string()}}); }

  // Members are built in this order and destroyed in reverse, so state_ exists before tools_ is
  // constructed and outlives it.
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  tolvane::test::ToolCall tools_{{"sch_analysis"}};
};

}  // namespace spn_test

TEST_F(SinglePinTool, ConfirmsTheSheetScanAgainstTheNetlist) {
  // Responses are keyed by sub-command and then by netlist format, one for each export the tool
  // asks for.
  Scenario scenario(json{{"netlist", {{"kicadsexpr", {{"content", kToolNetlist}}}, {"kicadxml", {{"content", kToolXml}}}}}});
  json a = answer(dir_ / "board.kicad_sch");
  // EN reaches U5 on another sheet; A's one pin is named A; the bus is no net.
  EXPECT_EQ(a["single_pin_net_count"], 1) << a.dump();
  ASSERT_EQ(a["nets"].size(), 1u);
  // The sheet's path is put before the label's text, which stays readable in sheet_net. No netlist
  // net matched LONE, hence the missing kicad_net.
  EXPECT_EQ(a["nets"][0]["net"], "/LONE");
  EXPECT_EQ(a["nets"][0]["sheet_net"], "LONE");
  EXPECT_FALSE(a["nets"][0].contains("kicad_net"));
  EXPECT_EQ(a["spare_pin_labels"], json::array({"A"}));
  EXPECT_EQ(a["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(a["exporter"], "Eeschema 9.0.3");
  EXPECT_EQ(a["warnings"], json::array());
  // One run for each of the two formats; another export would show up here.
  EXPECT_EQ(scenario.runs().size(), 2u);
}

TEST_F(SinglePinTool, ASheetNoProjectOwnsIsAnsweredFromTheSheetAlone) {
  // Without responses, the scenario serves to record runs, so the last check can show that
  // kicad-cli was not started.
  Scenario scenario;
  write_file(dir_ / "orphan.kicad_sch",
             sch::sheet_text({sch::label("LONE", 100, 100), sch::label("{SDA SCL}", 120, 120)}));
  json a = answer(dir_ / "orphan.kicad_sch");
  // The bus group is left out here too, so that filter does not depend on a netlist.
  EXPECT_EQ(a["single_pin_net_count"], 1) << a.dump();
  EXPECT_EQ(a["nets"][0]["net"], "/LONE");
  EXPECT_EQ(a["nets"][0]["sheet_net"], "LONE");
  // A plain label joins only within its own sheet, so nothing is left to verify elsewhere even
  // without a netlist.
  EXPECT_EQ(a["nets"][0]["cross_sheet_unverified"], false);
  EXPECT_EQ(a["connectivity_source"], "sheet_scan");
  EXPECT_EQ(a["warnings"], json::array({"No single project owns this sheet, so only this sheet was checked."}));
  // The key is absent rather than an empty list: spare pins are judged from the netlist's pin
  // data, which this path does not have.
  EXPECT_FALSE(a.contains("spare_pin_labels"));
  EXPECT_TRUE(scenario.runs().empty());
}

TEST_F(SinglePinTool, FailuresOfTheScanAndOfTheGraph) {
  // The text ends inside an open list, so the sheet cannot be parsed and the call fails before
  // there are any rows to confirm.
  write_file(dir_ / "bad.kicad_sch", "(kicad_sch (version");
  CallToolResult bad = find_nets(dir_ / "bad.kicad_sch");
  ASSERT_TRUE(bad.is_error);
  // With exceptions turned off, text that is not JSON gives a discarded value and the check below
  // fails, instead of a throw ending the test.
  json b = json::parse(*bad.first_text(), nullptr, false);
  EXPECT_EQ(b["error"]["kind"], "handler_error") << b.dump();

  // The board sheet itself scans well and has an owner, so the failing export is the sole cause.
  // The tool reports an error here; it does not fall back to the sheet scan as it does for an
  // unowned sheet.
  Scenario failing(json{{"netlist", {{"kicadsexpr", {{"exit_code", 1}}}}}});
  CallToolResult r = find_nets(dir_ / "board.kicad_sch");
  ASSERT_TRUE(r.is_error);
  EXPECT_TRUE(r.first_text()->starts_with("Design graph for " + (dir_ / "board.kicad_sch").string() +
                                          " failed while exporting the netlist: "))
      << *r.first_text();
}
