// Every tool family that writes a KiCad file leaves one the KiCad on the
// machine loads (the kit's load_problem), new files in that KiCad's format,
// and a schematic edit changes KiCad's own netlist exactly as the edit means.
// One case per family: projects and sheets, schematics, symbol libraries,
// footprints and footprint libraries, library tables, design rules, board
// text.
#include <gtest/gtest.h>

#include <fstream>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "../support/tool_call.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

std::string writers_case_read(const fs::path& p) {
  return tolvane::test::read_text(p);
}

class KicadWriters : public ::testing::TestWithParam<kit::Version> {
 protected:
  // A new project in the KiCad's format: its folder.
  fs::path project(const kit::Kicad& kicad) {
    tools_.context().options.kicad_cli = kicad.cli.string();
    const fs::path where = dir_.path() / "demo";
    json made = tools_.ok("create_project", {{"path", where.string()}, {"name", "demo"}});
    // The files are in the format of the KiCad that is there.
    EXPECT_EQ(made["format"]["schematic"]["version"],
              sexp::kicad_file_format(sexp::FormatFileKind::schematic, kicad.major).version);
    EXPECT_EQ(made["format"]["pcb"]["version"],
              sexp::kicad_file_format(sexp::FormatFileKind::board, kicad.major).version);
    return where;
  }
  void expect_loads(const kit::Kicad& kicad, const fs::path& file) {
    auto problem = kit::load_problem(kicad, file);
    EXPECT_FALSE(problem) << file.string() << ": " << problem.value_or("") << "\n" << writers_case_read(file);
  }

  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall tools_{{"project", "sch_components", "sch_wiring", "sch_batch", "sch_hierarchy", "library",
                                  "verification", "pcb_board", "pcb_routing", "pcb_components"}};
  tolvane::test::TempDir dir_;
};

TEST_P(KicadWriters, ProjectsAndSheets) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  expect_loads(kicad, where / "demo.kicad_pro");

  const fs::path root = where / "demo.kicad_sch";
  json sheet = tools_.ok("add_hierarchical_sheet", {{"schematic", root.string()}, {"sheet_file", "power.kicad_sch"}});
  EXPECT_EQ(sheet["child_format"]["version"],
            sexp::kicad_file_format(sexp::FormatFileKind::schematic, kicad.major).version);
  const fs::path loose = where / "loose.kicad_sch";
  tools_.ok("create_schematic", {{"path", loose.string()}, {"size", "A3"}});
  for (const fs::path& p : {root, where / "power.kicad_sch", loose}) expect_loads(kicad, p);
}

// Two resistors joined by a wire: KiCad's netlist then puts R1.2 and R2.2 on
// one net and changes nothing else.
TEST_P(KicadWriters, ASchematicEditChangesTheNetlistAsItMeans) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sch = project(kicad) / "demo.kicad_sch";
  tools_.ok("add_schematic_component",
     {{"schematic", sch.string()}, {"lib_id", "Device:R"}, {"x", 101.6}, {"y", 101.6}, {"reference", "R1"}});
  tools_.ok("add_schematic_component",
     {{"schematic", sch.string()}, {"lib_id", "Device:R"}, {"x", 127}, {"y", 101.6}, {"reference", "R2"}});
  json flag = tools_.ok("add_power_symbol", {{"schematic", sch.string()}, {"power_net", "PWR_FLAG"}, {"x", 152.4}, {"y", 76.2}});
  EXPECT_EQ(flag.value("reference", ""), "#FLG01") << flag.dump();
  auto before = kit::netlist(kicad, sch);
  ASSERT_TRUE(before) << before.error();
  const std::map<std::string, std::string> was = before->pin_net();
  ASSERT_TRUE(was.contains("R1.2") && was.contains("R2.2"));
  EXPECT_NE(was.at("R1.2"), was.at("R2.2"));

  tools_.ok("connect_pins", {{"schematic", sch.string()}, {"ref1", "R1"}, {"pin1", "2"}, {"ref2", "R2"}, {"pin2", "2"}});
  auto after = kit::netlist(kicad, sch);
  ASSERT_TRUE(after) << after.error();
  const std::map<std::string, std::string> is = after->pin_net();
  ASSERT_TRUE(is.contains("R1.2") && is.contains("R2.2") && is.contains("R1.1") && is.contains("R2.1"));
  EXPECT_EQ(is.at("R1.2"), is.at("R2.2"));
  // The other pins keep a net of their own, as before.
  for (const char* pin : {"R1.1", "R2.1"}) EXPECT_NE(is.at(pin), is.at("R1.2")) << pin;
  EXPECT_NE(is.at("R1.1"), is.at("R2.1"));
  EXPECT_EQ(is.at("R1.1"), was.at("R1.1"));
  EXPECT_EQ(after->components.size(), before->components.size());
  expect_loads(kicad, sch);
}

