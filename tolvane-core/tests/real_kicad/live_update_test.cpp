// The schematic-to-board update and footprint rotation on a board of stock
// parts, against each KiCad's PCB editor (9 and 10): a copy of the
// `tiny_tapeout` demo whose board lacks some of its parts until the update
// places them from KiCad's own libraries. KiCad's DRC judges what was placed
// (its library and schematic parity checks), and what KiCad holds after a
// turn is read with plain requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "live_tool_calls.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_platform/text.hpp"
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

// Copies of KiCad's stock footprints reached through the project's own table,
// as a user of these libraries has them (so that tolvane and kicad-cli, inside
// or outside a chroot, read the same files).
std::string add_stock_libraries(const kit::Kicad& kicad, const fs::path& folder,
                                const std::map<std::string, std::vector<std::string>>& footprints) {
  const fs::path table_path = folder / "fp-lib-table";
  std::string table = fs::exists(table_path) ? tolvane::test::read_text(table_path) : "(fp_lib_table\n  (version 7)\n)";
  const auto close = table.rfind(')');
  if (close == std::string::npos) return "the project's fp-lib-table has no end";
  table.erase(close);
  for (const auto& [library, names] : footprints) {
    const fs::path into = folder / "stock" / (library + ".pretty");
    fs::create_directories(into);
    for (const auto& name : names) fs::copy_file(kicad.footprints() / (library + ".pretty") / (name + ".kicad_mod"),
                                                 into / (name + ".kicad_mod"));
    table += "  (lib (name \"" + library + "\")(type \"KiCad\")(uri \"${KIPRJMOD}/stock/" + library +
             ".pretty\")(options \"\")(descr \"\"))\n";
  }
  tolvane::test::write_text(table_path, table + ")\n");
  return {};
}

// The demo with the stock footprints the update needs, D2's symbol with a
// simulation field as KiCad's stock diodes carry, and the parts of kRemoved
// deleted from the board by KiCad itself.
std::string prepare_project(const kit::Kicad& kicad, const fs::path& folder, fs::path& board, fs::path& schematic) {
  board = folder / "tinytapeout-demo.kicad_pcb";
  schematic = folder / "tinytapeout-demo.kicad_sch";
  if (auto why = add_stock_libraries(kicad, folder, kStockFootprints); !why.empty()) return why;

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
                                 {board.string(), tolvane::text::joined(kRemoved, ",")});
  if (removed.exit_code != 0) return removed.describe();
  return {};
}

// One editor per KiCad version, on its own copy, for the cases below.
struct Session {
  std::unique_ptr<tolvane::test::TempDir> dir;
  fs::path board, schematic;
  std::unique_ptr<kit::LiveEditor> editor;
  std::optional<live_kicad_test::LiveServer> live;  // its calls name the board unless they say
  std::string why;
  bool updated = false;
  json applied;  // the apply's answer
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
  s.live.emplace(s.editor->address());
  s.live->context().options.kicad_cli = kicad.cli.string();
  s.live->set_defaults({{"board", s.board.string()}});
  return s;
}

