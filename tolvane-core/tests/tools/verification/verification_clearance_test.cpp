// check_clearance on hand-written KiCad 9 boards: anchor distances, the
// courtyard gap and overlap table (rotated and arc courtyards, opposite
// sides, missing and unreadable courtyards), the argument order, and where
// the board text comes from (the live board KiCad holds, else the saved file).
#include <gtest/gtest.h>

#include "../../../src/tools/verification/clearance.hpp"
#include "../../support/cli_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_sexp/parser.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;

namespace {

// The body as its table row runs it, past the schema.
Result<CallToolResult> check_clearance_body(const json& args, const LiveBoardContext& live) {
  return ::tolvane::test::run_body(verification::read_clearance_request, verification::check_clearance, args, live);
}

// Parsing runs with exceptions off, so text that is not JSON comes back as a discarded value and
// fails the comparison that follows instead of throwing. The result must hold a first text, since
// it is dereferenced unchecked.
json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

// Writes a coordinate without padding: 3.5 becomes "3.500000" and then "3.5". std::to_string gives
// six decimals, so anything finer than a millionth is lost.
std::string shortest(double v) {
  std::string s = std::to_string(v);
  while (s.back() == '0') s.pop_back();
  // The loop above stops at the point, which protects the zeros of a whole number: 10 goes from
  // "10.000000" to "10." and then to "10".
  if (s.back() == '.') s.pop_back();
  return s;
}

// One placed footprint, as KiCad 9 writes it.
std::string footprint(const std::string& ref, double x, double y, double angle = 0, const std::string& body = "",
                      const std::string& side = "F") {
  // An angle of zero is left out of the at entry, so the unrotated boards also cover the
  // two-number form.
  std::string at = "(at " + shortest(x) + " " + shortest(y) + (angle != 0 ? " " + shortest(angle) : "") + ")";
  // The side sets the copper and silkscreen layers here, but the body brings its own layer names.
  // A footprint on the back therefore needs its courtyard built with the same side.
  return "\t(footprint \"R_0603\"\n\t\t(layer \"" + side + ".Cu\")\n\t\t(uuid \"0000-" + ref + "\")\n\t\t" + at +
         "\n\t\t(property \"Reference\" \"" + ref + "\"\n\t\t\t(at 0 -1.5 0)\n\t\t\t(layer \"" + side +
         ".SilkS\")\n\t\t)\n" + body + "\t)\n";
}
// A courtyard rectangle of half-size h around the anchor.
std::string crtyd_rect(double h, const std::string& side = "F") {
  // The corners are relative to the anchor, so the footprint's angle turns them too. The 0.05
  // stroke adds nothing to the expected gaps: two squares with h = 1 and anchors 2 mm apart count
  // as touching, with a clearance of 0.
  return "\t\t(fp_rect\n\t\t\t(start " + shortest(-h) + " " + shortest(-h) + ")\n\t\t\t(end " + shortest(h) + " " +
         shortest(h) + ")\n\t\t\t(stroke\n\t\t\t\t(width 0.05)\n\t\t\t\t(type solid)\n\t\t\t)\n\t\t\t(fill no)\n\t\t\t(layer \"" +
         side + ".CrtYd\")\n\t\t\t(uuid \"c1\")\n\t\t)\n";
}
// A body with copper and no courtyard shape, for the cases where the courtyard is missing.
const char* kPad =
    "\t\t(pad \"1\" smd rect\n\t\t\t(at -0.8 0)\n\t\t\t(size 0.8 0.9)\n\t\t\t(layers \"F.Cu\" \"F.Mask\")\n\t\t)\n";
std::string board_of(const std::string& footprints) {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n" + footprints +
         ")\n";
}

// The members build on each other in the order they are declared: board_ needs the folder t, and
// board is the text of board_. Moving t below them would use it before it exists.
class Clearance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens here: KiCad is not running.
    tools_.context().options.ipc_address = "ipc://" + (t / "no-kicad.sock").string();
  }
  // Overwrites the same file on each call, so one test can measure several boards in turn. The
  // references are fixed, so the footprints passed in must be called A and B.
  json measure(const std::string& footprints, const std::string& mode = "courtyard") {
    write_file(board_, board_of(footprints));
    return tools_.ok("check_clearance", {{"board", board}, {"ref1", "A"}, {"ref2", "B"}, {"mode", mode}});
  }
  void open_in_kicad(KiCadStandIn& kicad, const std::string& text) {
    auto spec = kicad.add_board(board);
    kicad.with_state([&](StandInState& st) { st.find(spec)->contents = text; });
    tools_.context().options.ipc_address = kicad.address();
  }

  TempFolder t;
  EnvGuard socket_{"KICAD_API_SOCKET", nullptr};
  EnvGuard token_{"KICAD_API_TOKEN", nullptr};
  tolvane::test::ToolCall tools_{{"verification"}};
  const fs::path board_ = t / "main.kicad_pcb";
  const std::string board = board_.string();
};

