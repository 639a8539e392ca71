// The placement score of small boards: courtyard overlaps, parts outside the
// outline, connectors far from an edge, decoupling capacitors and their IC,
// and the readers the score rests on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/placement/board_readers.hpp"
#include "../../../src/tools/placement/decoupling.hpp"
#include "../../../src/tools/placement/plan_status.hpp"
#include "../../../src/tools/placement/scoring.hpp"
#include "../../support/placement_support.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::placement_test {
namespace {

using placement::score_board_tree;
using ::testing::ElementsAre;

// Runs the scorer in process on the board's text, with no tool call and no file. The second
// argument is the source label handed to the scorer, so the tests here work on the score alone.
json score(TestBoard board) {
  auto tree = sexp::sexp_parse_owned(board.text());
  EXPECT_TRUE(tree);
  return score_board_tree(tree->root(), "saved_file");
}

// Makes a 10k part whose default courtyard is a 1 mm square centred on the anchor: at (0.499, 40)
// the box runs from (-0.001, 39.5) to (0.999, 40.5). The boxes worked out in the tests below all
// rest on that size. The reference matters too, since a J part is measured as a connector.
TestFootprint part(std::string ref, double x, double y, std::string layer = "F.Cu") {
  TestFootprint fp{std::move(ref), "10k", x, y};
  fp.layer = std::move(layer);
  return fp;
}

// ---- courtyard overlaps ----

TEST(PlacementScore, TouchingBoxesDoNotOverlapAndAnOverlapReportsItsArea) {
  // R1's box ends at x 10.5 and R2's begins there, so the shared strip has no width and must not
  // count as an overlap.
  TestBoard touching;
  touching.add(part("R1", 10, 10)).add(part("R2", 11, 10)).rect_outline(0, 0, 100, 80);
  json t = score(touching);
  EXPECT_EQ(t["hard_failures"], json::array());
  EXPECT_EQ(t["score"], 100);
  EXPECT_EQ(t["verdict"], "pass");

  TestBoard overlapping;
  // R1 covers 9.5..10.5 both ways, R2 covers x 10..11 and y 10.3..11.3. They share 0.5 by 0.2 mm,
  // the 0.1 mm² in the message.
  overlapping.add(part("R1", 10, 10)).add(part("R2", 10.5, 10.8)).rect_outline(0, 0, 100, 80);
  json o = score(overlapping);
  // The size is asserted, not just expected, because the next check indexes the first entry.
  ASSERT_EQ(o["hard_failures"].size(), 1u);
  EXPECT_EQ(o["hard_failures"][0],
            json({{"kind", "courtyard_overlap"},
                  {"references", {"R1", "R2"}},
                  {"detail", "R1 and R2 courtyard bboxes overlap by 0.1 mm² on the front side"}}));
  // One overlapping pair costs 20 points. It is reported twice, as a hard failure that sets the
  // verdict and as a deduction that sets the score.
  EXPECT_EQ(o["score"], 80);
  EXPECT_EQ(o["verdict"], "hard_fail");
  EXPECT_EQ(o["deductions"][0]["detail"], "1 same-side courtyard overlap pair(s) — also a hard failure");
}

TEST(PlacementScore, ABoardWithUnreadFootprintsDoesNotPass) {
  // A footprint on a layer that is not an outer copper layer has no side to
  // score it on: counted as skipped, and the board does not pass on R1 alone.
  TestBoard board;
  board.add(part("R1", 10, 10)).add(part("R2", 30, 10, "In1.Cu")).rect_outline(0, 0, 100, 80);
  json s = score(board);
  EXPECT_EQ(s["footprints_scored"], 1);
  EXPECT_EQ(s["footprints_skipped"], 1);
  EXPECT_EQ(s["hard_failures"], json::array());
  EXPECT_EQ(s["verdict"], "footprints_unread");

  // With no scorable footprint at all there is nothing to deduct, and the verdict must still be
  // footprints_unread and not a pass.
  TestBoard none;
  none.add(part("R2", 30, 10, "In1.Cu")).rect_outline(0, 0, 100, 80);
  EXPECT_EQ(score(none)["verdict"], "footprints_unread");
}

// All three parts share the anchor (10, 10), so only the side and the lack of a box keep them
// apart. R2 is on the back, and R3 has no area that could overlap R1.
TEST(PlacementScore, FrontAgainstBackAndAnchorOnlyFootprintsNeverOverlap) {
  TestBoard board;
  TestFootprint bare = part("R3", 10, 10);
  bare.courtyard.reset();  // no courtyard and no pads: the anchor alone
  board.add(part("R1", 10, 10)).add(part("R2", 10, 10, "B.Cu")).add(bare).rect_outline(0, 0, 100, 80);
  json s = score(board);
  EXPECT_EQ(s["hard_failures"], json::array());
  EXPECT_EQ(s["score"], 100);
}

// The boxes span x 9.9..10.9 (R3), 9.5..10.5 (R1) and 9.7..10.7 (R2), so each pair overlaps. R3 is
// added first on purpose: board order and name order then differ, and the checks can tell them
// apart.
TEST(PlacementScore, ThreeMutuallyOverlappingFootprintsCostFortyPoints) {
  TestBoard board;
  board.add(part("R3", 10.4, 10)).add(part("R1", 10, 10)).add(part("R2", 10.2, 10)).rect_outline(0, 0, 100, 80);
  json s = score(board);
  EXPECT_EQ(s["hard_failures"].size(), 3u);
  // Pairs in board order: (R3, R1), (R3, R2), (R1, R2).
  EXPECT_EQ(s["hard_failures"][0]["references"], json({"R3", "R1"}));
  EXPECT_EQ(s["hard_failures"][2]["references"], json({"R1", "R2"}));
  ASSERT_EQ(s["deductions"].size(), 1u);
  // Three pairs at 20 points each would be 60, but the overlap deduction stops at 40.
  EXPECT_EQ(s["deductions"][0]["points"], 40);
  // The deduction names each part once and in name order, unlike the pairs above, which follow the
  // board.
  EXPECT_EQ(s["deductions"][0]["references"], json({"R1", "R2", "R3"}));
  EXPECT_EQ(s["score"], 60);
}

// ---- the outline ----

TEST(PlacementScore, ABoxOnTheOutlineIsInsideAndAThousandthBeyondIsNot) {
  TestBoard board;
  // R1's box starts exactly at (0, 0) and R4's ends exactly at (100, 80), and both count as
  // inside. R2's box starts at x -0.001, so a tolerance of a thousandth or more in the check would
  // make this test fail.
  board.add(part("R1", 0.5, 0.5)).add(part("R2", 0.499, 40)).add(part("R4", 99.5, 79.5)).rect_outline(0, 0, 100, 80);
  json s = score(board);
  ASSERT_EQ(s["hard_failures"].size(), 1u);
  EXPECT_EQ(s["hard_failures"][0],
            json({{"kind", "outside_outline"},
                  {"references", {"R2"}},
                  {"detail",
                   "R2 courtyard bbox (-0.001, 39.5)..(0.999, 40.5)) is not fully inside the board outline "
                   "(0, 0)..(100, 80)"}}));
  EXPECT_EQ(s["deductions"][0]["detail"], "1 part(s) not fully inside the board outline — also a hard failure");
  EXPECT_EQ(s["score"], 80);
  EXPECT_EQ(s["outline_shape"], "rectangular");
}

// Without a proven rectangle there are no edges to measure from. R1 at (200, 200) is then not
// reported as outside, and J1 gets no edge distance.
TEST(PlacementScore, UnprovenAndMissingOutlinesSkipTheOutlineChecks) {
  TestBoard l_shape;
  l_shape.add(part("R1", 200, 200)).add(part("J1", 30, 30)).l_outline();
  json u = score(l_shape);
  // The score stays at 100 because nothing was deducted, so the verdict is what tells a caller
  // that the outline checks did not run.
  EXPECT_EQ(u["verdict"], "outline_unproven");
  EXPECT_EQ(u["outline_unproven"], true);
  EXPECT_EQ(u["outline_shape"], "unproven");
  EXPECT_EQ(u["connector_edges"], json::array());
  EXPECT_EQ(u["score"], 100);

  TestBoard none;
  // The boxes 9.5..10.5 and 9.7..10.7 overlap, which gives the board a hard failure along with its
  // missing outline.
  none.add(part("R1", 10, 10)).add(part("R2", 10.2, 10));
  json m = score(none);
  EXPECT_EQ(m["outline_missing"], true);
  EXPECT_EQ(m["outline_shape"], "missing");
  EXPECT_EQ(m["verdict"], "hard_fail");  // a hard failure wins over the outline
  EXPECT_EQ(m["footprints_scored"], 2);
}

// ---- connectors ----

TEST(PlacementScore, ConnectorsFartherThanTenMillimetresFromAnEdgeCostFifteenEach) {
  TestBoard board;
  // J1 sits exactly on the 10 mm limit and is not charged. J2 is 12.3456 mm from the left edge,
  // reported rounded as 12.346. JP1 is far from the edges too, but a JP reference is not measured
  // as a connector.
  board.add(part("J1", 10, 40)).add(part("J2", 12.3456, 60)).add(part("JP1", 50, 40)).rect_outline(0, 0, 100, 80);
  json s = score(board);
  EXPECT_EQ(s["connector_edges"], json::parse(R"([{"edge_distance_mm":10.0,"reference":"J1"},
                                                  {"edge_distance_mm":12.346,"reference":"J2"}])"));
  ASSERT_EQ(s["deductions"].size(), 1u);
  EXPECT_EQ(s["deductions"][0], json({{"kind", "connector_edge"},
                                      {"points", 15},
                                      {"references", {"J2"}},
                                      {"detail", "J2 center is 12.346 mm from the nearest board edge (limit 10 mm)"}}));
  EXPECT_EQ(s["score"], 85);

  TestBoard five;
  // The connectors stand at x 30 to 70, each at least 30 mm from an edge and 10 mm from its
  // neighbour, so no overlap mixes into the score.
  for (int k = 0; k < 5; ++k) five.add(part("J" + std::to_string(k + 1), 30 + 10 * k, 40));
  five.rect_outline(0, 0, 100, 80);
  json f = score(five);
  // Five connectors at 15 points would cost 75; the connector deduction stops at 30.
  EXPECT_EQ(f["deductions"][0]["points"], 30);
  EXPECT_EQ(f["score"], 70);
}

// ---- decoupling ----

// U1 at (50, 50), its box 48..52; C7 on +3V3 with U1 and two resistors.
TestBoard decoupled(const std::string& value, double cap_y) {
  TestBoard board;
  // The two resistors do nothing but add references to +3V3. With U1 and C7 they make the
  // net_reference_count of 4 checked below. They stand well away from U1 so that no boxes overlap.
  TestFootprint r1 = part("R1", 20, 20);
  r1.pads = {{"1", 0, 0, "+3V3"}};
  TestFootprint r2 = part("R2", 25, 20);
  r2.pads = {{"1", 0, 0, "+3V3"}};
  board.add(ic("U1", 50, 50)).add(capacitor("C7", value, 50, cap_y)).add(r1).add(r2);
  return board;
}

// The distance runs from the capacitor's centre to the nearest edge of the IC's box. At y 53.8 it
// is 53.8 - 52 = 1.8 mm, and at y 55 it is 3 mm. The board has no outline, which costs no points.
TEST(PlacementScore, ADecouplingCapacitorIsMeasuredAgainstTheLimitOfItsValue) {
  TestBoard near = decoupled("100nF", 53.8);
  json n = score(near);
  EXPECT_EQ(n["decoupling_associations"],
            json::parse(R"([{"distance_mm":1.8,"ic":"U1","limit_mm":2.5,"net_reference_count":4,
                             "qualifying_net":"+3V3","reference":"C7","status":"within_limit","value":"100nF"}])"));
  EXPECT_EQ(n["score"], 100);

