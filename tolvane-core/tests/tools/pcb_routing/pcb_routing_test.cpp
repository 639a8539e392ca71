// The pcb_routing toolset: the zone schema it shares, route_copper's request
// parser, and the live copper tools against the KiCad
// stand-in (footprints with copper layers, offsets and nets, tracks, vias,
// deterministic KIIDs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "../../support/board_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/argument_glossary.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/layers.hpp"
#include "../../../src/tools/pcb_routing/routing_tools.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
namespace cmd = kiapi::common::commands;
namespace pr = pcb_routing;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::tolvane::test::run_body;

constexpr const char* kCreateItems = "kiapi.common.commands.CreateItems";
constexpr const char* kDeleteItems = "kiapi.common.commands.DeleteItems";
constexpr const char* kRoutingBeginCommit = "kiapi.common.commands.BeginCommit";
constexpr const char* kSaveDocumentToString = "kiapi.common.commands.SaveDocumentToString";
constexpr const char* kEndCommit = "kiapi.common.commands.EndCommit";

// ---- the descriptor table ----

// The copper pour publishes the zone schema the board toolset's add_zone shares.
TEST(PcbRoutingTable, CopperPourTakesTheSharedZoneSchema) {
  // The shared schema goes through normalize_tool_schema and describe_common_arguments before it
  // is compared, because the table entry equals that finished form. A step added to how the table
  // is finished has to be repeated here.
  json zone = add_zone_input_schema();
  normalize_tool_schema(zone);
  describe_common_arguments(zone);
  // Without this flag the test would pass with no comparison made if the table had no
  // add_copper_pour.
  bool found = false;
  for (const auto& t : pcb_routing_tools())
    if (t.name == "add_copper_pour") {
      found = true;
      EXPECT_EQ(t.input_schema, zone);
    }
  EXPECT_TRUE(found);
}

// Tools are called by name through ToolCall, so schema checks, handler and answer wording all take
// part. Nothing answers at the IPC address: a refusal naming an argument was made without KiCad,
// while the text "KiCAD must be running" shows that the call passed its argument checks and got as
// far as asking for it.
class PcbRoutingServed : public ::testing::Test {
 protected:
  // Set before a test makes its first call, so that no test here can reach a KiCad that happens to
  // run on the machine.
  void SetUp() override { tools_.context().options.ipc_address = folder_.dead_address(); }
  // Gives just the "error" object of a refused call. The arguments are taken by value, so a test
  // can hand in a shared base and go on changing its own copy.
  json refusal(const std::string& name, json args) { return error_json(tools_.call(name, std::move(args)))["error"]; }

  // Members are built in this order and destroyed in reverse, so the isolated state is there
  // before the tools are built and is still there while they are torn down.
  tolvane::test::IsolatedState state_;
  BoardFolder folder_;
  tolvane::test::ToolCall tools_{{"project", "config", "pcb_routing"}};
};