// A symbol asked for at -90 or 360 degrees is stored as KiCad stores it, and
// one asked for at 45 is refused: the sheet still loads.
TEST_P(KicadWriters, SymbolAnglesAreOnesKicadLoads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sch = project(kicad) / "demo.kicad_sch";
  tools_.ok("add_schematic_component", {{"schematic", sch.string()}, {"lib_id", "Device:R"}, {"x", 101.6}, {"y", 101.6},
                                 {"reference", "R1"}, {"rotation", -90}});
  tools_.ok("add_power_symbol", {{"schematic", sch.string()}, {"power_net", "GND"}, {"x", 127}, {"y", 101.6}, {"rotation", 360}});
  tools_.ok("rotate_schematic_component", {{"schematic", sch.string()}, {"reference", "R1"}, {"rotation", -180}});
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"add_schematic_component", {{"lib_id", "Device:R"}, {"x", 50.8}, {"y", 50.8}, {"rotation", 45}}},
           {"add_power_symbol", {{"power_net", "GND"}, {"x", 50.8}, {"y", 50.8}, {"rotation", -1}}},
           {"rotate_schematic_component", {{"reference", "R1"}, {"rotation", 1e300}}}}) {
    json call = args;
    call["schematic"] = sch.string();
    EXPECT_TRUE(tools_.call(tool, call).is_error) << tool;
  }
  expect_loads(kicad, sch);
  const std::string text = writers_case_read(sch);
  EXPECT_EQ(text.find(" -90)"), std::string::npos);
  EXPECT_NE(text.find("(at 101.6 101.6 180)"), std::string::npos) << text;
}

// Numbers one inside KiCad's limits, as the tools take them, leave files the
// KiCad on the machine loads and reads as written: a symbol and a text turned
// -3510 degrees (stored at 90), a label at the far edge, texts at 249 mm, a
// sheet 2146 mm wide, a net class whose clearance and width
// are 2146.48 mm (pcbnew's nanometres, not a wrapped count).
TEST_P(KicadWriters, NumbersAtKicadsLimitsLoad) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  const fs::path sch = where / "demo.kicad_sch", board = where / "demo.kicad_pcb";
  const std::string s = sch.string(), b = board.string();
  tools_.ok("add_schematic_component",
     {{"schematic", s}, {"lib_id", "Device:R"}, {"x", 2146.48}, {"y", 101.6}, {"reference", "R1"}, {"rotation", -3510}});
  tools_.ok("add_schematic_net_label", {{"schematic", s}, {"net", "N"}, {"x", -2146.48}, {"y", 50.8}, {"rotation", 180}});
  tools_.ok("add_schematic_text", {{"schematic", s}, {"text", "T"}, {"x", 50.8}, {"y", 50.8}, {"size", 249},
                            {"thickness", 249}, {"rotation", -3510}});
  tools_.ok("add_hierarchical_sheet", {{"schematic", s}, {"sheet_file", "big.kicad_sch"}, {"x", 0}, {"y", 0},
                                {"width", 2146.48}, {"height", 1.0}});
  expect_loads(kicad, sch);
  const std::string text = writers_case_read(sch);
  EXPECT_EQ(text.find("3510"), std::string::npos) << text;

  tools_.ok("add_board_text", {{"board", b}, {"text", "T"}, {"x", 10}, {"y", 10}, {"size", 249}, {"rotation", 3599}});
  tools_.ok("create_netclass", {{"board", b}, {"name", "HV"}, {"clearance", 2146.48}, {"trace_width", 2146.48},
                         {"via_diameter", 2146.48}, {"via_drill", 0.001}});
  expect_loads(kicad, board);
  expect_loads(kicad, where / "demo.kicad_pro");
  auto read = kit::board_query(kicad, board, R"(
nc = board.GetDesignSettings().m_NetSettings.GetNetClassByName('HV')
out['clearance'] = nc.GetClearance()
out['width'] = nc.GetTrackWidth()
)");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["clearance"], 2146480000) << read->dump();
  EXPECT_EQ((*read)["width"], 2146480000) << read->dump();
}

