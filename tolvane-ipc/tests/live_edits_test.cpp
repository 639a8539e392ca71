#include <functional>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
namespace cmd = kiapi::common::commands;
using testing::StandInReply;
using testing::StandInRequest;
using testing::StandInState;

// The board's pads as the copper checks read them.
Result<std::vector<BoardPad>> board_pads(const IpcClient& client, const DocumentSpecifier& board) {
  // The copper read returns more than pads. Just the pads are moved out of the local result, and a
  // failed read is passed on with its own error.
  auto copper = read_board_copper(client, board);
  if (!copper) return std::unexpected(copper.error());
  return std::move(copper->pads);
}

template <typename T>
T unpacked(const AnyItem& any) {
  // The type URL is not compared, so the caller must name the type that the item really holds.
  T out;
  out.ParseFromString(any.value());
  return out;
}

// A KiCad that answers every item of a CreateItems as created, each as
// `answer` gives it, and stores none of them.
template <typename Answer>
StandInReply answer_created_without_storing(const StandInRequest& q, Answer answer) {
  auto m = unpacked<cmd::CreateItems>(q.message);
  cmd::CreateItemsResponse r;
  r.set_status(kiapi::common::types::IRS_OK);
  for (const auto& item : m.items()) {
    // The entry is added before the size is read, so `answer` receives 1 for the first item, 2 for
    // the second and so on.
    auto* c = r.add_created_items();
    c->mutable_status()->set_code(cmd::ISC_OK);
    *c->mutable_item() = answer(item, r.created_items_size());
  }
  return StandInReply::ok(r);
}

// A KiCad that reports every update done but keeps the board as it was.
StandInReply accept_updates_without_storing(const StandInRequest& q, StandInState& st) {
  auto m = unpacked<cmd::UpdateItems>(q.message);
  cmd::UpdateItemsResponse r;
  r.set_status(kiapi::common::types::IRS_OK);
  for (const auto& item : m.items()) {
    auto* u = r.add_updated_items();
    u->mutable_status()->set_code(cmd::ISC_OK);
    // KiCad answers with the item as it holds it: here, unchanged.
    *u->mutable_item() = item;
    // The held item is found by KIID in any open document and replaces the echo of the request.
    // The check for an empty id keeps an item without one from matching another without one; an
    // item found nowhere is answered as it was sent.
    for (const auto& doc : st.documents)
      for (const auto& held : doc.items)
        if (const std::string id = testing::item_kiid(held); !id.empty() && id == testing::item_kiid(item))
          *u->mutable_item() = held;
  }
  return StandInReply::ok(r);
}

// The same for creations: reported, with a KIID of its own, but not stored.
StandInReply accept_creations_without_storing(const StandInRequest& q, StandInState& st) {
  auto m = unpacked<cmd::CreateItems>(q.message);
  cmd::CreateItemsResponse r;
  r.set_status(kiapi::common::types::IRS_OK);
  for (const auto& item : m.items()) {
    // Each answer copies the item as it was sent, and the board is left alone, so a later read
    // finds nothing new.
    auto* c = r.add_created_items();
    c->mutable_status()->set_code(cmd::ISC_OK);
    *c->mutable_item() = item;
    (void)st;
  }
  return StandInReply::ok(r);
}

// True when the change may have reached the board although the call failed. Callers must not treat
// such an error as "nothing happened", because repeating the edit could apply it twice.
bool outcome_unknown(const Error& e) { return classify_ipc_error(e).kind == IpcFailureClass::Kind::OutcomeUnknown; }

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
  // Pad positions are board coordinates, so the pad is put 1 mm to the right of the footprint's
  // own x: for R1 at (10, 10) it lies at (11, 10). Later tests rely on that offset to see whether
  // pads move and turn with their footprint.
  pad.mutable_position()->set_x_nm(mm_to_nm(x + 1));
  pad.mutable_position()->set_y_nm(mm_to_nm(y));
  pad.mutable_net()->set_name("GND");
  *def->add_items() = pack_any(pad, message_names::pad);
  *def->add_items() = model_entry_message({"m.step", {}, {}, {1, 1, 1}, 1, true});
  return fp;
}

class LiveEdits : public ::testing::Test {
 protected:
  // Binding comes last, when the board already has its content. The edits that take no board
  // argument work on this bound board, so without it they would have no target.
  void SetUp() override {
    r1 = standin.add_item(board, footprint("R1", 10, 10));
    standin.add_item(board, footprint("R2", 20, 10));
    // Copper and zone edits look their net up by name and refuse one the board lacks, so GND has
    // to be present; VCC and NOPE are left out for the refusal tests.
    standin.with_state([](StandInState& st) {
      bt::Net gnd;
      gnd.set_name("GND");
      gnd.mutable_code()->set_value(1);
      st.documents[0].nets.push_back(gnd);
      return 0;
    });
    auto bound = bind_live_board(client, native_absolute("/w/a.kicad_pcb"));
    ASSERT_TRUE(bound) << bound.error().describe();
  }
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board(native_absolute("/w/a.kicad_pcb"));
  IpcClient client = client_for(standin);
  std::string r1;
};

TEST_F(LiveEdits, ReadersReportFootprintsPadsAndSummaries) {
  auto pads = board_pads(client, board);
  ASSERT_TRUE(pads) << pads.error().describe();
  ASSERT_EQ(pads->size(), 2u);
  EXPECT_EQ((*pads)[0].reference, "R1");
  // The footprint is at x 10 and its pad 1 mm further on. The value is in millimetres, converted
  // back from nanometres.
  EXPECT_EQ((*pads)[0].pad.x, 11);
  EXPECT_EQ((*pads)[0].pad.net, "GND");
  // There are two layers here: the outer result tells whether the read worked, the inner optional
  // whether the reference exists. A missing R9 below is therefore a successful read with nothing
  // in it.
  auto summary = read_bound_board_footprint(client, "R2").value();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->footprint, "R:R_0603");
  EXPECT_EQ(summary->layer, "F.Cu");
  EXPECT_EQ(summary->position, (Point{20, 10}));
  EXPECT_EQ(live_footprint_kiid(client, "R1").value(), r1);
  EXPECT_FALSE(find_footprint_by_reference(client, board, "R9").value());
  // With two footprints named R1 the lookup fails instead of picking one, since an edit could
  // otherwise hit the wrong part.
  standin.add_item(board, footprint("R1", 30, 30));
  EXPECT_EQ(find_footprint_by_reference(client, board, "R1").error().message(),
            "footprint reference 'R1' appears more than once on the board");
}