TEST_F(PcbRoutingServed, ArgumentsAreRefusedBeforeTheHandlerInRequiredOrder) {
  // Both net_name and layer are absent here, and route_trace needs both. The first assertion
  // expects net_name to be named, so the answer follows the required order and reports one field,
  // not a list.
  const json base{{"board", "/w/a.kicad_pcb"}, {"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 0}};
  json both_missing = refusal("route_trace", base);
  EXPECT_EQ(both_missing["field"], "net_name");
  json null_layer = base;
  null_layer["net_name"] = "GND";
  // A null is refused like a bad value: the key is present, yet the answer still names layer.
  null_layer["layer"] = nullptr;
  EXPECT_EQ(refusal("route_trace", null_layer)["field"], "layer");
  // Everything route_trace requires is given this time, so the unknown key "net" is the one thing
  // left to refuse.
  json wrong_key = base;
  wrong_key["net"] = "GND";
  wrong_key["net_name"] = "GND";
  wrong_key["layer"] = "F.Cu";
  EXPECT_EQ(refusal("route_trace", wrong_key)["kind"], "invalid_argument");
  // The unknown key "z" sits inside an entry of 'vias', so the schema has to be applied to nested
  // objects as well as to the top level.
  json via_extra{{"board", "/w/a.kicad_pcb"}, {"vias", {{{"net", "GND"}, {"x", 1}, {"y", 1}, {"z", 1}}}}};
  EXPECT_EQ(refusal("route_copper", via_extra)["kind"], "invalid_argument");
  EXPECT_EQ(refusal("get_netclasses", json{{"board", "/w/a.kicad_pcb"}, {"board_source", "file"}})["kind"],
            "invalid_argument");
}

TEST_F(PcbRoutingServed, SesImportToolsRefuseTheirArgumentsBeforeReadingAnything) {
  const std::string board = "/w/a.kicad_pcb";
  // This test creates neither the board nor a.ses, yet the answer blames the manifest: the import
  // does not stop at those two files before it has looked for the manifest.
  CallToolResult r = tools_.call("apply_specctra_ses", json{{"board", board},
                                                     {"ses_path", "a.ses"},
                                                     {"manifest_path", "/w/missing-manifest.json"},
                                                     {"candidate_output_path", "c.kicad_pcb"}});
  ASSERT_TRUE(r.is_error);
  json body = json::parse(first_text(r));
  EXPECT_EQ(body["error"]["kind"], "invalid_argument");
  EXPECT_EQ(body["message"], "Invalid 'manifest_path': must name an existing reverse-manifest JSON file");
  // Two arguments are bad here, the extension of a.txt and the manifest "m", which the test never
  // makes. The extension is judged first, so the message is about ses_path.
  r = tools_.call("plan_specctra_ses_import", json{{"board", board}, {"ses_path", "a.txt"}, {"manifest_path", "m"}});
  ASSERT_TRUE(r.is_error);
  body = json::parse(first_text(r));
  EXPECT_EQ(body["message"], "Invalid 'ses_path': must have the .ses extension");
}

// Past the schema, one or two arguments bad at once: each call is refused by
// the first rule it breaks, in the order the tools read them, and the import
// answers a candidate that already exists only after every argument.
TEST_F(PcbRoutingServed, SesImportArgumentsAreRefusedInTheirOrder) {
  const std::string dir = folder_.path().string();
  const std::string board = dir + "/a.kicad_pcb";
  // folder_.board writes the file, so this candidate path is already occupied. The path called
  // none, by contrast, is never created.
  const std::string taken = folder_.board("taken.kicad_pcb").string();
  const std::string none = dir + "/none.json";
  // One call and the first refusal it must meet. Arguments that a row leaves out come later in the
  // reading order than the one refused, so their absence must not show in the answer.
  struct Case {
    const char* tool;
    json args;
    std::string refused;  // "<kind>:<field>", or "missing:<key>" for a failure the pipeline words
  };
  const char* plan = "plan_specctra_ses_import";
  const char* apply = "apply_specctra_ses";
  // Both tools judge the board before they read ses_path. apply reads board and
  // candidate_output_path as text first, then judges board, then the candidate's extension, then
  // reads ses_path and manifest_path, and only then judges the extension of ses_path. An occupied
  // candidate is answered next, ahead of a manifest file that does not exist: with the path taken
  // the last good-looking call gives "conflict:", with a free path the same call gives
  // "invalid_argument:manifest_path".
  const std::vector<Case> cases = {
      {plan, {{"board", 5}, {"ses_path", "a.txt"}}, "missing:board"},
      {plan, {{"board", "a.txt"}, {"ses_path", 5}}, "invalid_argument:board"},
      {plan, {{"board", board}, {"ses_path", 5}, {"manifest_path", none}}, "missing:ses_path"},
      {plan, {{"board", board}, {"ses_path", "a.ses"}, {"manifest_path", 5}}, "missing:manifest_path"},
      {plan, {{"board", board}, {"ses_path", "a.txt"}, {"manifest_path", none}}, "invalid_argument:ses_path"},
      {plan, {{"board", board}, {"ses_path", "a.ses"}, {"manifest_path", none}}, "invalid_argument:manifest_path"},
      {apply, {{"board", "a.txt"}, {"candidate_output_path", 5}}, "missing:candidate_output_path"},
      {apply, {{"board", "a.txt"}, {"candidate_output_path", "c.txt"}}, "invalid_argument:board"},
      {apply, {{"board", board}, {"candidate_output_path", "c.txt"}, {"ses_path", 5}},
       "invalid_argument:candidate_output_path"},
      {apply, {{"board", board}, {"candidate_output_path", taken}, {"ses_path", 5}}, "missing:ses_path"},
      {apply, {{"board", board}, {"candidate_output_path", taken}, {"ses_path", "a.txt"}, {"manifest_path", none}},
       "invalid_argument:ses_path"},
      {apply, {{"board", board}, {"candidate_output_path", taken}, {"ses_path", "a.ses"}, {"manifest_path", none}},
       "conflict:"},
      {apply,
       {{"board", board}, {"candidate_output_path", dir + "/c.kicad_pcb"}, {"ses_path", "a.txt"}, {"manifest_path", 5}},
       "missing:manifest_path"},
      {apply,
       {{"board", board}, {"candidate_output_path", dir + "/c.kicad_pcb"}, {"ses_path", "a.txt"}, {"manifest_path", none}},
       "invalid_argument:ses_path"},
      {apply,
       {{"board", board}, {"candidate_output_path", dir + "/c.kicad_pcb"}, {"ses_path", "a.ses"}, {"manifest_path", none}},
       "invalid_argument:manifest_path"},
  };
  for (const Case& c : cases) {
    // handle is used in place of call because it leaves a failed answer as an error value. That
    // lets the test tell a MissingArgument, which the pipeline would turn into words, from a
    // refusal the tool worded itself.
    ToolAnswer answer = tools_.handle(c.tool, c.args);
    std::string refused;
    if (!answer) {
      // A value of the wrong type counts as missing too: board given as 5 ends up here as
      // "missing:board". Other errors fall back to describe(), so an unexpected one shows its own
      // text when the comparison fails.
      const auto* missing = answer.error().find<MissingArgument>();
      refused = missing ? "missing:" + missing->key : answer.error().describe();
    } else {
      const json e = error_json(*answer)["error"];
      // The defaults keep an error without a field from throwing. The conflict answer has none,
      // which is why its expected text ends at the colon.
      refused = e.value("kind", "") + ":" + e.value("field", "");
    }
    EXPECT_EQ(refused, c.refused) << c.tool << " " << c.args.dump();
  }
}

TEST_F(PcbRoutingServed, NetAndNetClassToolsAreServed) {
  // The board file holds one net, with code 0, so the first net added must be given code 1.
  const fs::path board = folder_.board("n.kicad_pcb", "(kicad_pcb\n\t(version 20241229)\n\t(net 0 \"\")\n)\n");
  // get_nets_list needs a live KiCad and says so, while add_net below works on the same board with
  // nothing running, since it edits the file.
  EXPECT_THAT(first_text(tools_.call("get_nets_list", json{{"board", board.string()}})),
              ::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "));
  EXPECT_EQ(json::parse(first_text(tools_.call("add_net", json{{"board", board.string()}, {"net_name", "GND"}}))),
            json({{"created", true}, {"net_id", 1}, {"net_name", "GND"}}));
  // Net classes are kept in the project file, which does not exist yet. The call is refused and
  // does not create one.
  EXPECT_THAT(first_text(tools_.call("create_netclass", json{{"board", board.string()}, {"name", "HV"}})),
              ::testing::StartsWith("No project file at "));
  // Only the settings named change: the schema's defaults are not filled in.
  write_text(folder_.path() / "n.kicad_pro",
             R"({"net_settings": {"classes": [{"name": "HV", "clearance": 0.5, "via_drill": 1.0}]}})");
  // HV already has a clearance of 0.5 and gets a trace width of 0.3 here. The clearance must
  // survive, and via_diameter, which neither the file nor the call sets, must come back null and
  // not as a default.
  json updated = json::parse(first_text(tools_.call("create_netclass", json{{"board", board.string()}, {"name", "HV"}, {"trace_width", 0.3}})));
  EXPECT_EQ(updated["clearance"], 0.5);
  EXPECT_EQ(updated["trace_width"], 0.3);
  EXPECT_EQ(updated["via_diameter"], nullptr);
  json report = json::parse(first_text(tools_.call("get_netclasses", json{{"board", board.string()}})));
  // With KiCad out of reach the report is drawn from the files and gives the reason why. The count
  // of 1 is GND alone, so the net with code 0 is left out.
  EXPECT_EQ(report["source_evidence"]["reason"], "kicad_ipc_unreachable");
  EXPECT_EQ(report["nets_on_board"], 1);
  // This step depends on the two before it: GND was put on the board by add_net, and HV is in the
  // project file written above.
  EXPECT_EQ(json::parse(first_text(tools_.call("assign_net_to_class",
                                        json{{"board", board.string()}, {"net_name", "GND"}, {"netclass", "HV"}})))["assigned"],
            true);
}

TEST_F(PcbRoutingServed, ServedRouteTraceWithoutKiCadSaysSo) {
  // These arguments pass the schema, so the refusal comes from the tool itself when it tries to
  // reach KiCad.
  CallToolResult r = tools_.call("route_trace", json{{"board", "/w/a.kicad_pcb"}, {"net_name", "GND"}, {"layer", "F.Cu"},
                                              {"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 0}, {"width", 1}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(first_text(r), ::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "));
}

// ---- the contact check ----

// ---- route_copper's request ----

struct ParseCase {
  // Also used as the name of the generated test, so it must be unique in the table and contain
  // just letters, digits and underscores.
  std::string name;
  json args;
  std::string refusal;  // empty: accepted
};

// Builds one entry of 'routes' on GND. Keys in extra are merged last and win over those set here,
// so a case can add a width or replace the net.
json route(std::string layer, json points, json extra = json::object()) {
  json r{{"net", "GND"}, {"layer", std::move(layer)}, {"points", std::move(points)}};
  r.update(extra);
  return r;
}
// Builds one entry of 'vias' on GND with no sizes, so the parser's defaults apply unless extra
// names a drill or a pad size.
json via_at(double x, double y, json extra = json::object()) {
  json v{{"net", "GND"}, {"x", x}, {"y", y}};
  v.update(extra);
  return v;
}
// The shortest list of points the parser takes: two points that differ, 1 mm apart.
const json kLine = json::parse("[[0,0],[1,0]]");

class RouteCopperParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RouteCopperParse, RefusesTheFirstBadEntry) {
  // The parser gets the bare arguments, with neither schema nor board in front of it. So it has to
  // catch wrong types by itself, and it cannot know which copper layers a board has.
  auto plan = pr::parse_route_copper_request(GetParam().args);
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(plan) << plan.error().message();
  } else {
    // This has to be fatal: reading the error of a plan that was accepted would be invalid.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), GetParam().refusal);
  }
}

// Each refused case pins the exact message with the index of its entry. In4294967296 is 2^32, one
// more than 32 bits hold. A point at 0.0000004 mm is 0.4 nm, which rounds to 0 and so repeats the
// point before it. A via with a drill of 0.8 is refused because the default pad size is also 0.8.
// Duplicate routes are found by net, layer and points, whatever their width; duplicate vias by
// position alone, even on another net. Routes are judged before vias, so a bad route hides a bad
// via.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteCopperParse,
    ::testing::Values(
        ParseCase{"board_alone", json{{"board", "b"}}, "Give at least one entry in 'routes' or 'vias'"},
        ParseCase{"both_empty", json{{"routes", json::array()}, {"vias", json::array()}},
                  "Give at least one entry in 'routes' or 'vias'"},
        ParseCase{"routes_object", json{{"routes", {{"net", "GND"}}}}, "Give at least one entry in 'routes' or 'vias'"},
        ParseCase{"inner_on_two_layers", json{{"routes", {route("In4.Cu", kLine)}}}, ""},
        // A name the board may give a layer: the board judges it.
        ParseCase{"board_name", json{{"routes", {route("Component side", kLine)}}}, ""},
        ParseCase{"plus_sign", json{{"routes", {route("In+7.Cu", kLine)}}}, ""},
        ParseCase{"leading_zeros", json{{"routes", {route("In007.Cu", kLine)}}}, ""},
        ParseCase{"lower_case", json{{"routes", {route("in1.cu", kLine)}}},
                  "routes[0]: 'layer' must be a copper layer, got 'in1.cu'"},
        ParseCase{"no_number", json{{"routes", {route("In.Cu", kLine)}}},
                  "routes[0]: 'layer' must be a copper layer, got 'In.Cu'"},
        ParseCase{"minus_sign", json{{"routes", {route("In-1.Cu", kLine)}}},
                  "routes[0]: 'layer' must be a copper layer, got 'In-1.Cu'"},
        ParseCase{"trailing_space", json{{"routes", {route("F.Cu ", kLine)}}},
                  "routes[0]: 'layer' must be a copper layer, got 'F.Cu '"},
        ParseCase{"too_big", json{{"routes", {route("In4294967296.Cu", kLine)}}},
                  "routes[0]: 'layer' must be a copper layer, got 'In4294967296.Cu'"},
        ParseCase{"empty_net", json{{"routes", {json{{"net", ""}, {"layer", "F.Cu"}, {"points", kLine}}}}},
                  "routes[0]: 'net' must be a non-empty string"},
        ParseCase{"repeated_point", json{{"routes", {route("F.Cu", json::parse("[[0,0],[0,0],[1,0]]"))}}},
                  "routes[0]: two consecutive points are the same"},
        ParseCase{"same_nanometre", json{{"routes", {route("F.Cu", json::parse("[[0,0],[0.0000004,0],[1,0]]"))}}},
                  "routes[0]: two consecutive points are the same"},
        ParseCase{"back_to_start", json{{"routes", {route("F.Cu", json::parse("[[0,0],[1,0],[0,0]]"))}}}, ""},
        ParseCase{"one_point", json{{"routes", {route("F.Cu", json::parse("[[0,0]]"))}}},
                  "routes[0]: 'points' needs at least two points"},
        ParseCase{"three_numbers", json{{"routes", {route("F.Cu", json::parse("[[0,0,0],[1,0]]"))}}},
                  "routes[0]: each point must be [x, y]"},
        ParseCase{"zero_width", json{{"routes", {route("F.Cu", kLine, {{"width", 0}})}}},
                  "routes[0]: 'width' must be positive"},
        ParseCase{"text_width", json{{"routes", {route("F.Cu", kLine, {{"width", "0.2"}})}}},
                  "routes[0]: 'width' must be a number"},
        ParseCase{"duplicate_route",
                  json{{"routes", {route("F.Cu", kLine, {{"width", 0.2}}), route("F.Cu", kLine, {{"width", 0.3}})}}},
                  "routes[1]: duplicates an earlier route"},
        ParseCase{"reversed_is_not_duplicate",
                  json{{"routes", {route("F.Cu", kLine), route("F.Cu", json::parse("[[1,0],[0,0]]"))}}}, ""},
        ParseCase{"duplicate_via_position",
                  json{{"vias", {via_at(1, 1), via_at(1, 1, {{"net", "VCC"}, {"drill", 0.3}})}}},
                  "vias[1]: duplicates an earlier via position"},
        ParseCase{"drill_not_smaller", json{{"vias", {via_at(1, 1, {{"drill", 0.8}})}}},
                  "vias[0]: 'pad_size' must be more than the drill's 0.8 mm, or the via has no copper ring"},
        ParseCase{"drill_larger", json{{"vias", {via_at(1, 1, {{"drill", 1.2}})}}},
                  "vias[0]: 'pad_size' must be more than the drill's 1.2 mm, or the via has no copper ring"},
        ParseCase{"via_without_y", json{{"vias", {json{{"net", "GND"}, {"x", 1}}}}},
                  "vias[0]: 'x' and 'y' must be numbers"},
        ParseCase{"routes_before_vias",
                  json{{"routes", {route("F.Cu", kLine), route("B.Cu", json::parse("[[0,0]]"))}},
                       {"vias", {via_at(1, 1, {{"drill", 0}})}}},
                  "routes[1]: 'points' needs at least two points"},
        ParseCase{"via_refused_after_routes", json{{"routes", {route("F.Cu", kLine)}}, {"vias", {via_at(1, 1, {{"drill", -1}})}}},
                  "vias[0]: 'drill' must be positive"}),
    [](const auto& info) { return info.param.name; });

// A route of n points makes n - 1 segments, so 4, 2 and 2 points give 3 + 1 + 1 = 5. The last two
// routes have the same points but different layers, and must not be taken for duplicates.
TEST(RouteCopperParse, CountsSegmentsOfEveryRoute) {
  auto plan = pr::parse_route_copper_request(json{
      {"routes",
       {route("F.Cu", json::parse("[[0,0],[1,0],[1,1],[2,1]]")), route("F.Cu", json::parse("[[5,5],[6,5]]")),
        route("B.Cu", json::parse("[[5,5],[6,5]]"))}}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->segment_count, 5u);
}

// ---- the live tools against the stand-in ----

bt::Pad pad_message(const std::string& number, double x, double y, const std::string& net,
                    const std::vector<std::string>& layers, double w, double h) {
  // Positions and sizes come in as millimetres and are stored as whole nanometres. The list of
  // layers must not be empty, because its first entry is read below without a check.
  bt::Pad pad;
  pad.set_number(number);
  pad.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  pad.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  // An empty net leaves the net field unset, which is not the same message as a net whose name is
  // empty.
  if (!net.empty()) pad.mutable_net()->set_name(net);
  auto* stack = pad.mutable_pad_stack();
  for (const auto& l : layers) stack->add_layers(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name(l)));
  // One copper entry is written, for the first layer named. The pad's size is carried there, so a
  // pad on several layers still has a single size.
  auto* copper = stack->add_copper_layers();
  copper->set_layer(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name(layers.front())));
  copper->mutable_size()->set_x_nm(ipc::mm_to_nm(w));
  copper->mutable_size()->set_y_nm(ipc::mm_to_nm(h));
  return pad;
}

