// The copper-contact rule: what new copper of one net touches of another's,
// tracks, vias and pads as the live board gives them and as a saved board
// holds them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane_core/board/copper_contact.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

using ::testing::ElementsAre;

ipc::BoardPad round_pad(const std::string& ref, const std::string& number, double x, double y, double diameter,
                        const std::string& net, std::vector<std::string> layers = {"F.Cu"}) {
  ipc::IpcPad pad;
  pad.number = number;
  pad.x = x;
  pad.y = y;
  pad.net = net;
  pad.layers = std::move(layers);
  pad.size = ipc::Point{diameter, diameter};
  return {ref, pad};
}

ipc::LiveTrack live_track(const std::string& net, const std::string& layer, double x1, double y1, double x2, double y2,
                          double width) {
  return {"", net, layer, width, {x1, y1}, {x2, y2}};
}

TEST(CopperContacts, TouchingIsTheTestAndEveryPadIsItsRectangle) {
  // A round pad of diameter 1 at (10, 10) is the square 9.5..10.5: its corner
  // is about 0.0707 from the segment, within half of 0.2.
  const auto pad = round_pad("R1", "1", 10, 10, 1, "GND");
  EXPECT_THAT(board::find_copper_contacts({{10.55, 10.55, 12, 12}}, 0.2, "F.Cu", "VCC", {pad}, {}, {}),
              ElementsAre("pad R1.1 (GND) at (10, 10)"));
  EXPECT_TRUE(board::find_copper_contacts({{10.55, 10.55, 12, 12}}, 0.2, "F.Cu", "GND", {pad}, {}, {}).empty())
      << "copper of the same net never counts";
  EXPECT_TRUE(board::find_copper_contacts({{10.55, 10.55, 12, 12}}, 0.2, "B.Cu", "VCC", {pad}, {}, {}).empty())
      << "a pad without the layer is ignored";

  // Exactly at the threshold is contact; any gap beyond it is not.
  const auto track = live_track("B", "F.Cu", 0, 0, 10, 0, 0.5);
  EXPECT_EQ(board::find_copper_contacts({{0, 0.5, 10, 0.5}}, 0.5, "F.Cu", "A", {}, {track}, {}).size(), 1u);
  EXPECT_TRUE(board::find_copper_contacts({{0, 0.5000001, 10, 0.5000001}}, 0.5, "F.Cu", "A", {}, {track}, {}).empty());
  EXPECT_TRUE(board::find_copper_contacts({{5, -5, 5, 5}}, 0.2, "F.Cu", "B", {}, {track}, {}).empty())
      << "a same-net track crossing it";
  EXPECT_TRUE(board::find_copper_contacts({{5, -5, 5, 5}}, 0.2, "B.Cu", "A", {}, {track}, {}).empty())
      << "a track on another layer";

  // A via of another net touches on any layer.
  const ipc::LiveVia via{"v", "GND", {5, 0.3}, 0.6};
  EXPECT_THAT(board::find_copper_contacts({{0, 0, 10, 0}}, 0.1, "In2.Cu", "SIG", {}, {}, {via}),
              ElementsAre("a via (GND) at (5, 0.3)"));

  // Two pads of another net on one segment: two findings, in pad order; an
  // empty net reads "no net".
  const auto p2 = round_pad("U1", "7", 14, 14, 1, "");
  const auto p1 = round_pad("U1", "3", 11, 11, 1, "GND");
  EXPECT_THAT(board::find_copper_contacts({{10, 10, 15, 15}}, 0.2, "F.Cu", "VCC", {p2, p1}, {}, {}),
              ElementsAre("pad U1.7 (no net) at (14, 14)", "pad U1.3 (GND) at (11, 11)"));
}

