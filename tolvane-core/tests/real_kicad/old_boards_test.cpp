// The board tools on boards KiCad 4 and 5 wrote (`module` footprints, bare net
// names, copper layers the user renamed and KiCad knows by their numbers),
// judged by what pcbnew 9 and 10 load from the same files: every count and
// side a read tool gives is pcbnew's, and every edit of such a board is
// refused with the format named, the file left byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

// The board fixtures in KiCad 4's and KiCad 5's formats live with the board
// readers that read them, in tolvane-sexp.
const fs::path kOlderBoards = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" / "fixtures";

struct OldBoard {
  const char* name;
  const char* file;     // below the fixtures
  const char* format;   // as a refusal names it
};

const OldBoard kBoards[] = {
    {"kicad4", "kicad4-pcb-4/kicad4.kicad_pcb", "KiCad 4's format (version 4)"},
    {"kicad5", "kicad5-pcb-20171130/kicad5.kicad_pcb", "KiCad 5's format (version 20171130)"},
    // KiCad 5's overbar notation in net names (~RESET), and a paste-only pad.
    {"overbar", "kicad5-pcb-overbar/overbar.kicad_pcb", "KiCad 5's format (version 20171130)"},
};

// What pcbnew holds after loading the board.
json pcbnew_facts(const kit::Kicad& kicad, const fs::path& board) {
  auto facts = kit::board_query(kicad, board, R"(
fps = list(board.GetFootprints())
out['footprints'] = len(fps)
out['nets'] = sum(1 for code, net in board.GetNetInfo().NetsByNetcode().items() if code > 0 and net.GetNetname() != '')
out['copper'] = board.GetCopperLayerCount()
out['enabled_layers'] = len(list(board.GetEnabledLayers().Seq()))
out['copper_names'] = [board.GetLayerName(l) for l in board.GetEnabledLayers().CuStack()]
out['front'] = sum(1 for f in fps if f.GetLayer() == pcbnew.F_Cu)
out['back'] = sum(1 for f in fps if f.GetLayer() == pcbnew.B_Cu)
out['values'] = {f.GetReference(): f.GetValue() for f in fps}
pads = {}
pad_copper = {}
enabled = set(board.GetEnabledLayers().CuStack())
for f in fps:
    for p in f.Pads():
        pads[f.GetReference() + '.' + p.GetNumber()] = p.GetNetname()
        pad_copper[f.GetReference() + '.' + p.GetNumber()] = sorted(
            pcbnew.BOARD.GetStandardLayerName(l) for l in p.GetLayerSet().CuStack() if l in enabled)
out['pads'] = pads
out['pad_copper'] = pad_copper
nets = set()
for t in board.GetTracks():
    nets.add(t.GetNetname())
out['track_nets'] = sorted(nets)
out['tracks'] = len(board.GetTracks())
boxes = []
for f in fps:
    b = f.GetBoundingBox(False)
    boxes.append([pcbnew.ToMM(b.GetLeft()), pcbnew.ToMM(b.GetTop()), pcbnew.ToMM(b.GetRight()), pcbnew.ToMM(b.GetBottom())])
out['footprint_boxes'] = boxes
)");
  EXPECT_TRUE(facts) << (facts ? std::string() : facts.error());
  return facts ? *facts : json::object();
}