// The angle of each text and label of a sheet, by its text: the third number
// of its (at x y angle).
std::map<std::string, std::string> text_angles(const std::string& text) {
  std::map<std::string, std::string> out;
  auto tree = sexp::sexp_parse(text);
  EXPECT_TRUE(tree);
  if (!tree) return out;
  for (auto item : tree->root()) {
    if (!item.is_list() || !(item.has_head("text") || item.has_head("label") || item.has_head("global_label")))
      continue;
    auto at = sexp::sexp_find_child(item, "at");
    if (at && at->element(3)) out[std::string(item.element(1)->text())] = std::string(at->element(3)->text());
  }
  return out;
}

// KiCad 9 and 10 hold a sheet's text horizontal or vertical (they read 180
// as 0 and 270 as 90) and a label at 0, 90, 180 or 270, each angle taken as
// a whole number. A text asked for at 450 or -270 degrees is written at 90
// and a label at -90 at 270; a text at 45, 2200, 4e-7 or 180 degrees and a
// label at 45 are refused and nothing is written. KiCad 10, opening and
// saving the sheet, keeps every angle written.
TEST_P(KicadWriters, TextAndLabelAnglesAreOnesKicadKeeps) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  const fs::path sch = where / "demo.kicad_sch";
  const std::string s = sch.string();
  tools_.ok("add_schematic_text", {{"schematic", s}, {"text", "T450"}, {"x", 50.8}, {"y", 50.8}, {"rotation", 450}});
  tools_.ok("add_schematic_text", {{"schematic", s}, {"text", "Tm270"}, {"x", 50.8}, {"y", 76.2}, {"rotation", -270}});
  tools_.ok("add_schematic_net_label", {{"schematic", s}, {"net", "Lm90"}, {"x", 101.6}, {"y", 50.8}, {"rotation", -90}});
  tools_.ok("add_schematic_net_label", {{"schematic", s}, {"net", "G180"}, {"x", 101.6}, {"y", 76.2}, {"rotation", 180},
                                        {"label_type", "global_label"}});
  tools_.ok("rotate_schematic_label", {{"schematic", s}, {"net", "G180"}, {"x", 101.6}, {"y", 76.2}, {"rotation", -180}});
  const std::string written = writers_case_read(sch);
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"add_schematic_text", {{"text", "A"}, {"x", 10}, {"y", 10}, {"rotation", 45}}},
           {"add_schematic_text", {{"text", "A"}, {"x", 10}, {"y", 10}, {"rotation", 2200}}},
           {"add_schematic_text", {{"text", "A"}, {"x", 10}, {"y", 10}, {"rotation", 4e-7}}},
           {"add_schematic_text", {{"text", "A"}, {"x", 10}, {"y", 10}, {"rotation", 180}}},
           {"add_schematic_net_label", {{"net", "A"}, {"x", 10}, {"y", 10}, {"rotation", 45}}},
           {"rotate_schematic_label", {{"net", "Lm90"}, {"x", 101.6}, {"y", 50.8}, {"rotation", 2200}}}}) {
    json call = args;
    call["schematic"] = s;
    const CallToolResult r = tools_.call(tool, call);
    EXPECT_TRUE(r.is_error) << tool << " " << call.dump();
    EXPECT_NE(r.first_text()->find("'rotation'"), std::string::npos) << *r.first_text();
  }
  EXPECT_EQ(writers_case_read(sch), written);
  expect_loads(kicad, sch);
  const std::map<std::string, std::string> ours = text_angles(written);
  EXPECT_EQ(ours, (std::map<std::string, std::string>{{"T450", "90"}, {"Tm270", "90"}, {"Lm90", "270"}, {"G180", "180"}}));
  if (kicad.major >= 10) {
    auto upgraded = kit::upgrade_project(kicad, where);
    ASSERT_TRUE(upgraded) << upgraded.error();
    EXPECT_EQ(text_angles(writers_case_read(sch)), ours);
  }
}

