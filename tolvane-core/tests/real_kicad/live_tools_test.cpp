// One case per live tool family against each KiCad's PCB editor (9 and 10):
// vias, deletion, mounting holes, board text, outlines, SVG artwork, placed
// 3D models, the editor's selection, footprint refresh, the schematic-to-board
// update, track replacement, differential pairs, value edits and the JLCPCB
// package made from the open board. Each case reads what KiCad then
// holds with plain requests, never through the code under test. The cases
// share the program's editor of each version (the `video` demo, as the other
// live suites); each works far from the others' items, in free board space
// left of the demo's board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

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
using kiapi::common::types::KiCadObjectType;

namespace {

template <typename M>
std::vector<M> held_items_of(const std::string& address, const fs::path& board, KiCadObjectType type) {
  std::vector<M> out;
  auto items = probe::live_items(address, board, {type});
  if (!items) return out;
  for (const auto& any : *items) {
    M m;
    if (any.UnpackTo(&m)) out.push_back(std::move(m));
  }
  return out;
}

std::optional<bt::FootprintInstance> held_footprint_of(const std::string& address, const fs::path& board,
                                                       const std::string& ref) {
  for (auto& fp : held_items_of<bt::FootprintInstance>(address, board, kiapi::common::types::KOT_PCB_FOOTPRINT))
    if (fp.reference_field().text().text().text() == ref) return fp;
  return std::nullopt;
}

constexpr std::int64_t mm_nm(double mm) { return static_cast<std::int64_t>(mm * 1e6 + (mm < 0 ? -0.5 : 0.5)); }

// The box the points given reach.
struct ReachedBox {
  std::int64_t min_x = INT64_MAX, max_x = INT64_MIN, min_y = INT64_MAX, max_y = INT64_MIN;
  void reach(const kiapi::common::types::Vector2& p) {
    min_x = std::min(min_x, p.x_nm());
    max_x = std::max(max_x, p.x_nm());
    min_y = std::min(min_y, p.y_nm());
    max_y = std::max(max_y, p.y_nm());
  }
};

class LiveTools : public ::testing::TestWithParam<kit::Version> {
 protected:
  bool bind(const kit::Kicad& kicad) {
    auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
    why_ = e.why;
    if (e.editor == nullptr) return false;
    address_ = e.editor->address();
    board_ = e.board;
    // The board goes to every tool that takes one.
    live_.emplace(address_);
    live_->set_defaults({{"board", board_.string()}});
    return true;
  }

  std::string address_;
  fs::path board_;
  std::string why_;
  std::optional<live_kicad_test::LiveServer> live_;
};

TEST_P(LiveTools, AViaIsAddedOnItsNetAndDeletedByItsUuid) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto added = live_->answer("add_via",
                             {{"net_name", "+5V"}, {"x", 12.0}, {"y", 30.0}, {"drill", 0.4}, {"pad_size", 0.8}});
  ASSERT_FALSE(added.is_error) << added.text;
  std::optional<bt::Via> via;
  for (auto& v : held_items_of<bt::Via>(address_, board_, kiapi::common::types::KOT_PCB_VIA))
    if (v.position().x_nm() == mm_nm(12) && v.position().y_nm() == mm_nm(30)) via = v;
  ASSERT_TRUE(via) << "KiCad holds no via at (12, 30)";
  EXPECT_EQ(via->net().name(), "+5V");
  EXPECT_EQ(via->pad_stack().drill().diameter().x_nm(), mm_nm(0.4));

  auto deleted = live_->answer("delete_via", {{"uuid", via->id().value()}});
  ASSERT_FALSE(deleted.is_error) << deleted.text;
  for (auto& v : held_items_of<bt::Via>(address_, board_, kiapi::common::types::KOT_PCB_VIA))
    EXPECT_NE(v.id().value(), via->id().value()) << "the via is still on the board";
}

TEST_P(LiveTools, AComponentIsDeleted) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  // A footprint of the board's own, placed here: the editor is shared, and a
  // part of the schematic deleted from it would leave the cases after this
  // one (the manufacturing package among them) a board that lacks it.
  auto placed = live_->answer("add_mounting_hole",
                              {{"x", 12.0}, {"y", 15.0}, {"drill_diameter", 3.2}, {"reference", "H91"}});
  ASSERT_FALSE(placed.is_error) << placed.text;
  ASSERT_TRUE(held_footprint_of(address_, board_, "H91"));
  auto deleted = live_->answer("delete_component", {{"reference", "H91"}});
  ASSERT_FALSE(deleted.is_error) << deleted.text;
  EXPECT_FALSE(held_footprint_of(address_, board_, "H91")) << "KiCad still holds H91";
}

TEST_P(LiveTools, AMountingHoleIsAnUnplatedHoleOfItsDrill) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto added = live_->answer("add_mounting_hole",
                             {{"x", 12.0}, {"y", 45.0}, {"drill_diameter", 3.2}, {"reference", "H90"}});
  ASSERT_FALSE(added.is_error) << added.text;
  auto hole = held_footprint_of(address_, board_, "H90");
  ASSERT_TRUE(hole) << "KiCad holds no H90";
  EXPECT_EQ(hole->position().x_nm(), mm_nm(12));
  EXPECT_EQ(hole->position().y_nm(), mm_nm(45));
  EXPECT_EQ(hole->definition().id().entry_name(), "MountingHole_3.2mm_M3");
  int holes = 0;
  for (const auto& item : hole->definition().items()) {
    bt::Pad pad;
    if (!item.UnpackTo(&pad)) continue;
    ++holes;
    EXPECT_EQ(pad.type(), bt::PT_NPTH);
    EXPECT_EQ(pad.pad_stack().drill().diameter().x_nm(), mm_nm(3.2));
  }
  EXPECT_EQ(holes, 1);
}

