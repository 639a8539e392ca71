// The sch_components toolset through the tool-call pipeline: what its
// schemas refuse before a handler runs, and every tool, on small sheets
// written as KiCad 9 writes them (the moving tools have a file of their own).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../../support/library_support.hpp"
#include "../../support/sch_component_fixture.hpp"
#include "../../support/sch_placement_support.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/write_hooks.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;
using tolvane::test::read_text;
using tolvane::test::write_text;

// googletest builds a fresh fixture for every test, so no sheet or counter carries over from one
// test to the next. Tests on this class write their own files; those that add parts use the
// derived fixture, which also sets up libraries.
class ComponentTools : public ::testing::Test {
 protected:
  // A sheet of the connectivity helpers' items (its embedded definitions).
  std::string items_sheet(const std::vector<std::string>& items) {
    // The counter goes up before it is used, so one test can write items1, items2 and so on
    // without one sheet overwriting another.
    fs::path p = dir_.path() / ("items" + std::to_string(++files_) + ".kicad_sch");
    write_text(p, sch::sheet_text(items));
    return p.string();
  }

  // Declared first, so it is built before the members below and destroyed after them.
  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  library_test::KicadConfig kicad_;
  // This caller is set up with the sch_components toolset; a test that needs a tool of another
  // toolset makes its own caller, as the empty designator test does for sch_batch.
  tolvane::test::ToolCall tools_{{"sch_components"}};
  int files_ = 0;
};

// A standalone sheet beside a library table naming Device (the fixture
// library) and Lib (the placement tests' library: a two-unit Dual, #PWR).
class AddComponent : public ComponentTools {
 protected:
  // The tables point into this same directory through ${KIPRJMOD}, so both library files must lie
  // beside the sheet for a lib_id such as Device:R or Lib:Dual to resolve.
  void SetUp() override {
    ComponentTools::SetUp();
    fs::copy(library_test::library_fixtures() / "Device.kicad_sym", dir_.path() / "Device.kicad_sym");
    write_text(dir_.path() / "Lib.kicad_sym", placement_test::library_text());
    write_text(dir_.path() / "sym-lib-table",
               library_test::sym_table(library_test::lib_line("Device", "${KIPRJMOD}/Device.kicad_sym") +
                                       library_test::lib_line("Lib", "${KIPRJMOD}/Lib.kicad_sym")));
    // The sheet starts with no placed parts and no .kicad_pro beside it, which is why answers name
    // the project main, after the file.
    write_text(sheet_, placement_test::blank_sheet());
  }
  // Adds to the fixture's sheet and expects success. The arguments are taken by value because the
  // schematic path is written into them; a call expected to be refused goes through tools_.refused
  // with the path spelled out.
  json add(json args) {
    args["schematic"] = sheet_.string();
    return tools_.ok("add_schematic_component", args);
  }
  // Reads the saved file and not the tool's answer, so a test can check one against the other. A
  // fatal assertion cannot be used in a function that returns a value, hence the plain expectation
  // and the empty list when the file does not parse.
  std::vector<sexp::Point> junctions() {
    auto tree = sexp::sexp_parse(read_text(sheet_));
    EXPECT_TRUE(tree);
    return tree ? sexp::read_junctions(tree->root()) : std::vector<sexp::Point>{};
  }
  // Puts raw items into the saved sheet behind the tools' back. The sheet must hold a
  // sheet_instances block at one tab of indent: without it find gives npos and insert throws.
  void insert_before_sheet_instances(const std::string& items) {
    std::string text = read_text(sheet_);
    text.insert(text.find("\t(sheet_instances"), items);
    write_text(sheet_, text);
  }

  // The initialiser can use dir_ because the base class is fully built before the members of this
  // class.
  fs::path sheet_ = dir_.path() / "main.kicad_sch";
};

// ---- what the schemas take and refuse ----

TEST_F(ComponentTools, SchemasRefuseBeforeAnyHandlerRuns) {
  // The file does not exist: a call that reached its handler would fail otherwise.
  const std::string s = (dir_.path() / "absent.kicad_sch").string();
  struct Case {
    const char* tool;
    json args;
  };
  // The rows cover a number below its minimum, a word in the wrong case, a string where a number,
  // boolean or list belongs, a number where a string belongs, and a key the tool does not know:
  // Unit is not unit. move_connected takes no arguments, so even a schematic path is refused.
  for (const Case& c : std::vector<Case>{
           {"add_schematic_component", {{"schematic", s}, {"lib_id", "Device:R"}, {"x", 1}, {"y", 1}, {"unit", 0}}},
           {"add_schematic_component", {{"schematic", s}, {"lib_id", "Device:R"}, {"x", 1}, {"y", 1}, {"mirror", "X"}}},
           {"add_schematic_component", {{"schematic", s}, {"lib_id", "Device:R"}, {"x", "1"}, {"y", 1}}},
           {"replace_component", {{"schematic", s}, {"reference", "R1"}, {"new_lib_id", "Device:C"}, {"unit", 0}}},
           {"edit_schematic_component",
            {{"schematic", s}, {"reference", "R1"}, {"field_placements", {{"Value", {{"x", 1}, {"size", 2}}}}}}},
           {"edit_schematic_component",
            {{"schematic", s}, {"reference", "R1"}, {"field_placements", {{"Value", {{"hide", "yes"}}}}}}},
           {"edit_schematic_component", {{"schematic", s}, {"reference", "R1"}, {"Unit", 1}}},
           {"batch_get_schematic_pin_locations", {{"schematic", s}, {"references", "R1"}}},
           {"move_connected", {{"schematic", s}}},
           {"annotate_schematic", {{"schematic", s}, {"resolve_duplicates", "true"}}},
           {"get_schematic_component", {{"schematic", s}, {"reference", 5}}},
       }) {
    // The next test shows that a handler which goes looking for this absent file answers
    // handler_error, so invalid_argument here means the call ended before the file was looked for.
    json e = tools_.refused(c.tool, c.args);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.tool << " " << c.args.dump();
  }
}