TEST(CopperContacts, ThroughHolePadWithOneCopperEntryUsesItsSizeAndOffsetOnEveryLayer) {
  ipc::BoardPad pad = round_pad("J1", "1", 0, 0, 0.2, "GND", {"F.Cu", "B.Cu"});
  pad.pad.copper_layers.push_back({"F.Cu", std::nullopt, ipc::Point{2, 2}, ipc::Point{3, 0}, std::nullopt, std::nullopt});
  // The copper is the square 2..4 on x: a B.Cu segment at x = 4.05 with width 0.2 touches it.
  EXPECT_EQ(board::find_copper_contacts({{4.05, -1, 4.05, 1}}, 0.2, "B.Cu", "SIG", {pad}, {}, {}).size(), 1u);
  EXPECT_TRUE(board::find_copper_contacts({{-1.5, -1, -1.5, 1}}, 0.2, "B.Cu", "SIG", {pad}, {}, {}).empty())
      << "the pad's own size does not count where the entry gives one";
  // Turned by 90°, the offset (3, 0) moves the copper to (0, -3).
  pad.pad.rotation_deg = 90;
  EXPECT_EQ(board::find_copper_contacts({{-1, -3, 1, -3}}, 0.2, "B.Cu", "SIG", {pad}, {}, {}).size(), 1u);
}

TEST(CopperContacts, NumbersAreRoundedToFourDecimals) {
  EXPECT_EQ(board::finding_number(12.34567), "12.3457");
  EXPECT_EQ(board::finding_number(3.00001), "3");
  EXPECT_EQ(board::finding_number(-0.2541), "-0.2541");
  EXPECT_EQ(board::finding_number(-0.00001), "0");
  EXPECT_EQ(board::finding_number(10.5), "10.5");
  const ipc::LiveVia via{"v", "GND", {12.34567, 3.00001}, 1};
  EXPECT_THAT(board::find_copper_contacts({{12, 3, 13, 3}}, 0.2, "F.Cu", "VCC", {}, {}, {via}),
              ElementsAre("a via (GND) at (12.3457, 3)"));
}

TEST(CopperContacts, TwoPlannedRoutesThatMeetRefuseEachOther) {
  std::vector<board::PlannedRoute> routes = {{"A", "F.Cu", 0.2, {{0, 0}, {10, 0}}}, {"B", "F.Cu", 0.2, {{5, -5}, {5, 5}}}};
  EXPECT_THAT(board::plan_contacts(routes, {}, {}).routes,
              ElementsAre(ElementsAre("a track (B) from (5, -5) to (5, 5)"),
                          ElementsAre("a track (A) from (0, 0) to (10, 0)")));
  // A planned via is an obstacle of its pad size, and itself held to the
  // rule on every layer.
  std::vector<board::PlannedRoute> one = {{"A", "F.Cu", 0.2, {{0, 0}, {10, 0}}}};
  const board::PlanContacts met = board::plan_contacts(one, {{"GND", 10, 0.4, 0.4, 0.6}}, {});
  EXPECT_THAT(met.routes, ElementsAre(ElementsAre("a via (GND) at (10, 0.4)")));
  EXPECT_THAT(met.vias, ElementsAre(ElementsAre("a track (A) on F.Cu from (0, 0) to (10, 0)")));
  EXPECT_TRUE(board::plan_contacts(one, {{"GND", 10, 0.41, 0.4, 0.6}}, {}).empty());
}

TEST(CopperContacts, SegmentDistance) {
  EXPECT_EQ(board::segment_distance({0, 0, 2, 2}, {0, 2, 2, 0}), 0);
  EXPECT_EQ(board::segment_distance({0, 0, 2, 0}, {1, 0, 3, 0}), 0) << "collinear overlap";
  EXPECT_DOUBLE_EQ(board::segment_distance({0, 0, 1, 0}, {3, 0, 3, 0}), 2) << "a zero-length segment";
}

// A through via touches another net's pad on any of its layers, a track on
// any layer and a via; its own net's copper never.
TEST(CopperContacts, AThroughViaTouchesEveryLayer) {
  board::CopperObstacles copper;
  copper.pads.push_back(round_pad("C1", "2", 10, 10, 2, "GND", {"B.Cu"}));
  copper.tracks.push_back(live_track("VCC", "In1.Cu", 0, 20, 10, 20, 0.2));
  copper.vias.push_back({"v", "SIG", {30, 30}, 0.8, 0.4});
  EXPECT_THAT(board::find_via_contacts(10.5, 10.5, 0.8, "VPP", copper), ElementsAre("pad C1.2 (GND) at (10, 10)"));
  EXPECT_TRUE(board::find_via_contacts(10.5, 10.5, 0.8, "GND", copper).empty());
  EXPECT_TRUE(board::find_via_contacts(11.5, 11.5, 0.8, "VPP", copper).empty());
  EXPECT_THAT(board::find_via_contacts(5, 20.4, 0.6, "VPP", copper),
              ElementsAre("a track (VCC) on In1.Cu from (0, 20) to (10, 20)"));
  EXPECT_THAT(board::find_via_contacts(30.7, 30, 0.6, "VPP", copper), ElementsAre("a via (SIG) at (30, 30)"));
  EXPECT_TRUE(board::find_via_contacts(30.71, 30, 0.6, "VPP", copper).empty());
}