TEST_P(KicadWriters, SymbolLibraries) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tools_.context().options.kicad_cli = kicad.cli.string();
  const fs::path lib = dir_.path() / "mine.kicad_sym";
  auto pin = [](const char* number, const char* type, double y) {
    return json{{"number", number}, {"name", std::string("P") + number}, {"type", type}, {"x", -7.62}, {"y", y}};
  };
  json made = tools_.ok("create_symbol", {{"library_path", lib.string()},
                                   {"name", "Part"},
                                   {"reference_prefix", "U"},
                                   {"pins", {pin("1", "input", 2.54), pin("2", "power_in", 0)}}});
  EXPECT_EQ(made["format"]["version"], sexp::kicad_file_format(sexp::FormatFileKind::symbol_library, kicad.major).version)
      << made.dump();
  tools_.ok("create_symbol", {{"library_path", lib.string()},
                       {"name", "Gone"},
                       {"reference_prefix", "U"},
                       {"pins", {pin("1", "passive", 0)}}});
  tools_.ok("delete_symbol", {{"library_path", lib.string()}, {"symbol_name", "Gone"}});
  expect_loads(kicad, lib);

  // A symbol added to one of KiCad's own libraries keeps that library's format.
  const fs::path stock = dir_.path() / "Device.kicad_sym";
  fs::copy_file(kicad.share / "symbols" / "Device.kicad_sym", stock);
  tools_.ok("create_symbol", {{"library_path", stock.string()},
                       {"name", "Extra"},
                       {"reference_prefix", "U"},
                       {"pins", {pin("1", "passive", 0)}}});
  expect_loads(kicad, stock);

  // A symbol that others extend: refused, the library left as it was; with
  // the derived ones asked for, all go and KiCad still loads the library.
  const fs::path amps = dir_.path() / "Amplifier_Operational.kicad_sym";
  fs::copy_file(kicad.share / "symbols" / "Amplifier_Operational.kicad_sym", amps);
  const std::string before = writers_case_read(amps);
  CallToolResult refused =
      tools_.call("delete_symbol", {{"library_path", amps.string()}, {"symbol_name", "LM2904"}});
  EXPECT_TRUE(refused.is_error) << *refused.first_text();
  EXPECT_EQ(writers_case_read(amps), before);
  tools_.ok("delete_symbol", {{"library_path", amps.string()}, {"symbol_name", "LM2904"}, {"with_derived", true}});
  const std::string after = writers_case_read(amps);
  EXPECT_EQ(after.find("\"LM2904\""), std::string::npos);
  EXPECT_LT(after.size(), before.size());
  expect_loads(kicad, amps);
}

