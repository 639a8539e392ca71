// One stock footprint of each pad kind, layer set and pad property KiCad's
// own library holds, placed by place_component on a saved board and on the
// board each KiCad's PCB editor (9 and 10) holds open. Each placed footprint
// is read back by KiCad's own loader from the saved board, and every pad, as
// KiCad's own writer writes it, is the library's pad; a footprint KiCad's API
// cannot carry whole is refused before anything is sent, with the reason the
// update and the library refresh give for it and the ways on.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kicad_tools_support.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace fs = std::filesystem;
using kicad_tools::ToolRig;
using tolvane::core::json;

namespace {

struct StockCase {
  const char* library;
  const char* name;
  const char* holds;  // what the case stands for
  // Why KiCad 9's API cannot carry it whole (a phrase of the refusal); null
  // where it can.
  const char* refused_by_kicad9;
};

// Each of these is in the stock libraries of KiCad 9 and of KiCad 10.
const std::vector<StockCase> kCases = {
    {"Resistor_SMD", "R_0402_1005Metric", "smd roundrect on F.Cu F.Mask F.Paste", nullptr},
    {"Connector_PinHeader_2.54mm", "PinHeader_1x02_P2.54mm_Vertical", "thru_hole rect and oval on *.Cu *.Mask",
     nullptr},
    {"Connector_BarrelJack", "BarrelJack_CUI_PJ-079BH_Horizontal", "np_thru_hole on F&B.Cu *.Mask", nullptr},
    {"Package_DFN_QFN", "TQFN-16-1EP_3x3mm_P0.5mm_EP1.6x1.6mm", "pad_prop_heatsink with zone_connect 2",
     "pad_prop_heatsink"},
    {"Package_BGA", "Alliance_TFBGA-36_6x8mm_Layout6x8_P0.75mm", "pad_prop_bga", "pad_prop_bga"},
    {"Package_DFN_QFN", "Texas_RDX0007A_QFN-FCMOD-7-3.3x4mm-P0.5mm_4EP", "pad_prop_fiducial_loc",
     "the fabrication property 'pad_prop_"},
    {"Battery", "BatteryHolder_Multicomp_BC-2001_1x2032", "thermal bridge width, gap and angle; F.Cu F.Fab", nullptr},
    {"Jumper", "SolderJumper-2_P1.3mm_Bridged2Bar_Pad1.0x1.5mm", "custom pads and a net tie", nullptr},
    {"Connector", "Tag-Connect_TC2030-IDC-FP_2x03_P1.27mm_Vertical", "edge-connector (connect) pads", nullptr},
    {"Diode_SMD", "D_SMA-SMB_Universal_Handsoldering", "trapezoid pads", nullptr},
    {"Converter_DCDC", "Converter_DCDC_Murata_MYRxP", "chamfered pads", nullptr},
    {"Connector_Coaxial", "SMA_Molex_73251-1153_EdgeMount_Horizontal", "pads on B.Cu alone", nullptr},
    {"Connector_Coaxial", "U.FL_Hirose_U.FL-R-SMT-1_Vertical", "every copper layer named one by one", nullptr},
    {"Connector_Coaxial", "SMA_Amphenol_901-143_Horizontal", "keep_end_layers", nullptr},
    {"Inductor_SMD", "L_Bourns_SDR0604", "die_length", nullptr},
    {"Package_CSP", "WLCSP-20_1.934x2.434mm_Layout4x5_P0.4mm", "solder paste margin ratio and pad_prop_bga",
     "pad_prop_bga"},
    {"Battery", "BatteryHolder_Keystone_1057_1x2032", "clearance and custom pads", nullptr},
};

std::string lib_id(const StockCase& c) { return std::string(c.library) + ":" + c.name; }
std::string reference_of(std::size_t i) { return "S" + std::to_string(i + 1); }

// Where the project keeps its copy of a case's stock library: the folder
// KiCad's programs, inside a chroot or not, see at the same path.
fs::path stock_copy(const fs::path& folder, const StockCase& c) {
  return folder / "stock" / (std::string(c.library) + ".pretty");
}

// A project of an empty board made by that KiCad, whose footprint table
// names copies of the stock footprints the cases use.
fs::path make_project(const kit::Kicad& kicad, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path board = folder / "stock.kicad_pcb";
  auto made = kit::run_python(kicad, "import sys, pcbnew\nb = pcbnew.NewBoard(sys.argv[1])\npcbnew.SaveBoard(sys.argv[1], b)\n",
                              {board.string()});
  EXPECT_TRUE(made.ok()) << made.describe();
  std::map<std::string, fs::path> libraries;
  for (const auto& c : kCases) {
    const fs::path into = stock_copy(folder, c);
    fs::create_directories(into);
    const std::string file = std::string(c.name) + ".kicad_mod";
    fs::copy_file(kicad.footprints() / (std::string(c.library) + ".pretty") / file, into / file,
                  fs::copy_options::overwrite_existing);
    libraries[c.library] = into;
  }
  std::string table = "(fp_lib_table\n  (version 7)\n";
  for (const auto& [library, into] : libraries)
    table += "  (lib (name \"" + library + "\")(type \"KiCad\")(uri \"" + into.string() +
             "\")(options \"\")(descr \"\"))\n";
  tolvane::test::write_text(folder / "fp-lib-table", table + ")\n");
  return board;
}

// For each reference placed, the pads KiCad's writer gives for it on the
// saved board beside those it gives for the library footprint, where they
// differ (uuids and nets aside); "missing" when the board lacks it.
std::expected<json, std::string> pad_differences(const kit::Kicad& kicad, const fs::path& board,
                                                 const std::vector<std::size_t>& placed) {
  json wanted = json::object();
  for (std::size_t i : placed)
    wanted[reference_of(i)] = {stock_copy(board.parent_path(), kCases[i]).string(), kCases[i].name};
  return kit::board_query(kicad, board, R"(
import re, json as _json
io = pcbnew.PCB_IO_KICAD_SEXPR()
def pads(fp):
    out = []
    for p in fp.Pads():
        io.Format(p)
        text = io.GetStringOutput(True)
        text = re.sub(r'\((uuid|net|pinfunction|pintype) [^()]*\)', '', text)
        # An empty list KiCad writes for a pad on a board and not in a library.
        text = text.replace('(zone_layer_connections)', '')
        out.append(' '.join(text.split()))
    return out
wanted = _json.loads(')" + wanted.dump() + R"(')
placed = {fp.GetReference(): fp for fp in board.GetFootprints()}
for ref, (folder, name) in wanted.items():
    if ref not in placed:
        out[ref] = ['missing']
        continue
    library = pads(pcbnew.FootprintLoad(folder, name))
    held = pads(placed[ref])
    out[ref] = [f'library {a} / board {b}' for a, b in zip(library, held) if a != b]
    if len(library) != len(held):
        out[ref].append(f'{len(held)} pads, not {len(library)}')
)");
}

void expect_pads_as_library(const kit::Kicad& kicad, const fs::path& board, const std::vector<std::size_t>& placed) {
  auto differences = pad_differences(kicad, board, placed);
  ASSERT_TRUE(differences) << differences.error();
  for (std::size_t i : placed) {
    const json& found = (*differences)[reference_of(i)];
    EXPECT_TRUE(found.is_array() && found.empty()) << lib_id(kCases[i]) << " (" << kCases[i].holds << "): " << found.dump(1);
  }
}

class StockFootprints : public ::testing::TestWithParam<kit::Version> {};

// With no KiCad holding the board, each footprint goes into the saved board as
// the library writes it, whatever KiCad's API could carry.
TEST_P(StockFootprints, EveryPadOnASavedBoardIsTheLibrarys) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir("stock-saved-" + kit::tag_of(kicad.version));
  const fs::path board = make_project(kicad, dir.path() / "saved");
  ToolRig rig(kicad, {"pcb_components"});
  std::vector<std::size_t> placed;
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    auto answer = rig.answer("place_component", {{"board", board.string()},
                                                 {"footprint", lib_id(kCases[i])},
                                                 {"reference", reference_of(i)},
                                                 {"x", 20.0 + 30.0 * static_cast<double>(i % 6)},
                                                 {"y", 20.0 + 30.0 * static_cast<double>(i / 6)}});
    ASSERT_FALSE(answer.is_error) << lib_id(kCases[i]) << ": " << answer.text;
    EXPECT_EQ(answer.value.value("source", ""), "file") << answer.text;
    placed.push_back(i);
  }
  expect_pads_as_library(kicad, board, placed);
}

