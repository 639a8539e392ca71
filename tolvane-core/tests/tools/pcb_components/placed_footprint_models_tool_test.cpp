// set_placed_footprint_models against the KiCad stand-in: inspection and its
// revision, a change only under the current revision and proven by a fresh
// read, the refusals of its arguments in their order, and the answers to a
// footprint that is missing, duplicated or changed by KiCad's user meanwhile.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/board_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/board/blocking_jobs.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_sexp/digest.hpp"
#include "../../../src/tools/pcb_components/placed_models.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using pcb_components::set_placed_footprint_models;
using ::tolvane::test::ok_answer;
using ::tolvane::test::refused_answer;

// The tool's body on a live-board context of the test's own, past the schema.
ToolAnswer placed_models(const json& args, const LiveBoardContext& context) {
  // Since the schema is not applied here, ill-typed arguments such as a numeric reference get as
  // far as read_models_request, whose own checks must then refuse them.
  return ::tolvane::test::run_body(pcb_components::read_models_request, set_placed_footprint_models, args, context);
}
using ::testing::HasSubstr;

// The live board's path as KiCad reports it: absolute, so on Windows with a drive.
#ifdef _WIN32
constexpr const char* kBoard = "C:/w/models.kicad_pcb";
constexpr const char* kOtherBoard = "C:/w/other.kicad_pcb";
#else
constexpr const char* kBoard = "/w/models.kicad_pcb";
constexpr const char* kOtherBoard = "/w/other.kicad_pcb";
#endif
// Counting this request shows whether an edit was even attempted: a refusal that leaves the count
// at 0 was decided before KiCad was asked to open a commit.
constexpr const char* kBeginCommit = "kiapi.common.commands.BeginCommit";

// Builds a footprint on the front copper layer at 5 mm, 5 mm, with no id of its own. The
// definition gets one pad and then the models in the order given, so model n is definition item n
// + 1. Tests that edit the stored footprint by position depend on that order.
bt::FootprintInstance footprint(const std::string& reference, std::vector<ipc::FootprintModel> models) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(reference);
  fp.mutable_position()->set_x_nm(5'000'000);
  fp.mutable_position()->set_y_nm(5'000'000);
  fp.mutable_orientation()->set_value_degrees(0);
  fp.set_layer(bt::BL_F_Cu);
  // A pad ahead of the models makes the definition a mixed list, as the tool has to tell model
  // entries from other items and must not take an item's position for a model index.
  bt::Pad pad;
  pad.set_number("1");
  *fp.mutable_definition()->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
  // An empty vector adds nothing, which leaves a footprint whose definition holds the pad alone.
  for (const auto& m : models) *fp.mutable_definition()->add_items() = ipc::model_entry_message(m);
  return fp;
}

// Rewrites the stored footprint of `reference` as KiCad's user would.
void edit_stored(StandInState& st, const std::string& reference,
                 const std::function<void(bt::FootprintInstance&)>& change) {
  // Document 0 is the board the fixture adds. Items that do not parse as a footprint, or carry
  // another reference, are skipped. The loop does not stop at the first match, so with a
  // duplicated reference each match would be changed.
  for (auto& item : st.documents.at(0).items) {
    bt::FootprintInstance fp;
    if (!fp.ParseFromString(item.value()) || ipc::footprint_reference(fp) != reference) continue;
    change(fp);
    item = ipc::pack_any(fp, ipc::message_names::footprint);
  }
}

class PlacedModelsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    standin.add_item(board, footprint("U1", {}));
    // R1's model has an offset of 0.5 in z and a rotation of 90 in z, both away from the defaults.
    // A replace that is meant to equal it must therefore name these two, while scale may be left
    // out because it is 1 on each axis.
    standin.add_item(board, footprint("R1", {{"r.step", {0, 0, 0.5}, {0, 0, 90}, {1, 1, 1}, 1, true}}));
  }
  // The body on the stand-in's board, with this fixture's session.
  ToolAnswer on_board(json args) {
    // The arguments are taken by value and the board is set here, so a case lists only what it is
    // about. A test that needs another board, or none, has to call placed_models directly.
    args["board"] = kBoard;
    LiveBoardContext context;
    context.ipc_address = standin.address();
    context.session = &session;
    return placed_models(args, context);
  }
  std::string revision(const std::string& reference) {
    return ok_answer(on_board(json{{"reference", reference}, {"mode", "inspect"}}))["models_revision"];
  }
  std::size_t commits() const { return standin.count(kBeginCommit); }
  // Returns a copy of the messages of the commits that landed, one per undo step, unlike
  // commits(), which counts commits begun.
  std::vector<std::string> undo_steps() {
    return standin.with_state([](StandInState& st) { return st.committed_messages; });
  }

  KiCadStandIn standin;
  // Initialised by a call on standin, so it must stay declared after it: members are constructed
  // in declaration order.
  ipc::DocumentSpecifier board = standin.add_board(kBoard);
  // The callback answers a default lock state for whatever path it is given, so no lock file on
  // disk can influence a test.
  BoardSession session{[](const fs::path&) { return sexp::KicadLockState{}; }};
};

TEST_F(PlacedModelsTool, InspectionWithoutModelsIsTheRevisionOverAnEmptyList) {
  json b = ok_answer(on_board(json{{"reference", "U1"}, {"mode", "inspect"}}));
  EXPECT_EQ(b["status"], "inspected");
  EXPECT_EQ(b["applied"], false);
  EXPECT_EQ(b["source"], "ipc");
  EXPECT_EQ(b["models"], json::array());
  EXPECT_EQ(b["model_count"], 0);
  EXPECT_TRUE(b["undo"].is_null());
  // footprint() sets no id, so the expected digest can only be built from the kiid that the answer
  // reports.
  const std::string kiid = b["kiid"];
  EXPECT_FALSE(kiid.empty());
  // The revision hashes board path, reference, kiid and the model list as JSON, with a NUL between
  // the fields. The NULs are added as characters because a string literal would be cut off at its
  // first one. Board and footprint identity are part of the digest, so two footprints with empty
  // lists still get different revisions.
  EXPECT_EQ(b["models_revision"],
            sexp::sha256_hex(std::string(kBoard) + '\0' + "U1" + '\0' + kiid + '\0' + "[]"));
  // An inspection alone is enough to enter the board in the session.
  EXPECT_TRUE(session.contains(kBoard));
}

