// The live-board tools against the PCB editor of each KiCad (9 and 10) on a
// copy of KiCad's `video` demo: one editor per version for the suite, and
// what KiCad holds after each call read with plain requests (or the saved
// file read by KiCad's loader), never through the code under test. Two more
// KiCads show the boards a tool must still find or refuse truly: KiCad's
// project manager alone, and a second instance beside the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kiapi/board/types.pb.h"
#include "live_tool_calls.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace fs = std::filesystem;
using tolvane::core::json;

namespace {

using live_kicad_test::LiveServer;

std::optional<probe::LiveFootprint> held_footprint(const std::string& address, const fs::path& board,
                                                   const std::string& ref) {
  auto all = probe::live_footprints(address, board);
  if (!all) return std::nullopt;
  for (const auto& f : *all)
    if (f.ref == ref) return f;
  return std::nullopt;
}

// Each KiCad's PCB editor on a copy of the `video` demo, shared by the
// suite's cases of that version.
class LiveBoard : public ::testing::TestWithParam<kit::Version> {
 protected:
  // Binds `editor_` and `board_` to the suite's editor of this version, and
  // a server that reaches it, whose calls name that board unless they say.
  bool bind(const kit::Kicad& kicad) {
    auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
    why_ = e.why;
    if (e.editor == nullptr) return false;
    editor_ = e.editor.get();
    board_ = e.board;
    live_.emplace(editor_->address());
    live_->set_defaults({{"board", board_.string()}});
    return true;
  }

  kit::LiveEditor* editor_ = nullptr;
  fs::path board_;
  std::string why_;
  std::optional<LiveServer> live_;
};

// KiCad gives a read inside an open commit the board from before it: the
// alignment reads back after its commit, and no commit is left open to
// swallow the moves and tracks after it.
TEST_P(LiveBoard, AlignmentMoveRotationAndTrackEachReachTheBoard) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  const std::string a = editor_->address();

  auto aligned = live_->answer("align_components", {{"references", {"C1", "C2"}}, {"axis", "x"}, {"value", 150.0}});
  ASSERT_FALSE(aligned.is_error) << aligned.text;
  for (const char* ref : {"C1", "C2"}) {
    auto held = held_footprint(a, board_, ref);
    ASSERT_TRUE(held) << ref;
    EXPECT_EQ(held->x_nm, 150'000'000) << ref;
  }