TEST_P(LiveTools, BoardTextIsPlacedOnItsLayer) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto added = live_->answer("add_board_text",
                             {{"text", "TOLVANE LIVE"}, {"x", 12.0}, {"y", 60.0}, {"layer", "F.SilkS"}, {"size", 1.5}});
  ASSERT_FALSE(added.is_error) << added.text;
  int found = 0;
  std::string id;
  for (auto& t : held_items_of<bt::BoardText>(address_, board_, kiapi::common::types::KOT_PCB_TEXT)) {
    if (t.text().text() != "TOLVANE LIVE") continue;
    ++found;
    EXPECT_EQ(t.layer(), bt::BL_F_SilkS);
    EXPECT_EQ(t.text().position().x_nm(), mm_nm(12));
    EXPECT_EQ(t.text().position().y_nm(), mm_nm(60));
    EXPECT_EQ(t.text().attributes().size().y_nm(), mm_nm(1.5));
    id = t.id().value();
  }
  ASSERT_EQ(found, 1);

  // Deleted by the UUID KiCad holds, and gone (the tool proves it by a read).
  auto deleted = live_->answer("delete_graphics", {{"uuids", {id}}});
  ASSERT_FALSE(deleted.is_error) << deleted.text;
  EXPECT_EQ(deleted.value["deleted"], 1) << deleted.text;
  for (auto& t : held_items_of<bt::BoardText>(address_, board_, kiapi::common::types::KOT_PCB_TEXT))
    EXPECT_NE(t.id().value(), id) << "the text is still on the board";
}

// Every Edge.Cuts shape KiCad holds inside the box, as the corners it reaches.
std::vector<bt::BoardGraphicShape> edge_shapes_within(const std::vector<bt::BoardGraphicShape>& all, double x1,
                                                      double y1, double x2, double y2) {
  std::vector<bt::BoardGraphicShape> out;
  auto inside = [&](const kiapi::common::types::Vector2& p) {
    return p.x_nm() >= mm_nm(x1) && p.x_nm() <= mm_nm(x2) && p.y_nm() >= mm_nm(y1) && p.y_nm() <= mm_nm(y2);
  };
  for (const auto& s : all) {
    if (s.layer() != bt::BL_Edge_Cuts) continue;
    const auto& g = s.shape();
    if ((g.has_segment() && inside(g.segment().start()) && inside(g.segment().end())) ||
        (g.has_rectangle() && inside(g.rectangle().top_left()) && inside(g.rectangle().bottom_right())) ||
        (g.has_arc() && inside(g.arc().start()) && inside(g.arc().end())))
      out.push_back(s);
  }
  return out;
}

TEST_P(LiveTools, AnOutlineIsDrawnOnEdgeCuts) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto added = live_->answer("add_board_outline", {{"x1", 2.0}, {"y1", 200.0}, {"x2", 22.0}, {"y2", 215.0}});
  ASSERT_FALSE(added.is_error) << added.text;
  auto shapes = held_items_of<bt::BoardGraphicShape>(address_, board_, kiapi::common::types::KOT_PCB_SHAPE);
  auto drawn = edge_shapes_within(shapes, 2, 200, 22, 215);
  ASSERT_FALSE(drawn.empty()) << "no Edge.Cuts shape in the box";
  // A rectangle, or four segments whose ends are its corners.
  ReachedBox box;
  for (const auto& s : drawn) {
    if (s.shape().has_rectangle()) {
      box.reach(s.shape().rectangle().top_left());
      box.reach(s.shape().rectangle().bottom_right());
    } else if (s.shape().has_segment()) {
      box.reach(s.shape().segment().start());
      box.reach(s.shape().segment().end());
    }
  }
  EXPECT_EQ(box.min_x, mm_nm(2));
  EXPECT_EQ(box.max_x, mm_nm(22));
  EXPECT_EQ(box.min_y, mm_nm(200));
  EXPECT_EQ(box.max_y, mm_nm(215));
}

// Three outlines (two in one path) are three polygons in the editor and in
// the file it saves.
TEST_P(LiveTools, SvgArtworkBecomesFilledPolygonsOfItsWidth) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  tolvane::test::TempDir dir("live-tools-svg");
  const fs::path svg = dir.path() / "logo.svg";
  std::ofstream(svg) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10" viewBox="0 0 20 10">)"
                     << R"(<path d="M0 0 H8 V10 H0 Z M10 0 H14 V4 H10 Z" fill="black"/>)"
                     << R"(<path d="M16 6 H20 V10 H16 Z" fill="black"/></svg>)";
  auto imported = live_->answer(
      "import_svg_logo", {{"svg", svg.string()}, {"width_mm", 8.0}, {"x", 30.0}, {"y", 200.0}, {"layer", "F.SilkS"}});
  ASSERT_FALSE(imported.is_error) << imported.text;
  EXPECT_EQ(imported.value["polygon_count"], 3) << imported.text;
  ReachedBox box;
  int polygons = 0;
  for (auto& s : held_items_of<bt::BoardGraphicShape>(address_, board_, kiapi::common::types::KOT_PCB_SHAPE)) {
    if (s.layer() != bt::BL_F_SilkS || !s.shape().has_polygon()) continue;
    bool ours = false;
    for (const auto& poly : s.shape().polygon().polygons())
      for (const auto& node : poly.outline().nodes())
        if (node.has_point() && node.point().x_nm() >= mm_nm(29) && node.point().x_nm() <= mm_nm(39) &&
            node.point().y_nm() >= mm_nm(199) && node.point().y_nm() <= mm_nm(205))
          ours = true;
    if (!ours) continue;
    polygons += s.shape().polygon().polygons_size();
    EXPECT_EQ(s.shape().attributes().fill().fill_type(), kiapi::common::types::GFT_FILLED);
    for (const auto& poly : s.shape().polygon().polygons())
      for (const auto& node : poly.outline().nodes())
        if (node.has_point()) box.reach(node.point());
  }
  EXPECT_EQ(polygons, 3) << "outlines KiCad holds on F.SilkS at (30, 200)";
  EXPECT_NEAR(box.min_x / 1e6, 30.0, 1e-3);
  EXPECT_NEAR(box.max_x / 1e6, 38.0, 1e-3);
  EXPECT_NEAR(box.min_y / 1e6, 200.0, 1e-3);
  EXPECT_NEAR(box.max_y / 1e6, 204.0, 1e-3);

  auto saved = live_->answer("save_project");
  ASSERT_FALSE(saved.is_error) << saved.text;
  auto outlines = kit::board_query(kicad, board_, R"(
n = 0
for d in board.GetDrawings():
    if d.GetLayer() == pcbnew.F_SilkS and d.GetShape() == pcbnew.SHAPE_T_POLY:
        b = d.GetBoundingBox()
        if b.GetX() >= pcbnew.FromMM(29) and b.GetRight() <= pcbnew.FromMM(39) and b.GetY() >= pcbnew.FromMM(199) and b.GetBottom() <= pcbnew.FromMM(205):
            n += d.GetPolyShape().OutlineCount()
out["outlines"] = n
)");
  ASSERT_TRUE(outlines) << outlines.error();
  EXPECT_EQ((*outlines)["outlines"], 3) << "outlines in the saved board";
}