// The footprint is given no position of its own, and its pads are made with board coordinates: pad
// 1 of R1 is later expected at exactly (10, 10).
bt::FootprintInstance footprint(const std::string& ref, const std::vector<bt::Pad>& pads) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.set_layer(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name("F.Cu")));
  // The definition holds items of mixed types as packed messages, so each pad is wrapped together
  // with its type name.
  for (const auto& p : pads) *fp.mutable_definition()->add_items() = ipc::pack_any(p, ipc::message_names::pad);
  return fp;
}

// The default width of 0.25 mm is also what the routing tools use when a call gives none, so these
// tracks look like ones the tools made.
bt::Track track_message(const std::string& net, const std::string& layer, double x1, double y1, double x2, double y2,
                        double width = 0.25) {
  bt::Track t;
  t.mutable_start()->set_x_nm(ipc::mm_to_nm(x1));
  t.mutable_start()->set_y_nm(ipc::mm_to_nm(y1));
  t.mutable_end()->set_x_nm(ipc::mm_to_nm(x2));
  t.mutable_end()->set_y_nm(ipc::mm_to_nm(y2));
  t.mutable_width()->set_value_nm(ipc::mm_to_nm(width));
  t.set_layer(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name(layer)));
  t.mutable_net()->set_name(net);
  return t;
}

// Only the outer copper is described, with the same size in x and y for a round via. No drill and
// no layers are set.
bt::Via via_message(const std::string& net, double x, double y, double diameter) {
  bt::Via v;
  v.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  v.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  auto* copper = v.mutable_pad_stack()->add_copper_layers();
  copper->mutable_size()->set_x_nm(ipc::mm_to_nm(diameter));
  copper->mutable_size()->set_y_nm(ipc::mm_to_nm(diameter));
  v.mutable_net()->set_name(net);
  return v;
}

Fault unreadable_reply() {
  Fault f;
  f.garbage_envelope = true;
  return f;
}

// A board in the stand-in: R1 (pads on GND at (10, 10) and VCC at (10, 12))
// and R2 (GND at (20, 15)), one GND
// track on F.Cu, one VCC via, and the nets GND, VCC, D+ and D-.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = folder_.board("a.kicad_pcb");
    doc_ = kicad_.add_board(board_.string());
    r1_id_ = kicad_.add_item(doc_, footprint("R1", {pad_message("1", 10, 10, "GND", {"F.Cu"}, 1, 1),
                                                    pad_message("2", 10, 12, "VCC", {"F.Cu"}, 1, 1)}));
    kicad_.add_item(doc_, footprint("R2", {pad_message("1", 20, 15, "GND", {"F.Cu"}, 1, 1)}));
    track_id_ = kicad_.add_item(doc_, track_message("GND", "F.Cu", 30, 30, 40, 30));
    via_id_ = kicad_.add_item(doc_, via_message("VCC", 50, 50, 0.8));
    kicad_.with_state([](StandInState& st) {
      // Codes run from 1 in the order listed: GND 1, VCC 2, D+ 3 and D- 4. The tools refuse a net
      // that is not in this list, so a test that needs another one has to add it here.
      int code = 1;
      for (const char* name : {"GND", "VCC", "D+", "D-"}) {
        bt::Net net;
        net.mutable_code()->set_value(code++);
        net.set_name(name);
        st.documents.at(0).nets.push_back(net);
      }
      return 0;
    });
  }

  // Makes a new context for each call, but points it at the one session, so what a call learns
  // about the board is there for the next. Passing folder_.dead_address() plays a KiCad that has
  // gone away.
  LiveBoardContext context(std::optional<std::string> address = {}) {
    LiveBoardContext c;
    c.ipc_address = address.value_or(kicad_.address());
    c.session = &session_;
    return c;
  }
  // Sets the board last, replacing one already given, so tests that want another board build their
  // arguments without this helper.
  json with_board(json args) {
    args["board"] = board_.string();
    return args;
  }
  std::vector<bt::Track> tracks() {
    return kicad_.with_state([](StandInState& st) {
      std::vector<bt::Track> out;
      for (const auto& item : st.documents.at(0).items)
        if (bt::Track t; ipc::any_type_is(item, ipc::message_names::track) && t.ParseFromString(item.value()))
          out.push_back(t);
      return out;
    });
  }
  // Counts items of every kind. SetUp leaves four: two footprints, one track and one via.
  std::size_t item_count() {
    return kicad_.with_state([](StandInState& st) { return st.documents.at(0).items.size(); });
  }
  // The messages of the commits that were closed, which is how a test proves that several items
  // went in as one undo step.
  std::vector<std::string> commits() {
    return kicad_.with_state([](StandInState& st) { return st.committed_messages; });
  }

  BoardFolder folder_;
  fs::path board_;
  KiCadStandIn kicad_;
  ipc::DocumentSpecifier doc_;
  // Contexts hold a plain pointer to this, so it has to live as long as the calls made with them.
  // The fixture owning it takes care of that.
  BoardSession session_;
  std::string r1_id_, track_id_, via_id_;
};

// Returns a value, so it cannot use ASSERT. It records the failure and hands back a null value in
// place of reading an absent result, and text that is not JSON is parsed without throwing, so the
// caller's comparison fails in the ordinary way.
json ok_body(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return json();
  EXPECT_FALSE(r->is_error) << first_text(*r);
  return json::parse(first_text(*r), nullptr, false);
}

// Unlike ok_body this does not look at is_error, because it serves answers given as plain
// sentences, which are refusals in these tests.
std::string text_of(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  return r ? first_text(*r) : std::string();
}

// The copper tools as their tables run them: the request read, then the
// body.
Result<CallToolResult> route_trace(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_route_trace, pr::route_trace, args, context);
}
Result<CallToolResult> route_pad_to_pad(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_route_pad_to_pad, pr::route_pad_to_pad, args, context);
}
Result<CallToolResult> add_via(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_add_via, pr::add_via, args, context);
}
Result<CallToolResult> route_copper(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_route_copper, pr::route_copper, args, context);
}

