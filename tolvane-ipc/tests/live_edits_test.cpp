#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/live_edits.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
using testing::StandInState;

bt::FootprintInstance footprint(const std::string& ref, double x, double y, int layer = 3) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("10k");
  fp.mutable_position()->set_x_nm(mm_to_nm(x));
  fp.mutable_position()->set_y_nm(mm_to_nm(y));
  fp.mutable_orientation()->set_value_degrees(0);
  fp.set_layer(static_cast<bt::BoardLayer>(layer));
  auto* def = fp.mutable_definition();
  def->mutable_id()->set_library_nickname("R");
  def->mutable_id()->set_entry_name("R_0603");
  bt::Pad pad;
  pad.set_number("1");
  pad.mutable_position()->set_x_nm(mm_to_nm(x + 1));
  pad.mutable_position()->set_y_nm(mm_to_nm(y));
  pad.mutable_net()->set_name("GND");
  *def->add_items() = pack_any(pad, message_names::pad);
  *def->add_items() = model_entry_message({"m.step", {}, {}, {1, 1, 1}, 1, true});
  return fp;
}

class LiveEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    r1 = standin.add_item(board, footprint("R1", 10, 10));
    standin.add_item(board, footprint("R2", 20, 10));
    standin.with_state([](StandInState& st) {
      bt::Net gnd;
      gnd.set_name("GND");
      gnd.mutable_code()->set_value(1);
      st.documents[0].nets.push_back(gnd);
      return 0;
    });
    ASSERT_TRUE(bind_live_board(client, "/w/a.kicad_pcb"));
  }
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
  std::string r1;
};

TEST_F(LiveEdits, ReadersReportFootprintsPadsAndSummaries) {
  auto pads = get_board_footprints(client, board);
  ASSERT_TRUE(pads) << pads.error().describe();
  ASSERT_EQ(pads->size(), 2u);
  EXPECT_EQ((*pads)[0].reference, "R1");
  EXPECT_EQ((*pads)[0].pad.x, 11);
  EXPECT_EQ((*pads)[0].pad.net, "GND");
  auto summary = read_bound_board_footprint(client, "R2").value();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->footprint, "R:R_0603");
  EXPECT_EQ(summary->layer, "F.Cu");
  EXPECT_EQ(summary->position, (Point{20, 10}));
  EXPECT_EQ(live_footprint_kiid(client, "R1").value(), r1);
  EXPECT_FALSE(find_footprint_by_reference(client, board, "R9").value());
  standin.add_item(board, footprint("R1", 30, 30));
  EXPECT_EQ(find_footprint_by_reference(client, board, "R1").error().message(),
            "footprint reference 'R1' appears more than once on the board");
}

TEST_F(LiveEdits, PlacementsCommitMovesEveryItemAndReadsBack) {
  auto placed = commit_component_placements(client, {{"R2", 5, 6, 90}, {"R1", 1, 2, 0}});
  ASSERT_TRUE(placed) << placed.error().describe();
  ASSERT_EQ(placed->size(), 2u);
  EXPECT_EQ((*placed)[0].reference, "R2");  // request order, not board order
  EXPECT_EQ((*placed)[0].x, 5);
  EXPECT_EQ((*placed)[0].rotation, 90);
  EXPECT_EQ((*placed)[1].y, 2);
  auto pads = get_board_footprints(client, board).value();
  EXPECT_EQ(pads[0].pad.x, 2);  // R1's pad moved with it
  EXPECT_EQ(pads[1].pad.x, 5);  // R2's pad at +1 mm in x turned by 90 about the old origin, then moved
  EXPECT_EQ(pads[1].pad.y, 5);
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.committed_messages; }),
            std::vector<std::string>{"Set component placements"});

  EXPECT_EQ(commit_component_placements(client, {{"R1"}, {"R1"}}).error().message(),
            "placement request contains duplicate footprint reference 'R1'");
  auto missing = commit_component_placements(client, {{"R1"}, {"R8"}, {"R9"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().describe(), "KiCad batch failed; changes dropped: footprints R8, R9 not found on board");
}

TEST_F(LiveEdits, PlacementWhoseReadBackFailsMayStand) {
  standin.add_fault("kiapi.common.commands.GetItems", {}, 1);  // the commit's own read goes through
  Fault broken;
  broken.garbage_payload = true;
  standin.add_fault("kiapi.common.commands.GetItems", broken, 1);
  auto placed = commit_component_placements(client, {{"R1", 1, 2, 0}});
  ASSERT_FALSE(placed);
  EXPECT_EQ(classify_ipc_error(placed.error()).kind, IpcFailureClass::Kind::OutcomeUnknown)
      << placed.error().describe();
}

TEST_F(LiveEdits, MoveRotateReadBackAndRefuseAmbiguity) {
  ASSERT_TRUE(move_live_footprint(client, "R1", 3, 4));
  EXPECT_EQ(read_bound_board_footprint(client, "R1").value()->position, (Point{3, 4}));
  ASSERT_TRUE(rotate_live_footprint(client, "R1", 180));
  EXPECT_EQ(read_bound_board_footprint(client, "R1").value()->orientation, 180);
  EXPECT_EQ(move_live_footprint(client, "R7", 0, 0).error().message(), "Footprint 'R7' not found");

  standin.add_item(board, footprint("R1", 50, 50));
  const auto updates = standin.count("kiapi.common.commands.UpdateItems");
  auto twice = move_live_footprint(client, "R1", 0, 0);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find<FootprintLookupError>(), nullptr);
  EXPECT_EQ(twice.error().message(), "Footprint reference 'R1' is ambiguous: KiCad returned 2 matches");
  EXPECT_EQ(standin.count("kiapi.common.commands.UpdateItems"), updates);
}

