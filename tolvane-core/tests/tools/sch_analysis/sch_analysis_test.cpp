// The sch_analysis toolset: what its schemas refuse, every query on one
// fixture sheet (goldens), and the rules the goldens cannot show at a glance:
// pin transforms, the error forms per tool, the tolerance checks, the overlap
// threshold and the order of the orphan rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

#include "../../../src/tools/sch_analysis/analysis_tools.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/support.hpp"
#include "../../support/tool_call.hpp"
#include "../../support/refusal_answer.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;

namespace {

fs::path analysis_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "sch_analysis"; }
std::string sheet_path() { return (analysis_fixtures() / "analysis.kicad_sch").string(); }

// The parse is told not to throw, so a missing or broken file gives a discarded value instead of
// an exception. The caller has to test the result, as the golden test does with is_object, before
// it looks anything up.
json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

class Analysis : public ::testing::Test {
 protected:
  // Returns the refusal's text as it stands, because some tools refuse with a JSON object and
  // others with a plain sentence: the test parses the text or compares it. The check is not fatal,
  // so a call that wrongly succeeds is recorded as a failure and its text is still returned. The
  // answer must hold a text, since it is dereferenced.
  std::string refused(const std::string& name, json args) {
    CallToolResult r = tools_.call(name, args);
    EXPECT_TRUE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    return *r.first_text();
  }
  // A sheet of the given items written to a file of its own.
  std::string sheet_file(const std::vector<std::string>& items, const std::string& extra_lib = "") {
    std::string text = sch::sheet_text(items);
    // The 14 is the length of the header line being matched: a tab, the twelve characters of
    // "(lib_symbols" and a newline. The header is written back with the extra definitions behind
    // it, so they come first in the library. A sheet text without that exact line makes replace
    // throw, as find then gives npos.
    if (!extra_lib.empty()) text.replace(text.find("\t(lib_symbols\n"), 14, "\t(lib_symbols\n" + extra_lib);
    // The counter rises before it is used, so the first sheet of a test is s1.kicad_sch. The test
    // of a sheet used twice writes that name into its root beforehand and needs its own sheet to
    // be the first one made here.
    fs::path p = dir_.path() / ("s" + std::to_string(++files_) + ".kicad_sch");
    test::write_text(p, text);
    return p.string();
  }

  // Must stay above state_: members are initialised in the order they are declared, and state_
  // takes its path from this directory.
  test::TempDir dir_;
  test::ScopedEnv state_{"TOLVANE_STATE_DIR", (dir_.path() / "state").string()};
  test::ToolCall tools_{{"sch_analysis"}};
  int files_ = 0;
};

// ---- what the schemas refuse ----

TEST_F(Analysis, SchemaRefusesBeforeTheHandlerRuns) {
  struct Case {
    const char* tool;
    json args;
  };
  // A sheet that exists, so none of the refusals below can come from a file that could not be
  // read.
  const std::string s = sheet_path();
  // Each row has one fault: a tolerance given to the wire listing, a tolerance of zero or below, a
  // coordinate sent as text, or a pin number or net name sent as a number. The other arguments are
  // well formed.
  for (const Case& c : std::vector<Case>{
           {"list_schematic_wires", {{"schematic", s}, {"tolerance", 1}}},
           {"trace_from_point", {{"schematic", s}, {"x", 1}, {"y", 1}, {"tolerance", 0}}},
           {"trace_from_point", {{"schematic", s}, {"x", 1}, {"y", 1}, {"tolerance", -1}}},
           {"trace_from_point", {{"schematic", s}, {"x", "1"}, {"y", 1}}},
           {"find_orphan_items", {{"schematic", s}, {"tolerance", 0}}},
           {"get_pin_connections", {{"schematic", s}, {"reference", "R1"}, {"pin_number", 1}}},
           {"get_net_connections", {{"schematic", s}, {"net", 5}}},
       }) {
    json e = json::parse(refused(c.tool, c.args), nullptr, false);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.tool << " " << c.args.dump();
  }
}

// ---- every query on the fixture sheet ----