TEST_F(Live, RouteTraceCreatesOneTrackInWholeNanometres) {
  // 15.0000004 mm is 15000000.4 nm and is stored as 15000000, so the answer must say 15.0. No
  // width is given, which brings in the default of 0.25.
  json body = ok_body(route_trace(
      with_board({{"net_name", "GND"}, {"layer", "B.Cu"}, {"x1", 10}, {"y1", 20}, {"x2", 15.0000004}, {"y2", 20}}), context()));
  // The ends as KiCad stored them, in whole nanometres, not as asked.
  EXPECT_EQ(body, json::parse(R"({"from":{"x":10.0,"y":20.0},"layer":"B.Cu","net":"GND","to":{"x":15.0,"y":20.0},"width":0.25})"));
  // Compared as text and not as parsed JSON: two JSON values count as equal whether a number is
  // written 10 or 10.0, so just the text can pin the key order and the decimals.
  EXPECT_EQ(first_text(*route_trace(with_board({{"net_name", "GND"}, {"layer", "B.Cu"}, {"x1", 10}, {"y1", 21},
                                                    {"x2", 11}, {"y2", 21}}),
                                         context())),
            R"({"from":{"x":10.0,"y":21.0},"layer":"B.Cu","net":"GND","to":{"x":11.0,"y":21.0},"width":0.25})");
  auto all = tracks();
  // One track from SetUp and the two made above. Index 1 is the first of them, the one whose end
  // was rounded.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].end().x_nm(), 15000000);
  EXPECT_EQ(all[1].width().value_nm(), 250000);
  EXPECT_EQ(all[1].net().name(), "GND");
  // One item in one request is a single step already, so no commit is opened around it.
  EXPECT_EQ(kicad_.count(kRoutingBeginCommit), 0u);
  // A live call that succeeds leaves the board in the session, which later calls on the same board
  // can draw on.
  EXPECT_TRUE(session_.contains(board_));
}

TEST_F(Live, RouteTraceRefusesContactsAndBadArgumentsCreatingNothing) {
  const std::size_t before = item_count();
  // The new VCC track runs along x = 35 from y = 25 to 35 and crosses the GND track, which lies at
  // y = 30 from x = 30 to 40. They meet at (35, 30) on the same layer.
  auto touching = route_trace(
      with_board({{"net_name", "VCC"}, {"layer", "F.Cu"}, {"x1", 35}, {"y1", 25}, {"x2", 35}, {"y2", 35}}), context());
  json e = error_json(*touching);
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["operation"], "route_trace");
  EXPECT_EQ(e["error"]["reasons"], json({"a track (GND) from (30, 30) to (40, 30)"}));
  EXPECT_EQ(e["message"],
            "route_trace refused: a track (GND) from (30, 30) to (40, 30). No track was added. Route around it, or "
            "use another layer.");
  EXPECT_EQ(item_count(), before);

  const json base{{"net_name", "GND"}, {"layer", "F.Cu"}, {"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 0}};
  // Applies one change to a request that is otherwise good and returns the error object, so the
  // field named can come from nothing but that change.
  auto field_of = [&](json patch) {
    json args = with_board(base);
    args.update(patch);
    auto r = route_trace(args, context());
    return error_json(*r)["error"];
  };
  EXPECT_EQ(field_of({{"width", 0}})["reason"], "must be a positive number of millimetres");
  EXPECT_EQ(field_of({{"width", -0.1}})["field"], "width");
  EXPECT_EQ(field_of({{"layer", "F.Silkscreen"}})["reason"],
            "'F.Silkscreen' is not a copper layer; use F.Cu, B.Cu or an inner In<n>.Cu");
  // Half a nanometre is no length. The next line goes further: 1.000001 against 1 is a whole
  // nanometre, and it is refused too, so the rule is wider than two equal ends.
  EXPECT_EQ(field_of({{"x2", 0.0000005}})["reason"], "the segment has zero length: (x2, y2) is (x1, y1)");
  EXPECT_EQ(field_of({{"x1", 1}, {"y1", 1}, {"x2", 1.000001}, {"y2", 1}})["field"], "x2");
  EXPECT_EQ(item_count(), before);
  EXPECT_EQ(kicad_.count(kCreateItems), 0u);
}


// A copper layer by the name KiCad gives it ("Component side" for F.Cu) is
// the layer itself; one the board does not have (In1.Cu on two layers, and
// In0.Cu and In31.Cu, which no board has) is refused naming the board's
// copper layers, by every copper tool, before anything is created, and by
// the track listing rather than answered with no track.
TEST_F(Live, CopperToolsTakeTheBoardsLayerNamesAndRefuseLayersItLacks) {
  kicad_.with_state([](StandInState& st) {
    st.documents.at(0).layer_names[ipc::kLayerFCu] = "Component side";
    return 0;
  });
  // The board's own name is accepted on the way in, but the answer gives the standard name, so
  // callers see one spelling whatever they sent.
  json made = ok_body(route_trace(
      with_board({{"net_name", "GND"}, {"layer", "Component side"}, {"x1", 10}, {"y1", 20}, {"x2", 15}, {"y2", 20}}),
      context()));
  EXPECT_EQ(made["layer"], "F.Cu") << made.dump();
  ASSERT_EQ(tracks().size(), 2u);
  const std::size_t before = item_count();
  const std::size_t created = kicad_.count(kCreateItems);

  using Run = std::function<Result<CallToolResult>(const json&)>;
  // The wrappers below bring five tools to one signature, so that one loop can check the same
  // refusal for each of them.
  const Run trace = [&](const json& a) { return route_trace(a, context()); };
  const Run pads = [&](const json& a) { return route_pad_to_pad(a, context()); };
  const Run modify = [&](const json& a) { return run_body(pr::read_modify_trace, pr::modify_trace, a, context()); };
  const Run pair = [&](const json& a) {
    return run_body(pr::read_route_differential_pair, pr::route_differential_pair, a, context());
  };
  const Run traces = [&](const json& a) { return run_body(pr::read_query_traces, pr::query_traces, a, context()); };
  // Both tracks on F.Cu must be found, the one from SetUp and the one just made, though neither
  // was stored under the board's own name.
  json listed = ok_body(traces(with_board({{"layer", "Component side"}})));
  ASSERT_EQ(listed["count"], 2) << listed.dump();
  for (const json& t : listed["traces"]) EXPECT_EQ(t["layer"], "F.Cu") << listed.dump();
  const json segment{{"net_name", "GND"}, {"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}};
  const json pad_ends{{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}};
  const json centre{{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}};
  json replaced = segment;
  replaced["uuid"] = track_id_;
  // "Top" is included because it looks like a layer name but is neither a standard name nor one
  // this board uses. Each layer is tried with each of the five tools, which makes 20 refusals.
  for (const char* layer : {"In1.Cu", "In0.Cu", "In31.Cu", "Top"}) {
    for (const auto& [run, base] : {std::pair{&trace, segment}, std::pair{&pads, pad_ends},
                                    std::pair{&modify, replaced}, std::pair{&pair, centre},
                                    std::pair{&traces, json::object()}}) {
      SCOPED_TRACE(std::string(layer) + " " + base.dump());
      json args = with_board(base);
      args["layer"] = layer;
      json e = error_json(*(*run)(args));
      // The whole error object is compared. The layer list shows a name in brackets just where the
      // board has renamed a layer, so B.Cu stands alone.
      EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "layer"},
                                  {"reason", "'" + std::string(layer) +
                                                 "' is not a copper layer of this board; its copper layers are "
                                                 "F.Cu (\"Component side\"), B.Cu"}}))
          << e.dump();
    }
  }
  // route_copper takes each route's layer so, and refuses the whole request
  // for one the board lacks, before it reads or sends anything else.
  const std::size_t nets = kicad_.count("kiapi.board.commands.GetNets");
  for (const char* layer : {"In4.Cu", "In007.Cu", "Top"}) {
    SCOPED_TRACE(layer);
    // The first route is good and the second is not. The answer must name index 1, and the good
    // route must not be laid either.
    json routes = with_board({{"routes", {route("F.Cu", json::parse("[[100,0],[101,0]]")),
                                          route(layer, json::parse("[[100,5],[101,5]]"))}}});
    EXPECT_EQ(text_of(route_copper(routes, context())),
              "Nothing routed. routes[1]: '" + std::string(layer) +
                  "' is not a copper layer of this board; its copper layers are F.Cu (\"Component side\"), B.Cu.");
  }
  EXPECT_EQ(kicad_.count("kiapi.board.commands.GetNets"), nets);
  EXPECT_EQ(item_count(), before);
  EXPECT_EQ(kicad_.count(kCreateItems), created);
  json routed = ok_body(route_copper(
      with_board({{"routes", {route("Component side", json::parse("[[100,0],[101,0]]"))}}}), context()));
  EXPECT_EQ(routed["tracks_created"], 1);
  EXPECT_EQ(tracks().back().layer(), bt::BL_F_Cu);
}

