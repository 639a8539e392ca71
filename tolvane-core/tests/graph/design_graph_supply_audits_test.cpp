// The decoupling and power-rails audits on fixture designs: which pins and
// rails they check, the findings with their evidence, the board distances,
// the file filter, and a graph whose invariants are broken ending the audit
// with a failure rather than the process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tolvane_core/graph/audits.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tolvane_testing/support.hpp"
#include "../../src/tools/design_review/design_review.hpp"

using namespace tolvane::core;
namespace fs = std::filesystem;

namespace supply_audits_test {

using tolvane::Result;

fs::path audit_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph" / "audits"; }

constexpr const char* kSubSheet = "/3f6b2a10-5c4d-4e8f-9a1b-2c3d4e5f6a70/";

// Reads the text as a KiCad netlist and assembles a graph from it under a fixed path and hash, so
// two graphs differ only by their text. gtest's ASSERT macros need a void function, hence the two
// EXPECTs, which put the reader's or assembler's own message in the log. The text passed in has to
// be a readable netlist.
std::shared_ptr<DesignGraph> graph_of_text(const std::string& text) {
  auto netlist = tolvane::sexp::read_kicad_netlist(text);
  EXPECT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", "hash", {"/p/board.kicad_sch"}, std::move(*netlist), 1);
  EXPECT_TRUE(graph) << graph.error().message();
  return *graph;
}

std::shared_ptr<DesignGraph> graph_of_fixture(const char* name) {
  const std::string text = tolvane::test::read_text(audit_fixtures() / name);
  // Names the fixture on failure, which the parser's message on an empty text would not do.
  EXPECT_FALSE(text.empty()) << name;
  return graph_of_text(text);
}

// A small flat design: parts "REF=value" (a trailing "!" marks DNP), nets of
// pins "REF.PIN[:FUNCTION]/TYPE".
struct SmallNet {
  std::string name;
  std::vector<std::string> pins;
};
// Writes parts and nets out as netlist text and hands it to graph_of_text, so small designs go
// through the same reader as the fixtures. Parts and nets keep the order given. Nothing is
// escaped, so a name or value must not hold a double quote.
std::shared_ptr<DesignGraph> small_design(const std::vector<std::string>& parts, const std::vector<SmallNet>& nets) {
  std::string t = "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) (components";
  for (std::string part : parts) {
    // Each part is a copy because its mark is cut off here: "R3=10k!" ends as the value 10k with a
    // dnp property. A real value can therefore not end in "!".
    const bool dnp = part.ends_with("!");
    if (dnp) part.pop_back();
    const auto eq = part.find('=');
    // Every part sits on the root sheet, so a small design offers no sub-sheet for a file filter
    // to pick; the filter tests use fixtures instead.
    t += " (comp (ref \"" + part.substr(0, eq) + "\") (value \"" + part.substr(eq + 1) + "\")" +
         (dnp ? " (property (name \"dnp\"))" : "") + " (sheetpath (names \"/\") (tstamps \"/\")))";
  }
  t += ") (nets";
  int code = 1;
  for (const auto& net : nets) {
    t += " (net (code \"" + std::to_string(code++) + "\") (name \"" + net.name + "\")";
    for (const auto& pin : net.pins) {
      // Cuts a pin at its first dot, slash and colon. "U1.1:VDD/power_in" has them at 2, 8 and 4,
      // so the number is the 4 - 2 - 1 = 1 character from 3 and the function the 8 - 4 - 1 = 3
      // characters from 5. A function must not hold a slash, as whatever follows the first one is
      // taken for the type.
      const auto dot = pin.find('.');
      const auto slash = pin.find('/');
      const auto colon = pin.find(':');
      const auto number_end = colon == std::string::npos ? slash : colon;
      t += " (node (ref \"" + pin.substr(0, dot) + "\") (pin \"" + pin.substr(dot + 1, number_end - dot - 1) + "\")";
      // A pin written without a colon gets no pinfunction node at all, which is how the tests
      // below make unnamed pins.
      if (colon != std::string::npos) t += " (pinfunction \"" + pin.substr(colon + 1, slash - colon - 1) + "\")";
      t += " (pintype \"" + pin.substr(slash + 1) + "\"))";
    }
    t += ")";
  }
  return graph_of_text(t + "))");
}

// The audit's answer as its single-audit tool writes it.
template <auto Audit>
json run_audit(const DesignGraph& graph, const AuditFileFilter& filter = std::nullopt,
               const std::optional<std::string>& variant = std::nullopt) {
  auto result = Audit(graph, filter, variant);
  EXPECT_TRUE(result) << result.error().message();
  // The frame gets the same filter and variant as the audit; with others, the answer's
  // schematic_scope and variant would describe a different run from its findings.
  return result ? audit_answer(AuditFrame{graph, filter, variant}, *result) : json();
}

// Keeps the order of the findings, so a list compared with the result fixes their order as well as
// their texts.
std::vector<std::string> issues_of(const json& result) {
  std::vector<std::string> out;
  for (const auto& f : result["findings"]) out.push_back(f["issue"].get<std::string>());
  return out;
}

// Both maps hold positions in `pads`, so they are filled after the move, and a later change to the
// pads would need them rebuilt. Each pad is given as reference, pin, net and then x and y in
// millimetres.
BoardPadIndex supply_pad_index(std::vector<BoardPad> pads) {
  BoardPadIndex index;
  index.pads = std::move(pads);
  for (std::size_t i = 0; i < index.pads.size(); ++i) {
    index.by_reference[index.pads[i].reference].push_back(i);
    index.by_net[index.pads[i].net].push_back(i);
  }
  return index;
}

// ---- decoupling ----

TEST(DecouplingAudit, WhichPinsAreCheckedAndWhatDecouplesThem) {
  auto graph = graph_of_fixture("decoupling.net");
  json r = run_audit<decoupling_audit>(*graph);
  EXPECT_EQ(issues_of(r), (std::vector<std::string>{
                              "Power pin '1' on U1 has no decoupling capacitor (net: /VA)",
                              "Power pin 'VDD' on U2 has no decoupling capacitor (net: /VD)",
                              "Power pin 'VCC' on U3 has no decoupling capacitor (net: /VCC3)",
                              "Power pin 'VDD' on U6 has no decoupling capacitor (net: /VF)",
                              "Power pin 'VDD' on U7 has no decoupling capacitor (net: /VN)",
                              "Power pin 'VDD' on U8 has no decoupling capacitor (net: /VP)",
                              "1 ICs have no pin typed or named as power, so their decoupling wasn't checked: U12",
                          }));
  const json& f = r["findings"];
  // An unnamed power_in pin: an error on its number, told by its type.
  EXPECT_EQ(f[0], (json{{"severity", "error"},
                        {"category", "decoupling"},
                        {"component", "U1"},
                        {"issue", "Power pin '1' on U1 has no decoupling capacitor (net: /VA)"},
                        {"recommendation", "Add a 100nF ceramic capacitor close to U1 pin '1'"},
                        {"source", "board.kicad_sch"},
                        {"sheet_instance_path", "/"},
                        {"evidence", "pin_type"}}));
  // A passive pin named VDD: a warning, told by its name.
  EXPECT_EQ(f[1]["severity"], "warning");
  EXPECT_EQ(f[1]["evidence"], "pin_name");
  EXPECT_EQ(f[1]["sheet_instance_path"], kSubSheet);
  EXPECT_EQ(f[1]["source"], "sub.kicad_sch");
  EXPECT_EQ(f[2]["severity"], "error");
  // The unchecked ICs concern no one part and carry their evidence alone.
  EXPECT_EQ(f[6], (json{{"severity", "warning"},
                        {"category", "decoupling"},
                        {"component", nullptr},
                        {"issue", f[6]["issue"]},
                        {"recommendation", "Set each supply pin's electrical type to power input in the symbol"},
                        {"evidence", "no_power_pins"}}));

  // Checked: U1.1, U2.1, U3.1 and U3.14 (one finding), U4 across a zero-ohm
  // link and U5 across a bridged jumper (both decoupled), U6 behind a ferrite
  // bead, U7 beside an unfitted capacitor, U8 beside CP1. Never: connectors,
  // no-connect pins, unfitted parts, unnamed passive pins, a net strapped to
  // ground through a resistor; U11's SW pin feeds an inductor.
  EXPECT_EQ(r["total_power_pins"], 9);
  // Nine pins less the two that pass leaves seven without a capacitor, but U3's two share a
  // finding, which makes six. The finding on U12 brings the total to the 7 issues in the summary.
  EXPECT_EQ(r["pass_count"], 2);
  // This is U2's passive VDD pin, the one finding above whose evidence is pin_name.
  EXPECT_EQ(r["name_matched_pins"], 1);
  EXPECT_EQ(r["power_pins_not_loads"], 1);
  EXPECT_EQ(r["unchecked_ics"], 1);
  EXPECT_EQ(r["pins_not_on_board"], 0);
  // No pads were set on this graph, so nothing can be measured and the audit rests on connectivity
  // alone.
  EXPECT_EQ(r["pcb_distance_checked"], false);
  // U12 going unchecked does not lower the status here, where nine other pins were checked. With
  // no pin checked at all, as in UncheckedIcsAloneLeaveTheAuditPartial, the same kind of finding
  // makes it partial.
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["scope"], "schematic_connectivity");
  EXPECT_EQ(r["audit"], "decoupling");
  EXPECT_EQ(r["schematic_scope"], "hierarchy");
  EXPECT_EQ(r["variant"], nullptr);
  EXPECT_EQ(r["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(r["summary"], "2/9 power pins have decoupling. 7 issues found.");

  // In the variant that fits C8, U7 is decoupled.
  json full = run_audit<decoupling_audit>(*graph, std::nullopt, std::string("Full"));
  // U7's pin moves from the failures to the passes: 2 + 1 = 3 pass, and 7 - 1 = 6 findings remain.
  EXPECT_EQ(full["pass_count"], 3);
  EXPECT_EQ(full["findings"].size(), 6u);
  EXPECT_EQ(full["variant"], "Full");
}

TEST(DecouplingAudit, FileFilterNarrowsWhatIsChecked) {
  auto graph = graph_of_fixture("decoupling.net");
  // The filter takes sheet instance paths rather than file names, and "/" selects the root sheet
  // alone, not the sheets under it. Leaving out U2 takes one pin and one finding away: 9 to 8 and
  // 7 to 6.
  json root = run_audit<decoupling_audit>(*graph, std::vector<std::string>{"/"});
  EXPECT_EQ(root["schematic_scope"], "file");
  EXPECT_EQ(root["total_power_pins"], 8);  // U2 lies on the sub-sheet
  EXPECT_EQ(root["findings"].size(), 6u);
  EXPECT_EQ(root["coverage"]["sheet_instances"], 1);

  json sub = run_audit<decoupling_audit>(*graph, std::vector<std::string>{kSubSheet});
  // The finding on U12 is gone as well, so unchecked ICs are listed only when they lie inside the
  // filter.
  EXPECT_EQ(issues_of(sub), (std::vector<std::string>{"Power pin 'VDD' on U2 has no decoupling capacitor (net: /VD)"}));

  // An empty list is not the same as nullopt: nullopt audits the whole design, while an empty list
  // selects no sheet, just like a path that doesn't exist. Neither is a failure, and with no IC in
  // view the status stays complete.
  for (const AuditFileFilter& none : {AuditFileFilter(std::vector<std::string>{"/nowhere/"}),
                                      AuditFileFilter(std::vector<std::string>{})}) {
    json r = run_audit<decoupling_audit>(*graph, none);
    EXPECT_TRUE(r["findings"].empty());
    EXPECT_EQ(r["total_power_pins"], 0);
    EXPECT_EQ(r["unchecked_ics"], 0);
    EXPECT_EQ(r["status"], "complete");
    EXPECT_EQ(r["summary"], "0/0 power pins have decoupling. 0 issues found.");
  }
}

TEST(DecouplingAudit, UncheckedIcsAloneLeaveTheAuditPartial) {
  // U1 has only unnamed passive pins; U2's only typed power pin is its
  // ground pin, so it is not listed although none of its pins was checked.
  auto graph = small_design({"U1=LOGIC", "U2=OPAMP", "IC3=PLD", "R1=1k"},
                            {{"/A", {"U1.1/passive", "R1.1/passive"}},
                             {"/B", {"U1.2/passive", "IC3.1/input"}},
                             {"GND", {"U2.4:GND/power_in", "R1.2/passive"}}});
  json r = run_audit<decoupling_audit>(*graph);
  // The ICs are named in the order of the parts, not sorted, so U1 precedes IC3. R1 has no power
  // pin either but is no IC and isn't counted.
  EXPECT_EQ(issues_of(r),
            (std::vector<std::string>{"2 ICs have no pin typed or named as power, so their decoupling wasn't checked: U1, IC3"}));
  EXPECT_EQ(r["unchecked_ics"], 2);
  EXPECT_EQ(r["total_power_pins"], 0);
  // There are ICs but not one power pin was checked, so the audit can't claim to be complete. The
  // empty design below has no pin checked either, yet is complete because it has no IC to miss.
  EXPECT_EQ(r["status"], "partial");

  auto empty = small_design({}, {});
  json e = run_audit<decoupling_audit>(*empty);
  EXPECT_TRUE(e["findings"].empty());
  EXPECT_EQ(e["status"], "complete");
  EXPECT_EQ(e["unchecked_ics"], 0);
  EXPECT_EQ(e["summary"], "0/0 power pins have decoupling. 0 issues found.");
}

TEST(DecouplingAudit, SwitchPinsAreNoLoads) {
  // SW typed power_in counts as no load; LX typed power_out is no power pin at all.
  auto graph = small_design({"U1=BUCK", "L1=4u7"},
                            {{"/SW", {"U1.1:SW/power_in", "L1.1/passive"}}, {"/LX", {"U1.2:LX/power_out", "L1.2/passive"}}});
  json r = run_audit<decoupling_audit>(*graph);
  EXPECT_EQ(r["power_pins_not_loads"], 1);
  EXPECT_EQ(r["total_power_pins"], 0);
  // Also shows that U1 isn't reported as an IC without power pins, although none of its pins was
  // checked.
  EXPECT_TRUE(r["findings"].empty());
}

TEST(DecouplingAudit, BoardDistances) {
  auto graph = graph_of_fixture("distances.net");
  // Distances from each power pin to the capacitor pad on its net: U1 is 10 from C1, U2 10.4, U4
  // 115 - 100 = 15 from C2, U5 and U6 both 20, and U8 62.5 - 50 = 12.5 from C3. The limit is 10
  // mm, and only a distance over it is reported.
  graph->board_pads = supply_pad_index({
      {"C1", "1", "+3V3", 0, 0},      {"C1", "2", "GND", 1, 0},      {"U1", "1", "+3V3", 10, 0},
      {"U2", "1", "+3V3", 0, 10.4},   {"C2", "1", "+5V", 100, 0},    {"U4", "1", "+5V", 115, 0},
      {"U5", "1", "+5V", 100, 20},    {"U6", "1", "+5V", 80, 0},     {"C3", "1", "+1V8", 50, 50},
      {"U8", "1", "+1V8", 50, 62.5},
  });
  json r = run_audit<decoupling_audit>(*graph);
  // Findings are gathered by net: one pin too far away gets a text of its own, while the three on
  // +5V share one that names the farthest. Distances in the text are whole millimetres, so U2's
  // 10.4 reads as 10 although it is over the limit.
  EXPECT_EQ(issues_of(r),
            (std::vector<std::string>{
                "Power pin 'VDD' on U2 is 10 mm from its nearest capacitor, C1 (net: +3V3)",
                "3 power pins on net +5V are over 10 mm from a capacitor, up to 20 mm (U6 pin 'VDD' to C2): U4, U5, U6",
                "Power pin 'VCC' on U8 is 12 mm from its nearest capacitor, C3 (net: +1V8)",
            }));
  const json& f = r["findings"];
  EXPECT_EQ(f[0]["pins"], json::parse(R"([{"capacitor":"C1","mm":10.4,"pin":"VDD","reference":"U2"}])"));
  EXPECT_EQ(f[0]["recommendation"], "Add a 100nF ceramic capacitor close to U2 pin 'VDD'");
  EXPECT_EQ(f[0]["evidence"], "board_distance");
  EXPECT_EQ(f[0]["severity"], "warning");
  EXPECT_EQ(f[1]["component"], "U6");  // of the two at 20 mm, the later
  EXPECT_EQ(f[1]["recommendation"], "Add a 100nF ceramic capacitor close to each of these pins");
  // The rows list each distant pin on the net, not just the farthest one named in the text, and
  // keep the decimals that the text drops.
  EXPECT_EQ(f[1]["pins"], json::parse(R"([{"capacitor":"C2","mm":15.0,"pin":"VDD","reference":"U4"},
                                          {"capacitor":"C2","mm":20.0,"pin":"VDD","reference":"U5"},
                                          {"capacitor":"C2","mm":20.0,"pin":"VDD","reference":"U6"}])"));
  EXPECT_EQ(f[2]["pins"][0]["mm"], 12.5);  // the text rounds the half to even, the row keeps it
  // U1 at exactly 10.0 mm is no finding; U7 has no pad on the board.
  EXPECT_EQ(r["pcb_distance_checked"], true);
  EXPECT_EQ(r["pins_not_on_board"], 1);
  // A distance finding doesn't take a pin out of the pass count: a capacitor on the net is enough
  // to pass. That holds for U7 too, which has no pad to measure from, so all seven pass beside
  // three findings.
  EXPECT_EQ(r["pass_count"], 7);
  EXPECT_EQ(r["total_power_pins"], 7);
  EXPECT_EQ(r["summary"], "7/7 power pins have decoupling. 3 issues found.");

  // A board index with no footprints at all: every decoupled pin is off the board.
  graph->board_pads = BoardPadIndex{};
  json bare = run_audit<decoupling_audit>(*graph);
  EXPECT_EQ(bare["pins_not_on_board"], 7);
  EXPECT_TRUE(bare["findings"].empty());
  // An index without pads still counts as a board, so the distance check is reported as done; a
  // graph with no index set answers false, as the first decoupling test shows.
  EXPECT_EQ(bare["pcb_distance_checked"], true);
}

// ---- power rails ----

TEST(PowerRailsAudit, RailsJudgedOnceWithTheirEvidence) {
  auto graph = graph_of_fixture("rails.net");
  json r = run_audit<power_rails_audit>(*graph);
  // Ground pins on supply nets come first, then each rail in turn, with its capacitor finding
  // ahead of its test point finding: 2 + 1 + 2 + 2 = 7.
  EXPECT_EQ(issues_of(r), (std::vector<std::string>{
                              "Ground pin 'GROUND_SENSE' on U2 is on supply net '+3V3_FILT'",
                              "Ground pin 'AGND' on U1 is on supply net '+3V3'",
                              "Power rail '+3V3' has under 1 uF of capacitance",
                              "Power rail '-5V' has no decoupling capacitors",
                              "Power rail '-5V' has no test point",
                              "Power rail '+5V' has no decoupling capacitors",
                              "Power rail '+5V' has no test point",
                          }));
  // +3V3_FILT comes first but the rail across FB1 goes by +3V3; +12V holds
  // only an unfitted part and is no rail.
  EXPECT_EQ(r["power_nets"], json::array({"+3V3", "-5V", "+5V"}));
  EXPECT_EQ(r["summary"], "7 power rail issues found across 3 rails.");
  EXPECT_EQ(r["audit"], "power_rails");
  EXPECT_EQ(r["status"], "complete");
  const json& f = r["findings"];
  // The issue calls the pin by its function, AGND, while the recommendation gives its number, 2.
  EXPECT_EQ(f[1], (json{{"severity", "error"},
                        {"category", "power"},
                        {"component", "U1"},
                        {"issue", "Ground pin 'AGND' on U1 is on supply net '+3V3'"},
                        {"recommendation", "Connect U1 pin 2 to ground"},
                        {"source", "board.kicad_sch"},
                        {"sheet_instance_path", "/"},
                        {"evidence", "pin_type"}}));
  // A finding on a whole rail belongs to no part: component is null, and the source and sheet path
  // keys are absent, which this exact comparison would catch.
  EXPECT_EQ(f[2], (json{{"severity", "info"},
                        {"category", "power"},
                        {"component", nullptr},
                        {"issue", "Power rail '+3V3' has under 1 uF of capacitance"},
                        {"recommendation", "Check the '+3V3' rail's bulk capacitance against the current it draws"},
                        {"evidence", "pin_type"}}));
  // A power_in pin makes a missing capacitor an error; a rail known by its
  // name alone makes it a warning.
  EXPECT_EQ(f[3]["severity"], "error");
  EXPECT_EQ(f[3]["evidence"], "pin_type");
  EXPECT_EQ(f[3]["recommendation"], "Add at least one 100nF ceramic cap on the '-5V' rail");
  EXPECT_EQ(f[4]["severity"], "info");
  EXPECT_EQ(f[4]["recommendation"], "Add a test point on '-5V' for debugging");
  EXPECT_EQ(f[5]["severity"], "warning");
  EXPECT_EQ(f[5]["evidence"], "net_name");
  EXPECT_EQ(f[6]["evidence"], "net_name");

  // The variant that fits the 1u capacitor lifts +3V3 over 1 uF.
  json bulk = run_audit<power_rails_audit>(*graph, std::nullopt, std::string("Bulk"));
  EXPECT_EQ(bulk["findings"].size(), 6u);
  // The count alone wouldn't tell which of the seven findings went away; this shows it is the one
  // on capacitance.
  for (const auto& issue : issues_of(bulk)) EXPECT_EQ(issue.find("under 1 uF"), std::string::npos) << issue;
}

TEST(PowerRailsAudit, FileFilterKeepsTheRailsItTouches) {
  auto graph = graph_of_fixture("rails.net");
  json sub = run_audit<power_rails_audit>(*graph, std::vector<std::string>{kSubSheet});
  // Of the three rails only +5V reaches the sub-sheet. The ground pin findings on U1 and U2 lie
  // outside the filter and drop out as well.
  EXPECT_EQ(sub["power_nets"], json::array({"+5V"}));
  EXPECT_EQ(issues_of(sub), (std::vector<std::string>{"Power rail '+5V' has no decoupling capacitors",
                                                      "Power rail '+5V' has no test point"}));
  json none = run_audit<power_rails_audit>(*graph, std::vector<std::string>{"/nowhere/"});
  EXPECT_TRUE(none["findings"].empty());
  EXPECT_EQ(none["power_nets"], json::array());
  EXPECT_EQ(none["summary"], "0 power rail issues found across 0 rails.");
}

// A rail whose names tie on every rank goes by the bytewise smallest, as the
// power tree names it, not by the net its walk started from: XB carries the
// supply pin and is walked first.
TEST(PowerRailsAudit, ARailOfTiedNamesGoesByThePowerTreesName) {
  auto graph = small_design({"FB1=FB", "U1=A", "C1=10u", "TP1=TP"},
                            {{"XB", {"FB1.2/passive", "U1.1:VDD/power_in"}},
                             {"XA", {"FB1.1/passive", "C1.1/passive"}},
                             {"GND", {"TP1.1/passive"}}});
  json r = run_audit<power_rails_audit>(*graph);
  EXPECT_EQ(r["power_nets"], json::array({"XA"}));
  // rail_name_for_net takes a position in graph->nets. The search is for XB, because starting from
  // XA, the expected answer, couldn't show that the name is independent of the start.
  std::size_t start = 0;
  while (start < graph->nets.size() && graph->nets[start].name != "XB") ++start;
  // Had XB not been found, `start` would equal nets.size() and be no valid index for the call
  // below.
  ASSERT_LT(start, graph->nets.size());
  auto tree_name = rail_name_for_net(RailNamingContext{*graph, {}, std::nullopt}, start);
  ASSERT_TRUE(tree_name) << tree_name.error().message();
  EXPECT_EQ(*tree_name, "XA");
}

TEST(PowerRailsAudit, CapacitanceCountsAndTestPoints) {
  // `pins` VDD pins typed power_in, and a connector's power_in pin, which
  // counts as no power pin, on `capacitors` 10u capacitors.
  auto crowded_rail = [](int pins, int capacitors) {
    // TP1 keeps the test point finding away and the 10u values the capacitance one, which leaves
    // the pin count alone under test. J1 matters at 8 pins on 1 capacitor: if its pin counted, the
    // rail would have 9 and be reported.
    std::vector<std::string> parts = {"TP1=TP", "J1=CONN"};
    std::vector<std::string> rail = {"TP1.1/passive", "J1.1/power_in"};
    for (int i = 1; i <= capacitors; ++i) {
      parts.push_back("C" + std::to_string(i) + "=10u");
      rail.push_back("C" + std::to_string(i) + ".1/passive");
    }
    for (int i = 1; i <= pins; ++i) {
      parts.push_back("U" + std::to_string(i) + "=IC");
      rail.push_back("U" + std::to_string(i) + ".1:VDD/power_in");
    }
    return small_design(parts, {{"+3V3", rail}});
  };
  struct Case {
    const char* name;
    std::shared_ptr<DesignGraph> graph;
    // The complete list expected, so a row that isn't about test points has one on its rail;
    // otherwise that finding would turn up too.
    std::vector<std::string> issues;
  };
  // The first rail sums to 100n + 470n = 570n, under 1 uF; another 1u makes 1.57 uF. X7R can't be
  // read as a capacitance, and one such capacitor is enough to withhold the finding though the
  // other two still give 570n. The last four rows fix the ratio of eight power pins to a
  // capacitor: 8 on 1 and 16 on 2 pass, 9 on 1 and 17 on 2 are reported.
  const std::vector<Case> cases = {
      {"100n and 470n on two supplied parts",
       small_design({"U1=A", "U2=B", "C1=100n", "C2=470n", "TP1=TP"},
                    {{"+3V3", {"U1.1:VDD/power_in", "U2.1:VDD/power_in", "C1.1/passive", "C2.1/passive", "TP1.1/passive"}}}),
       {"Power rail '+3V3' has under 1 uF of capacitance"}},
      {"a 1u capacitor more",
       small_design({"U1=A", "U2=B", "C1=100n", "C2=470n", "C3=1u", "TP1=TP"},
                    {{"+3V3", {"U1.1:VDD/power_in", "U2.1:VDD/power_in", "C1.1/passive", "C2.1/passive",
                               "C3.1/passive", "TP1.1/passive"}}}),
       {}},
      {"one value that reads as no capacitance",
       small_design({"U1=A", "U2=B", "C1=100n", "C2=470n", "C3=X7R", "TP1=TP"},
                    {{"+3V3", {"U1.1:VDD/power_in", "U2.1:VDD/power_in", "C1.1/passive", "C2.1/passive",
                               "C3.1/passive", "TP1.1/passive"}}}),
       {}},
      {"a test point by its value",
       small_design({"U1=A", "C1=10u", "M1=TestPoint_Pad"},
                    {{"+3V3", {"U1.1:VDD/power_in", "C1.1/passive", "M1.1/passive"}}}),
       {}},
      {"no test point", small_design({"U1=A", "C1=10u"}, {{"+3V3", {"U1.1:VDD/power_in", "C1.1/passive"}}}),
       {"Power rail '+3V3' has no test point"}},
      {"one supplied part with only power_out pins",
       small_design({"U1=LDO", "TP1=TP"}, {{"+3V3", {"U1.2:VOUT/power_out", "TP1.1/passive"}}}),
       {}},
      {"8 power pins on one capacitor", crowded_rail(8, 1), {}},
      {"9 power pins on one capacitor", crowded_rail(9, 1), {"Power rail '+3V3' has 9 power pins on 1 capacitors"}},
      {"16 power pins on two capacitors", crowded_rail(16, 2), {}},
      {"17 power pins on two capacitors", crowded_rail(17, 2), {"Power rail '+3V3' has 17 power pins on 2 capacitors"}},
  };
  // The assertion is the same line for each row, so the streamed name is what tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(issues_of(run_audit<power_rails_audit>(*c.graph)), c.issues) << c.name;

  json seventeen = run_audit<power_rails_audit>(*crowded_rail(17, 2));
  EXPECT_EQ(seventeen["findings"][0]["severity"], "warning");
  EXPECT_EQ(seventeen["findings"][0]["recommendation"], "Check that the '+3V3' rail has enough local decoupling");

  auto empty = small_design({}, {});
  json e = run_audit<power_rails_audit>(*empty);
  EXPECT_TRUE(e["findings"].empty());
  // Without rails the answer still holds an array, not null.
  EXPECT_EQ(e["power_nets"], json::array());
  EXPECT_EQ(e["summary"], "0 power rail issues found across 0 rails.");
}

// ---- broken invariants ----

TEST(SupplyAudits, ABrokenGraphEndsTheAuditNotTheProcess) {
  struct Case {
    const char* name;
    // findings_of_audit gives both audits one signature, so a single table can hold them.
    AuditRoutine routine;
    const char* fixture;
    void (*damage)(DesignGraph&);
    const char* message_part;
  };
  // Each row erases one index entry while the nets and pins that refer to it stay in the graph: in
  // the first, a net still has U3's pins but part_index no longer knows U3. The expected text
  // names what is missing, so a failure for some other reason doesn't pass.
  const std::vector<Case> cases = {
      {"decoupling: a pin's part missing", findings_of_audit<decoupling_audit>, "decoupling.net",
       [](DesignGraph& g) { g.part_index.erase("U3"); }, "no part \"U3\""},
      {"power rails: a pin's part missing", findings_of_audit<power_rails_audit>, "rails.net",
       [](DesignGraph& g) { g.part_index.erase("U1"); }, "no part \"U1\""},
      {"power rails: a rail's net missing", findings_of_audit<power_rails_audit>, "rails.net",
       [](DesignGraph& g) { g.net_index.erase("+3V3"); }, "+3V3"},
  };
  for (const auto& c : cases) {
    // The damage is done after assembly, once the indexes are filled, and it stays in the graph,
    // so each row needs a fresh one.
    auto graph = graph_of_fixture(c.fixture);
    c.damage(*graph);
    auto result = c.routine(*graph, std::nullopt, std::nullopt);
    // Ends the test if the audit succeeded, because error() is read next.
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << result.error().message();
  }
}

}  // namespace supply_audits_test