TEST_F(Analysis, EveryQueryOnTheFixtureMatchesItsGolden) {
  const std::string s = sheet_path();
  struct Case {
    // The golden's entry for this call. It carries the arguments as well as the tool where one
    // tool is asked several times, so keys must stay unique: a repeated key would overwrite the
    // earlier answer in the file written on a difference.
    const char* key;
    const char* tool;
    json args;
  };
  const std::vector<Case> cases{
      {"list_schematic_wires", "list_schematic_wires", {{"schematic", s}}},
      {"list_schematic_labels", "list_schematic_labels", {{"schematic", s}}},
      {"list_schematic_nets", "list_schematic_nets", {{"schematic", s}}},
      {"get_net_connections SIG", "get_net_connections", {{"schematic", s}, {"net", "SIG"}}},
      {"get_net_connections GND", "get_net_connections", {{"schematic", s}, {"net", "GND"}}},
      {"get_net_connectivity SIG", "get_net_connectivity", {{"schematic", s}, {"net", "SIG"}}},
      {"get_net_connectivity GND", "get_net_connectivity", {{"schematic", s}, {"net", "GND"}}},
      {"get_pin_connections U1 6", "get_pin_connections",
       {{"schematic", s}, {"reference", "U1"}, {"pin_number", "6"}}},
      {"get_pin_net_name R1 1", "get_pin_net_name", {{"schematic", s}, {"reference", "R1"}, {"pin_number", "1"}}},
      {"get_component_nets U1", "get_component_nets", {{"schematic", s}, {"reference", "U1"}}},
      {"get_component_nets C1", "get_component_nets", {{"schematic", s}, {"reference", "C1"}}},
      {"get_net_components GND", "get_net_components", {{"schematic", s}, {"net", "GND"}}},
      {"get_net_components HSIG", "get_net_components", {{"schematic", s}, {"net", "HSIG"}}},
      {"trace_from_point 100 40", "trace_from_point", {{"schematic", s}, {"x", 100}, {"y", 40}}},
      {"trace_from_point 110 40", "trace_from_point", {{"schematic", s}, {"x", 110}, {"y", 40}}},
      {"trace_from_point 100 60", "trace_from_point", {{"schematic", s}, {"x", 100}, {"y", 60}, {"tolerance", 0.1}}},
      {"find_orphan_items", "find_orphan_items", {{"schematic", s}}},
      {"find_shorted_nets", "find_shorted_nets", {{"schematic", s}}},
      {"get_connected_items R1", "get_connected_items", {{"schematic", s}, {"reference", "R1"}}},
      {"get_connected_items R3", "get_connected_items", {{"schematic", s}, {"reference", "R3"}}},
      {"check_schematic_overlaps", "check_schematic_overlaps", {{"schematic", s}}},
  };
  const json golden = read_json(analysis_fixtures() / "analysis.golden.json");
  // Stops here when the golden is missing or unreadable; the lookups below need an object.
  ASSERT_TRUE(golden.is_object());
  json actual = json::object();
  bool differs = false;
  for (const Case& c : cases) {
    json got = tools_.ok(c.tool, c.args);
    // Shorts come in no defined order.
    if (got.contains("shorts")) std::sort(got["shorts"].begin(), got["shorts"].end());
    actual[c.key] = got;
    // The texts are compared, not the values, because json equality takes 1 and 1.0 as the same
    // and the dumped text does not. The key is tested first, since indexing a const object by a
    // key it lacks is undefined.
    if (!golden.contains(c.key) || got.dump() != golden[c.key].dump()) {
      differs = true;
      ADD_FAILURE() << c.key << "\n  expected " << (golden.contains(c.key) ? golden[c.key].dump() : "(none)")
                    << "\n  actual   " << got.dump();
    }
  }
  // Written only after the loop, so the file holds the answer of every case and not just of those
  // that differ. It has the golden's layout of one entry per key and can be compared with it
  // directly.
  if (differs) test::write_text(fs::temp_directory_path() / "actual-analysis.golden.json", actual.dump(1, '\t'));
}

TEST_F(Analysis, ListingsKeepTheModelsGroupsAndDefaults) {
  // The items stand in an order the answers must not copy: the hierarchical label comes first in
  // the file and last in the listing. The wire has no uuid, one label has no angle, and a bus lies
  // beside the wire.
  std::string s = sheet_file({
      sch::hierarchical_label("H", 5, 5),
      "\t(wire\n\t\t(pts\n\t\t\t(xy 1 2) (xy 3 4)\n\t\t)\n" + sch::stroke("\t\t") + "\t)\n",
      sch::bus(0, 0, 0, 10),
      "\t(label \"NOANGLE\"\n\t\t(at 10 20)\n" + sch::effects("\t\t", "left bottom") + "\t)\n",
      sch::label("NOANGLE", 10, 20),
  });
  // A count of 1 shows that the bus is not listed as a wire. The uuid the file lacks is answered
  // as an empty string, so the field is present either way.
  EXPECT_EQ(tools_.ok("list_schematic_wires", {{"schematic", s}}).dump(),
            R"({"count":1,"wires":[{"uuid":"","x1":1.0,"x2":3.0,"y1":2.0,"y2":4.0}]})");
  json labels = tools_.ok("list_schematic_labels", {{"schematic", s}})["labels"];
  ASSERT_EQ(labels.size(), 3u);
  // The label written without an angle answers a rotation of 0.0.
  EXPECT_EQ(labels[0].dump(), R"({"net":"NOANGLE","rotation":0.0,"type":"NetLabel","x":10.0,"y":20.0})");
  EXPECT_EQ(labels[1]["net"], "NOANGLE") << "rows are never merged";
  EXPECT_EQ(labels[2]["type"], "HierarchicalLabel") << "local labels first, whatever the file order";
  EXPECT_EQ(labels[2]["rotation"], 180.0);
  // KiCad names a sheet alone's label nets under the root's path; the
  // sheet's own texts stay beside.
  EXPECT_EQ(tools_.ok("list_schematic_nets", {{"schematic", s}}).dump(),
            R"({"count":2,"nets":["/H","/NOANGLE"],"sheet_nets":["H","NOANGLE"]})");
}

// ---- pin queries ----