TEST_F(Clearance, AnchorModeMeasuresStraightLineBetweenAnchors) {
  write_file(board_, board_of(footprint("R1", 10, 20) + footprint("R2", 13, 24, 90)));
  // No mode is given, so this also fixes anchor as the default. The offsets are 3 and 4, which
  // gives 5; the 90 degree turn of R2 must not change that.
  json r = tools_.ok("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R2"}});
  EXPECT_EQ(r["anchor_distance_mm"], 5.0);
  EXPECT_EQ(r["distance_mm"], 5.0);
  EXPECT_EQ(r["pos1"], (json{{"x", 10.0}, {"y", 20.0}}));
  EXPECT_EQ(r["pos2"], (json{{"x", 13.0}, {"y", 24.0}}));
  EXPECT_EQ(r["source"], "saved_file");
  EXPECT_EQ(r["mode"], "anchor");
  EXPECT_EQ(r["measurement"], "anchor_to_anchor");
  EXPECT_EQ(r["deprecated_fields"], json::array({"distance_mm"}));
  // A mode that is not text is the default.
  EXPECT_EQ(tools_.ok("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R1"}})["anchor_distance_mm"], 0.0);
  // The number 3 is handed straight to the body, so it is the request reader that has to fall back
  // to anchor.
  auto body = check_clearance_body({{"board", board}, {"ref1", "R1"}, {"ref2", "R2"}, {"mode", 3}},
                                            live_board_context(tools_.context()));
  ASSERT_TRUE(body && !body->is_error);
  EXPECT_EQ(parse(*body)["mode"], "anchor");
}

// The expected values are json so that they compare directly with the fields of the answer. The
// name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct GapCase {
  const char* name;
  std::string a, b;  // the footprints A and B
  json clearance;
  json overlaps;
};

class CourtyardGap : public Clearance, public ::testing::WithParamInterface<GapCase> {};

TEST_P(CourtyardGap, BoxesGiveGapAndOverlap) {
  // The rows put both footprints on the front, which is why the side can be checked once for the
  // whole table.
  json r = measure(GetParam().a + GetParam().b);
  EXPECT_EQ(r["available"], true) << r.dump();
  EXPECT_EQ(r["courtyard_clearance_mm"], GetParam().clearance) << r.dump();
  // Overlap is strict: the touching row has clearance 0 and no overlap, while the overlapping row
  // also has clearance 0 but reports true. The clearance alone cannot tell them apart.
  EXPECT_EQ(r["overlaps"], GetParam().overlaps) << r.dump();
  EXPECT_EQ(r["side1"], "front");
  EXPECT_EQ(r["geometry1"]["source"], "authored_courtyard_bbox");
}

// A quarter-plus arc from (1, 0) through (0.707, -0.707) to (-0.707, -0.707):
// its top (0, -1) is none of its three points.
const std::string kArcCourtyard =
    "\t\t(fp_arc\n\t\t\t(start 1 0)\n\t\t\t(mid 0.70710678 -0.70710678)\n\t\t\t(end -0.70710678 -0.70710678)\n"
    "\t\t\t(stroke\n\t\t\t\t(width 0.05)\n\t\t\t\t(type solid)\n\t\t\t)\n\t\t\t(layer \"F.CrtYd\")\n\t\t\t(uuid "
    "\"c2\")\n\t\t)\n";