// On the board KiCad holds, each footprint is placed whole, as the saved board
// then shows, or refused before anything is sent, naming what that KiCad's API
// cannot carry and the ways on: the F&B.Cu holes travel as F.Cu and B.Cu,
// which KiCad holds as the library's own layer set.
TEST_P(StockFootprints, EveryPadOnALiveBoardIsTheLibrarysOrThePlacementIsRefusedUnsent) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir("stock-live-" + kit::tag_of(kicad.version));
  const fs::path board = make_project(kicad, dir.path() / "live");
  auto editor = kit::LiveEditor::start(kicad, board, &probe::board_is_open);
  ASSERT_TRUE(editor) << editor.error();
  ToolRig rig(kicad, {"pcb_components", "project"});
  rig.context().options.ipc_address = (*editor)->address();
  const bool carries_properties = kicad.major >= 10;

  std::vector<std::size_t> placed;
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const StockCase& c = kCases[i];
    auto answer = rig.answer("place_component", {{"board", board.string()},
                                                 {"footprint", lib_id(c)},
                                                 {"reference", reference_of(i)},
                                                 {"x", 20.0 + 30.0 * static_cast<double>(i % 6)},
                                                 {"y", 20.0 + 30.0 * static_cast<double>(i / 6)}});
    if (c.refused_by_kicad9 != nullptr && !carries_properties) {
      ASSERT_TRUE(answer.is_error) << lib_id(c) << " was placed: " << answer.text;
      EXPECT_NE(answer.text.find("Tolvane did not send the placement to KiCad"), std::string::npos) << answer.text;
      EXPECT_NE(answer.text.find(c.refused_by_kicad9), std::string::npos) << answer.text;
      EXPECT_NE(answer.text.find("close the board in KiCad and place it again"), std::string::npos) << answer.text;
      EXPECT_NE(answer.text.find("serve KiCad 10.0.7 or newer"), std::string::npos) << answer.text;
      EXPECT_EQ(answer.text.find("rejected"), std::string::npos) << answer.text;
      continue;
    }
    ASSERT_FALSE(answer.is_error) << lib_id(c) << " (" << c.holds << "): " << answer.text;
    EXPECT_EQ(answer.value.value("source", ""), "ipc") << answer.text;
    placed.push_back(i);
  }
  // The library refresh finds the pads of each placed footprint its library's.
  auto refresh = rig.answer("update_footprints_from_library", {{"board", board.string()}});
  ASSERT_FALSE(refresh.is_error) << refresh.text;
  EXPECT_EQ(refresh.value["diagnostics"], json::array()) << refresh.text;
  for (const json& change : refresh.value.value("changes", json::array()))
    for (const json& domain : change.value("changed_domains", json::array()))
      EXPECT_NE(domain, "pads") << change.dump();
  auto saved = rig.answer("save_project", json::object());
  ASSERT_FALSE(saved.is_error) << saved.text;
  expect_pads_as_library(kicad, board, placed);
}

INSTANTIATE_TEST_SUITE_P(Versions, StockFootprints, TOLVANE_KICAD_VERSIONS);

}  // namespace