TEST_F(PlacedModelsTool, AppendUnderTheRevisionIsOneUndoStepAndTheReadBackRevisionHolds) {
  const std::string before = revision("R1");
  json b = ok_answer(on_board(json{{"reference", "R1"},
                                   {"mode", "append"},
                                   {"expected_models_revision", before},
                                   {"model", {{"path", " extra.step "}, {"offset_mm", {{"x", 1.5}}}}}}));
  EXPECT_EQ(b["status"], "applied");
  EXPECT_EQ(b["applied"], true);
  EXPECT_EQ(b["undo"], "one KiCad undo step");
  ASSERT_EQ(b["model_count"], 2);
  // R1 already holds model 0, so the appended one comes last with index 1.
  EXPECT_EQ(b["models"][1]["index"], 1);
  // Only the path given, and x of the offset: every other field its default,
  // the path with its surrounding spaces.
  EXPECT_EQ(b["models"][1]["model"],
            (json{{"filename", " extra.step "},
                  {"offset_mm", {{"x", 1.5}, {"y", 0.0}, {"z", 0.0}}},
                  {"rotation_degrees", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
                  {"scale", {{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}},
                  {"visible", true},
                  {"opacity", 1.0}}));
  // The parentheses keep the macro from splitting its arguments at commas inside braces. The whole
  // list is compared, so a second commit would fail the test as surely as a missing one.
  EXPECT_EQ(undo_steps(), (std::vector<std::string>{"Edit placed footprint 3D models"}));
  EXPECT_NE(b["models_revision"], before);
  EXPECT_EQ(revision("R1"), b["models_revision"]) << "a later inspection hands out the read-back's revision";
}

TEST_F(PlacedModelsTool, AStaleRevisionNamesTheCurrentOneAndChangesNothing) {
  const std::string inspected = revision("R1");
  // KiCad's user hides the model after the inspection.
  standin.with_state([](StandInState& st) {
    // Item 1 is R1's model, behind the pad at item 0. Only its visibility changes, which shows
    // that the revision covers that flag and not just the path or the number of models.
    edit_stored(st, "R1", [](bt::FootprintInstance& fp) {
      bt::Footprint3DModel m;
      fp.definition().items(1).UnpackTo(&m);
      m.set_visible(false);
      fp.mutable_definition()->mutable_items(1)->PackFrom(m);
    });
    return 0;
  });
  const std::string current = revision("R1");
  ASSERT_NE(current, inspected);
  json e = refused_answer(on_board(json{{"reference", "R1"},
                                        {"mode", "remove"},
                                        {"model_index", 0},
                                        {"expected_models_revision", inspected}}));
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["error"]["target"], std::string(kBoard) + " footprint R1");
  EXPECT_EQ(e["error"]["reason"], "3D-model revision is now " + current);
  EXPECT_EQ(e["message"], "The placed footprint's 3D-model list changed after inspection. Re-inspect and retry "
                          "with revision " + current + ".");
  // No commit was begun, so the stale revision was caught ahead of the edit and there was nothing
  // to roll back.
  EXPECT_EQ(commits(), 0u);
  EXPECT_EQ(revision("R1"), current);
}

TEST_F(PlacedModelsTool, AChangeBetweenTheRevisionCheckAndTheEditIsStaleToo) {
  const std::string inspected = revision("R1");
  // The job reads the footprints once to check the revision; the user removes
  // the model just before the edit reads them again.
  Fault change;
  // RemoveLast drops the model and leaves the pad, so the second read finds an empty list. Index 0
  // would now be out of range for 0 entries, yet the expected answer is stale_target: the revision
  // has to be compared again before the index is applied.
  change.before = [](StandInState& st) {
    edit_stored(st, "R1", [](bt::FootprintInstance& fp) { fp.mutable_definition()->mutable_items()->RemoveLast(); });
  };
  // Faults for one command are used in the order queued. The first is empty and lets the revision
  // check read the list as inspected; the second runs its change just ahead of the next read.
  standin.add_fault("kiapi.common.commands.GetItems", {}, 1);
  standin.add_fault("kiapi.common.commands.GetItems", change, 1);
  json e = refused_answer(on_board(json{{"reference", "R1"},
                                        {"mode", "remove"},
                                        {"model_index", 0},
                                        {"expected_models_revision", inspected}}));
  // Taken only after the refusal, when both GetItems faults are spent. An earlier call would have
  // consumed them and moved the user's change to the wrong read.
  const std::string current = revision("R1");
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["error"]["reason"], "3D-model list changed immediately before mutation; revision is now " + current);
  EXPECT_EQ(e["message"], "The model list changed before KiCad could apply the edit. Re-inspect and retry with "
                          "revision " + current + ".");
  EXPECT_EQ(commits(), 0u);
}

// The request leaves out scale and the zero components of offset and rotation, and writes 90 and 1
// as integers. With defaults filled in and numbers compared by value it equals R1's stored model,
// so the tool must stop before opening a commit.
TEST_F(PlacedModelsTool, AReplaceEqualInEveryFieldIsUnchangedWithoutAnUndoStep) {
  const std::string inspected = revision("R1");
  json b = ok_answer(on_board(json{{"reference", "R1"},
                                   {"mode", "replace"},
                                   {"model_index", 0},
                                   {"expected_models_revision", inspected},
                                   {"model",
                                    {{"path", "r.step"},
                                     {"offset_mm", {{"z", 0.5}}},
                                     {"rotation_degrees", {{"z", 90}}},
                                     {"visible", true},
                                     {"opacity", 1}}}}));
  EXPECT_EQ(b["status"], "unchanged");
  EXPECT_EQ(b["applied"], false);
  EXPECT_TRUE(b["undo"].is_null());
  EXPECT_EQ(b["models_revision"], inspected);
  EXPECT_EQ(commits(), 0u);
}