  auto moved = live_->answer("move_component", {{"reference", "R1"}, {"x", 120.5}, {"y", 80.25}});
  ASSERT_FALSE(moved.is_error) << moved.text;
  auto r1 = held_footprint(a, board_, "R1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->x_nm, 120'500'000);
  EXPECT_EQ(r1->y_nm, 80'250'000);

  // KiCad holds -450 as -90; the answer says what KiCad holds.
  auto turned = live_->answer("rotate_component", {{"reference", "R1"}, {"rotation", -450.0}});
  ASSERT_FALSE(turned.is_error) << turned.text;
  EXPECT_EQ(turned.value["rotation"], -90.0) << turned.text;
  EXPECT_NEAR(held_footprint(a, board_, "R1")->angle_deg, -90.0, 1e-9);

  // Far outside the board's copper, so nothing else is touched.
  auto routed = live_->answer("route_trace", {{"net_name", "+5V"},
                                               {"layer", "B.Cu"},
                                               {"x1", 10.0},
                                               {"y1", 10.0},
                                               {"x2", 14.0},
                                               {"y2", 10.0},
                                               {"width", 0.3}});
  ASSERT_FALSE(routed.is_error) << routed.text;
  auto tracks = probe::live_items(a, board_, {kiapi::common::types::KOT_PCB_TRACE});
  ASSERT_TRUE(tracks) << tracks.error();
  int found = 0;
  for (const auto& any : *tracks) {
    kiapi::board::types::Track t;
    if (any.UnpackTo(&t) && t.start().x_nm() == 10'000'000 && t.end().x_nm() == 14'000'000 &&
        t.start().y_nm() == 10'000'000 && t.net().name() == "+5V")
      ++found;
  }
  EXPECT_EQ(found, 1);

  // A track over a pad of another net is refused, the pad named by its
  // footprint, and nothing is made: the check reads KiCad's pads alone.
  auto footprints = probe::live_items(a, board_, {kiapi::common::types::KOT_PCB_FOOTPRINT});
  ASSERT_TRUE(footprints) << footprints.error();
  std::optional<kiapi::board::types::Pad> pad;
  for (const auto& any : *footprints) {
    kiapi::board::types::FootprintInstance fp;
    if (!any.UnpackTo(&fp) || fp.reference_field().text().text().text() != "R1") continue;
    for (const auto& item : fp.definition().items())
      if (kiapi::board::types::Pad p; !pad && item.UnpackTo(&p)) pad = p;
  }
  ASSERT_TRUE(pad) << "R1 has no pad";
  const std::string other = pad->net().name() == "+5V" ? "GND" : "+5V";
  const double px = pad->position().x_nm() / 1e6, py = pad->position().y_nm() / 1e6;
  const auto tracks_before = probe::live_items(a, board_, {kiapi::common::types::KOT_PCB_TRACE});
  ASSERT_TRUE(tracks_before) << tracks_before.error();
  auto blocked = live_->answer("route_trace", {{"net_name", other}, {"layer", "F.Cu"}, {"x1", px - 1}, {"y1", py},
                                               {"x2", px + 1}, {"y2", py}, {"width", 0.2}});
  EXPECT_TRUE(blocked.is_error) << blocked.text;
  EXPECT_NE(blocked.text.find("pad R1." + pad->number()), std::string::npos) << blocked.text;
  const auto tracks_after = probe::live_items(a, board_, {kiapi::common::types::KOT_PCB_TRACE});
  ASSERT_TRUE(tracks_after) << tracks_after.error();
  EXPECT_EQ(tracks_after->size(), tracks_before->size()) << "a refused track was made";

  // The board KiCad saves holds the move: read by KiCad's own loader.
  auto saved = live_->answer("save_project");
  ASSERT_FALSE(saved.is_error) << saved.text;
  auto loaded = kit::board_footprints(kicad, board_);
  ASSERT_TRUE(loaded) << loaded.error();
  bool seen = false;
  for (const auto& f : *loaded) {
    if (f.ref != "R1") continue;
    seen = true;
    EXPECT_NEAR(f.x_mm, 120.5, 1e-6);
    EXPECT_NEAR(f.angle_deg, -90.0, 1e-6);
  }
  EXPECT_TRUE(seen);
}

TEST_P(LiveBoard, ANetTheBoardLacksMakesNoCopper) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto tracks_before = probe::live_items(editor_->address(), board_, {kiapi::common::types::KOT_PCB_TRACE});
  ASSERT_TRUE(tracks_before);

  auto no_net = live_->answer("route_trace", {{"net_name", "NO_SUCH_NET"},
                                               {"layer", "B.Cu"},
                                               {"x1", 20.0},
                                               {"y1", 20.0},
                                               {"x2", 24.0},
                                               {"y2", 20.0}});
  EXPECT_TRUE(no_net.is_error);
  EXPECT_NE(no_net.text.find("Net 'NO_SUCH_NET' is not on the board"), std::string::npos) << no_net.text;
  EXPECT_EQ(no_net.text.find("must be running"), std::string::npos) << no_net.text;
  auto tracks_after = probe::live_items(editor_->address(), board_, {kiapi::common::types::KOT_PCB_TRACE});
  ASSERT_TRUE(tracks_after);
  EXPECT_EQ(tracks_after->size(), tracks_before->size()) << "no copper was made";
}