struct PinCase {
  // Becomes the suffix of the test's name through the lambda at the end of the suite, so it must
  // be unique among the cases and hold only letters, digits and underscores, as GoogleTest asks.
  const char* name;
  const char* lib_id;
  sch::Placement placement;
  // Where the end of pin 1 must come out, in the sheet's coordinates, once the placement's angle,
  // mirror and origin are applied.
  double x;
  double y;
};

// Takes its sheets and tools from Analysis and adds only the parameter, so each placement runs on
// a fixture of its own.
class PinTransform : public Analysis, public ::testing::WithParamInterface<PinCase> {};

// Test:Side has one pin at (2.54, 0), beside Device:R's pin 1 at (0, 3.81).
const char* kSideSymbol =
    "\t\t(symbol \"Test:Side\"\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n"
    "\t\t\t(symbol \"Side_1_1\"\n\t\t\t\t(pin passive line\n\t\t\t\t\t(at 2.54 0 180)\n\t\t\t\t\t(length 1.27)\n"
    "\t\t\t\t\t(name \"S\"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n\t\t\t\t\t\t\t\t(size 1.27 1.27)\n"
    "\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t\t(number \"1\"\n\t\t\t\t\t\t(effects\n"
    "\t\t\t\t\t\t\t(font\n\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n"
    "\t\t\t\t)\n\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";

TEST_P(PinTransform, PinEndOnTheSheet) {
  const PinCase& c = GetParam();
  // The extra definition goes into every sheet, also where the part is a Device:R, so the cases
  // differ only in the part placed and how it stands.
  std::string s = sheet_file({sch::placed(c.lib_id, "X1", "v", c.placement)}, kSideSymbol);
  json r = tools_.ok("get_pin_connections", {{"schematic", s}, {"reference", "X1"}, {"pin_number", "1"}});
  EXPECT_DOUBLE_EQ(r["pin_x"].get<double>(), c.x);
  EXPECT_DOUBLE_EQ(r["pin_y"].get<double>(), c.y);
  // A pin that nothing else reaches is on a net of its own, named as KiCad names it.
  EXPECT_TRUE(r["net"].get<std::string>().starts_with("unconnected-(X1-")) << r.dump();
  // The whole answers are compared: for one pin the two tools must agree on each field, not only
  // on the net.
  EXPECT_EQ(r, tools_.ok("get_pin_net_name", {{"schematic", s}, {"reference", "X1"}, {"pin_number", "1"}}));
}