// KiCad 10 sends every rectangle with a corner radius, 0 for a plain one: a
// footprint whose courtyard is a plain rectangle turns off the right angles.
TEST_P(LiveTools, AFootprintWithAPlainRectangleTurnsBy45Degrees) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto before = held_footprint_of(address_, board_, "D2");
  ASSERT_TRUE(before);
  const double angle = before->orientation().value_degrees();
  auto turned = live_->answer("rotate_component", {{"reference", "D2"}, {"rotation", 45.0}});
  ASSERT_FALSE(turned.is_error) << turned.text;
  auto after = held_footprint_of(address_, board_, "D2");
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->orientation().value_degrees(), 45.0, 1e-9);
  EXPECT_EQ(after->position().x_nm(), before->position().x_nm());
  auto back = live_->answer("rotate_component", {{"reference", "D2"}, {"rotation", angle}});
  EXPECT_FALSE(back.is_error) << back.text;
}

TEST_P(LiveTools, APlacedFootprintGainsA3dModel) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto inspected = live_->answer("set_placed_footprint_models", {{"reference", "R8"}, {"mode", "inspect"}});
  ASSERT_FALSE(inspected.is_error) << inspected.text;
  ASSERT_TRUE(inspected.value.contains("models_revision")) << inspected.text;
  const std::string model = "${KICAD_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_1206_3216Metric.step";
  auto appended = live_->answer("set_placed_footprint_models",
                                {{"reference", "R8"},
                                 {"mode", "append"},
                                 {"expected_models_revision", inspected.value["models_revision"]},
                                 {"model", {{"path", model}, {"offset_mm", {{"x", 0.0}, {"y", 0.0}, {"z", 0.5}}}}}});
  ASSERT_FALSE(appended.is_error) << appended.text;
  auto held = held_footprint_of(address_, board_, "R8");
  ASSERT_TRUE(held);
  int found = 0;
  for (const auto& item : held->definition().items()) {
    bt::Footprint3DModel m;
    if (item.UnpackTo(&m) && m.filename() == model) ++found;
  }
  EXPECT_EQ(found, 1);
  // The offset as KiCad keeps it: the board it saves, read by its own loader.
  auto saved = live_->answer("save_project");
  ASSERT_FALSE(saved.is_error) << saved.text;
  auto offsets = kit::board_query(kicad, board_, R"(
for fp in board.GetFootprints():
    if fp.GetReference() == "R8":
        out["z"] = [m.m_Offset.z for m in fp.Models() if m.m_Filename == ")" + model + R"("]
)");
  ASSERT_TRUE(offsets) << offsets.error();
  EXPECT_EQ((*offsets)["z"], json::array({0.5})) << offsets->dump();
}

