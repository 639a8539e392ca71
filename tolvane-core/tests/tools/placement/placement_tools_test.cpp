// The placement toolset through tools/call: what its schemas refuse, where
// score_placement reads the board from, and the decoupling-row planner from
// its argument checks to an applied plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/placement/decoupling_rows.hpp"
#include "../../../src/tools/placement/plan_copy.hpp"
#include "../../../src/tools/placement/scoring.hpp"
#include "../../support/board_support.hpp"
#include "../../support/placement_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core::placement_test {
namespace {

namespace fs = std::filesystem;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using test::BoardFolder;
using test::error_json;
using test::first_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own board folder, its own temporary folder and a tool caller with the
// placement toolset. The order of the members matters: tmpdir_ needs the path of tmp_, and the
// environment is in place before tools_ is built. Destruction runs the other way, so tools_ goes
// before the folders do.
class PlacementTools : public ::testing::Test {
 protected:
  void SetUp() override { tools_.context().options.ipc_address = folder_.dead_address(); }
  fs::path board(TestBoard& b, const std::string& name = "main.kicad_pcb") { return folder_.board(name, b.text()); }
  // Builds a valid call for U1 and C1, then lays the test's own arguments over it. The update
  // works key by key, so a given capacitor_references replaces the whole list and does not extend
  // it.
  json rows(const fs::path& board, json extra) {
    json args{{"board", board.string()}, {"ic_reference", "U1"}, {"capacitor_references", {"C1"}}};
    args.update(extra);
    return args;
  }
  // Boards live in folder_, not in tmp_, so whatever is found here was left behind by a scratch
  // copy made during scoring or planning.
  bool temp_folder_empty() const { return fs::is_empty(tmp_.path()); }