class OldBoardTools : public ::testing::TestWithParam<kit::Version> {
 protected:
  // A copy of the fixture in a folder of its own (KiCad 10 reads from inside
  // its root, where only the shared temporary folder is seen).
  fs::path copy(const OldBoard& b) {
    const fs::path to = dir_.path() / b.name / fs::path(b.file).filename();
    fs::create_directories(to.parent_path());
    fs::copy_file(kOlderBoards / b.file, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
  }
  tolvane::test::TempDir dir_;
};

TEST_P(OldBoardTools, ReadToolsGivePcbnewsCounts) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board", "pcb_components", "pcb_routing", "placement", "design_review", "verification"});
  for (const OldBoard& b : kBoards) {
    SCOPED_TRACE(std::string(b.name) + " in " + kit::name_of(kicad.version));
    const fs::path board = copy(b);
    const json want = pcbnew_facts(kicad, board);
    ASSERT_GT(want.value("footprints", 0), 0);
    const std::string path = board.string();

    const json info = rig.ok("get_board_info", {{"board", path}});
    EXPECT_EQ(info["source"], "file");
    EXPECT_EQ(info["net_count"], want["nets"]) << info.dump();
    EXPECT_EQ(info["copper_layer_count"], want["copper"]) << info.dump();
    EXPECT_FALSE(info.contains("unavailable_counts")) << info.dump();

    const json layers = rig.ok("get_layer_list", {{"board", path}});
    EXPECT_EQ(layers["copper_layer_count"], want["copper"]) << layers.dump();
    std::vector<std::string> copper_rows;
    for (const json& row : layers["layers"])
      if (row.value("copper", false)) copper_rows.push_back(row["name"]);
    std::vector<std::string> want_copper;
    for (const json& n : want["copper_names"]) want_copper.push_back(n);
    // pcbnew names the renamed layers by the user's names; the rows carry
    // KiCad's own names with the user's beside them.
    EXPECT_EQ(copper_rows.size(), want_copper.size()) << layers.dump();
    for (const json& row : layers["layers"]) {
      if (!row.value("copper", false)) continue;
      EXPECT_NE(std::find(want_copper.begin(), want_copper.end(), row["display_name"].get<std::string>()),
                want_copper.end())
          << row.dump();
    }

    const json extents = rig.ok("get_board_extents", {{"board", path}});
    EXPECT_EQ(extents["measured_item_counts"].value("footprints", 0), want["footprints"]) << extents.dump();
    EXPECT_TRUE(extents["unavailable_item_classes"].empty()) << extents.dump();
    for (const json& box : want["footprint_boxes"]) {
      EXPECT_LE(extents["x_min"].get<double>(), box[0].get<double>() + 1e-6) << extents.dump() << box.dump();
      EXPECT_LE(extents["y_min"].get<double>(), box[1].get<double>() + 1e-6) << extents.dump() << box.dump();
      EXPECT_GE(extents["x_max"].get<double>(), box[2].get<double>() - 1e-6) << extents.dump() << box.dump();
      EXPECT_GE(extents["y_max"].get<double>(), box[3].get<double>() - 1e-6) << extents.dump() << box.dump();
    }

    const json score = rig.ok("score_placement", {{"board", path}});
    EXPECT_EQ(score["footprints_scored"], want["footprints"]) << score.dump();
    EXPECT_EQ(score["footprints_skipped"], 0) << score.dump();

    const json audit = rig.ok("audit_manufacturing", {{"board", path}});
    EXPECT_EQ(audit["components"]["front"], want["front"]) << audit.dump();
    EXPECT_EQ(audit["components"]["back"], want["back"]) << audit.dump();

    // Every pad on pcbnew's net, by pcbnew's name.
    for (const auto& [ref, value] : want["values"].items()) {
      const json pads = rig.ok("get_component_pads", {{"board", path}, {"reference", ref}});
      std::size_t seen = 0;
      for (const json& pad : pads.value("pads", json::array())) {
        const std::string key = ref + "." + pad.value("number", pad.value("name", std::string()));
        ASSERT_TRUE(want["pads"].contains(key)) << key << " " << pads.dump();
        EXPECT_EQ(pad["net"], want["pads"][key]) << key << " " << pads.dump();
        // The copper a pad names one by one (a wildcard stays as written), by
        // KiCad's names for the layers the user renamed.
        std::vector<std::string> copper = pad.value("layers", std::vector<std::string>{});
        std::sort(copper.begin(), copper.end());
        if (std::find(copper.begin(), copper.end(), "*.Cu") == copper.end()) {
          EXPECT_EQ(json(copper), want["pad_copper"][key]) << key << " " << pads.dump();
        }
        ++seen;
      }
      EXPECT_GT(seen, 0u) << ref << " " << pads.dump();
    }
  }
}