class LiveUpdate : public ::testing::TestWithParam<kit::Version> {
 protected:
  // The plan and its apply; the parts of kRemoved are back on the board.
  void update(Session& s) {
    if (s.updated) return;
    const json args{{"schematic", s.schematic.string()}};
    auto plan = s.live->answer("update_pcb_from_schematic", args);
    ASSERT_FALSE(plan.is_error) << plan.text;
    ASSERT_TRUE(plan.value.contains("plan_revision") && plan.value["plan_revision"].is_string()) << plan.text;
    json apply = args;
    apply["dry_run"] = false;
    apply["expected_plan_revision"] = plan.value["plan_revision"];
    auto applied = s.live->answer("update_pcb_from_schematic", apply);
    ASSERT_FALSE(applied.is_error) << applied.text;
    ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
    s.applied = applied.value;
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
  auto saved = s.live->answer("save_project");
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
  for (const auto& v : report->value("violations", json::array())) {
    if (v.value("type", "") == "lib_footprint_mismatch" || v.value("type", "") == "lib_footprint_issues") {
      EXPECT_FALSE(names_a_removed_part(v)) << v.dump();
    }
  }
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
                                                       const std::string& ref);

// The apply's staging says where each added part went and where KiCad then
// holds it, live and in the saved board; of the item classes KiCad's API
// cannot list (KiCad 9 lists no dimensions, barcodes, reference images,
// tables or generators on any board) it names only those the saved board
// holds items of, as KiCad reads the file: the demo's board has a dimension
// and none of the others.
TEST_P(LiveUpdate, TheStagingOfAnApplyIsWhatKicadHoldsAfter) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  Session& s = session_of(kicad);
  ASSERT_TRUE(s.editor) << s.why;
  update(s);
  ASSERT_TRUE(s.updated);
  const json& staging = s.applied["staging"];
  ASSERT_TRUE(staging.is_object()) << s.applied.dump();
  auto saved = s.live->answer("save_project");
  ASSERT_FALSE(saved.is_error) << saved.text;
  auto on_file = kit::board_query(kicad, s.board, R"(
for fp in board.GetFootprints():
    p = fp.GetPosition()
    out[fp.GetReference()] = [pcbnew.ToMM(p.x), pcbnew.ToMM(p.y)]
out["classes"] = sorted(set(item.GetClass() for item in board.GetDrawings()))
)");
  ASSERT_TRUE(on_file) << on_file.error();
  // KiCad's own names of the items of each class the API may refuse.
  const std::map<std::string, std::string> kicad_class = {{"dimensions", "PCB_DIM"},
                                                          {"barcodes", "PCB_BARCODE"},
                                                          {"reference_images", "PCB_REFERENCE_IMAGE"},
                                                          {"tables", "PCB_TABLE"},
                                                          {"generators", "PCB_GENERATOR"}};
  auto on_saved_board = [&](const std::string& item_class) {
    const auto it = kicad_class.find(item_class);
    if (it == kicad_class.end()) return false;
    for (const json& cls : (*on_file)["classes"])
      if (cls.get<std::string>().starts_with(it->second)) return true;
    return false;
  };
  for (const json& entry : staging["unavailable_item_classes"])
    EXPECT_TRUE(on_saved_board(entry["class"].get<std::string>())) << entry.dump() << " " << on_file->dump();
  EXPECT_EQ(staging["basis"],
            staging["unavailable_item_classes"].empty() ? "complete_geometry" : "partial_geometry")
      << staging.dump();
  if (kicad.major == 9) {
    EXPECT_EQ(staging["unavailable_item_classes"].size(), 1u) << staging.dump();  // the dimension
  }
  std::set<std::string> placed;
  for (const json& p : staging["placed"]) {
    const std::string ref = p["reference"].get<std::string>();
    placed.insert(ref);
    SCOPED_TRACE(ref);
    ASSERT_TRUE(p["held"].is_object()) << p.dump();
    auto live = held_footprint_of(s.editor->address(), s.board, ref);
    ASSERT_TRUE(live);
    EXPECT_NEAR(p["held"]["x"].get<double>(), live->position().x_nm() / 1e6, 1e-6);
    EXPECT_NEAR(p["held"]["y"].get<double>(), live->position().y_nm() / 1e6, 1e-6);
    ASSERT_TRUE(on_file->contains(ref)) << on_file->dump();
    EXPECT_NEAR(p["held"]["x"].get<double>(), (*on_file)[ref][0].get<double>(), 1e-6);
    EXPECT_NEAR(p["held"]["y"].get<double>(), (*on_file)[ref][1].get<double>(), 1e-6);
    EXPECT_NEAR(p["x"].get<double>(), p["held"]["x"].get<double>(), 1e-6);
    EXPECT_NEAR(p["y"].get<double>(), p["held"]["y"].get<double>(), 1e-6);
  }
  EXPECT_EQ(placed, std::set<std::string>(kRemoved.begin(), kRemoved.end()));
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
    auto turned = s.live->answer("rotate_component", {{"reference", ref}, {"rotation", angle + 45.0}});
    ASSERT_FALSE(turned.is_error) << ref << ": " << turned.text;
    auto after = held_footprint_of(s.editor->address(), s.board, ref);
    ASSERT_TRUE(after) << ref;
    EXPECT_LT(turn_difference(after->orientation().value_degrees(), angle + 45.0), 1e-6) << ref;
    EXPECT_EQ(after->position().x_nm(), before->position().x_nm()) << ref;
    EXPECT_EQ(after->position().y_nm(), before->position().y_nm()) << ref;
    auto back = s.live->answer("rotate_component", {{"reference", ref}, {"rotation", angle}});
    ASSERT_FALSE(back.is_error) << ref << ": " << back.text;
    auto again = held_footprint_of(s.editor->address(), s.board, ref);
    ASSERT_TRUE(again) << ref;
    EXPECT_LT(turn_difference(again->orientation().value_degrees(), angle), 1e-6) << ref;
  }
}

// A fresh design of stock parts on a board with only an outline, made with
// tolvane's own tools: a regulator on SOT-223, a resistor, a capacitor, a
// connector, a crystal and a mounting hole (which the BOM leaves out), their
// pins on named nets, and a field of the resistor's own.
struct FreshDesign {
  fs::path board, schematic;
  std::string why;
};

const std::map<std::string, std::vector<std::string>> kFreshFootprints = {
    {"Package_TO_SOT_SMD", {"SOT-223-3_TabPin2"}},
    {"Resistor_SMD", {"R_0603_1608Metric"}},
    {"Capacitor_SMD", {"C_0603_1608Metric"}},
    {"Connector_PinHeader_2.54mm", {"PinHeader_1x02_P2.54mm_Vertical"}},
    {"Crystal", {"Crystal_HC49-4H_Vertical"}},
    {"MountingHole", {"MountingHole_3.2mm_M3"}},
};

