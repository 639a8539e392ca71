// What every toolset publishes, against one golden per toolset: its tools in
// their order, their descriptions and schemas byte for byte, the count the
// toolset table gives, closed schemas, what the router loads, and the board
// state class of each tool; and tools/list with every toolset loaded.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/test_support.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;

// Each test turns tool definitions into the JSON that tools/list shows and compares it with files
// in the folder returned here, or with values written in a table below. The first parameterised
// suite runs once per row of toolset_table() and checks a toolset as a whole. The second runs once
// per row of kPinned and looks at one JSON pointer, so a golden rewritten with a wrong value still
// fails there. The last test loads all toolsets into one router and compares them with the goldens
// joined in table order. The suites share the goldens and one parsed map of board state classes,
// read on first use.
fs::path goldens() { return fs::path(TOLVANE_TEST_FIXTURES) / "tools_list"; }

// These spellings are the values board_state_classes.json must use, since the tests compare them
// as strings. A new enumerator needs a case here and the same word in that file.
std::string class_name(BoardStateClass c) {
  switch (c) {
    case BoardStateClass::Independent: return "independent";
    case BoardStateClass::LiveOnly: return "live_only";
    case BoardStateClass::LivePreferred: return "live_preferred";
    case BoardStateClass::ClosedOnly: return "closed_only";
    case BoardStateClass::Conditional: return "conditional";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler that
  // warns on unhandled enumerators can point at a missing case.
  return "unknown";
}

// The published text of a list of tools, as the golden holds it. Text is
// compared to text: 0 stays apart from 0.0, and UTF-8 stays its bytes.
std::string published(const std::vector<ToolDefinition>& tools) {
  // Starting from an explicit array makes an empty list print as [] and not as null, which is what
  // a default json value would give.
  json listed = json::array();
  for (const auto& t : tools) listed.push_back(tool_to_mcp(t).to_json());
  // The indent of 2 and the closing newline are part of the comparison: a golden saved with
  // another indent or without its last newline differs from this text even when its JSON is equal.
  return listed.dump(2) + "\n";
}

// A missing golden reads as empty text instead of throwing. The text from published() holds at
// least the brackets of an array, so the comparison for that toolset fails and writes out what a
// new golden would contain.
std::string golden_text(const std::string& toolset) {
  const fs::path path = goldens() / (toolset + ".json");
  return fs::exists(path) ? tolvane::test::read_text(path) : std::string();
}

// Parsed once and kept for the whole test run, as every tool of every toolset looks itself up
// here. If the file is missing the map is an empty object, so each tool then reports its own
// missing class rather than the first lookup throwing. Malformed JSON still throws from
// json::parse.
const json& board_state_classes() {
  static const json classes = [] {
    const fs::path path = goldens() / "board_state_classes.json";
    return fs::exists(path) ? json::parse(tolvane::test::read_text(path)) : json::object();
  }();
  return classes;
}

// JSON Schema treats an absent additionalProperties as open, so the fallback is true and a schema
// that leaves the key out fails like one that sets it to true. Only the outermost level is looked
// at; nested objects may stay open, as the fields of edit_schematic_component do. The value() call
// needs schema to be a JSON object.
void expect_closed(const json& schema, const std::string& where) {
  EXPECT_EQ(schema.value("additionalProperties", json(true)), json(false)) << where;
}

// An integer's bounds and default are published as whole numbers: a client
// that reads 0.0 as a number schema's bound takes fractions the handler refuses.
void expect_whole_integers(const json& schema, const std::string& where) {
  // Walks the whole schema and not just its properties, so integers under items, $defs or
  // additionalProperties are reached too. Scalars match neither branch and end the recursion.
  if (schema.is_object()) {
    // The null fallback lets objects without a type, such as a properties map, pass through
    // without a match. In a properties map that has a parameter called type, the value found is
    // that parameter's schema, an object, so it is not mistaken for the word integer.
    if (schema.value("type", json()) == "integer") {
      for (const char* key : {"minimum", "maximum", "default"}) {
        // The three keys are optional, so only those present are judged. A minimum of 0 is held as
        // an integer and passes; a minimum of 0.0 is held as a float and fails, although the two
        // are equal as numbers.
        if (schema.contains(key)) {
          EXPECT_TRUE(schema[key].is_number_integer()) << where << "/" << key << " is " << schema[key].dump();
        }
      }
    }
    // The path grows by one key per level, so a failure reads like
    // pcb_board/add_board_outline/properties/corner_radius/minimum is 0.0 and leads straight to
    // the spot.
    for (const auto& [key, value] : schema.items()) expect_whole_integers(value, where + "/" + key);
  } else if (schema.is_array()) {
    for (std::size_t i = 0; i < schema.size(); ++i) expect_whole_integers(schema[i], where + "/" + std::to_string(i));
  }
}

// Every object schema within, by type or by properties, is closed.
void expect_closed_throughout(const json& schema, const std::string& where) {
  // The recursive counterpart of expect_closed, used for rows pinned as ClosedThroughout. It goes
  // into every nested value, so definitions under $defs and the elements of arrays are held to the
  // same rule.
  if (schema.is_object()) {
    // Having properties is enough to count as an object schema, so one that omits its type cannot
    // slip past the check.
    if (schema.contains("properties") || schema.value("type", json()) == "object") {
      // The fallback is null, which differs from false, so a missing key fails. An
      // additionalProperties that is itself a schema fails as well: only a literal false passes.
      EXPECT_EQ(schema.value("additionalProperties", json()), json(false)) << where;
    }
    for (const auto& [key, value] : schema.items()) expect_closed_throughout(value, where + "/" + key);
  } else if (schema.is_array()) {
    for (std::size_t i = 0; i < schema.size(); ++i) expect_closed_throughout(schema[i], where + "/" + std::to_string(i));
  }
}

// The parameter is a whole row of the toolset table, so a toolset added to the table gets its test
// without an edit here, and fails until its golden and its board state classes exist.
class ToolsetDescriptors : public ::testing::TestWithParam<ToolsetEntry> {};

// After the first assertion the checks are non-fatal, so one run reports the golden, the count,
// the schemas, the classes and the router's order together.
TEST_P(ToolsetDescriptors, PublishesItsGolden) {
  const ToolsetEntry& row = GetParam();
  const std::string name = row.name;
  auto tools = toolset_tool_list(name);
  // Fatal, because everything below dereferences the optional. An empty result means the table has
  // a row whose name toolset_tool_list does not know.
  ASSERT_TRUE(tools.has_value()) << name;

  const std::string actual = published(*tools);
  const std::string golden = golden_text(name);
  // The texts are compared with a plain if and not with EXPECT_EQ, which would print both
  // documents in full. The published text goes to a file in the temp folder, for example
  // actual-pcb_board-tools_list.json, which can be set beside the golden with a diff tool. A
  // missing golden takes this path too.
  if (actual != golden) {
    const fs::path out = fs::temp_directory_path() / ("actual-" + name + "-tools_list.json");
    tolvane::test::write_text(out, actual);
    ADD_FAILURE() << name << " publishes other tools than its golden " << (goldens() / (name + ".json")).string()
                  << "; what it publishes is in " << out.string();
  }

  // The count is a separate field of the table row, kept by hand or otherwise apart from the list,
  // so adding or removing a tool must change both.
  EXPECT_EQ(row.tool_count, tools->size()) << name;
  std::set<std::string> names;
  for (const auto& t : *tools) {
    // insert reports false in second when the name is already in the set, which catches a tool
    // listed twice within this toolset. Names shared between two toolsets are not seen here, as
    // the set is made anew for each row.
    EXPECT_TRUE(names.insert(t.name).second) << name << " lists " << t.name << " twice";
    expect_closed(t.input_schema, name + "/" + t.name);
    // Bounds are checked apart from the golden because a golden regenerated from a wrong schema
    // would agree with it.
    expect_whole_integers(t.input_schema, name + "/" + t.name);
    const json& classes = board_state_classes();
    // The message ends with the key and value in JSON form, ready to be put into
    // board_state_classes.json once the class has been confirmed as the right one.
    if (!classes.contains(t.name)) {
      ADD_FAILURE() << "board_state_classes.json has no class for " << t.name << ": \"" << t.name << "\": \""
                    << class_name(t.board_state_class) << "\"";
      // Skipping the rest is needed: classes is a const json, and operator[] on a const json must
      // not be given a key that is absent.
      continue;
    }
    EXPECT_EQ(classes[t.name], class_name(t.board_state_class)) << t.name;
  }

  // What the router loads is the table, in its order.
  tolvane::test::ToolCall frame({name});
  std::vector<std::string> loaded;
  // loaded_tools is read after the frame has been built with this one toolset's name, so it shows
  // what a session with only that toolset would hold.
  for (const auto& t : frame.context().router->loaded_tools()) loaded.push_back(t.name);
  std::vector<std::string> listed;
  for (const auto& t : *tools) listed.push_back(t.name);
  // Comparing vectors of names checks order as well as content: the same tools in another order
  // fail, and so does an extra tool that belongs to another toolset.
  EXPECT_EQ(loaded, listed) << name;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name and requires each
// to be unique. The toolset name is returned unchanged, so names in the table have to meet both
// conditions.
std::string row_name(const ::testing::TestParamInfo<ToolsetEntry>& info) { return info.param.name; }

// No prefix, so that a filter of ToolsetDescriptors* runs every row.
INSTANTIATE_TEST_SUITE_P(, ToolsetDescriptors,
                         ::testing::ValuesIn(toolset_table().begin(), toolset_table().end()), row_name);

// Values a golden regenerated carelessly would carry along unseen, each with
// the reason it must be so. `at` points into the tool as tools/list shows it;
// a row with no tool holds for every tool of its toolset.
enum class Check { Is, Says, EndsWith, DoesNotSay, Absent, ClosedThroughout };

// One expectation about one place in a published tool. The fields are plain pointers to string
// literals, so rows can be copied freely by GoogleTest and the table needs no construction at run
// time.
struct Pinned {
  // Passed to toolset_tool_list, so an unknown name fails the row before any tool is looked at.
  const char* toolset;
  // Compared exactly with the tool's name. An empty string stands for each tool in the toolset,
  // and the row fails if just one of them breaks it.
  const char* tool;
  // A JSON pointer starting at the tool object, not at its schema, so it can reach /description as
  // well as /inputSchema. Numbers in it index arrays: /inputSchema/required/0 is the first
  // required parameter, which is how a row says that board comes first.
  const char* at;
  // Decides how value is read. Absent and ClosedThroughout do not use value at all, and their rows
  // leave it empty.
  Check check;
  const char* value;  // JSON text for Is, else a phrase
  // Printed with each failure of the row, so whoever changed the tool sees the reason for the rule
  // before deciding to alter the pin.
  const char* why;
};

// Adding a row is all it takes to add a test. Since an Is value is parsed as JSON, a string needs
// its own quotes inside the literal, as in R"("board")", while Says and EndsWith take the bare
// phrase. For numbers the spelling matters: 1.0 and 1 are different pins. The row's position
// becomes part of its test name, so inserting a row renumbers those after it.
const Pinned kPinned[] = {
    // sch_components
    {"sch_components", "edit_schematic_component", "/inputSchema/properties/fields/additionalProperties", Check::Is,
     "true", "a KiCad symbol carries user fields of any name"},
    {"sch_components", "edit_schematic_component", "/inputSchema/properties/fields/properties", Check::Absent, "",
     "no field name is singled out: Value and a user field are set alike"},
    {"sch_components", "edit_schematic_component",
     "/inputSchema/properties/field_placements/additionalProperties/additionalProperties", Check::Is, "false",
     "a placement sets only x, y, rotation and hide; a misspelt key must not be dropped silently"},
    {"sch_components", "edit_schematic_component", "/inputSchema/properties/field_placements/additionalProperties/required",
     Check::Absent, "", "a part of a placement left out stays as it is"},
    {"sch_components", "edit_schematic_component", "/inputSchema/properties/unit/minimum", Check::Absent, "",
     "which units are placed is the sheet's to say, and the handler names the ones there are"},
    {"sch_components", "add_schematic_component", "/inputSchema/properties/unit/minimum", Check::Is, "1",
     "KiCad numbers a symbol's units from 1"},
    {"sch_components", "add_schematic_component", "/inputSchema/properties/unit/default", Check::Is, "1",
     "a one-unit symbol is placed as its unit 1"},
    {"sch_components", "replace_component", "/inputSchema/properties/unit/minimum", Check::Is, "1",
     "KiCad numbers a symbol's units from 1"},
    {"sch_components", "replace_component", "/inputSchema/properties/unit/default", Check::Absent, "",
     "omitted, the placed unit numbers are kept"},
    {"sch_components", "add_schematic_component", "/inputSchema/properties/mirror/enum", Check::Is,
     R"(["x","y","none"])", "KiCad mirrors a symbol about its x or its y axis, nothing else"},
    {"sch_components", "move_connected", "/inputSchema", Check::Is,
     R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})",
     "it takes nothing: every call gets its fixed refusal"},
    // pcb_components: the placed footprint's graphics and models
    {"pcb_components", "edit_board_footprint_graphic", "/inputSchema/properties/points/minItems", Check::Is, "3",
     "a KiCad polygon has at least three corners"},
    {"pcb_components", "edit_board_footprint_graphic", "/inputSchema/properties/points/items/required", Check::Is,
     R"(["x","y"])", "a corner is a point on the board"},
    {"pcb_components", "edit_board_footprint_graphic", "/inputSchema/required", Check::Is,
     R"(["board","reference","uuid","points"])", "the graphic is found by its footprint and its uuid"},
    {"pcb_components", "list_board_footprint_graphics", "/inputSchema/required", Check::Is, R"(["board","reference"])",
     "the graphics listed are one placed footprint's"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/required", Check::Is,
     R"(["board","reference","mode"])", "the mode says whether the call reads or writes"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/properties/mode/enum", Check::Is,
     R"(["inspect","append","replace","remove"])", "the four things done to a footprint's model list"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/properties/model_index/minimum", Check::Is, "0",
     "a footprint's models are counted from 0"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/properties/model/required", Check::Is, R"(["path"])",
     "a KiCad model is its file; offset, scale and rotation have defaults"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/properties/model/properties/scale/$ref", Check::Is,
     R"("#/$defs/vector3One")", "a scale left out keeps the model's size"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/properties/model/properties/rotation_degrees/$ref",
     Check::Is, R"("#/$defs/vector3Degrees")", "a rotation's numbers are degrees, not mm"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/properties/model/properties/opacity", Check::Is,
     R"({"default":1.0,"description":"0 is fully transparent, 1 fully opaque","maximum":1.0,"minimum":0.0,"type":"number"})",
     "KiCad's model opacity runs from 0 to 1"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/$defs/vector3One/properties/z", Check::Is,
     R"({"default":1.0,"description":"Scale factor along the model's Z axis, up from the board; 1 keeps its size","type":"number"})",
     "a scale vector says it is a factor, 1 by default"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/$defs/vector3Zero/properties/x", Check::Is,
     R"({"default":0.0,"description":"Offset in mm along the model's X axis","type":"number"})",
     "an offset vector says it is mm, 0 by default"},
    {"pcb_components", "set_placed_footprint_models", "/inputSchema/$defs/vector3Degrees/properties/y", Check::Is,
     R"({"default":0.0,"description":"Rotation in degrees about the model's Y axis","type":"number"})",
     "a rotation vector says it is degrees, 0 by default"},
    // library
    {"library", "", "/inputSchema", Check::ClosedThroughout, "",
     "a misspelt pad, pin or graphic key is refused, never dropped from the library written"},
    // pcb_board
    {"pcb_board", "", "/inputSchema/required/0", Check::Is, R"("board")", "every tool works on one board"},
    {"pcb_board", "", "/inputSchema/properties/board", Check::Is,
     R"({"description":"Path of the .kicad_pcb file to work on","type":"string"})", "the board is described alike everywhere"},
    {"pcb_board", "get_board_extents", "/inputSchema/properties/board_source/enum", Check::Is, R"(["auto","live","saved"])",
     "a read may ask for what KiCad holds or for the saved file"},
    {"pcb_board", "get_layer_list", "/inputSchema/properties/board_source/enum", Check::Is, R"(["auto","live","saved"])",
     "a read may ask for what KiCad holds or for the saved file"},
    {"pcb_board", "set_board_size", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "get_board_info", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "add_layer", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "set_active_layer", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "add_board_outline", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "delete_graphics", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "add_mounting_hole", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "add_board_text", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "add_zone", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "delete_zones", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "import_svg_logo", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "get_board_stackup", "/inputSchema/properties/board_source", Check::Absent, "",
     "only the reads choose between the live and the saved board"},
    {"pcb_board", "get_board_stackup", "/inputSchema/properties/expected/additionalProperties", Check::Is, "false",
     "a misspelt expectation must not pass as met"},
    {"pcb_board", "get_board_stackup", "/inputSchema/properties/expected/properties/layers/items/additionalProperties",
     Check::Is, "false", "a misspelt expectation must not pass as met"},
    {"pcb_board", "get_board_stackup", "/inputSchema/properties/expected/properties/layers/items/required", Check::Is,
     R"(["name"])", "a stackup layer is known by its KiCad name"},
    {"pcb_board", "get_board_stackup", "/inputSchema/properties/expected/properties/copper_layer_count", Check::Is,
     R"({"description":"Number of copper layers, e.g. 4","minimum":1,"type":"integer"})", "a KiCad board has copper"},
    {"pcb_board", "get_board_stackup", "/inputSchema/properties/expected/required", Check::Absent, "",
     "each expectation is checked only when given"},
    {"pcb_board", "add_zone", "/inputSchema/properties/points/items/additionalProperties", Check::Is, "false",
     "a corner is x and y; a third number is refused, not dropped"},
    {"pcb_board", "add_zone", "/inputSchema/properties/points/items/required", Check::Absent, "",
     "the handler names the corner that lacks a coordinate"},
    {"pcb_board", "add_board_outline", "/inputSchema/properties/corner_radius/minimum", Check::Is, "0",
     "0 is a sharp corner, published as a whole number"},
    {"pcb_board", "set_board_size", "/inputSchema/properties/origin_x/default", Check::Is, "0",
     "whole numbers stay whole as published"},
    {"pcb_board", "add_board_text", "/inputSchema/properties/size/default", Check::Is, "1.0",
     "a fraction stays a fraction as published"},
    {"pcb_board", "add_mounting_hole", "/inputSchema/properties/drill_diameter/default", Check::Is, "3.2",
     "an M3 hole, a fraction as published"},
    {"pcb_board", "delete_graphics", "/inputSchema/properties/types/items/enum", Check::Is,
     R"(["line","rect","arc","circle","poly","curve","shape","text","textbox","dimension"])",
     "the kinds of board graphic KiCad has"},
    // pcb_components
    {"pcb_components", "", "/inputSchema/required/0", Check::Is, R"("board")", "every tool works on one board"},
    {"pcb_components", "", "/inputSchema/properties/board", Check::Is,
     R"({"description":"Path of the .kicad_pcb file to work on","type":"string"})", "the board is described alike everywhere"},
    {"pcb_components", "set_component_placements", "/inputSchema/properties/placements/minItems", Check::Is, "1",
     "an empty list of placements would change nothing"},
    {"pcb_components", "set_component_placements", "/inputSchema/properties/placements/items/additionalProperties",
     Check::Is, "false", "a misspelt key of a placement must not be dropped silently"},
    {"pcb_components", "set_component_placements", "/inputSchema/properties/placements/items/required", Check::Is,
     R"(["reference","x","y","rotation"])", "a placement is whole: where and at what angle"},
    {"pcb_components", "place_component", "/inputSchema/required", Check::Is,
     R"(["board","footprint","reference","x","y"])", "a footprint is placed from its library id at a point"},
    {"pcb_components", "place_component", "/inputSchema/properties/rotation", Check::Is,
     R"({"default":0,"description":"Angle in degrees; positive turns counter-clockwise as KiCad shows the board","type":"number"})",
     "KiCad's angles turn counter-clockwise on screen"},
    {"pcb_components", "rotate_component", "/inputSchema/properties/rotation", Check::Is,
     R"({"description":"New absolute angle in degrees, counter-clockwise as KiCad shows the board","type":"number"})",
     "KiCad's angles turn counter-clockwise on screen, and the angle is absolute"},
    {"pcb_components", "flip_component", "/inputSchema/properties/layer", Check::Is,
     R"({"description":"Side to end up on","enum":["F.Cu","B.Cu"],"type":"string"})",
     "KiCad flips a footprint to the front or the back copper only"},
    {"pcb_components", "update_footprints_from_library", "/inputSchema/required", Check::Is, R"(["board"])",
     "with no filter every footprint is refreshed"},
    {"pcb_components", "update_footprints_from_library", "/inputSchema/properties/dry_run", Check::Is,
     R"({"default":true,"description":"When true, report what would change and write nothing","type":"boolean"})",
     "a refresh replaces footprints: it is planned unless asked for"},
    {"pcb_components", "update_footprints_from_library", "/inputSchema/properties/library_ids/description", Check::Is,
     R"("Only these exact Library:Footprint ids")", "a KiCad footprint id is Library:Footprint"},
    // pcb_routing
    {"pcb_routing", "", "/inputSchema/required/0", Check::Is, R"("board")", "every tool works on one board"},
    {"pcb_routing", "route_copper", "/inputSchema/properties/routes/items/additionalProperties", Check::Is, "false",
     "a misspelt key of a route must not be dropped silently"},
    {"pcb_routing", "route_copper", "/inputSchema/properties/routes/items/required", Check::Is, R"(["net","layer","points"])",
     "a track runs on one net and one copper layer"},
    {"pcb_routing", "route_copper", "/inputSchema/properties/routes/items/properties/points/items", Check::Is,
     R"({"items":{"type":"number"},"type":"array"})", "a point is its numbers"},
    {"pcb_routing", "route_copper", "/inputSchema/properties/vias/items/additionalProperties", Check::Is, "false",
     "a misspelt key of a via must not be dropped silently"},
    {"pcb_routing", "route_copper", "/inputSchema/properties/vias/items/required", Check::Is, R"(["net","x","y"])",
     "a via is on a net at a point"},
    {"pcb_routing", "route_trace", "/inputSchema/required", Check::Is,
     R"(["board","net_name","layer","x1","y1","x2","y2"])", "a track runs on one net and one layer between two points"},
    {"pcb_routing", "route_differential_pair", "/inputSchema/required", Check::Is,
     R"(["board","net_pos","net_neg","x1","y1","x2","y2"])", "a pair is its two nets between two points"},
    {"pcb_routing", "add_copper_pour", "/inputSchema/required", Check::Is, R"(["board","net_name","layer","points"])",
     "a KiCad zone is a net on a layer within an outline"},
    {"pcb_routing", "add_copper_pour", "/inputSchema/properties/priority/minimum", Check::Is, "0",
     "KiCad's zone priorities start at 0"},
    {"pcb_routing", "get_netclasses", "/inputSchema/properties/board_source/enum", Check::Is, R"(["auto","live","saved"])",
     "a read may ask for what KiCad holds or for the saved file"},
    // verification
    {"verification", "run_drc", "/inputSchema/required", Check::Is, R"(["board"])", "DRC runs on the board alone"},
    {"verification", "run_drc", "/inputSchema/properties/limit", Check::Is,
     R"({"default":50,"description":"Most entries to return","type":"integer"})", "a large report comes in pages"},
    {"verification", "set_predefined_sizes", "/inputSchema/properties/via_dimensions/items/additionalProperties", Check::Is,
     "false", "a misspelt via size must not be dropped silently"},
    {"verification", "copy_routing_pattern", "/inputSchema/properties/net_map/additionalProperties", Check::Is, "true",
     "the map is keyed by net names, which are any text"},
    // placement
    {"placement", "place_decoupling_caps", "/inputSchema/required", Check::Is,
     R"(["board","ic_reference","capacitor_references"])", "the capacitors are placed around one part"},
    {"placement", "place_decoupling_caps", "/inputSchema/properties/spacing_mm/default", Check::Is, "0.5",
     "a fraction stays a fraction as published"},
    {"placement", "place_decoupling_caps", "/inputSchema/properties/side/default", Check::Is, R"("auto")",
     "the IC's side is chosen unless one is asked for"},
    {"placement", "place_decoupling_caps", "/inputSchema/properties/dry_run/default", Check::Is, "true",
     "a placement moves parts: it is planned unless asked for"},
    {"placement", "plan_bga_fanout", "/inputSchema/properties/apply/default", Check::Is, "false",
     "a fanout adds copper: it is planned unless asked for"},
    {"placement", "auto_place_from_schematic", "/inputSchema/properties/margin_mm/default", Check::Is, "2.0",
     "a fraction stays a fraction as published"},
    {"placement", "auto_place_from_schematic", "/inputSchema/properties/dry_run/default", Check::Is, "true",
     "a placement moves parts: it is planned unless asked for"},
    {"placement", "refine_placement_force_directed", "/inputSchema/properties/iterations/default", Check::Is, "300",
     "a count is a whole number"},
    {"placement", "refine_placement_force_directed", "/inputSchema/properties/dry_run/default", Check::Is, "true",
     "a placement moves parts: it is planned unless asked for"},
    // manufacturing
    {"manufacturing", "export_manufacturing_package", "/description", Check::EndsWith,
     "JLCPCB assembly requires the exact board open in KiCad with IPC enabled.",
     "the assembly files are read from the board KiCad holds"},
    {"manufacturing", "export_manufacturing_package", "/inputSchema/required", Check::Is, R"(["board","output_dir"])",
     "a package is a board's files in one folder"},
    {"manufacturing", "export_manufacturing_package", "/inputSchema/properties/fab_house/default", Check::Is,
     R"("jlcpcb")", "the package is JLCPCB's unless asked"},
    {"manufacturing", "export_manufacturing_package", "/inputSchema/properties/fab_house/enum", Check::Absent, "",
     "any fab house is named; the handler says which it knows"},
    {"manufacturing", "export_manufacturing_package", "/inputSchema/properties/position_side/enum", Check::Is,
     R"(["front","back","both"])", "KiCad writes a position file per side or for both"},
    {"manufacturing", "export_manufacturing_package", "/inputSchema/properties/gerber_layers/items/type", Check::Is,
     R"("string")", "a layer is named as KiCad names it"},
    {"manufacturing", "estimate_cost", "/inputSchema/properties/quantity/default", Check::Is, "5",
     "the smallest order a board fab takes"},
    {"manufacturing", "estimate_cost", "/inputSchema/properties/layers/type", Check::Is, R"("integer")",
     "a board's copper layers are counted"},
    // sch_bus
    {"sch_bus", "batch_add_bus", "/inputSchema/properties/buses/items/additionalProperties", Check::Is, "false",
     "a misspelt key of a bus must not be dropped silently"},
    {"sch_bus", "connect_pins_to_bus", "/inputSchema/properties/connections/items/additionalProperties", Check::Is,
     "false", "a misspelt key of a connection must not be dropped silently"},
    {"sch_bus", "add_bus_entry", "/inputSchema/properties/direction/enum", Check::Is,
     R"(["down_right","down_left","up_right","up_left"])", "a KiCad bus entry is a 45 degree stub in one of four directions"},
    {"sch_bus", "add_bus_entry", "/inputSchema/properties/direction/default", Check::Is, R"("down_right")",
     "the tick runs down and right to the bus unless asked"},
    {"sch_bus", "add_bus_entry", "/inputSchema/required", Check::Is, R"(["schematic","x","y"])",
     "an entry is placed at a point"},
    {"sch_bus", "connect_pins_to_bus", "/inputSchema/required", Check::Is, R"(["schematic","connections"])",
     "the connections say which pins join which bus"},
    // project
    {"project", "rename_project", "/description", Check::Says, "stale (project \"name\") makes KiCAD",
     "KiCad matches a symbol instance's project name: renaming the files alone unannotates the design"},
    {"project", "rename_project", "/inputSchema/properties/dry_run/default", Check::Is, "false",
     "the rename is the call; dry_run is asked for"},
    {"project", "rename_project", "/inputSchema/required", Check::Is, R"(["project","new_name"])",
     "a rename names what it renames and to what"},
    // sch_batch
    {"sch_batch", "", "/inputSchema/required/0", Check::Is, R"("schematic")", "every batch works on one sheet"},
    {"sch_batch", "batch_edit_schematic_components", "/inputSchema/properties/edits/items/properties/fields/additionalProperties",
     Check::Is, R"({"type":"string"})", "a KiCad field has any name and a text value"},
    {"sch_batch", "batch_place_components", "/inputSchema/properties/components/items/additionalProperties", Check::Is,
     "false", "a component's misspelt key must not be dropped silently"},
    {"sch_batch", "batch_place_components", "/inputSchema/properties/components/items/properties/unit", Check::Is,
     R"j({"default":1,"description":"Unit of a multi-unit symbol to place; 1 is the first (A)","minimum":1,"type":"integer"})j",
     "KiCad numbers a symbol's units from 1 and letters them from A"},
    {"sch_batch", "batch_connect_to_net", "/inputSchema/properties/stub_length/minimum", Check::Is, "0",
     "0 puts the label on the pin's end with no wire"},
    {"sch_batch", "add_schematic_text", "/inputSchema/properties/color/minItems", Check::Is, "3",
     "a KiCad colour is red, green, blue and an optional alpha"},
    {"sch_batch", "add_schematic_text", "/inputSchema/properties/color/maxItems", Check::Is, "4",
     "a KiCad colour is red, green, blue and an optional alpha"},
    {"sch_batch", "validate_wire_connections", "/inputSchema/properties/tolerance/default", Check::Is, "5e-05",
     "KiCad counts points within its 0.1 um unit as one"},
    {"sch_batch", "batch_connect_to_net", "/description", Check::Says, "read \u2192 all edits \u2192 single",
     "the batch reads and writes the file once"},
    {"sch_batch", "batch_connect_to_net", "/description", Check::Says, "per-instance \u2014 power",
     "KiCad's labels are per sheet instance; power symbols and global labels span every instance"},
    // design_graph
    {"design_graph", "", "/inputSchema/required/0", Check::Is, R"("schematic")",
     "every query reads the design from its root sheet"},
    {"design_graph", "query_components", "/inputSchema/properties/value/description", Check::Says, "4.7 k\xCE\xA9.",
     "KiCad writes an ohm value with its omega, in UTF-8"},
    // design_review
    {"design_review", "audit_decoupling", "/inputSchema/properties/schematic_scope/description", Check::Says,
     "Connectivity always spans the whole design", "a net crosses sheets whatever the scope of the audit"},
    {"design_review", "audit_connections", "/inputSchema/properties/schematic_scope/description", Check::Says,
     "Connectivity always spans the whole design", "a net crosses sheets whatever the scope of the audit"},
    {"design_review", "audit_power_rails", "/inputSchema/properties/schematic_scope/description", Check::Says,
     "Connectivity always spans the whole design", "a net crosses sheets whatever the scope of the audit"},
    {"design_review", "check_bom_health", "/inputSchema/properties/schematic_scope/description", Check::DoesNotSay,
     "Connectivity", "the BOM check follows no connection"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Pinned. Without it a row would be printed as raw bytes. A row for every tool prints
// with an empty middle, as library//inputSchema.
void PrintTo(const Pinned& row, std::ostream* os) { *os << row.toolset << "/" << row.tool << row.at; }

// Many rows share a toolset and a tool, so the index is what makes each name unique. The first row
// becomes sch_components_edit_schematic_component_0, and a row without a tool has every in its
// place.
std::string pinned_name(const ::testing::TestParamInfo<Pinned>& info) {
  std::string name = std::string(info.param.toolset) + "_" + (*info.param.tool ? info.param.tool : "every") + "_" +
                     std::to_string(info.index);
  // Replaces whatever GoogleTest would reject in a name. The cast matters because isalnum is
  // undefined for a negative char, which a byte above 127 is where char is signed.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Each row is a test of its own, so a fatal assertion in one does not hide the results of the
// others.
class ToolsetDescriptorsPinned : public ::testing::TestWithParam<Pinned> {};

TEST_P(ToolsetDescriptorsPinned, HoldsItsValue) {
  const Pinned& row = GetParam();
  auto tools = toolset_tool_list(row.toolset);
  ASSERT_TRUE(tools.has_value()) << row.toolset;
  // Guards against a row that checks nothing. If a tool is renamed or moved to another toolset,
  // the loop skips every entry, and without this flag the row would pass.
  bool found = false;
  for (const auto& t : *tools) {
    // The first test is on the first character of tool: an empty string makes it false, so no tool
    // is skipped.
    if (*row.tool && t.name != row.tool) continue;
    found = true;
    // The pin is checked on the same conversion the goldens use, where the schema sits under
    // inputSchema. This local hides the function published() inside the loop.
    const json published = tool_to_mcp(t).to_json();
    // The constructor throws on text that is not a valid pointer, for instance one without its
    // leading slash, so a mistyped row fails instead of matching nothing.
    const json::json_pointer at(row.at);
    const std::string where = t.name + row.at + " (" + row.why + ")";
    // Handled before the assertion below, which demands the opposite. contains with a pointer
    // answers false as soon as one step of the path does not exist, without throwing.
    if (row.check == Check::Absent) {
      EXPECT_FALSE(published.contains(at)) << where;
      continue;
    }
    // Has to precede the lookup, because published is const and a missing key cannot be read from
    // it. Being fatal, it ends the test at the first tool that lacks the path, also in a row that
    // covers a whole toolset.
    ASSERT_TRUE(published.contains(at)) << where;
    const json& value = published[at];
    switch (row.check) {
      // Text against text, so that 1 stays apart from 1.0.
      case Check::Is: EXPECT_EQ(value.dump(), json::parse(row.value).dump()) << where; break;
      // The type is asserted first since get<std::string> throws on anything but a string. The
      // search is by bytes and case-sensitive, so a phrase with an omega or an arrow must be spelt
      // in the same UTF-8 as the description.
      case Check::Says:
        ASSERT_TRUE(value.is_string()) << where;
        EXPECT_NE(value.get<std::string>().find(row.value), std::string::npos) << where;
        break;
      // Stricter than Says: the phrase must close the text, with its full stop, so a sentence
      // appended after it fails the row.
      case Check::EndsWith:
        ASSERT_TRUE(value.is_string()) << where;
        EXPECT_TRUE(value.get<std::string>().ends_with(row.value)) << where;
        break;
      // The value must still exist and be a string, so a description that was removed altogether
      // fails above and does not count as not saying the phrase.
      case Check::DoesNotSay:
        ASSERT_TRUE(value.is_string()) << where;
        EXPECT_EQ(value.get<std::string>().find(row.value), std::string::npos) << where;
        break;
      // Takes the whole value at the pointer, usually an entire inputSchema, and reports each open
      // object within it by its path.
      case Check::ClosedThroughout: expect_closed_throughout(value, where); break;
      // Not reached, as Absent has already continued the loop. The case keeps the switch complete
      // over Check, so a compiler can warn when a new kind is added without handling.
      case Check::Absent: break;
    }
  }
  EXPECT_TRUE(found) << row.toolset << " has no tool " << row.tool;
}

// With no prefix a full test name looks like
// ToolsetDescriptorsPinned.HoldsItsValue/sch_components_edit_schematic_component_0, and the filter
// ToolsetDescriptors* picks up this suite along with the others.
INSTANTIATE_TEST_SUITE_P(, ToolsetDescriptorsPinned, ::testing::ValuesIn(kPinned), pinned_name);

// Covers what the per-toolset tests cannot: the order of toolsets relative to one another when all
// are loaded, and board state classes left behind by tools that are gone.
TEST(ToolsetDescriptorsAll, ToolsListWithEveryToolsetIsTheGoldensInTheRoutersOrder) {
  std::vector<std::string> names;
  for (const auto& row : toolset_table()) names.emplace_back(row.name);
  // A fixed number, so adding or dropping a toolset has to be confirmed here by hand. Everything
  // else in the test follows the table and would adjust to it unnoticed.
  ASSERT_EQ(names.size(), 22u);

  // No toolset is named, so what the router holds below comes from load_all.
  tolvane::test::ToolCall frame({});
  frame.context().router->load_all();
  std::vector<ToolDefinition> every = frame.context().router->loaded_tools();
  json goldens_joined = json::array();
  std::size_t classified = 0;
  for (const auto& name : names) {
    // The emptiness check comes before json::parse, which throws on empty text, and lets the
    // failure name the toolset whose golden is missing.
    const std::string text = golden_text(name);
    ASSERT_FALSE(text.empty()) << "no golden for " << name;
    for (auto& t : json::parse(text)) goldens_joined.push_back(std::move(t));
  }
  // The goldens were parsed and are printed again here, so their file layout plays no part;
  // values, number spellings and the order of tools do. If the router loaded two toolsets in
  // swapped order, each would still match its own golden and only this comparison would fail.
  EXPECT_EQ(published(every), goldens_joined.dump(2) + "\n");
  // One class for each tool, and none for a tool no toolset has.
  for (const auto& t : every) classified += board_state_classes().contains(t.name) ? 1 : 0;
  // The two checks work as a pair. This one fails when a tool has no class; the next fails when
  // the file has entries beyond the tools. With 3 tools and 4 entries, say, all 3 are classified
  // and this passes, while 4 against 3 fails below.
  EXPECT_EQ(classified, every.size());
  EXPECT_EQ(board_state_classes().size(), every.size());
  // tools/list puts the meta tools first.
  EXPECT_FALSE(meta_tool_list().empty());
}

}  // namespace
}  // namespace tolvane::core