TEST_F(LiveEdits, DeleteIsConfirmedOnlyByAReadThatSucceeds) {
  ASSERT_TRUE(delete_live_footprint(client, "R2"));
  EXPECT_FALSE(read_bound_board_footprint(client, "R2").value());
  // Resolve, kiid read and deletion go through; the confirming read fails.
  Fault down = status_fault(kiapi::common::AS_NOT_READY, "busy");
  standin.add_fault("kiapi.common.commands.GetItems", {}, 1);
  standin.add_fault("kiapi.common.commands.GetItems", down, 1);
  auto r = delete_live_footprint(client, "R1");
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::OutcomeUnknown) << r.error().describe();
}

TEST_F(LiveEdits, FlipCommitsAndReadsBack) {
  auto done = flip_items(client, "R1", "B.Cu");
  auto* c = std::get_if<FlipOutcome::Completed>(&done.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->footprint.previous_layer, "F.Cu");
  EXPECT_EQ(c->footprint.layer, "B.Cu");
  EXPECT_EQ(c->footprint.models.size(), 1u);
  EXPECT_FALSE(c->footprint.already_on_layer);
  const auto begins = standin.count("kiapi.common.commands.BeginCommit");
  auto again = flip_items(client, "R1", "B.Cu");
  ASSERT_TRUE(std::get<FlipOutcome::Completed>(again.value).footprint.already_on_layer);
  EXPECT_EQ(standin.count("kiapi.common.commands.BeginCommit"), begins);

  standin.add_fault("kiapi.board.commands.FlipItems", status_fault(kiapi::common::AS_UNHANDLED));
  auto unsupported = flip_items(client, "R2", "B.Cu");
  ASSERT_EQ(std::get<FlipOutcome::Unsupported>(unsupported.value).kicad_version, "10.0.0");
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.dropped_commits; }), 1);
}

TEST_F(LiveEdits, ModelEditIsProvenByAFreshRead) {
  auto before = read_placed_footprint_models(client, board, "R1").value();
  ModelEdit append{ModelEdit::Kind::Append, 0, {"extra.step", {0, 0, 1}, {}, {1, 1, 1}, 0.5, true}};
  auto out = edit_placed_footprint_models(client, board, "R1", before, append);
  auto* done = std::get_if<ModelEditOutcome::Done>(&out.value);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->after.models.size(), 2u);
  // The old inspection is stale now.
  auto stale = edit_placed_footprint_models(client, board, "R1", before, append);
  EXPECT_TRUE(std::holds_alternative<ModelEditOutcome::Stale>(stale.value));
  ModelEdit remove{ModelEdit::Kind::Remove, 2, {}};
  auto out_of_range = edit_placed_footprint_models(client, board, "R1", done->after, remove);
  EXPECT_EQ(std::get<ModelEditOutcome::Failed>(out_of_range.value).error.message(),
            "3D-model index 2 is out of range for 2 entries");
}

TEST_F(LiveEdits, RouteCopperReturnsCreatedIds) {
  auto routed = commit_route_copper(client, board, {{"GND", "F.Cu", 0.25, {{0, 0}, {1, 0}, {1, 1}}}},
                                    {{"GND", 1, 1, 0.3, 0.6}});
  ASSERT_TRUE(routed) << routed.error().describe();
  EXPECT_EQ(routed->track_ids.size(), 2u);
  EXPECT_EQ(routed->via_ids.size(), 1u);
  EXPECT_EQ(commit_route_copper(client, board, {{"VCC", "F.Cu", 0.25, {{0, 0}}}}, {}).error().message(),
            "Net 'VCC' not found on board");
  auto fanout = commit_bga_fanout(client, {{"NOPE", 0, 0, 1, 1}}, {}, "F.Cu", 0.2, 0.3, 0.6);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().describe(), "KiCad batch failed; changes dropped: Net 'NOPE' not found on board");
}

}  // namespace
}  // namespace tolvane::ipc::test