// A net's traces are the tracks KiCad holds on that net exactly: "/DQ1" is
// part of the names "/DQ10" to "/DQ19", and its answer holds none of theirs.
TEST_P(LiveBoard, QueryTracesListsExactlyTheNetsTracksKicadHolds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  for (const std::string net : {"/DQ1", "/DQ10", "GND"}) {
    auto answer = live_->answer("query_traces", {{"net_name", net}});
    ASSERT_FALSE(answer.is_error) << answer.text;
    auto tracks = probe::live_items(editor_->address(), board_, {kiapi::common::types::KOT_PCB_TRACE});
    ASSERT_TRUE(tracks) << tracks.error();
    std::vector<std::string> held, listed;
    for (const auto& any : *tracks) {
      kiapi::board::types::Track t;
      if (any.UnpackTo(&t) && t.net().name() == net) held.push_back(t.id().value());
    }
    for (const auto& row : answer.value["traces"]) {
      EXPECT_EQ(row["net"], net);
      listed.push_back(row["uuid"]);
    }
    std::sort(held.begin(), held.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_FALSE(held.empty()) << net;
    EXPECT_EQ(listed, held) << net;
  }
}

// Each of these first asks whether the board is ready; KiCad 9 refuses a
// readiness read of dimensions alone, which failed them all. A zone drawn
// in free space below the board (nothing to fill there) is held by KiCad,
// the refill and the DRC that saves the board first both answer.
TEST_P(LiveBoard, AZoneTheRefillAndTheDrcOfTheSavedBoardAnswer) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  live_->context().options.kicad_cli = kicad.cli.string();
  const std::string a = editor_->address();
  auto zones_held = [&] {
    auto zones = probe::live_items(a, board_, {kiapi::common::types::KOT_PCB_ZONE});
    EXPECT_TRUE(zones) << zones.error();
    std::vector<kiapi::board::types::Zone> out;
    if (!zones) return out;
    for (const auto& any : *zones) {
      kiapi::board::types::Zone z;
      if (any.UnpackTo(&z)) out.push_back(z);
    }
    return out;
  };
  const std::size_t before = zones_held().size();

  auto zone = live_->answer("add_zone", {{"net_name", "GND"},
                                         {"layer", "F.Cu"},
                                         {"points", {{{"x", 2.0}, {"y", 230.0}}, {{"x", 8.0}, {"y", 230.0}},
                                                     {{"x", 8.0}, {"y", 236.0}}, {{"x", 2.0}, {"y", 236.0}}}}});
  ASSERT_FALSE(zone.is_error) << zone.text;
  EXPECT_EQ(zone.text.find("outcome unknown"), std::string::npos) << zone.text;
  ASSERT_TRUE(zone.value["zone_id"].is_string()) << zone.text;
  auto after = zones_held();
  ASSERT_EQ(after.size(), before + 1);
  int made = 0;
  for (const auto& z : after)
    if (z.id().value() == zone.value["zone_id"].get<std::string>()) {
      ++made;
      EXPECT_EQ(z.copper_settings().net().name(), "GND");
    }
  EXPECT_EQ(made, 1) << "KiCad holds the zone by the id the answer gives";

  auto refilled = live_->answer("refill_zones", json::object());
  EXPECT_FALSE(refilled.is_error) << refilled.text;

  auto drc = live_->answer("run_drc", {{"sync_live_board", true}});
  ASSERT_FALSE(drc.is_error) << drc.text;
  EXPECT_EQ(drc.value["live_board_synced"], true) << drc.text.substr(0, 600);
  auto saved = kit::board_query(kicad, board_, "out['zones'] = len(board.Zones())\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["zones"], static_cast<int>(before + 1)) << "the DRC checked the board KiCad saved";

  auto deleted = live_->answer("delete_zones", {{"uuids", {zone.value["zone_id"]}}});
  ASSERT_FALSE(deleted.is_error) << deleted.text;
  EXPECT_EQ(deleted.value["deleted"], 1) << deleted.text;
  EXPECT_EQ(zones_held().size(), before);
}

// KiCad 9 leaves every stackup layer's `enabled` unset and sends each
// dielectric empty: the answer takes those values from the saved board (its
// copper layers are the ones KiCad sent), never 0 mm, 0 layers or disabled.
TEST_P(LiveBoard, TheStackupKicadLeavesOutComesFromTheSavedBoard) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto truth = kit::board_query(kicad, board_,
                                "ds = board.GetDesignSettings()\n"
                                "out['copper'] = board.GetCopperLayerCount()\n"
                                "out['thickness'] = pcbnew.ToMM(ds.GetBoardThickness())\n");
  ASSERT_TRUE(truth) << truth.error();
  auto stackup = live_->answer("get_board_stackup", json::object());
  ASSERT_FALSE(stackup.is_error) << stackup.text;
  const json& got = stackup.value;
  EXPECT_EQ(got["copper_layer_count"], (*truth)["copper"]) << stackup.text;
  ASSERT_TRUE(got["board_thickness_mm"].is_number()) << stackup.text;
  EXPECT_NEAR(got["board_thickness_mm"].get<double>(), (*truth)["thickness"].get<double>(), 0.001);
  if (kicad.version == kit::Version::kicad9) { EXPECT_EQ(got["sources"]["stackup"], "ipc+file"); }
  for (const auto& layer : got["layers"]) {
    EXPECT_EQ(layer["enabled"], true) << layer.dump();
    if (layer["type"] != "dielectric") continue;
    ASSERT_TRUE(layer["sublayers"].is_array() && !layer["sublayers"].empty()) << layer.dump();
    for (const auto& sub : layer["sublayers"]) {
      EXPECT_GT(sub["epsilon_r"].get<double>(), 0) << layer.dump();
      EXPECT_FALSE(sub["material"].get<std::string>().empty()) << layer.dump();
    }
  }
}