TEST_F(LiveEdits, PlacementsCommitMovesEveryItemAndReadsBack) {
  // The request names R2 first although R1 comes first on the board, so the two orders can be told
  // apart in the result and in the pad list.
  auto placed = commit_component_placements(client, {{"R2", 5, 6, 90}, {"R1", 1, 2, 0}});
  ASSERT_TRUE(placed) << placed.error().describe();
  ASSERT_EQ(placed->size(), 2u);
  EXPECT_EQ((*placed)[0].reference, "R2");  // request order, not board order
  EXPECT_EQ((*placed)[0].x, 5);
  EXPECT_EQ((*placed)[0].rotation, 90);
  EXPECT_EQ((*placed)[1].y, 2);
  auto pads = board_pads(client, board).value();
  EXPECT_EQ(pads[0].pad.x, 2);  // R1's pad moved with it
  EXPECT_EQ(pads[1].pad.x, 5);  // R2's pad at +1 mm in x turned by 90 about the old origin, then moved
  // The pad's offset (1, 0) turned by 90 is (0, -1); added to the new origin (5, 6) it gives (5,
  // 5).
  EXPECT_EQ(pads[1].pad.y, 5);
  // Both footprints go through one commit, so a single message is recorded and not one for each
  // part.
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.committed_messages; }),
            std::vector<std::string>{"Set component placements"});

  EXPECT_EQ(commit_component_placements(client, {{"R1"}, {"R1"}}).error().message(),
            "placement request contains duplicate footprint reference 'R1'");
  // R1 exists, yet nothing is placed: the missing references are collected and named together, and
  // the whole batch is dropped.
  auto missing = commit_component_placements(client, {{"R1"}, {"R8"}, {"R9"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().describe(), "KiCad batch failed; changes dropped: footprints R8, R9 not found on board");
}

// KiCad answers each update with the footprint as it now holds it: that
// answer is the read-back, and nothing is read after the commit (a read would
// wait out KiCad's own work on the change). An answer that cannot be read, or
// that shows the footprint elsewhere, is a change that may stand.
TEST_F(LiveEdits, PlacementIsProvenByKiCadsAnswer) {
  // The count is taken as a baseline because earlier calls may have read items too; only the
  // difference belongs to this edit.
  const auto reads = standin.count("kiapi.common.commands.GetItems");
  ASSERT_TRUE(commit_component_placements(client, {{"R1", 1, 2, 0}}));
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems") - reads, 1u) << "one read, before the updates";

  standin.set_handler("kiapi.common.commands.UpdateItems", [](const StandInRequest& q, StandInState&) {
    auto m = unpacked<cmd::UpdateItems>(q.message);
    cmd::UpdateItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& item : m.items()) {
      auto* u = r.add_updated_items();
      u->mutable_status()->set_code(cmd::ISC_OK);
      *u->mutable_item() = item;
      // Status and type URL stay good and the content alone is spoilt, so the failure has to come
      // from parsing the item and not from a rejected status.
      u->mutable_item()->set_value("\xff\xff\xff");
    }
    return StandInReply::ok(r);
  });
  auto unreadable = commit_component_placements(client, {{"R1", 3, 4, 0}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(classify_ipc_error(unreadable.error()).kind, IpcFailureClass::Kind::OutcomeUnknown)
      << unreadable.error().describe();

  // This handler answers with the footprint where it still lies. Both the placement and the
  // alignment must notice this by comparing positions, since every status says OK.
  standin.set_handler("kiapi.common.commands.UpdateItems", accept_updates_without_storing);
  for (bool align : {false, true}) {
    auto elsewhere = align ? commit_alignment(client, {"R1", "R2"}, false, 30)
                           : commit_component_placements(client, {{"R2", 5, 6, 90}});
    ASSERT_FALSE(elsewhere) << align;
    EXPECT_TRUE(outcome_unknown(elsewhere.error())) << elsewhere.error().describe();
    EXPECT_NE(elsewhere.error().describe().find("reads back at another place"), std::string::npos)
        << elsewhere.error().describe();
  }

  // A footprint KiCad's answer leaves out is no success either.
  standin.set_handler("kiapi.common.commands.UpdateItems", [](const StandInRequest& q, StandInState& st) {
    auto m = unpacked<cmd::UpdateItems>(q.message);
    cmd::UpdateItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& item : m.items()) {
      auto* u = r.add_updated_items();
      u->mutable_status()->set_code(cmd::ISC_OK);
      // The answer has the right number of entries with good statuses, but each holds a foreign
      // via. Counting results is therefore not enough; the footprint itself has to be found among
      // them.
      bt::Via other;
      other.mutable_id()->set_value("00000000-0000-4000-8000-000000000001");
      u->mutable_item()->PackFrom(other);
      (void)item;
      (void)st;
    }
    return StandInReply::ok(r);
  });
  auto left_out = commit_component_placements(client, {{"R1", 7, 8, 0}});
  ASSERT_FALSE(left_out);
  EXPECT_TRUE(outcome_unknown(left_out.error())) << left_out.error().describe();
  EXPECT_NE(left_out.error().describe().find("missing from the post-commit read-back"), std::string::npos)
      << left_out.error().describe();
}

TEST_F(LiveEdits, MoveRotateReadBackAndRefuseAmbiguity) {
  // Each edit is followed by an independent read of the board, so the test does not depend on what
  // the edit itself returned.
  ASSERT_TRUE(move_live_footprint(client, "R1", 3, 4));
  EXPECT_EQ(read_bound_board_footprint(client, "R1").value()->position, (Point{3, 4}));
  ASSERT_TRUE(rotate_live_footprint(client, "R1", 180));
  EXPECT_EQ(read_bound_board_footprint(client, "R1").value()->orientation, 180);
  EXPECT_EQ(move_live_footprint(client, "R7", 0, 0).error().message(), "Footprint 'R7' not found");

  // From here on two footprints carry the reference R1. The update count is saved first to show
  // that the refused move sends no update.
  standin.add_item(board, footprint("R1", 50, 50));
  const auto updates = standin.count("kiapi.common.commands.UpdateItems");
  auto twice = move_live_footprint(client, "R1", 0, 0);
  ASSERT_FALSE(twice);
  // The lookup error stays reachable by its type, so a caller can tell an ambiguous or missing
  // reference from a failed request without comparing texts.
  EXPECT_NE(twice.error().find<FootprintLookupError>(), nullptr);
  EXPECT_EQ(twice.error().message(), "Footprint reference 'R1' is ambiguous: KiCad returned 2 matches");
  EXPECT_EQ(standin.count("kiapi.common.commands.UpdateItems"), updates);
}

TEST_F(LiveEdits, DeleteIsConfirmedOnlyByAReadThatSucceeds) {
  // KiCad 10 names each deletion in its answer: that is the proof.
  auto reads = standin.count("kiapi.common.commands.GetItems");
  // The one GetItems counted below is the read that finds R2 before it is deleted.
  ASSERT_TRUE(delete_live_footprint(client, "R2"));
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems") - reads, 1u) << "no read after the deletion";
  EXPECT_FALSE(read_bound_board_footprint(client, "R2").value());
  // KiCad 9 names none: only a read after it can tell, and it asks for the
  // deleted footprint alone, never the board's list.
  standin.with_state([](StandInState& st) {
    st.profile = testing::StandInProfile::kicad9;
    return 0;
  });
  standin.add_item(board, footprint("R3", 30, 10));
  reads = standin.count("kiapi.common.commands.GetItems");
  const auto boxes = standin.count("kiapi.common.commands.GetBoundingBox");
  ASSERT_TRUE(delete_live_footprint(client, "R3"));
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems") - reads, 1u) << "only the read that finds R3";
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox") - boxes, 1u);
  // This must run before any other call, because it inspects the most recent request. The read of
  // R3 further down would replace it.
  cmd::GetBoundingBox asked;
  ASSERT_TRUE(standin.requests().back().message.UnpackTo(&asked));
  ASSERT_EQ(asked.items_size(), 1);
  EXPECT_FALSE(read_bound_board_footprint(client, "R3").value());
  // Resolve, kiid read and deletion go through; the confirming read fails.
  Fault down = status_fault(kiapi::common::AS_NOT_READY, "busy");
  // The last argument limits the fault to one call. The deletion itself was accepted before the
  // confirming request failed, so the footprint may be gone and the outcome is unknown, not a
  // plain failure.
  standin.add_fault("kiapi.common.commands.GetBoundingBox", down, 1);
  auto r = delete_live_footprint(client, "R1");
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::OutcomeUnknown) << r.error().describe();
  // A KiCad 9 that answers the deletion and keeps the footprint.
  standin.add_item(board, footprint("R4", 40, 10));
  standin.set_handler("kiapi.common.commands.DeleteItems", [](const StandInRequest&, StandInState&) {
    // The response is OK but lists no deletion, and the board is left untouched.
    cmd::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    return StandInReply::ok(r);
  });
  auto kept = delete_live_footprint(client, "R4");
  ASSERT_FALSE(kept);
  // Here the confirming request works and still finds R4. That settles the matter, so a definite
  // failure is reported and not an unknown outcome.
  EXPECT_EQ(kept.error().message(), "KiCad reported no error but footprint 'R4' is still on the board");
}