  TestBoard far = decoupled("100nF", 55);
  json f = score(far);
  EXPECT_EQ(f["decoupling_associations"][0]["status"], "too_far");
  ASSERT_EQ(f["deductions"].size(), 1u);
  EXPECT_EQ(f["deductions"][0],
            json({{"kind", "decoupling"},
                  {"points", 15},
                  {"references", {"C7"}},
                  {"detail", "C7 (100nF, limit 2.5 mm) is 3 mm from IC U1 via +3V3 (4 references)"}}));
  EXPECT_EQ(f["score"], 85);

  // The same 3 mm that is too far for 100nF is within the 5 mm limit of 1uF.
  TestBoard bigger = decoupled("1uF", 55);
  json b = score(bigger);
  EXPECT_EQ(b["decoupling_associations"][0]["status"], "within_limit");
  EXPECT_EQ(b["decoupling_associations"][0]["limit_mm"], 5.0);
}

// C7 stays 3 mm from U1, past its 2.5 mm limit, while J1's box starts at y 56, only 1 mm from C7's
// centre. What varies is J1's side, its pad type and its nets, and these decide whether the
// capacitor counts as a filter for the connector.
TEST(PlacementScore, AFarCapacitorWhoseNetsAllLandOnANearConnectorFiltersTheInterface) {
  auto board_with = [](std::string layer, bool through_hole, std::vector<std::string> nets) {
    TestBoard board = decoupled("100nF", 55);
    TestFootprint j1{"J1", "Conn", 50, 56.5};
    j1.layer = std::move(layer);
    int n = 0;
    // Braced initializers are evaluated left to right, so n is already raised when the x position
    // is computed: the first pad lands at -0.3 and the second at 0.3.
    for (auto& net : nets) j1.pads.push_back({std::to_string(++n), -0.3 + 0.6 * (n - 1), 0, net, through_hole});
    board.add(j1);
    return board;
  };
  TestBoard same_side = board_with("F.Cu", false, {"+3V3", "GND"});
  json s = score(same_side);
  // An interface filter is listed apart and costs nothing, where too_far would take 15 points.
  EXPECT_EQ(s["decoupling_associations"][0]["status"], "interface_filter");
  EXPECT_EQ(s["interface_filter_caps"],
            json::parse(R"([{"connector":"J1","connector_distance_mm":1.0,"limit_mm":2.5,"reference":"C7",
                             "value":"100nF"}])"));
  EXPECT_EQ(s["score"], 100);

  // On the other side only through-hole pads carry the nets across.
  EXPECT_EQ(score(board_with("B.Cu", false, {"+3V3", "GND"}))["decoupling_associations"][0]["status"], "too_far");
  EXPECT_EQ(score(board_with("B.Cu", true, {"+3V3", "GND"}))["decoupling_associations"][0]["status"],
            "interface_filter");
  // A connector carrying only one of the capacitor's nets does not explain it.
  EXPECT_EQ(score(board_with("F.Cu", false, {"+3V3"}))["decoupling_associations"][0]["status"], "too_far");
}

