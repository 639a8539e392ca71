// The moving tools of sch_components through the tool-call pipeline: move,
// rotate, move a region and reset field positions, on small sheets written
// as KiCad 9 writes them. Wires never move; markers travel with their pins;
// a refused move leaves the file byte for byte as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>

#include "../../support/refusal_answer.hpp"
#include "../../support/library_support.hpp"
#include "../../support/sch_component_fixture.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "../../../src/tools/sch_components/component_edit.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;
using tolvane::test::read_text;
using tolvane::test::write_text;

// Runs schematic editing tools on a small sheet in a temporary directory and judges them by both
// the answer and the file left on disk. sheet() writes the starting text, tools_ carries the call,
// and units() and markers() parse the file again, so a test sees what was stored and not just what
// the tool reported. SetUp makes that sheet the default schematic, so a call through ok() or
// refused() may leave the path out. Tests of a refusal keep the text from before the call and
// compare the whole file afterwards. The fixture for replacing and updating symbols builds on this
// one and adds symbol libraries beside the sheet.
class MoveTools : public ::testing::Test {
 protected:
  void SetUp() override { tools_.set_defaults({{"schematic", sheet_.string()}}); }
  // Overwrites the whole file, so a test may call it several times and start each part from a
  // clean sheet.
  void sheet(const std::vector<std::string>& items) { write_text(sheet_, sch::sheet_text(items)); }

  // One placed unit as read back from the file. A part of two units gives two entries with the
  // same reference, told apart by unit.
  struct Unit {
    std::string reference;
    std::uint32_t unit;
    double x, y, angle;
  };
  // Reads the sheet from disk on each call and keeps the order the parser returns, which the tests
  // take to be file order: u[0] is the symbol written first, whatever its unit number.
  std::vector<Unit> units() {
    auto tree = sexp::sexp_parse(read_text(sheet_));
    EXPECT_TRUE(tree);
    std::vector<Unit> out;
    for (const auto& s : sexp::read_placed_symbols(tree->root())) out.push_back({s.reference, s.unit, s.x, s.y, s.angle});
    return out;
  }
  // The no-connect flags now in the file, again in file order, so a flag can be followed by its
  // index across a move that changes its position.
  std::vector<sexp::Point> markers() {
    auto tree = sexp::sexp_parse(read_text(sheet_));
    EXPECT_TRUE(tree);
    return sexp::read_no_connects(tree->root());
  }

  // Members are built in the order they are declared. The directory must come before sheet_, whose
  // initializer asks it for its path.
  tolvane::test::TempDir dir_;
  // Stands before tools_, so it is already in place when tools_ is built and is destroyed after
  // it.
  tolvane::test::IsolatedState state_;
  fs::path sheet_ = dir_.path() / "main.kicad_sch";
  tolvane::test::ToolCall tools_{{"sch_components"}};
};

// R1 at (101.6, 50.8): pin 1 ends at (101.6, 46.99), pin 2 at (101.6, 54.61).
std::string r1(double x = 101.6, double y = 50.8) { return sch::placed("Device:R", "R1", "10k", {.x = x, .y = y}); }

// For a part off the grid the distance is rounded, not the target. From 50 to 10 is 40 mm, or
// 31.496 steps of 1.27, so 31 steps and x = 50 - 39.37 = 10.63. From 50 to 20 is 23.62 steps, so
// 24 and y = 50 - 30.48 = 19.52. Snapping the target itself would have given 10.16 and 20.32.
TEST_F(MoveTools, TheLowestUnitMovesByWholeGridStepsAndTheOthersKeepTheirOffset) {
  // Unit 2 comes first in the file; unit 1 is the anchor all the same. The
  // anchor stands off the grid (50 is 0.47 mm past 49.53): it moves by whole
  // steps, 31 left and 24 up, and stays as far off the grid, where wires
  // drawn to its pins can still meet them.
  sheet({sch::placed("Amp:Dual", "U1", "TL072", {.x = 80, .y = 50.5, .unit = 2}),
         sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 50, .unit = 1})});
  // The point asked for is meant for the anchor, unit 1. Unit 2 gets the same shift and is not
  // snapped on its own account.
  json r = tools_.ok("move_schematic_component", {{"reference", "U1"}, {"x", 10}, {"y", 20}});
  EXPECT_EQ(r["moved"], "U1");
  EXPECT_EQ(r["x"], 10.63);
  EXPECT_EQ(r["y"], 19.52);
  EXPECT_EQ(r["moved_units"], 2);
  EXPECT_EQ(r["placements"].size(), 2u);
  // An empty list is answered rather than a missing key, so a caller can read the field without
  // testing for it.
  EXPECT_EQ(r["no_connects_moved"], json::array());
  EXPECT_EQ(r["junctions_added_count"], 0);
  auto u = units();
  ASSERT_EQ(u.size(), 2u);
  // u[0] is unit 2, first in the file: 80 - 39.37 = 40.63 and 50.5 - 30.48 = 20.02. Its offset of
  // (30, 0.5) from unit 1 is the same as before the move.
  EXPECT_NEAR(u[0].x, 40.63, 1e-9);
  EXPECT_NEAR(u[0].y, 20.02, 1e-9);
  EXPECT_NEAR(u[1].x, 10.63, 1e-9);
  EXPECT_NEAR(u[1].y, 19.52, 1e-9);

  // Asked to where it now is, it stays, and the file is not written again.
  const std::string moved = read_text(sheet_);
  // Asks for the position the first move answered. The distance is zero steps, so repeating a move
  // with its own answer must not drift the part.
  r = tools_.ok("move_schematic_component", {{"reference", "U1"}, {"x", 10.63}, {"y", 19.52}});
  EXPECT_EQ(r["x"], 10.63);
  EXPECT_EQ(read_text(sheet_), moved);
  // A point on the grid nearer than half a step is no move either.
  r = tools_.ok("move_schematic_component", {{"reference", "U1"}, {"x", 10.16}, {"y", 19.05}});
  // 10.63 to 10.16 and 19.52 to 19.05 are 0.47 mm each, less than the half step of 0.635, so both
  // round to zero steps.
  EXPECT_EQ(r["x"], 10.63);
  EXPECT_EQ(read_text(sheet_), moved);
}

