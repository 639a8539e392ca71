// trace_rail and power_tree over the kicad-cli stand-in: fixture designs in,
// the tools' answers against goldens; the report rows and the capped list;
// and broken graphs that end one call with handler_error while the server
// goes on.
#include <gtest/gtest.h>

#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/power.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "../../../src/tools/design_graph/tools.hpp"

using namespace cli_test;
using namespace tolvane::core;

namespace power_tools_test {

fs::path power_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }
fs::path power_rails_fixture(const std::string& name) { return power_fixtures() / "rails" / name; }

// An answer without text gives null, and text that is not JSON gives a discarded value, so a check
// on the result fails without a parse exception.
json power_body_of(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

// The stand-in exports these two netlists for the design.
json power_netlists(const std::string& stem) {
  // The same design in two formats, since a graph build asks for both; stem picks the pair of
  // fixture files.
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", power_rails_fixture(stem + ".net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", power_rails_fixture(stem + ".xml").string()}}}}}}}};
}

// What the answer says apart from the provenance every answer carries.
json without_evidence(json answer) {
  // Erasing a key that is not there does nothing, so this works on answers with or without
  // warnings. Fields dropped here need a check of their own where they matter, as with
  // connectivity_source and exporter.
  for (const char* key : {"connectivity_source", "design_hash", "exporter", "excludes_unsaved_editor_state", "warnings"})
    answer.erase(key);
  return answer;
}

// A divider and nothing else.
constexpr const char* kPassivesNetlist = R"((export
	(version "E")
	(design
		(tool "Eeschema 9.0.3"))
	(components
		(comp
			(ref "R1")
			(value "10k")
			(sheetpath
				(names "/")
				(tstamps "/")))
		(comp
			(ref "R2")
			(value "10k")
			(sheetpath
				(names "/")
				(tstamps "/"))))
	(nets
		(net
			(code "1")
			(name "+5V")
			(node
				(ref "R1")
				(pin "1")
				(pintype "passive")))
		(net
			(code "2")
			(name "/MID")
			(node
				(ref "R1")
				(pin "2")
				(pintype "passive"))
			(node
				(ref "R2")
				(pin "1")
				(pintype "passive")))
		(net
			(code "3")
			(name "GND")
			(node
				(ref "R2")
				(pin "2")
				(pintype "passive")))))
)";
// Lists the same two parts as the netlist above but no nets, so the connections come from the
// s-expression text alone. A part changed in one of the two texts has to be changed in the other.
constexpr const char* kPassivesXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<export version="E">
  <design>
    <tool>Eeschema 9.0.3</tool>
  </design>
  <components>
    <comp ref="R1">
      <value>10k</value>
      <sheetpath names="/" tstamps="/"/>
    </comp>
    <comp ref="R2">
      <value>10k</value>
      <sheetpath names="/" tstamps="/"/>
    </comp>
  </components>
</export>
)";

class PowerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests work on a copy, because one of them deletes the board file. The board that came with
    // the project is then replaced by the one drawn for the rail fixtures.
    fs::copy(power_fixtures() / "project", proj_, fs::copy_options::recursive);
    fs::copy_file(power_rails_fixture("trace.kicad_pcb"), proj_ / "board.kicad_pcb",
                  fs::copy_options::overwrite_existing);
    frame_.context().options.kicad_cli = standin();
  }
  // The tool's answer about the fixture design.
  CallToolResult ask(const std::string& name, json args) {
    // Fills in the schematic, so the argument tables in the tests hold just what they vary.
    args["schematic"] = (proj_ / "board.kicad_sch").string();
    return frame_.call(name, std::move(args));
  }
  json answer(const std::string& name, json args) {
    CallToolResult r = ask(name, std::move(args));
    EXPECT_FALSE(r.is_error) << *r.first_text();
    return power_body_of(r);
  }

  // proj_ is initialised from dir_ and must stay below it.
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall frame_{{"design_graph"}};
};

}  // namespace power_tools_test

using namespace power_tools_test;

// ---- trace_rail ----