TEST(PlacementScore, ThreeTooFarCapacitorsCostThirtyPoints) {
  TestBoard board;
  board.add(ic("U1", 50, 50));
  // C1 to C3 stand at x 40, 50 and 60 on y 70, at least 18 mm from U1's box.
  for (int k = 0; k < 3; ++k) board.add(capacitor("C" + std::to_string(k + 1), "100nF", 40 + 10 * k, 70));
  json s = score(board);
  // Three capacitors at 15 points would be 45; the decoupling deduction stops at 30.
  EXPECT_EQ(s["deductions"][0]["points"], 30);
  EXPECT_EQ(s["deductions"][0]["references"], json({"C1", "C2", "C3"}));
  EXPECT_EQ(s["score"], 70);
}

// ---- the association and its readers ----

placement::DecouplingAnalysis analyse(TestBoard board) {
  auto tree = sexp::sexp_parse_owned(board.text());
  EXPECT_TRUE(tree);
  // The association takes three readings of one tree: the boxes for distances, the pad nets for
  // shared rails and the values for limits. Calling it directly gives the tests the reasons as
  // typed fields, without going through the score.
  auto fps = sexp::footprint_outline(tree->root());
  auto nets = sexp::footprint_pad_nets(tree->root());
  return placement::associate_decoupling_caps(fps.boxes, nets, placement::footprint_values(tree->root()));
}