// On a sheet placed twice every part shows under one reference per use:
// either reference finds it, and a net that only pins make is named after the
// pins of that use, as KiCad's netlist names it.
TEST_F(Analysis, ASheetUsedTwiceAnswersUnderTheReferencesOfEitherUse) {
  // The project's root places s1.kicad_sch twice, as sheets ...01 and ...02.
  const std::string root_path = "/7a000000-0000-4000-8000-0000000000f0";
  // The use called first here has the greater uuid, ending in 2, though its sheet is placed first
  // in the root. Order by uuid and order in the file therefore disagree. The root's uuid leads
  // both paths, as KiCad writes a sheet's instance path.
  const std::string first_use = root_path + "/7a000000-0000-4000-8000-000000000002";
  const std::string second_use = root_path + "/7a000000-0000-4000-8000-000000000001";
  // Turns a part placed on a lone sheet into one with two uses. The path it already has is pointed
  // at the first use and keeps its reference, then a second path with the other reference is put
  // in behind it. Both edits match exact text, tabs included, so a change in how the support code
  // writes parts breaks them.
  auto used_twice = [&](std::string text, const std::string& other) {
    const std::string own = "(path \"/5c0e0000-0000-4000-8000-000000000000\"";
    text.replace(text.find(own), own.size(), "(path \"" + first_use + "\"");
    // The end of the first path's entry. The insertion goes just past it, which makes the two
    // paths neighbours within the same project instead of nesting one in the other.
    const std::string end = "\t\t\t\t\t(unit 1)\n\t\t\t\t)\n";
    text.insert(text.find(end) + end.size(), "\t\t\t\t(path \"" + second_use + "\"\n\t\t\t\t\t(reference \"" + other +
                                                 "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n");
    return text;
  };
  // Builds one placement of s1.kicad_sch from the support code's sheet symbol by replacing its
  // file, its uuid and its name. The uuid has to equal the last part of a use's path, or the
  // references written for that use would belong to no sheet.
  auto sheet_of_file = [](const std::string& uuid, double y) {
    std::string sheet = sch::sheet_with_pins(50, y, {});
    const std::string file = "\"sub.kicad_sch\"";
    sheet.replace(sheet.find(file), file.size(), "\"s1.kicad_sch\"");
    // The 7 steps over the characters of (uuid " to the first one of the value. The first uuid in
    // the text is the one replaced, up to its closing quote.
    const std::size_t at = sheet.find("(uuid \"") + 7;
    sheet.replace(at, sheet.find('"', at) - at, uuid);
    // The height keeps the names apart: 5 gives "Sub5" and 40 gives "Sub40".
    const std::string name = "\"Sub\"";
    sheet.replace(sheet.find(name), name.size(), "\"Sub" + std::to_string(static_cast<int>(y)) + "\"");
    return sheet;
  };
  std::string design = sch::sheet_text({sheet_of_file(first_use.substr(root_path.size() + 1), 5),
                                        sheet_of_file(second_use.substr(root_path.size() + 1), 40)});
  // The root must carry the uuid that the parts' paths begin with. Taking substr(1) of the path
  // drops its leading slash and leaves the bare uuid.
  const std::string root_uuid = "(uuid \"5c0e0000-0000-4000-8000-000000000000\")";
  design.replace(design.find(root_uuid), root_uuid.size(), "(uuid \"" + root_path.substr(1) + "\")");
  // The project file has the same stem as the root sheet written next, which is how KiCad pairs a
  // project with its root.
  test::write_text(dir_.path() / "design.kicad_pro", "{}\n");
  test::write_text(dir_.path() / "design.kicad_sch", design);
  // R1 (R3 in the second use) and R2 (R4) joined pin 2 to pin 2.
  const std::string s = sheet_file({used_twice(sch::placed("Device:R", "R1", "1k", {.x = 10, .y = 10}), "R3"),
                                    used_twice(sch::placed("Device:R", "R2", "1k", {.x = 30, .y = 10}), "R4"),
                                    sch::wire(10, 13.81, 30, 13.81)});
  // The nets expected on the part's two pins. Pin 1 is left open, so its net has the part's own
  // reference. Pin 2 is on the wire, and that net is named after the lower reference of the use:
  // R1 for R1 and R2, R3 for R3 and R4.
  struct Case {
    const char* reference;
    const char* pin1;
    const char* pin2;
  };
  // One engine asked for the parts of both uses in turn answers each as a
  // call of its own does: what it keeps of one use is not the other's.
  auto engine = core::SheetPartNets::load(s);
  ASSERT_TRUE(engine) << engine.error().message();
  // The rows alternate between the uses, R1 and R2 of the first with R3 and R4 of the second, so a
  // name the engine carried over from the previous row would show up as a wrong one.
  for (const Case& c : {Case{"R1", "unconnected-(R1-Pad1)", "Net-(R1-Pad2)"},
                        Case{"R3", "unconnected-(R3-Pad1)", "Net-(R3-Pad2)"},
                        Case{"R2", "unconnected-(R2-Pad1)", "Net-(R1-Pad2)"},
                        Case{"R4", "unconnected-(R4-Pad1)", "Net-(R3-Pad2)"}}) {
    // Comparing whole maps also catches a pin too many or too few, which a check of each net alone
    // would miss.
    const std::map<std::string, json> expected{{"1", c.pin1}, {"2", c.pin2}};
    json nets = tools_.ok("get_component_nets", {{"schematic", s}, {"reference", c.reference}});
    std::map<std::string, json> by_pin;
    for (const json& p : nets["pins"]) by_pin[p["pin"].get<std::string>()] = p["net"];
    EXPECT_EQ(by_pin, expected) << nets.dump();
    EXPECT_EQ(tools_.ok("get_pin_net_name", {{"schematic", s}, {"reference", c.reference}, {"pin_number", "2"}})["net"],
              c.pin2);
    std::map<std::string, json> asked;
    for (const core::SheetPartPin& pin : engine->part(c.reference).pins) asked[pin.pin->number] = *pin.net.name;
    EXPECT_EQ(asked, expected) << c.reference;
  }
  // The parts a part reaches are named as its use names them.
  json reached = tools_.ok("get_connected_items", {{"schematic", s}, {"reference", "R3"}});
  // Exactly one part is reached. An R2 beside R4 would mean that the two uses had been mixed.
  ASSERT_EQ(reached["connected_components"].size(), 1u) << reached.dump();
  EXPECT_EQ(reached["connected_components"][0]["reference"], "R4");
  // The names get_component_nets gives nets of pins alone find them again.
  for (const auto& [net, first, second] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"Net-(R1-Pad2)", "R1", "R2"},
                                                                      {"Net-(R3-Pad2)", "R3", "R4"}}) {
    // The same wire is asked for under each use's name, and the parts must answer with that use's
    // references: "Net-(R3-Pad2)" gives R3 and R4, though the file holds only two symbols.
    json on = tools_.ok("get_net_components", {{"schematic", s}, {"net", net}});
    ASSERT_EQ(on["components"].size(), 2u) << on.dump();
    EXPECT_EQ(on["components"][0]["reference"], first) << on.dump();
    EXPECT_EQ(on["components"][1]["reference"], second) << on.dump();
    EXPECT_EQ(on["components"][0]["pins"][0]["pin"], "2") << on.dump();
  }
  EXPECT_EQ(tools_.ok("get_net_connections", {{"schematic", s}, {"net", "Net-(R1-Pad2)"}})["connected_points"], 2);
  // A net of a single open pin can be asked for by its made-up name too, and finds its one part.
  EXPECT_EQ(tools_.ok("get_net_components", {{"schematic", s}, {"net", "unconnected-(R1-Pad1)"}})["components"].size(), 1u);
  // R5 is the reference of neither use, so the search through both must still end in a refusal.
  json none = json::parse(refused("get_component_nets", {{"schematic", s}, {"reference", "R5"}}));
  EXPECT_EQ(none["error"]["kind"], "handler_error");
}

