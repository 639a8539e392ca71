// The three placement planners: the BGA fan-out plan and its live apply
// against the KiCad stand-in, the first placement and the force-directed
// refinement of saved boards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/placement/bga_fanout.hpp"
#include "../../../src/tools/placement/force_directed.hpp"
#include "../../support/board_support.hpp"
#include "../../support/placement_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/layers.hpp"

namespace tolvane::core::placement_test {
namespace {

namespace fs = std::filesystem;
namespace bt = kiapi::board::types;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using test::BoardFolder;
using test::first_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared base of the planner tests: a test builds a TestBoard, saves it through board(), and calls
// a tool by name on that path through tools_, so the planner works from a real file on disk. No
// KiCad answers unless a test replaces the address set in SetUp, as FanoutApply does.
class Planners : public ::testing::Test {
 protected:
  // The address is a dead one on purpose: with nothing to connect to, a plan can only come from
  // the saved file, which is why the first placement test sees "saved_file" as its source.
  void SetUp() override { tools_.context().options.ipc_address = folder_.dead_address(); }
  fs::path board(TestBoard b, const std::string& name = "main.kicad_pcb") { return folder_.board(name, b.text()); }

  BoardFolder folder_;
  // Declaration order matters from here down. tmp_ must exist before tmpdir_ takes its path, and
  // the environment overrides must be in place before tools_ is built; destruction runs in
  // reverse, so tools_ goes away while they still hold.
  tolvane::test::TempDir tmp_{"tvq-tmp"};
  tolvane::test::ScopedEnv tmpdir_{tolvane::test::kTempDirVariable, tmp_.path().c_str()};
  tolvane::test::ScopedEnv socket_{"KICAD_API_SOCKET", nullptr};
  tolvane::test::ScopedEnv token_{"KICAD_API_TOKEN", nullptr};
  ::tolvane::test::ToolCall tools_{{"placement"}};
};

// ---- pitch detection ----

TEST(FanoutPitch, RegularDepopulatedAndRefusedGrids) {
  using placement::axis_pitch;
  using placement::grid_pitch;
  // A pitch is the distance between coordinates, so a single one gives no answer rather than zero.
  EXPECT_EQ(axis_pitch({1.0}), std::nullopt);
  EXPECT_EQ(axis_pitch({1.0, 1.01, 1.0}), std::nullopt);  // one distinct value
  // The gaps are 0.8, 1.6 and 0.8. The middle one is exactly two pitches, as a missing column
  // leaves, so the axis still counts as regular with pitch 0.8.
  auto two_pitch_gap = axis_pitch({0, 0.8, 2.4, 3.2});
  ASSERT_TRUE(two_pitch_gap);
  EXPECT_NEAR(*two_pitch_gap, 0.8, 1e-12);
  EXPECT_EQ(axis_pitch({0, 0.8, 2.0}), std::nullopt);  // a gap of 1.5 pitches
  // Each axis gets its own pitch, and two close ones are averaged: (0.8 + 0.84) / 2 = 0.82. The
  // next check has 0.8 against 0.9, a difference of 0.1 instead of 0.04, which is too far apart
  // for one grid.
  auto agreeing = grid_pitch({0, 0.8, 1.6}, {0, 0.84, 1.68});
  ASSERT_TRUE(agreeing);
  EXPECT_NEAR(*agreeing, 0.82, 1e-12);
  EXPECT_EQ(grid_pitch({0, 0.8, 1.6}, {0, 0.9, 1.8}), std::nullopt);
  // The x axis alone would give 0.8, but the y axis has one distinct value and so no pitch; both
  // axes must have one.
  EXPECT_EQ(grid_pitch({0, 0.8, 1.6, 2.4}, {5, 5, 5, 5}), std::nullopt);  // a 1 x N row
  // Staggered: every other row offset by half a pitch.
  EXPECT_EQ(grid_pitch({0, 0.8, 1.6, 0.4, 1.2, 2.0}, {0, 0, 0, 0.8, 0.8, 0.8}), std::nullopt);
}

// A BGA of `rows` x `cols` pads `pitch` apart, pad A1 at board (x0, y0),
// named by row letter and column number; every pad on a net of its own.
TestFootprint bga(std::string ref, int rows, int cols, double pitch, double x0, double y0, std::string layer = "F.Cu") {
  // The footprint position is the position of pad A1, because pad offsets start at zero and grow
  // with column and row. Pad B2 of a 0.8 mm grid at (9.2, 9.2) therefore lies at (10.0, 10.0).
  TestFootprint fp{std::move(ref), "BGA", x0, y0};
  fp.courtyard.reset();
  fp.layer = std::move(layer);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Row letters come from adding the row index to 'A', so names stay letters for up to 26
      // rows. The loops run row by row, giving A1, A2 and so on before B1.
      std::string name = std::string(1, static_cast<char>('A' + r)) + std::to_string(c + 1);
      fp.pads.push_back({name, c * pitch, r * pitch, "N_" + name, false, 0.3, 0.3});
    }
  }
  return fp;
}