// Each of C1 to C4 fails at a different step: only ground nets, a rail with too many references,
// no named nets, and a rail that no IC is on.
TEST(DecouplingAssociation, UnassociatedCapacitorsSayWhy) {
  TestBoard board;
  board.add(ic("U1", 50, 50, {"+3V3", "GND"}));
  board.add(capacitor("C1", "100nF", 10, 10, "GND", "AGND"));
  board.add(capacitor("C2", "100nF", 15, 10, "BUS", "GND"));
  // Eight resistors and C2 put nine references on BUS, one past the limit of 8. No IC is on BUS
  // either, but the fanout reason is the one reported.
  for (int k = 0; k < 8; ++k) {
    TestFootprint r = part("R" + std::to_string(k + 1), 20 + 3 * k, 30);
    r.pads = {{"1", 0, 0, "BUS"}};
    board.add(r);
  }
  TestFootprint lone = capacitor("C3", "100nF", 20, 10, "", "");
  board.add(lone);
  board.add(capacitor("C4", "100nF", 25, 10, "VIO", "GND"));
  board.add(capacitor("C5", "4.7uF", 30, 10));  // no limit: not considered
  placement::DecouplingAnalysis a = analyse(board);
  // C5 is absent here because a value without a limit is dropped before any association is tried,
  // so it is neither associated nor listed as unassociated.
  EXPECT_THAT(a.unassociated, ElementsAre("C1", "C2", "C3", "C4"));
  ASSERT_EQ(a.unassociated_reasons.size(), 4u);
  EXPECT_EQ(a.unassociated_reasons[0].reason,
            "the capacitor exposes only ground-like nets; ground alone does not identify an IC");
  EXPECT_EQ(a.unassociated_reasons[1].reason,
            "every non-ground net exceeds the conservative fanout limit of 8 references");
  EXPECT_EQ(a.unassociated_reasons[2].reason, "the capacitor has no named pad nets");
  EXPECT_EQ(a.unassociated_reasons[3].reason, "no IC shares a non-ground, low-fanout rail with the capacitor");
  EXPECT_TRUE(a.associations.empty());
}