// KiCad sends a through-hole pad's whole copper mask (In1.Cu to In30.Cu on a
// 4-layer board): the pads list the board's own copper layers only.
TEST_P(LiveBoard, ThroughHolePadsListTheBoardsCopperOnly) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  auto truth = kit::board_query(kicad, board_,
                                "out['copper'] = sorted(pcbnew.BOARD.GetStandardLayerName(l) for l in "
                                "board.GetEnabledLayers().CuStack())\n"
                                "for f in board.GetFootprints():\n"
                                "    if any(p.GetAttribute() == pcbnew.PAD_ATTRIB_PTH for p in f.Pads()):\n"
                                "        out['ref'] = f.GetReference()\n"
                                "        break\n");
  ASSERT_TRUE(truth) << truth.error();
  ASSERT_TRUE((*truth).contains("ref")) << truth->dump();
  auto pads = live_->answer("get_component_pads", {{"reference", (*truth)["ref"]}});
  ASSERT_FALSE(pads.is_error) << pads.text;
  int through = 0;
  for (const auto& pad : pads.value["pads"]) {
    if (pad["pad_type"] != "thru_hole") continue;
    ++through;
    std::vector<std::string> copper = pad["layers"];
    std::sort(copper.begin(), copper.end());
    EXPECT_EQ(json(copper), (*truth)["copper"]) << pad.dump();
  }
  EXPECT_GT(through, 0) << pads.text;
}
// KiCad 10 flips a footprint to the other side; KiCad 9 has no FlipItems, and
// the refusal names the KiCad found and the way that works.
TEST_P(LiveBoard, FlipComponentFlipsOnKicad10AndSaysWhyNotOnKicad9) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ASSERT_TRUE(bind(kicad)) << why_;
  ASSERT_EQ(held_footprint(editor_->address(), board_, "R4")->layer, static_cast<int>(kiapi::board::types::BL_F_Cu));
  auto flip = live_->answer("flip_component", {{"reference", "R4"}, {"layer", "B.Cu"}});
  auto held = held_footprint(editor_->address(), board_, "R4");
  ASSERT_TRUE(held);
  if (kicad.version == kit::Version::kicad9) {
    EXPECT_TRUE(flip.is_error);
    EXPECT_NE(flip.text.find("KiCad 9.0.8"), std::string::npos) << flip.text;
    EXPECT_NE(flip.text.find("close the board in KiCad"), std::string::npos) << flip.text;
    EXPECT_EQ(held->layer, static_cast<int>(kiapi::board::types::BL_F_Cu));
    return;
  }
  ASSERT_FALSE(flip.is_error) << flip.text;
  EXPECT_EQ(held->layer, static_cast<int>(kiapi::board::types::BL_B_Cu));
  auto back = live_->answer("flip_component", {{"reference", "R4"}, {"layer", "F.Cu"}});
  ASSERT_FALSE(back.is_error) << back.text;
  EXPECT_EQ(held_footprint(editor_->address(), board_, "R4")->layer, static_cast<int>(kiapi::board::types::BL_F_Cu));
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveBoard, TOLVANE_KICAD_VERSIONS);

// With only KiCad's project manager running, no editor holds the board: the
// tools answer so, not with KiCad's raw refusal of the request.
class LiveBoardWithoutEditor : public ::testing::TestWithParam<kit::Version> {};

TEST_P(LiveBoardWithoutEditor, TheProjectManagerAloneHoldsNoBoard) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir("live-board-manager");
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  kit::LiveEditor::Options manager;
  manager.program = kit::LiveEditor::Options::Program::project_manager;
  auto started = kit::LiveEditor::start(kicad, project / "pic_programmer.kicad_pro", &probe::api_has_settled,
                                        kit::LiveEditor::start_limit, manager);
  ASSERT_TRUE(started) << started.error();
  LiveServer live((*started)->address());
  const std::string board = kit::board_file(project)->string();
  for (const char* tool : {"get_component_list", "find_component", "query_traces"}) {
    json args{{"board", board}};
    if (std::string_view(tool) == "find_component") args["reference"] = "R1";
    auto answer = live.answer(tool, args);
    EXPECT_NE(answer.text.find("The board is not open in a KiCad PCB editor"), std::string::npos)
        << tool << ": " << answer.text;
  }
}

// With no address configured, a board open in a second KiCad (on
// api-<pid>.sock) is found there.
INSTANTIATE_TEST_SUITE_P(Versions, LiveBoardWithoutEditor, TOLVANE_KICAD_VERSIONS);

// The outline replaced as one undo step, on an editor of its own (the suite's
// board keeps its edge for the cases that plot it): KiCad then holds exactly
// the four lines of the rectangle on Edge.Cuts.
class LiveBoardOutline : public ::testing::TestWithParam<kit::Version> {};

TEST_P(LiveBoardOutline, TheBoardSizeReplacesTheOutlineKicadHolds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir("live-board-outline");
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));
  auto editor = kit::LiveEditor::start(kicad, board, &probe::board_is_open);
  ASSERT_TRUE(editor) << editor.error();
  const std::string a = (*editor)->address();
  auto edge_lines = [&] {
    std::vector<kiapi::board::types::BoardGraphicShape> out;
    auto shapes = probe::live_items(a, board, {kiapi::common::types::KOT_PCB_SHAPE});
    if (!shapes) return out;
    for (const auto& any : *shapes) {
      kiapi::board::types::BoardGraphicShape g;
      if (any.UnpackTo(&g) && g.layer() == kiapi::board::types::BL_Edge_Cuts) out.push_back(std::move(g));
    }
    return out;
  };
  const std::size_t before = edge_lines().size();
  ASSERT_GT(before, 0u) << "the demo has an outline";
  LiveServer live(a);
  auto sized = live.answer("set_board_size", {{"board", board.string()}, {"width", 80.0}, {"height", 60.0},
                                              {"origin_x", 10.0}, {"origin_y", 20.0}});
  ASSERT_FALSE(sized.is_error) << sized.text;
  EXPECT_EQ(sized.value["replaced_segments"], before) << sized.text;
  EXPECT_EQ(sized.value["source"], "ipc") << sized.text;
  auto now = edge_lines();
  ASSERT_EQ(now.size(), 4u);
  std::int64_t min_x = INT64_MAX, max_x = INT64_MIN, min_y = INT64_MAX, max_y = INT64_MIN;
  for (const auto& g : now) {
    ASSERT_TRUE(g.shape().has_segment());
    for (const auto& p : {g.shape().segment().start(), g.shape().segment().end()}) {
      min_x = std::min(min_x, p.x_nm());
      max_x = std::max(max_x, p.x_nm());
      min_y = std::min(min_y, p.y_nm());
      max_y = std::max(max_y, p.y_nm());
    }
  }
  EXPECT_EQ(min_x, 10'000'000);
  EXPECT_EQ(max_x, 90'000'000);
  EXPECT_EQ(min_y, 20'000'000);
  EXPECT_EQ(max_y, 80'000'000);
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveBoardOutline, TOLVANE_KICAD_VERSIONS);

class LiveBoardSecond : public ::testing::TestWithParam<kit::Version> {};

TEST_P(LiveBoardSecond, ABoardInASecondInstanceIsFound) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir("live-board-second");
  const fs::path first = *kit::board_file(kit::copy_demo(kicad, "video", dir.path()));
  const fs::path other = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));
  auto one = kit::LiveEditor::start(kicad, first, &probe::board_is_open);
  ASSERT_TRUE(one) << one.error();
  kit::LiveEditor::Options beside;
  beside.beside = one->get();
  auto two = kit::LiveEditor::start(kicad, other, &probe::board_is_open, kit::LiveEditor::start_limit, beside);
  ASSERT_TRUE(two) << two.error();

  // Told to use the first KiCad, which does not hold the board, a saved-board
  // edit meets the second KiCad's editor lock: refused, saying so, and the
  // file is as it was. (Before any call sees the board live in the second.)
  const fs::path lock = other.parent_path() / ("~" + other.filename().string() + ".lck");
  ASSERT_TRUE(fs::exists(lock)) << "KiCad keeps an editor lock beside the board it holds";
  const std::string before = tolvane::test::read_text(other);
  LiveServer pinned((*one)->address());
  auto moved = pinned.answer("move_component", {{"board", other.string()}, {"reference", "R1"}, {"x", 20.0},
                                                 {"y", 20.0}});
  EXPECT_TRUE(moved.is_error) << moved.text;
  EXPECT_NE(moved.text.find("was refused: another KiCad holds"), std::string::npos) << moved.text;
  EXPECT_EQ(moved.text.find("may or may not"), std::string::npos) << moved.text;
  EXPECT_EQ(tolvane::test::read_text(other), before);

  tolvane::test::ScopedEnv tmpdir("TMPDIR", (*one)->tmpdir().c_str());
  tolvane::test::ScopedEnv socket("KICAD_API_SOCKET", nullptr);
  tolvane::ipc::enable_socket_auto_detection();
  LiveServer found("");
  auto answer = found.answer("find_component", {{"board", other.string()}, {"reference", "R1"}});
  ASSERT_FALSE(answer.is_error) << answer.text;
  auto held = held_footprint((*two)->address(), other, "R1");
  ASSERT_TRUE(held);
  EXPECT_NEAR(answer.value["x"].get<double>(), held->x_nm / 1e6, 1e-9);
  // A tool that binds the board by its own road (the stackup read) finds it there too.
  auto stackup = found.answer("get_board_stackup", {{"board", other.string()}});
  ASSERT_FALSE(stackup.is_error) << stackup.text;
  EXPECT_EQ(stackup.value["copper_layer_count"], 2) << stackup.text;
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveBoardSecond, TOLVANE_KICAD_VERSIONS);

}  // namespace