TEST_F(LiveEdits, FlipCommitsAndReadsBack) {
  auto done = flip_items(client, "R1", "B.Cu");
  // The pointer refers into `done`, which therefore has to outlive its use; a null pointer means
  // that another kind of outcome came back.
  auto* c = std::get_if<FlipOutcome::Completed>(&done.value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->footprint.previous_layer, "F.Cu");
  EXPECT_EQ(c->footprint.layer, "B.Cu");
  EXPECT_EQ(c->footprint.models.size(), 1u);
  EXPECT_FALSE(c->footprint.already_on_layer);
  // A footprint already on the requested side is reported as completed without opening a commit,
  // so no empty undo step is made.
  const auto begins = standin.count("kiapi.common.commands.BeginCommit");
  auto again = flip_items(client, "R1", "B.Cu");
  ASSERT_TRUE(std::get<FlipOutcome::Completed>(again.value).footprint.already_on_layer);
  EXPECT_EQ(standin.count("kiapi.common.commands.BeginCommit"), begins);

  // AS_UNHANDLED says that this KiCad does not know the command. It becomes an outcome of its own
  // with the version to show to the user, and the commit opened for the flip is dropped.
  standin.add_fault("kiapi.board.commands.FlipItems", status_fault(kiapi::common::AS_UNHANDLED));
  auto unsupported = flip_items(client, "R2", "B.Cu");
  ASSERT_EQ(std::get<FlipOutcome::Unsupported>(unsupported.value).kicad_version, "10.0.7");
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.dropped_commits; }), 1);
}

TEST_F(LiveEdits, ModelEditIsProvenByAFreshRead) {
  // The inspection taken here is handed back with each edit. The edit goes ahead only if the board
  // still matches it, which guards against overwriting a change made in between.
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
  // Indexes count from 0, so 0 and 1 are valid for two entries. The test passes the newer list
  // `done->after`, because with the older inspection the edit would end as stale before the index
  // mattered.
  ModelEdit remove{ModelEdit::Kind::Remove, 2, {}};
  auto out_of_range = edit_placed_footprint_models(client, board, "R1", done->after, remove);
  EXPECT_EQ(std::get<ModelEditOutcome::Failed>(out_of_range.value).error.message(),
            "3D-model index 2 is out of range for 2 entries");
}

TEST_F(LiveEdits, RouteCopperReturnsCreatedIds) {
  // A path of three points gives two tracks, one between each pair of neighbours, and each yields
  // its own id.
  auto routed = commit_route_copper(client, board, {{"GND", "F.Cu", 0.25, {{0, 0}, {1, 0}, {1, 1}}}},
                                    {{"GND", 1, 1, 0.3, 0.6}});
  ASSERT_TRUE(routed) << routed.error().describe();
  EXPECT_EQ(routed->track_ids.size(), 2u);
  EXPECT_EQ(routed->via_ids.size(), 1u);
  EXPECT_EQ(commit_route_copper(client, board, {{"VCC", "F.Cu", 0.25, {{0, 0}}}}, {}).error().message(),
            "Net 'VCC' not found on board");
  // The unknown net shows up inside the batch here, so the error is wrapped in the text about
  // dropped changes. The route call above reports the same cause without that wrapper.
  auto fanout = commit_bga_fanout(client, {{"NOPE", 0, 0, 1, 1}}, {}, "F.Cu", 0.2, 0.3, 0.6);
  ASSERT_FALSE(fanout);
  EXPECT_EQ(fanout.error().describe(), "KiCad batch failed; changes dropped: Net 'NOPE' not found on board");
}

// KiCad keeps an orientation in (-180, 180]; the stand-in does too, so a turn
// it stored in its own form must read back as done.
TEST_F(LiveEdits, TurnsKiCadStoresInItsOwnRangeReadBackAsDone) {
  struct Case {
    // The angle passed to the call, and the one KiCad keeps for it. For example 270 - 360 = -90,
    // 540 - 360 = 180, and -180 is stored as 180 because the lower end of the range is excluded.
    double asked, stored;
  };
  for (const Case& c : {Case{270, -90}, Case{-270, 90}, Case{540, 180}, Case{-180, 180}, Case{360, 0}}) {
    // The angle is absolute and not added to the current one: after the first case R1 stands at
    // -90, and asking for -270 must give 90, where a relative turn would end at 0.
    auto turned = rotate_live_footprint(client, "R1", c.asked);
    ASSERT_TRUE(turned) << c.asked << ": " << turned.error().describe();
    EXPECT_EQ(turned->rotation, c.stored) << "the answer gives the angle KiCad holds, not the one asked";
    EXPECT_EQ(read_bound_board_footprint(client, "R1").value()->orientation, c.stored) << c.asked;
  }
  auto placed = commit_component_placements(client, {{"R2", 5, 6, 270}});
  ASSERT_TRUE(placed) << placed.error().describe();
  EXPECT_EQ((*placed)[0].rotation, -90);
  // At 270 the pad's offset (1, 0) becomes (0, 1), so its y is 6 + 1 = 7. At 90 it would lie at 5.
  EXPECT_EQ(board_pads(client, board).value()[1].pad.y, 7) << "the pad turned with it";
}