TEST_F(PowerTools, TraceRailFollowsTheRailAndFlagsTwoDrivers) {
  // Stays in scope for the whole test, so the run count further down covers the calls made up to
  // that point.
  Scenario scenario(power_netlists("trace"));
  json a = answer("trace_rail", {{"net", "VCC"}});
  EXPECT_EQ(a["connectivity_source"], "kicad_netlist");
  // VCC is the local name of /Power/VCC. The walk crosses the series part FB1 and so takes in
  // /Power/VCC_F. C3 is not fitted and is kept out of the capacitors, yet its pad is still among
  // the 12 board pads, because the copper is there either way.
  const json expected = json::parse(R"golden({
    "net": "VCC",
    "variant": null,
    "drivers": ["U1.1 (VOUT)", "U2.1"],
    "multiple_drivers": true,
    "load_pins": {"count": 4, "items": ["U3.1 (VDD)", "U3.2 (VDDA)", "U3.3 (VBAT)", "U4.1 (VDD)"], "truncated": false},
    "inferred": {
      "member_nets": ["/Power/VCC", "/Power/VCC_F"],
      "series_elements": [{"reference": "FB1", "value": "BLM18PG221", "from": "/Power/VCC", "to": "/Power/VCC_F"}],
      "capacitors": {"count": 2, "items": ["C1 = 100n", "C2 = 10u"], "truncated": false},
      "test_points": ["TP1"],
      "dnp_skipped": ["C3 = 1u"]
    },
    "board_pads": {"count": 12, "items": [
      "U1.1 at (12.70, 45.72)", "U2.1 at (20.00, 10.00)", "C1.1 at (29.50, 10.00)", "C2.1 at (29.50, 15.00)",
      "U3.1 at (39.00, 19.00)", "U3.2 at (39.00, 20.00)", "U3.3 at (39.00, 21.00)", "FB1.1 at (49.20, 20.00)",
      "FB1.2 at (50.80, 20.00)", "U4.1 at (60.00, 20.00)", "C3.1 at (59.50, 25.00)", "TP1.1 at (70.00, 20.30)"],
      "truncated": false}
  })golden");
  EXPECT_EQ(without_evidence(a), expected);

  // In the Lite variant C2 is not fitted; the exact name needs no resolving.
  json lite = answer("trace_rail", {{"net", "/Power/VCC_F"}, {"variant", "Lite"}, {"limit", 50}});
  EXPECT_EQ(lite["net"], "/Power/VCC_F");
  EXPECT_EQ(lite["variant"], "Lite");
  // The net asked for comes first and the one reached through FB1 second, the reverse of the call
  // above. The pads follow suit: the list now opens with FB1.2, the pad on this side.
  EXPECT_EQ(lite["inferred"]["member_nets"], json::array({"/Power/VCC_F", "/Power/VCC"}));
  // C2 moves from the capacitors to the skipped parts; it does not vanish from the answer.
  EXPECT_EQ(lite["inferred"]["capacitors"]["items"], json::array({"C1 = 100n"}));
  EXPECT_EQ(lite["inferred"]["dnp_skipped"], json::array({"C2 = 10u", "C3 = 1u"}));
  EXPECT_EQ(lite["board_pads"]["items"][0], "FB1.2 at (50.80, 20.00)");

  // limit 0: no items, every count kept.
  json none = answer("trace_rail", {{"net", "VCC"}, {"limit", 0}});
  // truncated says that items were left out, so it is true here although the list is empty. On a
  // rail without loads the list is just as empty but truncated is false.
  EXPECT_EQ(none["load_pins"], (json{{"count", 4}, {"items", json::array()}, {"truncated", true}}));
  EXPECT_EQ(none["inferred"]["capacitors"], (json{{"count", 2}, {"items", json::array()}, {"truncated", true}}));
  EXPECT_EQ(none["board_pads"], (json{{"count", 12}, {"items", json::array()}, {"truncated", true}}));
  EXPECT_EQ(none["drivers"].size(), 2u);  // never cut
  json two = answer("trace_rail", {{"net", "VCC"}, {"limit", 2}});
  EXPECT_EQ(two["load_pins"], (json{{"count", 4}, {"items", {"U3.1 (VDD)", "U3.2 (VDDA)"}}, {"truncated", true}}));
  // Four calls so far, with two variants and several limits, and still just two exports, which
  // fits the two netlist formats. Variant and limit are applied to the finished graph and cause no
  // new export.
  EXPECT_EQ(scenario.runs().size(), 2u);  // one build, reused by every call

  // Without a saved board there is no board_pads key at all.
  fs::remove(proj_ / "board.kicad_pcb");
  json boardless = answer("trace_rail", {{"net", "VCC"}});
  EXPECT_FALSE(boardless.contains("board_pads"));
  EXPECT_EQ(boardless["load_pins"]["count"], 4);
}

