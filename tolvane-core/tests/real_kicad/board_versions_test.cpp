// Each board in its own version. With KiCad 10 chosen, footprints of KiCad
// 10's stock library placed on a board KiCad 9 saved leave a board KiCad 9
// loads, holding every footprint; and a design KiCad 10 saved, given to
// KiCad 9's kicad-cli, is refused naming both versions, where KiCad 9 says
// only that it failed to load it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

struct Stock {
  const char* footprint;
  const char* reference;
  const char* holds;  // what of KiCad 10's format it holds
};

// One stock footprint of each kind of KiCad 10 item or setting its library
// holds that KiCad 9's board format lacks, and two KiCad 9 has too.
const Stock kStock[] = {
    {"Resistor_SMD:R_0603_1608Metric", "R90", "duplicate_pad_numbers_are_jumpers no"},
    {"Button_Switch_SMD:SW_DIP_SPSTx02_Slide_6.7x6.64mm_W6.73mm_P2.54mm_LowProfile_JPin", "SW90", "snap points"},
    {"RF_Module:Raytac_MDBT42Q", "U90", "text boxes with knockout no"},
    {"Sensor_Pressure:Honeywell_ABPDAN", "U91", "a polygon with an arc"},
    {"Potentiometer_THT:Potentiometer_Alps_RK09L_Single_Vertical", "RV90", "a zone of its own"},
};

TEST(BoardVersions, KicadTensFootprintsOnAKicadNineBoardLeaveOneKicadNineLoads) {
  TOLVANE_KICAD_OR_SKIP(kicad9, kit::Version::kicad9);
  TOLVANE_KICAD_OR_SKIP(kicad10, kit::Version::kicad10);
  tolvane::test::TempDir dir;
  const fs::path board = *kit::board_file(kit::copy_demo(kicad9, "pic_programmer", dir.path()));
  ASSERT_EQ(kit::load_problem(kicad9, board), std::nullopt);
  const std::string version_line = "(version 20241229)";
  ASSERT_THAT(tolvane::test::read_text(board), HasSubstr(version_line));

  ToolRig rig(kicad10, {"pcb_components"});
  double x = 40;
  for (const Stock& s : kStock) {
    json placed = rig.ok("place_component", {{"board", board.string()},
                                             {"footprint", s.footprint},
                                             {"reference", s.reference},
                                             {"x", x},
                                             {"y", 40}});
    x += 20;
    EXPECT_EQ(placed.value("source", ""), "file") << s.holds << ": " << placed.dump();
    if (std::string_view(s.holds) == "snap points") {
      ASSERT_TRUE(placed.contains("left_out")) << placed.dump();
      EXPECT_THAT(placed["left_out"].dump(), HasSubstr("snap points (`point`)")) << placed.dump();
    } else {
      EXPECT_FALSE(placed.contains("left_out")) << s.holds << ": " << placed.dump();
    }
  }
  const std::string text = tolvane::test::read_text(board);
  EXPECT_THAT(text, HasSubstr(version_line));
  EXPECT_EQ(text.find("duplicate_pad_numbers_are_jumpers"), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad9, board), std::nullopt);
  auto loaded = kit::board_footprints(kicad9, board);
  ASSERT_TRUE(loaded) << loaded.error();
  for (const Stock& s : kStock) {
    const auto it = std::find_if(loaded->begin(), loaded->end(),
                                 [&](const kit::BoardFootprint& f) { return f.ref == s.reference; });
    ASSERT_NE(it, loaded->end()) << s.holds;
    EXPECT_EQ(it->fpid, s.footprint);
  }
  // KiCad 9's own kicad-cli takes the board too.
  auto drc = kit::drc_report(kicad9, board);
  EXPECT_TRUE(drc) << drc.error();
}

// KiCad 10's demo is in KiCad 10's formats; KiCad 9's kicad-cli, asked to
// check or export it, would answer "Failed to load board" and nothing more.
TEST(BoardVersions, ADesignNewerThanTheKicadCliIsRefusedNamingBoth) {
  TOLVANE_KICAD_OR_SKIP(kicad9, kit::Version::kicad9);
  TOLVANE_KICAD_OR_SKIP(kicad10, kit::Version::kicad10);
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad10, "pic_programmer", dir.path());
  const fs::path board = *kit::board_file(project);
  const fs::path schematic = *kit::root_schematic(project);
  ASSERT_THAT(tolvane::test::read_text(board), HasSubstr("(version 20260206)"));
  // What KiCad 9 itself says of it.
  kit::Run failed = kit::run_cli(kicad9, {"pcb", "drc", "-o", (dir.path() / "drc.json").string(), board.string()});
  ASSERT_FALSE(failed.ok());

  const std::string before = tolvane::test::read_text(board);
  ToolRig rig(kicad9, {"verification", "pcb_export", "sch_export"});
  struct Case {
    const char* tool;
    json args;
    const char* names;
  };
  const std::vector<Case> cases = {
      {"run_drc", {{"board", board.string()}}, "board"},
      {"export_gerber", {{"board", board.string()}, {"output_dir", (dir.path() / "gerbers").string()}}, "board"},
      {"generate_netlist",
       {{"schematic", schematic.string()}, {"output", (dir.path() / "out.net").string()}},
       "schematic"},
  };
  for (const Case& c : cases) {
    tolvane::core::CallToolResult result = rig.call(c.tool, c.args);
    ASSERT_TRUE(result.is_error) << c.tool;
    const std::string* first = result.first_text();
    const std::string text = first ? *first : std::string();
    EXPECT_THAT(text, HasSubstr("kicad-cli " + kicad9.version_text)) << c.tool << ": " << text;
    EXPECT_THAT(text, HasSubstr("KiCad 9 loads")) << c.tool << ": " << text;
    EXPECT_THAT(text, HasSubstr("KiCad 10")) << c.tool << ": " << text;
    EXPECT_THAT(text, HasSubstr(std::string("The ") + c.names)) << c.tool << ": " << text;
    EXPECT_EQ(text.find("Failed to load"), std::string::npos) << c.tool << ": " << text;
  }
  EXPECT_EQ(tolvane::test::read_text(board), before);
}

}  // namespace