// With one entry the only valid index is 0. Index 1 passes the argument checks, which know nothing
// of the list, and fails once the list has been read; hence handler_error and not
// invalid_argument.
TEST_F(PlacedModelsTool, RemoveAtTheCountIsOutOfRange) {
  json e = refused_answer(on_board(json{{"reference", "R1"},
                                        {"mode", "remove"},
                                        {"model_index", 1},
                                        {"expected_models_revision", revision("R1")}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_EQ(e["error"]["reason"], "3D-model index 1 is out of range for 1 entries");
  EXPECT_EQ(e["message"], "Placed-footprint 3D-model operation failed: 3D-model index 1 is out of range for 1 entries");
  EXPECT_EQ(commits(), 0u);
}

TEST_F(PlacedModelsTool, ARemoveThatLandsIsApplied) {
  json b = ok_answer(on_board(json{{"reference", "R1"},
                                   {"mode", "remove"},
                                   {"model_index", 0},
                                   {"expected_models_revision", revision("R1")}}));
  EXPECT_EQ(b["status"], "applied");
  EXPECT_EQ(b["models"], json::array());
}

// The checks run in the order reference, mode, model_index, model, expected_models_revision.
// Several cases lack more than one argument, and the expected field is the first in that order: a
// replace with neither index nor model reports model_index, an append with neither model nor
// revision reports model.
TEST_F(PlacedModelsTool, ArgumentRefusalsInTheirOrder) {
  const json model{{"path", "m.step"}};
  struct Case {
    json args;
    std::string field, reason;
  };
  // Some cases turn on the JSON type or exact bytes. An index of 1.0 is refused because it is a
  // floating-point value, though whole. The path with a NUL is built with length 3, since the
  // literal alone would end after "a". A model given as a plain string has no path to read, so
  // model.path is reported.
  const std::vector<Case> cases = {
      {{{"mode", "inspect"}}, "reference", "missing or not a string"},
      {{{"reference", 7}, {"mode", "inspect"}}, "reference", "missing or not a string"},
      {{{"reference", " \t"}, {"mode", "inspect"}}, "reference", "must not be empty"},
      {{{"reference", "R1"}}, "mode", "missing or not a string"},
      {{{"reference", "R1"}, {"mode", "Inspect"}}, "mode", "must be inspect, append, replace, or remove"},
      // remove needs its index whatever the revision holds; replace reports the index first.
      {{{"reference", "R1"}, {"mode", "remove"}, {"expected_models_revision", "x"}}, "model_index",
       "is required for replace and remove"},
      {{{"reference", "R1"}, {"mode", "replace"}}, "model_index", "is required for replace and remove"},
      {{{"reference", "R1"}, {"mode", "replace"}, {"model_index", 1.0}, {"model", model}}, "model_index",
       "is required for replace and remove"},
      {{{"reference", "R1"}, {"mode", "remove"}, {"model_index", -1}}, "model_index",
       "is required for replace and remove"},
      {{{"reference", "R1"}, {"mode", "append"}}, "model", "is required for append and replace"},
      {{{"reference", "R1"}, {"mode", "append"}, {"model", {{"path", "  "}}}}, "model.path",
       "must be non-empty and contain no NUL"},
      {{{"reference", "R1"}, {"mode", "append"}, {"model", {{"path", std::string("a\0b", 3)}}}}, "model.path",
       "must be non-empty and contain no NUL"},
      {{{"reference", "R1"}, {"mode", "append"}, {"model", "m.step"}}, "model.path",
       "must be non-empty and contain no NUL"},
      {{{"reference", "R1"}, {"mode", "append"}, {"model", {{"path", "m.step"}, {"opacity", 1.5}}}}, "model.opacity",
       "must be finite and between 0 and 1"},
      {{{"reference", "R1"}, {"mode", "append"}, {"model", model}}, "expected_models_revision",
       "is required for append, replace, and remove; inspect first"},
      {{{"reference", "R1"}, {"mode", "append"}, {"model", model}, {"expected_models_revision", ""}},
       "expected_models_revision", "is required for append, replace, and remove; inspect first"},
  };
  for (const auto& c : cases) {
    json e = refused_answer(on_board(c.args));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.args.dump();
    EXPECT_EQ(e["error"]["field"], c.field) << c.args.dump();
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.args.dump();
    EXPECT_EQ(e["message"], "Argument '" + c.field + "' is invalid: " + c.reason);
  }
  // An inspection sends this request, so the cases must not call revision(); they use fixed
  // strings for the revision, and one count after the loop then covers them all.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetOpenDocuments"), 0u) << "nothing reaches KiCad";

  // Called directly because on_board would fill in the board. A missing board comes back as an
  // error in place of an answer, not as a refusal with a kind and field, so that must be asserted
  // before error() is read.
  auto no_board = placed_models(json{{"reference", "R1"}, {"mode", "inspect"}}, LiveBoardContext{});
  ASSERT_FALSE(no_board);
  EXPECT_EQ(no_board.error().message(), "Missing required argument: 'board'");
}

TEST_F(PlacedModelsTool, UnknownAndDuplicatedReferences) {
  json missing = refused_answer(on_board(json{{"reference", "R9"}, {"mode", "inspect"}}));
  EXPECT_EQ(missing["error"],
            (json{{"kind", "stale_target"}, {"target", "R9"}, {"reason", "no placed footprint has this exact reference"}}));
  EXPECT_EQ(missing["message"], "Footprint 'R9' not found");

  // This second R1 has no models, unlike the first. The reference alone decides the match, and the
  // tool refuses instead of choosing one; candidates are numbered from 0.
  standin.add_item(board, footprint("R1", {}));
  json twice = refused_answer(on_board(json{{"reference", "R1"}, {"mode", "inspect"}}));
  EXPECT_EQ(twice["error"], (json{{"kind", "ambiguous_target"}, {"target", "R1"}, {"candidates", {"match 0", "match 1"}}}));
  EXPECT_EQ(twice["message"], "Footprint reference 'R1' is ambiguous: KiCad returned 2 matches");
}

TEST_F(PlacedModelsTool, AStoredValueKiCadKeepsInAnotherFormIsUncertain) {
  // The stored opacity narrowed to single precision: 0.3 reads back as
  // 0.30000001192..., which is not the list that was asked for. (Angles and
  // whole nanometres are KiCad's own forms, which the read-back accepts.)
  Fault stored_as_float;
  // Runs once the update has been handled, so the commit goes through and the fresh read that
  // follows sees the altered value.
  stored_as_float.after = [](StandInState& st) {
    edit_stored(st, "R1", [](bt::FootprintInstance& fp) {
      for (auto& item : *fp.mutable_definition()->mutable_items()) {
        bt::Footprint3DModel m;
        // Unpacking fails for the pad, which is of another type, and leaves it untouched.
        if (!item.UnpackTo(&m)) continue;
        // R1's own opacity of 1 is exact in single precision and survives. Only the appended 0.3
        // changes, so one differing field in one model is enough to leave the edit unproven.
        m.set_opacity(static_cast<float>(m.opacity()));
        item.PackFrom(m);
      }
    });
  };
  standin.add_fault("kiapi.common.commands.UpdateItems", stored_as_float, 1);
  // The inspection inside these arguments sends no UpdateItems, so the queued fault is still
  // waiting when the append runs.
  json e = refused_answer(on_board(json{{"reference", "R1"},
                                        {"mode", "append"},
                                        {"expected_models_revision", revision("R1")},
                                        {"model", {{"path", "glass.step"}, {"opacity", 0.3}}}}));
  const std::string detail =
      "KiCad accepted the parent-footprint update, but fresh readback did not confirm the requested 3D-model list";
  EXPECT_EQ(e["error"], (json{{"kind", "mutation_outcome_uncertain"},
                              {"operation", "set_placed_footprint_models"},
                              {"path", kBoard},
                              {"reason", detail}}));
  EXPECT_EQ(e["message"], "KiCad may have changed footprint R1, but fresh readback did not prove the requested model "
                          "list. Inspect before retrying. " + detail);
  // The commit did land, which is why the outcome is reported as uncertain and not as a rejection:
  // a blind retry could append the model twice.
  EXPECT_EQ(undo_steps().size(), 1u);
}

TEST_F(PlacedModelsTool, KiCadsOwnFormOfAnAngleIsTheRequestedList) {
  // KiCad keeps 270 degrees as -90: the read-back is the list asked for, and
  // the answer shows what KiCad holds.
  json b = ok_answer(on_board(json{{"reference", "R1"},
                                   {"mode", "append"},
                                   {"expected_models_revision", revision("R1")},
                                   {"model", {{"path", "turned.step"}, {"rotation_degrees", {{"z", 270}}}}}}));
  EXPECT_EQ(b["status"], "applied");
  // 270 - 360 = -90, the same orientation. The comparison has to treat the two as equal, while the
  // answer and its revision use the stored -90, so the revision still holds at the next
  // inspection.
  EXPECT_EQ(b["models"][1]["model"]["rotation_degrees"]["z"], -90.0);
  EXPECT_EQ(revision("R1"), b["models_revision"]);
}

TEST_F(PlacedModelsTool, ADroppedCommitWithTheOldListReadBackIsARejection) {
  Fault refuse_update;
  // The update is refused without touching the stored footprint. The fresh read then returns the
  // old list, which lets the tool state that nothing changed instead of reporting an uncertain
  // outcome.
  refuse_update.status = kiapi::common::AS_BAD_REQUEST;
  refuse_update.error_message = "refused";
  standin.add_fault("kiapi.common.commands.UpdateItems", refuse_update, 1);
  const std::string inspected = revision("R1");
  json e = refused_answer(on_board(json{{"reference", "R1"},
                                        {"mode", "append"},
                                        {"expected_models_revision", inspected},
                                        {"model", {{"path", "b.step"}}}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  // Only the tool's own wording is matched; what follows the last colon is left open.
  EXPECT_THAT(e["message"].get<std::string>(),
              HasSubstr("Placed-footprint 3D-model operation failed: KiCad rejected the 3D-model edit; fresh readback "
                        "confirmed the footprint is unchanged: "));
  EXPECT_EQ(revision("R1"), inspected);
}

TEST_F(PlacedModelsTool, KiCadWithoutTheBoardOrWithoutAnEditor) {
  LiveBoardContext context;
  context.ipc_address = standin.address();
  context.session = &session;
  // KiCad answers here, but the board it has open is not the one named, so the refusal is about
  // the document and not about the editor.
  json other =
      refused_answer(placed_models(json{{"board", kOtherBoard}, {"reference", "R1"}, {"mode", "inspect"}}, context));
  EXPECT_EQ(other["error"]["kind"], "wrong_document") << other.dump();
  EXPECT_THAT(other["message"].get<std::string>(), HasSubstr("Tolvane did not read or modify another board."));

  Fault unhandled;
  unhandled.status = kiapi::common::AS_UNHANDLED;
  // The request now names the open board, so only the unhandled status can cause the refusal.
  // KiCad is reachable but has no handler for the open-documents request.
  standin.add_fault("kiapi.common.commands.GetOpenDocuments", unhandled, 1);
  json e = refused_answer(on_board(json{{"reference", "R1"}, {"mode", "inspect"}}));
  EXPECT_EQ(e["error"]["kind"], "editor_unavailable");
  EXPECT_EQ(e["error"]["editor"], "pcb");
  EXPECT_THAT(e["message"].get<std::string>(), ::testing::StartsWith("KiCad must be running with the requested board "
                                                                     "open: "));

  BoardFolder folder;
  // Only the address changes; the session stays the fixture's. The kind matches the unhandled case
  // above, and the start of the message is what tells an unreachable KiCad from one without the
  // board editor.
  context.ipc_address = folder.dead_address();
  json dead = refused_answer(placed_models(json{{"board", kBoard}, {"reference", "R1"}, {"mode", "inspect"}}, context));
  EXPECT_EQ(dead["error"]["kind"], "editor_unavailable");
  EXPECT_THAT(dead["message"].get<std::string>(),
              ::testing::StartsWith("KiCad could not serve the requested live-board operation: "));
}

}  // namespace
}  // namespace tolvane::core::test