// A generated symbol's pins stay apart unless asked to share a point, and a
// name with characters KiCad's library ids cannot hold is written so that
// KiCad loads the whole library, the symbols before it included, and places
// the symbol by that name: KiCad's netlist of a sheet placing both keeps every
// pin on a net of its own.
TEST_P(KicadWriters, GeneratedSymbolsKeepTheirPinsApartAndTheirNames) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  const fs::path lib = where / "mine.kicad_sym";
  auto pin = [](const char* number, const char* name, const char* type, double x, std::optional<double> angle) {
    json p = {{"number", number}, {"name", name}, {"type", type}, {"x", x}, {"y", 0}};
    if (angle) p["angle"] = *angle;
    return p;
  };
  auto create = [&](const char* name, json pins) {
    return tools_.call("create_symbol",
                       {{"library_path", lib.string()}, {"name", name}, {"reference_prefix", "U"}, {"pins", pins}});
  };
  ASSERT_FALSE(create("Buf", {pin("1", "IN", "input", -5.08, std::nullopt), pin("2", "OUT", "output", 5.08, 180)})
                   .is_error);
  ASSERT_FALSE(create("Res", {pin("1", "A", "passive", -5.08, std::nullopt), pin("2", "B", "passive", 5.08, 180)})
                   .is_error);
  const std::string before = writers_case_read(lib);
  // Both pins facing right sit on the left edge at one point: refused.
  CallToolResult shorted =
      create("Short", {pin("1", "IN", "input", -5.08, std::nullopt), pin("2", "OUT", "output", 5.08, std::nullopt)});
  EXPECT_TRUE(shorted.is_error);
  EXPECT_EQ(writers_case_read(lib), before);
  CallToolResult quoted =
      create("Q\"uote", {pin("1", "IN", "input", -5.08, std::nullopt), pin("2", "OUT", "output", 5.08, 180)});
  ASSERT_FALSE(quoted.is_error) << *quoted.first_text();
  const std::string stored = json::parse(*quoted.first_text())["symbol"];
  expect_loads(kicad, lib);

  tools_.ok("register_symbol_library",
            {{"library_path", lib.string()}, {"nickname", "mine"}, {"scope", "project"},
             {"project", (where / "demo.kicad_pro").string()}});
  const fs::path sch = where / "demo.kicad_sch";
  tools_.ok("add_schematic_component", {{"schematic", sch.string()}, {"lib_id", "mine:Buf"}, {"x", 101.6},
                                        {"y", 101.6}, {"reference", "U1"}});
  tools_.ok("add_schematic_component", {{"schematic", sch.string()}, {"lib_id", "mine:" + stored}, {"x", 152.4},
                                        {"y", 101.6}, {"reference", "U2"}});
  auto net = kit::netlist(kicad, sch);
  ASSERT_TRUE(net) << net.error();
  const std::map<std::string, std::string> pins = net->pin_net();
  for (const char* p : {"U1.1", "U1.2", "U2.1", "U2.2"}) EXPECT_TRUE(pins.contains(p)) << p;
  std::set<std::string> nets;
  for (const auto& [p, n] : pins) nets.insert(n);
  EXPECT_EQ(nets.size(), pins.size()) << "two pins share a net";
  const kit::NetlistComponent* u2 = net->component("U2");
  ASSERT_NE(u2, nullptr);
  // KiCad names the part by the name its library holds, as its own editor
  // writes it.
  EXPECT_EQ(u2->lib, "mine");
  EXPECT_EQ(u2->part, "Q{dblquote}uote");
  EXPECT_EQ(stored, "Q{dblquote}uote");
}

TEST_P(KicadWriters, FootprintsAndLibraryTables) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  const fs::path pretty = where / "mine.pretty";
  fs::create_directories(pretty);
  const fs::path made = pretty / "Pad2.kicad_mod";
  json smd = {{"type", "smd"}, {"shape", "roundrect"}, {"width", 0.9}, {"height", 0.95}, {"y", 0}};
  json p1 = smd, p2 = smd;
  p1["number"] = "1";
  p1["x"] = -0.8;
  p2["number"] = "2";
  p2["x"] = 0.8;
  json created = tools_.ok("create_footprint", {{"output", made.string()}, {"name", "Pad2"}, {"pads", {p1, p2}}});
  EXPECT_EQ(created["format"]["version"], sexp::kicad_file_format(sexp::FormatFileKind::footprint, kicad.major).version);
  expect_loads(kicad, made);

  const fs::path stock = pretty / "R_0603_1608Metric.kicad_mod";
  fs::copy_file(kicad.share / "footprints" / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod", stock);
  tools_.ok("edit_footprint_pad", {{"footprint_path", stock.string()}, {"pad_number", "1"}, {"x", -0.9}});
  tools_.ok("set_footprint_metadata", {{"footprint_path", stock.string()}, {"description", "edited"}, {"tags", {"r"}}});
  expect_loads(kicad, stock);

  tools_.ok("register_footprint_library",
     {{"library_path", pretty.string()}, {"nickname", "mine"}, {"project", (where / "demo.kicad_pro").string()}});
  tools_.ok("register_symbol_library", {{"library_path", (dir_.path() / "none.kicad_sym").string()},
                                 {"nickname", "mine"},
                                 {"project", (where / "demo.kicad_pro").string()}});
  expect_loads(kicad, where / "fp-lib-table");
  expect_loads(kicad, where / "sym-lib-table");
  expect_loads(kicad, where / "demo.kicad_sch");
}

