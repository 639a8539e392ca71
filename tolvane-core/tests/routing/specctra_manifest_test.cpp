// The routing manifest: its text byte for byte, both readings and their
// refusals, the project's minimum track width, and the export of a board
// snapshot into DSN text, manifest and counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/specctra_support.hpp"
#include "../support/test_support.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"

namespace tolvane::core::routing {
namespace {

using sexp::UnknownKeys;
namespace fs = std::filesystem;

// Checks the manifest that accompanies a DSN: its exact text, what the two reading modes accept,
// the minimum track width taken from the project file, and the figures an export reports. The
// golden file serves as both expected output and raw material: refusal cases are made by altering
// a piece of it and comparing the whole error text, position included. Expected lines and columns
// therefore depend on the layout of that file. Later tests run build_routing_model on a board text
// and look at the manifest, the DSN or the refusal it gives.
const fs::path kFixtures = fs::path(TOLVANE_TEST_FIXTURES) / "specctra";

// The board path of the golden manifest: Windows separators, a non-ASCII
// letter and a control character, each written as the format says.
const std::string kBoardPath = "C:\\pcb\\r\xC3\xA9v\x01\\board.kicad_pcb";

// GND and VCC have the same values and end in one class, which is why the export counts two
// classes for three nets. The golden file was made with these numbers, so the two must change
// together.
NetRulesByNet golden_rules() {
  NetRulesByNet rules;
  rules.emplace("+3V3", NetRules{0.3, 0.2, 0.8, 0.4, "Power"});
  rules.emplace("GND", NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
  rules.emplace("VCC", NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
  return rules;
}

// 200 um is above the 150 um of Default and below the 300 um of Power, so by default one class is
// raised and the other is left as it is.
Result<RoutingExport> golden_export(std::int64_t min_width_um = 200) {
  return build_routing_model(kBoardPath, tolvane::test::read_text(kFixtures / "manifest_board.kicad_pcb"),
                             golden_rules(), BoardMinTrackWidth{"C:\\pcb\\r\xC3\xA9v\x01\\board.kicad_pro", min_width_um});
}

std::string golden_text() { return tolvane::test::read_text(kFixtures / "manifest_board.dsn.tolvane.json"); }

// Only the first match is replaced, so the place changed depends on the order of the text. A
// pattern that is not found fails the test, since unchanged text would be read as a valid manifest
// and hide that the case tests nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string strict_error(std::string_view text) {
  auto m = parse_manifest(text, UnknownKeys::Refuse);
  return m ? "<no error>" : m.error().describe();
}
std::string lenient_error(std::string_view text) {
  auto m = parse_manifest(text, UnknownKeys::Skip);
  return m ? "<no error>" : m.error().describe();
}

// ---- the text ----

TEST(RoutingManifest, GoldenTextOfAnExport) {
  auto exported = golden_export();
  ASSERT_TRUE(exported) << exported.error().describe();
  EXPECT_EQ(exported->manifest_json, golden_text());
  EXPECT_FALSE(exported->manifest_json.ends_with("\n"));
  // Nothing of a run leaks into the text: a second export is the same bytes.
  EXPECT_EQ(golden_export()->manifest_json, exported->manifest_json);
  EXPECT_EQ(golden_export()->dsn_text, exported->dsn_text);
}

TEST(RoutingManifest, ReadsBackAndWritesAgainInTableOrder) {
  const std::string text = golden_text();
  for (UnknownKeys mode : {UnknownKeys::Refuse, UnknownKeys::Skip}) {
    auto m = parse_manifest(text, mode);
    ASSERT_TRUE(m) << m.error().describe();
    EXPECT_EQ(serialize_manifest(*m), text);
  }
  auto m = read_manifest_json(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->board_path, kBoardPath);
  ASSERT_EQ(m->nets.size(), 3u);
  EXPECT_EQ(m->nets[0].name, "+3V3");
  EXPECT_FALSE(m->components[1].pads[3].net);  // U1-3 has no net

  // Members in another order, a pin without its net and a profile without
  // its counts read as the same record and are written in table order.
  Manifest small;
  small.board_path = "b";
  small.supported_profile.pad_shapes = {"circle"};
  small.layers = {{"F.Cu", "F.Cu", 0}};
  // Values are in member order: reference, kiid, image, x, y, rotation, side, then pads with
  // number, DSN pin, net and padstack. The empty optional is the net that the shuffled text leaves
  // out.
  small.components = {{"R1", "k", "tolvane_image_R1", 1, -2, 45.5, "front", {{"1", "R1-1", std::nullopt, "p"}}}};
  // The text spells out the defaults that small relies on, such as schema_version 2, resolution 10
  // and two copper layers. It leaves out only the pin's net and the two locked counts, which must
  // read as empty and 0.
  const std::string shuffled =
      R"({"padstacks": [], "nets": [], "layers": [{"index": 0, "dsn_name": "F.Cu", "kicad_name": "F.Cu"}],)"
      R"( "components": [{"pads": [{"padstack_name": "p", "dsn_pin": "R1-1", "pad_number": "1"}], "side": "front",)"
      R"( "rotation_degrees": 45.5, "y_um": -2, "x_um": 1, "image_name": "tolvane_image_R1", "kiid": "k",)"
      R"( "reference": "R1"}], "supported_profile": {"outline": "", "custom_rules": false, "copper_zones": false,)"
      R"( "existing_routing": false, "pad_shapes": ["circle"], "component_side": "front", "copper_layers": 2},)"
      R"( "resolution": 10, "coordinate_unit": "um", "board_rules_source": "", "board_min_track_width_um": 0,)"
      R"( "source_sha256": "", "board_path": "b", "schema_version": 2})";
  auto read = parse_manifest(shuffled, UnknownKeys::Refuse);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, small);
  EXPECT_EQ(serialize_manifest(*read), serialize_manifest(small));
  EXPECT_TRUE(serialize_manifest(small).find("\"nets\": [],\n") != std::string::npos);
}

TEST(RoutingManifest, StrictAndLenientRefusals) {
  const std::string text = golden_text();
  struct Case {
    std::string text;
    std::string strict;   // the session import's reading
    // The modes differ in two ways. Skip passes over an unknown key with its whole value, such as
    // the nested note, where Refuse stops. A pad shape goes the other way: hexagon passes under
    // Refuse and is an error under Skip.
    std::string lenient;  // the native comparison's reading
  } cases[] = {
      {replaced(text, ",\n    \"outline\": \"one closed loop of Edge.Cuts lines and arcs; arcs within 5 um, on the board side\"", ""),
       "missing field `outline` at line 23 column 3", "missing field `outline` at line 23 column 3"},
      {replaced(text, "\"resolution\": 10", "\"resolution\": 10.0"),
       "invalid type: floating point `10.0`, expected u32 at line 8 column 20",
       "invalid type: floating point `10.0`, expected u32 at line 8 column 20"},
      {replaced(text, "\"index\": 0", "\"index\": -1"), "invalid value: integer `-1`, expected u64 at line 29 column 17",
       "invalid value: integer `-1`, expected u64 at line 29 column 17"},
      {replaced(text, "\"schema_version\": 2,", "\"schema_version\": 2,\n  \"note\": {\"x\": [1]},"),
       "unknown field `note`, expected one of `schema_version`, `board_min_track_width_um`, `board_rules_source`, "
       "`board_path`, `source_sha256`, `coordinate_unit`, `resolution`, `supported_profile`, `layers`, `components`, "
       "`nets`, `padstacks` at line 3 column 8",
       "<no error>"},
      {replaced(text, "\"kicad_name\": \"F.Cu\",", "\"kicad_name\": \"F.Cu\", \"extra\": 1,"),
       "unknown field `extra`, expected one of `kicad_name`, `dsn_name`, `index` at line 27 column 35", "<no error>"},
      {replaced(text, "\"nets\": [", "\"nets\": [],\n  \"nets\": ["), "duplicate field `nets` at line 98 column 8",
       "duplicate field `nets` at line 98 column 8"},
      {replaced(text, "\"shape\": \"rect\"", "\"shape\": \"hexagon\""), "<no error>",
       "unknown variant `hexagon`, expected one of `circle`, `rect`, `oval`, `roundrect` at line 147 column 24"},
      {replaced(text, "\"net\": null", "\"net\": 7"), "invalid type: integer `7`, expected a string at line 91 column 18",
       "invalid type: integer `7`, expected a string at line 91 column 18"},
      {replaced(text, "\"pads\": [", "\"pads\": [[\"1\", \"J1-1\"],"),
       "invalid length 2, expected struct ManifestPin with 4 elements at line 46 column 28",
       "invalid length 2, expected struct ManifestPin with 4 elements at line 46 column 28"},
      {replaced(text, "\"x_um\": 20000", "\"x_um\": \"20000\""),
       "invalid type: string \"20000\", expected f64 at line 42 column 21",
       "invalid type: string \"20000\", expected f64 at line 42 column 21"},
      {replaced(text, "\"rotation_degrees\": 0.0", "\"rotation_degrees\": null"),
       "invalid type: null, expected f64 at line 44 column 30", "invalid type: null, expected f64 at line 44 column 30"},
      {text + "\n\n", "<no error>", "<no error>"},
      {text + "\n}", "trailing characters at line 206 column 1", "trailing characters at line 206 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strict_error(c.text), c.strict) << c.text.substr(0, 200);
    EXPECT_EQ(lenient_error(c.text), c.lenient) << c.text.substr(0, 200);
  }
  // Counts of locked routing read as 0 when left out.
  std::string without_counts = replaced(replaced(text, "\n    \"locked_track_count\": 0,", ""),
                                        "\n    \"locked_via_count\": 1,", "");
  auto m = parse_manifest(without_counts, UnknownKeys::Refuse);
  ASSERT_TRUE(m) << m.error().describe();
  // The golden text says 1 here, so a 0 can only come from the default for the removed key.
  EXPECT_EQ(m->supported_profile.locked_via_count, 0u);
  // A component placed off the whole micrometre keeps its nanometres.
  const std::string nanometres = replaced(text, "\"x_um\": 20000", "\"x_um\": 147152.792");
  m = parse_manifest(nanometres, UnknownKeys::Refuse);
  ASSERT_TRUE(m) << m.error().describe();
  EXPECT_EQ(m->components[0].x_um, 147152.792);
  EXPECT_EQ(serialize_manifest(*m), nanometres);
  // A rotation written without a fraction reads as the same number.
  m = parse_manifest(replaced(text, "\"rotation_degrees\": 90.0", "\"rotation_degrees\": 90"), UnknownKeys::Refuse);
  ASSERT_TRUE(m) << m.error().describe();
  // An integer is accepted for the rotation, yet it is written back as 90.0; x_um, by contrast, is
  // written as 20000 without a fraction.
  EXPECT_EQ(serialize_manifest(*m), text);
  // To the native comparison a pad shape is one of the four the export writes, by its exact name.
  auto square = parse_manifest(replaced(text, "\"shape\": \"rect\"", "\"shape\": \"square\""), UnknownKeys::Skip);
  ASSERT_FALSE(square);
  EXPECT_NE(square.error().describe().find(
                "unknown variant `square`, expected one of `circle`, `rect`, `oval`, `roundrect`"),
            std::string::npos)
      << square.error().describe();
}

// ---- widths ----

class ProjectWidth : public ::testing::Test {
 protected:
  tolvane::test::TempDir dir{"min-width"};
  // The board file is not created: its path serves only to find the project, the same name with
  // .kicad_pro in the same folder.
  fs::path board = dir / "amp.kicad_pcb";
  fs::path project = dir / "amp.kicad_pro";
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // read_width opens the file. Opening truncates, so one case leaves nothing for the next.
  void write_project(std::string_view text) { std::ofstream(project, std::ios::binary) << text; }
  std::string read_width() {
    auto w = read_project_min_track_width(board);
    if (!w) return w.error().describe();
    EXPECT_EQ(w->rules_source, project.string());
    return std::to_string(w->min_track_width_um);
  }
  static std::string rules(std::string_view value) {
    return R"({"board": {"design_settings": {"rules": {"min_clearance": 0.2, "min_track_width": )" + std::string(value) +
           "}}}, \"meta\": {\"version\": 3}}";
  }
};

TEST_F(ProjectWidth, MillimetresRoundToNanometresThenUpToMicrometres) {
  // 0.2004 mm is 200400 nm, which goes up to 201 um, since rounding down would allow tracks under
  // the minimum. 0.2000004 mm is 200000.4 nm, rounds to 200000 first and stays 200. The smallest
  // values show the same two steps: 0.4 nm rounds to nothing, 0.5 nm to 1 nm and so to a whole
  // micrometre.
  struct Case {
    std::string_view value;
    std::string_view expected;
  } cases[] = {{"0.2", "200"}, {"0.2004", "201"}, {"0.2000004", "200"}, {"0", "0"},          {"-0.0", "0"},
               {"0.127", "127"}, {"0.0001", "1"}, {"0.0000004", "0"},  {"0.0000005", "1"},  {"1", "1000"}};
  for (const Case& c : cases) {
    write_project(rules(c.value));
    EXPECT_EQ(read_width(), c.expected) << c.value;
  }
}

TEST_F(ProjectWidth, RefusesAProjectWithoutAUsableMinimum) {
  const std::string no_value =
      "project file " + project.string() + " has no finite, non-negative board.design_settings.rules.min_track_width";
  // A string, a negative number, null, an absent key and a root that is no object get the same
  // message, so none of them is taken for a minimum of 0.
  for (std::string text : {rules("\"0.2\""), rules("-0.1"), rules("null"),
                           std::string(R"({"board": {"design_settings": {"rules": {}}}})"), std::string("[]")}) {
    write_project(text);
    EXPECT_EQ(read_width(), no_value) << text;
  }
  // Finite and not negative, so it passes the first check, but 1e13 mm is 1e19 nm, beyond the
  // 9.22e18 or so that a signed 64-bit integer holds.
  write_project(rules("1e13"));
  EXPECT_EQ(read_width(), "board.design_settings.rules.min_track_width in " + project.string() +
                              ": 10000000000000 mm is outside the supported width range");
  write_project("{\"board\": ");
  EXPECT_TRUE(read_width().starts_with("project file " + project.string() + " is not valid JSON: ")) << read_width();
  fs::remove(project);
  const std::string missing = "No project file at " + project.string() +
                              " \u2014 the board's minimum track width lives in board.design_settings.rules."
                              "min_track_width of the .kicad_pro, and routing can't be held to a floor Tolvane "
                              "can't read";
  EXPECT_EQ(read_width(), missing);
  fs::create_directory(project);  // a folder is no project file
  EXPECT_EQ(read_width(), missing);
}

TEST(RoutingExportWidths, AClassUnderTheMinimumIsRaisedToIt) {
  auto exported = golden_export(200);
  ASSERT_TRUE(exported) << exported.error().describe();
  auto m = read_manifest_json(exported->manifest_json);
  ASSERT_TRUE(m);
  const ManifestNet& gnd = m->nets[1];
  EXPECT_EQ(gnd.name, "GND");
  // Both widths are kept: the class value as the rules give it, and the one used for routing,
  // max(150, 200) = 200. The DSN carries the second.
  EXPECT_EQ(gnd.class_track_width_um, 150);
  EXPECT_EQ(gnd.track_width_um, 200);
  EXPECT_NE(exported->dsn_text.find("(width 200)"), std::string::npos);

  auto no_floor = golden_export(0);
  ASSERT_TRUE(no_floor);
  m = read_manifest_json(no_floor->manifest_json);
  // gnd refers into the first manifest's list, which the assignment has just replaced, so the net
  // is looked up afresh. With a floor of 0 the class width stands.
  EXPECT_EQ(m->nets[1].track_width_um, 150);
  EXPECT_EQ(m->board_min_track_width_um, 0);
}

// ---- the export of a snapshot ----

TEST(RoutingExportSnapshot, ABoardWithoutLockedRoutingHasNoExistingRouting) {
  std::string snapshot = tolvane::test::read_text(kFixtures / "manifest_board.kicad_pcb");
  // Cuts from the tab before (via through the first closing parenthesis after it that stands
  // between a tab and a newline; the 3 is the length of that ending. The fixture's one locked via
  // is its only existing routing, so nothing locked remains.
  snapshot.erase(snapshot.find("\t(via\n"), snapshot.find("\t)\n", snapshot.find("\t(via\n")) + 3 - snapshot.find("\t(via\n"));
  auto exported = build_routing_model(kBoardPath, snapshot, golden_rules(), BoardMinTrackWidth{"p", 0});
  ASSERT_TRUE(exported) << exported.error().describe();
  auto m = read_manifest_json(exported->manifest_json);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->supported_profile.existing_routing);
  EXPECT_EQ(m->supported_profile.locked_via_count, 0u);
  EXPECT_EQ(m->supported_profile.locked_track_count, 0u);
  EXPECT_NE(exported->manifest_json.find("\"existing_routing\": false,\n"), std::string::npos);
}

TEST(RoutingExportSnapshot, CountsDigestAndRefusals) {
  auto exported = golden_export();
  ASSERT_TRUE(exported) << exported.error().describe();
  EXPECT_EQ(exported->component_count, 2u);
  EXPECT_EQ(exported->pad_count, 6u);
  EXPECT_EQ(exported->net_count, 3u);
  EXPECT_EQ(exported->class_count, 2u);
  // The digest covers the board text as read, so it can be recomputed from the file alone; paths
  // and rules do not enter it.
  EXPECT_EQ(exported->source_sha256,
            snapshot_sha256_hex(tolvane::test::read_text(kFixtures / "manifest_board.kicad_pcb")));
  EXPECT_NE(exported->manifest_json.find("\"source_sha256\": \"" + exported->source_sha256 + "\""), std::string::npos);

  using test::outlined_board;
  auto refusal = [](const std::string& snapshot) {
    auto r = build_routing_model("/w/b.kicad_pcb", snapshot, test::rules_for({"GND", "VCC"}),
                                 BoardMinTrackWidth{"/w/b.kicad_pro", 0});
    return r ? std::string("<no error>") : r.error().describe();
  };
  // Copper layers are listed in file order, so In1.Cu with number 4 stands before B.Cu with 2.
  // Edge.Cuts is no copper and does not count.
  EXPECT_EQ(refusal(test::board_text(test::rectangle_outline(),
                                     "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(4 \"In1.Cu\" signal)\n\t\t(2 \"B.Cu\" "
                                     "signal)\n\t\t(25 \"Edge.Cuts\" user)\n\t)\n")),
            "unsupported first routing profile: expected exactly F.Cu and B.Cu, got [F.Cu, In1.Cu, B.Cu]");
  EXPECT_EQ(refusal(outlined_board("\t(zone\n\t\t(net 1)\n\t\t(net_name \"GND\")\n\t\t(layer \"F.Cu\")\n\t)\n")),
            "unsupported first routing profile: board contains 1 copper zone or rule area(s)");
  // A segment of this kind with (locked yes) is accepted; leaving that line out is what makes this
  // one a refusal.
  EXPECT_EQ(refusal(outlined_board("\t(segment\n\t\t(start 1 1)\n\t\t(end 2 1)\n\t\t(width 0.25)\n\t\t(layer \"F.Cu\")"
                                   "\n\t\t(net 1)\n\t)\n")),
            "unsupported first routing profile: board contains an existing track segment that is not locked");
}

}  // namespace
}  // namespace tolvane::core::routing