// Every board edit tool, on each older board, refuses naming the format and
// leaves the file as it was; pcbnew still loads it as before.
TEST_P(OldBoardTools, EditsRefuseNamingTheFormat) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board", "pcb_components", "pcb_routing"});
  for (const OldBoard& b : kBoards) {
    const fs::path board = copy(b);
    const std::string path = board.string();
    const std::string before = kicad_tools::read_bytes(board);
    struct Edit {
      const char* tool;
      json args;
    };
    const json square = json::array({{{"x", 92}, {"y", 92}}, {{"x", 98}, {"y", 92}}, {{"x", 98}, {"y", 98}},
                                      {{"x", 92}, {"y", 98}}});
    // Every tool that edits the saved board when no KiCad holds it (the
    // tools that edit only through KiCad refuse without one anyway).
    const std::vector<Edit> edits = {
        {"move_component", {{"reference", "R1"}, {"x", 111}, {"y", 101}}},
        {"rotate_component", {{"reference", "R1"}, {"rotation", 90}}},
        {"flip_component", {{"reference", "R1"}, {"layer", "B.Cu"}}},
        {"set_component_placements", {{"placements", {{{"reference", "R1"}, {"x", 111}, {"y", 101}, {"rotation", 0}}}}}},
        {"place_component", {{"footprint", "Resistor_SMD:R_0805_2012Metric"}, {"reference", "R9"}, {"x", 100}, {"y", 105}}},
        {"set_board_size", {{"width", 50}, {"height", 30}}},
        // The next inner pair: In1.Cu on KiCad 4's two layers, In3.Cu on KiCad 5's four.
        {"add_layer", {{"layer_name", std::string(b.name) == "kicad4" ? "In1.Cu" : "In3.Cu"}}},
        {"add_board_outline", {{"x1", 80}, {"y1", 80}, {"x2", 140}, {"y2", 120}}},
        {"delete_graphics", {{"layer", "Edge.Cuts"}}},
        {"add_mounting_hole", {{"x", 92}, {"y", 92}}},
        {"add_board_text", {{"text", "REV A"}, {"x", 100}, {"y", 108}}},
        {"add_zone", {{"net_name", "GND"}, {"layer", "B.Cu"}, {"points", square}}},
        {"add_copper_pour", {{"net_name", "GND"}, {"layer", "B.Cu"}, {"points", square}}},
        // KiCad 5's board has a zone on its plane Gnd_Plane, which KiCad reads as In1.Cu.
        {"delete_zones", {{"layer", "In1.Cu"}}},
        {"add_net", {{"net_name", "NEWNET"}}},
    };
    for (const Edit& e : edits) {
      SCOPED_TRACE(std::string(b.name) + " " + e.tool + " in " + kit::name_of(kicad.version));
      json args = e.args;
      args["board"] = path;
      auto r = rig.call(e.tool, args);
      const std::string text = r.first_text() ? *r.first_text() : std::string();
      EXPECT_TRUE(r.is_error) << text;
      EXPECT_NE(text.find(b.format), std::string::npos) << text;
      EXPECT_EQ(kicad_tools::read_bytes(board), before) << "the file changed";
    }
    EXPECT_EQ(kit::load_problem(kicad, board), std::nullopt);
  }
}

// A KiCad 5 board whose schematic is still the KiCad 5 .sch: kicad-cli's
// parity check cannot read it and fails the whole run, so DRC runs without
// it, finds what kicad-cli finds without it, and says parity went unchecked.
TEST_P(OldBoardTools, DrcOfABoardWhoseSchematicIsLegacyRunsWithoutParity) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = dir_.path() / "legacy";
  fs::create_directories(folder);
  const fs::path legacy_project = fs::path(TOLVANE_TEST_FIXTURES) / "kicad5-sch-project";
  for (const char* file : {"legacy.sch", "power.sch", "legacy.pro"})
    fs::copy_file(legacy_project / file, folder / file);
  const fs::path board = folder / "legacy.kicad_pcb";
  fs::copy_file(kOlderBoards / kBoards[1].file, board);
  fs::permissions(board, fs::perms::owner_write, fs::perm_options::add);

  EXPECT_FALSE(kit::drc_report(kicad, board, {"--schematic-parity"})) << "kicad-cli now checks parity here";
  auto plain = kit::drc_report(kicad, board);
  ASSERT_TRUE(plain) << plain.error();
  ToolRig rig(kicad, {"verification"});
  const json drc = rig.ok("run_drc", {{"board", board.string()}, {"severity", "info"}, {"limit", 1000}});
  EXPECT_TRUE(drc["schematic_parity"].is_null()) << drc.dump();
  const std::string note = drc.value("schematic_parity_diagnostic", std::string());
  EXPECT_NE(note.find("'" + tolvane::test::shown_path(folder / "legacy.sch") + "' is a KiCad 5 legacy schematic (.sch)"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("DRC ran without it"), std::string::npos) << note;
  EXPECT_EQ(drc["design_rule_violations"], plain->value("violations", json::array()).size()) << drc.dump();
  EXPECT_EQ(drc["unconnected_items"], plain->value("unconnected_items", json::array()).size()) << drc.dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, OldBoardTools, TOLVANE_KICAD_VERSIONS);

}  // namespace