// The smallest sizes the tools take are sizes KiCad keeps: a library with a
// 1 nm pad and model scale loads (KiCad 10 refuses a whole library for a pad
// of 0 nm), and a value that would round to 0 nm is refused, nothing written.
TEST_P(KicadWriters, TheSmallestSizesLoad) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  const fs::path pretty = where / "tiny.pretty";
  fs::create_directories(pretty);
  const fs::path made = pretty / "Tiny.kicad_mod";
  json pad = {{"number", "1"}, {"type", "smd"}, {"shape", "rect"}, {"x", 0}, {"y", 0},
              {"width", 0.000001}, {"height", 0.0000005}};
  json model = {{"path", "x.wrl"}, {"scale", {{"x", 0.000001}, {"y", 1}, {"z", 1}}}};
  tools_.ok("create_footprint", {{"output", made.string()}, {"name", "Tiny"}, {"pads", {pad}}, {"model", model}});
  expect_loads(kicad, made);
  pad["width"] = 1e-7;
  CallToolResult refused = tools_.call(
      "create_footprint", {{"output", (pretty / "Zero.kicad_mod").string()}, {"name", "Zero"}, {"pads", {pad}}});
  EXPECT_TRUE(refused.is_error) << *refused.first_text();
  EXPECT_FALSE(fs::exists(pretty / "Zero.kicad_mod"));
}

TEST_P(KicadWriters, DesignRulesAndBoardText) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path where = project(kicad);
  const fs::path board = where / "demo.kicad_pcb";
  tools_.ok("set_layer_constraints", {{"board", board.string()}, {"layer", "F.Cu"}, {"min_clearance", 0.2}});
  tools_.ok("set_design_rules", {{"board", board.string()}, {"min_clearance", 0.15}, {"min_trace_width", 0.15}});
  expect_loads(kicad, where / "demo.kicad_dru");
  expect_loads(kicad, where / "demo.kicad_pro");

  tools_.ok("add_board_text", {{"board", board.string()}, {"text", "tolvane \"rev A\""}, {"x", 20}, {"y", 20}});
  expect_loads(kicad, board);

  // A net added to a board in KiCad 9's form (numbered in a net table) is one
  // KiCad holds; a KiCad 10 board has no net table, and the tool says so: a
  // net comes into being there by naming it on copper, as a pour does.
  CallToolResult net = tools_.call("add_net", {{"board", board.string()}, {"net_name", "SIG"}});
  if (kicad.major >= 10) {
    EXPECT_TRUE(net.is_error) << *net.first_text();
  } else {
    EXPECT_FALSE(net.is_error) << *net.first_text();
  }
  tools_.ok("add_copper_pour", {{"board", board.string()},
                         {"net_name", "SIG"},
                         {"layer", "F.Cu"},
                         {"points", json::array({{{"x", 10}, {"y", 10}}, {{"x", 30}, {"y", 10}}, {{"x", 30}, {"y", 25}}})}});
  auto nets = kit::board_query(kicad, board, R"(
out['nets'] = sorted(str(n) for n in board.GetNetsByName().keys())
out['zones'] = [z.GetNetname() for z in board.Zones()]
)");
  ASSERT_TRUE(nets) << nets.error();
  EXPECT_NE((*nets)["nets"].dump().find("\"SIG\""), std::string::npos) << nets->dump();
  EXPECT_EQ((*nets)["zones"], json::array({"SIG"})) << nets->dump();
}

// KiCad's own edit of the same placements, and both boards saved by KiCad:
// argv = the board as shipped, tolvane's edited board, the placements (JSON:
// reference -> [x mm, y mm, degrees, flipped]), KiCad's result, tolvane's
// result. A flip turns the footprint over top to bottom, about its position.
constexpr const char* kWritersKicadPlacements = R"(import json, sys, pcbnew
shipped, edited, table, by_kicad, by_tolvane = sys.argv[1:6]
placements = json.load(open(table))
board = pcbnew.LoadBoard(shipped)
for fp in board.GetFootprints():
    x, y, angle, flipped = placements[fp.GetReference()]
    fp.SetPosition(pcbnew.VECTOR2I(round(x * 1000000), round(y * 1000000)))
    fp.SetOrientationDegrees(angle)
    if flipped:
        fp.Flip(fp.GetPosition(), pcbnew.FLIP_DIRECTION_TOP_BOTTOM)
pcbnew.SaveBoard(by_kicad, board)
pcbnew.SaveBoard(by_tolvane, pcbnew.LoadBoard(edited))
)";