TEST_F(ComponentTools, SchemasLeaveTheRestToTheHandlers) {
  // A free-form field and an empty placement entry pass the schema and reach
  // the handler, which finds no file; unit 0 passes the schema too, and the
  // request refuses it before the file is looked for.
  const std::string s = (dir_.path() / "absent.kicad_sch").string();
  // The field name has a space and its value is a number, to show that the schema limits neither.
  const json edit = {{"schematic", s},
                     {"reference", "R1"},
                     {"fields", {{"Any Name", 5}}},
                     {"field_placements", {{"Value", json::object()}}}};
  json e = tools_.refused("edit_schematic_component", edit);
  EXPECT_EQ(e["error"]["kind"], "handler_error") << e.dump();
  json unit_zero = edit;
  unit_zero["unit"] = 0;
  // For this tool unit 0 gets past the schema, unlike for add and replace in the test above. The
  // rest of the request is the one that just failed on the missing file, so naming the field shows
  // that this check comes first.
  EXPECT_EQ(tools_.refused("edit_schematic_component", unit_zero)["error"]["field"], "unit");
  // An empty list is allowed by the schema, and the missing file is still reported although there
  // is nothing to look up in it.
  EXPECT_EQ(tools_.refused("batch_get_schematic_pin_locations",
                           {{"schematic", s}, {"references", json::array()}})["error"]["kind"],
            "handler_error");
}

TEST_F(ComponentTools, MoveConnectedAlwaysGivesItsFixedRefusal) {
  // Called twice to show that the answer does not change from one call to the next. The arguments
  // have to be empty, since the schema turns away any key.
  for (int i = 0; i < 2; ++i) {
    const std::string text = tools_.refused_text("move_connected", json::object());
    // The byte count covers the middle of the message, which the two checks below do not quote.
    // The long runs of spaces belong to the text, so tidying them changes the count and fails the
    // test.
    EXPECT_EQ(text.size(), 348u);
    EXPECT_TRUE(text.starts_with("move_connected is not implemented: it used to move the symbol and leave          every"));
    EXPECT_TRUE(text.ends_with("not          supported by this version of the server."));
  }
}

// ---- queries ----

TEST_F(ComponentTools, GetAndListReadTheModelInFileOrder) {
  // A symbol with a Value but no Reference property, written by hand. Further down it is listed
  // under the reference "?", with its angle of 0.
  const std::string no_reference =
      "\t(symbol\n\t\t(lib_id \"Test:P\")\n\t\t(at 5 6 0)\n\t\t(unit 1)\n\t\t(uuid \"5c0e0000-0000-4000-8000-0000000000aa\")\n"
      "\t\t(property \"Value\" \"P\"\n\t\t\t(at 5 8 0)\n" +
      sch::effects("\t\t\t") + "\t\t)\n\t)\n";
  // Unit 2 is written before unit 1 on purpose: file order and unit order then differ, and the
  // checks can tell which of them each part of the answer follows. The top level must give x 40
  // from unit 1, although the unit at x 80 comes first.
  const std::string s = items_sheet({sch::placed("Amp:Dual", "U1", "TL072", {.x = 80, .y = 50, .unit = 2}),
                                     sch::placed("Amp:Dual", "U1", "TL072", {.x = 40, .y = 50, .angle = 90, .unit = 1}),
                                     sch::placed("Device:R", "R1", "10k", {.x = 100, .y = 50, .mirror = "y"}),
                                     no_reference});
  json u1 = tools_.ok("get_schematic_component", {{"schematic", s}, {"reference", "U1"}});
  EXPECT_EQ(u1["unit_count"], 2);
  ASSERT_EQ(u1["units"].size(), 2u);
  EXPECT_EQ(u1["units"][0]["unit"], 2) << "units stay in file order";
  EXPECT_EQ(u1["units"][1]["unit"], 1);
  EXPECT_EQ(u1["x"], 40.0) << "the top level is the lowest-numbered unit";
  EXPECT_EQ(u1["uuid"], u1["units"][1]["uuid"]);
  EXPECT_EQ(u1["properties"]["Value"], "TL072");
  // A part without a Footprint property still answers with an empty footprint at the top level,
  // while the properties map holds just what the file has.
  EXPECT_EQ(u1["footprint"], "");
  EXPECT_FALSE(u1["properties"].contains("Footprint"));
  // Positions and angles are written as fractions, 90 as 90.0.
  const std::string raw = *tools_.call("get_schematic_component", {{"schematic", s}, {"reference", "U1"}}).first_text();
  // The raw text is searched because a parsed answer cannot show the difference: the JSON library
  // compares 90 and 90.0 as equal.
  EXPECT_NE(raw.find("\"rotation\":90.0"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"x\":40.0"), std::string::npos) << raw;

  // References are matched by exact case, so u1 does not find U1.
  EXPECT_EQ(tools_.refused_text("get_schematic_component", {{"schematic", s}, {"reference", "u1"}}),
            "Component 'u1' not found");
  // Two unrelated symbols under one designator and unit: both counted, the first stands for them.
  const std::string twice = items_sheet({sch::placed("Device:R", "R5", "1k", {.x = 30, .y = 10}),
                                         sch::placed("Device:R", "R5", "2k", {.x = 10, .y = 10})});
  json r5 = tools_.ok("get_schematic_component", {{"schematic", twice}, {"reference", "R5"}});
  // unit_count counts placed symbols under the reference, not different unit numbers. Both symbols
  // are unit 1, and the tie goes to the one written first, the 1k at x 30.
  EXPECT_EQ(r5["unit_count"], 2);
  EXPECT_EQ(r5["value"], "1k");
  EXPECT_EQ(r5["x"], 30.0);
  // The "?" is what the listing shows for a missing reference. It is not a name to look a part up
  // by, even though this sheet holds such a symbol.
  EXPECT_EQ(tools_.refused_text("get_schematic_component", {{"schematic", s}, {"reference", "?"}}),
            "Component '?' not found");

  json list = tools_.ok("list_schematic_components", {{"schematic", s}});
  // The listing has one row per placed symbol, so the two units of U1 take rows 0 and 1, R1 takes
  // row 2 and the symbol without a reference row 3.
  EXPECT_EQ(list["count"], 4);
  ASSERT_EQ(list["components"].size(), 4u);
  EXPECT_EQ(list["components"][0]["reference"], "U1");
  EXPECT_EQ(list["components"][2]["mirror_y"], true);
  EXPECT_EQ(list["components"][2]["mirror_x"], false);
  EXPECT_EQ(list["components"][3]["reference"], "?");
  EXPECT_EQ(list["components"][3]["rotation"], 0.0);
  // The uuid is left to get_schematic_component, which a client has to call when it needs one.
  EXPECT_FALSE(list["components"][0].contains("uuid"));

  json empty = tools_.ok("list_schematic_components", {{"schematic", items_sheet({})}});
  // A sheet without symbols gives an empty list and a zero count, not an error; comparing the
  // whole object also rules out extra keys.
  EXPECT_EQ(empty, (json{{"components", json::array()}, {"count", 0}}));
}

TEST_F(ComponentTools, PinsLandWhereRotationAndMirrorPutThem) {
  struct Case {
    sch::Placement at;
    double x, y;
  };
  // Pin 1 lies 3.81 mm from the symbol's origin and Y grows downwards on a sheet. Unrotated it is
  // above, at 50 - 3.81 = 46.19; at 90 degrees it is to the left, at 100 - 3.81 = 96.19; mirroring
  // that about Y moves it to the right, at 100 + 3.81 = 103.81.
  for (const Case& c : {Case{{.x = 100, .y = 50}, 100, 46.19}, Case{{.x = 100, .y = 50, .angle = 90}, 96.19, 50},
                        Case{{.x = 100, .y = 50, .angle = 90, .mirror = "y"}, 103.81, 50}}) {
    const std::string s = items_sheet({sch::placed("Device:R", "R1", "10k", c.at)});
    json pins = tools_.ok("get_schematic_pin_locations", {{"schematic", s}, {"reference", "R1"}});
    ASSERT_EQ(pins["pins"].size(), 2u);
    EXPECT_EQ(pins["pins"][0]["number"], "1");
    // Compared exactly, without a tolerance, so rounding noise such as 96.19000000000001 in the
    // answer would fail.
    EXPECT_EQ(pins["pins"][0]["x"], c.x) << c.at.angle;
    EXPECT_EQ(pins["pins"][0]["y"], c.y) << c.at.angle;
  }
  const std::string s = items_sheet({sch::placed("Device:R", "R1", "10k", {.x = 100, .y = 50})});
  EXPECT_EQ(tools_.refused_text("get_schematic_pin_locations", {{"schematic", s}, {"reference", "R9"}}),
            "Component 'R9' not found");
  // The batch answers in the order asked and repeats a reference asked for twice. An unknown one
  // becomes an error entry in its own place, and the call as a whole still succeeds.
  json batch = tools_.ok("batch_get_schematic_pin_locations", {{"schematic", s}, {"references", {"R9", "R1", "R1"}}});
  ASSERT_EQ(batch["components"].size(), 3u);
  EXPECT_EQ(batch["components"][0], (json{{"error", "Component 'R9' not found"}, {"reference", "R9"}}));
  EXPECT_EQ(batch["components"][1]["reference"], "R1");
  EXPECT_EQ(batch["components"][2], batch["components"][1]);
  json missing =
      tools_.refused("batch_get_schematic_pin_locations",
                     {{"schematic", (dir_.path() / "absent.kicad_sch").string()}, {"references", json::array()}});
  // A file that cannot be read fails the whole call, in contrast to an unknown reference, which
  // costs one entry.
  EXPECT_EQ(missing["error"]["kind"], "handler_error");
}

// ---- add ----

TEST_F(AddComponent, PlacesSnapsAndProvesTheSymbol) {
  // Neither 10 nor 20 lies on the 1.27 mm grid. The nearest points are 8 x 1.27 = 10.16 and 16 x
  // 1.27 = 20.32, and the answer gives these positions and not the ones asked for.
  json r = add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 20}});
  EXPECT_EQ(r["x"], 10.16);
  EXPECT_EQ(r["y"], 20.32);
  // With no reference given the part gets its prefix and a question mark, ready for
  // annotate_schematic; with no unit given it is unit 1.
  EXPECT_EQ(r["reference"], "R?");
  EXPECT_EQ(r["added"], "Device:R");
  EXPECT_EQ(r["unit"], 1);
  EXPECT_EQ(r["project"], "main");
  // Braces around a single string build a JSON array of one element, so this expects a list with
  // one path. The sheet is its own root here, which makes the path a slash and the sheet's uuid.
  EXPECT_EQ(r["instance_paths"], (json{std::string("/") + placement_test::kRootUuid}));
  EXPECT_EQ(r["junctions_added"], json::array());
  EXPECT_EQ(r["outcome"]["status"], "complete");
  // The success is reported from the saved file read again, not from what was meant to be written;
  // a finished add leaves nothing to retry, hence the null.
  EXPECT_EQ(r["outcome"]["source"], "saved_file_readback");
  EXPECT_EQ(r["outcome"]["completed"], 1);
  EXPECT_TRUE(r["outcome"]["retry"].is_null());

  // The file shows it, with its definition embedded.
  json got = tools_.ok("get_schematic_component", {{"schematic", sheet_.string()}, {"reference", "R?"}});
  EXPECT_EQ(got["uuid"], r["uuid"]);
  EXPECT_EQ(got["x"], 10.16);
  EXPECT_NE(read_text(sheet_).find("(symbol \"Device:R\""), std::string::npos);
}

TEST_F(AddComponent, ATakenReferenceIsRefusedBeforeWriting) {
  add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 20}, {"reference", "R1"}});
  const std::string before = read_text(sheet_);
  // The part asked for would stand at x 30, but the message must give (10.16, 20.32), the place of
  // the part that already holds R1.
  json e = tools_.refused(
      "add_schematic_component",
      {{"schematic", sheet_.string()}, {"lib_id", "Device:R"}, {"x", 30}, {"y", 20}, {"reference", "R1"}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["operation"], "add_schematic_component");
  EXPECT_EQ(e["outcome"]["status"], "failed");
  EXPECT_EQ(e["outcome"]["source"], "preflight");
  // The refusal comes from the checks made before the save, so the file is as it was and the
  // client may simply try again.
  EXPECT_EQ(e["outcome"]["retry"]["safe"], true);
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("Not written: Device:R 'R' unit 1 at (10.16, 20.32) already holds 'R1'"))
      << e["message"];
  EXPECT_EQ(read_text(sheet_), before);

  // Another unit of the same library symbol may share its reference; the same unit may not.
  add({{"lib_id", "Lib:Dual"}, {"x", 50}, {"y", 50}, {"reference", "U1"}});
  json second = add({{"lib_id", "Lib:Dual"}, {"x", 70}, {"y", 50}, {"reference", "U1"}, {"unit", 2}});
  EXPECT_EQ(second["unit"], 2);
  // No unit is given, so this asks for unit 1, which U1 already has at x 50. Being the same
  // library symbol does not help when the unit is taken too.
  EXPECT_EQ(tools_.refused("add_schematic_component", {{"schematic", sheet_.string()},
                                                       {"lib_id", "Lib:Dual"},
                                                       {"x", 90},
                                                       {"y", 50},
                                                       {"reference", "U1"}})["error"]["kind"],
            "plan_blocked");
}