// Symbols count y upwards and sheets downwards, so R's pin at (0, 3.81) placed at (100, 50) ends
// at 50 - 3.81 = 46.19. Turned by 90 it points to -x and ends at 96.19. The mirror about y needs
// Test:Side, because R's pin has x 0 and would not move; the pin at 2.54 goes to 100 - 2.54 =
// 97.46. At 270 it points down the sheet, to 52.54.
INSTANTIATE_TEST_SUITE_P(
    Angles, PinTransform,
    ::testing::Values(PinCase{"angle0", "Device:R", {.x = 100, .y = 50}, 100, 46.19},
                      PinCase{"angle90", "Device:R", {.x = 100, .y = 50, .angle = 90}, 96.19, 50},
                      PinCase{"mirror_x", "Device:R", {.x = 100, .y = 50, .mirror = "x"}, 100, 53.81},
                      PinCase{"mirror_y", "Test:Side", {.x = 100, .y = 50, .mirror = "y"}, 97.46, 50},
                      PinCase{"angle270", "Test:Side", {.x = 100, .y = 50, .angle = 270}, 100, 52.54}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Analysis, UnknownPartsAndPinsInTheirOwnForms) {
  // The fixture has an R1, so asking for r1 shows that references are matched with their case.
  const std::string s = sheet_path();
  // A handler failure for the pin query, plain text for the connected items.
  json e = json::parse(refused("get_pin_connections", {{"schematic", s}, {"reference", "r1"}, {"pin_number", "1"}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_EQ(e["message"], "Tool error: Component 'r1' not found");
  EXPECT_EQ(refused("get_connected_items", {{"schematic", s}, {"reference", "r1"}}), "Component 'r1' not found");
  // The same tool has two forms: an unknown part is a JSON handler error, while an unknown pin of
  // a known part is a plain sentence.
  EXPECT_EQ(refused("get_pin_connections", {{"schematic", s}, {"reference", "U1"}, {"pin_number", "9"}}),
            "Pin '9' not found on 'U1'");
  // A part whose definition is not embedded has no pins to find.
  EXPECT_EQ(refused("get_pin_connections", {{"schematic", s}, {"reference", "C1"}, {"pin_number", "1"}}),
            "Pin '1' not found on 'C1'");
  e = json::parse(refused("get_component_nets", {{"schematic", s}, {"reference", "X9"}}));
  EXPECT_EQ(e["message"],
            "Tool error: Component 'X9' not found in this file. get_component_context in the design_graph toolset "
            "answers for the whole design.");
  // For the connected items a part without a definition is no error: it is found, and answers with
  // no wires and no nets.
  json c1 = tools_.ok("get_connected_items", {{"schematic", s}, {"reference", "C1"}});
  EXPECT_EQ(c1["connected_wires"], 0);
  EXPECT_TRUE(c1["nets"].empty());
}

TEST_F(Analysis, MissingFilesAndBadTextAreHandlerErrors) {
  const std::string missing = (dir_.path() / "none.kicad_sch").string();
  json e = json::parse(refused("list_schematic_wires", {{"schematic", missing}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  // Searching backwards from position 0 tests for a prefix. Only the start is fixed, since what
  // follows describes the failure of the particular file.
  EXPECT_EQ(e["message"].get<std::string>().rfind("Tool error: IO error: ", 0), 0u) << e.dump();
  e = json::parse(refused("find_shorted_nets", {{"schematic", missing}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  fs::path bad = dir_.path() / "bad.kicad_sch";
  // Both lists are left open, so the file can be read but not parsed, which must end in the same
  // kind of error as a file that is missing.
  test::write_text(bad, "(kicad_sch (wire");
  e = json::parse(refused("get_net_connections", {{"schematic", bad.string()}, {"net", "A"}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
}

// ---- tolerances ----

TEST_F(Analysis, ToleranceRefusalsOfTheHandlers) {
  // No such file exists, so a tolerance that got past its check would show as an error about the
  // file and not as the refusal expected here.
  const std::string missing = (dir_.path() / "none.kicad_sch").string();
  // Past the schema, the requests refuse them before any sheet is read.
  for (double t : {0.0, -1.0}) {
    // The request reader is called directly because through the tool the schema refuses these
    // values first, and the handler's own check would not be reached.
    auto point = sch_analysis::read_point_request({{"schematic", missing}, {"x", 1}, {"y", 2}, {"tolerance", t}});
    ASSERT_FALSE(point);
    CallToolResult r = test::answer_of(point.error());
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(json::parse(*r.first_text())["message"], "Argument 'tolerance' is invalid: must be greater than zero");
    auto orphans = sch_analysis::read_orphan_request({{"schematic", missing}, {"tolerance", t}});
    ASSERT_FALSE(orphans);
    r = test::answer_of(orphans.error());
    EXPECT_TRUE(r.is_error);
    // The orphan request refuses the same values in a plain sentence, where the point request
    // gives JSON with a message. The two wordings differ as well, so neither check can stand in
    // for the other.
    EXPECT_EQ(*r.first_text(), "Invalid argument 'tolerance': must be finite and positive");
  }
  // Text that looks like a number is not converted. It gets a reason of its own, which says that a
  // number is wanted.
  auto point = sch_analysis::read_point_request({{"schematic", missing}, {"x", 1}, {"y", 2}, {"tolerance", "0.1"}});
  ASSERT_FALSE(point);
  CallToolResult r = test::answer_of(point.error());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(json::parse(*r.first_text())["message"],
            "Argument 'tolerance' is invalid: must be a number greater than zero");
  // The overlap check builds no grid: only a negative tolerance is refused,
  // and before the file is read.
  json e = json::parse(refused("check_schematic_overlaps", {{"schematic", missing}, {"tolerance", -1}}));
  EXPECT_EQ(e["error"], json({{"kind", "invalid_argument"},
                              {"field", "tolerance"},
                              {"reason", "must be a finite, non-negative number"}}));
  EXPECT_EQ(e["message"], "Argument 'tolerance' must be a finite, non-negative number.");
  // Null and other types fall back to the default in the orphan check.
  const std::string s = sheet_path();
  auto request = sch_analysis::read_orphan_request({{"schematic", s}, {"tolerance", nullptr}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tolerance, 0.05);
  // Runs the handler on the request just read, to show that the default reaches the answer and is
  // not only held in the request.
  auto orphans = sch_analysis::find_orphan_items(*request, tools_.context());
  ASSERT_TRUE(orphans);
  EXPECT_EQ(json::parse(*orphans->first_text())["tolerance"], 0.05);
}

// ---- overlaps ----

TEST_F(Analysis, OverlapNeedsBothRoundedExtentsAboveZero) {
  // Device:R spans 2.032 mm across: apart by exactly that, the boxes touch.
  struct Case {
    // How far R2 stands from R1 along each axis. The other axis keeps its full overlap, so only
    // the shifted one decides.
    double dx;
    double dy;
    std::size_t overlaps;
  };
  // At 2.0319 the boxes share 0.0001 mm, which counts. At 2.03196 they share 0.00004, which rounds
  // to zero at four decimals and does not. The last two rows do the same across the height of
  // 7.62.
  for (const Case& c : std::vector<Case>{{2.032, 0, 0}, {2.0319, 0, 1}, {2.03196, 0, 0}, {0, 7.62, 0}, {0, 7.6199, 1}}) {
    std::string s = sheet_file({sch::placed("Device:R", "R1", "1", {.x = 10, .y = 10}),
                                sch::placed("Device:R", "R2", "1", {.x = 10 + c.dx, .y = 10 + c.dy})});
    json r = tools_.ok("check_schematic_overlaps", {{"schematic", s}});
    EXPECT_EQ(r["overlap_count"], c.overlaps) << c.dx << " " << c.dy;
    // Only the row shifted by 2.0319 gets here; in the row shifted along y, the overlap in x is
    // the full width.
    if (c.overlaps == 1 && c.dy == 0) {
      EXPECT_EQ(r["overlaps"][0]["overlap_x_mm"], 0.0001);
    }
  }
}

TEST_F(Analysis, UnresolvedSymbolsFallBackToTheirOrigins) {
  // No definition of Gone:X is embedded, so those parts have no box and are compared by origin. R1
  // to X1 is 0.4 on each axis and X1 to X2 is 0.4 and 0.2, both near enough by default. R1 to X2
  // is 0.8 along x, which is not.
  std::string s = sheet_file({sch::placed("Device:R", "R1", "1", {.x = 10, .y = 10}),
                              sch::placed("Gone:X", "X1", "1", {.x = 10.4, .y = 9.6}),
                              sch::placed("Gone:X", "X2", "1", {.x = 10.8, .y = 9.8})});
  json r = tools_.ok("check_schematic_overlaps", {{"schematic", s}});
  EXPECT_EQ(r["bounds_resolved"], 1);
  EXPECT_EQ(r["bounds_unresolved"], json({"X1", "X2"}));
  ASSERT_EQ(r["overlap_count"], 2) << r.dump();
  // One part without a box is enough to have the pair judged by origins, even though R1's box is
  // known. The point reported is the origin of the pair's first part, R1.
  EXPECT_EQ(r["overlaps"][0], json({{"a", "R1"},
                                    {"b", "X1"},
                                    {"detection", "origin_fallback"},
                                    {"type", "component_overlap"},
                                    {"unit_a", 1},
                                    {"unit_b", 1},
                                    {"x", 10.0},
                                    {"y", 10.0}}));
  EXPECT_EQ(r["overlaps"][1]["b"], "X2");
  EXPECT_EQ(r["overlaps"][1]["a"], "X1");
  // Tolerance 0: only coincident origins.
  EXPECT_EQ(tools_.ok("check_schematic_overlaps", {{"schematic", s}, {"tolerance", 0}})["overlap_count"], 0);
}

TEST_F(Analysis, OverlapPairsComeInFileOrderWhereverThePartsStand) {
  // Found through grids, answered as a scan of every pair in file order.
  std::string s = sheet_file({sch::placed("Device:R", "R3", "1", {.x = 40, .y = 10}),
                              sch::placed("Device:R", "R1", "1", {.x = 10, .y = 10}),
                              sch::placed("Device:R", "R2", "1", {.x = 10.5, .y = 10}),
                              sch::placed("Device:R", "R4", "1", {.x = 40.5, .y = 10}),
                              sch::placed("Device:R", "R5", "1", {.x = 10.2, .y = 10}),
                              sch::placed("Gone:X", "X1", "1", {.x = 40.3, .y = 10.2}),
                              sch::label("A", 100, 100), sch::label("B", 100.3, 100), sch::label("A", 100.1, 100)});
  json r = tools_.ok("check_schematic_overlaps", {{"schematic", s}});
  std::vector<std::string> pairs;
  // Rows for parts name their pair in a and b, rows for labels in net_a and net_b, so the key
  // present tells which kind a row is.
  for (const json& o : r["overlaps"])
    pairs.push_back(o.contains("a") ? o["a"].get<std::string>() + "/" + o["b"].get<std::string>()
                                    : o["net_a"].get<std::string>() + "/" + o["net_b"].get<std::string>());
  // Pairs are ordered by their first part in the file, then by their second. R3/X1 thus comes
  // before R1/R2, though X1 is the last part written. Labels follow the parts, and the two labels
  // that both read A give no pair, close as they are.
  EXPECT_EQ(pairs, (std::vector<std::string>{"R3/R4", "R3/X1", "R1/R2", "R1/R5", "R2/R5", "R4/X1", "A/B", "B/A"}));
}

// ---- orphans ----

TEST_F(Analysis, OrphanRulesHoldEachKindByItsOwnItems) {
  std::string s = sheet_file({
      // A T without a dot holds the branch's end; a slanted run does not.
      sch::wire(10, 10, 30, 10), sch::wire(20, 10, 20, 0), sch::wire(40, 10, 50, 20), sch::wire(45, 15, 45, 30),
      // A label on a junction alone floats; on a wire's middle it does not.
      sch::junction(70, 70), sch::label("J", 70, 70), sch::label("M", 25, 10),
      // A pin end on a wire's middle is unconnected without a junction.
      sch::wire(90, 40, 110, 40), sch::placed("Test:P", "P1", "p", {.x = 100, .y = 40}),
      sch::wire(90, 60, 110, 60), sch::junction(100, 60), sch::placed("Test:P", "P2", "p", {.x = 100, .y = 60}),
      sch::placed("Test:P", "P3", "p", {.x = 130, .y = 60}), sch::no_connect(130.03, 60.03),
  });
  json r = tools_.ok("find_orphan_items", {{"schematic", s}});
  std::vector<std::string> rows;
  for (const json& o : r["orphans"]) {
    std::string row = o["type"].get<std::string>() + " ";
    if (o.contains("reference")) row += o["reference"].get<std::string>() + " ";
    if (o.contains("net")) row += o["net"].get<std::string>() + " ";
    char xy[64];
    // The %g form drops trailing zeros, so 10.0 is written as 10 and the expected rows stay short.
    std::snprintf(xy, sizeof xy, "%g,%g", o["x"].get<double>(), o["y"].get<double>());
    rows.push_back(row + xy);
  }
  // What is absent matters as much as what is listed. The end at 20,10 is held by the level run,
  // while 45,15 on the slanted one is reported. P2 has a junction on its wire, and P3's no-connect
  // is 0.03 off on each axis, about 0.042 in all and within the default tolerance of 0.05. Wire
  // ends come first, then labels, then pins.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "dangling_wire_end 10,10", "dangling_wire_end 30,10", "dangling_wire_end 20,0",
                      "dangling_wire_end 40,10", "dangling_wire_end 50,20", "dangling_wire_end 45,15",
                      "dangling_wire_end 45,30", "dangling_wire_end 90,40", "dangling_wire_end 110,40",
                      "dangling_wire_end 90,60", "dangling_wire_end 110,60", "floating_label J 70,70",
                      "unconnected_pin P1 100,40"}))
      << r.dump();
}

// What holds a wire end at (30, 10), and what holds a label there: a wire
// end is held by nearly anything, a label only by a wire, a bus or a pin end.
TEST_F(Analysis, WhatHoldsAWireEndAndWhatHoldsALabel) {
  struct Case {
    const char* name;
    // The items under test. Each set goes into two sheets, once with a wire ending at (30, 10) and
    // once with a label there, so that the wire cannot hold the label or the label the wire.
    std::vector<std::string> holder;
    bool holds_wire_end;
    bool holds_label;
  };
  // Each holder reaches (30, 10) in its own way. The label is 0.04 off, still within the default
  // tolerance of 0.05. The bus entry starts at the point and meets its bus at 32.54, 12.54. The
  // slanted wire passes exactly through the point and yet holds neither.
  const std::vector<Case> cases{
      {"pin end", {sch::placed("Test:P", "P1", "p", {.x = 30, .y = 10})}, true, true},
      {"power symbol pin", {sch::placed("power:GND", "#PWR1", "GND", {.x = 30, .y = 10})}, true, true},
      {"label", {sch::label("H", 30.04, 10)}, true, false},
      {"sheet pin", {sch::sheet_with_pins(30, 0, {{30, 10}})}, true, false},
      {"junction", {sch::junction(30, 10)}, true, false},
      {"no-connect", {sch::no_connect(30, 10)}, true, false},
      {"bus entry's wire side", {sch::bus(32.54, 0, 32.54, 20), sch::bus_entry(30, 10, 2.54, 2.54)}, true, false},
      {"bus alone", {sch::bus(30, 0, 30, 20)}, false, true},
      {"wire through", {sch::wire(30, 0, 30, 20)}, true, true},
      {"slanted wire through", {sch::wire(20, 0, 40, 20)}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> items = c.holder;
    items.push_back(sch::wire(10, 10, 30, 10));
    json r = tools_.ok("find_orphan_items", {{"schematic", sheet_file(items)}});
    bool end_reported = false;
    for (const json& o : r["orphans"]) {
      // Only the end at (30, 10) is looked at. The wire's other end at (10, 10) and the ends of
      // the holder's own wires may be reported as well and say nothing about the rule.
      if (o["type"] == "dangling_wire_end" && o["x"] == 30.0 && o["y"] == 10.0) end_reported = true;
    }
    EXPECT_EQ(!end_reported, c.holds_wire_end) << c.name << ": " << r.dump();

    items = c.holder;
    items.push_back(sch::label("L", 30, 10));
    r = tools_.ok("find_orphan_items", {{"schematic", sheet_file(items)}});
    bool label_reported = false;
    for (const json& o : r["orphans"]) {
      // The text is compared because a holder can be a label too: H may be reported on this sheet,
      // and only L answers the question.
      if (o["type"] == "floating_label" && o["net"] == "L") label_reported = true;
    }
    EXPECT_EQ(!label_reported, c.holds_label) << c.name << ": " << r.dump();
  }
}

// ---- net graph ----

TEST_F(Analysis, TJunctionsAmongTheNetsWiresOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    json expected;
  };
  // A point counts where a wire of the net ends along the run of another wire of the same net.
  // Unless a junction joins the branch, a second label N at its far end brings it into the net. An
  // end 0.005 off the line still counts and is answered as the branch has it, y 20.005; at 0.02 it
  // does not.
  const std::vector<Case> cases{
      {"branch on the run", {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(20, 20, 20, 40),
                             sch::label("N", 20, 40)},
       json::array({{{"x", 20.0}, {"y", 20.0}}})},
      {"end on end", {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(10, 20, 10, 40)},
       json::array()},
      {"third wire adds no second point",
       {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(20, 20, 20, 40), sch::label("N", 20, 40),
        sch::wire(20, 20, 20, 5)},
       json::array({{{"x", 20.0}, {"y", 20.0}}})},
      {"0.005 off the line", {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(20, 20.005, 20, 40),
                              sch::label("N", 20, 40)},
       json::array({{{"x", 20.0}, {"y", 20.005}}})},
      {"0.02 off the line", {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(20, 20.02, 20, 40),
                             sch::label("N", 20, 40)},
       json::array()},
      // Without a junction the branch is not joined, so it is no net wire.
      {"undotted branch of another net", {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(20, 20, 20, 40)},
       json::array()},
      {"dotted branch", {sch::wire(10, 20, 30, 20), sch::label("N", 10, 20), sch::wire(20, 20, 20, 40),
                         sch::junction(20, 20)},
       json::array({{{"x", 20.0}, {"y", 20.0}}})},
  };
  for (const Case& c : cases) {
    json r = tools_.ok("get_net_connectivity", {{"schematic", sheet_file(c.items)}, {"net", "N"}});
    EXPECT_EQ(r["t_junctions"], c.expected) << c.name << ": " << r.dump();
  }
}

TEST_F(Analysis, ShortsJoinThroughSharedNames) {
  // The first wire joins A and B, the second B and C, and the shared name B makes them one group.
  // The empty label at (70, 70) enters it through the A on the same point. Vcc and VCC differ only
  // in case and still count as two names.
  std::string s = sheet_file({sch::wire(10, 10, 30, 10), sch::label("A", 10, 10), sch::label("B", 30, 10),
                              sch::wire(10, 50, 30, 50), sch::label("B", 10, 50), sch::label("C", 30, 50),
                              sch::label("Vcc", 60, 60), sch::label("VCC", 60, 60), sch::label("", 70, 70),
                              sch::label("A", 70, 70)});
  json r = tools_.ok("find_shorted_nets", {{"schematic", s}});
  // Shorts come in no fixed order, so they are sorted by their lists of names before being
  // indexed. The list that starts with the empty name sorts first.
  std::sort(r["shorts"].begin(), r["shorts"].end(),
            [](const json& a, const json& b) { return a["shorted_nets"] < b["shorted_nets"]; });
  ASSERT_EQ(r["shorts"].size(), 2u) << r.dump();
  EXPECT_EQ(r["shorts"][0]["shorted_nets"], json({"", "A", "B", "C"})) << r.dump();
  // The names within a short are in byte order, where capitals come before small letters, so VCC
  // stands before Vcc.
  EXPECT_EQ(r["shorts"][1]["shorted_nets"], json({"VCC", "Vcc"})) << r.dump();
  // The name KiCad's netlist gives the joined net: the smaller text wins
  // among labels, under the sheet's path.
  EXPECT_EQ(r["shorts"][1]["net"], "/VCC") << r.dump();
  // Counts the joined groups, not the pairs of names: A, B, C and the empty name together make
  // one.
  EXPECT_EQ(r["short_count"], 2);
}

}  // namespace