// The text with every (at X Y ANGLE) angle written in [0, 360): KiCad keeps
// an angle as an edit left it (a flipped text at -90 where a file read says
// 270), the same direction either way.
std::string writers_angles_in_one_turn(const std::string& text) {
  static const std::regex kAt(R"(\(at (\S+) (\S+) (-?[0-9.]+)\))");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kAt), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    double angle = std::fmod(std::stod(m[3].str()), 360.0);
    if (angle < 0) angle += 360.0;
    std::ostringstream a;
    a << angle;
    out += "(at " + m[1].str() + " " + m[2].str() + " " + a.str() + ")";
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// The first line where two texts differ, with its number, for a failure message.
std::string writers_first_difference(const std::string& a, const std::string& b) {
  std::istringstream left(a), right(b);
  std::string l, r;
  for (int line = 1;; ++line) {
    const bool more_l = static_cast<bool>(std::getline(left, l));
    const bool more_r = static_cast<bool>(std::getline(right, r));
    if (!more_l && !more_r) return "no difference";
    if (!more_l || !more_r || l != r)
      return "line " + std::to_string(line) + ": KiCad \"" + l + "\", tolvane \"" + r + "\"";
  }
}

// Saved-board moves and rotations (no KiCad holds the board) of every
// footprint of the version's own pic_programmer board, and flips of every
// third one: KiCad 10's footprints carry `units` blocks and points, its nets
// are named. KiCad's loader reads each footprint where it was put, and the
// whole board, saved by KiCad, is the board KiCad makes when it edits the
// footprints itself: pads, texts, drawings, points and nets alike.
TEST_P(KicadWriters, SavedBoardPlacementsLandWhereKicadPutsThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "pic_programmer", dir_.path());
  const fs::path board = *kit::board_file(folder);
  const fs::path shipped = dir_.path() / "shipped.kicad_pcb";
  fs::copy_file(board, shipped);
  auto before = kit::board_footprints(kicad, board);
  ASSERT_TRUE(before) << before.error();
  ASSERT_GE(before->size(), 60u);

  json placements = json::object();
  for (std::size_t i = 0; i < before->size(); ++i) {
    const kit::BoardFootprint& fp = (*before)[i];
    const double x = fp.x_mm + 1.25 * static_cast<double>(1 + i % 4);
    const double y = fp.y_mm - 2.5;
    double angle = fp.angle_deg + 90.0 * static_cast<double>(1 + i % 3);
    while (angle > 180) angle -= 360;
    const bool flipped = i % 3 == 0;
    placements[fp.ref] = {x, y, angle, flipped};
    tools_.ok("move_component", {{"board", board.string()}, {"reference", fp.ref}, {"x", x}, {"y", y}});
    tools_.ok("rotate_component", {{"board", board.string()}, {"reference", fp.ref}, {"rotation", angle}});
    if (flipped) {
      // Every footprint of the demo is on the top: each of these goes to the bottom.
      EXPECT_EQ(tools_.ok("flip_component", {{"board", board.string()}, {"reference", fp.ref}, {"layer", "B.Cu"}})["changed"], true)
          << fp.ref;
    }
  }
  const std::string text = writers_case_read(board);
  if (kicad.major >= 10) {
    EXPECT_NE(text.find("(units"), std::string::npos);
    EXPECT_NE(text.find("(net \"GND\")"), std::string::npos);
  }

  auto after = kit::board_footprints(kicad, board);
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->size(), before->size());
  for (const kit::BoardFootprint& fp : *after) {
    const json& want = placements[fp.ref];
    EXPECT_NEAR(fp.x_mm, want[0].get<double>(), 1e-6) << fp.ref;
    EXPECT_NEAR(fp.y_mm, want[1].get<double>(), 1e-6) << fp.ref;
    if (!want[3].get<bool>()) { EXPECT_NEAR(fp.angle_deg, want[2].get<double>(), 1e-6) << fp.ref; }
  }

  const fs::path table = dir_.path() / "placements.json";
  std::ofstream(table) << placements.dump();
  const fs::path saved = dir_.path() / "saved";
  fs::create_directories(saved);
  const fs::path by_kicad = saved / "kicad.kicad_pcb", by_tolvane = saved / "tolvane.kicad_pcb";
  kit::Run judged = kit::run_python(kicad, kWritersKicadPlacements,
                                    {shipped.string(), board.string(), table.string(), by_kicad.string(),
                                     by_tolvane.string()});
  ASSERT_TRUE(judged.ok()) << judged.describe();
  const std::string kicad_text = writers_angles_in_one_turn(writers_case_read(by_kicad));
  const std::string tolvane_text = writers_angles_in_one_turn(writers_case_read(by_tolvane));
  EXPECT_FALSE(kicad_text.empty());
  EXPECT_TRUE(kicad_text == tolvane_text) << writers_first_difference(kicad_text, tolvane_text);
}