TEST_F(LiveEdits, AMoveOrTurnThatDidNotLandIsAnUnknownOutcome) {
  standin.set_handler("kiapi.common.commands.UpdateItems", accept_updates_without_storing);
  // R1 stands at (10, 10) with angle 0, so both the turn to 90 and the move to (1, 1) ask for
  // something the unchanged answer cannot show. Asking for the present state would pass unnoticed.
  for (bool turn : {true, false}) {
    auto r = turn ? rotate_live_footprint(client, "R1", 90) : move_live_footprint(client, "R1", 1, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(outcome_unknown(r.error())) << r.error().describe();
    EXPECT_NE(r.error().describe().find("but its read-back disagrees"), std::string::npos);
  }
}

TEST_F(LiveEdits, FootprintCreateWhoseReadBackFailsOrDisagreesMayStand) {
  // The reference is given twice, as an argument and inside the packed item, and the two have to
  // agree because the read-back looks for that reference.
  auto item = [](const std::string& ref) { return pack_any(footprint(ref, 40, 40), message_names::footprint); };
  auto made = create_live_footprint(client, native_absolute("/w/a.kicad_pcb"), "R5", item("R5"));
  ASSERT_TRUE(made) << made.error().describe();
  EXPECT_EQ(made->reference, "R5");
  // The existing reference is found by a read before anything is created, so this refusal leaves
  // the board as it was.
  EXPECT_EQ(create_live_footprint(client, native_absolute("/w/a.kicad_pcb"), "R5", item("R5")).error().message(),
            "footprint reference 'R5' already exists on the board");

  // The read before the creation goes through; the confirming read fails.
  standin.add_fault("kiapi.common.commands.GetItems", {}, 1);
  // Faults are used up in the order they were added. The empty one above lets the first GetItems
  // pass, and this one hits the second, which is the confirming read.
  standin.add_fault("kiapi.common.commands.GetItems", status_fault(kiapi::common::AS_NOT_READY, "busy"), 1);
  auto unread = create_live_footprint(client, native_absolute("/w/a.kicad_pcb"), "R6", item("R6"));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(outcome_unknown(unread.error())) << unread.error().describe();
  // Both faults are spent by now, so this read works. It shows why the failed confirmation could
  // not be reported as "not created".
  EXPECT_TRUE(read_bound_board_footprint(client, "R6").value()) << "the footprint was created";

  standin.set_handler("kiapi.common.commands.CreateItems", accept_creations_without_storing);
  // The creation is answered as done but R7 is not held. The error lists the references the board
  // does have, and R6 is among them although its own creation ended as unknown.
  auto missing = create_live_footprint(client, native_absolute("/w/a.kicad_pcb"), "R7", item("R7"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(outcome_unknown(missing.error())) << missing.error().describe();
  EXPECT_NE(missing.error().describe().find("reference 'R7' was not found (board references: R1, R2, R5, R6)"),
            std::string::npos)
      << missing.error().describe();
}

TEST_F(LiveEdits, ViaAndSegmentsAreCreatedWithTheirNetOrNotAtAll) {
  // The count is a function and not a saved number, so it can be asked for after the refused
  // calls.
  const auto creates = [&] { return standin.count("kiapi.common.commands.CreateItems"); };
  EXPECT_FALSE(add_live_via(client, "VCC", 1, 1, 0.3, 0.6));
  EXPECT_FALSE(create_copper_items(client, board, "VCC", "F.Cu", 0.2, {{0, 0, 1, 0}}));
  EXPECT_EQ(creates(), 0u) << "an unknown net is refused before anything is sent";

  // Three segments follow in two calls, so the board ends up with one via and three tracks, the
  // two on B.Cu first.
  ASSERT_TRUE(add_live_via(client, "GND", 1, 2, 0.3, 0.6));
  ASSERT_TRUE(create_copper_items(client, board, "GND", "B.Cu", 0.2, {{0, 0, 1, 0}, {1, 0, 1, 1}}));
  ASSERT_TRUE(create_copper_items(client, board, "GND", "F.Cu", 0.25, {{5, 5, 6, 6}}));
  auto vias = get_items(client, board, {object_type::via}).value();
  ASSERT_EQ(vias.size(), 1u);
  auto via = unpacked<bt::Via>(vias[0]);
  // The via is marked free, and it carries its net by name like the tracks.
  EXPECT_TRUE(via.is_free());
  EXPECT_EQ(via.net().name(), "GND");
  EXPECT_EQ(via.position().x_nm(), 1'000'000);
  EXPECT_EQ(via.position().y_nm(), 2'000'000);
  auto tracks = get_items(client, board, {object_type::track}).value();
  ASSERT_EQ(tracks.size(), 3u);
  // Index 1 is the second segment of the B.Cu call, from (1, 0) to (1, 1). Checking this one and
  // not the first shows that layer, net and width are set on later segments too.
  auto second = unpacked<bt::Track>(tracks[1]);
  EXPECT_EQ(second.layer(), bt::BL_B_Cu);
  EXPECT_EQ(second.net().name(), "GND");
  EXPECT_EQ(second.width().value_nm(), 200'000);
  EXPECT_EQ(second.end().y_nm(), 1'000'000);

  // A creation whose answer cannot be read may have happened: never a plain failure.
  Fault garbled;
  // The reply as a whole cannot be decoded, so not even a status is available. The count of 2
  // covers the via call and the track call below.
  garbled.garbage_envelope = true;
  standin.add_fault("kiapi.common.commands.CreateItems", garbled, 2);
  auto via_unknown = add_live_via(client, "GND", 3, 3, 0.3, 0.6);
  ASSERT_FALSE(via_unknown);
  EXPECT_TRUE(outcome_unknown(via_unknown.error())) << via_unknown.error().describe();
  auto tracks_unknown = create_copper_items(client, board, "GND", "F.Cu", 0.2, {{0, 0, 2, 0}});
  ASSERT_FALSE(tracks_unknown);
  EXPECT_TRUE(outcome_unknown(tracks_unknown.error())) << tracks_unknown.error().describe();
}

// A track or via is proven by KiCad's answer to its creation, which carries
// each item as KiCad holds it; nothing is read after it. An answer that shows
// the copper elsewhere, on another net, or leaves an item out, may stand.
TEST_F(LiveEdits, CopperIsProvenByKiCadsAnswer) {
  const auto reads = standin.count("kiapi.common.commands.GetItems");
  ASSERT_TRUE(add_live_via(client, "GND", 1, 2, 0.3, 0.6));
  ASSERT_TRUE(create_copper_items(client, board, "GND", "F.Cu", 0.2, {{0, 0, 1, 0}, {1, 0, 1, 1}}));
  // The difference is zero: there is no GetItems before these creations either, unlike a
  // placement, which needs one to find its footprint.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), reads);

  struct Case {
    const char* what;
    std::function<void(AnyItem&)> change;  // of the item KiCad answers with
    bool leave_out = false;
  };
  const std::vector<Case> cases = {
      {"moved",
       [](AnyItem& item) {
         // UnpackTo returns false when the type does not match, so the chain picks the branch for
         // a track or a via. A shift of a single nanometre is enough to make the answer disagree.
         if (bt::Track t; item.UnpackTo(&t)) {
           t.mutable_end()->set_x_nm(t.end().x_nm() + 1);
           item.PackFrom(t);
         } else if (bt::Via v; item.UnpackTo(&v)) {
           v.mutable_position()->set_y_nm(v.position().y_nm() + 1);
           item.PackFrom(v);
         }
       }},
      {"other net",
       [](AnyItem& item) {
         // Net names are compared as well as positions, so copper that landed in the right place
         // but on another net is not accepted.
         if (bt::Track t; item.UnpackTo(&t)) {
           t.mutable_net()->set_name("VCC");
           item.PackFrom(t);
         } else if (bt::Via v; item.UnpackTo(&v)) {
           v.mutable_net()->set_name("VCC");
           item.PackFrom(v);
         }
       }},
      {"other layer",
       [](AnyItem& item) {
         // A via has no single layer to change, so for it this case removes the KIID. An answer
         // that does not identify the created via is not accepted as proof.
         if (bt::Track t; item.UnpackTo(&t)) {
           t.set_layer(bt::BL_B_Cu);
           item.PackFrom(t);
         } else if (bt::Via v; item.UnpackTo(&v)) {
           v.clear_id();
           item.PackFrom(v);
         }
       }},
      {"left out", [](AnyItem&) {}, true},
  };
  for (const Case& c : cases) {
    // The case is captured by reference, which is fine while `cases` lives; each round installs a
    // new handler before it creates anything.
    standin.set_handler("kiapi.common.commands.CreateItems", [&c](const StandInRequest& q, StandInState&) {
      auto m = unpacked<cmd::CreateItems>(q.message);
      cmd::CreateItemsResponse r;
      r.set_status(kiapi::common::types::IRS_OK);
      int n = 0;
      for (const auto& item : m.items()) {
        auto* made = r.add_created_items();
        made->mutable_status()->set_code(cmd::ISC_OK);
        // The entry keeps its OK status but carries no item, which is the "left out" case.
        if (c.leave_out) continue;
        AnyItem held = item;
        if (bt::Track t; held.UnpackTo(&t)) {
          // The made-up KIID makes the answer complete, so the change applied afterwards is the
          // one thing wrong with it. The number restarts with each request, and the text has room
          // for a single digit.
          t.mutable_id()->set_value("0b6f3c2e-0000-4000-8000-00000000010" + std::to_string(n++));
          held.PackFrom(t);
        } else if (bt::Via v; held.UnpackTo(&v)) {
          v.mutable_id()->set_value("0b6f3c2e-0000-4000-8000-00000000020" + std::to_string(n++));
          held.PackFrom(v);
        }
        c.change(held);
        *made->mutable_item() = held;
      }
      return StandInReply::ok(r);
    });
    auto via = add_live_via(client, "GND", 3, 3, 0.3, 0.6);
    ASSERT_FALSE(via) << c.what;
    EXPECT_TRUE(outcome_unknown(via.error())) << c.what << ": " << via.error().describe();
    auto tracks = create_copper_items(client, board, "GND", "F.Cu", 0.2, {{0, 0, 2, 0}});
    ASSERT_FALSE(tracks) << c.what;
    EXPECT_TRUE(outcome_unknown(tracks.error())) << c.what << ": " << tracks.error().describe();
    EXPECT_NE(tracks.error().describe().find("its read-back disagrees"), std::string::npos) << tracks.error().describe();
  }
}

TEST_F(LiveEdits, ZoneCreatedButNotRefilledMayStand) {
  ZoneRequest zone{"F.Cu", "GND", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, "pour", 0.3, 0.25, 0, 0};
  // The result holds an optional id, so success and the presence of an id are checked separately
  // before the zone counts as made.
  auto id = add_live_zone(client, zone);
  ASSERT_TRUE(id) << id.error().describe();
  ASSERT_TRUE(*id);
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.documents[0].refills; }), 1);

  // KiCad plainly rejects the refill, yet the error must be an unknown outcome: the zone was
  // created by an earlier request and is still there, as the count of two shows.
  standin.add_fault("kiapi.board.commands.RefillZones", status_fault(kiapi::common::AS_BAD_REQUEST, "no"));
  auto refused = add_live_zone(client, zone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(outcome_unknown(refused.error())) << refused.error().describe();
  EXPECT_EQ(get_items(client, board, {object_type::zone}).value().size(), 2u) << "the second zone exists";
  // An unknown net is refused before the zone is created, so the count stays at two.
  EXPECT_FALSE(add_live_zone(client, ZoneRequest{"F.Cu", "NOPE", zone.outline, "", 0, 0, 0, 0}));
  EXPECT_EQ(get_items(client, board, {object_type::zone}).value().size(), 2u);
}

// Board text, artwork and outlines, and zones, are created outside a commit
// and then read back: a creation KiCad answers as made but does not hold (as
// one staged in a commit left open) is no success, and may still stand.
TEST_F(LiveEdits, CreationsKicadAnswersButDoesNotHoldAreUnknownOutcomes) {
  struct Case {
    const char* what;
    AnyItem item;
  };
  const std::vector<Case> cases = {
      {"board text", pack_any(board_text_message("F.SilkS", "T", 1, 2, 1, 0.15, 0, false), message_names::text)},
      {"artwork", pack_any(graphic_polygon_message("F.SilkS", 0, true, {{{0, 0}, {1, 0}, {1, 1}}}), message_names::shape)},
  };
  const ZoneRequest zone{"F.Cu", "GND", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, "pour", 0.3, 0.25, 0, 0};
  for (const auto& c : cases) {
    auto made = create_and_confirm_on_bound_board(client, {c.item}, c.what);
    EXPECT_TRUE(made) << c.what << ": " << made.error().describe();
  }
  ASSERT_TRUE(add_live_zone(client, zone));

  standin.set_handler("kiapi.common.commands.CreateItems", [](const StandInRequest& q, StandInState&) {
    return answer_created_without_storing(q, [](const AnyItem& item, int n) {
      // Each answered item gets a KIID that the board does not hold. The creation thus looks
      // complete, and just the read afterwards can tell that the item is absent.
      const std::string id = "0b6f3c2e-0000-4000-8000-00000000000" + std::to_string(n);
      AnyItem made = item;
      if (bt::BoardText t; item.UnpackTo(&t)) {
        t.mutable_id()->set_value(id);
        made.PackFrom(t);
      } else if (bt::BoardGraphicShape g; item.UnpackTo(&g)) {
        g.mutable_id()->set_value(id);
        made.PackFrom(g);
      } else if (bt::Zone z; item.UnpackTo(&z)) {
        z.mutable_id()->set_value(id);
        made.PackFrom(z);
      }
      return made;
    });
  });
  for (const auto& c : cases) {
    auto made = create_and_confirm_on_bound_board(client, {c.item}, c.what);
    ASSERT_FALSE(made) << c.what;
    EXPECT_TRUE(outcome_unknown(made.error())) << made.error().describe();
    // Each call creates one item, so exactly one is counted as missing.
    EXPECT_NE(made.error().describe().find("1 created item(s) are not on the board"), std::string::npos)
        << made.error().describe();
  }
  auto unheld = add_live_zone(client, zone);
  ASSERT_FALSE(unheld);
  EXPECT_TRUE(outcome_unknown(unheld.error())) << unheld.error().describe();

  // Deletions are proven the same way: the zone made first goes, and a
  // deletion KiCad answers as done while the item stays is a failure.
  auto zone_ids = [&] {
    std::vector<std::string> ids;
    // The list gets a name of its own so that it outlives, during the loop, the temporary result
    // it came from.
    const auto held = get_items(client, board, {object_type::zone}).value();
    for (const auto& item : held) ids.push_back(unpacked<bt::Zone>(item).id().value());
    return ids;
  };
  // One zone is left, the one made before the handler was replaced; the creation that was merely
  // answered added none. Its deletion runs through the normal handler and must succeed.
  ASSERT_EQ(zone_ids().size(), 1u);
  ASSERT_TRUE(delete_and_confirm(client, board, zone_ids(), "zones"));
  EXPECT_TRUE(zone_ids().empty());
  const auto texts = get_items(client, board, {object_type::text}).value();
  ASSERT_EQ(texts.size(), 1u);
  const std::string text_id = unpacked<bt::BoardText>(texts[0]).id().value();
  // KiCad 10 answers each deletion: one it refuses is named, and nothing is
  // read after it.
  standin.set_handler("kiapi.common.commands.DeleteItems", [](const StandInRequest& q, StandInState&) {
    auto m = unpacked<cmd::DeleteItems>(q.message);
    cmd::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& id : m.item_ids()) {
      auto* d = r.add_deleted_items();
      *d->mutable_id() = id;
      // The overall status is OK while the single result is a refusal, so each result has to be
      // looked at. The error names both the item and the status.
      d->set_status(cmd::IDS_IMMUTABLE);
    }
    return StandInReply::ok(r);
  });
  // This baseline serves twice. The refused deletion sends no bounding box request, so the later
  // check for exactly one more can still count from here.
  const auto boxes = standin.count("kiapi.common.commands.GetBoundingBox");
  auto refused = delete_and_confirm(client, board, {text_id}, "graphics");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "KiCad failed to delete item '" + text_id + "': IDS_IMMUTABLE");
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox"), boxes);
  // KiCad 9 answers with no result per item: the deleted item alone is asked
  // for afterwards, and one still held is a failure.
  standin.set_handler("kiapi.common.commands.DeleteItems", [](const StandInRequest&, StandInState&) {
    cmd::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    return StandInReply::ok(r);
  });
  const auto reads = standin.count("kiapi.common.commands.GetItems");
  auto kept = delete_and_confirm(client, board, {text_id}, "graphics");
  ASSERT_FALSE(kept);
  // This wording carries a count and the caller's label, not an id. The text was found by the
  // request after the deletion, so the failure is certain.
  EXPECT_EQ(kept.error().message(), "KiCad reported no error but 1 of the graphics are still on the board");
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), reads);
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox"), boxes + 1);
}