// A part on the grid lands where the point asked snaps, half a step rounding
// away from zero as add_schematic_component rounds it, wherever the part
// stood: the move, the batch and the region moves alike.
TEST_F(MoveTools, HalfAGridStepRoundsAwayFromZeroWhereverThePartStood) {
  // One call and the x it must give: the part starts at from_x on y = 50.8, and y is asked to
  // stay.
  struct Case {
    const char* tool;
    double from_x;
    json args;
    double x;
  };
  // The starting points are on the grid, so the landing point is rounded and not the distance.
  // From 2.54 to 0.635 is -1.5 steps; rounding that away from zero would give -2 steps and x = 0,
  // but the point 0.635 itself snaps to 1.27. In the batch, 2.54 - 0.635 = 1.905 is 1.5 steps and
  // snaps back to 2.54, while 2.54 + 0.635 = 3.175 goes on to 3.81.
  const std::vector<Case> cases = {
      {"move_schematic_component", 0, {{"reference", "R1"}, {"x", 0.635}, {"y", 50.8}}, 1.27},
      {"move_schematic_component", 2.54, {{"reference", "R1"}, {"x", 0.635}, {"y", 50.8}}, 1.27},
      {"move_schematic_component", 0, {{"reference", "R1"}, {"x", -0.635}, {"y", 50.8}}, -1.27},
      {"move_schematic_component", 2.54, {{"reference", "R1"}, {"x", -0.3}, {"y", 50.8}}, 0},
      {"bulk_move_schematic_components", 2.54, {{"references", {"R1"}}, {"dx", -0.635}, {"dy", 0}}, 2.54},
      {"bulk_move_schematic_components", 2.54, {{"references", {"R1"}}, {"dx", 0.635}, {"dy", 0}}, 3.81},
      {"move_region", 2.54, {{"x1", 0}, {"y1", 40}, {"x2", 5}, {"y2", 60}, {"dx", -1.905}, {"dy", 0}}, 1.27},
  };
  // tools_ starts with sch_components alone. The batch move needs this further set; move_region is
  // called elsewhere in these tests without it.
  tools_.context().router->load("sch_batch");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " from " + std::to_string(c.from_x) + " " + c.args.dump());
    sheet({r1(c.from_x, 50.8)});
    tools_.ok(c.tool, c.args);
    auto u = units();
    ASSERT_EQ(u.size(), 1u);
    // Compared exactly, with no tolerance, so a result like 1.2700000000000002 left over from the
    // arithmetic would fail.
    EXPECT_EQ(u[0].x, c.x);
    // -0.3 is less than half a step from the origin and snaps to zero. Since -0.0 == 0.0, the
    // comparison above cannot tell a negative zero, so the sign bit is looked at on its own.
    EXPECT_FALSE(std::signbit(u[0].x) && c.x == 0) << "never -0";
  }
}