TEST_P(LiveTools, TheSelectionIsChangedAndReadInTheEditor) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto r10 = held_footprint_of(address_, board_, "R10");
  ASSERT_TRUE(r10);
  const json where{{"editor", "pcb"},
                   {"project_name", board_.stem().string()},
                   {"project_path", board_.parent_path().string()},
                   {"document_path", board_.string()}};
  json add = where;
  add["operation"] = "add";
  add["object_kiids"] = {r10->id().value()};
  auto added = live_->answer("mutate_editor_selection", add);
  ASSERT_FALSE(added.is_error) << added.text;
  auto selected = probe::live_selection(address_, board_);
  ASSERT_TRUE(selected) << selected.error();
  std::vector<std::string> ids;
  for (const auto& any : *selected) {
    bt::FootprintInstance fp;
    if (any.UnpackTo(&fp)) ids.push_back(fp.id().value());
  }
  EXPECT_EQ(ids, std::vector<std::string>{r10->id().value()});

  auto read = live_->answer("get_editor_selection", where);
  ASSERT_FALSE(read.is_error) << read.text;
  EXPECT_NE(read.text.find(r10->id().value()), std::string::npos) << read.text;

  json clear = where;
  clear["operation"] = "clear";
  clear["object_kiids"] = json::array();
  auto cleared = live_->answer("mutate_editor_selection", clear);
  ASSERT_FALSE(cleared.is_error) << cleared.text;
  auto after = probe::live_selection(address_, board_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// The project's own library footprint of R22 gains a 6 mm line on F.Fab; the
// refresh of R22 alone brings it onto the board KiCad holds.
TEST_P(LiveTools, AFootprintIsRefreshedFromItsChangedLibrary) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  const fs::path library =
      board_.parent_path() / "libs" / "footprints.pretty" / "R_1206_3216Metric_Pad1.30x1.75mm_HandSolder.kicad_mod";
  std::string text = tolvane::test::read_text(library);
  const auto end = text.rfind(')');
  ASSERT_NE(end, std::string::npos);
  text.insert(end, "\t(fp_line (start -3 -3) (end 3 -3) (stroke (width 0.1) (type solid)) (layer \"F.Fab\")"
                   " (uuid \"7e5a1c00-0000-4000-8000-000000000001\"))\n");
  tolvane::test::write_text(library, text);

  auto plan = live_->answer("update_footprints_from_library", {{"references", {"R22"}}, {"dry_run", true}});
  ASSERT_FALSE(plan.is_error) << plan.text;
  ASSERT_TRUE(plan.value.contains("plan_revision") && plan.value["plan_revision"].is_string()) << plan.text;
  auto applied = live_->answer("update_footprints_from_library",
                               {{"references", {"R22"}},
                                {"dry_run", false},
                                {"expected_plan_revision", plan.value["plan_revision"]}});
  ASSERT_FALSE(applied.is_error) << applied.text;
  auto held = held_footprint_of(address_, board_, "R22");
  ASSERT_TRUE(held);
  int lines = 0;
  for (const auto& item : held->definition().items()) {
    bt::BoardGraphicShape s;
    if (!item.UnpackTo(&s) || s.layer() != bt::BL_F_Fab || !s.shape().has_segment()) continue;
    const auto& g = s.shape().segment();
    const double length = std::hypot(double(g.end().x_nm() - g.start().x_nm()), double(g.end().y_nm() - g.start().y_nm()));
    if (std::abs(length - 6e6) < 10) ++lines;
  }
  EXPECT_EQ(lines, 1) << "KiCad holds R22 without the library's new line";
}

// D6's value changes in the saved schematic; the update applies it to the
// board KiCad holds.
TEST_P(LiveTools, ASchematicChangeIsAppliedToTheBoard) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  const fs::path sheet = board_.parent_path() / "graphic.kicad_sch";
  std::string text = tolvane::test::read_text(sheet);
  const auto symbol = text.find("(property \"Reference\" \"D6\"");
  ASSERT_NE(symbol, std::string::npos);
  const std::string old_value = "(property \"Value\" \"LED\"";
  const auto value = text.find(old_value, symbol);
  ASSERT_NE(value, std::string::npos);
  text.replace(value, old_value.size(), "(property \"Value\" \"LED_RED\"");
  // R13's board footprint is linked as footprints:R_1206..., where the
  // schematic names Resistor_SMD:R_1206...: KiCad's own update keeps that
  // footprint and still changes the value.
  const auto resistor = text.find("(property \"Reference\" \"R13\"");
  ASSERT_NE(resistor, std::string::npos);
  const std::string old_ohms = "(property \"Value\" \"1K\"";
  const auto ohms = text.find(old_ohms, resistor);
  ASSERT_NE(ohms, std::string::npos);
  text.replace(ohms, old_ohms.size(), "(property \"Value\" \"22K\"");
  tolvane::test::write_text(sheet, text);

  const json args{{"schematic", (board_.parent_path() / "video.kicad_sch").string()}};
  auto plan = live_->answer("update_pcb_from_schematic", args);
  ASSERT_FALSE(plan.is_error) << plan.text;
  ASSERT_TRUE(plan.value.contains("plan_revision") && plan.value["plan_revision"].is_string()) << plan.text;
  json apply = args;
  apply["dry_run"] = false;
  apply["expected_plan_revision"] = plan.value["plan_revision"];
  auto applied = live_->answer("update_pcb_from_schematic", apply);
  ASSERT_FALSE(applied.is_error) << applied.text;
  auto d6 = held_footprint_of(address_, board_, "D6");
  ASSERT_TRUE(d6);
  EXPECT_EQ(d6->value_field().text().text().text(), "LED_RED");
  auto r13 = held_footprint_of(address_, board_, "R13");
  ASSERT_TRUE(r13);
  EXPECT_EQ(r13->value_field().text().text().text(), "22K");
  EXPECT_EQ(r13->definition().id().library_nickname(), "footprints") << "the board's footprint is kept";
}

// The first cell of a CSV line, and the numbers of the next two, of the line
// whose first cell is `ref` (quotes and units dropped), in any CSV under `dir`.
std::optional<std::array<double, 2>> csv_position_of(const fs::path& dir, const std::string& ref) {
  auto cells_of = [](const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    for (char c : line) {
      if (c == ',') cells.push_back(std::exchange(cell, {}));
      else if (c != '"' && c != '\r') cell += c;
    }
    cells.push_back(cell);
    return cells;
  };
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".csv") continue;
    std::istringstream in(tolvane::test::read_text(e.path()));
    for (std::string line; std::getline(in, line);) {
      auto cells = cells_of(line);
      if (cells.size() < 3 || cells[0] != ref) continue;
      try {
        return std::array<double, 2>{std::stod(cells[1]), std::stod(cells[2])};
      } catch (const std::exception&) {
        continue;  // a BOM line: references, value, ...
      }
    }
  }
  return std::nullopt;
}