// A saved board's copper as KiCad places it: a turned footprint's pads at
// their board positions and angles, "*.Cu" spread over the board's copper
// layers, nets by name in a numbered board, tracks, arcs as chords and vias.
TEST(CopperContacts, ASavedBoardsCopperIsReadAsPlaced) {
  const std::string text = R"((kicad_pcb (version 20241229)
  (layers (0 "F.Cu" signal) (4 "In1.Cu" signal) (2 "B.Cu" signal) (5 "F.SilkS" user))
  (net 0 "") (net 1 "GND") (net 2 "VCC")
  (footprint "L:C" (layer "F.Cu") (at 100 50 90)
    (property "Reference" "C1")
    (pad "1" thru_hole circle (at 0 0 90) (size 2 2) (drill 1) (layers "*.Cu" "*.Mask") (net 2 "VCC"))
    (pad "2" smd rect (at 5 0 90) (size 1 3) (layers "F.Cu" "F.Mask") (net 1 "GND"))
    (pad "" np_thru_hole circle (at 8 0) (size 1 1) (drill 1) (layers "F&B.Mask")))
  (segment (start 0 0) (end 10 0) (width 0.25) (layer "B.Cu") (net 1) (uuid "a"))
  (arc (start 0 10) (mid 5 15) (end 10 10) (width 0.2) (layer "F.Cu") (net 2) (uuid "b"))
  (via (at 20 20) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 1) (uuid "c"))
))";
  auto tree = sexp::parse_board_text(text);
  ASSERT_TRUE(tree) << tree.error().describe();
  const board::CopperObstacles copper = board::saved_board_copper(tree->root());
  ASSERT_EQ(copper.pads.size(), 2u) << "a pad without copper is no obstacle";
  const ipc::IpcPad& tht = copper.pads[0].pad;
  EXPECT_EQ(copper.pads[0].reference, "C1");
  EXPECT_EQ(tht.net, "VCC");
  EXPECT_THAT(tht.layers, ElementsAre("F.Cu", "In1.Cu", "B.Cu"));
  const ipc::IpcPad& smd = copper.pads[1].pad;
  // (5, 0) in a footprint turned 90° is 5 mm up the board (y down).
  EXPECT_NEAR(smd.x, 100, 1e-9);
  EXPECT_NEAR(smd.y, 45, 1e-9);
  EXPECT_EQ(smd.rotation_deg, 90);
  EXPECT_THAT(smd.layers, ElementsAre("F.Cu"));
  // Turned 90°, the 1 x 3 pad spans x 98.5..101.5: a VCC track at x = 101.55,
  // 0.2 wide, touches it.
  EXPECT_EQ(board::find_copper_contacts({{101.55, 40, 101.55, 50}}, 0.2, "F.Cu", "VCC", copper.pads, {}, {}).size(),
            1u);
  EXPECT_TRUE(board::find_copper_contacts({{101.65, 40, 101.65, 50}}, 0.2, "F.Cu", "VCC", copper.pads, {}, {})
                  .empty());
  ASSERT_EQ(copper.tracks.size(), 3u);
  EXPECT_EQ(copper.tracks[0].net, "GND");
  EXPECT_EQ(copper.tracks[1].net, "VCC");
  EXPECT_EQ(copper.tracks[2].end.x, 10);
  ASSERT_EQ(copper.vias.size(), 1u);
  EXPECT_EQ(copper.vias[0].net, "GND");
  EXPECT_EQ(copper.vias[0].diameter, 0.6);
}

}  // namespace
}  // namespace tolvane::core::test