// R1's pin 2 ends 3.81 mm below its origin. With the part at (127, 50.8) it would end at (127,
// 54.61), the left end of VCC's wire, while it now stands on GND's wire. Joining the two nets this
// way is the case the plan must block.
TEST_F(MoveTools, APinLandingOnAnotherNetIsRefusedAndNothingIsWritten) {
  sheet({r1(), sch::wire(101.6, 54.61, 101.6, 63.5), sch::label("GND", 101.6, 63.5),
         sch::wire(127, 54.61, 152.4, 54.61), sch::label("VCC", 152.4, 54.61)});
  const std::string before = read_text(sheet_);
  // The target is on the grid (127 is 100 steps), so snapping does not shift the landing point
  // away from the wire end.
  json e = tools_.refused("move_schematic_component", {{"reference", "R1"}, {"x", 127}, {"y", 50.8}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["operation"], "move_schematic_component");
  // The reason names the pin, the landing point and both nets. Pin 1 lands on nothing and adds no
  // second reason.
  EXPECT_EQ(e["error"]["reasons"],
            json::array({"pin R1.2 would land at (127, 54.61) and move from its net GND to a wire end (net VCC)"}));
  EXPECT_EQ(e["message"],
            "move_schematic_component refused: pin R1.2 would land at (127, 54.61) and move from its net GND to a "
            "wire end (net VCC). Nothing was written. Move the part somewhere its pins land on their own nets or on "
            "nothing, or rewire it with the connection tools.");
  EXPECT_EQ(read_text(sheet_), before);
}

// A turn, a region move and a batch move answer to the landing rule of a
// move: a pin on GND that would land inside VCC's wire is refused. (A flag
// elsewhere on the sheet sends each tool the way that follows markers.)
TEST_F(MoveTools, EveryPinMoveRefusesAPinLandingOnAnotherNet) {
  tools_.context().router->load("sch_batch");
  // VCC's wire runs along y = 50.8 through R1's origin and touches neither pin at first, since
  // they end at 46.99 and 54.61. R1 can therefore stand there, and it takes an edit to bring a pin
  // onto that wire.
  sheet({r1(), sch::wire(101.6, 54.61, 101.6, 63.5), sch::label("GND", 101.6, 63.5), sch::wire(90, 50.8, 110, 50.8),
         sch::label("VCC", 90, 50.8), sch::no_connect(20.32, 20.32)});
  const std::string before = read_text(sheet_);
  struct Case {
    const char* tool;
    json args;
    std::string reason;
  };
  // A turn by 90 degrees swings pin 2 from 3.81 below the origin to 3.81 right of it, at (105.41,
  // 50.8). Pin 1 then lands inside the same wire at (97.79, 50.8), but it has no net to lose and
  // is not named. The other two cases lift the part by 3.81, three grid steps, which brings pin 2
  // to 54.61 - 3.81 = 50.8.
  const std::vector<Case> cases = {
      {"rotate_schematic_component", {{"reference", "R1"}, {"rotation", 90}},
       "pin R1.2 would land at (105.41, 50.8) and move from its net GND to the wire from (90, 50.8) to (110, 50.8) "
       "(net VCC)"},
      {"move_region", {{"x1", 100}, {"y1", 50}, {"x2", 103}, {"y2", 52}, {"dx", 0}, {"dy", -3.81}},
       "pin R1.2 would land at (101.6, 50.8) and move from its net GND to the wire from (90, 50.8) to (110, 50.8) "
       "(net VCC)"},
      {"bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 0}, {"dy", -3.81}},
       "pin R1.2 would land at (101.6, 50.8) and move from its net GND to the wire from (90, 50.8) to (110, 50.8) "
       "(net VCC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    json e = tools_.refused(c.tool, c.args);
    EXPECT_EQ(e["error"]["kind"], "plan_blocked");
    // The refusal names the tool that was called, although the landing rule is the same for all
    // three.
    EXPECT_EQ(e["error"]["operation"], c.tool);
    EXPECT_EQ(e["error"]["reasons"], json::array({c.reason}));
    EXPECT_EQ(read_text(sheet_), before);
  }
}

// Pin 2 is on no net here, so landing on a wire joins it to something new without taking it off a
// net, and that is allowed. It lands at (127, 54.61), between the wire's ends at 120 and 140.
TEST_F(MoveTools, AnUnconnectedPinMayLandInsideOneWireAndGainsAJunction) {
  sheet({r1(), sch::wire(120, 54.61, 140, 54.61)});
  json r = tools_.ok("move_schematic_component", {{"reference", "R1"}, {"x", 127}, {"y", 50.8}});
  EXPECT_EQ(r["junctions_added_count"], 1);
  auto tree = sexp::sexp_parse(read_text(sheet_));
  ASSERT_TRUE(tree);
  auto dots = sexp::read_junctions(tree->root());
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_NEAR(dots[0].x, 127, 1e-9);
  EXPECT_NEAR(dots[0].y, 54.61, 1e-9);
  // The wire stayed where it was, cut at the pin so that KiCad joins them.
  auto wires = sexp::read_wires(tree->root());
  // One wire became two that meet at x = 127. The pieces keep the direction and the place in the
  // file of the wire they came from.
  ASSERT_EQ(wires.size(), 2u);
  EXPECT_EQ((std::vector<double>{wires[0].x1, wires[0].x2, wires[1].x1, wires[1].x2}),
            (std::vector<double>{120, 127, 127, 140}));
}

// The first flag sits on R1's pin 1 and must move by the pin's own shift of 25.4 in x. The second
// is on no pin and shows that flags are picked by position on a moved pin, not moved as a group.
TEST_F(MoveTools, ANoConnectOnAMovedPinTravelsWithIt) {
  sheet({r1(), sch::no_connect(101.6, 46.99), sch::no_connect(20, 20)});
  json r = tools_.ok("move_schematic_component", {{"reference", "R1"}, {"x", 127}, {"y", 50.8}});
  ASSERT_EQ(r["no_connects_moved_count"], 1);
  const json& m = r["no_connects_moved"][0];
  EXPECT_EQ(m["from"], (json{{"x", 101.6}, {"y", 46.99}}));
  EXPECT_EQ(m["to"], (json{{"x", 127.0}, {"y", 46.99}}));
  EXPECT_TRUE(m["uuid"].is_string());
  auto nc = markers();
  ASSERT_EQ(nc.size(), 2u);
  EXPECT_NEAR(nc[0].x, 127, 1e-9);
  EXPECT_NEAR(nc[1].x, 20, 1e-9);  // on no pin: stays
}

// Three sheets on which a flag has no single right place to go. Each must be refused before the
// file is touched, since moving the part first and then failing on the flag would leave a
// half-done edit.
TEST_F(MoveTools, AMarkerThatCannotFollowOnePinRefusesBeforeWriting) {
  // The marker sits where R1's pin 1 and R2's pin 2 meet: moving R1 splits them.
  sheet({r1(), sch::placed("Device:R", "R2", "1k", {.x = 101.6, .y = 43.18}), sch::no_connect(101.6, 46.99)});
  std::string before = read_text(sheet_);
  json e = tools_.refused("move_schematic_component", {{"reference", "R1"}, {"x", 127}, {"y", 50.8}});
  EXPECT_EQ(e["error"]["kind"], "ambiguous_target");
  EXPECT_EQ(e["error"]["candidates"].size(), 2u);
  EXPECT_TRUE(e["message"].get<std::string>().ends_with("Nothing was written.")) << e["message"];
  EXPECT_EQ(read_text(sheet_), before);

  // Carried onto a marker that lay apart: one pin doubly marked.
  sheet({r1(), sch::no_connect(127, 46.99), sch::no_connect(101.6, 46.99)});
  before = read_text(sheet_);
  e = tools_.refused("move_schematic_component", {{"reference", "R1"}, {"x", 127}, {"y", 50.8}});
  EXPECT_EQ(e["error"]["kind"], "ambiguous_target");
  // The marker carried is named; both markers are the candidates, in the
  // order of their UUIDs (the one written first has the lower).
  EXPECT_TRUE(e["error"]["target"].get<std::string>().ends_with(" at (101.6, 46.99)")) << e;
  ASSERT_EQ(e["error"]["candidates"].size(), 2u);
  EXPECT_TRUE(e["error"]["candidates"][0].get<std::string>().ends_with(" at (127, 46.99)")) << e;
  EXPECT_EQ(e["error"]["candidates"][1], e["error"]["target"]);
  EXPECT_EQ(read_text(sheet_), before);

  // A placed symbol whose definition is not embedded: no pin can be followed.
  sheet({r1(), sch::placed("Lost:Part", "X1", "x", {.x = 20, .y = 20}), sch::no_connect(101.6, 46.99)});
  before = read_text(sheet_);
  e = tools_.refused("rotate_schematic_component", {{"reference", "R1"}, {"rotation", 90}});
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_TRUE(e["message"].get<std::string>().ends_with("cannot be identified. Nothing was written.")) << e["message"];
  EXPECT_EQ(read_text(sheet_), before);
}

// Any whole quarter turn may be asked for, but the answer and the file hold an angle from 0 up to,
// not including, 360: 450 becomes 90, -90 becomes 270 and 360 becomes 0.
TEST_F(MoveTools, RotationIsNormalisedIntoAFullTurn) {
  for (auto [asked, written] : {std::pair{450.0, 90.0}, {-90.0, 270.0}, {360.0, 0.0}}) {
    sheet({sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 50, .unit = 1}),
           sch::placed("Amp:Dual", "U1", "TL072", {.x = 80, .y = 50, .angle = 180, .unit = 2})});
    // The angle asked for is that of unit 1, not a change to add. Unit 1 starts at 0 here, so the
    // change equals the angle written.
    json r = tools_.ok("rotate_schematic_component", {{"reference", "U1"}, {"rotation", asked}});
    EXPECT_EQ(r["rotated"], "U1");
    EXPECT_EQ(r["rotation"], written) << asked;
    EXPECT_EQ(r["rotated_units"], 2);
    auto u = units();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].angle, written);
    // Unit 2 starts at 180 and gets the same change. For -90 that is 180 + 270 = 450, which wraps
    // to 90.
    EXPECT_EQ(u[1].angle, std::fmod(written + 180.0, 360.0));  // turned by the same change
    EXPECT_EQ(u[1].x, 80);                                      // about its own origin
  }
}

TEST_F(MoveTools, ARotationKicadCannotStoreIsRefusedWithNothingWritten) {
  sheet({sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 50, .unit = 1})});
  const std::string before = read_text(sheet_);
  // 45, -1 and 269.5 are no multiples of 90. The two huge values are refused by the 3600 bound; at
  // that size neighbouring doubles lie so far apart that a remainder by 90 means nothing.
  for (double asked : {45.0, -1.0, 1e300, -1e300, 269.5}) {
    json e = tools_.refused("rotate_schematic_component", {{"reference", "U1"}, {"rotation", asked}});
    EXPECT_EQ(e["message"], "Argument 'rotation' is invalid: must be a multiple of 90 degrees within \u00b13600: KiCad "
                            "stores this angle as 0, 90, 180 or 270 only")
        << asked;
    EXPECT_EQ(read_text(sheet_), before) << asked;
  }
}