  BoardFolder folder_;
  tolvane::test::TempDir tmp_{"tvp-tmp"};
  // Redirects the system's temporary folder to tmp_, which is what lets temp_folder_empty see the
  // scratch copies.
  tolvane::test::ScopedEnv tmpdir_{tolvane::test::kTempDirVariable, tmp_.path().c_str()};
  // KiCad passes its API socket and token through these two variables, so the fixture holds both
  // for the length of a test.
  tolvane::test::ScopedEnv socket_{"KICAD_API_SOCKET", nullptr};
  tolvane::test::ScopedEnv token_{"KICAD_API_TOKEN", nullptr};
  ::tolvane::test::ToolCall tools_{{"placement"}};
};

// U1 at (50, 50), box 48..52, and C1 (100nF, 1.6 x 0.8) far from it: the
// board scores 85 until C1 comes within 2.5 mm.
TestBoard far_capacitor_board() {
  TestBoard b;
  // C1 is about 33 mm from U1's box, which costs the 15 points of one too-far capacitor.
  b.add(ic("U1", 50, 50)).add(capacitor("C1", "100nF", 80, 70)).rect_outline(0, 0, 100, 100);
  return b;
}

// ---- what the schemas refuse ----

TEST_F(PlacementTools, TheSchemasRefuseAnEmptyCapacitorListAZeroDisplacementAndStrayArguments) {
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  // The text is kept to show that refused calls, and the planning call at the end, leave the file
  // alone.
  const std::string before = test::read_text(p);
  tools_.refused("place_decoupling_caps", rows(p, {{"capacitor_references", json::array()}}));
  tools_.refused("place_decoupling_caps", rows(p, {{"side", "Bottom"}}));
  tools_.refused("refine_placement_force_directed", {{"board", p.string()}, {"max_displacement_mm", 0}});
  // dry_run is an argument of the planners; scoring never writes, so its schema refuses it as
  // unknown.
  tools_.refused("score_placement", {{"board", p.string()}, {"dry_run", true}});
  EXPECT_EQ(test::read_text(p), before);
  // A positive limit passes the schema and reaches the planner.
  json planned = tools_.ok("refine_placement_force_directed", {{"board", p.string()}, {"max_displacement_mm", 0.01}});
  // No dry_run was passed, so this also pins down that planning without writing is the default.
  EXPECT_EQ(planned["dry_run"], true);
}

// ---- where the score comes from ----

struct SourceCase {
  std::string name;
  int setup;  // 0 KiCad down, 1 another board open, 2 no PCB editor, 3 this board open
  // The source the answer must report. It also picks the expected score, 100 for ipc and 85 for
  // the file.
  std::string source;
};

class ScoreSource : public PlacementTools, public ::testing::WithParamInterface<SourceCase> {};

// The file and KiCad's text hold different placements on purpose, so the score shows which of the
// two was really read, whatever the source label says.
TEST_P(ScoreSource, KiCadsTextOnlyWhenItHoldsThisBoard) {
  const SourceCase& c = GetParam();
  TestBoard saved = far_capacitor_board();  // 85 from the file
  fs::path p = board(saved);
  TestBoard live_board;
  // C1 at y 53 is 1 mm from U1's box, within its limit, and its own box starts at 52.6, clear of
  // U1.
  live_board.add(ic("U1", 50, 50)).add(capacitor("C1", "100nF", 50, 53)).rect_outline(0, 0, 100, 100);
  const std::string live_text = live_board.text();  // 100 from KiCad's unsaved state
  KiCadStandIn kicad;
  if (c.setup == 1) kicad.add_board(folder_.board("other.kicad_pcb").string());
  if (c.setup == 2) {
    Fault f;
    f.status = kiapi::common::AS_UNHANDLED;
    f.error_message = "no handler";
    kicad.add_fault("kiapi.common.commands.GetOpenDocuments", f, -1);
  }
  if (c.setup == 3) {
    auto spec = kicad.add_board(p.string());
    kicad.with_state([&](StandInState& st) { st.find(spec)->contents = live_text; });
  }
  if (c.setup != 0) tools_.context().options.ipc_address = kicad.address();
  json s = tools_.ok("score_placement", {{"board", p.string()}});
  EXPECT_EQ(s["source"], c.source);
  EXPECT_EQ(s["score"], c.source == "ipc" ? 100 : 85);
}

// The last argument names each case after its name field, which must therefore hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Sources, ScoreSource,
                         ::testing::Values(SourceCase{"kicad_down", 0, "saved_file"},
                                           SourceCase{"other_board_open", 1, "saved_file"},
                                           SourceCase{"no_pcb_editor", 2, "saved_file"},
                                           SourceCase{"this_board_open", 3, "ipc"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PlacementTools, AMissingBoardIsFileNotFoundWithThePathAsGiven) {
  // The path goes through a folder that does not exist and back out. The message must repeat it
  // exactly, so a normalised path would fail the check.
  const std::string path = (folder_.path() / "gone" / ".." / "none.kicad_pcb").string();
  json e = tools_.refused("score_placement", {{"board", path}});
  EXPECT_EQ(e["error"]["kind"], "file_not_found");
  EXPECT_EQ(e["message"], "Board file not found: " + path);
}

// Planning scores a changed text through a scratch copy. Its before and after scores can be
// compared only if the copy gives the same answer as the file, so the whole JSON is compared and
// not just the score.
TEST_F(PlacementTools, AScoredCopyEqualsTheScoredFileAndLeavesNoFolder) {
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  json direct = tools_.ok("score_placement", {{"board", p.string()}});
  auto copy = placement::score_board_text(live_board_context(tools_.context()), test::read_text(p));
  ASSERT_TRUE(copy) << copy.error().describe();
  EXPECT_EQ(*copy, direct);
  auto empty = placement::score_board_text(live_board_context(tools_.context()), "");
  EXPECT_FALSE(empty);  // an empty text does not parse: the scorer fails, and so does the scoring
  // Checked after both calls, so the failed scoring must clean up as well as the successful one.
  EXPECT_TRUE(temp_folder_empty());
}

// ---- decoupling rows: planning ----

TEST_F(PlacementTools, AutoPlansTheBottomRowCentredUnderTheIc) {
  // U1's box ends at y 52. Adding the default 0.5 mm spacing and half of C1's 0.8 mm height gives
  // 52.9, and x is U1's centre. C1 then stands 0.9 mm from the box, within 2.5, so the score rises
  // from 85 to 100.
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  json autos = tools_.ok("place_decoupling_caps", rows(p, json::object()));
  json bottom = tools_.ok("place_decoupling_caps", rows(p, {{"side", "bottom"}}));
  // The whole answers match, so the side reported for auto is the one it chose and not the word
  // auto.
  EXPECT_EQ(autos, bottom);
  EXPECT_EQ(autos["side"], "bottom");
  EXPECT_EQ(autos["planned_moves"], json::parse(R"([{"from":{"x":80.0,"y":70.0},"reference":"C1",
                                                     "to":{"x":50.0,"y":52.9}}])"));
  EXPECT_EQ(autos["plan_status"], "applicable");
  EXPECT_EQ(autos["blocking_reasons"], json::array());
  EXPECT_EQ(autos["score_before"], 85);
  EXPECT_EQ(autos["score_after_plan"], 100);
  EXPECT_EQ(autos["verdict_after_plan"], "pass");
  EXPECT_EQ(autos["dry_run"], true);
  EXPECT_EQ(test::read_text(p), b.text());
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(PlacementTools, TheBodyRefusesASideOutsideItsFiveWordsLetterCaseIncluded) {
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  // Calls the argument reader directly, since the schema would refuse this word before the reader
  // ran. The reader has to hold the rule by itself.
  auto r = placement::read_place_decoupling_caps(rows(p, {{"side", "Top"}}));
  ASSERT_FALSE(r);
  json e = error_json(::tolvane::test::answer_of(r.error()));
  EXPECT_EQ(e["error"]["field"], "side");
  EXPECT_EQ(e["error"]["reason"], "must be auto|left|right|top|bottom");
  EXPECT_EQ(e["message"], "Argument 'side' must be one of auto, left, right, top, bottom");
}

// The row follows the text order of the references, so C10 comes before C2 even though C2 is
// listed first.
TEST_F(PlacementTools, ATopRowPutsC10BeforeC2AGapApart) {
  TestBoard b;
  b.add(ic("U1", 50, 50)).add(capacitor("C2", "100nF", 80, 70)).add(capacitor("C10", "100nF", 85, 70));
  b.rect_outline(0, 0, 100, 100);
  fs::path p = board(b);
  json plan = tools_.ok("place_decoupling_caps", rows(p, {{"capacitor_references", {"C2", "C10"}}, {"side", "top"}}));
  EXPECT_EQ(plan["planned_moves"][0]["reference"], "C10");
  // Two widths of 1.6 and a gap of 0.5 make a row of 3.7 mm, centred on x 50 from 48.15 to 51.85.
  // The centres fall at 48.95 and 51.05. Above the IC, y is 48 - 0.5 - 0.4 = 47.1.
  EXPECT_EQ(plan["planned_moves"][0]["to"], json({{"x", 48.95}, {"y", 47.1}}));
  EXPECT_EQ(plan["planned_moves"][1]["reference"], "C2");
  EXPECT_EQ(plan["planned_moves"][1]["to"], json({{"x", 51.05}, {"y", 47.1}}));
  EXPECT_EQ(plan["plan_status"], "applicable");
}

TEST_F(PlacementTools, ALeftRowOfTallCapacitorsStepsByTheirHeight) {
  TestBoard b;
  b.add(ic("U1", 50, 50));
  for (const char* ref : {"C1", "C2"}) {
    TestFootprint c = capacitor(ref, "100nF", ref[1] == '1' ? 80 : 85, 70);
    // The numbers are min x, min y, max x, max y, so the capacitor is 0.8 mm wide and 1.6 mm high.
    c.courtyard = std::array<double, 4>{-0.4, -0.8, 0.4, 0.8};
    b.add(c);
  }
  b.rect_outline(0, 0, 100, 100);
  fs::path p = board(b);
  json plan = tools_.ok("place_decoupling_caps", rows(p, {{"capacitor_references", {"C2", "C1"}}, {"side", "left"}}));
  // In a side row the width sets the offset from the IC, 48 - 0.5 - 0.4 = 47.1, and the height
  // sets the step, 1.6 + 0.5 = 2.1 mm. A step taken from the width would make the boxes overlap.
  EXPECT_EQ(plan["planned_moves"][0]["to"], json({{"x", 47.1}, {"y", 48.95}}));
  EXPECT_EQ(plan["planned_moves"][1]["to"], json({{"x", 47.1}, {"y", 51.05}}));
  EXPECT_EQ(plan["verdict_after_plan"], "pass");  // the two boxes stand 0.5 mm apart
  EXPECT_EQ(plan["plan_status"], "applicable");
}

TEST_F(PlacementTools, ZeroSpacingTouchesTheIcAndANegativeOneOverlapsIt) {
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  json touching = tools_.ok("place_decoupling_caps", rows(p, {{"spacing_mm", 0}}));
  // The box runs from y 52 to 52.8 and shares only an edge with U1, which is not an overlap, so
  // the plan stays applicable.
  EXPECT_EQ(touching["planned_moves"][0]["to"], json({{"x", 50.0}, {"y", 52.4}}));
  EXPECT_EQ(touching["plan_status"], "applicable");
  // A negative spacing is accepted and left for the score to judge. C1's box becomes y 51..51.8,
  // inside U1: the distance deduction goes, but the overlap costs 20, so 85 falls to 80.
  json inside = tools_.ok("place_decoupling_caps", rows(p, {{"spacing_mm", -1}}));
  EXPECT_EQ(inside["planned_moves"][0]["to"], json({{"x", 50.0}, {"y", 51.4}}));
  EXPECT_EQ(inside["verdict_after_plan"], "hard_fail");
  // Both reasons are given, the score first. The verdict before was pass in spite of the 15 points
  // lost, so the hard failure is new.
  EXPECT_EQ(inside["blocking_reasons"],
            json({"the plan does not improve the score (85 → 80)",
                  "the plan introduces a hard failure the board did not have (verdict \"pass\" → hard_fail)"}));
}

TEST_F(PlacementTools, AnUnchangedScoreBlocksAndAHardFailBeforeAddsNoHardFailureReason) {
  TestBoard placed;
  // C1 already stands where the planner would put it, so the move goes nowhere. An equal score is
  // no improvement, and the plan is blocked.
  placed.add(ic("U1", 50, 50)).add(capacitor("C1", "100nF", 50, 52.9)).rect_outline(0, 0, 100, 100);
  fs::path p = board(placed);
  json same = tools_.ok("place_decoupling_caps", rows(p, json::object()));
  EXPECT_EQ(same["planned_moves"][0]["from"], same["planned_moves"][0]["to"]);
  EXPECT_EQ(same["blocking_reasons"], json({"the plan does not improve the score (100 → 100)"}));
  EXPECT_EQ(same["plan_status"], "blocked");

  TestBoard overlapping = far_capacitor_board();
  // R1 and R2 overlap from the start, so the board is a hard_fail before any plan. The plan adds a
  // second overlap, but that reason is kept for boards that had no hard failure, and it must not
  // appear here.
  TestFootprint r1{"R1", "10k", 10, 10};
  TestFootprint r2{"R2", "10k", 10.2, 10};
  overlapping.add(r1).add(r2);
  fs::path q = board(overlapping, "overlap.kicad_pcb");
  json hard = tools_.ok("place_decoupling_caps", rows(q, {{"spacing_mm", -1}}));
  EXPECT_EQ(hard["verdict_after_plan"], "hard_fail");
  for (const json& reason : hard["blocking_reasons"]) {
    EXPECT_THAT(reason.get<std::string>(), ::testing::Not(HasSubstr("hard failure"))) << reason;
  }
}

TEST_F(PlacementTools, TheOutlineDecidesContainment) {
  // Each board gets its own file name, so the cases do not overwrite one another within the
  // folder.
  auto plan_on = [&](TestBoard b, const std::string& name) {
    return tools_.ok("place_decoupling_caps", rows(board(b, name), json::object()));
  };
  auto with_outline = [](double max_y) {
    TestBoard b;
    b.add(ic("U1", 50, 50)).add(capacitor("C1", "100nF", 80, 40)).rect_outline(0, 0, 100, max_y);
    return b;
  };
  // The planned box reaches down to y 53.3.
  EXPECT_EQ(plan_on(with_outline(53.3), "touch.kicad_pcb")["plan_status"], "applicable");
  // C1's planned box ends at 52.9 + 0.4 = 53.3. An outline ending there contains it, and one a
  // thousandth shorter blocks the plan with this reason first.
  EXPECT_EQ(plan_on(with_outline(53.299), "short.kicad_pcb")["blocking_reasons"][0],
            "C1 plans to (50, 52.9), outside the board outline (0, 0)..(100, 53.299)");
  TestBoard l_shape;
  // The parts are close together here; it is the outline's shape alone that puts this reason first
  // in the list.
  l_shape.add(ic("U1", 20, 20)).add(capacitor("C1", "100nF", 30, 30)).l_outline();
  json u = plan_on(l_shape, "l.kicad_pcb");
  EXPECT_EQ(u["blocking_reasons"][0],
            "the board outline is unproven; bounding-box containment cannot authorize capacitor placement; use small "
            "explicit moves and KiCad validation");
  // A board with no outline is treated differently from one with an unproven outline: there is
  // nothing to be outside of, so no reason mentions it.
  TestBoard none;
  none.add(ic("U1", 50, 50)).add(capacitor("C1", "100nF", 80, 70));
  json n = plan_on(none, "none.kicad_pcb");
  for (const json& r : n["blocking_reasons"]) EXPECT_THAT(r.get<std::string>(), ::testing::Not(HasSubstr("outline")));
}

TEST_F(PlacementTools, ArgumentAndLookupRefusals) {
  TestBoard b = far_capacitor_board();
  TestFootprint silk = capacitor("C8", "100nF", 10, 10);
  // C8 has a courtyard, but on a silkscreen layer it belongs to neither side, so it counts as
  // present and yet not placeable.
  silk.layer = "F.SilkS";
  b.add(silk);
  fs::path p = board(b);
  // C1 is listed three times and named once in the refusal.
  json dup = tools_.refused("place_decoupling_caps", rows(p, {{"capacitor_references", {"C1", "C1", "C1"}}}));
  EXPECT_EQ(dup["error"]["reason"], "listed more than once: C1");
  EXPECT_EQ(dup["message"], "Argument 'capacitor_references' lists the same reference more than once: C1");
  json missing = tools_.refused("place_decoupling_caps", rows(p, {{"capacitor_references", {"C9", "C1", "C8"}}}));
  // The refusal gathers each unusable reference with its own cause, in the order of the argument,
  // and leaves out C1, which is fine. A caller can then correct the list in one go.
  EXPECT_EQ(missing["error"]["reason"], "C9 (not on this board); C8 (no usable courtyard geometry)");
  EXPECT_EQ(missing["message"],
            "Argument 'capacitor_references' names references that cannot be placed: C9 (not on this board); C8 (no "
            "usable courtyard geometry)");
  json no_ic = tools_.refused("place_decoupling_caps", rows(p, {{"ic_reference", "U7"}}));
  EXPECT_EQ(no_ic["error"]["field"], "ic_reference");
  EXPECT_EQ(no_ic["message"], "No footprint 'U7' on the board");
  EXPECT_EQ(test::read_text(p), b.text());
}

// ---- decoupling rows: applying ----

TEST_F(PlacementTools, AnAppliedPlanIsWrittenInOneEditAndRescored) {
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  // Planning and applying share one call; only dry_run false makes it write. The answer then
  // carries applied and score_after in place of a mere forecast.
  json done = tools_.ok("place_decoupling_caps", rows(p, {{"dry_run", false}}));
  EXPECT_EQ(done["dry_run"], false);
  EXPECT_EQ(done["applied"], json::parse(R"([{"reference":"C1","rotation":0.0,"x":50.0,"y":52.9}])"));
  EXPECT_EQ(done["score_before"], 85);
  EXPECT_EQ(done["score_after"], 100);
  EXPECT_EQ(done["verdict_after"], "pass");
  EXPECT_EQ(done["plan_status"], "applicable");
  // Scores the file again in a separate call, so the reported 100 is checked against what was
  // really written.
  json rescored = tools_.ok("score_placement", {{"board", p.string()}});
  EXPECT_EQ(rescored["score"], 100);
  // The position is written in its short form, without trailing zeros and without an angle for a
  // rotation of 0.
  EXPECT_THAT(test::read_text(p), HasSubstr("(at 50 52.9)"));
  EXPECT_TRUE(temp_folder_empty());
}

// The same blocked plan that a dry run only reports must become a refusal once writing is asked
// for. The reasons come as a list for programs and inside the message for people, and the file
// stays as it was.
TEST_F(PlacementTools, ABlockedPlanIsNeverApplied) {
  TestBoard placed;
  placed.add(ic("U1", 50, 50)).add(capacitor("C1", "100nF", 50, 52.9)).rect_outline(0, 0, 100, 100);
  fs::path p = board(placed);
  json e = tools_.refused("place_decoupling_caps", rows(p, {{"dry_run", false}}));
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["operation"], "place_decoupling_caps");
  EXPECT_EQ(e["error"]["reasons"], json({"the plan does not improve the score (100 → 100)"}));
  EXPECT_EQ(e["message"],
            "place_decoupling_caps refuses to apply a blocked plan: the plan does not improve the score (100 → 100)");
  EXPECT_EQ(test::read_text(p), placed.text());
}

TEST_F(PlacementTools, ApplyIsRefusedWhileKiCadHoldsTheBoard) {
  TestBoard b = far_capacitor_board();
  fs::path p = board(b);
  KiCadStandIn kicad;
  auto spec = kicad.add_board(p.string());
  // KiCad's text equals the file, so the plan itself would be applicable. What stops the write is
  // that KiCad holds the board and its next save would undo the edit.
  kicad.with_state([&](StandInState& st) { st.find(spec)->contents = b.text(); });
  tools_.context().options.ipc_address = kicad.address();
  CallToolResult r = tools_.call("place_decoupling_caps", rows(p, {{"dry_run", false}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(first_text(r), StartsWith("KiCAD currently holds this board open, and a place_decoupling_caps written "
                                        "to the file would be discarded by KiCAD's next save."));
  EXPECT_EQ(test::read_text(p), b.text());
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(PlacementTools, APlanThatDoesNotApplyToTheCopyFailsAndLeavesNothing) {
  TestBoard b = far_capacitor_board();
  // No part Q9 is on the board, so the move fails on the scratch copy. The error must carry the
  // failed tool's answer, including the reference, and the copy must be gone afterwards.
  auto r = placement::apply_plan_to_board_copy(b.text(), {{"Q9", 1, 2, 0}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("planned placement does not apply: CallToolResult { is_error: true"));
  EXPECT_THAT(r.error().message(), HasSubstr("Q9"));
  EXPECT_TRUE(temp_folder_empty());
}

}  // namespace
}  // namespace tolvane::core::placement_test