TEST_F(LiveEdits, RouteCopperWhoseCreatedItemsCannotBeReadMayStand) {
  // KiCad takes the copper but answers with a track it cannot describe and a
  // via without a KIID.
  standin.set_handler("kiapi.common.commands.CreateItems", [](const StandInRequest& q, StandInState&) {
    return answer_created_without_storing(q, [](const AnyItem& item, int) {
      AnyItem made = item;
      // Just the tracks are spoilt. A via goes back as it was sent, without a KIID, so one handler
      // serves both halves of the test.
      if (any_type_is(item, message_names::track)) made.set_value("\xff\xff\xff");
      return made;
    });
  });
  // A via without an id does not fail the route; it is merely missing from the list, so the number
  // of ids can be smaller than the number of vias asked for.
  auto vias_only = commit_route_copper(client, board, {}, {{"GND", 1, 1, 0.3, 0.6}});
  ASSERT_TRUE(vias_only) << vias_only.error().describe();
  EXPECT_TRUE(vias_only->via_ids.empty()) << "a via without KIID adds no id";

  auto routed = commit_route_copper(client, board, {{"GND", "F.Cu", 0.25, {{0, 0}, {1, 0}}}}, {});
  ASSERT_FALSE(routed);
  EXPECT_TRUE(outcome_unknown(routed.error())) << routed.error().describe();
  EXPECT_NE(routed.error().describe().find("KiCad returned an unreadable track"), std::string::npos);
  // The unreadable track is noticed when the commit has already been published, so it cannot be
  // dropped any more. That is why the second call reports an unknown outcome.
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.committed_messages; }),
            (std::vector<std::string>{"Route copper", "Route copper"}))
      << "both commits were published";
}