// A JLCPCB package is made from the board KiCad holds: a move not yet saved
// is in its placement file.
TEST_P(LiveTools, AJlcpcbPackageHoldsTheBoardKicadHasOpen) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  live_->context().options.kicad_cli = kicad.cli.string();
  auto moved = live_->answer("move_component", {{"reference", "R23"}, {"x", 141.5}, {"y", 96.25}});
  ASSERT_FALSE(moved.is_error) << moved.text;
  tolvane::test::TempDir out("live-tools-package");
  auto package = live_->answer("export_manufacturing_package",
                               {{"schematic", (board_.parent_path() / "video.kicad_sch").string()},
                                {"output_dir", out.path().string()},
                                {"fab_house", "jlcpcb"},
                                {"include_assembly", true}});
  ASSERT_FALSE(package.is_error) << package.text;
  EXPECT_NE(package.text.find("stable_live_ipc_snapshot"), std::string::npos) << package.text;
  auto placed = csv_position_of(out.path(), "R23");
  ASSERT_TRUE(placed) << "no placement line for R23 in " << out.path();
  // The placement file's Y axis points up.
  EXPECT_NEAR(std::abs((*placed)[0]), 141.5, 1e-3);
  EXPECT_NEAR(std::abs((*placed)[1]), 96.25, 1e-3);
}

std::vector<bt::Track> held_tracks_at(const std::string& address, const fs::path& board, double x, double y) {
  std::vector<bt::Track> out;
  for (auto& t : held_items_of<bt::Track>(address, board, kiapi::common::types::KOT_PCB_TRACE))
    if (t.start().x_nm() == mm_nm(x) && t.start().y_nm() == mm_nm(y)) out.push_back(std::move(t));
  return out;
}

// A segment is replaced: the old one gone, the new one held with the net,
// layer, ends and width asked; a via's UUID, or a net the board lacks, leaves
// the board as it was.
TEST_P(LiveTools, ATraceIsReplacedAndNothingElseIs) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto routed = live_->answer("route_trace", {{"net_name", "+5V"}, {"layer", "B.Cu"}, {"x1", 12.0}, {"y1", 52.0},
                                              {"x2", 16.0}, {"y2", 52.0}, {"width", 0.25}});
  ASSERT_FALSE(routed.is_error) << routed.text;
  auto old = held_tracks_at(address_, board_, 12, 52);
  ASSERT_EQ(old.size(), 1u);
  const std::string old_id = old[0].id().value();

  auto modified = live_->answer("modify_trace", {{"uuid", old_id}, {"net_name", "GND"}, {"layer", "F.Cu"}, {"x1", 12.0},
                                                 {"y1", 54.0}, {"x2", 18.0}, {"y2", 54.0}, {"width", 0.3}});
  ASSERT_FALSE(modified.is_error) << modified.text;
  EXPECT_EQ(modified.value, json::parse(R"({"from":{"x":12.0,"y":54.0},"layer":"F.Cu","modified_uuid":")" + old_id +
                                        R"(","net":"GND","to":{"x":18.0,"y":54.0},"width":0.3})"));
  EXPECT_TRUE(held_tracks_at(address_, board_, 12, 52).empty()) << "the old segment is still held";
  for (auto& t : held_items_of<bt::Track>(address_, board_, kiapi::common::types::KOT_PCB_TRACE))
    EXPECT_NE(t.id().value(), old_id);
  auto now = held_tracks_at(address_, board_, 12, 54);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].net().name(), "GND");
  EXPECT_EQ(now[0].layer(), bt::BL_F_Cu);
  EXPECT_EQ(now[0].end().x_nm(), mm_nm(18));
  EXPECT_EQ(now[0].end().y_nm(), mm_nm(54));
  EXPECT_EQ(now[0].width().value_nm(), mm_nm(0.3));

  // A net the board lacks is refused before anything is deleted.
  auto no_net = live_->answer("modify_trace",
                              {{"uuid", now[0].id().value()}, {"net_name", "NO_SUCH_NET"}, {"layer", "F.Cu"},
                               {"x1", 12.0}, {"y1", 56.0}, {"x2", 18.0}, {"y2", 56.0}});
  EXPECT_TRUE(no_net.is_error) << no_net.text;
  EXPECT_EQ(held_tracks_at(address_, board_, 12, 54).size(), 1u) << "the segment went with a refused edit";

  // A via's UUID names no trace segment: refused, and the via stays.
  auto added = live_->answer("add_via", {{"net_name", "+5V"}, {"x", 22.0}, {"y", 52.0}});
  ASSERT_FALSE(added.is_error) << added.text;
  std::optional<bt::Via> via;
  for (auto& v : held_items_of<bt::Via>(address_, board_, kiapi::common::types::KOT_PCB_VIA))
    if (v.position().x_nm() == mm_nm(22) && v.position().y_nm() == mm_nm(52)) via = v;
  ASSERT_TRUE(via);
  auto refused = live_->answer("modify_trace", {{"uuid", via->id().value()}, {"net_name", "+5V"}, {"layer", "F.Cu"},
                                                {"x1", 22.0}, {"y1", 58.0}, {"x2", 26.0}, {"y2", 58.0}});
  ASSERT_TRUE(refused.is_error) << refused.text;
  EXPECT_EQ(refused.value["error"]["kind"], "stale_target") << refused.text;
  bool via_held = false;
  for (auto& v : held_items_of<bt::Via>(address_, board_, kiapi::common::types::KOT_PCB_VIA))
    via_held = via_held || v.id().value() == via->id().value();
  EXPECT_TRUE(via_held) << "the via went";
  EXPECT_TRUE(held_tracks_at(address_, board_, 22, 58).empty());
}