// The same box is given with its corners in both orders, and both must pick the same parts. The
// edge belongs to the box: R1's origin is exactly the corner (101.6, 50.8) and moves, while R3
// lies 0.001 mm beyond it and stays.
TEST_F(MoveTools, ARegionBoxMayBeGivenCornerFirstOrCornerLast) {
  for (json box : {json{{"x1", 0}, {"y1", 0}, {"x2", 101.6}, {"y2", 50.8}},
                   json{{"x1", 101.6}, {"y1", 50.8}, {"x2", 0}, {"y2", 0}}}) {
    sheet({r1(), sch::placed("Device:R", "R2", "1k", {.x = 10, .y = 20}),
           sch::placed("Device:R", "R3", "1k", {.x = 101.601, .y = 20}), sch::no_connect(101.6, 46.99)});
    // 2.54 is two whole grid steps, so the parts shift by exactly the distance asked, on the grid
    // or off it.
    box["dx"] = 2.54;
    box["dy"] = 0;
    json r = tools_.ok("move_region", box);
    EXPECT_EQ(r["moved"], json::array({"R1", "R2"}));
    EXPECT_EQ(r["moved_count"], 2);
    EXPECT_EQ(r["moved_unit_count"], 2);
    // A region move reports each unit with its own placement, so moved_unit_count can be higher
    // than moved_count, which counts parts.
    EXPECT_EQ(r["placements"][0], (json{{"reference", "R1"}, {"unit", 1}, {"x", 104.14}, {"y", 50.8}}));
    // Off the grid before: moved by the same whole steps, as far off it.
    EXPECT_EQ(r["placements"][1], (json{{"reference", "R2"}, {"unit", 1}, {"x", 12.54}, {"y", 20.0}}));
    EXPECT_EQ(r["no_connects_moved_count"], 1);
    auto u = units();
    // Compared exactly: a part outside the box must keep the very number it had, not one rounded
    // to the grid.
    EXPECT_EQ(u[2].x, 101.601);  // 0.001 mm outside the box
  }
}

// The library's own Reference anchor, at (2.54, 1.27).
std::string with_reference_anchor(std::string text) {
  // The property is inserted right behind the opening line of the embedded symbol. The text must
  // hold that line exactly, with its two tabs, or the insertion point is wrong; so the sheet needs
  // a Device:R placed on it.
  const std::string head = "\t\t(symbol \"Device:R\"\n";
  text.insert(text.find(head) + head.size(),
              "\t\t\t(property \"Reference\" \"R\"\n\t\t\t\t(at 2.54 1.27 0)\n" + sch::effects("\t\t\t\t") +
                  "\t\t\t)\n");
  return text;
}

// The library's y axis points up and the sheet's points down. For R1 at (100, 50) the anchor
// (2.54, 1.27) becomes (100 + 2.54, 50 - 1.27) = (102.54, 48.73). For R2, turned by 90, it becomes
// (100 - 1.27, 50 - 2.54) = (98.73, 47.46).
TEST_F(MoveTools, ResetPutsTheReferenceOnItsLibraryAnchorThroughTheRotation) {
  write_text(sheet_, with_reference_anchor(sch::sheet_text(
                         {sch::placed("Device:R", "R1", "10k", {.x = 100, .y = 50}),
                          sch::placed("Device:R", "R2", "10k", {.x = 100, .y = 50, .angle = 90})})));
  const std::string before = read_text(sheet_);
  // The dry run gives the full plan, including what it cannot do: Value has no anchor in the
  // definition because the helper adds one for Reference alone, and X9 is not on the sheet. An
  // unknown reference is listed and does not fail the call.
  json dry = tools_.ok("reset_schematic_field_positions", {{"references", {"R1", "R2", "X9"}}, {"dry_run", true}});
  EXPECT_EQ(dry["moved"], json::array({"R1.Reference", "R2.Reference"}));
  EXPECT_EQ(dry["no_library_anchor"], json::array({"R1.Value", "R2.Value"}));
  EXPECT_EQ(dry["not_found"], json::array({"X9"}));
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(read_text(sheet_), before);

  // Without a list of references the whole sheet is handled, so the same two fields move as in the
  // dry run.
  json r = tools_.ok("reset_schematic_field_positions", json::object());
  EXPECT_EQ(r["moved_count"], 2);
  const std::string after = read_text(sheet_);
  // The field keeps its own angle of 0 for both parts; the turn of R2 changes where the anchor
  // lies, not the angle written.
  EXPECT_NE(after.find("(at 102.54 48.73 0)"), std::string::npos);
  EXPECT_NE(after.find("(at 98.73 47.46 0)"), std::string::npos);

  // A second reset finds the fields in place. It reports them as unchanged and leaves the bytes
  // alone, so the tool can be repeated without making a difference in version control.
  json again = tools_.ok("reset_schematic_field_positions", json::object());
  EXPECT_EQ(again["moved"], json::array());
  EXPECT_EQ(again["unchanged"], json::array({"R1.Reference", "R2.Reference"}));
  EXPECT_EQ(read_text(sheet_), after);

  // An empty list means no parts, unlike a missing list, which means all. Mixing up the two would
  // let a caller with nothing selected change the whole sheet.
  json none = tools_.ok("reset_schematic_field_positions", {{"references", json::array()}});
  EXPECT_EQ(none["moved"], json::array());
  EXPECT_EQ(none["unchanged"], json::array());
}

// A sheet may hold items from a newer KiCad or another tool. An edit has to carry them through,
// both at the top level and inside the very symbol being moved, or saving would lose the user's
// data.
TEST_F(MoveTools, ItemsTheModelCannotReadSurviveAMoveAndARotation) {
  std::string text = sch::sheet_text({r1(), sch::no_connect(101.6, 46.99)});
  // Just the opening of the first two items is searched for afterwards, so the check does not
  // depend on how their contents are laid out.
  const std::vector<std::string> unknown = {"(frobnicate_item", "(image_of_the_future", "(symbol_extra_marker 42)"};
  text.insert(text.find("\t(sheet_instances"), "\t(frobnicate_item\n\t\t(at 1 2)\n\t\t(uuid \"5c0e0000-0000-4000-8000-ffff00000001\")\n\t)\n"
                                               "\t(image_of_the_future\n\t\t(data \"AAAA\")\n\t)\n");
  // Puts an unknown item inside R1 itself, ahead of its fields. Its name begins with "symbol", so
  // a reader that matched by prefix would take it for a symbol.
  text.insert(text.find("\t\t(property \"Reference\" \"R1\""), "\t\t(symbol_extra_marker 42)\n");
  write_text(sheet_, text);
  // Three edits run on the same file one after the other, so an item must survive each rewrite and
  // not just the first. The last is a region move by zero over the whole area.
  tools_.ok("move_schematic_component", {{"reference", "R1"}, {"x", 127}, {"y", 50.8}});
  tools_.ok("rotate_schematic_component", {{"reference", "R1"}, {"rotation", 90}});
  tools_.ok("move_region", {{"x1", 0}, {"y1", 0}, {"x2", 200}, {"y2", 200}, {"dx", 0}, {"dy", 0}});
  const std::string after = read_text(sheet_);
  for (const std::string& item : unknown) EXPECT_NE(after.find(item), std::string::npos) << item;
  EXPECT_NE(after.find("5c0e0000-0000-4000-8000-ffff00000001"), std::string::npos);
  // The flag on pin 1 was carried by the move and again by the turn, and must come out as one
  // flag, neither lost nor doubled.
  EXPECT_EQ(markers().size(), 1u);
}