TEST_F(LiveEdits, ModelEditsAreComparedAsKiCadStoresThem) {
  auto before = read_placed_footprint_models(client, board, "R1").value();
  // KiCad stores offsets as whole nanometres: 0.1234567891 mm is 123,456.7891 nm and becomes
  // 123,457 nm, read back as 0.123457. The angle 270 comes back as -90. Comparing the raw request
  // with the read-back would report a good edit as failed.
  ModelEdit turn{ModelEdit::Kind::Replace, 0, {"m.step", {0.1234567891, 0, 0}, {0, 0, 270}, {1, 1, 1}, 1, true}};
  auto out = edit_placed_footprint_models(client, board, "R1", before, turn);
  auto* done = std::get_if<ModelEditOutcome::Done>(&out.value);
  ASSERT_NE(done, nullptr) << "KiCad's -90 for 270 and its whole nanometres are the requested list";
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->after.models[0].rotation_degrees.z, -90);
  EXPECT_EQ(done->after.models[0].offset_mm.x, 0.123457);

  // A list KiCad would store as the one it holds changes nothing: no undo step.
  const auto begins = standin.count("kiapi.common.commands.BeginCommit");
  // Brought into KiCad's form, 360 is 0 and 270 is -90, so this list equals the one already held.
  // The comparison has to happen before a commit is opened.
  ModelEdit same{ModelEdit::Kind::Replace, 0, {"m.step", {0.123457, 0, 0}, {360, 0, 270}, {1, 1, 1}, 1, true}};
  auto unchanged = edit_placed_footprint_models(client, board, "R1", done->after, same);
  auto* nothing = std::get_if<ModelEditOutcome::Done>(&unchanged.value);
  ASSERT_NE(nothing, nullptr);
  EXPECT_FALSE(nothing->changed);
  EXPECT_EQ(standin.count("kiapi.common.commands.BeginCommit"), begins);
}