TEST_F(Live, RouteTraceAnswersFailuresByClass) {
  const json args{{"net_name", "NOPE"}, {"layer", "F.Cu"}, {"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 0}};
  EXPECT_EQ(text_of(route_trace(with_board(args), context())),
            "Net 'NOPE' is not on the board open in KiCad, so no copper was created. Use a net the board has; a board "
            "gets its nets from the schematic (update the board from the schematic to add this one).");
  // Same folder, but a file that is not the one open in KiCad. This gets a class of its own, so
  // that copper is never laid on whichever board happens to be open.
  json other = args;
  other["board"] = (folder_.path() / "other.kicad_pcb").string();
  EXPECT_EQ(error_json(*route_trace(other, context()))["error"]["kind"], "wrong_document");
  EXPECT_THAT(text_of(route_trace(with_board(args), context(folder_.dead_address()))),
              ::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "));
  // KiCad created the track but its answer could not be read: the change may
  // stand, so the answer says not to repeat it.
  json gnd = with_board(args);
  gnd["net_name"] = "GND";
  kicad_.add_fault(kCreateItems, unreadable_reply());
  json unknown = error_json(*route_trace(gnd, context()));
  EXPECT_EQ(unknown["error"]["kind"], "ipc_outcome_unknown");
  EXPECT_EQ(unknown["error"]["retry_safe"], false);
  // The track from SetUp and the one whose creation was never confirmed. It proves that the
  // caution in the answer is justified: a repeat would have laid the track twice.
  EXPECT_EQ(tracks().size(), 2u);
}

TEST_F(Live, PadToPadRoutesAnLBendBetweenPadCentres) {
  // No route is given, so the tool lays two legs: (10, 10) to (20, 10) and then (20, 10) to (20,
  // 15). The VCC pad at (10, 12) reaches up to y = 11.5 and so stays clear of the first leg.
  json body = ok_body(route_pad_to_pad(
      with_board({{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}}), context()));
  EXPECT_EQ(body["from"], json::parse(R"({"pad":"1","ref":"R1","x":10.0,"y":10.0})"));
  EXPECT_EQ(body["to"], json::parse(R"({"pad":"1","ref":"R2","x":20.0,"y":15.0})"));
  EXPECT_EQ(body["source"], "ipc");
  EXPECT_EQ(body["routed"], true);
  EXPECT_EQ(body["width"], 0.25);
  auto all = tracks();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].start().x_nm(), 10000000);
  EXPECT_EQ(all[1].end().x_nm(), 20000000);
  EXPECT_EQ(all[1].end().y_nm(), 10000000) << "the corner is at the second pad's x and the first pad's y";
  EXPECT_EQ(all[2].end().y_nm(), 15000000);
  EXPECT_EQ(kicad_.count(kCreateItems), 1u) << "both segments in one request";
}

TEST_F(Live, PadToPadRefusals) {
  const std::size_t before = item_count();
  // Both pads are on the wrong net, and both are reported in one answer instead of stopping at the
  // first.
  json wrong_net = error_json(*route_pad_to_pad(
      with_board({{"net_name", "VCC"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}}), context()));
  EXPECT_EQ(wrong_net["message"],
            "route_pad_to_pad refused: pad R1.1 is on net GND, not VCC; pad R2.1 is on net GND, not VCC. No track was "
            "added. Route around it with route_trace, or use another layer.");
  // The pads were made with copper on F.Cu alone, so B.Cu fails at both ends. A layer the board
  // does have can still be wrong for a pad.
  json layer = error_json(*route_pad_to_pad(with_board({{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"},
                                                            {"ref2", "R2"}, {"pad2", "1"}, {"layer", "B.Cu"}}),
                                                context()));
  EXPECT_EQ(layer["error"]["reasons"],
            json({"pad R1.1 has no copper on B.Cu", "pad R2.1 has no copper on B.Cu"}));
  EXPECT_EQ(text_of(route_pad_to_pad(
                with_board({{"net_name", "GND"}, {"ref1", "U9"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}}), context())),
            "Footprint 'U9' not found on the board open in KiCad");
  EXPECT_EQ(text_of(route_pad_to_pad(
                with_board({{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "9"}, {"ref2", "R2"}, {"pad2", "1"}}), context())),
            "Pad '9' not found on 'R1'");
  // Both ends on one pad: a track of no length is refused, as route_trace
  // refuses one.
  json same = error_json(*route_pad_to_pad(
      with_board({{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R1"}, {"pad2", "1"}}), context()));
  EXPECT_EQ(same["error"]["kind"], "invalid_argument");
  EXPECT_EQ(same["error"]["field"], "pad2");
  EXPECT_THAT(same["error"]["reason"].get<std::string>(),
              ::testing::StartsWith("both ends are the pad R1.1 at (10, 10), so the track would have zero length"));
  // Placed across the first leg: the route runs along y = 10 and this VCC track along x = 15 from
  // y = 5 to 12, so they cross at (15, 10).
  kicad_.add_item(doc_, track_message("VCC", "F.Cu", 15, 5, 15, 12));
  json crossing = error_json(*route_pad_to_pad(
      with_board({{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}}), context()));
  EXPECT_EQ(crossing["error"]["reasons"], json({"a track (VCC) from (15, 5) to (15, 12)"}));
  // The one extra item is the crossing track, which the test added itself.
  EXPECT_EQ(item_count(), before + 1);
  EXPECT_EQ(kicad_.count(kCreateItems), 0u);
}

// Every tool that makes copper follows one rule: copper that would touch
// another net's pad, track or via is refused before anything is sent, naming
// what it touches, and the board keeps what it had; a pair of one net is no
// pair.
TEST_F(Live, NoToolLaysCopperOnAnotherNetsCopper) {
  using Body = std::function<Result<CallToolResult>(const json&, const LiveBoardContext&)>;
  // A tool, a request that would touch another net's copper, and a part of the reason expected.
  // Only a part is matched, since one request can touch several things.
  struct Case {
    const char* tool;
    Body body;
    json args;
    std::string reason;
  };
  const Body via = [](const json& a, const LiveBoardContext& c) { return run_body(pr::read_add_via, pr::add_via, a, c); };
  const Body copper = [](const json& a, const LiveBoardContext& c) {
    return run_body(pr::read_route_copper, pr::route_copper, a, c);
  };
  const Body modify = [](const json& a, const LiveBoardContext& c) {
    return run_body(pr::read_modify_trace, pr::modify_trace, a, c);
  };
  const Body pair = [](const json& a, const LiveBoardContext& c) {
    return run_body(pr::read_route_differential_pair, pr::route_differential_pair, a, c);
  };
  // The distances were picked so that the copper overlaps though the centres differ. A default via
  // has a radius of 0.4 mm. At (35, 30.3) it is 0.3 from the middle of a track with half width
  // 0.125, less than 0.4 + 0.125 = 0.525. At (50.7, 50) it is 0.7 from a via of radius 0.4, less
  // than 0.8. A check on centres alone would let both through.
  const std::vector<Case> cases = {
      {"add_via", via, {{"net_name", "VCC"}, {"x", 10.2}, {"y", 10.2}}, "pad R1.1 (GND) at (10, 10)"},
      {"add_via", via, {{"net_name", "VCC"}, {"x", 35}, {"y", 30.3}}, "a track (GND) on F.Cu from (30, 30) to (40, 30)"},
      {"add_via", via, {{"net_name", "GND"}, {"x", 50.7}, {"y", 50}}, "a via (VCC) at (50, 50)"},
      {"route_copper", copper, {{"vias", {{{"net", "VCC"}, {"x", 20}, {"y", 15}}}}},
       "vias[0] touches pad R2.1 (GND) at (20, 15)"},
      {"modify_trace", modify,
       {{"uuid", track_id_}, {"net_name", "VCC"}, {"layer", "F.Cu"}, {"x1", 10}, {"y1", 8}, {"x2", 10}, {"y2", 11}},
       "pad R1.1 (GND) at (10, 10)"},
      {"route_differential_pair", pair,
       {{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 20}, {"y1", 10}, {"x2", 20}, {"y2", 20}},
       "the D+ track touches pad R2.1 (GND) at (20, 15)"},
  };
  for (const Case& c : cases) {
    // Read again for each case, so that a failure is charged to the tool that caused it and not to
    // those after it.
    const std::size_t before = item_count();
    const auto creates = kicad_.count(kCreateItems);
    json refused = error_json(*c.body(with_board(c.args), context()));
    EXPECT_EQ(refused["error"]["kind"], "plan_blocked") << c.tool << ": " << refused.dump();
    EXPECT_THAT(refused["error"]["reasons"].dump(), HasSubstr(c.reason)) << c.tool << ": " << refused.dump();
    EXPECT_EQ(item_count(), before) << c.tool;
    EXPECT_EQ(kicad_.count(kCreateItems), creates) << c.tool << " sent copper";
  }
  // The place is clear of other copper, so the refusal can come only from both names being D+.
  json one_net = error_json(*pair(
      with_board({{"net_pos", "D+"}, {"net_neg", "D+"}, {"x1", 60}, {"y1", 60}, {"x2", 70}, {"y2", 60}}), context()));
  EXPECT_EQ(one_net["error"]["field"], "net_neg") << one_net.dump();
  // Clear of other nets, each is made.
  EXPECT_FALSE((*via(with_board({{"net_name", "VCC"}, {"x", 50.2}, {"y", 50}}), context())).is_error);
  // The new segment ends in the middle of pad R1.1, which is on GND as well: touching copper of
  // its own net is allowed. It stops at y = 10, short of the VCC pad that begins at 11.5.
  EXPECT_FALSE((*modify(with_board({{"uuid", track_id_}, {"net_name", "GND"}, {"layer", "F.Cu"}, {"x1", 10},
                                    {"y1", 8}, {"x2", 10}, {"y2", 10}}),
                        context()))
                   .is_error);
}

TEST_F(Live, AddViaPlacesAFreeViaWithDefaults) {
  // The drill is text, and as an optional argument it falls back to the default of 0.4 without a
  // refusal. A drill that is a number but not positive is refused, as the request table further
  // down shows.
  json body = ok_body(add_via(with_board({{"net_name", "GND"}, {"x", 5}, {"y", 6}, {"drill", "wide"}}), context()));
  EXPECT_EQ(body, json::parse(R"({"drill":0.4,"net":"GND","pad_size":0.8,"x":5.0,"y":6.0})"));
  auto vias = kicad_.with_state([](StandInState& st) {
    std::vector<bt::Via> out;
    for (const auto& item : st.documents.at(0).items)
      if (bt::Via v; ipc::any_type_is(item, ipc::message_names::via) && v.ParseFromString(item.value())) out.push_back(v);
    return out;
  });
  ASSERT_EQ(vias.size(), 2u);
  EXPECT_EQ(vias[1].position().x_nm(), 5000000);
  EXPECT_TRUE(vias[1].is_free());
  EXPECT_EQ(vias[1].net().name(), "GND");
  EXPECT_EQ(text_of(add_via(with_board({{"net_name", "NOPE"}, {"x", 5}, {"y", 6}}), context())),
            "Net 'NOPE' is not on the board open in KiCad, so no copper was created. Use a net the board has; a board "
            "gets its nets from the schematic (update the board from the schematic to add this one).");
  // x is required, so text in its place is refused by name, unlike the optional drill above.
  EXPECT_EQ(error_json(*add_via(with_board({{"net_name", "GND"}, {"x", "5"}, {"y", 6}}), context()))["error"]["field"],
            "x");
}

TEST_F(Live, RouteCopperCreatesEverythingInOneUndoStep) {
  // Four points give three segments and the other two routes one each, five tracks in total. The
  // last two routes share their points but lie on F.Cu and B.Cu, so GND and VCC do not touch.
  json args = with_board(
      {{"routes",
        {route("F.Cu", json::parse("[[100,0],[101,0],[101,1],[102,1]]")), route("F.Cu", json::parse("[[105,5],[106,5]]")),
         json{{"net", "VCC"}, {"layer", "B.Cu"}, {"points", json::parse("[[105,5],[106,5]]")}, {"width", 1}}}},
       {"vias", {via_at(110, 10)}}});
  // Tests count requests as differences, so that reads made earlier in the run do not matter. A
  // read for each route or via would show up here as more than one.
  const auto nets = kicad_.count("kiapi.board.commands.GetNets");
  const auto reads = kicad_.count("kiapi.common.commands.GetItems");
  json body = ok_body(route_copper(args, context()));
  // The nets once, and the pads, tracks and vias in one listing.
  EXPECT_EQ(kicad_.count("kiapi.board.commands.GetNets") - nets, 1u);
  EXPECT_EQ(kicad_.count("kiapi.common.commands.GetItems") - reads, 1u);
  EXPECT_EQ(body["tracks_created"], 5);
  EXPECT_EQ(body["vias_created"], 1);
  EXPECT_EQ(body["track_ids"].size(), 5u);
  EXPECT_EQ(body["via_ids"].size(), 1u);
  EXPECT_FALSE(body.contains("warning"));
  // A single commit for six items, so one undo in KiCad takes back the whole request.
  EXPECT_EQ(commits(), std::vector<std::string>{"Route copper"});
  EXPECT_EQ(tracks().size(), 6u);
}

TEST_F(Live, RouteCopperRefusesTheWholeRequest) {
  const std::size_t before = item_count();
  // Z appears first and twice, A once and later. The answer lists "A, Z": each missing net is
  // named once, in sorted order and not in the order met.
  json missing = with_board({{"routes", {route("F.Cu", kLine), json{{"net", "Z"}, {"layer", "F.Cu"}, {"points", kLine}}}},
                             {"vias", {via_at(1, 1, {{"net", "A"}}), via_at(2, 2, {{"net", "Z"}})}}});
  EXPECT_EQ(text_of(route_copper(missing, context())),
            "Nothing routed. Not on the board: A, Z. Run update_pcb_from_schematic, or check the names with "
            "get_nets_list.");
  // Two routes are blocked for different reasons. The first crosses the GND track at (35, 30). The
  // second is on B.Cu at y = 50 and runs through the VCC via at (50, 50), which shows that a via
  // blocks on that layer too.
  json crossing = with_board({{"routes", {json{{"net", "VCC"}, {"layer", "F.Cu"}, {"points", json::parse("[[35,25],[35,35]]")}},
                                          route("B.Cu", json::parse("[[0,50],[100,50]]"))}}});
  json refused = error_json(*route_copper(crossing, context()));
  EXPECT_EQ(refused["error"]["reasons"], json({"routes[0] touches a track (GND) from (30, 30) to (40, 30)",
                                               "routes[1] touches a via (VCC) at (50, 50)"}));
  EXPECT_THAT(refused["message"].get<std::string>(),
              ::testing::EndsWith("No track was added. Nothing was routed. Route around it, or use another layer."));
  EXPECT_EQ(text_of(route_copper(with_board({{"vias", json::array()}}), context())),
            "Give at least one entry in 'routes' or 'vias'");
  EXPECT_EQ(item_count(), before);
  EXPECT_EQ(kicad_.count(kCreateItems), 0u);
  // Not even an empty commit may be opened, since the refusal comes before KiCad is told of a
  // change.
  EXPECT_EQ(kicad_.count(kRoutingBeginCommit), 0u);
  // The board is read last: a request without one is refused only after its entries passed.
  EXPECT_EQ(text_of(route_copper(json{{"routes", {route("F.Cu", json::parse("[[0,0]]"))}}}, context())),
            "routes[0]: 'points' needs at least two points");
  // With good entries and no board the result holds an error and not an answer, so the missing
  // argument is left for the pipeline to word.
  EXPECT_FALSE(route_copper(json{{"routes", {route("F.Cu", kLine)}}}, context()));
}

TEST_F(Live, RouteCopperWithAnUnreadableEndCommitIsAnUnknownOutcome) {
  // The fault is on closing the commit, after the copper was sent. The tool cannot tell whether
  // the commit stands, and must claim neither success nor failure.
  kicad_.add_fault(kEndCommit, unreadable_reply());
  json e = error_json(*route_copper(with_board({{"routes", {route("F.Cu", kLine)}}}), context()));
  EXPECT_EQ(e["error"]["kind"], "ipc_outcome_unknown");
  EXPECT_EQ(e["error"]["board_state"], "unknown");
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("Do not repeat the mutation"));
}

TEST_F(Live, DeletionsProveTheKindOfItemFirst) {
  // Both deletions read the same request. What differs is the body, which has to find an item of
  // its own kind under the UUID before it deletes.
  auto delete_trace = [&](json args) { return run_body(pr::read_deletion, pr::delete_trace, args, context()); };
  auto delete_via = [&](json args) { return run_body(pr::read_deletion, pr::delete_via, args, context()); };
  // The UUID exists on the board but belongs to a track. Deleting by id alone would remove it, so
  // the tool looks at the kind first.
  json track_as_via = error_json(*delete_via(with_board({{"uuid", track_id_}})));
  EXPECT_EQ(track_as_via["error"]["kind"], "stale_target");
  EXPECT_EQ(track_as_via["error"]["target"], track_id_);
  EXPECT_EQ(track_as_via["message"], "The requested UUID is not a via on the requested board. No board item was deleted.");
  json via_as_track = error_json(*delete_trace(with_board({{"uuid", via_id_}})));
  EXPECT_EQ(via_as_track["error"]["kind"], "stale_target");
  EXPECT_EQ(via_as_track["error"]["reason"], "the UUID is not an observed trace segment on the requested board");
  EXPECT_EQ(error_json(*delete_trace(with_board({{"uuid", r1_id_}})))["error"]["kind"], "stale_target");
  // Three refusals so far and no deletion sent, so the kind is proved by reading and not by
  // trying.
  EXPECT_EQ(kicad_.count(kDeleteItems), 0u);

  const std::size_t listed = kicad_.count("kiapi.common.commands.GetOpenDocuments");
  json gone = ok_body(delete_trace(with_board({{"uuid", track_id_}})));
  EXPECT_EQ(kicad_.count("kiapi.common.commands.GetOpenDocuments"), listed + 1)
      << "the deletion works on the board the call bound, without asking for the open documents again";
  // Success is claimed after the tracks were read again and the segment was found gone, not on
  // KiCad's word alone.
  EXPECT_EQ(gone["postcondition"], "absent_from_trace_readback");
  // The answer carries the deleted segment with ends, layer, net and width, which is enough to lay
  // it again.
  EXPECT_EQ(gone["preimage"], json::parse(R"({"from":{"x":30.0,"y":30.0},"layer":"F.Cu","net":"GND","to":{"x":40.0,"y":30.0},"uuid":")" +
                                          track_id_ + R"(","width":0.25})"));
  json via = ok_body(delete_via(with_board({{"uuid", via_id_}})));
  EXPECT_EQ(via["deleted_type"], "via");
  EXPECT_EQ(via["preimage"]["diameter"], 0.8);
  EXPECT_TRUE(tracks().empty());

  // A board that is not open gets the plain IPC text here, where route_trace and modify_trace
  // answer wrong_document. Callers that sort answers by kind have to allow for both.
  json other{{"board", (folder_.path() / "other.kicad_pcb").string()}, {"uuid", via_id_}};
  EXPECT_THAT(text_of(delete_trace(other)),
              ::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "));
  EXPECT_EQ(error_json(*delete_via(with_board({{"uuid", 5}})))["error"]["field"], "uuid");
  EXPECT_EQ(error_json(*delete_trace(with_board({{"uuid", 5}})))["error"]["field"], "uuid");
}

// A value the schema lets through but KiCad cannot take is refused by the
// tool's request, naming the argument, before KiCad is asked anything.
TEST_F(Live, RequestsRefuseValuesPastTheSchemaBeforeKicadIsAsked) {
  using Run = std::function<Result<CallToolResult>(const json&)>;
  // These go straight to each tool's own reader without the schema in front, so they show what the
  // reader itself refuses.
  const Run deletion = [&](const json& a) { return run_body(pr::read_deletion, pr::delete_via, a, context()); };
  const Run modify = [&](const json& a) { return run_body(pr::read_modify_trace, pr::modify_trace, a, context()); };
  const Run pair = [&](const json& a) {
    return run_body(pr::read_route_differential_pair, pr::route_differential_pair, a, context());
  };
  const Run trace = [&](const json& a) { return route_trace(a, context()); };
  const Run pads = [&](const json& a) { return route_pad_to_pad(a, context()); };
  const Run via = [&](const json& a) { return add_via(a, context()); };
  const json pad_ends{{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}};
  const json point{{"net_name", "GND"}, {"x", 5}, {"y", 6}};
  // Serves modify_trace and route_trace alike. The latter has no use for the uuid, and its reader
  // passes over it.
  const json segment{{"uuid", track_id_}, {"net_name", "GND"}, {"layer", "F.Cu"},
                     {"x1", 1},           {"y1", 2},          {"x2", 3},         {"y2", 4}};
  const json centre{{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}};
  // run points at one of the wrappers above, which therefore have to outlive the table. change is
  // laid over base key by key.
  struct Case {
    const Run* run;
    json base;
    json change;
    const char* field;
  };
  // Sizes and coordinates are held to what KiCad can store. A signed 32-bit count of nanometres
  // ends at 2147483647, about 2147 mm, so 3000 mm, which is 3000000000 nm, does not fit, and 1e7
  // mm much less. Setting x2 to 1 and y2 to 2 puts the end on the segment's start, and x2 is the
  // field blamed. Null for a required argument is refused like a wrong type.
  const Case cases[] = {
      {&deletion, json::object(), {{"uuid", json::array({track_id_})}}, "uuid"},
      {&modify, segment, {{"net_name", 7}}, "net_name"},
      {&modify, segment, {{"x1", 1e7}}, "x1"},
      {&modify, segment, {{"y2", "4"}}, "y2"},
      {&modify, segment, {{"width", 0}}, "width"},
      {&pair, centre, {{"net_neg", nullptr}}, "net_neg"},
      {&pair, centre, {{"y2", -3000}}, "y2"},
      {&pair, centre, {{"gap", -1}}, "gap"},
      {&pair, centre, {{"width", 3000}}, "width"},
      {&trace, segment, {{"width", 0}}, "width"},
      {&trace, segment, {{"width", 1e9}}, "width"},
      {&trace, segment, {{"layer", "F.SilkS"}}, "layer"},
      {&trace, segment, {{"x2", 1}, {"y2", 2}}, "x2"},
      {&trace, segment, {{"net_name", 7}}, "net_name"},
      {&pads, pad_ends, {{"layer", "Edge.Cuts"}}, "layer"},
      {&pads, pad_ends, {{"width", -1}}, "width"},
      {&pads, pad_ends, {{"pad2", nullptr}}, "pad2"},
      {&via, point, {{"drill", 0}}, "drill"},
      {&via, point, {{"pad_size", 3000}}, "pad_size"},
      {&via, point, {{"y", 1e7}}, "y"},
  };
  // Counts requests of any type, so even a question about the open documents would be noticed.
  const std::size_t asked = kicad_.requests().size();
  for (const auto& c : cases) {
    json args = with_board(c.base);
    for (const auto& [k, v] : c.change.items()) args[k] = v;
    json refused = error_json(*(*c.run)(args));
    EXPECT_EQ(refused["error"]["kind"], "invalid_argument") << args.dump();
    EXPECT_EQ(refused["error"]["field"], c.field) << args.dump();
  }
  EXPECT_EQ(kicad_.requests().size(), asked);
}

TEST_F(Live, QueryFiltersByNetAndLayer) {
  kicad_.add_item(doc_, track_message("GND", "B.Cu", 0, 0, 1, 0));
  kicad_.add_item(doc_, track_message("VCC", "F.Cu", 0, 5, 1, 5, 0.4));
  // with_board turns an empty argument into an object that holds just the board, so query({}) asks
  // without a filter.
  auto query = [&](json args) { return run_body(pr::read_query_traces, pr::query_traces, with_board(args), context()); };
  EXPECT_EQ(ok_body(query({}))["count"], 3);
  json gnd_front = ok_body(query({{"net_name", "GND"}, {"layer", "F.Cu"}}));
  ASSERT_EQ(gnd_front["count"], 1);
  EXPECT_EQ(gnd_front["traces"][0], json::parse(R"({"layer":"F.Cu","net":"GND","uuid":")" + track_id_ +
                                                R"(","width":0.25,"x1":30.0,"x2":40.0,"y1":30.0,"y2":30.0})"));
  // Net names are matched with their case: "gnd" finds nothing and is not an error.
  EXPECT_EQ(ok_body(query({{"net_name", "gnd"}}))["count"], 0);
  // A net_name that is not text is ignored as a filter, which leaves the layer alone to decide:
  // one track lies on B.Cu.
  EXPECT_EQ(ok_body(query({{"net_name", 5}, {"layer", "B.Cu"}}))["count"], 1);
}

TEST_F(Live, ModifyTraceReplacesOnlyATrackSegment) {
  auto modify_trace = [&](json args) { return run_body(pr::read_modify_trace, pr::modify_trace, args, context()); };
  json args{{"net_name", "VCC"}, {"layer", "B.Cu"}, {"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}};
  const std::size_t before = item_count();
  // A footprint and then a via stand in for the wrong kind of target. Both exist on the board, so
  // what is refused is their type.
  json footprint_uuid = args;
  footprint_uuid["uuid"] = r1_id_;
  EXPECT_EQ(error_json(*modify_trace(with_board(footprint_uuid)))["error"]["kind"], "stale_target");
  json via_uuid = args;
  via_uuid["uuid"] = via_id_;
  EXPECT_EQ(error_json(*modify_trace(with_board(via_uuid)))["error"]["kind"], "stale_target");
  json unknown_net = args;
  unknown_net["uuid"] = track_id_;
  unknown_net["net_name"] = "NOPE";
  // An unknown net is worded here as an IPC error, not with the longer sentence the routing tools
  // use.
  EXPECT_EQ(text_of(modify_trace(with_board(unknown_net))),
            "KiCAD must be running with the board loaded (IPC error: Net 'NOPE' not found on board)");
  EXPECT_EQ(item_count(), before);
  EXPECT_EQ(kicad_.count(kDeleteItems), 0u);

  // KiCad refuses the new track: it is refused before anything is deleted,
  // and the old segment stands as it was.
  kicad_.add_fault(kCreateItems, Fault{.status = kiapi::common::AS_BAD_REQUEST, .error_message = "no"});
  json refused = args;
  refused["uuid"] = track_id_;
  // A full copy taken before the attempt, so the comparison after it covers each field, the id
  // included.
  const auto old = tracks().at(0);
  EXPECT_THAT(text_of(modify_trace(with_board(refused))),
              HasSubstr("KiCad did not make the new track, so trace segment '" + track_id_ + "' was left as it was"));
  // This pins the order of the work: create first, delete second. Deleting first would lose the
  // old segment whenever KiCad turned down the new one.
  EXPECT_EQ(kicad_.count(kDeleteItems), 0u);
  ASSERT_EQ(tracks().size(), 1u);
  EXPECT_EQ(tracks()[0].SerializeAsString(), old.SerializeAsString());

  // A layer that carries no copper, or a segment of no length, is refused
  // before KiCad is asked anything.
  const auto creations = kicad_.count(kCreateItems);
  // The segment starts at (1, 2). For the second pair, x2 becomes 1 and y2 is set to 2 in the
  // loop, so the end falls on the start.
  for (auto [key, value] : {std::pair<const char*, json>{"layer", "F.SilkS"}, {"x2", 1}}) {
    json off = refused;
    off[key] = value;
    if (std::string_view(key) == "x2") off["y2"] = 2;
    EXPECT_EQ(error_json(*modify_trace(with_board(off)))["error"]["field"], key) << key;
  }
  EXPECT_EQ(kicad_.count(kCreateItems), creations);

  // A creation and a deletion, each its own request and no commit around
  // them, and no snapshot of the board; the answer is the new segment as
  // KiCad holds it (in whole nanometres).
  refused["x2"] = 3.0000004;
  // The same request that KiCad refused above now goes through, since the fault was used up. The
  // new end at 3.0000004 mm is stored as 3000000 nm and answered as 3.0.
  json body = ok_body(modify_trace(with_board(refused)));
  EXPECT_EQ(body, json::parse(R"({"from":{"x":1.0,"y":2.0},"layer":"B.Cu","modified_uuid":")" + track_id_ +
                              R"(","net":"VCC","to":{"x":3.0,"y":4.0},"width":0.25})"));
  auto all = tracks();
  ASSERT_EQ(all.size(), 1u);
  // The replacement is a new item with a new id. modified_uuid in the answer is the old one, so it
  // cannot be used to find the new segment.
  EXPECT_NE(all[0].id().value(), track_id_);
  EXPECT_EQ(all[0].net().name(), "VCC");
  EXPECT_EQ(all[0].start().x_nm(), 1000000);
  EXPECT_EQ(all[0].end().x_nm(), 3000000);
  EXPECT_EQ(all[0].end().y_nm(), 4000000);
  EXPECT_EQ(kicad_.count(kRoutingBeginCommit), 0u);
  EXPECT_EQ(kicad_.count(kSaveDocumentToString), 0u);

  json other = refused;
  other["board"] = (folder_.path() / "other.kicad_pcb").string();
  EXPECT_EQ(error_json(*modify_trace(other))["error"]["kind"], "wrong_document");

  // KiCad makes the new track but refuses to delete the old one: the new one
  // is deleted again and the board is as it was.
  const std::string current = all[0].id().value();
  kicad_.add_fault(kDeleteItems, Fault{.status = kiapi::common::AS_BAD_REQUEST, .error_message = "no"});
  // The request now aims at the segment just made, since the id from SetUp no longer exists. With
  // y2 at 6 the new track differs from the old one.
  refused["uuid"] = current;
  refused["y2"] = 6;
  // The fault spoils the first deletion, that of the old segment. The second deletion, which takes
  // back the new track, goes through and leaves one segment on the board.
  EXPECT_THAT(text_of(modify_trace(with_board(refused))),
              HasSubstr("the new track was deleted again and the board is as it was"));
  ASSERT_EQ(tracks().size(), 1u);
  EXPECT_EQ(tracks()[0].id().value(), current);

  // An answer that is no answer may hide a creation that went through: the
  // old segment is not deleted beside a new one that may stand.
  kicad_.add_fault(kCreateItems, Fault{.garbage_envelope = true});
  const auto deletions = kicad_.count(kDeleteItems);
  const auto made = kicad_.count(kCreateItems);
  EXPECT_EQ(error_json(*modify_trace(with_board(refused)))["error"]["kind"], "ipc_outcome_unknown");
  EXPECT_EQ(kicad_.count(kCreateItems) - made, 1u) << "no creation after the failed one";
  EXPECT_EQ(kicad_.count(kDeleteItems), deletions) << "the old segment was deleted";
  // The list may also hold the new track, whose fate is unknown, so the old one is looked for by
  // id and not by position or count.
  bool old_held = false;
  for (const auto& t : tracks()) old_held = old_held || t.id().value() == current;
  EXPECT_TRUE(old_held);
}

TEST_F(Live, DifferentialPairLaysBothTracksOrNeither) {
  auto route_pair = [&](json args) {
    return run_body(pr::read_route_differential_pair, pr::route_differential_pair, args, context());
  };
  // The layer is given as 5, which is not text, so the default F.Cu is used. Width and gap default
  // to 0.1 mm each.
  json body = ok_body(route_pair(
      with_board({{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}, {"layer", 5}})));
  EXPECT_EQ(body, json::parse(R"({"gap":0.1,"layer":"F.Cu","net_neg":"D-","net_pos":"D+","width":0.1})"));
  auto all = tracks();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].net().name(), "D+");
  // Each track lies (width + gap) / 2 = (0.1 + 0.1) / 2 = 0.1 mm off the line asked for, with D+
  // at y = 0.1 and D- at y = -0.1.
  EXPECT_EQ(all[1].start().y_nm(), 100000);
  EXPECT_EQ(all[2].net().name(), "D-");
  EXPECT_EQ(all[2].end().y_nm(), -100000);
  EXPECT_EQ(commits(), std::vector<std::string>{"Route differential pair"});

  ok_body(route_pair(with_board({{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 50}, {"y1", 0}, {"x2", 50}, {"y2", 10},
                                 {"width", 0.2}, {"gap", 0.15}})));
  all = tracks();
  ASSERT_EQ(all.size(), 5u);
  // Here the offset is (0.2 + 0.15) / 2 = 0.175, so the tracks lie at x = 49.825 and 50.175. Going
  // towards larger y puts D+ at the smaller x, just as going towards larger x put it at the larger
  // y: the side follows the direction of travel.
  EXPECT_EQ(all[3].start().x_nm(), 49825000);
  EXPECT_EQ(all[4].start().x_nm(), 50175000);

  const std::size_t before = item_count();
  // The positive net is good and the negative one is not, the case in which laying one track at a
  // time would leave half a pair.
  EXPECT_EQ(text_of(route_pair(
                with_board({{"net_pos", "D+"}, {"net_neg", "NOPE"}, {"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 0}}))),
            "Net 'NOPE' is not on the board open in KiCad, so no copper was created. Use a net the board has; a board "
            "gets its nets from the schematic (update the board from the schematic to add this one).");
  EXPECT_EQ(item_count(), before) << "the positive track is not left behind";

  kicad_.add_fault(kEndCommit, unreadable_reply());
  json unknown = error_json(*route_pair(
      with_board({{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 0}, {"y1", 20}, {"x2", 1}, {"y2", 20}})));
  EXPECT_EQ(unknown["error"]["kind"], "ipc_outcome_unknown");
}

// Copper of the two nets that would touch, or lie on one point, or a layer
// that carries none, is refused before KiCad is asked anything; a pair KiCad
// answers as made but does not hold is no success.
TEST_F(Live, DifferentialPairRefusesTwoNetsThatWouldTouch) {
  auto route_pair = [&](json args) {
    return run_body(pr::read_route_differential_pair, pr::route_differential_pair, args, context());
  };
  const json pair{{"net_pos", "D+"}, {"net_neg", "D-"}, {"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}};
  struct Case {
    json change;
    const char* field;
  };
  // Moving x2 to 0 puts both ends of the centre line on one point. A gap of 0 would make the two
  // edges meet, and a negative one would make them overlap.
  const Case cases[] = {
      {{{"x2", 0}}, "x2"},
      {{{"layer", "F.SilkS"}}, "layer"},
      {{{"gap", 0}}, "gap"},
      {{{"gap", -0.05}}, "gap"},
  };
  const std::size_t before = item_count();
  for (const auto& c : cases) {
    json args = pair;
    for (const auto& [k, v] : c.change.items()) args[k] = v;
    json refused = error_json(*route_pair(with_board(args)));
    EXPECT_EQ(refused["error"]["kind"], "invalid_argument") << c.change.dump();
    EXPECT_EQ(refused["error"]["field"], c.field) << refused.dump();
  }
  EXPECT_EQ(item_count(), before);
  EXPECT_TRUE(commits().empty());

  // The pair as KiCad holds it: each centre line (0.3 + 0.100001) / 2 mm off
  // the middle is kept 0.200001 mm off, which leaves a gap of 0.100002 mm.
  json held = pair;
  held["width"] = 0.3;
  held["gap"] = 0.1000014;
  // The gap in the answer is worked out from the tracks as stored: 2 x 0.200001 - 0.3 = 0.100002.
  // It can therefore differ a little from the one asked for.
  EXPECT_EQ(ok_body(route_pair(with_board(held))),
            json::parse(R"({"gap":0.100002,"layer":"F.Cu","net_neg":"D-","net_pos":"D+","width":0.3})"));

  // The commit is carried out and answered as usual, and the last item is then taken off the
  // board. Just a read after the commit can discover that one track is gone.
  kicad_.add_fault(kEndCommit, Fault{.run_handler = true, .after = [](StandInState& st) {
                                       st.documents[0].items.pop_back();
                                     }});
  json lost = pair;
  // Moved to y = 5, away from the pair laid above, so that contact cannot be the cause of the
  // error.
  lost["y1"] = 5;
  lost["y2"] = 5;
  json unheld = error_json(*route_pair(with_board(lost)));
  EXPECT_EQ(unheld["error"]["kind"], "ipc_outcome_unknown") << unheld.dump();
  EXPECT_THAT(unheld["message"].get<std::string>(), HasSubstr("does not hold 1 of the 2 tracks"));
}


TEST_F(Live, SeenLiveOrRefusedBindingsAnswerTheIpcText) {
  const json args = with_board({{"net_name", "GND"}, {"x", 1}, {"y", 1}});
  // This call has to succeed first: it is what makes the board one that the session has seen live.
  ok_body(add_via(args, context()));
  // Seen live, then unreachable: the failure itself, not a file-write refusal.
  EXPECT_THAT(text_of(add_via(args, context(folder_.dead_address()))),
              ::testing::AllOf(::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "),
                               ::testing::Not(HasSubstr("previously"))));
  // KiCad can be reached this time but turns the request down. The answer opens with the same text
  // and passes on KiCad's own words, so the two causes can still be told apart.
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments",
                   Fault{.status = kiapi::common::AS_UNIMPLEMENTED, .error_message = "no API here"});
  EXPECT_THAT(text_of(run_body(pr::read_query_traces, pr::query_traces, with_board({}), context())),
              ::testing::AllOf(::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "),
                               HasSubstr("no API here")));
}

}  // namespace
}  // namespace tolvane::core::test