TEST_F(MoveTools, ArgumentAndLookupRefusals) {
  sheet({r1()});
  const std::string before = read_text(sheet_);
  // A reference that is not on the sheet is a stale_target: the caller is working from a picture
  // of the sheet that no longer holds.
  EXPECT_EQ(tools_.refused("move_schematic_component", {{"reference", "R9"}, {"x", 1}, {"y", 2}})["error"]["kind"],
            "stale_target");
  EXPECT_EQ(read_text(sheet_), before);
}

// A text with the random UUIDs of new items (dots, cut wires) read as one
// token: the fixture's own UUIDs all start 5c0e0000.
std::string move_test_new_uuids_masked(std::string text) {
  // Matches random UUIDs (version 4: the third group starts with 4, the fourth with 8, 9, a or b)
  // and skips the fixture's prefix. Two runs draw different random values, so unmasked texts would
  // differ whenever a dot or a cut wire is added. A changed fixture UUID stays visible, because it
  // is not masked.
  static const std::regex fresh("\"(?!5c0e0000)[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  return std::regex_replace(text, fresh, "\"new\"");
}

// The tools edit the sheet's text; the whole model is what they fall back on.
// On each sheet both ways write the same bytes and give the same answer,
// refusals included.
// How often the tree reader parsed a document of `bytes` bytes.
std::size_t tree_parses_of(const sexp::ParseRecorder& recorder, std::size_t bytes) {
  // A parse is recognised by its size alone, so the caller passes the size of the sheet before the
  // edit. Reading a result of another length is not counted, nor is a parse of a part of the
  // document or one by another reader.
  std::size_t n = 0;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing())
    if (r.reader == sexp::ParseReader::Sexp && r.span == sexp::ParseSpan::Document && r.bytes == bytes) ++n;
  return n;
}

