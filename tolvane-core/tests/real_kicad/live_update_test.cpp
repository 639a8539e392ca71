// The schematic-to-board update and footprint rotation on a board of stock
// parts, against each KiCad's PCB editor (9 and 10): a copy of the
// `tiny_tapeout` demo whose board lacks some of its parts until the update
// places them from KiCad's own libraries. KiCad's DRC judges what was placed
// (its library and schematic parity checks), and what KiCad holds after a
// turn is read with plain requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "kiapi/board/types.pb.h"
#include "live_tool_calls.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace bt = kiapi::board::types;
namespace fs = std::filesystem;
using tolvane::core::json;

namespace {

// The parts taken off the board before the editor opens: one of each kind of
// stock footprint the update then places.
const std::vector<std::string> kRemoved = {"U2", "U3", "D2", "C23", "R15", "Y1", "J2"};

// The stock libraries those parts come from, and their footprints.
const std::map<std::string, std::vector<std::string>> kStockFootprints = {
    {"Package_TO_SOT_SMD", {"SOT-223-3_TabPin2", "SOT-23-5"}},
    {"LED_SMD", {"LED_0603_1608Metric"}},
    {"Capacitor_SMD", {"C_0402_1005Metric"}},
    {"Resistor_SMD", {"R_0402_1005Metric"}},
    {"Crystal", {"Crystal_SMD_3225-4Pin_3.2x2.5mm"}},
    {"Connector_PinHeader_2.54mm", {"PinHeader_1x04_P2.54mm_Vertical"}},
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The project as a user of these libraries has it: the stock footprints the
// update needs reached through the project's own table (copies of KiCad's
// files, so that tolvane and kicad-cli, inside or outside a chroot, read the
// same ones), D2's symbol with a simulation field as KiCad's stock diodes
// carry, and the parts of kRemoved deleted from the board by KiCad itself.
std::string prepare_project(const kit::Kicad& kicad, const fs::path& folder, fs::path& board, fs::path& schematic) {
  board = folder / "tinytapeout-demo.kicad_pcb";
  schematic = folder / "tinytapeout-demo.kicad_sch";
  std::string table = tolvane::test::read_text(folder / "fp-lib-table");
  const auto close = table.rfind(')');
  if (close == std::string::npos) return "the demo's fp-lib-table has no end";
  table.erase(close);
  for (const auto& [library, names] : kStockFootprints) {
    const fs::path into = folder / "stock" / (library + ".pretty");
    fs::create_directories(into);
    for (const auto& name : names) fs::copy_file(kicad.footprints() / (library + ".pretty") / (name + ".kicad_mod"),
                                                 into / (name + ".kicad_mod"));
    table += "  (lib (name \"" + library + "\")(type \"KiCad\")(uri \"${KIPRJMOD}/stock/" + library +
             ".pretty\")(options \"\")(descr \"\"))\n";
  }
  tolvane::test::write_text(folder / "fp-lib-table", table + ")\n");

  // D2 sits on the root sheet or one below it.
  bool marked = false;
  for (const auto& sheet : kit::schematic_files(folder)) {
    std::string text = tolvane::test::read_text(sheet);
    const auto symbol = text.find("(property \"Reference\" \"D2\"");
    if (symbol == std::string::npos) continue;
    text.insert(symbol, "(property \"Sim.Pins\" \"1=K 2=A\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))\n");
    tolvane::test::write_text(sheet, text);
    marked = true;
    break;
  }
  if (!marked) return "no sheet holds D2";

  auto removed = kit::run_python(kicad, R"(
import sys, pcbnew
board = pcbnew.LoadBoard(sys.argv[1])
refs = set(sys.argv[2].split(','))
for fp in list(board.GetFootprints()):
    if fp.GetReference() in refs:
        board.Remove(fp)
pcbnew.SaveBoard(sys.argv[1], board)
)",
                                 {board.string(), joined(kRemoved)});
  if (removed.exit_code != 0) return removed.describe();
  return {};
}

// One editor per KiCad version, on its own copy, for the cases below.
struct Session {
  std::unique_ptr<tolvane::test::TempDir> dir;
  fs::path board, schematic;
  std::unique_ptr<kit::LiveEditor> editor;
  std::shared_ptr<tolvane::core::ServerContext> ctx;
  std::string why;
  bool updated = false;
};

Session& session_of(const kit::Kicad& kicad) {
  static std::map<kit::Version, Session> sessions;
  auto [it, fresh] = sessions.try_emplace(kicad.version);
  Session& s = it->second;
  if (!fresh) return s;
  s.dir = std::make_unique<tolvane::test::TempDir>("live-update-" + kit::tag_of(kicad.version));
  const fs::path folder = kit::copy_demo(kicad, "tiny_tapeout", s.dir->path());
  s.why = prepare_project(kicad, folder, s.board, s.schematic);
  if (!s.why.empty()) return s;
  auto started = kit::LiveEditor::start(kicad, s.board, &probe::board_is_open);
  if (!started) {
    s.why = started.error();
    return s;
  }
  s.editor = std::move(*started);
  s.ctx = live_kicad_test::live_context(s.editor->address());
  s.ctx->options.kicad_cli = kicad.cli.string();
  return s;
}

class LiveUpdate : public ::testing::TestWithParam<kit::Version> {
 protected:
  live_kicad_test::LiveAnswer call(Session& s, const std::string& tool, json args) {
    args["board"] = s.board.string();
    return live_kicad_test::call_live(s.ctx, tool, std::move(args));
  }
  // The plan and its apply; the parts of kRemoved are back on the board.
  void update(Session& s) {
    if (s.updated) return;
    const json args{{"schematic", s.schematic.string()}};
    auto plan = call(s, "update_pcb_from_schematic", args);
    ASSERT_FALSE(plan.is_error) << plan.text;
    ASSERT_TRUE(plan.value.contains("plan_revision") && plan.value["plan_revision"].is_string()) << plan.text;
    json apply = args;
    apply["dry_run"] = false;
    apply["expected_plan_revision"] = plan.value["plan_revision"];
    auto applied = call(s, "update_pcb_from_schematic", apply);
    ASSERT_FALSE(applied.is_error) << applied.text;
    ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
    s.updated = true;
  }
};

// KiCad's DRC of the saved board finds every placed part equal to its copy in
// the library and each in step with its symbol: the same as for a part KiCad's
// own update places (the demo's untouched parts show no schematic-parity
// finding either).
TEST_P(LiveUpdate, PlacedFootprintsAreTheLibrarysAndCarryTheSymbolsFields) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  Session& s = session_of(kicad);
  ASSERT_TRUE(s.editor) << s.why;
  update(s);
  ASSERT_TRUE(s.updated);
  auto saved = live_kicad_test::call_live(s.ctx, "save_project", json::object());
  ASSERT_FALSE(saved.is_error) << saved.text;