TEST_F(LiveEdits, ModelEditRejectedOrUnprovenIsReportedAsSuch) {
  // This inspection serves all three edits below. It does not go stale, because the first is
  // refused and the handler installed afterwards stores nothing.
  auto before = read_placed_footprint_models(client, board, "R1").value();
  ModelEdit append{ModelEdit::Kind::Append, 0, {"extra.step", {}, {}, {1, 1, 1}, 1, true}};

  // KiCad refuses the update and the footprint reads back as it was.
  standin.add_fault("kiapi.common.commands.UpdateItems", status_fault(kiapi::common::AS_BAD_REQUEST, "refused"));
  // A refused update alone would not prove that the board is unchanged. The fresh read does, which
  // makes this a definite failure and not an uncertain one.
  auto rejected = edit_placed_footprint_models(client, board, "R1", before, append);
  auto* failed = std::get_if<ModelEditOutcome::Failed>(&rejected.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.message(),
            "KiCad rejected the 3D-model edit; fresh readback confirmed the footprint is unchanged");
  // KiCad's own refusal is kept as the cause, so its reason is not lost behind the summary.
  EXPECT_NE(failed->error.cause(), nullptr);

  // KiCad reports the update done, but the footprint still has its old list.
  standin.set_handler("kiapi.common.commands.UpdateItems", accept_updates_without_storing);
  auto unlanded = edit_placed_footprint_models(client, board, "R1", before, append);
  auto* u = std::get_if<ModelEditOutcome::Uncertain>(&unlanded.value);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->reason,
            "KiCad accepted the parent-footprint update, but fresh readback did not confirm the requested 3D-model "
            "list");
  // The outcome carries both lists, so the caller can show the difference: one model held and two
  // requested.
  ASSERT_TRUE(u->readback_models);
  EXPECT_EQ(u->readback_models->size(), 1u);
  EXPECT_EQ(u->requested_models.size(), 2u);
  EXPECT_EQ(u->kiid, before.kiid);

  // The update goes through but the read-back fails: uncertain, no read-back list.
  standin.add_fault("kiapi.common.commands.GetItems", {}, 1);
  // The empty fault above lets the read before the edit pass, and this one fails the read after
  // it. Without a second list there is nothing to compare, so the outcome is uncertain and its
  // read-back list is absent.
  standin.add_fault("kiapi.common.commands.GetItems", status_fault(kiapi::common::AS_NOT_READY, "busy"), 1);
  auto unread = edit_placed_footprint_models(client, board, "R1", before, append);
  auto* v = std::get_if<ModelEditOutcome::Uncertain>(&unread.value);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->readback_models);
}

TEST_F(LiveEdits, FlipOutcomesBeyondTheCompletedOne) {
  // Two footprints hold R1: refused before anything is sent.
  standin.add_item(board, footprint("R1", 60, 60));
  auto ambiguous = flip_items(client, "R1", "B.Cu");
  auto* refused = std::get_if<FlipOutcome::Failed>(&ambiguous.value);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->error.find<FootprintLookupError>(), nullptr) << refused->error.describe();
  EXPECT_EQ(standin.count("kiapi.common.commands.BeginCommit"), 0u);

  // KiCad answers one request with two results: the step is dropped.
  standin.set_handler("kiapi.board.commands.FlipItems", [](const StandInRequest& q, StandInState& st) {
    auto m = unpacked<kiapi::board::commands::FlipItems>(q.message);
    kiapi::board::commands::FlipItemsResponse r;
    // Both results are good and name the right footprint; only their number is wrong. Since it
    // cannot be said what was flipped, the commit is dropped before anything is published.
    for (int i = 0; i < 2; ++i) {
      auto* result = r.add_flipped_items();
      result->mutable_status()->set_code(cmd::ISC_OK);
      for (const auto& item : st.documents[0].items)
        if (testing::item_kiid(item) == m.items(0).value()) *result->mutable_item() = item;
    }
    return StandInReply::ok(r);
  });
  auto counted = flip_items(client, "R2", "B.Cu");
  auto* miscounted = std::get_if<FlipOutcome::Failed>(&counted.value);
  ASSERT_NE(miscounted, nullptr);
  EXPECT_EQ(miscounted->error.describe(),
            "KiCad batch failed; changes dropped: KiCad returned 2 flip results for 1 requested item");
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.dropped_commits; }), 1);

  // KiCad reports the flip done, but the footprint reads back on its old side.
  standin.set_handler("kiapi.board.commands.FlipItems", [](const StandInRequest& q, StandInState& st) {
    auto m = unpacked<kiapi::board::commands::FlipItems>(q.message);
    kiapi::board::commands::FlipItemsResponse r;
    auto* result = r.add_flipped_items();
    result->mutable_status()->set_code(cmd::ISC_OK);
    // The item goes back as the board holds it, still on F.Cu, with an OK status. The flip must
    // compare the layer and not rely on the status.
    for (const auto& item : st.documents[0].items)
      if (testing::item_kiid(item) == m.items(0).value()) *result->mutable_item() = item;
    return StandInReply::ok(r);
  });
  auto unproven = flip_items(client, "R2", "B.Cu");
  auto* uncertain = std::get_if<FlipOutcome::Uncertain>(&unproven.value);
  ASSERT_NE(uncertain, nullptr);
  EXPECT_EQ(uncertain->reason, "post-flip readback reports layer 'F.Cu', not the requested 'B.Cu'");
  EXPECT_EQ(uncertain->requested_layer, "B.Cu");
  // One message is recorded: the miscounted flip was dropped, while this one was published before
  // the wrong layer was noticed, hence uncertain and not failed.
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.committed_messages; }),
            std::vector<std::string>{"Flip footprint"});
}