// Each case runs twice from the same starting bytes, once through the tool call and once straight
// through the model, and the results are compared. A new rule for landing pins, flags or junctions
// has to be made in both ways, or a case here will tell them apart.
TEST_F(MoveTools, TheTextWayWritesAndAnswersAsTheModelWay) {
  // Cuts from the opening of the instances list up to the last "\t)" of the item, which closes the
  // symbol itself. The closing bracket stays, so the symbol is still well formed and just lacks
  // the list.
  auto without_instances = [](std::string item) {
    const std::size_t from = item.find("\t\t(instances");
    item.erase(from, item.rfind("\t)") - from);
    return item;
  };
  std::string quoted_mirror = sch::placed("Device:R", "R7", "1k", {.x = 60, .y = 60, .mirror = "x"});
  // The count of 10 is the length of "(mirror x)". The value becomes a quoted string where KiCad
  // expects a bare word, which makes a sheet the text's way has to hand over.
  quoted_mirror.replace(quoted_mirror.find("(mirror x)"), 10, "(mirror \"x\")");
  // A case needs a name for the failure trace, the items of the sheet and the arguments. The tool
  // defaults to the move, so just the turning cases name another.
  struct Case {
    const char* name;
    std::vector<std::string> items;
    json args;
    const char* tool = "move_schematic_component";
  };
  // Many cases place another part so that its pin meets the moved one. U2 at (119.38, 54.61) has
  // its output pin 7.62 to the right, at x = 127, where R1's pin 2 lands inside the wire; seen
  // from its origin alone, U2 would seem to have nothing there. In the kept dot case, R2 at y =
  // 58.42 has its pin 1 at 54.61, on the junction R1 leaves.
  const std::vector<Case> cases = {
      {"two units, the second first in the file",
       {sch::placed("Amp:Dual", "U1", "TL072", {.x = 80, .y = 50.5, .unit = 2}),
        sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 50, .unit = 1}), r1()},
       {{"reference", "U1"}, {"x", 10}, {"y", 20}}},
      {"turned and mirrored parts",
       {sch::placed("Device:R", "R1", "10k", {.x = 101.6, .y = 50.8, .angle = 90, .mirror = "x"}),
        sch::placed("Amp:Dual", "U2", "TL072", {.x = 30, .y = 30, .angle = 180, .mirror = "y"}),
        sch::wire(97.79, 50.8, 90, 50.8)},
       {{"reference", "R1"}, {"x", 120.65}, {"y", 81.28}}},
      {"a pin landing on another net is refused",
       {r1(), sch::wire(101.6, 54.61, 101.6, 63.5), sch::label("GND", 101.6, 63.5),
        sch::wire(127, 54.61, 152.4, 54.61), sch::label("VCC", 152.4, 54.61)},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"a no-connect travels with its pin",
       {r1(), sch::no_connect(101.6, 46.99), sch::no_connect(20, 20)},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"markers on both pins travel, those of another part stay",
       {sch::no_connect(152.4, 46.99), r1(), sch::no_connect(20, 20), sch::no_connect(101.6, 54.61),
        sch::placed("Device:R", "R2", "1k", {.x = 152.4, .y = 50.8}), sch::no_connect(101.6, 46.99),
        sch::no_connect(152.4, 54.61)},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"a marker carried onto another is refused",
       {r1(), sch::no_connect(127, 46.99), sch::no_connect(101.6, 46.99)},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"a pin landing inside a wire gains a dot and cuts it",
       {r1(), sch::wire(120, 54.61, 140, 54.61)},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"the same for a part whose text names a junction",
       {sch::placed("Device:R", "R1", "junction", {.x = 101.6, .y = 50.8}), sch::wire(120, 54.61, 140, 54.61)},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"a junction left with two wires is pruned",
       {r1(), sch::wire(101.6, 54.61, 101.6, 63.5), sch::wire(101.6, 54.61, 120, 54.61),
        sch::junction(101.6, 54.61)},
       {{"reference", "R1"}, {"x", 152.4}, {"y", 101.6}}},
      {"a dot kept by another part's pin where the part leaves",
       {r1(), sch::placed("Device:R", "R2", "1k", {.x = 101.6, .y = 58.42}), sch::wire(90, 54.61, 101.6, 54.61),
        sch::wire(101.6, 54.61, 120, 54.61), sch::junction(101.6, 54.61),
        sch::placed("Device:R", "R3", "1k", {.x = 20.32, .y = 20.32})},
       {{"reference", "R1"}, {"x", 152.4}, {"y", 101.6}}},
      {"no dot where the pin lands on another part's pin inside a wire",
       {r1(), sch::wire(120, 54.61, 140, 54.61), sch::placed("Device:R", "R2", "1k", {.x = 127, .y = 58.42}),
        sch::placed("Device:R", "R3", "1k", {.x = 20.32, .y = 20.32})},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"the same with the other part's pin far from its place",
       {r1(), sch::wire(120, 54.61, 140, 54.61),
        sch::placed("Amp:Dual", "U2", "TL072", {.x = 119.38, .y = 54.61, .unit = 1})},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"a part turned onto another part's pin inside a wire",
       {r1(), sch::wire(90, 50.8, 110, 50.8), sch::placed("Amp:Dual", "U2", "TL072", {.x = 90.17, .y = 50.8, .unit = 1})},
       {{"reference", "R1"}, {"rotation", 90}},
       "rotate_schematic_component"},
      {"a part turned onto another net's wire is refused",
       {r1(), sch::wire(101.6, 54.61, 101.6, 63.5), sch::label("GND", 101.6, 63.5), sch::wire(90, 50.8, 110, 50.8),
        sch::label("VCC", 90, 50.8)},
       {{"reference", "R1"}, {"rotation", 90}},
       "rotate_schematic_component"},
      {"a pin leaving a dot between two pieces, landing inside one",
       {r1(), sch::wire(90, 54.61, 101.6, 54.61), sch::wire(101.6, 54.61, 120, 54.61), sch::junction(101.6, 54.61),
        sch::label("GND", 90, 54.61)},
       {{"reference", "R1"}, {"x", 106.68}, {"y", 50.8}}},
      {"a part turned off the dot between two pieces",
       {r1(), sch::wire(90, 54.61, 101.6, 54.61), sch::wire(101.6, 54.61, 120, 54.61), sch::junction(101.6, 54.61)},
       {{"reference", "R1"}, {"rotation", 90}},
       "rotate_schematic_component"},
      {"a symbol without instances", {without_instances(r1())}, {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"a mirror KiCad cannot read", {quoted_mirror}, {{"reference", "R7"}, {"x", 127}, {"y", 50.8}}},
      {"a part moved off its wire on a sheet the model decides",
       {r1(), sch::wire(101.6, 54.61, 101.6, 63.5), sch::label("GND", 101.6, 63.5), quoted_mirror},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"no such part", {r1()}, {{"reference", "R9"}, {"x", 127}, {"y", 50.8}}},
      {"lists nested deeper than the model reads, away from the part",
       {r1(), std::string(600, '(') + "a" + std::string(600, ')')},
       {{"reference", "R1"}, {"x", 127}, {"y", 50.8}}},
      {"two units turned, a marker carried",
       {sch::placed("Amp:Dual", "U1", "TL072", {.x = 80, .y = 50.8, .angle = 90, .unit = 2}),
        sch::placed("Amp:Dual", "U1", "TL072", {.x = 50.8, .y = 50.8, .unit = 1}), sch::no_connect(58.42, 50.8)},
       {{"reference", "U1"}, {"rotation", 270}},
       "rotate_schematic_component"},
      {"a mirrored part turned past a full turn",
       {sch::placed("Device:R", "R1", "10k", {.x = 101.6, .y = 50.8, .angle = 180, .mirror = "y"}),
        sch::wire(101.6, 54.61, 101.6, 63.5)},
       {{"reference", "R1"}, {"rotation", -450}},
       "rotate_schematic_component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept as the common starting point of both ways and for its size, by which the recorder's
    // parses are counted.
    const std::string before = sch::sheet_text(c.items);
    json args = c.args;
    // The model's way is called directly and not through tools_, so the default path set in SetUp
    // would not reach it. Both ways get the same arguments.
    args["schematic"] = sheet_.string();
    write_text(sheet_, before);
    // Either way parses the sheet as read once by the tree reader, and so
    // does a call that the text's way hands to the model's: the model's way
    // goes on from the tree the call read.
    std::optional<CallToolResult> text_answer;
    {
      // The recorder lives just for this block. The parses that read the file back for comparison,
      // and those of the second way, fall outside it. The answer is declared before the block so
      // that it outlives the recorder.
      sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
      text_answer = tools_.call(c.tool, args);
      EXPECT_EQ(tree_parses_of(recorder, before.size()), 1u) << "the tool's call";
    }
    CallToolResult by_text = std::move(*text_answer);
    // The first result must be read before the next line puts the old sheet back over it.
    const std::string text_way = move_test_new_uuids_masked(read_text(sheet_));
    // Without this the second way would start from the moved part and compare a repeated move with
    // a first one.
    write_text(sheet_, before);
    std::optional<Result<CallToolResult>> model_answer;
    {
      sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
      // tool is a plain char pointer, so it is wrapped in a string_view to compare the characters
      // and not the addresses.
      model_answer = std::string_view(c.tool) == "move_schematic_component"
                         ? move_schematic_component_through_model_for_testing(args, tools_.context())
                         : rotate_schematic_component_through_model_for_testing(args, tools_.context());
      EXPECT_EQ(tree_parses_of(recorder, before.size()), 1u) << "the model's way";
    }
    // The direct call returns a refusal as an error, while the pipeline has already turned it into
    // an answer. It is converted the same way here, so that refusals can be compared text for text
    // below.
    Result<CallToolResult> by_model = std::move(*model_answer);
    // A refusal is answered as the binder answers it.
    if (!by_model && refusal_of(by_model.error())) by_model = tolvane::test::answer_of(by_model.error());
    // The text is dereferenced in both branches below, so a missing one has to end the test here.
    ASSERT_TRUE(by_text.first_text());
    // Compared before the branch on success, so a failed or refused case also shows that both ways
    // left the same file.
    EXPECT_EQ(text_way, move_test_new_uuids_masked(read_text(sheet_)));
    // What is left as an error at this point is no refusal, so there is no model answer to compare
    // as a whole. The error's message is matched against the reason in the tool's answer instead.
    if (!by_model) {
      // A failure of the handler: the pipeline answers with its message.
      EXPECT_TRUE(by_text.is_error);
      EXPECT_EQ(json::parse(*by_text.first_text())["error"]["reason"], by_model.error().message());
      continue;
    }
    EXPECT_EQ(by_text.is_error, by_model->is_error);
    ASSERT_TRUE(by_model->first_text());
    EXPECT_EQ(*by_text.first_text(), *by_model->first_text());
  }
}


// ---- replace and update ----

std::string lib_symbol(const std::string& name, const std::string& body) {
  // Builds a library symbol at the indentation KiCad uses, with a Reference field, and puts the
  // unit definitions in body behind it.
  return "\t(symbol \"" + name + "\"\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n" +
         "\t\t(property \"Reference\" \"U\"\n\t\t\t(at 0 5.08 0)\n" + sch::effects("\t\t\t") + "\t\t)\n" + body +
         "\t)\n";
}
// KiCad names a unit's sub-symbol by the symbol's name, the unit number and the body style. Quad's
// unit 3 becomes Quad_3_1, with style 1 throughout.
std::string unit_def(const std::string& name, int unit, const std::string& pins) {
  return "\t\t(symbol \"" + name + "_" + std::to_string(unit) + "_1\"\n" + pins + "\t\t)\n";
}
std::string library(const std::string& symbols) {
  return "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n\t(generator_version \"9.0\")\n" +
         symbols + ")\n";
}