  auto report = kit::drc_report(kicad, s.board, {"--schematic-parity"});
  ASSERT_TRUE(report) << report.error();
  auto names_a_removed_part = [](const json& violation) {
    for (const auto& item : violation.value("items", json::array())) {
      const std::string text = item.value("description", "");
      for (const auto& ref : kRemoved)
        if (text.ends_with("Footprint " + ref) || text.find(" " + ref + " ") != std::string::npos ||
            text.find("'" + ref + "'") != std::string::npos || text.ends_with(" " + ref))
          return true;
    }
    return false;
  };
  for (const auto& v : report->value("violations", json::array()))
    if (v.value("type", "") == "lib_footprint_mismatch" || v.value("type", "") == "lib_footprint_issues")
      EXPECT_FALSE(names_a_removed_part(v)) << v.dump();
  for (const auto& v : report->value("schematic_parity", json::array())) EXPECT_FALSE(names_a_removed_part(v)) << v.dump();

  // What that comes from, as KiCad's loader reads the file.
  auto placed = kit::board_query(kicad, s.board, R"(
for fp in board.GetFootprints():
    r = fp.GetReference()
    if r == "U2":
        out["u2_polygon_points"] = [d.GetPolyShape().Outline(0).PointCount() for d in fp.GraphicalItems()
                                    if d.GetClass() == "PCB_SHAPE" and d.GetShape() == pcbnew.SHAPE_T_POLY]
        out["u2_value"] = [fp.Value().GetLayerName(), fp.Value().IsVisible()]
    if r == "D2":
        out["d2_sim_pins"] = fp.GetFieldText("Sim.Pins") if fp.HasField("Sim.Pins") else None
)");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ((*placed)["u2_polygon_points"], json::array({4})) << placed->dump();
  EXPECT_EQ((*placed)["u2_value"], json::array({"F.Fab", true})) << placed->dump();
  EXPECT_EQ((*placed)["d2_sim_pins"], "1=K 2=A") << placed->dump();
}

std::optional<bt::FootprintInstance> held_footprint_of(const std::string& address, const fs::path& board,
                                                       const std::string& ref) {
  auto items = probe::live_items(address, board, {kiapi::common::types::KOT_PCB_FOOTPRINT});
  if (!items) return std::nullopt;
  for (const auto& any : *items) {
    bt::FootprintInstance fp;
    if (any.UnpackTo(&fp) && fp.reference_field().text().text().text() == ref) return fp;
  }
  return std::nullopt;
}

// The same angle, whatever turn of 360 degrees KiCad keeps it in.
double turn_difference(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d < 0) d += 360.0;
  return std::min(d, 360.0 - d);
}

// Stock footprints of distinct kinds (exposed-pad QFN, plated mounting hole,
// fiducial, net tie, SMD pin header, oscillator, test point) turn off the
// right angles in the editor and back.
TEST_P(LiveUpdate, StockFootprintsTurnBy45DegreesAndBack) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  Session& s = session_of(kicad);
  ASSERT_TRUE(s.editor) << s.why;
  for (const std::string ref : {"U6", "MT3", "FID3", "NT1", "J7", "X1", "TP1"}) {
    auto before = held_footprint_of(s.editor->address(), s.board, ref);
    ASSERT_TRUE(before) << ref;
    const double angle = before->orientation().value_degrees();
    auto turned = call(s, "rotate_component", {{"reference", ref}, {"rotation", angle + 45.0}});
    ASSERT_FALSE(turned.is_error) << ref << ": " << turned.text;
    auto after = held_footprint_of(s.editor->address(), s.board, ref);
    ASSERT_TRUE(after) << ref;
    EXPECT_LT(turn_difference(after->orientation().value_degrees(), angle + 45.0), 1e-6) << ref;
    EXPECT_EQ(after->position().x_nm(), before->position().x_nm()) << ref;
    EXPECT_EQ(after->position().y_nm(), before->position().y_nm()) << ref;
    auto back = call(s, "rotate_component", {{"reference", ref}, {"rotation", angle}});
    ASSERT_FALSE(back.is_error) << ref << ": " << back.text;
    auto again = held_footprint_of(s.editor->address(), s.board, ref);
    ASSERT_TRUE(again) << ref;
    EXPECT_LT(turn_difference(again->orientation().value_degrees(), angle), 1e-6) << ref;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveUpdate, TOLVANE_KICAD_VERSIONS);

}  // namespace