// Two tracks of the pair, each on its net, either side of the centre line.
TEST_P(LiveTools, ADifferentialPairIsLaidAsTwoTracks) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto laid = live_->answer("route_differential_pair", {{"net_pos", "+5V"}, {"net_neg", "GND"}, {"layer", "F.Cu"},
                                                        {"x1", 12.0}, {"y1", 64.0}, {"x2", 18.0}, {"y2", 64.0},
                                                        {"width", 0.2}, {"gap", 0.2}});
  ASSERT_FALSE(laid.is_error) << laid.text;
  // The centre lines lie width + gap apart: 0.2 mm either side.
  auto pos = held_tracks_at(address_, board_, 12, 64.2);
  auto neg = held_tracks_at(address_, board_, 12, 63.8);
  ASSERT_EQ(pos.size(), 1u);
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(pos[0].net().name(), "+5V");
  EXPECT_EQ(neg[0].net().name(), "GND");
  EXPECT_EQ(pos[0].width().value_nm(), mm_nm(0.2));
  EXPECT_EQ(neg[0].end().x_nm(), mm_nm(18));
}

std::size_t held_count(const std::string& address, const fs::path& board, KiCadObjectType type) {
  auto items = probe::live_items(address, board, {type});
  return items ? items->size() : 0;
}

std::optional<bt::Track> held_track(const std::string& address, const fs::path& board, const std::string& id) {
  for (auto& t : held_items_of<bt::Track>(address, board, kiapi::common::types::KOT_PCB_TRACE))
    if (t.id().value() == id) return t;
  return std::nullopt;
}

// KiCad answers a track sent on a silkscreen layer as made and keeps nothing,
// refuses one on a copper layer the board lacks, keeps a zone on the
// silkscreen that pours no copper, and reports two nets whose tracks touch as
// shorted: each is refused before anything is deleted, and what the tools
// answer is what KiCad then holds, read independently.
TEST_P(LiveTools, CopperGoesOnlyWhereKicadHoldsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  constexpr auto kTracks = kiapi::common::types::KOT_PCB_TRACE;
  // Asked to 0.1 nm: the answer is the end KiCad stored, in whole nanometres.
  auto routed = live_->answer("route_trace", {{"net_name", "+5V"}, {"layer", "B.Cu"}, {"x1", 32.0}, {"y1", 100.0},
                                              {"x2", 36.0000001}, {"y2", 100.0}, {"width", 0.25}});
  ASSERT_FALSE(routed.is_error) << routed.text;
  auto old = held_tracks_at(address_, board_, 32, 100);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].end().x_nm(), mm_nm(36));
  EXPECT_EQ(routed.value["to"], json({{"x", 36.0}, {"y", 100.0}})) << routed.text;
  const std::string old_id = old[0].id().value();
  const std::size_t tracks = held_count(address_, board_, kTracks);

  const json replacement{{"uuid", old_id}, {"net_name", "GND"}, {"x1", 32.0}, {"y1", 102.0},
                         {"x2", 36.0}, {"y2", 102.0}, {"width", 0.3}};
  for (const char* layer : {"F.SilkS", "In5.Cu"}) {
    json args = replacement;
    args["layer"] = layer;
    auto refused = live_->answer("modify_trace", args);
    EXPECT_TRUE(refused.is_error) << layer << ": " << refused.text;
    EXPECT_EQ(held_count(address_, board_, kTracks), tracks) << layer;
    auto kept = held_track(address_, board_, old_id);
    ASSERT_TRUE(kept) << "the old segment went with a refused change to " << layer;
    EXPECT_EQ(kept->SerializeAsString(), old[0].SerializeAsString());
  }
  json args = replacement;
  args["layer"] = "F.Cu";
  auto modified = live_->answer("modify_trace", args);
  ASSERT_FALSE(modified.is_error) << modified.text;
  EXPECT_EQ(held_count(address_, board_, kTracks), tracks);
  EXPECT_FALSE(held_track(address_, board_, old_id));
  auto now = held_tracks_at(address_, board_, 32, 102);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].net().name(), "GND");
  EXPECT_EQ(now[0].layer(), bt::BL_F_Cu);

  // A pair on one point, off copper, or with no gap between the nets.
  const json pair{{"net_pos", "+5V"}, {"net_neg", "GND"}, {"x1", 32.0}, {"y1", 110.0},
                  {"x2", 40.0}, {"y2", 110.0}, {"width", 0.2}, {"gap", 0.2}};
  for (const json& change : {json{{"x2", 32.0}}, json{{"layer", "F.SilkS"}}, json{{"gap", 0.0}}}) {
    json asked = pair;
    for (const auto& [k, v] : change.items()) asked[k] = v;
    auto refused = live_->answer("route_differential_pair", asked);
    EXPECT_TRUE(refused.is_error) << change.dump() << ": " << refused.text;
    EXPECT_EQ(held_count(address_, board_, kTracks), tracks) << change.dump();
  }
  const std::size_t zones = held_count(address_, board_, kiapi::common::types::KOT_PCB_ZONE);
  auto silk_zone = live_->answer("add_zone", {{"net_name", "GND"}, {"layer", "F.SilkS"},
                                              {"points", {{{"x", 32.0}, {"y", 130.0}}, {{"x", 40.0}, {"y", 130.0}},
                                                          {{"x", 40.0}, {"y", 138.0}}}}});
  EXPECT_TRUE(silk_zone.is_error) << silk_zone.text;
  EXPECT_EQ(held_count(address_, board_, kiapi::common::types::KOT_PCB_ZONE), zones);

  // The smallest gap KiCad keeps: the two nets are apart, so its DRC finds
  // them too close but not shorted; the answer is the pair KiCad holds.
  json tight = pair;
  tight["y1"] = tight["y2"] = 120.0;
  tight["gap"] = 0.000001;
  auto laid = live_->answer("route_differential_pair", tight);
  ASSERT_FALSE(laid.is_error) << laid.text;
  EXPECT_EQ(laid.value["gap"], 0.000001) << laid.text;
  // Each centre line 0.1000005 mm off y = 120, kept in whole nanometres
  // (halves away from zero): 1 nm of copper gap.
  auto pos = held_tracks_at(address_, board_, 32, 120.100001);
  auto neg = held_tracks_at(address_, board_, 32, 119.9);
  ASSERT_EQ(pos.size(), 1u);
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(pos[0].start().y_nm() - neg[0].start().y_nm() - pos[0].width().value_nm(), 1);
  EXPECT_EQ(pos[0].net().name(), "+5V");
  EXPECT_EQ(neg[0].net().name(), "GND");

  // A via asked to 0.4 nm stands where KiCad stored it.
  auto via = live_->answer("add_via", {{"net_name", "GND"}, {"x", 44.0000004}, {"y", 104.0}});
  ASSERT_FALSE(via.is_error) << via.text;
  EXPECT_EQ(via.value["x"], 44.0) << via.text;

  auto saved = live_->answer("save_project");
  ASSERT_FALSE(saved.is_error) << saved.text;
  auto report = kit::drc_report(kicad, board_);
  ASSERT_TRUE(report) << report.error();
  int shorts = 0, close = 0;
  for (const auto& v : (*report)["violations"]) {
    bool ours = false;
    for (const auto& item : v["items"])
      ours = ours || (item["pos"]["x"].get<double>() < 50 && item["pos"]["y"].get<double>() > 119 &&
                      item["pos"]["y"].get<double>() < 121);
    if (!ours) continue;
    if (v["type"] == "shorting_items") ++shorts;
    if (v["type"] == "clearance") ++close;
  }
  EXPECT_EQ(shorts, 0) << report->dump();
  EXPECT_GE(close, 1) << "KiCad's DRC does not find the pair's two nets closer than their clearance";
}