FreshDesign make_fresh_design(const kit::Kicad& kicad, const fs::path& where) {
  FreshDesign d;
  live_kicad_test::LiveServer server("ipc:///nonexistent/no-kicad.sock");
  server.context().options.kicad_cli = kicad.cli.string();
  auto ok = [&](const std::string& tool, json args) {
    auto a = server.answer(tool, std::move(args));
    if (a.is_error && d.why.empty()) d.why = tool + ": " + a.text;
    return !a.is_error;
  };
  const fs::path folder = where / "fresh";
  if (!ok("create_project", {{"path", folder.string()}, {"name", "fresh"}})) return d;
  // The symbols of that KiCad's own libraries, whichever KiCad the machine
  // has in its global table.
  std::string symbols = "(sym_lib_table\n  (version 7)\n";
  for (const char* library : {"Device", "Regulator_Linear", "Connector", "Mechanical"})
    symbols += std::string("  (lib (name \"") + library + "\")(type \"KiCad\")(uri \"" +
               (kicad.symbols() / (std::string(library) + ".kicad_sym")).string() + "\")(options \"\")(descr \"\"))\n";
  tolvane::test::write_text(folder / "sym-lib-table", symbols + ")\n");
  d.schematic = folder / "fresh.kicad_sch";
  d.board = folder / "fresh.kicad_pcb";
  const std::string sch = d.schematic.string();
  struct Part {
    const char* reference;
    const char* lib_id;
    const char* footprint;  // empty: the symbol's own
    double x;
  };
  for (const Part& p : {Part{"U1", "Regulator_Linear:AMS1117-3.3", "", 101.6},
                        Part{"R1", "Device:R", "Resistor_SMD:R_0603_1608Metric", 152.4},
                        Part{"C1", "Device:C", "Capacitor_SMD:C_0603_1608Metric", 177.8},
                        Part{"J1", "Connector:Conn_01x02_Pin", "Connector_PinHeader_2.54mm:PinHeader_1x02_P2.54mm_Vertical", 50.8},
                        Part{"Y1", "Device:Crystal", "Crystal:Crystal_HC49-4H_Vertical", 203.2},
                        Part{"H1", "Mechanical:MountingHole", "MountingHole:MountingHole_3.2mm_M3", 228.6}}) {
    json args{{"schematic", sch}, {"lib_id", p.lib_id}, {"x", p.x}, {"y", 101.6}, {"reference", p.reference}};
    if (*p.footprint) args["footprint"] = p.footprint;
    if (!ok("add_schematic_component", args)) return d;
  }
  for (const auto& [ref, pin, net] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"J1", "1", "VIN"}, {"U1", "3", "VIN"}, {"U1", "2", "VOUT"}, {"R1", "1", "VOUT"}, {"R1", "2", "LED"},
           {"C1", "1", "VOUT"}, {"J1", "2", "GND"}, {"U1", "1", "GND"}, {"C1", "2", "GND"}, {"Y1", "1", "XI"},
           {"Y1", "2", "XO"}})
    if (!ok("connect_to_net", {{"schematic", sch}, {"reference", ref}, {"pin_number", pin}, {"net", net}})) return d;
  if (!ok("edit_schematic_component", {{"schematic", sch}, {"reference", "R1"}, {"fields", {{"MPN", "RC0603FR-0710KL"}}}}))
    return d;
  // The hole out of the BOM, as KiCad's library symbol has it.
  std::string text = tolvane::test::read_text(d.schematic);
  const auto hole = text.find("(property \"Reference\" \"H1\"");
  const auto flag = hole == std::string::npos ? hole : text.rfind("(in_bom yes)", hole);
  if (flag == std::string::npos) {
    d.why = "no placed H1 with its BOM flag";
    return d;
  }
  text.replace(flag, 12, "(in_bom no)");
  tolvane::test::write_text(d.schematic, text);
  if (!ok("add_board_outline", {{"board", d.board.string()}, {"x1", 90}, {"y1", 60}, {"x2", 160}, {"y2", 110}})) return d;
  d.why = add_stock_libraries(kicad, folder, kFreshFootprints);
  return d;
}

// KiCad's DRC finds every footprint the update placed on the fresh design
// equal to its copy in the library and in step with its symbol; a field then
// changed and one added on a symbol (and one on the regulator, whose update
// keeps its pin-1 polygon whole) reach the footprint by a second update,
// as KiCad's own update carries them (hidden, on F.Fab), where a plan without
// them would be "noop". A library footprint without a datasheet field gets
// KiCad's: hidden on F.Fab at the footprint's origin. The mounting hole is
// placed and marked out of the BOM, or DRC would miss its footprint.
TEST_P(LiveUpdate, AFreshDesignOfStockPartsIsItsLibrarysAndItsSymbols) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::use_program_lock_state();
  tolvane::test::TempDir dir("fresh-design-" + kit::tag_of(kicad.version));
  FreshDesign d = make_fresh_design(kicad, dir.path());
  ASSERT_TRUE(d.why.empty()) << d.why;
  auto started = kit::LiveEditor::start(kicad, d.board, &probe::board_is_open);
  ASSERT_TRUE(started) << started.error();
  live_kicad_test::LiveServer server((*started)->address());
  server.context().options.kicad_cli = kicad.cli.string();
  const json args{{"schematic", d.schematic.string()}, {"board", d.board.string()}};
  auto update = [&](std::size_t changes) {
    auto plan = server.answer("update_pcb_from_schematic", args);
    ASSERT_FALSE(plan.is_error) << plan.text;
    ASSERT_EQ(plan.value.value("status", ""), "ready") << plan.text;
    ASSERT_EQ(plan.value["changes"].size(), changes) << plan.text;
    json apply = args;
    apply["dry_run"] = false;
    apply["expected_plan_revision"] = plan.value["plan_revision"];
    auto applied = server.answer("update_pcb_from_schematic", apply);
    ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
    auto saved = server.answer("save_project");
    ASSERT_FALSE(saved.is_error) << saved.text;
    auto again = server.answer("update_pcb_from_schematic", args);
    EXPECT_EQ(again.value.value("status", ""), "noop") << again.text;
  };
  auto drc_is_clean = [&] {
    auto report = kit::drc_report(kicad, d.board, {"--schematic-parity"});
    ASSERT_TRUE(report) << report.error();
    for (const auto& v : report->value("violations", json::array()))
      EXPECT_TRUE(v.value("type", "") != "lib_footprint_mismatch" && v.value("type", "") != "lib_footprint_issues")
          << v.dump();
    EXPECT_EQ(report->value("schematic_parity", json::array()), json::array());
  };
  update(6);
  drc_is_clean();

  // The resistor's field changed and one added, with KiCad's PCB editor open
  // (the schematic is not).
  live_kicad_test::LiveServer sch_server("ipc:///nonexistent/no-kicad.sock");
  auto edited = sch_server.answer(
      "edit_schematic_component",
      {{"schematic", d.schematic.string()}, {"reference", "R1"}, {"fields", {{"MPN", "RC0603JR-0710KL"}, {"Tolerance", "5%"}}}});
  ASSERT_FALSE(edited.is_error) << edited.text;
  // A field added on the regulator too: its update sends back the footprint
  // KiCad holds, whose pin-1 polygon repeats its first point.
  auto regulator = sch_server.answer(
      "edit_schematic_component",
      {{"schematic", d.schematic.string()}, {"reference", "U1"}, {"fields", {{"MPN", "AMS1117-3.3"}}}});
  ASSERT_FALSE(regulator.is_error) << regulator.text;
  update(2);
  drc_is_clean();
  started->reset();

  auto held = kit::board_query(kicad, d.board, R"(
for fp in board.GetFootprints():
    fields = {f.GetName(): [f.GetText(), f.IsVisible(), f.GetLayerName()] for f in fp.GetFields()}
    out[fp.GetReference()] = fields
    out[fp.GetReference() + " out of BOM"] = fp.IsExcludedFromBOM()
    if fp.GetReference() == "U1":
        out["u1_polygon_points"] = [d.GetPolyShape().Outline(0).PointCount() for d in fp.GraphicalItems()
                                    if d.GetClass() == "PCB_SHAPE" and d.GetShape() == pcbnew.SHAPE_T_POLY]
        ds = [f for f in fp.GetFields() if f.GetName() == "Datasheet"][0]
        out["u1_datasheet_at"] = [ds.GetPosition().x - fp.GetPosition().x, ds.GetPosition().y - fp.GetPosition().y,
                                  ds.GetTextSize().x]
)");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ((*held)["R1"]["MPN"], json::array({"RC0603JR-0710KL", false, "F.Fab"})) << held->dump();
  EXPECT_EQ((*held)["R1"]["Tolerance"], json::array({"5%", false, "F.Fab"})) << held->dump();
  EXPECT_EQ((*held)["H1 out of BOM"], true) << held->dump();
  EXPECT_EQ((*held)["R1 out of BOM"], false) << held->dump();
  EXPECT_EQ((*held)["U1"]["Datasheet"][1], false) << held->dump();
  EXPECT_EQ((*held)["U1"]["Datasheet"][2], "F.Fab") << held->dump();
  EXPECT_EQ((*held)["u1_datasheet_at"], json::array({0, 0, 1270000})) << held->dump();
  EXPECT_EQ((*held)["u1_polygon_points"], json::array({4})) << held->dump();
}