// The gap is the straight line between the boxes. In the diagonal row it is 5 - 2 = 3 across and 6
// - 2 = 4 down, so 5. Rotated by 45 degrees, A reaches 1.414, and 5 - 1 - 1.414 gives 2.586. In
// the arc row B ends at y = -3 and the arc's top is at -1, so 2; from the three points alone it
// would be 2.293.
INSTANTIATE_TEST_SUITE_P(
    Table, CourtyardGap,
    ::testing::Values(
        GapCase{"one_mm_apart", footprint("A", 0, 0, 0, crtyd_rect(1)), footprint("B", 3, 0.5, 0, crtyd_rect(1)), 1.0,
                false},
        GapCase{"diagonal", footprint("A", 0, 0, 0, crtyd_rect(1)), footprint("B", 5, 6, 0, crtyd_rect(1)), 5.0,
                false},
        GapCase{"touching", footprint("A", 0, 0, 0, crtyd_rect(1)), footprint("B", 2, 0, 0, crtyd_rect(1)), 0.0,
                false},
        GapCase{"overlapping", footprint("A", 0, 0, 0, crtyd_rect(1)), footprint("B", 1, 0.2, 0, crtyd_rect(1)),
                0.0, true},
        GapCase{"rounded_to_micrometre", footprint("A", 0, 0, 0, crtyd_rect(1)),
                footprint("B", 3.23456, 0, 0, crtyd_rect(1)), 1.235, false},
        // Turned by 45 degrees the 2 mm square's hull reaches sqrt(2) from its anchor.
        GapCase{"rotated_45", footprint("A", 0, 0, 45, crtyd_rect(1)), footprint("B", 5, 0, 0, crtyd_rect(1)), 2.586,
                false},
        // The arc's box reaches its top at y = -1, not its points' -0.707.
        GapCase{"arc", footprint("A", 0, 0, 0, kArcCourtyard), footprint("B", 0, -4, 0, crtyd_rect(1)), 2.0, false},
        // Turned by 180 the arc hangs below the anchor: its bottom is at y = 1.
        GapCase{"arc_rotated_180", footprint("A", 0, 0, 180, kArcCourtyard), footprint("B", 0, 4, 0, crtyd_rect(1)),
                2.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Clearance, CourtyardsThatCannotBeMeasuredAreNamedNeverReplaced) {
  const std::string unreadable =
      "\t\t(fp_line\n\t\t\t(start -1 -1)\n\t\t\t(end x 1)\n\t\t\t(layer \"F.CrtYd\")\n\t\t)\n";
  // Pads only: their envelope is never taken for a courtyard.
  json r = measure(footprint("A", 0, 0, 0, crtyd_rect(1)) + footprint("B", 5, 0, 0, kPad));
  // The call itself succeeds; an unmeasurable courtyard is an answer with available false and a
  // reason code, not a tool error.
  EXPECT_EQ(r["available"], false);
  // Null means that it is not known whether the check applies. Footprints on opposite sides get
  // false instead, because there the question is settled.
  EXPECT_EQ(r["applicable"], nullptr);
  EXPECT_EQ(r["courtyard_clearance_mm"], nullptr);
  EXPECT_EQ(r["reason_code"], "authored_courtyard_missing");
  EXPECT_EQ(r["unavailable_reference"], "B");
  // A's courtyard is readable, yet its geometry is left out as well, so a caller never gets half a
  // measurement.
  EXPECT_FALSE(r.contains("geometry1"));
  // The end point has the letter x where a number belongs. The bad line must be reported as
  // unreadable, not skipped, which would make the courtyard look missing.
  r = measure(footprint("A", 0, 0, 0, unreadable) + footprint("B", 5, 0, 0, crtyd_rect(1)));
  EXPECT_EQ(r["reason_code"], "courtyard_geometry_unreadable");
  EXPECT_EQ(r["unavailable_reference"], "A");
  // Both missing: the first is named.
  r = measure(footprint("A", 0, 0, 0, kPad) + footprint("B", 5, 0, 0, kPad));
  EXPECT_EQ(r["unavailable_reference"], "A");
  // Opposite sides are not a placement collision.
  r = measure(footprint("A", 0, 0, 0, crtyd_rect(1)) + footprint("B", 1, 0, 0, crtyd_rect(1, "B"), "B"));
  // The anchors are 1 mm apart and each square reaches 1 mm, so on one side these two would
  // overlap.
  EXPECT_EQ(r["reason_code"], "opposite_board_sides");
  EXPECT_EQ(r["applicable"], false);
  EXPECT_EQ(r["side2"], "back");
  EXPECT_FALSE(r.contains("geometry2"));
}

TEST_F(Clearance, LookupFailuresAndArgumentsInOrder) {
  // R1 is placed twice to make its reference ambiguous, and A has pads but no courtyard, so a
  // lookup error can be told from a courtyard answer.
  write_file(board_, board_of(footprint("A", 0, 0, 0, kPad) + footprint("R1", 1, 1) + footprint("R1", 2, 2)));
  auto tool_error = [&](json args) {
    CallToolResult r = tools_.call("check_clearance", args);
    EXPECT_TRUE(r.is_error);
    return parse(r)["message"].get<std::string>();
  };
  // ref1 without courtyard, ref2 absent: the lookup of ref2 fails first.
  EXPECT_EQ(tool_error({{"board", board}, {"ref1", "A"}, {"ref2", "Q9"}, {"mode", "courtyard"}}),
            "Tool error: Footprint 'Q9' not found on board");
  // Duplicates are refused with their count; neither instance is picked.
  EXPECT_EQ(tool_error({{"board", board}, {"ref1", "R1"}, {"ref2", "A"}}),
            "Tool error: Footprint reference 'R1' is ambiguous: found 2 instances");
  // References are matched with their case: the board has A, and a is not found.
  EXPECT_EQ(tool_error({{"board", board}, {"ref1", "a"}, {"ref2", "A"}}), "Tool error: Footprint 'a' not found on board");

  // Past the schema: ref1 is looked at before ref2 and mode.
  const LiveBoardContext live = live_board_context(tools_.context());
  // Three arguments are wrong at once, so the single field named in the error shows which is read
  // first.
  auto r = check_clearance_body({{"board", board}, {"ref1", 5}, {"ref2", 6}, {"mode", "x"}}, live);
  ASSERT_TRUE(r);
  EXPECT_EQ(parse(*r)["error"], (json{{"kind", "invalid_argument"}, {"field", "ref1"},
                                      {"reason", "missing or not a string"}}));
  EXPECT_EQ(parse(*r)["message"], "Argument 'ref1' is invalid: missing or not a string");
}

TEST_F(Clearance, ModeWithCapitalIsRefusedBeforeKicadOrFileIsTouched) {
  KiCadStandIn kicad;
  tools_.context().options.ipc_address = kicad.address();
  // The path names no file and a KiCad is listening, so going on to either would show: a missing
  // file would change the text, and a request would appear in received().
  auto r = check_clearance_body(
      {{"board", (t / "missing.kicad_pcb").string()}, {"ref1", "A"}, {"ref2", "B"}, {"mode", "Courtyard"}},
      live_board_context(tools_.context()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(*r->first_text(), "Invalid mode 'Courtyard'; expected 'anchor' or 'courtyard'");
  EXPECT_TRUE(kicad.received().empty());
}

TEST_F(Clearance, FootprintWithInvalidAnchorIsAToolError) {
  // R2 carries its reference in an fp_text entry instead of a property, so the error can name it
  // only if that form is read too. Its Y is the letter y.
  write_file(board_, board_of(footprint("R1", 1, 1) +
                              "\t(footprint \"X\"\n\t\t(layer \"F.Cu\")\n\t\t(at 1 y)\n\t\t(fp_text reference \"R2\"\n\t\t\t(at 0 0)\n\t\t)\n\t)\n"));
  CallToolResult r = tools_.call("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R2"}});
  EXPECT_EQ(parse(r)["message"], "Tool error: Footprint 'R2' has an invalid Y anchor");
}

TEST_F(Clearance, LiveBoardWithUnsavedMovesIsMeasuredOverIpc) {
  write_file(board_, board_of(footprint("R1", 10, 20) + footprint("R2", 13, 24)));
  KiCadStandIn kicad;
  // R2 moved in the editor and not saved.
  open_in_kicad(kicad, board_of(footprint("R1", 10, 20) + footprint("R2", 16, 24)));
  json r = tools_.ok("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R2"}});
  EXPECT_EQ(r["source"], "ipc");
  EXPECT_EQ(r["pos2"]["x"], 16.0);
  // The offsets are 6 and 4, so the distance is the root of 52, rounded to 7.211. The saved file
  // would have given 5.
  EXPECT_NEAR(r["anchor_distance_mm"].get<double>(), 7.211, 1e-9);
  EXPECT_TRUE(board_session().observed_live(board_));
}