// The demo names its F.Cu "top_copper": a copper layer given by that name is
// F.Cu, and one the board lacks (an inner layer past its two, or a name no
// board has) is refused naming the board's copper layers as KiCad names
// them, with nothing created; the layer list gives both names.
TEST_P(LiveTools, ACopperLayerIsTakenByTheNameKicadGivesIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  constexpr auto kTracks = kiapi::common::types::KOT_PCB_TRACE;
  auto layers = live_->answer("get_layer_list", json::object());
  ASSERT_FALSE(layers.is_error) << layers.text;
  bool front_named = false;
  for (const json& row : layers.value["layers"])
    front_named = front_named || (row["name"] == "F.Cu" && row["display_name"] == "top_copper");
  EXPECT_TRUE(front_named) << layers.text;

  auto routed = live_->answer("route_trace", {{"net_name", "+5V"}, {"layer", "top_copper"}, {"x1", 12.0},
                                              {"y1", 150.0}, {"x2", 16.0}, {"y2", 150.0}, {"width", 0.25}});
  ASSERT_FALSE(routed.is_error) << routed.text;
  EXPECT_EQ(routed.value["layer"], "F.Cu") << routed.text;
  auto held = held_tracks_at(address_, board_, 12, 150);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].layer(), bt::BL_F_Cu);

  const std::size_t tracks = held_count(address_, board_, kTracks);
  for (const char* layer : {"In3.Cu", "In0.Cu", "In31.Cu", "Top"}) {
    auto refused = live_->answer("route_trace", {{"net_name", "+5V"}, {"layer", layer}, {"x1", 12.0}, {"y1", 152.0},
                                                 {"x2", 16.0}, {"y2", 152.0}});
    ASSERT_TRUE(refused.is_error) << layer << ": " << refused.text;
    EXPECT_EQ(refused.value["error"]["reason"],
              "'" + std::string(layer) +
                  "' is not a copper layer of this board; its copper layers are F.Cu (\"top_copper\"), In1.Cu, "
                  "In2.Cu, B.Cu")
        << refused.text;
    EXPECT_EQ(held_count(address_, board_, kTracks), tracks) << layer;
  }
}