// KiCad stores a symbol at 0, 90, 180 or 270 degrees and refuses the whole
// sheet for any other angle: a multiple of 90 is written as one of the four,
// any other angle is refused with nothing written.
TEST_F(AddComponent, RotationsAreKicadsFourAnglesOrRefused) {
  int placed = 0;
  // Whole turns are added or taken away: -90 + 360 = 270, 360 - 360 = 0, 450 - 360 = 90 and -180 +
  // 360 = 180.
  for (auto [asked, stored] : {std::pair{-90.0, 270.0}, {360.0, 0.0}, {450.0, 90.0}, {-180.0, 180.0}}) {
    const std::string reference = "R" + std::to_string(++placed);
    // Every part gets its own reference, since a repeated one would be refused, and stands one
    // step of 10.16 to the right, which is already on the grid.
    json r = add({{"lib_id", "Device:R"}, {"x", 10.16 * placed}, {"y", 20}, {"rotation", asked}, {"reference", reference}});
    EXPECT_EQ(r["outcome"]["status"], "complete") << asked;
    json got = tools_.ok("get_schematic_component", {{"schematic", sheet_.string()}, {"reference", reference}});
    EXPECT_EQ(got["rotation"], stored) << asked;
  }
  const std::string before = read_text(sheet_);
  // The values cover a plain non-multiple, a negative one, one just off a right angle, and
  // magnitudes far beyond the limit of 3600 on both sides.
  for (double asked : {45.0, -1.0, 90.5, 1e300, -1e300}) {
    json e = tools_.refused(
        "add_schematic_component",
        {{"schematic", sheet_.string()}, {"lib_id", "Device:R"}, {"x", 0}, {"y", 0}, {"rotation", asked}});
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << asked;
    EXPECT_EQ(e["message"], "Argument 'rotation' is invalid: must be a multiple of 90 degrees within \u00b13600: KiCad "
                            "stores this angle as 0, 90, 180 or 270 only")
        << asked;
    EXPECT_EQ(e["outcome"]["status"], "failed");
    EXPECT_EQ(read_text(sheet_), before) << asked;
  }
}

// The read-back refuses a symbol standing at an angle KiCad's loader
// refuses, whatever wrote it.
TEST_F(AddComponent, TheReadBackRefusesAnAngleKicadDoesNotLoad) {
  add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 20}, {"reference", "R1"}});
  std::string text = read_text(sheet_);
  // This is the text add has just saved, with the snapped position and angle 0. If the snapping or
  // the number format changes, the assertion below stops the test before replace is given npos.
  const std::size_t at = text.find("(at 10.16 20.32 0)");
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of the text being replaced and must change with it. The angle -90 is put in
  // by hand, because add would store it as 270.
  text.replace(at, 18, "(at 10.16 20.32 -90)");
  write_text(sheet_, text);
  // The move changes the position and asks for no rotation, so the symbol still carries the angle
  // -90 when it is checked.
  json e = tools_.refused("move_schematic_component",
                          {{"schematic", sheet_.string()}, {"reference", "R1"}, {"x", 20}, {"y", 20}});
  EXPECT_NE(e["message"].get<std::string>().find("stands at angle -90, which KiCad does not load (0, 90, 180 or 270)"),
            std::string::npos)
      << e["message"];
}

TEST_F(AddComponent, LibraryAndUnitRefusalsArePlainTextWithoutAnOutcome) {
  const std::string before = read_text(sheet_);
  // Lib:Dual has two units, so 3 is the first number past its range. The refusal is compared as
  // plain text, because it carries no structured error or outcome.
  EXPECT_EQ(
      tools_.refused_text("add_schematic_component",
                          {{"schematic", sheet_.string()}, {"lib_id", "Lib:Dual"}, {"x", 0}, {"y", 0}, {"unit", 3}}),
      "Invalid unit 3 for 'Lib:Dual': the symbol has 2 unit(s) (valid: 1..=2).");
  const std::string missing = tools_.refused_text(
      "add_schematic_component", {{"schematic", sheet_.string()}, {"lib_id", "Nowhere:R"}, {"x", 0}, {"y", 0}});
  // Just the start of the message is checked; what follows is left open here.
  EXPECT_TRUE(missing.starts_with("Library 'Nowhere' not found in the project or global sym-lib-table")) << missing;
  EXPECT_EQ(read_text(sheet_), before);
}

TEST_F(AddComponent, ArgumentAndPowerReferenceRefusalsCarryThePreflightOutcome) {
  json e = tools_.refused(
      "add_schematic_component",
      {{"schematic", sheet_.string()}, {"lib_id", "Lib:PWR"}, {"x", 0}, {"y", 0}, {"reference", "PWR1"}});
  // A power symbol's reference has to begin with #. PWR1 is refused for that, and the same symbol
  // is accepted below as #PWR01.
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(e["error"]["field"], "reference");
  EXPECT_EQ(e["outcome"]["status"], "failed");
  EXPECT_EQ(add({{"lib_id", "Lib:PWR"}, {"x", 0}, {"y", 0}, {"reference", "#PWR01"}})["reference"], "#PWR01");
}

// A designator of blanks only would leave KiCad a part it calls unannotated:
// every tool that writes one the client names refuses it before the file is
// touched, naming the argument; a batch reports the entry and writes nothing.
TEST_F(AddComponent, AnEmptyDesignatorIsRefusedBeforeWriting) {
  add({{"lib_id", "Device:R"}, {"x", 20}, {"y", 20}, {"reference", "R1"}});
  // batch_place_components belongs to the sch_batch toolset, which the fixture's caller is not set
  // up with.
  tolvane::test::ToolCall batch{{"sch_batch"}};
  const std::string before = read_text(sheet_);
  struct Case {
    const char* tool;
    const char* key;
    const char* given;
  };
  for (const Case& c : {Case{"add_schematic_component", "reference", ""},
                        Case{"add_schematic_component", "reference", " \t "},
                        Case{"edit_schematic_component", "new_reference", ""},
                        Case{"edit_schematic_component", "new_reference", "  "}}) {
    // Failures inside the loop then name the tool, the key and the given text, with quotes around
    // it so that blanks can be seen.
    SCOPED_TRACE(std::string(c.tool) + " " + c.key + " '" + c.given + "'");
    json args{{"schematic", sheet_.string()}, {c.key, c.given}};
    // The key is a char pointer, and comparing two of those would compare addresses; the
    // string_view makes it compare characters. Add needs a library symbol and a position, edit
    // needs the part it is to change.
    if (c.key == std::string_view("reference"))
      args.update({{"lib_id", "Device:R"}, {"x", 40}, {"y", 20}});
    else
      args["reference"] = "R1";
    const json e = tools_.refused(c.tool, args);
    // The whole error object is compared, so a text of blanks must give the same answer as an
    // empty one, with no further keys.
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", c.key}, {"reason", "must not be empty"}}))
        << e.dump();
    EXPECT_EQ(e["message"], "Argument '" + std::string(c.key) + "' is invalid: must not be empty");
    // The refusal of add carries an outcome and that of edit does not; the key tells which of the
    // two tools ran.
    EXPECT_EQ(e.contains("outcome"), c.key == std::string_view("reference")) << e.dump();
    EXPECT_EQ(read_text(sheet_), before);
  }
  for (const char* given : {"", "   "}) {
    // The extra pair of braces makes components an array holding one object. Without it the pairs
    // themselves would form a single object.
    const json e = batch.refused(
        "batch_place_components",
        {{"schematic", sheet_.string()}, {"components", {{{"lib_id", "Device:R"}, {"x", 40}, {"y", 20}, {"reference", given}}}}});
    // The batch collects its refusals in an errors list that names the library symbol, in place of
    // the single error object of the other tools.
    EXPECT_EQ(e["errors"], json::array({"Invalid 'reference' for 'Device:R': must not be empty"})) << e.dump();
    EXPECT_EQ(e["placed_count"], 0);
    EXPECT_EQ(read_text(sheet_), before);
  }
}

