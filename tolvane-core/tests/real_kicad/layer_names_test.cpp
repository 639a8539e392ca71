// Layers by the board's own table, through the tools that list, plot or take
// one, on small boards in KiCad 5's form (copper named Top, GND, 3V3 and
// Bottom, hidden layers marked by a bare hide), KiCad 8's (In1.Cu renamed GND)
// and KiCad 9's (F.Cu renamed "Component side"): each layer listed as pcbnew
// names it, the default Gerbers holding every copper layer as kicad-cli's own
// default does, and a copper layer taken by either of its names or refused
// naming the board's copper layers, before the file is touched.
#include <gtest/gtest.h>

#include <set>

#include "kicad_tools_support.hpp"

namespace {

using namespace kicad_tools;

const fs::path kLayerNameBoards = fs::path(TOLVANE_TEST_FIXTURES) / "layer_names";

class LayerNamesKicad : public ::testing::TestWithParam<kit::Version> {
 protected:
  // A copy in a folder of its own (KiCad 10 reads from inside its root, where
  // only the shared temporary folder is seen).
  fs::path copy(const std::string& name) {
    const fs::path to = dir_.path() / name / (name + ".kicad_pcb");
    fs::create_directories(to.parent_path());
    fs::copy_file(kLayerNameBoards / (name + ".kicad_pcb"), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
  }
  tolvane::test::TempDir dir_;
};

std::set<std::string> copper_file_functions(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".gbrjob" || e.path().extension() == ".drl") continue;
    const std::string function = gerber_attributes(e.path())["FileFunction"];
    if (function.starts_with("Copper")) out.insert(function);
  }
  return out;
}

TEST_P(LayerNamesKicad, ListedAndPlottedAsKicadNamesThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board", "pcb_export"});
  for (const std::string name : {"kicad5", "kicad8", "kicad9"}) {
    SCOPED_TRACE(name + " in " + kit::name_of(kicad.version));
    const fs::path board = copy(name);
    auto want = kit::board_query(kicad, board, R"(
out['names'] = {pcbnew.LSET.Name(l): board.GetLayerName(l) for l in board.GetEnabledLayers().Seq()}
out['copper'] = [pcbnew.LSET.Name(l) for l in board.GetEnabledLayers().CuStack()]
)");
    ASSERT_TRUE(want) << want.error();

    const json layers = rig.ok("get_layer_list", {{"board", board.string()}});
    std::vector<std::string> copper;
    for (const json& row : layers["layers"]) {
      const std::string kicad_name = row["name"];
      ASSERT_TRUE((*want)["names"].contains(kicad_name)) << row.dump();
      EXPECT_EQ(row["display_name"], (*want)["names"][kicad_name]) << row.dump();
      EXPECT_NE(row["user_name"], "hide") << row.dump();
      if (row["copper"].get<bool>()) copper.push_back(kicad_name);
    }
    EXPECT_EQ(json(copper), (*want)["copper"]) << layers.dump();
    EXPECT_EQ(layers["copper_layer_count"], (*want)["copper"].size());

    // The default set holds every copper layer, as kicad-cli's default does.
    const fs::path ours = dir_.path() / name / "ours";
    const json gerbers =
        rig.ok("export_gerber", {{"board", board.string()}, {"output_dir", ours.string()}, {"drill_file", false}});
    EXPECT_EQ(gerbers["success"], true);
    const fs::path theirs = dir_.path() / name / "theirs";
    fs::create_directories(theirs);
    const kit::Run run = kit::run_cli(kicad, {"pcb", "export", "gerbers", "--output", theirs.string() + "/",
                                              board.string()});
    ASSERT_TRUE(run.ok()) << run.describe();
    const std::set<std::string> functions = copper_file_functions(ours);
    EXPECT_EQ(functions.size(), (*want)["copper"].size()) << gerbers.dump();
    EXPECT_EQ(functions, copper_file_functions(theirs)) << gerbers.dump();
  }
}

TEST_P(LayerNamesKicad, ACopperLayerByEitherNameOrRefusedNamingTheBoards) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board"});
  const json square = json::array({{{"x", 102}, {"y", 92}}, {{"x", 108}, {"y", 92}}, {{"x", 108}, {"y", 98}},
                                    {{"x", 102}, {"y", 98}}});
  struct Case {
    const char* board;
    const char* layer;
    const char* zone_on;  // KiCad's name of the layer pcbnew loads the zone on; none when refused
    const char* refusal;  // part of the refusal
  };
  const Case cases[] = {
      {"kicad8", "GND", "In1.Cu", ""},
      {"kicad8", "In1.Cu", "In1.Cu", ""},
      {"kicad9", "Component side", "F.Cu", ""},
      {"kicad9", "In1.Cu", nullptr,
       "'In1.Cu' is not a copper layer of this board; its copper layers are F.Cu (\"Component side\"), B.Cu"},
      {"kicad9", "In0.Cu", nullptr, "'In0.Cu' is not a copper layer of this board"},
      {"kicad9", "In31.Cu", nullptr, "'In31.Cu' is not a copper layer of this board"},
      {"kicad9", "F.Silkscreen", nullptr, "'F.Silkscreen' is not a copper layer"},
      // A KiCad 5 board is read, not edited: the refusal says so.
      {"kicad5", "GND", nullptr, "KiCad 5's format"},
      {"kicad5", "Top", nullptr, "KiCad 5's format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.layer + " in " + kit::name_of(kicad.version));
    const fs::path board = copy(c.board);
    const std::string before = read_bytes(board);
    auto answer = rig.call("add_zone", {{"board", board.string()}, {"net_name", "GND"}, {"layer", c.layer},
                                        {"points", square}});
    const std::string text = answer.first_text() ? *answer.first_text() : std::string();
    if (!c.zone_on) {
      EXPECT_TRUE(answer.is_error) << text;
      const json refusal = json::parse(text, nullptr, false);
      const std::string message = refusal.is_object() ? refusal.value("message", text) : text;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << text;
      EXPECT_EQ(read_bytes(board), before);
      continue;
    }
    ASSERT_FALSE(answer.is_error) << text;
    EXPECT_EQ(json::parse(text)["layer"], c.zone_on) << text;
    auto zones = kit::board_query(kicad, board, R"(
out['zones'] = [pcbnew.LSET.Name(z.GetLayer()) for z in board.Zones()]
)");
    ASSERT_TRUE(zones) << zones.error();
    EXPECT_EQ((*zones)["zones"], json::array({c.zone_on}));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LayerNamesKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace
