// Copper never touches another net's copper, on a saved board as on a live
// one: a copy of a demo's routing that would land on a pad of another net
// is refused naming the pad, the board left byte for byte; a copy clear of
// other nets is written, and KiCad's loader holds it on the net the answer
// gave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

class SavedCopperContacts : public kicad_tools::FixtureCopies {};

TEST_P(SavedCopperContacts, ACopyLandingOnAnotherNetsPadIsRefused) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir_.path()));
  // C1's pad 2 and a track of another net, as KiCad reads them.
  auto read = kit::board_query(kicad, board, R"(
c1 = [f for f in board.GetFootprints() if f.GetReference() == 'C1'][0]
pad = [p for p in c1.Pads() if p.GetNumber() == '2'][0]
out['pad'] = [pcbnew.ToMM(pad.GetPosition().x), pcbnew.ToMM(pad.GetPosition().y), pad.GetNetname()]
t = [t for t in board.GetTracks() if t.GetClass() == 'PCB_TRACK' and t.GetNetname() not in ('GND', '')][0]
out['track'] = [pcbnew.ToMM(t.GetStart().x), pcbnew.ToMM(t.GetStart().y), t.GetNetname()]
)");
  ASSERT_TRUE(read) << read.error();
  const double px = (*read)["pad"][0], py = (*read)["pad"][1];
  const double sx = (*read)["track"][0], sy = (*read)["track"][1];
  const std::string net = (*read)["track"][2];
  ASSERT_EQ((*read)["pad"][2], "GND");

  ToolRig rig(kicad, {"verification"});
  // A box round the track's start alone; the copy's start lands on the pad.
  constexpr double half = 0.0005;
  auto copy_to = [&](double x, double y) {
    return json{{"board", board.string()}, {"src_x1", sx - half}, {"src_y1", sy - half}, {"src_x2", sx + half},
                {"src_y2", sy + half},     {"dest_x", x - half},  {"dest_y", y - half}};
  };
  const std::string before = tolvane::test::read_text(board);
  tolvane::core::CallToolResult refused = rig.call("copy_routing_pattern", copy_to(px, py));
  ASSERT_TRUE(refused.is_error);
  const std::string* text = refused.first_text();
  ASSERT_NE(text, nullptr);
  EXPECT_THAT(*text, HasSubstr("\"plan_blocked\"")) << *text;
  EXPECT_THAT(*text, HasSubstr("touches pad C1.2 (GND)")) << *text;
  EXPECT_EQ(tolvane::test::read_text(board), before);

  // Clear of the board, the copy is made and KiCad holds it on its net.
  json copied = rig.ok("copy_routing_pattern", copy_to(20, 20));
  EXPECT_GE(copied.value("copied", 0), 1) << copied.dump();
  EXPECT_EQ(kit::load_problem(kicad, board), std::nullopt);
  auto held = kit::board_query(kicad, board, R"(
out['nets'] = [t.GetNetname() for t in board.GetTracks()
               if abs(pcbnew.ToMM(t.GetStart().x) - 20) < 1e-6 and abs(pcbnew.ToMM(t.GetStart().y) - 20) < 1e-6]
)");
  ASSERT_TRUE(held) << held.error();
  ASSERT_FALSE((*held)["nets"].empty()) << held->dump();
  for (const json& n : (*held)["nets"]) EXPECT_EQ(n, net) << held->dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, SavedCopperContacts, TOLVANE_KICAD_VERSIONS);

}  // namespace