// In a 4 x 4 grid the edge holds 12 of the 16 pads, leaving B2, B3, C2 and C3 to fan out. B2 is at
// (10.0, 10.0) and its via at (9.689, 9.689): 0.311 mm back on each axis, about 0.44 mm along the
// diagonal. The stub runs from the pad centre to that same via point.
TEST_F(Planners, FanoutPlansOneViaAndStubPerInnerPad) {
  TestBoard b;
  b.add(bga("U1", 4, 4, 0.8, 9.2, 9.2));
  fs::path p = board(b);
  json dog = tools_.ok("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}});
  EXPECT_EQ(dog["pitch_detected_mm"], 0.8);
  EXPECT_EQ(dog["track_width_mm"], 0.15);
  EXPECT_EQ(dog["pads_total"], 16);
  EXPECT_EQ(dog["pads_outer_ring"], 12);
  ASSERT_EQ(dog["vias"].size(), 4u);
  EXPECT_EQ(dog["vias"][0], json({{"pad", "B2"}, {"x", 9.689}, {"y", 9.689}, {"net", "N_B2"}}));
  EXPECT_EQ(dog["stubs"][0], json({{"pad", "B2"},
                                   {"from", {{"x", 10.0}, {"y", 10.0}}},
                                   {"to", {{"x", 9.689}, {"y", 9.689}}},
                                   {"net", "N_B2"}}));
  // A plan without the apply argument leaves the key out altogether instead of reporting false.
  EXPECT_FALSE(dog.contains("applied"));
  json in = tools_.ok("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}, {"strategy", "inline"}});
  EXPECT_EQ(in["vias"][0], json({{"pad", "B2"}, {"x", 9.2}, {"y", 10.0}, {"net", "N_B2"}}));
}

TEST_F(Planners, FanoutRingsWidthsAndPadOrder) {
  TestBoard b;
  // The sizes pick the ring cases: 2 x 6 has no inner pad, 3 x 3 has just B2, and 3 x 12 has B2 to
  // B11, enough columns to reach two-digit pad names.
  b.add(bga("U1", 2, 6, 0.8, 10, 10)).add(bga("U2", 3, 3, 0.65, 30, 30)).add(bga("U3", 3, 12, 1.0, 50, 50));
  TestFootprint row = bga("U4", 1, 5, 0.8, 70, 70);
  b.add(row);
  fs::path p = board(b);
  json two = tools_.ok("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}});
  // With two rows each pad is on the edge. That is a valid plan with an empty array, not an error.
  EXPECT_EQ(two["vias"], json::array());
  EXPECT_EQ(two["pads_outer_ring"], two["pads_total"]);
  json three = tools_.ok("plan_bga_fanout", {{"board", p.string()}, {"reference", "U2"}});
  EXPECT_EQ(three["vias"].size(), 1u);
  // The track narrows with the pitch: 0.1 mm here at 0.65 mm, against 0.15 mm at 0.8 mm in the
  // test above.
  EXPECT_EQ(three["track_width_mm"], 0.1);
  json wide = tools_.ok("plan_bga_fanout", {{"board", p.string()}, {"reference", "U3"}});
  std::vector<std::string> order;
  for (const json& v : wide["vias"]) order.push_back(v["pad"]);
  // Vias are ordered by pad name as text, so B10 and B11 come before B2. Code that pairs vias with
  // pads should use the name, not the column order.
  EXPECT_EQ(order, (std::vector<std::string>{"B10", "B11", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9"}));
  // A single row has no pitch across it, so the plan is refused. This error is plain text, hence
  // call() and first_text(), while the unknown reference below gives a JSON refusal with a message
  // field.
  CallToolResult flat = tools_.call("plan_bga_fanout", {{"board", p.string()}, {"reference", "U4"}});
  EXPECT_TRUE(flat.is_error);
  EXPECT_EQ(first_text(flat), "U4's pads do not form a regular grid; fanout planning needs a BGA-style pad array");
  json none = tools_.refused("plan_bga_fanout", {{"board", p.string()}, {"reference", "U9"}});
  EXPECT_EQ(none["message"], "No footprint 'U9' with pads on the board");
}

// ---- fan-out apply ----

bt::FootprintInstance live_bga(const std::string& ref, int rows, int cols, double pitch, double x0, double y0,
                               const std::string& layer) {
  // Live counterpart of bga(), with the same pad names, nets and sizes so that the two can be
  // matched. Here each pad carries its absolute board position in nanometres, whereas bga() stores
  // offsets from the footprint.
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.set_layer(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name(layer)));
  fp.mutable_position()->set_x_nm(ipc::mm_to_nm(x0));
  fp.mutable_position()->set_y_nm(ipc::mm_to_nm(y0));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      bt::Pad pad;
      std::string name = std::string(1, static_cast<char>('A' + r)) + std::to_string(c + 1);
      pad.set_number(name);
      pad.mutable_position()->set_x_nm(ipc::mm_to_nm(x0 + c * pitch));
      pad.mutable_position()->set_y_nm(ipc::mm_to_nm(y0 + r * pitch));
      pad.mutable_net()->set_name("N_" + name);
      auto* stack = pad.mutable_pad_stack();
      stack->add_layers(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name(layer)));
      auto* copper = stack->add_copper_layers();
      copper->set_layer(static_cast<bt::BoardLayer>(ipc::parse_board_layer_name(layer)));
      // 300000 nm is the 0.3 mm pad size that bga() writes to the saved board.
      copper->mutable_size()->set_x_nm(300000);
      copper->mutable_size()->set_y_nm(300000);
      *fp.mutable_definition()->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
    }
  }
  return fp;
}

class FanoutApply : public Planners {
 protected:
  // The board saved and open in KiCad with the BGA where `live_x` says.
  fs::path open(const std::string& layer, double live_x = 9.2) {
    // The saved copy is fixed at x = 9.2 and only the live one follows live_x, so any other value
    // makes file and KiCad disagree about where U1 is.
    TestBoard b;
    b.add(bga("U1", 3, 3, 0.8, 9.2, 9.2, layer));
    fs::path p = board(b);
    doc_ = kicad_.add_board(p.string());
    kicad_.add_item(doc_, live_bga("U1", 3, 3, 0.8, live_x, 9.2, layer));
    // Registers the nine nets the pads refer to, N_A1 to N_C3, with codes 1 to 9 in row order.
    // Changing the names in bga() or live_bga() means changing them here too.
    kicad_.with_state([](StandInState& st) {
      int code = 1;
      for (char r : {'A', 'B', 'C'}) {
        for (int c = 1; c <= 3; ++c) {
          bt::Net net;
          net.mutable_code()->set_value(code++);
          net.set_name(std::string("N_") + r + std::to_string(c));
          st.documents.at(0).nets.push_back(net);
        }
      }
      return 0;
    });
    tools_.context().options.ipc_address = kicad_.address();
    return p;
  }
  // Decodes the items of the first document whose type matches. One that fails to parse is dropped
  // silently, so it shows up only as a smaller count.
  template <typename T>
  std::vector<T> items(std::string_view type) {
    return kicad_.with_state([&](StandInState& st) {
      std::vector<T> out;
      for (const auto& item : st.documents.at(0).items)
        if (T t; ipc::any_type_is(item, type) && t.ParseFromString(item.value())) out.push_back(t);
      return out;
    });
  }
  // Messages of the commits that went through, in a copy; an empty list shows that no edit was
  // committed.
  std::vector<std::string> commits() {
    return kicad_.with_state([](StandInState& st) { return st.committed_messages; });
  }
  KiCadStandIn kicad_;
  ipc::DocumentSpecifier doc_;
};

// A 3 x 3 grid has one inner pad, B2, so applying creates one via and one track: two items under a
// single commit. The footprint sits on B.Cu, and the track must follow it there rather than
// default to the front.
TEST_F(FanoutApply, OneUndoStepOnTheFootprintsOwnSide) {
  fs::path p = open("B.Cu");
  json done = tools_.ok("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}, {"apply", true}});
  EXPECT_EQ(done["applied"], true);
  EXPECT_EQ(done["items_created"], 2);
  EXPECT_EQ(commits(), (std::vector<std::string>{"BGA fanout"}));
  auto tracks = items<bt::Track>(ipc::message_names::track);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(ipc::board_layer_name(tracks[0].layer()), std::optional<std::string>("B.Cu"));
  EXPECT_EQ(tracks[0].net().name(), "N_B2");
  EXPECT_EQ(items<bt::Via>(ipc::message_names::via).size(), 1u);
}

// The live footprint is 0.5 mm to the right of the saved one (9.7 against 9.2), so vias planned
// from the file would miss its pads. Apply must notice this before creating anything, which the
// empty commit and track lists confirm.
TEST_F(FanoutApply, AFootprintMovedInKiCadIsAStaleTarget) {
  fs::path p = open("F.Cu", 9.7);
  json e = tools_.refused("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}, {"apply", true}});
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("Nothing was created"));
  EXPECT_TRUE(commits().empty());
  EXPECT_TRUE(items<bt::Track>(ipc::message_names::track).empty());
}

TEST_F(FanoutApply, NoBoardInKiCadLeavesThePlanUnapplied) {
  TestBoard b;
  b.add(bga("U1", 3, 3, 0.8, 9.2, 9.2));
  fs::path p = board(b);
  CallToolResult down = tools_.call("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}, {"apply", true}});
  EXPECT_TRUE(down.is_error);
  EXPECT_THAT(first_text(down), StartsWith("fanout not applied: "));
  EXPECT_THAT(first_text(down),
              HasSubstr(". The plan is unchanged; apply requires the board open in a running KiCad."));
  Fault f;
  f.status = kiapi::common::AS_UNHANDLED;
  f.error_message = "no handler";
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments", f, -1);
  tools_.context().options.ipc_address = kicad_.address();
  CallToolResult unhandled =
      tools_.call("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}, {"apply", true}});
  EXPECT_THAT(first_text(unhandled), StartsWith("fanout not applied: "));
  EXPECT_THAT(first_text(unhandled), HasSubstr("no handler"));
}

// The reply to the last step is unreadable, so the caller cannot tell whether the commit took
// effect. That needs an error kind of its own: calling it "not applied" could lead to a retry that
// creates the items twice.
TEST_F(FanoutApply, AnUnansweredEndCommitIsAnUnknownOutcome) {
  fs::path p = open("F.Cu");
  Fault unreadable;
  unreadable.garbage_envelope = true;
  kicad_.add_fault("kiapi.common.commands.EndCommit", unreadable, 1);
  json e = tools_.refused("plan_bga_fanout", {{"board", p.string()}, {"reference", "U1"}, {"apply", true}});
  EXPECT_EQ(e["error"]["kind"], "ipc_outcome_unknown");
}

// ---- first placement ----

TEST_F(Planners, FirstPlacementClustersByNetsAndIsAlwaysBlocked) {
  // R1 and R2 share GND and form one cluster. R3 shares SIG only with J1, and J1 is held, so it
  // takes no part in clustering and R3 stays alone.
  TestBoard b;
  TestFootprint r1{"R1", "10k", 50, 50};
  r1.pads = {{"1", 0, 0, "GND"}};
  TestFootprint r2{"R2", "10k", 60, 60};
  r2.pads = {{"1", 0, 0, "GND"}};
  TestFootprint r3{"R3", "10k", 70, 70};
  r3.pads = {{"1", 0, 0, "SIG"}};
  TestFootprint held{"J1", "Conn", 3.5, 3.5};
  held.pads = {{"1", 0, 0, "SIG"}};
  b.add(r1).add(r2).add(r3).add(held).rect_outline(0, 0, 100, 80);
  fs::path p = board(b);
  json plan = tools_.ok("auto_place_from_schematic", {{"board", p.string()}, {"locked", {"J1"}}, {"margin_mm", 0}});
  EXPECT_EQ(plan["clusters"], json::parse(R"([["R1","R2"],["R3"]])"));
  EXPECT_EQ(plan["held"], json::parse(R"([{"reason":"listed in locked","reference":"J1"}])"));
  // A blocked plan is still returned in full on a dry run. Asking for the real run below turns the
  // same state into a refusal, and the file must match its original text after both calls.
  EXPECT_EQ(plan["plan_status"], "blocked");
  EXPECT_EQ(plan["source"], "saved_file");
  // margin 0: cells of 1 mm, the first on the top-left corner, snapped to 1.27 mm.
  EXPECT_EQ(plan["planned_moves"][0]["reference"], "R1");
  EXPECT_EQ(plan["planned_moves"][0]["to"], json({{"x", 0.0}, {"y", 0.0}}));
  json e = tools_.refused("auto_place_from_schematic", {{"board", p.string()}, {"dry_run", false}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(test::read_text(p), b.text());
}

TEST_F(Planners, FirstPlacementHoldsLockedFootprintsAndOverflowsShelves) {
  TestBoard b;
  TestFootprint wide{"U1", "MCU", 50, 50};
  // The courtyard is 20 mm wide on a board only 10 mm wide, so no shelf can hold it.
  wide.courtyard = std::array<double, 4>{-10, -0.5, 10, 0.5};
  TestFootprint fixed{"J1", "Conn", 90, 10};
  fixed.locked = true;
  b.add(wide).add(fixed).rect_outline(0, 0, 10, 80);
  json plan = tools_.ok("auto_place_from_schematic", {{"board", board(b).string()}, {"locked", {"J1", "Q7"}}});
  // J1 is both locked on the board and named in the argument; it is listed once, and the board's
  // lock gives the reason. Q7 is not on the board and is passed over without an error or an entry.
  EXPECT_EQ(plan["held"], json::parse(R"([{"reason":"locked in kicad","reference":"J1"}])"));
  // 22 mm of cell on an 8 mm shelf: a new shelf, 2 + 2 mm down, overflowing to the right.
  EXPECT_EQ(plan["planned_moves"], json::parse(R"([{"from":{"x":50.0,"y":50.0},"reference":"U1",
                                                     "to":{"x":12.7,"y":5.08}}])"));
}

TEST_F(Planners, FirstPlacementKeepsTheGridTargetWhenEveryRingCollides) {
  TestBoard b;
  TestFootprint r1{"R1", "10k", 50, 50};
  TestFootprint plate{"H1", "Plate", 40, 40};
  // The plate covers 2400 x 2400 mm around (40, 40), far beyond the outline, so each spot tried
  // near the target collides. Locking H1 keeps it there. The search then falls back to the
  // original grid target, the same (0, 0) as in the cluster test, instead of failing or leaving R1
  // out.
  plate.courtyard = std::array<double, 4>{-1200, -1200, 1200, 1200};
  b.add(r1).add(plate).rect_outline(0, 0, 100, 80);
  json plan =
      tools_.ok("auto_place_from_schematic", {{"board", board(b).string()}, {"locked", {"H1"}}, {"margin_mm", 0}});
  EXPECT_EQ(plan["planned_moves"][0]["to"], json({{"x", 0.0}, {"y", 0.0}}));
}

// Both planners lay a board out only inside an outline they can prove: none
// gets the planner's own text, an L-shaped one the unproven-outline refusal;
// the file stays as it was either way.
TEST_F(Planners, APlannerRefusesABoardWhoseOutlineItCannotLayOut) {
  // Each tool is paired with its exact wording for a missing outline, so a changed message has to
  // be changed here as well.
  const std::vector<std::pair<std::string, std::string>> planners = {
      {"auto_place_from_schematic", "auto placement needs a board outline; add Edge.Cuts first (set_board_size)"},
      {"refine_placement_force_directed", "force-directed refinement needs a board outline (Edge.Cuts)"}};
  for (const auto& [tool, missing] : planners) {
    SCOPED_TRACE(tool);
    TestFootprint r1{"R1", "10k", 50, 50};
    TestBoard bare;
    bare.add(r1);
    fs::path p = board(bare);
    CallToolResult none = tools_.call(tool, {{"board", p.string()}});
    EXPECT_TRUE(none.is_error);
    EXPECT_EQ(first_text(none), missing);
    // Checked before the second board is saved, since both use the default file name.
    EXPECT_EQ(test::read_text(p), bare.text());

    TestBoard notched;
    notched.add(r1).l_outline();
    fs::path q = board(notched);
    json e = tools_.refused(tool, {{"board", q.string()}});
    EXPECT_EQ(e["error"]["kind"], "plan_blocked");
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith(tool + " refuses to plan against an unproven outline: "));
    EXPECT_EQ(test::read_text(q), notched.text());
  }
}

// ---- refinement ----

TestBoard refinement_board() {
  // U1 is tied to R1 by gnd and to R2 by D_P, so there are two springs of different nets pulling
  // on it. The function builds the same board on each call, which lets a test compare the file
  // with a fresh copy.
  TestBoard b;
  TestFootprint u1{"U1", "MCU", 30, 30};
  u1.pads = {{"1", 0, 0, "gnd"}, {"2", 0.5, 0, "D_P"}};
  TestFootprint r1{"R1", "10k", 70, 60};
  r1.pads = {{"1", 0, 0, "gnd"}};
  TestFootprint r2{"R2", "10k", 72, 20};
  r2.pads = {{"1", 0, 0, "D_P"}};
  b.add(u1).add(r1).add(r2).rect_outline(0, 0, 100, 80);
  return b;
}

TEST(Refinement, NetWeightsByUpperCasedName) {
  // Lower-case names count like upper-case ones. A higher weight pulls harder: 5 for usb_p, 3 for
  // ground and supply, 1 for an ordinary signal. Unconnected and NC nets get 0 and so pull nothing
  // together.
  EXPECT_EQ(placement::net_spring_weight("gnd"), 3);
  EXPECT_EQ(placement::net_spring_weight("usb_p"), 5);
  EXPECT_EQ(placement::net_spring_weight("unconnected-(U1-Pad3)"), 0);
  EXPECT_EQ(placement::net_spring_weight("NC"), 0);
  EXPECT_EQ(placement::net_spring_weight("+3V3"), 3);
  EXPECT_EQ(placement::net_spring_weight("SIG"), 1);
}

TEST_F(Planners, RefinementIterationCountsAndBlockingReasons) {
  fs::path p = board(refinement_board());
  // Zero is a real request, not a missing value: no step runs, and the plan reports that it did
  // not converge.
  json zero = tools_.ok("refine_placement_force_directed", {{"board", p.string()}, {"iterations", 0}});
  EXPECT_EQ(zero["iterations_run"], 0);
  EXPECT_EQ(zero["converged"], false);
  EXPECT_EQ(zero["blocking_reasons"][0], "max_displacement_mm is required before this deprecated planner can apply");
  EXPECT_THAT(zero["blocking_reasons"].dump(), HasSubstr("the plan did not converge within 0 iterations"));
  // The request for 20000 is cut to at most 10000. The check is an upper bound because a run may
  // converge and stop earlier.
  json capped = tools_.ok("refine_placement_force_directed", {{"board", p.string()}, {"iterations", 20000}});
  EXPECT_LE(capped["iterations_run"].get<int>(), 10000);
  // Calls the reader and the planner body directly to see the parsed request: a negative count
  // becomes 300, unlike zero, which is kept.
  auto request = placement::read_refine_placement_force_directed({{"board", p.string()}, {"iterations", -5}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->iterations, 300);
  auto body = placement::refine_placement_force_directed(*request, live_board_context(tools_.context()));
  ASSERT_TRUE(body);
  json negative = json::parse(first_text(*body));
  EXPECT_LE(negative["iterations_run"].get<int>(), 300);
  // An empty list of references means that nothing may move, not that everything may. Without
  // moves the score cannot improve, which is itself a blocking reason.
  json nothing = tools_.ok("refine_placement_force_directed",
                           {{"board", p.string()}, {"references", json::array()}, {"max_displacement_mm", 5}});
  EXPECT_EQ(nothing["planned_moves"], json::array());
  EXPECT_THAT(nothing["blocking_reasons"].dump(), HasSubstr("the plan does not improve the score"));
  json blocked = tools_.refused("refine_placement_force_directed", {{"board", p.string()}, {"dry_run", false}});
  EXPECT_EQ(blocked["error"]["kind"], "plan_blocked");
  EXPECT_EQ(test::read_text(p), refinement_board().text());
}

TEST(Refinement, BlockingReasonTexts) {
  // R1 moves exactly the 5 mm limit and is accepted; R2 exceeds it by 0.0004 and is reported,
  // though rounding prints it as 5. Coordinates are rounded to three decimals, so 3.14159 reads
  // 3.142. An equal score, 80 to 80, counts as no improvement. Reasons about single moves come
  // before those about the whole plan.
  auto reasons = placement::force_directed_blocking_reasons(
      5.0, false, 7, 80, 80, "hard_fail", {{"R1", 5.0, 1, 2, true}, {"R2", 5.0004, 3.14159, 2.71828, false}});
  EXPECT_EQ(reasons,
            (std::vector<std::string>{
                "R2 plans a 5 mm displacement, exceeding max_displacement_mm 5",
                "R2 plans outside the board outline at (3.142, 2.718)", "the plan did not converge within 7 iterations",
                "the plan does not improve the score (80 → 80)", "the planned placement has a hard-fail verdict"}));
}

}  // namespace
}  // namespace tolvane::core::placement_test