// A sheet placed twice by its project: the reference goes to the use the
// caller names, the next free designator to the other, and the answer lists
// both; a path that is no use of the sheet is refused, naming the uses.
TEST_F(AddComponent, TheNamedUseOfASheetPlacedTwiceGetsTheReference) {
  const std::string root_uuid = "7a0e0000-0000-4000-8000-0000000000f0";
  // Builds one sheet symbol that refers to main.kicad_sch. Two of them with different uuids in one
  // root make the file used twice, and the uuid becomes the last step of that use's instance path.
  auto use = [](const char* uuid, const char* name) {
    return std::string("\t(sheet\n\t\t(at 10 10)\n\t\t(size 20 10)\n\t\t(uuid \"") + uuid +
           "\")\n\t\t(property \"Sheetname\" \"" + name + "\"\n\t\t\t(at 10 9 0)\n\t\t)\n"
           "\t\t(property \"Sheetfile\" \"main.kicad_sch\"\n\t\t\t(at 10 21 0)\n\t\t)\n\t)\n";
  };
  std::string root = placement_test::blank_sheet(use("7a0e0000-0000-4000-8000-0000000000a1", "A") +
                                                 use("7a0e0000-0000-4000-8000-0000000000b1", "B"));
  // The root and main.kicad_sch come from the same helper and would share one uuid, so the root
  // gets its own. The length replaced is that of the new uuid, so the two texts must be equally
  // long.
  root.replace(root.find(placement_test::kRootUuid), root_uuid.size(), root_uuid);
  // The project file bears the root sheet's name, which makes design the project; an empty JSON
  // object is enough of it for this test.
  write_text(dir_.path() / "design.kicad_pro", "{}\n");
  write_text(dir_.path() / "design.kicad_sch", root);
  const std::string first = "/" + root_uuid + "/7a0e0000-0000-4000-8000-0000000000a1";
  const std::string second = "/" + root_uuid + "/7a0e0000-0000-4000-8000-0000000000b1";

  // The second use is named and gets R5. The first gets R1, the lowest free number.
  json placed = add({{"lib_id", "Device:R"}, {"x", 0}, {"y", 0}, {"reference", "R5"}, {"instance_path", second}});
  EXPECT_EQ(placed["instance_references"], (json::array({{{"path", first}, {"reference", "R1"}},
                                                          {{"path", second}, {"reference", "R5"}}})))
      << placed.dump();
  // Without an instance_path the reference goes to the first use. The other gets R2 and not R1,
  // because R1 is already taken by the earlier part in the first use: free means free across both.
  placed = add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 0}, {"reference", "R6"}});
  EXPECT_EQ(placed["instance_references"], (json::array({{{"path", first}, {"reference", "R6"}},
                                                          {{"path", second}, {"reference", "R2"}}})))
      << placed.dump();

  const std::string before = read_text(sheet_);
  // One value is the path of the root sheet, a real path but only the beginning of a use of this
  // one; the other is not a string at all. Both must be blamed on instance_path, and the list of
  // valid paths is checked for the first.
  for (const json& wrong : {json("/" + root_uuid), json(7)}) {
    json e = tools_.refused("add_schematic_component", {{"schematic", sheet_.string()},
                                                        {"lib_id", "Device:R"},
                                                        {"x", 20},
                                                        {"y", 0},
                                                        {"reference", "R7"},
                                                        {"instance_path", wrong}});
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << e.dump();
    EXPECT_EQ(e["error"]["field"], "instance_path") << e.dump();
    if (wrong.is_string()) {
      EXPECT_EQ(e["message"], "Argument 'instance_path' is invalid: \"/" + root_uuid +
                                  "\" is not a use of this sheet; its instance paths are " + first + ", " + second)
          << e.dump();
    }
  }
  EXPECT_EQ(read_text(sheet_), before);
}

// A sheet used three times shows each part under a designator per use: the
// listing gives every use's, and the part goes by its first use's.
TEST_F(AddComponent, TheListingOfASheetUsedThreeTimesGivesEveryUsesReferences) {
  const std::string root_uuid = "7a0e0000-0000-4000-8000-0000000000f0";
  auto use = [](const char* uuid, const char* name) {
    return std::string("\t(sheet\n\t\t(at 10 10)\n\t\t(size 20 10)\n\t\t(uuid \"") + uuid +
           "\")\n\t\t(property \"Sheetname\" \"" + name + "\"\n\t\t\t(at 10 9 0)\n\t\t)\n"
           "\t\t(property \"Sheetfile\" \"main.kicad_sch\"\n\t\t\t(at 10 21 0)\n\t\t)\n\t)\n";
  };
  // Three sheet symbols for the same file, in the order A, B, C, which the listing of uses has to
  // keep.
  std::string root = placement_test::blank_sheet(use("7a0e0000-0000-4000-8000-0000000000a1", "A") +
                                                 use("7a0e0000-0000-4000-8000-0000000000b1", "B") +
                                                 use("7a0e0000-0000-4000-8000-0000000000c1", "C"));
  root.replace(root.find(placement_test::kRootUuid), root_uuid.size(), root_uuid);
  write_text(dir_.path() / "design.kicad_pro", "{}\n");
  write_text(dir_.path() / "design.kicad_sch", root);
  const std::string a = "/" + root_uuid + "/7a0e0000-0000-4000-8000-0000000000a1";
  const std::string b = "/" + root_uuid + "/7a0e0000-0000-4000-8000-0000000000b1";
  const std::string c = "/" + root_uuid + "/7a0e0000-0000-4000-8000-0000000000c1";
  // The middle use is named, so the caller's R5 goes neither to the first nor to the last. The
  // others are numbered in order around it, R1 for A and R2 for C.
  add({{"lib_id", "Device:R"}, {"x", 0}, {"y", 0}, {"reference", "R5"}, {"instance_path", b}});
  json list = tools_.ok("list_schematic_components", {{"schematic", sheet_.string()}});
  ASSERT_EQ(list["components"].size(), 1u) << list.dump();
  const json& row = list["components"][0];
  // The row's own reference is that of the first use, R1, even though the caller asked for R5 when
  // placing the part.
  EXPECT_EQ(row["reference"], "R1") << row.dump();
  std::vector<std::pair<std::string, std::string>> uses;
  for (const json& u : row["instances"]) uses.emplace_back(u["instance_path"], u["reference"]);
  EXPECT_EQ(uses, (std::vector<std::pair<std::string, std::string>>{{a, "R1"}, {b, "R5"}, {c, "R2"}})) << row.dump();
  // A single project, design, uses the sheet here, so the key for sharing between projects must be
  // left out altogether.
  EXPECT_FALSE(list.contains("shared_by_projects"));
}