// Amp: Quad (four units, unit 1 pins 1-3 where Dual has them, unit 2 pins
// 5-7), Single (one unit); Device: R with pin 2 moved down to (0, -5.08).
class ReplaceAndUpdate : public MoveTools {
 protected:
  // The base SetUp has to run as well, since it sets the default schematic. The libraries and
  // their table go into the sheet's own directory, where ${KIPRJMOD} in the table's paths points.
  void SetUp() override {
    MoveTools::SetUp();
    // The three pins of one amplifier unit: the output takes the number first, the inverting input
    // the next and the other input the one after. pins(5) gives 5, 6 and 7.
    auto pins = [](int first) {
      return sch::lib_pin("input", std::to_string(first + 2), "+", -7.62, 2.54, 0, 2.54) +
             sch::lib_pin("input", std::to_string(first + 1), "-", -7.62, -2.54, 0, 2.54) +
             sch::lib_pin("output", std::to_string(first), "~", 7.62, 0, 180, 2.54);
    };
    write_text(dir_.path() / "Amp.kicad_sym",
               library(lib_symbol("Quad", unit_def("Quad", 1, pins(1)) + unit_def("Quad", 2, pins(5)) +
                                              unit_def("Quad", 3, pins(8)) + unit_def("Quad", 4, pins(14))) +
                       lib_symbol("Single", unit_def("Single", 1, pins(1)))));
    // R differs on purpose from the Device:R embedded in the sheets, whose pin 2 ends at -3.81, so
    // an update has a moved pin to find. R_Small has both pins 1.27 closer to the origin than the
    // embedded R.
    write_text(dir_.path() / "Device.kicad_sym",
               library(lib_symbol("R", unit_def("R", 1,
                                                sch::lib_pin("passive", "1", "~", 0, 3.81, 270, 1.27) +
                                                    sch::lib_pin("passive", "2", "~", 0, -5.08, 90, 1.27))) +
                       lib_symbol("R_Small", unit_def("R_Small", 1,
                                                      sch::lib_pin("passive", "1", "~", 0, 2.54, 270, 1.27) +
                                                          sch::lib_pin("passive", "2", "~", 0, -2.54, 90, 1.27)))));
    // Maps the nicknames Amp and Device to the two files, so that a lib_id such as Amp:Quad can be
    // looked up.
    write_text(dir_.path() / "sym-lib-table",
               library_test::sym_table(library_test::lib_line("Amp", "${KIPRJMOD}/Amp.kicad_sym") +
                                       library_test::lib_line("Device", "${KIPRJMOD}/Device.kicad_sym")));
  }
  library_test::KicadConfig kicad_;
};

// Unit 1's pin 3 is at (-7.62, 2.54) in the library, where y points up. On the sheet that is (50 -
// 7.62, 50 - 2.54) = (42.38, 47.46), the place of the flag. Quad has its pin 3 there too, so the
// flag has no reason to move.
TEST_F(ReplaceAndUpdate, TwoUnitsOntoAFourUnitSymbolKeepTheirPlaceFieldsAndUuids) {
  sheet({sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000a1", .x = 50, .y = 50, .unit = 1}),
         sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000a2", .x = 80, .y = 50, .unit = 2}),
         sch::no_connect(42.38, 47.46)});  // on unit 1's pin 3
  json r = tools_.ok("replace_component", {{"reference", "U1"}, {"new_lib_id", "Amp:Quad"}});
  EXPECT_EQ(r["old_lib_id"], "Amp:Dual");
  EXPECT_EQ(r["new_lib_id"], "Amp:Quad");
  EXPECT_EQ(r["units_replaced"], 2);
  // No unit was asked for, so the answer gives null: each placed unit keeps its own number.
  EXPECT_EQ(r["unit"], nullptr);
  EXPECT_EQ(r["no_connects_moved_count"], 0);  // pin 3 of Quad unit 1 is where Dual had it
  const std::string after = read_text(sheet_);
  {
    // The definition is looked for in the tree under lib_symbols. A plain search of the text for
    // Amp:Quad would also be met by the lib_id of the placed units and would pass without any
    // definition embedded.
    auto tree = sexp::sexp_parse(after);
    ASSERT_TRUE(tree);
    auto lib = sexp::sexp_find_child(tree->root(), "lib_symbols");
    ASSERT_TRUE(lib);
    bool embedded = false;
    for (sexp::SexpNode symbol : sexp::sexp_children_named(*lib, "symbol")) {
      // The element after the word symbol is its name. It is checked for being present and not a
      // list before its text is read.
      auto name = symbol.element(1);
      embedded = embedded || (name && !name->is_list() && name->text() == "Amp:Quad");
    }
    EXPECT_TRUE(embedded);
  }
  auto u = units();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].x, 50);
  EXPECT_EQ(u[1].unit, 2u);
  // The second unit's UUID is still there: the units are changed in place, not deleted and placed
  // anew, so references to them by UUID go on working.
  EXPECT_NE(after.find("5c0e0000-0000-4000-8000-0000000000a2"), std::string::npos);
  EXPECT_EQ(after.find("(lib_id \"Amp:Dual\")"), std::string::npos);
}

// The wires stay where the old pins ended; the answer names the new pins
// they no longer reach, and a pin whose end stayed is not named.
TEST_F(ReplaceAndUpdate, PinsTheOldWiresNoLongerReachAreNamed) {
  // Both wires end on the pins of the sheet's R, at 46.99 and 54.61. R_Small's pins end 2.54 from
  // the origin, at 50.8 - 2.54 = 48.26 and 50.8 + 2.54 = 53.34, which leaves a gap of 1.27 on each
  // side.
  sheet({r1(), sch::wire(101.6, 46.99, 101.6, 40.64), sch::wire(101.6, 54.61, 101.6, 60.96)});
  json r = tools_.ok("replace_component", {{"reference", "R1"}, {"new_lib_id", "Device:R_Small"}});
  // Each entry gives the new pin end and the wire end it came away from, which is what a caller
  // needs to draw the missing piece.
  EXPECT_EQ(r["pins_off_wires"],
            json::parse(R"([{"pin":"1","reference":"R1","unit":1,"wire_end":{"x":101.6,"y":46.99},"x":101.6,"y":48.26},
                            {"pin":"2","reference":"R1","unit":1,"wire_end":{"x":101.6,"y":54.61},"x":101.6,"y":53.34}])"));
  // The wires are where they were.
  auto tree = sexp::sexp_parse(read_text(sheet_));
  ASSERT_TRUE(tree);
  auto wires = sexp::read_wires(tree->root());
  ASSERT_EQ(wires.size(), 2u);
  EXPECT_EQ(wires[0].y1, 46.99);

  // Back onto the sheet's Device:R: the pins end on the wires again, and no
  // wire ended on the pins they leave.
  json back = tools_.ok("replace_component", {{"reference", "R1"}, {"new_lib_id", "Device:R"}});
  EXPECT_EQ(back["pins_off_wires"], json::array()) << back.dump();
}