TEST_F(Clearance, OtherBoardOpenOrKicadDownReadsTheSavedFile) {
  write_file(board_, board_of(footprint("R1", 10, 20) + footprint("R2", 13, 24)));
  EXPECT_EQ(tools_.ok("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R2"}})["source"], "saved_file");
  KiCadStandIn kicad;
  auto other = kicad.add_board((t / "other.kicad_pcb").string());
  // The other board has an R1 at the origin and no R2, so reading it by mistake would end in a
  // lookup error instead of 5.
  kicad.with_state([&](StandInState& st) { st.find(other)->contents = board_of(footprint("R1", 0, 0)); });
  tools_.context().options.ipc_address = kicad.address();
  json r = tools_.ok("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R2"}});
  EXPECT_EQ(r["source"], "saved_file");
  EXPECT_EQ(r["anchor_distance_mm"], 5.0);
}

TEST_F(Clearance, AmbiguousBindingGivesItsTargetError) {
  write_file(board_, board_of(footprint("R1", 10, 20)));
  KiCadStandIn kicad;
  open_in_kicad(kicad, board_of(footprint("R1", 10, 20)));
  // The same path is now open twice. The saved file is readable, but the answer must be the
  // ambiguity and not a quiet fall back to the file.
  kicad.add_board(board);
  CallToolResult r = tools_.call("check_clearance", {{"board", board}, {"ref1", "R1"}, {"ref2", "R1"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(parse(r)["error"]["kind"], "ambiguous_target");
}

TEST_F(Clearance, MissingFileWithKicadDownIsAToolError) {
  // Nothing was written to this path and nothing listens at the fixture's address, so both sources
  // of board text fail.
  CallToolResult r = tools_.call("check_clearance", {{"board", (t / "gone.kicad_pcb").string()}, {"ref1", "R1"}, {"ref2", "R1"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(parse(r)["error"]["kind"], "handler_error");
}

}  // namespace