TEST_F(PowerTools, TraceRailRefusals) {
  Scenario scenario(power_netlists("trace"));
  // A null message means that just the error kind is checked.
  struct Case {
    json args;
    const char* kind;
    const char* message;
  };
  // VDD is a pin name in this design and no net. vcc shows that names must match in case, while
  // the suggestions are found regardless of it. 4294967296 is 2 to the power of 32, one more than
  // an unsigned 32-bit number can hold, and 1.5 is not a whole number.
  const std::vector<Case> cases = {
      {{{"net", "VDD"}}, "invalid_argument",
       "No net named 'VDD'. Similar names: []"},
      {{{"net", "vcc"}}, "invalid_argument",
       "No net named 'vcc'. Similar names: [\"/Power/VCC\", \"/Power/VCC_F\"]"},
      {{{"net", "VCC"}, {"variant", "Full"}}, "invalid_argument",
       "Variant 'Full' is not defined by this design. Defined variants: [\"Lite\"]"},
      {{{"net", "VCC"}, {"limit", 4294967296.0}}, "invalid_argument", nullptr},
      {{{"net", "VCC"}, {"limit", 1.5}}, "invalid_argument", nullptr},
  };
  for (const auto& c : cases) {
    CallToolResult r = ask("trace_rail", c.args);
    ASSERT_TRUE(r.is_error) << c.args.dump();
    json b = power_body_of(r);
    EXPECT_EQ(b["error"]["kind"], c.kind) << c.args.dump() << " -> " << *r.first_text();
    if (c.message) {
      EXPECT_EQ(b["message"], c.message) << c.args.dump();
    }
  }
}

TEST_F(PowerTools, TraceRailLocalNameMatchingTwoNetsIsAmbiguous) {
  Scenario scenario(power_netlists("two_vcc"));
  CallToolResult r = ask("trace_rail", {{"net", "VCC"}});
  ASSERT_TRUE(r.is_error);
  json b = power_body_of(r);
  // The tool does not pick one of the two nets. It returns the full names, so the caller can
  // repeat the call with one of them.
  EXPECT_EQ(b["error"], (json{{"kind", "ambiguous_target"}, {"target", "VCC"}, {"candidates", {"/A/VCC", "/B/VCC"}}}));
  EXPECT_EQ(b["message"], "Net 'VCC' matches more than one net: [\"/A/VCC\", \"/B/VCC\"]");
  // A longer tail of the path is enough to settle it, even without the leading slash. /B/VCC
  // shares the local name but no part, so it stays out of the member nets.
  json one = answer("trace_rail", {{"net", "A/VCC"}});
  EXPECT_EQ(one["inferred"]["member_nets"], json::array({"/A/VCC"}));
  EXPECT_EQ(one["drivers"], json::array({"U1.1 (VOUT)"}));
  EXPECT_EQ(one["multiple_drivers"], false);
  EXPECT_EQ(one["load_pins"], (json{{"count", 0}, {"items", json::array()}, {"truncated", false}}));
  EXPECT_EQ(one["inferred"]["capacitors"]["count"], 0);
}

// ---- power_tree ----

TEST_F(PowerTools, PowerTreeGolden) {
  Scenario scenario(power_netlists("power"));
  json tree = answer("power_tree", json::object());
  EXPECT_EQ(tree["exporter"], "Eeschema 9.0.3");
  json golden = json::parse(read_file(power_rails_fixture("power_tree.json")));
  EXPECT_EQ(without_evidence(tree), golden) << without_evidence(tree).dump(1);

  // In the Lite variant U11 is not fitted: its stage goes, and +5V feeds one part less.
  json lite = answer("power_tree", {{"variant", "Lite"}});
  // Derived from the golden answer, so the two cannot diverge. The positions are tied to the order
  // in the golden file: stage 2 is U11's and source 1 is +5V. A change to that file may shift
  // them.
  json expected = golden;
  expected["stages"].erase(2);
  expected["sources"][1]["feeds"] = json::array({"U2", "U3", "U5"});
  EXPECT_EQ(without_evidence(lite), expected) << without_evidence(lite).dump(1);

  // Variant names are matched with their case, so lite is not Lite.
  CallToolResult refused = ask("power_tree", {{"variant", "lite"}});
  ASSERT_TRUE(refused.is_error);
  EXPECT_EQ(power_body_of(refused)["message"],
            "Variant 'lite' is not defined by this design. Defined variants: [\"Lite\"]");
}