// The regulator placed by the update and updated again (a field added), then
// moved and turned (alone, in a batch and by an alignment) in the editor that
// placed it, and again in an editor that loaded it from the saved file:
// its pin-1 polygon keeps the point that repeats its first each time, and
// KiCad's DRC finds it still equal to its library copy.
TEST_P(LiveUpdate, AMovedAndTurnedRegulatorStaysItsLibrarys) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::use_program_lock_state();
  tolvane::test::TempDir dir("fresh-moves-" + kit::tag_of(kicad.version));
  FreshDesign d = make_fresh_design(kicad, dir.path());
  ASSERT_TRUE(d.why.empty()) << d.why;
  const json args{{"schematic", d.schematic.string()}, {"board", d.board.string()}};
  for (const char* editor : {"placing", "loading"}) {
    auto started = kit::LiveEditor::start(kicad, d.board, &probe::board_is_open);
    ASSERT_TRUE(started) << editor << ": " << started.error();
    live_kicad_test::LiveServer server((*started)->address());
    server.context().options.kicad_cli = kicad.cli.string();
    auto call = [&](const std::string& tool, json a) {
      auto answer = server.answer(tool, std::move(a));
      EXPECT_FALSE(answer.is_error) << editor << " " << tool << ": " << answer.text;
      return answer;
    };
    if (std::string_view(editor) == "placing") {
      auto plan = call("update_pcb_from_schematic", args);
      json apply = args;
      apply["dry_run"] = false;
      apply["expected_plan_revision"] = plan.value["plan_revision"];
      auto applied = call("update_pcb_from_schematic", apply);
      ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
      // A field added on the regulator: its update sends back the footprint
      // KiCad holds.
      live_kicad_test::LiveServer sch_server("ipc:///nonexistent/no-kicad.sock");
      auto edited = sch_server.answer(
          "edit_schematic_component",
          {{"schematic", d.schematic.string()}, {"reference", "U1"}, {"fields", {{"MPN", "AMS1117-3.3"}}}});
      ASSERT_FALSE(edited.is_error) << edited.text;
      plan = call("update_pcb_from_schematic", args);
      ASSERT_EQ(plan.value["changes"].size(), 1u) << plan.text;
      apply["expected_plan_revision"] = plan.value["plan_revision"];
      applied = call("update_pcb_from_schematic", apply);
      ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
    }
    const double x = std::string_view(editor) == "placing" ? 120.0 : 130.0;
    call("move_component", {{"board", d.board.string()}, {"reference", "U1"}, {"x", x}, {"y", 80.0}});
    call("rotate_component", {{"board", d.board.string()}, {"reference", "U1"}, {"rotation", x == 120.0 ? 90.0 : 180.0}});
    call("set_component_placements",
         {{"board", d.board.string()}, {"placements", json::array({{{"reference", "U1"}, {"x", x}, {"y", 75.0}, {"rotation", 270.0}}})}});
    call("align_components", {{"board", d.board.string()}, {"references", {"U1"}}, {"axis", "y"}, {"value", 80.0}});
    call("rotate_component", {{"board", d.board.string()}, {"reference", "U1"}, {"rotation", x == 120.0 ? 90.0 : 180.0}});
    call("save_project", json::object());
    started->reset();
  }
  auto report = kit::drc_report(kicad, d.board, {});
  ASSERT_TRUE(report) << report.error();
  for (const auto& v : report->value("violations", json::array()))
    EXPECT_TRUE(v.value("type", "") != "lib_footprint_mismatch" && v.value("type", "") != "lib_footprint_issues")
        << v.dump();
  auto held = kit::board_query(kicad, d.board, R"(
for fp in board.GetFootprints():
    if fp.GetReference() == "U1":
        out["at"] = [fp.GetPosition().x, fp.GetPosition().y, fp.GetOrientationDegrees()]
        out["polygon_points"] = [d.GetPolyShape().Outline(0).PointCount() for d in fp.GraphicalItems()
                                 if d.GetClass() == "PCB_SHAPE" and d.GetShape() == pcbnew.SHAPE_T_POLY]
)");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ((*held)["at"], json::array({130000000, 80000000, 180.0})) << held->dump();
  EXPECT_EQ((*held)["polygon_points"], json::array({4})) << held->dump();
}