// When two ICs are equally near, the rail with fewer references wins; when those match as well,
// the IC whose reference sorts first does. Adding U2 before U1 shows that board order does not
// settle it.
TEST(DecouplingAssociation, EqualDistancesGoToTheNarrowerRailThenTheFirstReference) {
  TestBoard board;
  // C1 sits midway between U2 (left) and U1 (right), 4 mm from each box.
  board.add(ic("U2", 44, 50, {"RAIL_A"})).add(ic("U1", 56, 50, {"RAIL_B"}));
  board.add(capacitor("C1", "100nF", 50, 50, "RAIL_A", "RAIL_B"));
  // R1 raises RAIL_A to three references (U2, C1, R1), while RAIL_B keeps two (U1, C1).
  TestFootprint extra = part("R1", 10, 10);
  extra.pads = {{"1", 0, 0, "RAIL_A"}};
  board.add(extra);
  placement::DecouplingAnalysis a = analyse(board);
  // The 4 mm distance is past the 2.5 mm limit of 100nF, yet the pair is still associated: the
  // limit sets a status later and does not decide which IC belongs to the capacitor.
  ASSERT_EQ(a.associations.size(), 1u);
  EXPECT_EQ(a.associations[0].ic, "U1");
  EXPECT_EQ(a.associations[0].qualifying_net, "RAIL_B");
  EXPECT_EQ(a.associations[0].net_reference_count, 2u);

  // Without R1 both rails have two references, so the name order of U1 and U2 decides.
  TestBoard tie;
  tie.add(ic("U2", 44, 50, {"RAIL_A"})).add(ic("U1", 56, 50, {"RAIL_B"}));
  tie.add(capacitor("C1", "100nF", 50, 50, "RAIL_A", "RAIL_B"));
  EXPECT_EQ(analyse(tie).associations[0].ic, "U1");
}

// Letter case, outer spaces, a missing leading zero and a missing F do not matter, and 1000n
// equals 1uF. An inner space, trailing text or a value outside the table gives no limit, which
// removes the capacitor from the association instead of judging it by a guessed distance.
TEST(DecouplingAssociation, ValueLimits) {
  struct Case {
    const char* value;
    std::optional<double> limit;
  };
  for (const Case& c :
       {Case{"100nF", 2.5}, Case{"0.1µF", 2.5}, Case{"0.1UF", 2.5}, Case{"  .1uf ", 2.5}, Case{"100N", 2.5},
        Case{"1uF", 5.0}, Case{"1000n", 5.0}, Case{"10u", 10.0}, Case{"4.7uF", std::nullopt},
        Case{"100 nF", std::nullopt}, Case{"100nF 16V", std::nullopt}, Case{"100nff", std::nullopt}}) {
    // The value is streamed into the message so that a failing row of the table can be told from
    // the others.
    EXPECT_EQ(placement::capacitor_distance_limit(c.value), c.limit) << c.value;
  }
}