TEST_F(ReplaceAndUpdate, RefusalsLeaveTheFileUntouched) {
  sheet({sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000a1", .unit = 1}),
         sch::unit_block({.uuid = "5c0e0000-0000-4000-8000-0000000000a2", .x = 80, .unit = 2})});
  const std::string before = read_text(sheet_);
  // Returns the answer's first text, or an empty string when it has none, so that a missing text
  // shows up as a failed comparison. These answers are compared as plain sentences, not as JSON.
  auto plain = [&](json args) {
    args["schematic"] = sheet_.string();
    CallToolResult r = tools_.call("replace_component", std::move(args));
    EXPECT_TRUE(r.is_error);
    return r.first_text() ? *r.first_text() : std::string();
  };
  // Unit 2 is placed and Single has unit 1 alone. The whole replacement is refused, even though
  // unit 1 would fit.
  EXPECT_EQ(plain({{"reference", "U1"}, {"new_lib_id", "Amp:Single"}}),
            "Cannot replace 'U1' with 'Amp:Single': placed unit 2 does not exist in the new 1-unit symbol. Delete "
            "and re-place the component deliberately.");
  // A library without the symbol: n is 1, so the unit check answers first.
  EXPECT_TRUE(plain({{"reference", "U1"}, {"new_lib_id", "Amp:Nope"}}).starts_with("Cannot replace 'U1'"));
  // A unit override gives one number, so with two placed units it would not say which of them is
  // meant.
  EXPECT_TRUE(plain({{"reference", "U1"}, {"new_lib_id", "Amp:Quad"}, {"unit", 2}}).starts_with(
      "Component 'U1' has 2 placed units;"));
  EXPECT_EQ(read_text(sheet_), before);

  // With unit 1 alone placed, the unit check is passed and the lookup gets to report the missing
  // symbol. This is the other half of the Amp:Nope case above.
  sheet({sch::unit_block({.reference = "U2", .uuid = "5c0e0000-0000-4000-8000-0000000000a3", .unit = 1})});
  const std::string single = read_text(sheet_);
  EXPECT_EQ(plain({{"reference", "U2"}, {"new_lib_id", "Amp:Nope"}}),
            "Library symbol 'Amp:Nope' not found in library 'Amp'.");
  EXPECT_EQ(read_text(sheet_), single);
}

// The unit number is written twice, in the symbol and in its instance record, and both must change
// to 3. The Note field holds the same words inside a string, so replacing by text alone would
// damage it.
TEST_F(ReplaceAndUpdate, AUnitOverrideLeavesAFieldThatReadsLikeAUnitAlone) {
  sheet({sch::unit_block({.reference = "U2",
                          .uuid = "5c0e0000-0000-4000-8000-0000000000a3",
                          .unit = 1,
                          .extra = sch::field("Note", "(unit 2)", 50, 50, true)})});
  json r = tools_.ok("replace_component", {{"reference", "U2"}, {"new_lib_id", "Amp:Quad"}, {"unit", 3}});
  EXPECT_EQ(r["unit"], 3);
  const std::string after = read_text(sheet_);
  EXPECT_NE(after.find("\"(unit 2)\""), std::string::npos);
  // No "(unit 1)" may be left at all, which covers both places where the old number stood.
  EXPECT_EQ(after.find("(unit 1)"), std::string::npos);
  auto u = units();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].unit, 3u);
  EXPECT_NE(after.find("\t\t\t\t\t(unit 3)"), std::string::npos);  // the instance record's unit
}

// The placed wires do not follow a library change, so a definition whose pins moved is held back
// until the caller allows it. R1 and R2 share one embedded definition, which is why pins_moved has
// a single entry.
TEST_F(ReplaceAndUpdate, AMovedLibraryPinIsReportedUnlessAllowed) {
  sheet({r1(), sch::placed("Device:R", "R2", "1k", {.x = 20, .y = 20})});
  const std::string before = read_text(sheet_);
  // Holding back is no error: the call succeeds, updates nothing and says which pins moved, with a
  // hint.
  json r = tools_.ok("update_symbols_from_library", json::object());
  EXPECT_EQ(r["updated"], json::array());
  ASSERT_EQ(r["pins_moved"].size(), 1u);
  EXPECT_EQ(r["pins_moved"][0]["lib_id"], "Device:R");
  EXPECT_EQ(r["pins_moved"][0]["pins"], json::array({"pin 2 moved from (0, -3.81) to (0, -5.08)"}));
  EXPECT_TRUE(r.contains("hint"));
  EXPECT_EQ(read_text(sheet_), before);

  // Even when pin moves are allowed, the dry run lists the symbol as updated and leaves the file
  // as it was.
  json dry = tools_.ok("update_symbols_from_library", {{"allow_pin_moves", true}, {"dry_run", true}});
  EXPECT_EQ(dry["updated"], json::array({"Device:R"}));
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(read_text(sheet_), before);

  // As with the field reset, an empty list selects nothing, even with pin moves allowed.
  json none = tools_.ok("update_symbols_from_library", {{"references", json::array()}, {"allow_pin_moves", true}});
  EXPECT_EQ(none["updated_count"], 0);

  // Naming R1 is enough to update Device:R, the definition R2 is placed from as well.
  json allowed = tools_.ok("update_symbols_from_library", {{"references", {"R1"}}, {"allow_pin_moves", true}});
  EXPECT_EQ(allowed["updated"], json::array({"Device:R"}));
  EXPECT_EQ(allowed["updated_count"], 1);
  EXPECT_FALSE(allowed.contains("hint"));
  // The library's position and angle for pin 2 are now in the sheet's text, which the dry run
  // above did not bring about.
  EXPECT_NE(read_text(sheet_).find("-5.08 90"), std::string::npos);

  // A reference asked for by name must be on the sheet. This differs from the field reset, which
  // lists unknown references and goes on.
  CallToolResult missing = tools_.call("update_symbols_from_library",
                                        json{{"schematic", sheet_.string()}, {"references", {"R9"}}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(*missing.first_text(), "Component 'R9' not found in " + sheet_.string());
}

// A library pin that moved moves on the sheet: landing on another net it is
// refused as a moved part's pin is, and nothing is written.
TEST_F(ReplaceAndUpdate, AnAllowedPinMoveOntoAnotherNetIsRefused) {
  // R1's pin 2 ends at (101.6, 54.61) on GND's wire; the library's pin 2 ends
  // at (101.6, 55.88), where a wire of VCC ends.
  sheet({r1(), sch::wire(101.6, 54.61, 90, 54.61), sch::label("GND", 90, 54.61),
         sch::wire(101.6, 55.88, 120, 55.88), sch::label("VCC", 120, 55.88)});
  const std::string before = read_text(sheet_);
  json e = tools_.refused("update_symbols_from_library", {{"allow_pin_moves", true}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["operation"], "update_symbols_from_library");
  EXPECT_EQ(e["error"]["reasons"],
            json::array({"pin R1.2 would land at (101.6, 55.88) and move from its net GND to a wire end (net VCC)"}));
  EXPECT_EQ(read_text(sheet_), before);
  // The dry run goes through the landing check too, so it cannot promise an update that the real
  // call would refuse.
  e = tools_.refused("update_symbols_from_library", {{"allow_pin_moves", true}, {"dry_run", true}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(read_text(sheet_), before);
}

}  // namespace
}  // namespace tolvane::core::test