TEST(PadReadback, PlacedPadRecordsFollowTheDefinition) {
  bt::FootprintInstance fp;
  auto* def = fp.mutable_definition();
  bt::Pad smd;
  smd.mutable_id()->set_value("pad-1");
  smd.set_number("1");
  smd.set_type(static_cast<bt::PadType>(2));
  smd.mutable_position()->set_x_nm(1'500'000);
  smd.mutable_position()->set_y_nm(-250'000);
  auto* stack = smd.mutable_pad_stack();
  stack->add_layers(bt::BL_F_Cu);
  stack->add_layers(bt::BL_F_Mask);
  stack->mutable_angle()->set_value_degrees(90);
  // The two copper layers get different shapes and widths, 1 mm on F.Cu and 2 mm on B.Cu, so the
  // test can tell which one the pad's summary fields are taken from.
  for (auto layer : {bt::BL_F_Cu, bt::BL_B_Cu}) {
    auto* copper = stack->add_copper_layers();
    copper->set_layer(layer);
    copper->set_shape(static_cast<bt::PadStackShape>(layer == bt::BL_F_Cu ? 2 : 1));
    copper->mutable_size()->set_x_nm(layer == bt::BL_F_Cu ? 1'000'000 : 2'000'000);
    copper->mutable_size()->set_y_nm(500'000);
  }
  bt::Pad hole;
  hole.set_number("2");
  hole.set_type(static_cast<bt::PadType>(1));
  // Setting the zeros creates the position message. Without it the pad would count as having no
  // position, which is an error and not the point (0, 0).
  hole.mutable_position()->set_x_nm(0);
  hole.mutable_position()->set_y_nm(0);
  auto* drill = hole.mutable_pad_stack()->mutable_drill();
  drill->set_shape(static_cast<bt::DrillShape>(1));
  drill->mutable_diameter()->set_x_nm(800'000);
  drill->mutable_diameter()->set_y_nm(800'000);
  drill->set_start_layer(static_cast<bt::BoardLayer>(3));
  drill->set_end_layer(static_cast<bt::BoardLayer>(34));
  bt::Pad odd;
  odd.set_number("3");
  odd.mutable_position()->set_x_nm(1);
  odd.mutable_position()->set_y_nm(2);
  // The drill exists but has no diameter, and its start layer is 0, a number without a name. Both
  // must come out as absent values instead of failing the pad.
  odd.mutable_pad_stack()->mutable_drill()->set_start_layer(static_cast<bt::BoardLayer>(0));
  *def->add_items() = pack_any(smd, message_names::pad);
  *def->add_items() = model_entry_message({"m.step", {}, {}, {1, 1, 1}, 1, true});  // not a pad: skipped
  *def->add_items() = pack_any(hole, message_names::pad);
  *def->add_items() = pack_any(odd, message_names::pad);

  auto pads = placed_pad_records(fp, "U1");
  ASSERT_TRUE(pads) << pads.error().describe();
  // Three of the four items are pads, and their order in the definition is kept, so the indexes
  // below follow the order in which they were added.
  ASSERT_EQ(pads->size(), 3u);
  const IpcPad& a = (*pads)[0];
  EXPECT_EQ(a.uuid, "pad-1");
  EXPECT_EQ(a.x, 1.5);
  EXPECT_EQ(a.y, -0.25);
  EXPECT_EQ(a.net, "") << "a pad without a net has an empty net, not none";
  EXPECT_EQ(a.layers, (std::vector<std::string>{"F.Cu", "F.Mask"}));
  EXPECT_EQ(a.pad_type, "smd");
  EXPECT_EQ(a.rotation_deg, 90);
  ASSERT_EQ(a.copper_layers.size(), 2u);
  EXPECT_EQ(a.shape, a.copper_layers[0].shape) << "the first copper layer's shape and size only";
  // 1,000,000 by 500,000 nm on F.Cu gives (1, 0.5); the 2 mm of B.Cu stays in its own copper layer
  // entry.
  EXPECT_EQ(a.size, (Point{1, 0.5}));
  EXPECT_FALSE(a.drill);
  const IpcPad& b = (*pads)[1];
  // An absent KIID is reported as no uuid, whereas an absent net was reported above as an empty
  // text. Code reading these records must treat the two differently.
  EXPECT_FALSE(b.uuid);
  EXPECT_EQ(b.pad_type, "thru_hole");
  ASSERT_TRUE(b.drill);
  EXPECT_EQ(b.drill->shape, "circle");
  EXPECT_EQ(b.drill->size, (Point{0.8, 0.8}));
  EXPECT_EQ(b.drill->start_layer, "F.Cu");
  EXPECT_EQ(b.drill->end_layer, "B.Cu");
  EXPECT_TRUE(b.layers.empty());
  EXPECT_FALSE(b.rotation_deg) << "a stack without an angle";
  const IpcPad& c = (*pads)[2];
  EXPECT_FALSE(c.pad_type) << "pad type 0 has no name";
  ASSERT_TRUE(c.drill);
  EXPECT_FALSE(c.drill->start_layer);
  EXPECT_FALSE(c.drill->size);

  // Without a definition it is unknown whether there are pads, so that is an error. A definition
  // with no items, tested last, is a valid footprint with an empty pad list.
  bt::FootprintInstance bare;
  EXPECT_EQ(placed_pad_records(bare, "U2").error().message(), "footprint 'U2' has no definition");
  bt::Pad nowhere;
  nowhere.set_number("7");
  *bare.mutable_definition()->add_items() = pack_any(nowhere, message_names::pad);
  // The pad's number is put in the message, which works because the pad could be parsed; the
  // unreadable one below can be named by its footprint alone.
  EXPECT_EQ(placed_pad_records(bare, "U2").error().message(), "footprint 'U2' pad '7' has no position");
  bt::FootprintInstance broken;
  AnyItem junk = pack_any(nowhere, message_names::pad);
  junk.set_value("\xff\xff");
  *broken.mutable_definition()->add_items() = junk;
  EXPECT_EQ(placed_pad_records(broken, "U3").error().message(), "footprint 'U3' has an unreadable pad");
  bt::FootprintInstance empty;
  empty.mutable_definition();
  EXPECT_TRUE(placed_pad_records(empty, "U4").value().empty());
}

// KiCad sends a through-hole pad's whole copper mask; a 2-layer board's pad
// keeps F.Cu and B.Cu, and an answer naming no copper trims nothing.
TEST(PlacedPadRecords, CopperIsTrimmedToTheBoardsEnabledLayers) {
  IpcPad pad;
  pad.layers = {"F.Cu", "In1.Cu", "In2.Cu", "In30.Cu", "B.Cu", "F.Mask", "B.Mask"};
  // The per-layer copper entries are filled beside the list of names, since trimming has to keep
  // both in step.
  for (const char* l : {"F.Cu", "In1.Cu", "B.Cu"}) pad.copper_layers.push_back(IpcPadStackLayer{l});
  std::vector<IpcPad> pads{pad};
  keep_enabled_copper(pads, {});
  EXPECT_EQ(pads[0].layers.size(), 7u);
  // 3 and 34 are copper, while 38, 39 and 44 are enabled but not copper and give no name here.
  const auto copper = enabled_copper_layer_names(enabled_layers_from_numbers({3, 34, 38, 39, 44}));
  EXPECT_EQ(copper, (std::vector<std::string>{"F.Cu", "B.Cu"}));
  keep_enabled_copper(pads, copper);
  // The three inner layers go and the order of the rest is kept. The masks stay although they are
  // not in the copper list, because trimming looks at copper names alone.
  EXPECT_EQ(pads[0].layers, (std::vector<std::string>{"F.Cu", "B.Cu", "F.Mask", "B.Mask"}));
  ASSERT_EQ(pads[0].copper_layers.size(), 2u);
  // B.Cu moves from index 2 to 1 once In1.Cu is removed, so an index into the copper entries taken
  // before trimming must not be used afterwards.
  EXPECT_EQ(pads[0].copper_layers[1].layer, "B.Cu");
}

}  // namespace
}  // namespace tolvane::ipc::test