// A ground net wrongly taken for a rail would tie a capacitor to nearly any IC. The accepted names
// show that case, a leading sheet path, outer spaces and inner dashes are ignored, and that a
// suffix after an underscore is allowed.
TEST(PlacementReaders, GroundNamesAndReferencePrefixes) {
  for (const char* g : {"GND", "gnd", "AGND", "GNDA", "/Power/GND", "//GND", "VSS", "vss_io", "GND_SENSE", "0V", "0",
                        " gnd ", "G-N-D", "\xc2\xa0GND"}) {
    EXPECT_TRUE(placement::is_ground_net_name(g)) << g;
  }
  // Near misses must stay ordinary nets: DGND1 has a trailing digit, and 0VA and 00 only begin
  // like the accepted 0V and 0.
  for (const char* n : {"DGND1", "VDD", "0.0V", "", "00", "0VA", "GN"})
    EXPECT_FALSE(placement::is_ground_net_name(n)) << n;
  // The prefix is the run of letters before the first digit, so the unit letter in U3A is dropped
  // and a reference that starts with a digit has none. JP stays distinct from J.
  EXPECT_EQ(placement::reference_prefix("C12"), "C");
  EXPECT_EQ(placement::reference_prefix("U3A"), "U");
  EXPECT_EQ(placement::reference_prefix("JP3"), "JP");
  EXPECT_EQ(placement::reference_prefix("1R"), "");
}

// The Reference property wins over fp_text, as A shows. B has no property and C has one without a
// value, and both fall back to the text.
TEST(PlacementReaders, FootprintReferencesFallBackToTheOlderReferenceText) {
  auto tree = sexp::sexp_parse_owned(
      "(kicad_pcb\n"
      "\t(footprint \"A\" (layer \"F.Cu\") (at 0 0) (property \"Reference\" \"U1\") (fp_text reference \"U9\"))\n"
      "\t(footprint \"B\" (layer \"F.Cu\") (at 0 0) (fp_text reference \"U9\"))\n"
      "\t(footprint \"C\" (layer \"F.Cu\") (at 0 0) (property \"Reference\") (fp_text reference \"R5\"))\n"
      "\t(footprint \"D\" (layer \"F.Cu\") (at 0 0) (property \"Reference\" \"U1\") (property \"Value\" \"x\"))\n"
      "\t(footprint \"E\" (layer \"F.Cu\") (at 0 0) (property \"Reference\" \"U1\") (property \"Value\" \"y\"))\n"
      ")\n");
  ASSERT_TRUE(tree);
  // References come back sorted and without repeats: three footprints are called U1, and it
  // appears once.
  EXPECT_THAT(placement::footprint_references(tree->root()), ElementsAre("R5", "U1", "U9"));
  // A is the first U1 but has no Value, so D supplies x, and E's later y does not replace it. B
  // and C have no value and get no entry.
  EXPECT_EQ(placement::footprint_values(tree->root()), (std::map<std::string, std::string>{{"U1", "x"}}));
}

// The status follows from the reasons: none means applicable, one or more means blocked. Equal
// reasons are both kept, so a caller may add them without checking for repeats.
TEST(PlacementPlanStatus, ReasonsKeepTheirOrderAndRepeats) {
  placement::PlanStatus status;
  EXPECT_EQ(placement::plan_status_json(status), std::make_pair(json("applicable"), json::array()));
  status.add_blocking_reason(std::string_view("a — 5 µm"));
  status.add_blocking_reason(std::string("a — 5 µm"));
  EXPECT_EQ(placement::plan_status_json(status), std::make_pair(json("blocked"), json({"a — 5 µm", "a — 5 µm"})));
}

}  // namespace
}  // namespace tolvane::core::placement_test