// The points of each polygon of a regulator's footprint, as KiCad's loader
// reads the saved board, and of the library footprint it came from.
std::expected<json, std::string> regulator_polygon_points(const kit::Kicad& kicad, const fs::path& board,
                                                          const std::string& reference) {
  const fs::path library = board.parent_path() / "stock" / "Package_TO_SOT_SMD.pretty";
  return kit::board_query(kicad, board, R"(
def points(fp):
    return sorted(d.GetPolyShape().Outline(0).PointCount() for d in fp.GraphicalItems()
                  if d.GetClass() == "PCB_SHAPE" and d.GetShape() == pcbnew.SHAPE_T_POLY)
out["library"] = points(pcbnew.FootprintLoad(")" + library.generic_string() + R"(", "SOT-223-3_TabPin2"))
for fp in board.GetFootprints():
    if fp.GetReference() == ")" + reference + R"(":
        out["board"] = points(fp)
)");
}

// Each tool that sends back a footprint KiCad answered, run twice on a
// regulator of its own (the second call undoing the first), keeps each of
// its polygons as the library has them: the pin-1 mark that repeats its first
// point, and a triangle the project's copy of the library adds so that a
// graphic edit has a polygon of its own to change. The regulators are placed
// by the update and the board then loaded by a second editor, so KiCad holds
// the mark as its file has it; the repair's regulator has one drawing turned
// into an anonymous pad, as an old KiCad left some. A regulator placed from
// the library is judged the same way. KiCad's loader and DRC judge the saved
// board after each tool.
TEST_P(LiveUpdate, EveryToolSendingARegulatorBackKeepsItsPolygonsWhole) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::use_program_lock_state();
  tolvane::test::TempDir dir("fresh-send-back-" + kit::tag_of(kicad.version));
  FreshDesign d = make_fresh_design(kicad, dir.path());
  ASSERT_TRUE(d.why.empty()) << d.why;
  const fs::path regulator = d.board.parent_path() / "stock" / "Package_TO_SOT_SMD.pretty" / "SOT-223-3_TabPin2.kicad_mod";
  std::string library = tolvane::test::read_text(regulator);
  const auto end = library.rfind(')');
  ASSERT_NE(end, std::string::npos);
  library.insert(end, "  (fp_poly (pts (xy -1 -1) (xy 1 -1) (xy 0 0.5)) (stroke (width 0.1) (type solid)) (fill no) "
                      "(layer \"F.Fab\") (uuid \"5a1c1f2e-7d43-4b8e-9c61-2f0e8a4d3b17\"))\n");
  tolvane::test::write_text(regulator, library);
  live_kicad_test::LiveServer sch_server("ipc:///nonexistent/no-kicad.sock");
  for (const auto& [reference, x] : std::vector<std::pair<std::string, double>>{{"U2", 101.6}, {"U3", 127.0}, {"U4", 152.4}, {"U5", 177.8}}) {
    auto added = sch_server.answer("add_schematic_component",
                                   {{"schematic", d.schematic.string()}, {"lib_id", "Regulator_Linear:AMS1117-3.3"},
                                    {"x", x}, {"y", 152.4}, {"reference", reference}});
    ASSERT_FALSE(added.is_error) << added.text;
  }
  const json args{{"schematic", d.schematic.string()}, {"board", d.board.string()}};
  const std::string board = d.board.string();

  {
    auto placing = kit::LiveEditor::start(kicad, d.board, &probe::board_is_open);
    ASSERT_TRUE(placing) << placing.error();
    live_kicad_test::LiveServer server((*placing)->address());
    server.context().options.kicad_cli = kicad.cli.string();
    auto plan = server.answer("update_pcb_from_schematic", args);
    ASSERT_FALSE(plan.is_error) << plan.text;
    json apply = args;
    apply["dry_run"] = false;
    apply["expected_plan_revision"] = plan.value["plan_revision"];
    auto applied = server.answer("update_pcb_from_schematic", apply);
    ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
    auto saved = server.answer("save_project");
    ASSERT_FALSE(saved.is_error) << saved.text;
  }
  auto corrupted = kit::run_python(kicad, R"(
import sys, pcbnew
board = pcbnew.LoadBoard(sys.argv[1])
for fp in board.GetFootprints():
    if fp.GetReference() == "U1":
        line = [d for d in fp.GraphicalItems() if d.GetClass() == "PCB_SHAPE" and d.GetShape() == pcbnew.SHAPE_T_SEGMENT][0]
        fp.Remove(line)
        pad = pcbnew.PAD(fp)
        pad.SetNumber("")
        pad.SetAttribute(pcbnew.PAD_ATTRIB_SMD)
        pad.SetLayerSet(pcbnew.LSET())
        fp.Add(pad)
pcbnew.SaveBoard(sys.argv[1], board)
)",
                                   {board});
  ASSERT_EQ(corrupted.exit_code, 0) << corrupted.describe();

  auto started = kit::LiveEditor::start(kicad, d.board, &probe::board_is_open);
  ASSERT_TRUE(started) << started.error();
  live_kicad_test::LiveServer server((*started)->address());
  server.context().options.kicad_cli = kicad.cli.string();
  auto call = [&](const std::string& tool, json a) {
    a["board"] = board;
    auto answer = server.answer(tool, std::move(a));
    EXPECT_FALSE(answer.is_error) << tool << ": " << answer.text;
    return answer;
  };
  struct SendBack {
    const char* name;
    const char* reference;
    int from_major;  // the first KiCad whose API has what the tool asks
    std::function<void(const std::string&)> run;
  };
  const std::vector<SendBack> cases = {
      {"repair", "U1", 9,
       [&](const std::string&) {
         auto plan = call("repair_corrupted_footprints", json::object());
         ASSERT_EQ(plan.value.value("status", ""), "ready") << plan.text;
         auto applied = call("repair_corrupted_footprints",
                             {{"dry_run", false}, {"expected_plan_revision", plan.value["plan_revision"]}});
         ASSERT_EQ(applied.value.value("status", ""), "applied") << applied.text;
       }},
      {"value edit", "U2", 9,
       [&](const std::string& ref) {
         auto held = held_footprint_of((*started)->address(), d.board, ref);
         ASSERT_TRUE(held);
         const std::string value = held->value_field().text().text().text();
         call("edit_component", {{"reference", ref}, {"value", value + " spare"}});
         call("edit_component", {{"reference", ref}, {"value", value}});
       }},
      {"3D model edit", "U3", 9,
       [&](const std::string& ref) {
         auto inspect = [&] { return call("set_placed_footprint_models", {{"reference", ref}, {"mode", "inspect"}}).value; };
         json models = inspect();
         call("set_placed_footprint_models", {{"reference", ref}, {"mode", "append"},
                                              {"expected_models_revision", models.value("models_revision", "")},
                                              {"model", {{"path", "spare.step"}}}});
         models = inspect();
         const std::size_t count = models.value("models", json::array()).size();
         ASSERT_GE(count, 1u) << models.dump();
         call("set_placed_footprint_models", {{"reference", ref}, {"mode", "remove"},
                                              {"expected_models_revision", models.value("models_revision", "")},
                                              {"model_index", count - 1}});
       }},
      {"graphic edit", "U4", 9,
       [&](const std::string& ref) {
         auto listed = call("list_board_footprint_graphics", {{"reference", ref}, {"layer", "F.Fab"}});
         std::string uuid;
         for (const auto& g : listed.value.value("graphics", json::array()))
           if (g.value("kind", "") == "polygon" && g.value("points", json::array()).size() == 3) uuid = g.value("uuid", "");
         ASSERT_FALSE(uuid.empty()) << listed.text;
         for (double tip : {0.8, 0.5})
           call("edit_board_footprint_graphic",
                {{"reference", ref}, {"uuid", uuid},
                 {"points", json::array({{{"x", -1}, {"y", -1}}, {{"x", 1}, {"y", -1}}, {{"x", 0}, {"y", tip}}})}});
       }},
      // KiCad 9's API has no flip of a footprint.
      {"flip and flip back", "U5", 10,
       [&](const std::string& ref) {
         call("flip_component", {{"reference", ref}, {"layer", "B.Cu"}});
         call("flip_component", {{"reference", ref}, {"layer", "F.Cu"}});
       }},
      {"placed from the library", "U9", 9,
       [&](const std::string& ref) {
         call("place_component", {{"footprint", "Package_TO_SOT_SMD:SOT-223-3_TabPin2"}, {"reference", ref}, {"x", 145.0}, {"y", 95.0}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kicad.major < c.from_major) continue;
    c.run(c.reference);
    auto saved = server.answer("save_project");
    ASSERT_FALSE(saved.is_error) << saved.text;
    auto points = regulator_polygon_points(kicad, d.board, c.reference);
    ASSERT_TRUE(points) << points.error();
    EXPECT_EQ((*points)["library"], json::array({3, 4})) << points->dump();
    EXPECT_EQ((*points)["board"], (*points)["library"]) << points->dump();
    auto report = kit::drc_report(kicad, d.board, {});
    ASSERT_TRUE(report) << report.error();
    for (const auto& v : report->value("violations", json::array())) {
      if (v.value("type", "") != "lib_footprint_mismatch" && v.value("type", "") != "lib_footprint_issues") continue;
      for (const auto& item : v.value("items", json::array()))
        EXPECT_NE(item.value("description", ""), std::string("Footprint ") + c.reference) << v.dump();
    }
  }
}

// The outline of each drawn polygon of a footprint, in footprint-local nm by
// its UUID: `listed` is list_board_footprint_graphics' answer, and
// footprint_outlines gives what KiCad's loader reads from the saved board.
using Outlines = std::map<std::string, std::vector<std::pair<long long, long long>>>;

Outlines listed_outlines(const json& answer) {
  Outlines out;
  for (const auto& g : answer.value("graphics", json::array())) {
    if (g.value("kind", "") != "polygon") continue;
    auto& points = out[g.value("uuid", "")];
    for (const auto& p : g.value("points", json::array()))
      points.emplace_back(std::llround(p.value("x", 0.0) * 1e6), std::llround(p.value("y", 0.0) * 1e6));
  }
  return out;
}

std::expected<Outlines, std::string> footprint_outlines(const kit::Kicad& kicad, const fs::path& board,
                                                        const std::string& reference) {
  auto read = kit::board_query(kicad, board, R"(
for fp in board.GetFootprints():
    if fp.GetReference() == ")" + reference + R"(":
        at = fp.GetPosition()
        for d in fp.GraphicalItems():
            if d.GetClass() == "PCB_SHAPE" and d.GetShape() == pcbnew.SHAPE_T_POLY:
                line = d.GetPolyShape().Outline(0)
                out[d.m_Uuid.AsString()] = [[line.CPoint(i).x - at.x, line.CPoint(i).y - at.y]
                                            for i in range(line.PointCount())]
)");
  if (!read) return std::unexpected(read.error());
  Outlines out;
  for (const auto& [uuid, points] : read->items())
    for (const auto& p : points) out[uuid].emplace_back(p[0].get<long long>(), p[1].get<long long>());
  return out;
}

// The nodes of a footprint's one polygon, in footprint-local nanometres, one
// text each ("xy X Y", "arc X Y X Y X Y"): as list_board_footprint_graphics
// answers them, and as the board KiCad saved holds them.
std::vector<std::string> listed_nodes(const json& answer) {
  auto nm = [](const json& p) {
    return std::to_string(std::llround(p.value("x", 0.0) * 1e6)) + " " +
           std::to_string(std::llround(p.value("y", 0.0) * 1e6));
  };
  std::vector<std::string> out;
  for (const auto& g : answer.value("graphics", json::array())) {
    if (g.value("kind", "") != "polygon") continue;
    for (const auto& p : g.value("points", json::array())) {
      if (p.contains("arc")) {
        const json& a = p["arc"];
        out.push_back("arc " + nm(a["start"]) + " " + nm(a["mid"]) + " " + nm(a["end"]));
      } else {
        out.push_back("xy " + nm(p));
      }
    }
  }
  return out;
}

std::vector<std::string> saved_nodes(const std::string& board_text, const std::string& reference) {
  std::vector<std::string> out;
  const auto at = board_text.find("(property \"Reference\" \"" + reference + "\"");
  if (at == std::string::npos) return out;
  const auto poly = board_text.find("(fp_poly", at);
  const auto end = board_text.find("(stroke", poly);
  if (poly == std::string::npos || end == std::string::npos) return out;
  const std::string pts = board_text.substr(poly, end - poly);
  auto nm = [](const std::string& x, const std::string& y) {
    return std::to_string(std::llround(std::stod(x) * 1e6)) + " " + std::to_string(std::llround(std::stod(y) * 1e6));
  };
  const std::regex node(R"(\(xy (\S+) (\S+)\)|\(arc\s*\(start (\S+) (\S+)\)\s*\(mid (\S+) (\S+)\)\s*\(end (\S+) (\S+)\)\s*\))");
  for (auto it = std::sregex_iterator(pts.begin(), pts.end(), node); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[1].matched) out.push_back("xy " + nm(m[1], m[2]));
    else out.push_back("arc " + nm(m[3], m[4]) + " " + nm(m[5], m[6]) + " " + nm(m[7], m[8]));
  }
  return out;
}

// Footprint polygons of 3, 4 and 5 corners, each once open and once with its
// first point repeated as its last, on a hand-made footprint, and the stock
// SOT-223's pin-1 mark (which repeats its first point): the graphics listing
// answers each outline with the points KiCad holds, as the board KiCad saves
// has them, when the footprint was loaded from the file, after a move has sent
// it back, and after each outline is replaced by the points just listed, and
// by those points each sent twice; and the footprint keeps every point of its
// file throughout. A polygon with a rounded edge (an arc node, as a library
// footprint with one brings it onto a board) is listed with every node in its
// place, as the saved board holds them.
TEST_P(LiveUpdate, FootprintPolygonsAreListedWithThePointsKicadHolds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::use_program_lock_state();
  tolvane::test::TempDir dir("polygon-outlines-" + kit::tag_of(kicad.version));
  const fs::path board = dir.path() / "outlines.kicad_pcb";
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_components" / "polygon_outlines.kicad_pcb", board);
  const fs::path library = dir.path() / "Package_TO_SOT_SMD.pretty";
  fs::create_directories(library);
  fs::copy_file(kicad.footprints() / "Package_TO_SOT_SMD.pretty" / "SOT-223-3_TabPin2.kicad_mod",
                library / "SOT-223-3_TabPin2.kicad_mod");
  auto placed = kit::run_python(kicad, R"(
import sys, pcbnew
board = pcbnew.LoadBoard(sys.argv[1])
fp = pcbnew.FootprintLoad(sys.argv[2], "SOT-223-3_TabPin2")
fp.SetReference("U1")
fp.SetPosition(pcbnew.VECTOR2I(pcbnew.FromMM(80), pcbnew.FromMM(40)))
board.Add(fp)
pcbnew.SaveBoard(sys.argv[1], board)
)",
                                {board.string(), library.string()});
  ASSERT_EQ(placed.exit_code, 0) << placed.describe();

  struct Case {
    const char* name;
    const char* reference;
    const char* uuid;  // empty: the footprint's one polygon
    std::size_t points;  // in the file
  };
  const std::vector<Case> cases = {
      {"3 corners open", "P1", "0b7d3c52-0000-4000-8000-000000000100", 3},
      {"3 corners, first point repeated", "P1", "0b7d3c52-0000-4000-8000-000000000101", 4},
      {"4 corners open", "P1", "0b7d3c52-0000-4000-8000-000000000102", 4},
      {"4 corners, first point repeated", "P1", "0b7d3c52-0000-4000-8000-000000000103", 5},
      {"5 corners open", "P1", "0b7d3c52-0000-4000-8000-000000000104", 5},
      {"5 corners, first point repeated", "P1", "0b7d3c52-0000-4000-8000-000000000105", 6},
      {"stock pin-1 mark", "U1", "", 4},
  };
  std::map<std::string, Outlines> in_file;
  for (const std::string ref : {"P1", "U1"}) {
    auto read = footprint_outlines(kicad, board, ref);
    ASSERT_TRUE(read) << read.error();
    in_file[ref] = std::move(*read);
  }
  auto outline_of = [&](const Outlines& outlines, const Case& c) {
    if (*c.uuid) return outlines.contains(c.uuid) ? outlines.at(c.uuid) : Outlines::mapped_type{};
    return outlines.size() == 1 ? outlines.begin()->second : Outlines::mapped_type{};
  };
  for (const auto& c : cases) ASSERT_EQ(outline_of(in_file[c.reference], c).size(), c.points) << c.name;

  auto started = kit::LiveEditor::start(kicad, board, &probe::board_is_open);
  ASSERT_TRUE(started) << started.error();
  live_kicad_test::LiveServer server((*started)->address());
  server.context().options.kicad_cli = kicad.cli.string();
  auto call = [&](const std::string& tool, json a) {
    a["board"] = board.string();
    auto answer = server.answer(tool, std::move(a));
    EXPECT_FALSE(answer.is_error) << tool << ": " << answer.text;
    return answer;
  };
  std::map<std::string, Outlines> listed;
  // The listing against the saved board, and the saved board against the file.
  auto judge = [&](const std::string& phase) {
    SCOPED_TRACE(phase);
    auto saved = server.answer("save_project");
    ASSERT_FALSE(saved.is_error) << saved.text;
    for (const std::string ref : {"P1", "U1"}) {
      listed[ref] = listed_outlines(call("list_board_footprint_graphics", {{"reference", ref}}).value);
      auto held = footprint_outlines(kicad, board, ref);
      ASSERT_TRUE(held) << held.error();
      for (const auto& c : cases) {
        if (c.reference != ref) continue;
        EXPECT_EQ(outline_of(listed[ref], c), outline_of(*held, c)) << c.name;
        EXPECT_EQ(outline_of(*held, c), outline_of(in_file[ref], c)) << c.name;
      }
    }
    const std::vector<std::string> rounded =
        listed_nodes(call("list_board_footprint_graphics", {{"reference", "A1"}}).value);
    EXPECT_EQ(rounded, saved_nodes(tolvane::test::read_text(board), "A1"));
    EXPECT_EQ(rounded, (std::vector<std::string>{"xy 0 -3000000", "arc 1000000 -3000000 1500000 -3500000 2000000 -3000000",
                                                 "xy 3000000 -3000000", "xy 3000000 0", "xy 0 0"}));
  };
  judge("loaded from the file");
  call("move_component", {{"reference", "P1"}, {"x", 55.0}, {"y", 45.0}});
  call("move_component", {{"reference", "U1"}, {"x", 85.0}, {"y", 45.0}});
  judge("moved");
  for (const auto& c : cases) {
    const auto& outlines = listed[c.reference];
    std::string uuid = c.uuid;
    if (uuid.empty() && outlines.size() == 1) uuid = outlines.begin()->first;
    json points = json::array();
    for (const auto& [x, y] : outline_of(outlines, c)) points.push_back({{"x", x / 1e6}, {"y", y / 1e6}});
    auto edited = call("edit_board_footprint_graphic", {{"reference", c.reference}, {"uuid", uuid}, {"points", points}});
    EXPECT_EQ(edited.value.value("points", std::size_t{0}), points.size()) << c.name << ": " << edited.text;
  }
  judge("each outline replaced by the points listed");
  // Each point sent twice, the copy a tenth of a nanometre off: KiCad keeps
  // one of each, the edit says which it left out, and the outlines are the
  // file's again.
  for (const auto& c : cases) {
    const auto& outlines = listed[c.reference];
    std::string uuid = c.uuid;
    if (uuid.empty() && outlines.size() == 1) uuid = outlines.begin()->first;
    json points = json::array();
    json copies = json::array();
    for (const auto& [x, y] : outline_of(outlines, c)) {
      points.push_back({{"x", x / 1e6}, {"y", y / 1e6}});
      copies.push_back(points.size());
      points.push_back({{"x", (x + 0.1) / 1e6}, {"y", y / 1e6}});
    }
    auto edited = call("edit_board_footprint_graphic", {{"reference", c.reference}, {"uuid", uuid}, {"points", points}});
    EXPECT_EQ(edited.value.value("points", std::size_t{0}), copies.size()) << c.name << ": " << edited.text;
    EXPECT_EQ(edited.value.value("repeated_points_dropped", json()), copies) << c.name << ": " << edited.text;
  }
  judge("each outline replaced by its points, each sent twice");
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveUpdate, TOLVANE_KICAD_VERSIONS);

}  // namespace