TEST_F(PowerTools, PowerTreeOfADesignWithoutStages) {
  Scenario scenario(power_netlists("trace"));
  // Two LDOs whose outputs have no input pin and no power_in beside GND.
  json tree = without_evidence(answer("power_tree", json::object()));
  // Sources are the inputs of stages, so without a stage there are none, even though trace_rail
  // reports U1 and U2 as drivers in this same design.
  EXPECT_EQ(tree["stages"], json::array());
  EXPECT_EQ(tree["sources"], json::array());
  EXPECT_EQ(tree["unresolved"], json::parse(R"([
    {"reference": "U1", "value": "AP2112K-3.3", "reason": "has a power output but no input pin"},
    {"reference": "U2", "value": "TLV75533", "reason": "has a power output but no input pin"}])"));
  EXPECT_TRUE(tree["limits"].is_string());
}

TEST_F(PowerTools, PowerTreeOfPassivesOnly) {
  // The texts are handed over inline and not as fixture files. The net is called +5V, but its one
  // pin is passive, and a name alone makes neither a source nor an unresolved part.
  Scenario scenario(json{{"netlist", {{"kicadsexpr", {{"content", kPassivesNetlist}}}, {"kicadxml", {{"content", kPassivesXml}}}}}});
  json tree = without_evidence(answer("power_tree", json::object()));
  EXPECT_EQ(tree, (json{{"stages", json::array()},
                        {"sources", json::array()},
                        {"unresolved", json::array()},
                        {"limits",
                         "Regulators built from discrete transistors and parts whose pins are named differently "
                         "aren't recognized, so a rail missing here may still be driven."}}));
}

// The answer over stages already found: a part can be a stage and
// unresolved at once, and a stage input no stage drives is a source, with the
// connectors on its rail.
TEST(PowerTreeResult, RowsOfStagesSourcesAndUnresolvedParts) {
  // U25 takes +5V and switches /LX25, and L25 leads from there to +1V4. J1 sits on the input rail,
  // which is what makes it a connector of that source.
  auto netlist = tolvane::sexp::read_kicad_netlist(R"((export (version "E") (design (tool "Eeschema 9.0.3"))
    (components
      (comp (ref "U25") (value "U25-v") (sheetpath (names "/") (tstamps "/")))
      (comp (ref "L25") (value "L25-v") (sheetpath (names "/") (tstamps "/")))
      (comp (ref "J1") (value "J1-v") (sheetpath (names "/") (tstamps "/"))))
    (nets
      (net (code "1") (name "+5V") (node (ref "U25") (pin "3") (pintype "power_in")) (node (ref "J1") (pin "1") (pintype "passive")))
      (net (code "2") (name "/LX25") (node (ref "U25") (pin "1") (pinfunction "LX") (pintype "passive")) (node (ref "L25") (pin "1") (pintype "passive")))
      (net (code "3") (name "+1V4") (node (ref "L25") (pin "2") (pintype "passive"))))))");
  ASSERT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", "hash", {"/p/board.kicad_sch"}, std::move(*netlist), 1);
  ASSERT_TRUE(graph) << graph.error().message();
  PowerTree tree;
  tree.graph = *graph;
  // The stage is entered by hand and not searched for, so a failure here lies in building the
  // rows. +5V is the input of a stage and the output of none, hence a source; +1V4 is an output
  // and must not become one.
  tree.stages[StageKey{"U25", "+1V4"}] = PowerStage{"switch_node", {"+5V"}, {"L25"}};
  tree.unresolved["U25"] = kOutputWithoutInput;
  auto result = design_graph::power_tree_result(tree);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, json::parse(R"({
    "stages": [{"reference": "U25", "value": "U25-v", "inputs": ["+5V"], "output": "+1V4", "through": ["L25"],
                "evidence": "switch_node"}],
    "sources": [{"rail": "+5V", "feeds": ["U25"], "connectors": ["J1"]}],
    "unresolved": [{"reference": "U25", "value": "U25-v", "reason": "has a power output but no input pin"}],
    "limits": "Regulators built from discrete transistors and parts whose pins are named differently aren't recognized, so a rail missing here may still be driven."})"));
}