// A sheet copied from another project keeps that project's records: they are
// not this project's business, so the part is placed beside them and they
// are written back as they stood. A record of this project that names a part
// of another prefix is that use's designator, as KiCad reads it, and stays;
// one without a designator, which KiCad cannot read, is refused.
TEST_F(AddComponent, RecordsOfAnotherProjectAreKeptAndOnlyThisProjectsAreChecked) {
  // The block's instance record has a root path that is not this sheet's, which is what makes it
  // another project's.
  const std::string foreign = sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000b1"});
  write_text(sheet_, placement_test::blank_sheet(foreign));
  json placed = tools_.ok("add_schematic_component",
                          {{"schematic", sheet_.string()}, {"lib_id", "Device:R"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(placed["project"], "main");
  // The whole block is searched for as text, so even a change in its spacing or order on writing
  // back would fail.
  EXPECT_NE(read_text(sheet_).find(foreign), std::string::npos) << read_text(sheet_);

  std::string own = foreign;
  const std::string path = "/5c0e0000-0000-4000-8000-000000000000";
  // Putting this sheet's root path in the record turns the same block into one of this project's
  // own.
  own.replace(own.find(path), path.size(), std::string("/") + placement_test::kRootUuid);
  std::string renamed = own;
  // Changes the designator in the instance record, from U1 to C1; 16 is the length of the text
  // replaced. The work is done on a copy, because own is needed with its U1 further down.
  renamed.replace(renamed.find("(reference \"U1\")"), 16, "(reference \"C1\")");
  write_text(sheet_, placement_test::blank_sheet(renamed));
  tools_.ok("add_schematic_component", {{"schematic", sheet_.string()}, {"lib_id", "Device:R"}, {"x", 0}, {"y", 0}});
  EXPECT_NE(read_text(sheet_).find(renamed), std::string::npos) << read_text(sheet_);

  // Same record and path, but now with an empty designator. This one is refused, while the C1
  // record above was kept as it stood.
  own.replace(own.find("(reference \"U1\")"), 16, "(reference \"\")");
  write_text(sheet_, placement_test::blank_sheet(own));
  const std::string before = read_text(sheet_);
  json e = tools_.refused("add_schematic_component",
                          {{"schematic", sheet_.string()}, {"lib_id", "Device:R"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_NE(e["message"].get<std::string>().find("placed-symbol instance metadata disagrees with project 'main'"),
            std::string::npos)
      << e["message"];
  EXPECT_EQ(e["outcome"]["source"], "preflight");
  EXPECT_EQ(read_text(sheet_), before);
}

TEST_F(AddComponent, ASheetOfNoProjectGainsARootUuid) {
  std::string text = placement_test::blank_sheet();
  const std::string line = std::string("\t(uuid \"") + placement_test::kRootUuid + "\")\n";
  // Takes the root uuid line out of the sheet, so that the tool has to make a uuid before it can
  // write an instance path.
  text.erase(text.find(line), line.size());
  write_text(dir_.path() / "loose.kicad_sch", text);
  json r = tools_.ok(
      "add_schematic_component",
      {{"schematic", (dir_.path() / "loose.kicad_sch").string()}, {"lib_id", "Device:R"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(r["project"], "loose");
  auto tree = sexp::sexp_parse(read_text(dir_.path() / "loose.kicad_sch"));
  ASSERT_TRUE(tree);
  auto root_uuid = sexp::sexp_child_value(tree->root(), "uuid");
  ASSERT_TRUE(root_uuid);
  // The uuid is new on each run and cannot be written into the test. The path in the answer is
  // therefore checked against the uuid found in the saved file: if the two differed, the part's
  // record would point at no sheet.
  EXPECT_EQ(r["instance_paths"], (json{"/" + std::string(*root_uuid)}));
}

TEST_F(AddComponent, JunctionsComeOnlyAtTheNewSymbolsPins) {
  // R? whose pin 1 lands inside a wire drawn after it was placed: it is left
  // alone, since another unannotated resistor is not this part.
  add({{"lib_id", "Device:R"}, {"x", 20.32}, {"y", 13.97}});
  // Pin 1 of the first part is at 13.97 - 3.81 = 10.16, so this wire passes through it at x 20.32,
  // well inside its ends.
  insert_before_sheet_instances(sch::wire(0, 10.16, 50.8, 10.16));
  // Placed clear of the wire, with pins at y 26.67 and 34.29. Any junction after this add would
  // have to come from the older part.
  json other = add({{"lib_id", "Device:R"}, {"x", 40.64}, {"y", 30.48}});
  EXPECT_EQ(other["junctions_added"], json::array());
  EXPECT_TRUE(junctions().empty());

  // Now the new part's pin 1 is inside the wire, at (30.48, 10.16), and gets a junction. The older
  // pin at x 20.32 still gets none, so the file holds exactly one.
  json third = add({{"lib_id", "Device:R"}, {"x", 30.48}, {"y", 13.97}});
  EXPECT_EQ(third["junctions_added"], (json::array({{{"x", 30.48}, {"y", 10.16}}})));
  ASSERT_EQ(junctions().size(), 1u);
  EXPECT_NEAR(junctions()[0].x, 30.48, 1e-9);
}

// Another writer appends a line between the tool's read and its save.
void append_before_write(const fs::path& document) {
  // A newline at the end changes the file's content and still leaves a sheet that parses, so the
  // save is lost to the change and not to a damaged file.
  std::ofstream(document, std::ios::app | std::ios::binary) << "\n";
}

// Nothing of the tool's was written: the answer is the conflict any edit of
// a file changed after it was read gets, never that the file may hold the
// part.
TEST_F(AddComponent, ASaveThatKeepsLosingToAnotherWriterIsAConflictAndKeepsTheOtherWriter) {
  // The hook is set for the whole process and not for this fixture. It has to be cleared after the
  // call, or later saves would run into it as well.
  sexp::set_conditional_write_hook_for_testing(append_before_write);
  json e = tools_.refused("add_schematic_component",
                          {{"schematic", sheet_.string()}, {"lib_id", "Device:R"}, {"x", 0}, {"y", 0}});
  sexp::set_conditional_write_hook_for_testing(nullptr);
  EXPECT_EQ(e["error"]["kind"], "conflict") << e.dump();
  EXPECT_EQ(e["message"], "'" + sheet_.string() +
                              "' changed after it was read, so it was not written and the newer file was left as it "
                              "is. Retry to edit the file as it is now.")
      << e.dump();
  // The file may differ from the blank sheet by appended lines alone, which shows both that the
  // other writer's work survived and that no part of the symbol was saved.
  EXPECT_TRUE(placement_test::only_lines_appended(read_text(sheet_), placement_test::blank_sheet()))
      << "the other writer appended before each try, and only its lines were added";
}

// Another writer appends a line once, between the tool's first read and its
// save: the tool reads again and saves on top of it.
void append_once_before_write(const fs::path& document) {
  // The counter lasts as long as the process and is never reset, so this hook can serve a single
  // save: a second test using it would see no append.
  static int calls = 0;
  if (calls++ == 0) std::ofstream(document, std::ios::app | std::ios::binary) << "\n";
}

TEST_F(AddComponent, ASaveThatLostToAnotherWriterIsTriedAgainOnTopOfItsChange) {
  sexp::set_conditional_write_hook_for_testing(append_once_before_write);
  add({{"lib_id", "Device:R"}, {"x", 0}, {"y", 0}});
  sexp::set_conditional_write_hook_for_testing(nullptr);
  // One part and not two: the lost try left nothing behind, and the second try saved the symbol
  // once.
  EXPECT_EQ(tools_.ok("list_schematic_components", {{"schematic", sheet_.string()}})["count"], 1);
}

// ---- delete ----

TEST_F(AddComponent, DeletesEveryUnitAndRefusesWhileKiCadHoldsTheFile) {
  json u1a = add({{"lib_id", "Lib:Dual"}, {"x", 50}, {"y", 50}, {"reference", "U1"}});
  json u1b = add({{"lib_id", "Lib:Dual"}, {"x", 70}, {"y", 50}, {"reference", "U1"}, {"unit", 2}});
  auto lock = sexp::kicad_lock_path(sheet_);
  ASSERT_TRUE(lock);
  // The lock file at KiCad's own path for this sheet is what marks it as open in the editor. It is
  // written before the text is read for comparison, and is removed below so that the same delete
  // can go through.
  write_text(*lock, "{\"hostname\":\"bench\",\"username\":\"eng\"}");
  const std::string before = read_text(sheet_);
  json e = tools_.refused("delete_schematic_component", {{"schematic", sheet_.string()}, {"reference", "U1"}});
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["message"], "cannot safely resolve " + sheet_.string() +
                              ": KiCad owns the schematic; use a live editor mutation or close the document");
  EXPECT_EQ(read_text(sheet_), before);
  fs::remove(*lock);

  json d = tools_.ok("delete_schematic_component", {{"schematic", sheet_.string()}, {"reference", "U1"}});
  EXPECT_EQ(d["deleted"], "U1");
  EXPECT_EQ(d["deleted_units"], 2);
  std::vector<std::string> uuids{u1a["uuid"], u1b["uuid"]};
  // The answer lists the uuids sorted, not in the order the units were placed. They are random, so
  // the expected list must be sorted too.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(d["deleted_unit_uuids"], json(uuids));
  EXPECT_EQ(d["junctions_added_count"], 0);
  EXPECT_EQ(tools_.ok("list_schematic_components", {{"schematic", sheet_.string()}})["count"], 0);

  // Deleting again is a refusal and not a quiet success, so a client can tell that nothing was
  // removed this time.
  json gone = tools_.refused("delete_schematic_component", {{"schematic", sheet_.string()}, {"reference", "U1"}});
  EXPECT_EQ(gone["message"], "cannot safely resolve " + sheet_.string() + ": component U1 is not present");
}

// ---- custom properties and groups ----

TEST_F(AddComponent, GroupsCommitWhatTheyFindAndReportTheRest) {
  add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 20}, {"reference", "R1"}});
  // R1 is named twice and R99 does not exist. The group is still written: R1 counts once and R99
  // is reported under errors, so success alone does not mean that every reference was found.
  json g = tools_.ok("group_components",
                     {{"schematic", sheet_.string()}, {"references", {"R1", "R99", "R1"}}, {"group_name", "Filter"}});
  EXPECT_EQ(g["grouped"], (json{"R1"}));
  EXPECT_EQ(g["grouped_count"], 1);
  EXPECT_EQ(g["group_name"], "Filter");
  EXPECT_EQ(g["errors"], (json{"Component 'R99' not found"}));
  EXPECT_EQ(g["components"][0]["fields"]["Group"], "Filter");
  EXPECT_EQ(tools_.ok("get_schematic_component",
                      {{"schematic", sheet_.string()}, {"reference", "R1"}})["properties"]["Group"],
            "Filter");

  const std::string before = read_text(sheet_);
  json none = tools_.refused(
      "group_components", {{"schematic", sheet_.string()}, {"references", {"R98", "R99"}}, {"group_name", "Filter"}});
  EXPECT_EQ(none["error"]["kind"], "stale_target");
  // When none of the references is found nothing is written and the call is refused, with the
  // separate messages joined by a semicolon in the order asked.
  EXPECT_EQ(none["error"]["reason"], "Component 'R98' not found; Component 'R99' not found");
  EXPECT_EQ(read_text(sheet_), before);
  EXPECT_EQ(tools_.refused_text("group_components",
                                {{"schematic", sheet_.string()}, {"references", json::array()}, {"group_name", "x"}}),
            "No references provided");
}

TEST_F(AddComponent, AnnotationsWriteOneCustomPropertyOnEveryUnit) {
  add({{"lib_id", "Lib:Dual"}, {"x", 50}, {"y", 50}, {"reference", "U1"}});
  add({{"lib_id", "Lib:Dual"}, {"x", 70}, {"y", 50}, {"reference", "U1"}, {"unit", 2}});
  // The quotes and the tab need escaping in the file, so a value that is escaped or unescaped once
  // too often would not compare equal.
  const json args = {{"schematic", sheet_.string()}, {"reference", "U1"}, {"key", "MPN"}, {"value", "say \"hi\"\t"}};
  json a = tools_.ok("add_component_annotation", args);
  EXPECT_EQ(a["added_property"], "MPN");
  EXPECT_EQ(a["value"], "say \"hi\"\t") << "escaped in the file, equal when read back";
  EXPECT_EQ(a["component_value"], "Dual");
  EXPECT_EQ(a["updated_existing"], false);
  // The count is of units changed: both units of U1 receive the property, although one annotation
  // was asked for.
  EXPECT_EQ(a["added_units"], 2);
  EXPECT_EQ(a["unit_count"], 2);
  json again = tools_.ok("add_component_annotation", args);
  // Writing the same value again counts as an update of both units and adds none, so the call can
  // be repeated without piling up properties.
  EXPECT_EQ(again["updated_units"], 2);
  EXPECT_EQ(again["added_units"], 0);

  // Value is one of the part's built-in fields. The match depends on case: the next test stores a
  // property named value without complaint.
  EXPECT_EQ(
      tools_.refused_text("add_component_annotation",
                          {{"schematic", sheet_.string()}, {"reference", "U1"}, {"key", "Value"}, {"value", "x"}}),
      "'Value' is a built-in field \u2014 set it through edit_schematic_component's dedicated parameter, not as "
      "an annotation.");
  EXPECT_EQ(tools_.refused(
                "add_component_annotation",
                {{"schematic", sheet_.string()}, {"reference", "U9"}, {"key", "MPN"}, {"value", "x"}})["error"]["kind"],
            "stale_target");
}

TEST_F(ComponentTools, AnnotationCountsTheUnitsThatAlreadyHeldTheProperty) {
  // U1 unit 1 already has an MPN, unit 2 has none.
  const std::string mpn = sch::field("MPN", "OLD", 50, 50, true);
  fs::path path = dir_.path() / "mpn.kicad_sch";
  // Both blocks keep the default reference U1 and differ in uuid, position and unit, so they are
  // read as two units of one part.
  write_text(path, placement_test::blank_sheet(
                       sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000c1", .extra = mpn}) +
                       sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000c2", .x = 80, .unit = 2})));
  json a = tools_.ok("add_component_annotation",
                     {{"schematic", path.string()}, {"reference", "U1"}, {"key", "MPN"}, {"value", "TL072CP"}});
  // One unit that already held the property is enough for this flag. The two counts below tell how
  // the units divide: one updated, one added.
  EXPECT_EQ(a["updated_existing"], true);
  EXPECT_EQ(a["updated_units"], 1);
  EXPECT_EQ(a["added_units"], 1);
  EXPECT_EQ(a["value"], "TL072CP");
  for (const json& unit : a["units"]) EXPECT_EQ(unit["fields"]["MPN"], "TL072CP") << unit.dump();
  // The lower-case name is not the built-in field.
  EXPECT_EQ(tools_.ok("add_component_annotation",
                      {{"schematic", path.string()}, {"reference", "U1"}, {"key", "value"}, {"value", "x"}})["value"],
            "x");
}

TEST_F(ComponentTools, TheViewIsRenderedByKicadCli) {
  cli_test::EnvGuard tmpdir{tolvane::test::kTempDirVariable, (dir_.path() / "tmp").c_str()};
  // The temporary directory has to exist before the tool runs, since the environment variable set
  // above only names it.
  fs::create_directories(dir_.path() / "tmp");
  // The program to run is taken from the context's options, so it has to be set before the call.
  tools_.context().options.kicad_cli = cli_test::standin();
  const std::string s = items_sheet({sch::placed("Device:R", "R1", "10k", {.x = 100, .y = 50})});
  json v = tools_.ok("get_schematic_view", {{"schematic", s}});
  EXPECT_EQ(v["format"], "svg");
  EXPECT_EQ(v["schematic"], s);
  // The svg entry is the path of the written file, not the drawing itself, and bytes must be that
  // file's size.
  EXPECT_EQ(v["bytes"], fs::file_size(v["svg"].get<std::string>()));
}

// ---- edit, annotate, view ----

TEST_F(AddComponent, EditIsBoundToItsBody) {
  add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 20}, {"reference", "R1"}});
  // Just the value is sent, which is enough to show that the tool's name leads to a handler that
  // makes the edit and answers with the new value.
  json e =
      tools_.ok("edit_schematic_component", {{"schematic", sheet_.string()}, {"reference", "R1"}, {"value", "4k7"}});
  EXPECT_EQ(e["value"], "4k7");
}

TEST_F(AddComponent, AnnotateNumbersTheQuestionMarks) {
  // The right-hand part is added first. Numbering in the order of adding would make it R1, so the
  // result can show that position decides.
  add({{"lib_id", "Device:R"}, {"x", 30}, {"y", 20}});
  add({{"lib_id", "Device:R"}, {"x", 10}, {"y", 20}});
  const std::string before = read_text(sheet_);
  json plan = tools_.ok("annotate_schematic", {{"schematic", sheet_.string()}, {"dry_run", true}});
  EXPECT_EQ(plan["dry_run"], true);
  // A dry run answers with its plan and must leave the file unchanged to the byte.
  EXPECT_EQ(read_text(sheet_), before);
  json done = tools_.ok("annotate_schematic", {{"schematic", sheet_.string()}});
  EXPECT_EQ(done["written"], true) << done.dump();
  json list = tools_.ok("list_schematic_components", {{"schematic", sheet_.string()}});
  // KiCad orders the symbols of its file by UUID, not by when they were added.
  std::map<double, std::string> by_x;
  // Keyed by X, so the check does not depend on the order of the rows. The two keys are the
  // snapped positions: 10 became 10.16 and 30 became 30.48.
  for (const json& c : list["components"]) by_x[c["x"].get<double>()] = c["reference"].get<std::string>();
  EXPECT_EQ(by_x, (std::map<double, std::string>{{10.16, "R1"}, {30.48, "R2"}})) << "numbered in ascending X";
  EXPECT_EQ(tools_.refused("annotate_schematic", {{"schematic", sheet_.string()}, {"project", 5}})["error"]["kind"],
            "invalid_argument");
}

}  // namespace
}  // namespace tolvane::core::test