// Every template places parts of the KiCad's own symbol libraries, by the
// names those libraries hold, and KiCad's netlist lists each part so.
TEST_P(KicadWriters, TemplatesPlaceThePartsTheInstalledLibrariesHold) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tools_.context().router->load("templates");
  tolvane::test::ScopedEnv symbols("KICAD" + std::to_string(kicad.major) + "_SYMBOL_DIR",
                                   (kicad.share / "symbols").string());
  const fs::path sch = project(kicad) / "demo.kicad_sch";
  std::map<std::string, std::string> placed;  // reference -> lib_id
  double x = 25.4;
  for (const char* id : {"usb_c_5v_sink", "ldo_3v3", "stm32_minimal", "i2c_pullups", "led_indicator", "buck_converter"}) {
    json applied = tools_.ok("apply_template", {{"schematic", sch.string()}, {"template_id", id}, {"position_x", x}, {"position_y", 25.4}});
    x += 50.8;
    for (const json& row : applied["components_placed"]) placed[row["reference"]] = row["lib_id"];
    EXPECT_FALSE(applied["components_placed"].empty()) << id << ": " << applied.dump();
  }
  auto netlist = kit::netlist(kicad, sch);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_EQ(netlist->components.size(), placed.size());
  for (const auto& [reference, lib_id] : placed) {
    const auto* c = netlist->component(reference);
    ASSERT_NE(c, nullptr) << reference;
    EXPECT_EQ(c->lib + ":" + c->part, lib_id) << reference;
  }
  expect_loads(kicad, sch);
}

// The numbers a tool writes into a board are the ones KiCad writes for the
// same items: every track of a demo copied 0.1 mm right and 0.2 mm down (sums
// that are seldom decimals as doubles: 110.49 + 0.1 is 110.58999999999999),
// then loaded and saved by pcbnew, keeps each end's text byte for byte.
TEST_P(KicadWriters, CopiedRoutingIsWrittenAsKicadWritesIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tools_.context().options.kicad_cli = kicad.cli.string();
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir_.path()));
  json copied = tools_.ok("copy_routing_pattern", {{"board", board.string()}, {"src_x1", 0}, {"src_y1", 0}, {"src_x2", 400},
                                            {"src_y2", 400}, {"dest_x", 0.1}, {"dest_y", 0.2}});
  ASSERT_GT(copied["copied"].get<int>(), 100) << copied.dump();
  const fs::path resaved = dir_.path() / "resaved.kicad_pcb";
  kit::Run run = kit::run_python(kicad, "import sys, pcbnew\npcbnew.SaveBoard(sys.argv[2], pcbnew.LoadBoard(sys.argv[1]))\n",
                                 {board.string(), resaved.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  // Each segment's ends, as text, by its uuid.
  auto ends = [](const std::string& text) {
    std::map<std::string, std::string> out;
    auto tree = sexp::sexp_parse(text);
    EXPECT_TRUE(tree);
    if (!tree) return out;
    for (auto item : tree->root()) {
      if (!item.is_list() || !item.has_head("segment")) continue;
      auto uuid = sexp::sexp_find_child(item, "uuid");
      std::string written;
      for (const char* end : {"start", "end"}) {
        auto point = sexp::sexp_find_child(item, end);
        if (!point || !uuid) continue;
        written += std::string(point->element(1)->text()) + " " + std::string(point->element(2)->text()) + " ";
      }
      if (uuid) out[std::string(uuid->element(1)->text())] = written;
    }
    return out;
  };
  const auto ours = ends(writers_case_read(board));
  const auto kicads = ends(writers_case_read(resaved));
  ASSERT_EQ(ours.size(), kicads.size());
  std::size_t differ = 0;
  for (const auto& [uuid, text] : ours) {
    auto it = kicads.find(uuid);
    ASSERT_NE(it, kicads.end()) << uuid;
    if (it->second != text && ++differ <= 5) ADD_FAILURE() << uuid << ": tolvane wrote " << text << ", KiCad " << it->second;
  }
  EXPECT_EQ(differ, 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, KicadWriters, TOLVANE_KICAD_VERSIONS);

}  // namespace
}  // namespace tolvane::core