// ---- broken graphs end one call, not the server ----

namespace power_tools_test {

// A copy of a built graph with one of its invariants broken.
std::shared_ptr<DesignGraph> broken_copy(const DesignGraph& g, const std::function<void(DesignGraph&)>& breakage) {
  // The breakage works on a separate object, so the graph it was copied from stays intact and can
  // go back into the cache later. The members are copied one by one: a new one in DesignGraph has
  // to be added here, or the copies would lack it and fail for the wrong reason.
  auto copy = std::make_shared<DesignGraph>();
  copy->root = g.root;
  copy->exporter = g.exporter;
  copy->design_hash = g.design_hash;
  copy->design_files = g.design_files;
  copy->variants = g.variants;
  copy->parts = g.parts;
  copy->nets = g.nets;
  copy->part_index = g.part_index;
  copy->net_index = g.net_index;
  copy->nets_of_part = g.nets_of_part;
  copy->pin_net = g.pin_net;
  copy->ambiguous_references = g.ambiguous_references;
  copy->board_pads = g.board_pads;
  breakage(*copy);
  return copy;
}

}  // namespace power_tools_test

TEST_F(PowerTools, AMissInABrokenGraphIsAHandlerErrorAndTheServerGoesOn) {
  Scenario scenario(power_netlists("power"));
  // This call is made for its side effect: it builds the graph and leaves it in the cache, where
  // the lookup below finds it.
  ASSERT_FALSE(ask("design_graph_status", json::object()).is_error);
  // The cache lookup uses the canonical path as bytes. With another spelling of the path the
  // lookup would miss, and the inserted graphs would not be the ones the tools use.
  const std::string key = tolvane::platform::path_bytes(fs::canonical(proj_ / "board.kicad_sch"));
  SharedDesignGraph built = design_graph_cache(frame_.context()).find(key);
  ASSERT_TRUE(built);

  // says is a piece of the expected reason: the missing reference in quotes, or the general text
  // where the failed lookup does not name its key.
  struct Case {
    const char* what;
    std::function<void(DesignGraph&)> breakage;
    const char* tool;
    json args;
    const char* says;
  };
  // Each case removes one entry from an index while parts and nets still refer to it, a state a
  // proper build does not produce. The lookup must then report an error and not create an empty
  // entry or end the process.
  const std::vector<Case> cases = {
      {"a rail name missing from the net index", [](DesignGraph& g) { g.net_index.erase("+5V"); }, "power_tree",
       json::object(), "no entry found for key"},
      {"a pin's part missing from the part index", [](DesignGraph& g) { g.part_index.erase("L2"); }, "power_tree",
       json::object(), "\"L2\""},
      {"a stage's part missing from the part index", [](DesignGraph& g) { g.part_index.erase("U6"); }, "power_tree",
       json::object(), "\"U6\""},
      {"a series part's nets missing", [](DesignGraph& g) { g.nets_of_part.erase("F1"); }, "trace_rail",
       json{{"net", "+5V"}}, "\"F1\""},
      {"a member net missing from the net index", [](DesignGraph& g) { g.net_index.erase("/VBUS_RAW"); },
       "power_tree", json::object(), "no entry found for key"},
  };
  for (const auto& c : cases) {
    // Takes the place of the previous graph under the same key, so the next call meets the broken
    // copy and does not export the design again.
    design_graph_cache(frame_.context()).insert(key, broken_copy(*built, c.breakage));
    CallToolResult r = ask(c.tool, c.args);
    ASSERT_TRUE(r.is_error) << c.what;
    json b = power_body_of(r);
    EXPECT_EQ(b["error"]["kind"], "handler_error") << c.what << " -> " << *r.first_text();
    EXPECT_NE(b["error"]["reason"].get<std::string>().find(c.says), std::string::npos) << c.what << " -> " << b.dump();
  }
  // The server answers the next call from a sound graph.
  design_graph_cache(frame_.context()).insert(key, built);
  json tree = answer("power_tree", json::object());
  // The full number of stages shows that none of the broken copies touched the shared graph.
  EXPECT_EQ(tree["stages"].size(), 9u);
}