// One rule for every tool that makes copper: copper that would touch another
// net's (here a GND track) is refused before anything is sent, naming what it
// would touch, and KiCad holds nothing new; a pair of one net is no pair.
TEST_P(LiveTools, NoToolLaysCopperOnAnotherNetsCopper) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  constexpr auto kTracks = kiapi::common::types::KOT_PCB_TRACE;
  constexpr auto kVias = kiapi::common::types::KOT_PCB_VIA;
  auto ground = live_->answer("route_trace", {{"net_name", "GND"}, {"layer", "F.Cu"}, {"x1", 2.0}, {"y1", 140.0},
                                              {"x2", 10.0}, {"y2", 140.0}, {"width", 0.25}});
  ASSERT_FALSE(ground.is_error) << ground.text;
  auto own = live_->answer("route_trace", {{"net_name", "+5V"}, {"layer", "F.Cu"}, {"x1", 2.0}, {"y1", 144.0},
                                           {"x2", 10.0}, {"y2", 144.0}, {"width", 0.25}});
  ASSERT_FALSE(own.is_error) << own.text;
  auto mine = held_tracks_at(address_, board_, 2, 144);
  ASSERT_EQ(mine.size(), 1u);
  const std::size_t tracks = held_count(address_, board_, kTracks);
  const std::size_t vias = held_count(address_, board_, kVias);

  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"add_via", {{"net_name", "+5V"}, {"x", 6.0}, {"y", 140.2}}},
      {"route_copper", {{"vias", {{{"net", "+5V"}, {"x", 4.0}, {"y", 140.0}}}}}},
      {"modify_trace", {{"uuid", mine[0].id().value()}, {"net_name", "+5V"}, {"layer", "F.Cu"}, {"x1", 6.0},
                        {"y1", 138.0}, {"x2", 6.0}, {"y2", 143.0}}},
      {"route_differential_pair", {{"net_pos", "+5V"}, {"net_neg", "+3.3V"}, {"layer", "F.Cu"}, {"x1", 5.0},
                                   {"y1", 137.0}, {"x2", 5.0}, {"y2", 142.0}}},
  };
  for (const Case& c : cases) {
    auto refused = live_->answer(c.tool, c.args);
    ASSERT_TRUE(refused.is_error) << c.tool << ": " << refused.text;
    EXPECT_EQ(refused.value["error"]["kind"], "plan_blocked") << c.tool << ": " << refused.text;
    EXPECT_THAT(refused.text, ::testing::HasSubstr("a track (GND)")) << c.tool;
    EXPECT_EQ(held_count(address_, board_, kTracks), tracks) << c.tool;
    EXPECT_EQ(held_count(address_, board_, kVias), vias) << c.tool;
  }
  auto kept = held_track(address_, board_, mine[0].id().value());
  ASSERT_TRUE(kept) << "modify_trace's refusal took the old segment";
  EXPECT_EQ(kept->SerializeAsString(), mine[0].SerializeAsString());

  auto one_net = live_->answer("route_differential_pair", {{"net_pos", "+5V"}, {"net_neg", "+5V"}, {"x1", 2.0},
                                                           {"y1", 150.0}, {"x2", 10.0}, {"y2", 150.0}});
  ASSERT_TRUE(one_net.is_error) << one_net.text;
  EXPECT_EQ(one_net.value["error"]["field"], "net_neg") << one_net.text;
  EXPECT_EQ(held_count(address_, board_, kTracks), tracks);
}

// Tracks and a via in one undo step, the ids answered those KiCad holds; copper
// that would touch a track of another net is refused whole.
TEST_P(LiveTools, CopperIsRoutedWholeOrRefusedWhole) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto routed = live_->answer("route_copper", {{"routes", {{{"net", "+5V"}, {"layer", "F.Cu"}, {"width", 0.3},
                                                            {"points", {{12.0, 80.0}, {16.0, 80.0}, {16.0, 84.0}}}}}},
                                               {"vias", {{{"net", "+5V"}, {"x", 16.0}, {"y", 84.0}}}}});
  ASSERT_FALSE(routed.is_error) << routed.text;
  EXPECT_EQ(routed.value["tracks_created"], 2) << routed.text;
  EXPECT_EQ(routed.value["vias_created"], 1) << routed.text;
  auto first = held_tracks_at(address_, board_, 12, 80);
  auto second = held_tracks_at(address_, board_, 16, 80);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].end().y_nm(), mm_nm(84));
  EXPECT_EQ(routed.value["track_ids"], json({first[0].id().value(), second[0].id().value()})) << routed.text;
  std::optional<bt::Via> via;
  for (auto& v : held_items_of<bt::Via>(address_, board_, kiapi::common::types::KOT_PCB_VIA))
    if (v.position().x_nm() == mm_nm(16) && v.position().y_nm() == mm_nm(84)) via = v;
  ASSERT_TRUE(via);
  EXPECT_EQ(routed.value["via_ids"], json({via->id().value()})) << routed.text;

  // A GND line across the +5V track: nothing of the request is made.
  auto refused = live_->answer("route_copper", {{"routes", {{{"net", "+5V"}, {"layer", "F.Cu"},
                                                             {"points", {{12.0, 88.0}, {16.0, 88.0}}}},
                                                            {{"net", "GND"}, {"layer", "F.Cu"},
                                                             {"points", {{14.0, 78.0}, {14.0, 82.0}}}}}}});
  ASSERT_TRUE(refused.is_error) << refused.text;
  EXPECT_EQ(refused.value["error"]["kind"], "plan_blocked") << refused.text;
  EXPECT_TRUE(held_tracks_at(address_, board_, 12, 88).empty()) << "part of a refused request was made";
  EXPECT_TRUE(held_tracks_at(address_, board_, 14, 78).empty());
}

// The value is set, and the answer is the footprint as KiCad then holds it.
TEST_P(LiveTools, AValueIsSetAndAnsweredAsKicadHoldsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto placed = live_->answer("add_mounting_hole", {{"x", 12.0}, {"y", 72.0}, {"reference", "H93"}});
  ASSERT_FALSE(placed.is_error) << placed.text;
  auto held = held_footprint_of(address_, board_, "H93");
  ASSERT_TRUE(held);
  const std::string library = held->definition().id().library_nickname() + ":" + held->definition().id().entry_name();

  auto edited = live_->answer("edit_component", {{"reference", "H93"}, {"value", "Hole 3.2"}});
  ASSERT_FALSE(edited.is_error) << edited.text;
  EXPECT_EQ(edited.value, (json{{"reference", "H93"}, {"value", "Hole 3.2"}, {"footprint", library}}));
  held = held_footprint_of(address_, board_, "H93");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->value_field().text().text().text(), "Hole 3.2");

  // Without a value it only reports, as KiCad holds it.
  auto shown = live_->answer("edit_component", {{"reference", "H93"}});
  ASSERT_FALSE(shown.is_error) << shown.text;
  EXPECT_EQ(shown.value, edited.value);
  auto missing = live_->answer("edit_component", {{"reference", "H94"}, {"value", "x"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Footprint 'H94' not found");
  ASSERT_FALSE(live_->answer("delete_component", {{"reference", "H93"}}).is_error);
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveTools, TOLVANE_KICAD_VERSIONS);

}  // namespace
