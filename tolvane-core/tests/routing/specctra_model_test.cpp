// The routing model: units, the Edge.Cuts outline, footprints and pads, rule
// classes, and the refusals of every board outside the routing profile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support/specctra_support.hpp"
#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::routing {
namespace {

using namespace test;

// Stands in for a measurement that parses as a number yet has no integer value, which both the
// coordinate reader and the track width reader have to refuse.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives a success a fixed text, so a case that should have been refused but was accepted fails on
// a readable string comparison instead of reading an error that is not there.
template <typename T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().describe();
}

// ---- units ----

TEST(RoutingUnits, MillimetresRoundHalfAwayFromZero) {
  // The halves decide the rule: 0.0005 mm is 0.5 um and becomes 1, -0.0005 mm becomes -1, and
  // 0.0004 mm is 0.4 um and becomes 0. Rounding is symmetric about zero, so negating a coordinate
  // before or after rounding gives the same result.
  struct Case {
    std::optional<double> mm;
    std::int64_t um;
  } cases[] = {{0.0005, 1}, {-0.0005, -1}, {0.0004, 0}, {1.2345, 1235}, {-1.2345, -1235}, {20, 20000}};
  for (const Case& c : cases) {
    auto r = read_um(c.mm, "v");
    // Stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(r) << *c.mm;
    EXPECT_EQ(*r, c.um) << *c.mm;
  }
  // The second argument is only a label for the message. An absent value is an error of its own
  // and is not read as zero.
  EXPECT_EQ(error_text(read_um(std::nullopt, "pad x")), "missing pad x");
  EXPECT_EQ(error_text(read_um(kInf, "pad x")), "pad x is not finite");
  // 1e16 mm would be 1e19 um, more than a signed 64-bit integer can hold (about 9.2e18), so the
  // range has to be checked before the conversion.
  EXPECT_EQ(error_text(read_um(1e16, "pad x")), "pad x is outside the supported coordinate range");
  // The sign check looks at the rounded value: 0.0004 mm is positive but rounds to 0 um and is
  // refused, while 0.0005 mm on the next line rounds to 1 um, the smallest size accepted.
  EXPECT_EQ(error_text(read_positive_um(0.0004, "pad width")), "pad width must be greater than zero");
  EXPECT_EQ(*read_positive_um(0.0005, "pad width"), 1);
}

// KiCad's y axis points down and the model's points up, so each y changes sign on reading. Here
// (0.0005, 0.0005) mm becomes (1, -1) um.
TEST(RoutingUnits, PointsAreNegatedInY) {
  // The node holds one good point and two broken ones: 'start' has no y, and the x of 'end' is a
  // word instead of a number.
  auto tree = sexp::sexp_parse("(via (at 0.0005 0.0005) (start 1) (end x 2))");
  ASSERT_TRUE(tree);
  auto p = read_point_um(tree->root(), "at");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PointUm{1, -1}));
  // An absent clause is reported with its name in quotes. A clause that is present but lacks two
  // usable numbers is reported without them, as the next two checks show.
  EXPECT_EQ(error_text(read_point_um(tree->root(), "mid")), "missing 'mid'");
  EXPECT_EQ(error_text(read_point_um(tree->root(), "start")), "missing start");
  EXPECT_EQ(error_text(read_point_um(tree->root(), "end")), "missing end");
}

TEST(RoutingUnits, TrackWidthsRoundUpFromNanometres) {
  struct Case {
    std::optional<double> mm;
    // Holds either the width in micrometres as text or the whole error message, so accepted and
    // refused widths share one table.
    std::string expected;
  } cases[] = {
      {0.25, "250"},
      {0.2501, "251"},
      {0.0010004, "1"},
      {0.0010006, "2"},
      {0.0000004, "track width must be greater than zero"},
      {0.0, "track width must be greater than zero"},
      {-0.1, "track width must be greater than zero"},
      {std::nullopt, "missing track width"},
      {kInf, "track width is not finite"},
      {1e13, "track width: 10000000000000 mm is outside the supported width range"},
  };
  for (const Case& c : cases) {
    auto r = track_width_to_um(c.mm);
    // The -1 only labels the case without a width in the failure output; it is never passed to the
    // converter.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().describe(), c.expected) << (c.mm ? *c.mm : -1);
  }
}

// ---- outline ----

Result<OutlinePolygon> outline_of(const std::string& edges) {
  // Wraps the edge items in a board, parses it and builds only the outline. A parse error is
  // handed on as the result, so a malformed fixture shows up as a message in the calling test.
  auto tree = sexp::sexp_parse(board_text(edges));
  if (!tree) return std::unexpected(tree.error());
  return build_board_outline(tree->root());
}

TEST(RoutingOutline, RectangleInAnyOrderAndDirection) {
  // The lines out of order, two of them drawn backwards.
  std::string edges = edge_line(40, 30, 40, 0) + edge_line(0, 0, 0, 30) + edge_line(40, 0, 0, 0) +
                      edge_line(40, 30, 0, 30);
  auto poly = outline_of(edges);
  ASSERT_TRUE(poly) << poly.error().describe();
  // The walk starts at the start of the first line drawn, (40, 30), follows that line to (40, 0)
  // and then goes from shared point to shared point. The last line was drawn from (40, 30) to (0,
  // 30) and is walked from its end. The polygon repeats its first point at the close, so four
  // corners give five entries.
  OutlinePolygon expected = {{40000, -30000}, {40000, 0}, {0, 0}, {0, -30000}, {40000, -30000}};
  EXPECT_EQ(*poly, expected);
}

// The arc runs from (10, 0) through (5, 5) back to (0, 0), half a circle about (5, 0) with a
// radius of 5 mm, so a single line is enough to close the loop.
TEST(RoutingOutline, LineAndArcCloseADShape) {
  auto poly = outline_of(edge_line(0, 0, 10, 0) + edge_arc("10 0", "5 5", "0 0"));
  ASSERT_TRUE(poly) << poly.error().describe();
  // Two corners, one midpoint and the closing point would make four entries. More than four shows
  // that the arc was split into several chords.
  EXPECT_GT(poly->size(), 4u);
  EXPECT_EQ(poly->front(), (OutlinePoint{0, 0}));
  EXPECT_EQ(poly->back(), poly->front());
  // Every arc point lies inside the arc's circle, on the board side.
  for (std::size_t i = 2; i + 1 < poly->size(); ++i) {
    // Entries 0 and 1 are the ends of the line and the last entry repeats the first, so the loop
    // covers just the points added for the arc. Distances are measured from the centre (5000, 0)
    // um.
    double d = std::hypot((*poly)[i].x_um - 5000, (*poly)[i].y_um);
    EXPECT_LE(d, 5000.0) << i;
    EXPECT_GE(d, 5000.0 - 4.2) << i;
  }
}

// A valid outline needs every vertex to have degree 2, exactly one loop, and an enclosed area.
// When several vertices break the degree rule, the message names the one that sorts first, not the
// one drawn first: the T junction has degree 3 at both (20000, 0) and (20000, -30000), and the
// latter is reported.
TEST(RoutingOutline, RefusesWhatIsNotOneClosedLoop) {
  struct Case {
    // Two cases hold an arc whose three points are in line, and they end differently. Closing a
    // square, the loop has an area and the arc is refused as straight. Closing a single line, the
    // loop has no area, and that is what gets reported, so the area is judged before the arc's
    // circle.
    const char* what;
    std::string edges;
    std::string message;
  } cases[] = {
      {"nothing", "", "unsupported outline: Edge.Cuts does not enclose an area"},
      {"two lines between the same points", edge_line(0, 0, 10, 0) + edge_line(10, 0, 0, 0),
       "unsupported outline: Edge.Cuts does not enclose an area"},
      {"T junction",
       edge_line(0, 0, 20, 0) + edge_line(20, 0, 40, 0) + edge_line(40, 0, 40, 30) + edge_line(40, 30, 20, 30) +
           edge_line(20, 30, 0, 30) + edge_line(0, 30, 0, 0) + edge_line(20, 0, 20, 30),
       "unsupported outline: vertex (20000, -30000) has degree 3, expected 2"},
      {"dangling end", edge_line(0, 0, 40, 0) + edge_line(40, 0, 40, 30) + edge_line(40, 30, 0, 30),
       "unsupported outline: vertex (0, -30000) has degree 1, expected 2"},
      {"two loops",
       rectangle_outline() + edge_line(50, 0, 60, 0) + edge_line(60, 0, 60, 10) + edge_line(60, 10, 50, 0),
       "unsupported outline: Edge.Cuts contains more than one loop"},
      {"rectangle item",
       "\t(gr_rect\n\t\t(start 0 0)\n\t\t(end 10 10)\n\t\t(layer \"Edge.Cuts\")\n\t)\n",
       "unsupported first routing profile: Edge.Cuts 'gr_rect' is not a line or an arc"},
      {"zero-length line", rectangle_outline() + edge_line(5, 5, 5, 5),
       "unsupported outline: zero-length Edge.Cuts line"},
      {"closed arc", edge_arc("1 2", "3 4", "1 2"), "unsupported outline: Edge.Cuts arc at (1000, 2000) starts where it ends"},
      {"straight arc",
       edge_line(0, 0, 10, 0) + edge_line(10, 0, 10, 10) + edge_line(10, 10, 0, 10) + edge_arc("0 10", "0 5", "0 0"),
       "unsupported outline: Edge.Cuts arc from (0, 10) is straight"},
      {"line and arc without area", edge_line(0, 0, 10, 0) + edge_arc("10 0", "5 0", "0 0"),
       "unsupported outline: Edge.Cuts encloses no area"},
      {"line without start", "\t(gr_line\n\t\t(end 1 1)\n\t\t(layer \"Edge.Cuts\")\n\t)\n",
       "Edge.Cuts line has no start: missing 'start'"},
      {"arc without mid", "\t(gr_arc\n\t\t(start 0 0)\n\t\t(end 1 1)\n\t\t(layer \"Edge.Cuts\")\n\t)\n",
       "Edge.Cuts arc has no mid"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(outline_of(c.edges)), c.message) << c.what;
}

TEST(RoutingOutline, ChordCountsFollowTheArcsTurn) {
  // A quarter circle of radius 10 mm closed by two radii: the centre lies
  // inside, so the arc turns with the loop: 28 chords, 27 points added.
  const std::string mid = "7.0710678118654755 7.0710678118654755";
  // Three corners, 27 points inside the arc and the repeated first point make 31 entries. Each of
  // the 28 chords turns 90 / 28 = 3.2 degrees and leaves a gap of about 3.9 um to the circle; 27
  // chords would leave about 4.2 um.
  auto same = outline_of(edge_line(0, 0, 10, 0) + edge_arc("10 0", mid, "0 10") + edge_line(0, 10, 0, 0));
  ASSERT_TRUE(same) << same.error().describe();
  EXPECT_EQ(same->size(), 3u + 27u + 1u);
  // The corner cut out of a square by a quarter circle about (10, 10): the arc
  // bulges into the board and needs 28 tangent chords, 28 points added.
  const std::string bite = "2.9289321881345245 2.9289321881345245";
  // Here the board lies outside the arc's circle, so chords between points on the circle would cut
  // across the notch and claim area that is not board. Tangent chords meet outside the circle and
  // keep the polygon on the board side, at the price of one more point than in the first case.
  auto opposite = outline_of(edge_line(0, 0, 10, 0) + edge_arc("10 0", bite, "0 10") + edge_line(0, 10, 0, 0));
  ASSERT_TRUE(opposite) << opposite.error().describe();
  EXPECT_EQ(opposite->size(), 3u + 28u + 1u);
  // Entries 2 to 29 are the 28 added points. The centre (10, 10) mm is (10000, -10000) um in the
  // model, hence the plus sign on y.
  for (std::size_t i = 2; i < 30; ++i) {
    double d = std::hypot((*opposite)[i].x_um - 10000, (*opposite)[i].y_um + 10000);
    EXPECT_GE(d, 10000.0) << i;
  }
}

// The chord count grows with the square root of the radius, so without a limit a very large arc
// could produce a polygon of any size. The two radii lie on either side of the limit.
TEST(RoutingOutline, HugeArcsAreCappedAtTenThousandChords) {
  // Closes a diameter on the x axis with half a circle through (0, -r). The radius is passed as
  // text because it is pasted into the arc's coordinates, where a leading minus sign negates it.
  auto half_circle = [](const std::string& r) {
    return edge_line(-std::stod(r), 0, std::stod(r), 0) + edge_arc(r + " 0", "0 -" + r, "-" + r + " 0");
  };
  EXPECT_EQ(error_text(outline_of(half_circle("330000"))),
            "unsupported outline: Edge.Cuts arc of radius 330000000 um needs more than 10000 segments");
  auto ok = outline_of(half_circle("300000"));
  ASSERT_TRUE(ok) << ok.error().describe();
  // Two corners, 9619 added points and the closing point. That is 9620 chords, just under the
  // limit of 10000, each about 4 um from a circle with a radius of 300 m.
  EXPECT_EQ(ok->size(), 2u + 9619u + 1u);
}

// ---- footprints and pads ----

TEST(RoutingFootprints, PositionsAndRotationsRelativeToTheFootprint) {
  // Pad angles in the board text are absolute, while pad positions are relative to the unrotated
  // footprint. The model keeps the positions as they are, apart from the sign of y, and subtracts
  // the footprint's 90 degrees from each angle: 180 gives 90, -90 gives 180 and 90 gives 0.
  std::string pads = smd_pad("1", "-1.27 0 180", "(net 1 \"GND\")") + smd_pad("2", "1.27 0 -90", "(net 2 \"VCC\")") +
                     smd_pad("3", "0 1 90", "(net 2 \"VCC\")");
  auto m = model_of(outlined_board(footprint("U1", pads, "10 20 90")));
  ASSERT_TRUE(m) << message_of(m);
  ASSERT_EQ(m->components.size(), 1u);
  const RoutingComponent& c = m->components[0];
  EXPECT_EQ(c.reference, "U1");
  EXPECT_EQ(c.image_name, "tolvane_image_U1");
  // Placements are kept in nanometres, unlike the outline and the pad sizes, which are in
  // micrometres.
  EXPECT_EQ(c.x_nm, 10000000);
  EXPECT_EQ(c.y_nm, -20000000);
  EXPECT_EQ(c.rotation_degrees, 90);
  ASSERT_EQ(c.pads.size(), 3u);
  EXPECT_EQ(c.pads[0].x_nm, -1270000);
  EXPECT_EQ(c.pads[0].y_nm, 0);
  EXPECT_EQ(c.pads[0].rotation_degrees, 90);
  EXPECT_EQ(c.pads[1].rotation_degrees, 180);  // -90 - 90 brought into [0, 360)
  EXPECT_EQ(c.pads[2].rotation_degrees, 0);
  EXPECT_EQ(c.pads[2].y_nm, -1000000);
}

TEST(RoutingFootprints, RepeatedPadNumbersGetPinNamesSortedBytewise) {
  // In file order the second pad "1" is the repeat and is named "1@1", while the first keeps its
  // plain number.
  std::string pads = smd_pad("1", "0 0", "(net 1 \"GND\")") + smd_pad("10", "1 0", "(net 2 \"VCC\")") +
                     smd_pad("1", "2 0", "(net 1 \"GND\")") + smd_pad("9", "3 0", "(net 2 \"VCC\")");
  auto m = model_of(outlined_board(footprint("J1", pads)));
  ASSERT_TRUE(m) << message_of(m);
  std::vector<std::string> names;
  for (const RoutingPad& p : m->components[0].pads) names.push_back(p.pin_name);
  // The order compares bytes, not numbers: "10" comes before "1@1" because '0' is a lower byte
  // than '@', and "9" comes last. Code that indexes the pads must expect this order and not the
  // order in the file.
  EXPECT_EQ(names, (std::vector<std::string>{"1", "10", "1@1", "9"}));
  // Pins are listed as reference, hyphen and pin name, so both pads numbered 1 stay separate
  // members of the net.
  EXPECT_EQ(m->net_pins.at("GND"), (std::vector<std::string>{"J1-1", "J1-1@1"}));
}

TEST(RoutingFootprints, PadShapesBecomeGeometries) {
  // Equivalent shapes are reduced to one form, so that equal copper compares equal. An oval with
  // equal sides becomes a circle, and a roundrect with ratio 0 becomes a rect. Ratio 0.5 on a 1 x
  // 1 mm pad gives a corner radius of 500 um and stays a roundrect.
  std::string pads = smd_pad("1", "0 0", "(net 1 \"GND\")", "oval", "1.5 1") +
                     smd_pad("2", "2 0", "(net 1 \"GND\")", "oval", "1.5 1.5") +
                     smd_pad("3", "4 0", "(net 1 \"GND\")", "roundrect", "1 1", "(roundrect_rratio 0.5)") +
                     smd_pad("4", "6 0", "(net 1 \"GND\")", "roundrect", "2 1", "(roundrect_rratio 0)") +
                     smd_pad("5", "8 0", "(net 1 \"GND\")", "rect", "1.5 1") +
                     "\t\t(pad \"6\" thru_hole circle\n\t\t\t(at 10 0)\n\t\t\t(size 1.6 1.6)\n\t\t\t(drill 1.5)\n"
                     "\t\t\t(layers \"*.Cu\" \"*.Mask\")\n\t\t\t(net 1 \"GND\")\n\t\t)\n"
                     "\t\t(pad \"7\" thru_hole oval\n\t\t\t(at 12 0)\n\t\t\t(size 1.6 1.6)\n\t\t\t(drill 1.5)\n"
                     "\t\t\t(layers \"F.Cu\" \"B.Cu\" \"*.Mask\")\n\t\t\t(net 1 \"GND\")\n\t\t)\n";
  auto m = model_of(outlined_board(footprint("J1", pads)));
  ASSERT_TRUE(m) << message_of(m);
  // The single-digit pad numbers sort in the order they were written, so index n is pad n + 1.
  const auto& p = m->components[0].pads;
  EXPECT_EQ(p[0].geometry.shape, PadShape::Oval);
  EXPECT_EQ(p[1].geometry.shape, PadShape::Circle);
  EXPECT_EQ(p[1].geometry.size_x_um, 1500);
  EXPECT_EQ(p[2].geometry.shape, PadShape::Roundrect);
  EXPECT_EQ(p[2].geometry.corner_radius_um, 500);
  EXPECT_EQ(p[3].geometry.shape, PadShape::Rect);
  EXPECT_EQ(p[3].geometry.corner_radius_um, 0);
  EXPECT_EQ(p[5].geometry.drill_um, 1500);
  // The wildcard "*.Cu" is expanded to the two copper layers of the profile, and the mask layers
  // are dropped.
  EXPECT_EQ(p[5].geometry.copper_layers, (std::vector<std::string>{"F.Cu", "B.Cu"}));
  // "*.Cu" and "F.Cu B.Cu" through-hole pads of equal size share a padstack;
  // so do the oval 1.5 × 1 and nothing else: six distinct geometries.
  EXPECT_EQ(p[5].geometry, p[6].geometry);
  EXPECT_EQ(m->pad_padstacks.size(), 6u);
  // Padstack names are numbered in the map's order of geometries, not in the order the pads
  // appear, so the first name belongs to a circle although pad 1 is an oval.
  EXPECT_EQ(m->pad_padstacks.begin()->second, "tolvane_pad_0001");
  EXPECT_EQ(m->pad_padstacks.begin()->first.shape, PadShape::Circle);

  auto outline = rounded_rect_outline(1000, 1000, 500);
  // With a radius of half the side the straight edges vanish and neighbouring corners meet in a
  // point. Ten points for each of four corners, less the three joins between successive corners,
  // make 37. The wider pad below has no such joins and keeps all 40.
  EXPECT_EQ(outline.size(), 37u);
  EXPECT_EQ(outline.front(), (OutlinePoint{500, 0}));
  EXPECT_EQ(rounded_rect_outline(2000, 1000, 250).size(), 40u);
}

TEST(RoutingFootprints, NetsResolveInBothClauseGenerations) {
  // A net clause may hold a number, a name or both. Number 2 is found in the board's net table and
  // gives VCC, while 7 is not in it and is taken as the name "7". Net 0 with an empty name and a
  // missing clause both mean that the pad is not connected.
  std::string pads = smd_pad("1", "0 0", "(net 2)") + smd_pad("2", "1 0", "(net 7)") +
                     smd_pad("3", "2 0", "(net \"GND\")") + smd_pad("4", "3 0", "(net 0 \"\")") + smd_pad("5", "4 0");
  // The net named "7" needs rules too, because a connected net without rules is refused.
  auto m = model_of(outlined_board(footprint("U1", pads)), rules_for({"GND", "VCC", "7"}));
  ASSERT_TRUE(m) << message_of(m);
  const auto& p = m->components[0].pads;
  EXPECT_EQ(p[0].net, "VCC");
  EXPECT_EQ(p[1].net, "7");
  EXPECT_EQ(p[2].net, "GND");
  EXPECT_EQ(p[3].net, std::nullopt);
  EXPECT_EQ(p[4].net, std::nullopt);
}

// ---- rules and classes ----

TEST(RoutingRules, ClassesFromConvertedRules) {
  // Nets are grouped by their converted rules, not by the values in millimetres: the key holds
  // track width, clearance, via diameter and via drill in whole micrometres. The 150 passed to the
  // model below is the minimum track width.
  std::string pads = smd_pad("1", "0 0", "(net 1 \"GND\")") + smd_pad("2", "1 0", "(net 2 \"VCC\")") +
                     smd_pad("3", "2 0", "(net 3 \"SIG\")");
  std::string items = footprint("U1", pads);
  auto rules = rules_for({"GND", "VCC", "SIG"});
  rules["GND"].clearance_mm = 0.2001;
  rules["VCC"].clearance_mm = 0.2004;  // both round to 200: one class
  rules["SIG"].track_width_mm = 0.1;   // raised to the minimum of 150
  auto m = model_of(outlined_board(items), rules, 150);
  ASSERT_TRUE(m) << message_of(m);
  ASSERT_EQ(m->rule_classes.size(), 2u);
  auto first = m->rule_classes.begin();
  // The map is ordered by key with the width first, so SIG at 150 um comes before the wider class.
  // Class names are numbered in this order, so changing one rule can renumber the classes.
  EXPECT_EQ(first->first, (RuleClassKey{150, 200, 600, 300}));
  EXPECT_EQ(first->second, (std::vector<std::string>{"SIG"}));
  EXPECT_EQ(std::next(first)->second, (std::vector<std::string>{"GND", "VCC"}));
  EXPECT_EQ(m->net_classes.at("SIG"), "tolvane_class_0001");
  EXPECT_EQ(m->net_classes.at("VCC"), "tolvane_class_0002");
  // Classes that differ only in width still get a via padstack each.
  EXPECT_EQ(m->via_padstacks.size(), 2u);
  EXPECT_EQ(std::next(m->via_padstacks.begin())->second, "tolvane_via_0002");
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(m->source_sha256.size(), 64u);
}

// As with sizes, the sign of a clearance is judged after rounding: -0.0004 mm becomes 0 um and is
// accepted, -0.0005 mm becomes -1 um and is refused. A drill has to be strictly smaller than its
// via, so 600 um in a 600 um via fails.
TEST(RoutingRules, RuleRefusals) {
  std::string board = outlined_board(footprint("U1", smd_pad("1", "0 0", "(net 1 \"GND\")") +
                                                         smd_pad("2", "1 0", "(net 2 \"VCC\")")));
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; their auto parameter
    // takes the map type from this signature.
    void (*edit)(std::map<std::string, NetRules, std::less<>>&);
    std::string message;
  } cases[] = {
      {"clearance just below zero", [](auto& r) { r["GND"].clearance_mm = -0.0004; }, "<no error>"},
      {"negative clearance", [](auto& r) { r["GND"].clearance_mm = -0.0005; }, "clearance must not be negative"},
      {"no clearance", [](auto& r) { r["GND"].clearance_mm.reset(); }, "missing clearance"},
      {"no rules", [](auto& r) { r.erase("VCC"); }, "KiCad returned no effective routing rules for net 'VCC'"},
      {"drill as wide as the via", [](auto& r) { r["VCC"].via_drill_mm = 0.6; },
       "net 'VCC' has via drill 600 um not smaller than diameter 600 um"},
      {"zero via", [](auto& r) { r["VCC"].via_diameter_mm = 0.0; }, "via diameter must be greater than zero"},
      {"zero width", [](auto& r) { r["GND"].track_width_mm = 0.0000004; }, "track width must be greater than zero"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's edit cannot leak into the next.
    auto rules = rules_for({"GND", "VCC"});
    c.edit(rules);
    EXPECT_EQ(message_of(model_of(board, rules)), c.message) << c.what;
  }
}

// ---- the profile ----

std::string thru_pad(std::string_view size, std::string_view drill, std::string_view layers = "\"*.Cu\" \"*.Mask\"") {
  // The arguments are pasted in unescaped. A caller can therefore put a nested clause such as an
  // offset inside the drill, and has to bring the quotes around layer names itself.
  return "\t\t(pad \"1\" thru_hole circle\n\t\t\t(at 0 0)\n\t\t\t(size " + std::string(size) + ")\n\t\t\t(drill " +
         std::string(drill) + ")\n\t\t\t(layers " + std::string(layers) + ")\n\t\t\t(net 1 \"GND\")\n\t\t)\n";
}

// The smallest part the model accepts: one footprint with one connected pad. Cases that test
// something else on the board include it, so that they are not refused for lacking a footprint or
// a connected pad.
const std::string kGoodPart = footprint("R1", smd_pad("1", "0 0", "(net 1 \"GND\")"));

// Many of the pad cases leave the pad without a net and still expect the pad's own message, so a
// pad's defects are reported before the check for at least one connected pad. Keep that order when
// changing the model, or these messages change.
TEST(RoutingProfile, RefusesBoardsOutsideTheProfile) {
  const std::string inner_layers =
      "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(4 \"In1.Cu\" signal)\n\t\t(6 \"In2.Cu\" signal)\n"
      "\t\t(2 \"B.Cu\" signal)\n\t\t(25 \"Edge.Cuts\" user)\n\t)\n";
  const std::string segment = "\t(segment\n\t\t(start 1 1)\n\t\t(end 5 1)\n\t\t(width 0.25)\n\t\t(layer \"F.Cu\")\n"
                              "\t\t(net 1)\n\t\t(uuid \"5e000000-0000-4000-8000-000000000001\")\n\t)\n";
  // Differs from the plain segment only in the '(locked yes)' clause, so the acceptance at the end
  // of the test and the refusal in the table turn on the lock alone.
  std::string locked_segment = segment;
  locked_segment.insert(locked_segment.find("\t\t(layer"), "\t\t(locked yes)\n");
  std::string bare_locked = segment;
  // The offset 8 is the length of "(segment", which puts the bare word straight after the item's
  // name. Only the clause '(locked yes)' counts as a lock; the bare word leaves the segment
  // unlocked.
  bare_locked.insert(bare_locked.find("(segment") + 8, " locked");
  // Locked on purpose, so that the refusal is about its missing layers and not about the lock.
  const std::string via_no_layers = "\t(via\n\t\t(at 2 2)\n\t\t(size 0.6)\n\t\t(drill 0.3)\n\t\t(locked yes)\n"
                                    "\t\t(net 1)\n\t)\n";
  // Some cases sit right on a limit. A 1.6 mm drill in 1.6 mm copper is refused, since the drill
  // has to be strictly inside. Of three routed arcs only the locked one is counted. Pads "1",
  // "1@1", "1" collide because the repeated "1" would be named "1@1". A repeated number with a net
  // on one pad and none on the other counts as two different nets.
  struct Case {
    const char* what;
    std::string board;
    std::string message;
  } cases[] = {
      {"inner copper layers", board_text(rectangle_outline() + kGoodPart, inner_layers),
       "unsupported first routing profile: expected exactly F.Cu and B.Cu, got [F.Cu, In1.Cu, In2.Cu, B.Cu]"},
      {"no layer table", "(kicad_pcb\n\t(version 20241229)\n)\n", "board has no layers table"},
      {"text after the board", outlined_board(kGoodPart) + "(extra)\n", "KiCad IPC snapshot root is not 'kicad_pcb'"},
      {"unparsable", "(kicad_pcb (layers", "parse KiCad IPC board snapshot: "},
      {"keep-out area",
       outlined_board(kGoodPart + "\t(zone\n\t\t(net 0)\n\t\t(layers \"F.Cu\")\n\t\t(keepout\n\t\t\t(tracks not_allowed)\n"
                                  "\t\t)\n\t)\n"),
       "unsupported first routing profile: board contains 1 copper zone or rule area(s)"},
      {"routed arcs", outlined_board(kGoodPart + "\t(arc\n\t\t(locked yes)\n\t)\n\t(arc)\n\t(arc)\n"),
       "unsupported first routing profile: board contains 1 locked routed arc(s), which cannot be represented "
       "without approximation"},
      {"unlocked segment", outlined_board(kGoodPart + segment),
       "unsupported first routing profile: board contains an existing track segment that is not locked"},
      {"bare locked flag", outlined_board(kGoodPart + bare_locked),
       "unsupported first routing profile: board contains an existing track segment that is not locked"},
      {"via without layers", outlined_board(kGoodPart + via_no_layers),
       "unsupported locked via layer span []; expected [F.Cu, B.Cu]"},
      {"no footprint", outlined_board(""), "supported routing profile requires at least one footprint"},
      {"no connected pad", outlined_board(footprint("R1", smd_pad("1", "0 0"))),
       "supported routing profile requires at least one connected pad"},
      {"back side", outlined_board(footprint("R1", smd_pad("1", "0 0"), "10 10", "B.Cu")),
       "unsupported first routing profile: footprint on 'B.Cu'"},
      {"duplicate reference", outlined_board(kGoodPart + kGoodPart), "duplicate footprint reference 'R1'"},
      {"no pads", outlined_board(footprint("R1", "")), "footprint 'R1' has no pads"},
      {"drill not inside", outlined_board(footprint("J1", thru_pad("1.6 1.6", "1.6"))),
       "pad J1-1 drill 1600 x 1600 um is not inside its copper"},
      {"through-hole layers reversed", outlined_board(footprint("J1", thru_pad("1.6 1.6", "1", "\"B.Cu\" \"F.Cu\""))),
       "unsupported through-hole pad J1-1: copper layers are [B.Cu, F.Cu]"},
      {"drill offset", outlined_board(footprint("J1", thru_pad("1.6 1.6", "1\n\t\t\t\t(offset 0.1 -0.2)"))),
       "unsupported first routing profile: pad J1-1 drill is offset 100 x -200 um from its copper"},
      {"SMD pad on the back",
       outlined_board(footprint("R1", "\t\t(pad \"1\" smd rect\n\t\t\t(at 0 0)\n\t\t\t(size 1 1)\n"
                                      "\t\t\t(layers \"B.Cu\" \"B.Mask\")\n\t\t)\n")),
       "unsupported SMD pad R1-1: copper layers are [B.Cu]"},
      {"mounting hole",
       outlined_board(footprint("H1", "\t\t(pad \"\" np_thru_hole circle\n\t\t\t(at 0 0)\n\t\t)\n")),
       "footprint 'H1' contains an unnumbered pad: its pad 1, np_thru_hole at (0, 0) mm in the footprint. A "
       "routing pin needs a pad number"},
      {"connector pad",
       outlined_board(footprint("H1", "\t\t(pad \"1\" connect rect\n\t\t\t(at 0 0)\n\t\t\t(size 1 1)\n"
                                      "\t\t\t(layers \"F.Cu\" \"F.Mask\")\n\t\t)\n")),
       "unsupported first routing profile: pad H1-1 has type 'connect'"},
      {"trapezoid", outlined_board(footprint("R1", smd_pad("1", "0 0", "(net 1 \"GND\")", "trapezoid"))),
       "unsupported first routing profile: pad R1-1 has shape 'trapezoid'"},
      {"chamfer", outlined_board(footprint("R1", smd_pad("1", "0 0", "", "roundrect", "1 1",
                                                          "(roundrect_rratio 0.25)\n\t\t\t(chamfer top_left)"))),
       "unsupported first routing profile: pad R1-1 has chamfered corners"},
      {"corner ratio", outlined_board(footprint("R1", smd_pad("1", "0 0", "", "roundrect", "1 1", "(roundrect_rratio 0.6)"))),
       "roundrect pad R1-1 has no corner ratio between 0 and 0.5"},
      {"oblong circle", outlined_board(footprint("R1", smd_pad("1", "0 0", "", "circle", "1 2"))),
       "circle pad R1-1 does not have equal X/Y size"},
      {"pad clearance", outlined_board(footprint("R1", smd_pad("1", "0 0", "", "rect", "1 1", "(clearance 0.1)"))),
       "unsupported first routing profile: pad R1-1 has a local clearance override"},
      {"repeated number on two nets",
       outlined_board(footprint("R1", smd_pad("1", "0 0", "(net 1 \"GND\")") + smd_pad("1", "1 0"))),
       "footprint 'R1' repeats pad number '1' on different nets (GND and no net)"},
      {"repeat naming collides",
       outlined_board(footprint("R1", smd_pad("1", "0 0") + smd_pad("1@1", "1 0") + smd_pad("1", "2 0"))),
       "footprint 'R1' has pad number '1@1' twice after naming repeats"},
      {"pad without size", outlined_board(footprint("R1", "\t\t(pad \"1\" smd rect\n\t\t\t(at 0 0)\n\t\t)\n")),
       "pad has no size"},
      {"footprint at infinity", outlined_board(footprint("R1", smd_pad("1", "0 0"), "inf 0")),
       "footprint x is not finite"},
  };
  for (const Case& c : cases) {
    std::string got = message_of(model_of(c.board));
    // An expected text ending in a colon and a space is only a prefix, because the parser's own
    // description follows it.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.message)) << c.what << ": " << got;
    }
    else EXPECT_EQ(got, c.message) << c.what;
  }
  EXPECT_TRUE(model_of(outlined_board(kGoodPart + locked_segment)));
}

// The order of tracks is net, then layer, then start position, and that of vias is net, then
// position. The result does not depend on the order of items in the board text, so equal routing
// gives equal output.
TEST(RoutingProfile, LockedRoutingInNetLayerPositionOrder) {
  auto track = [](std::string_view net, std::string_view layer, std::string_view start) {
    return "\t(segment\n\t\t(start " + std::string(start) + ")\n\t\t(end 9 9)\n\t\t(width 0.2)\n\t\t(locked yes)\n"
           "\t\t(layer \"" + std::string(layer) + "\")\n\t\t(net " + std::string(net) + ")\n\t)\n";
  };
  auto via = [](std::string_view net, std::string_view at) {
    return "\t(via\n\t\t(at " + std::string(at) + ")\n\t\t(size 0.6)\n\t\t(drill 0.3)\n"
           "\t\t(layers \"F.Cu\" \"B.Cu\")\n\t\t(locked yes)\n\t\t(net " + std::string(net) + ")\n\t)\n";
  };
  // The items are written out of order on purpose: VCC comes before GND, F.Cu before B.Cu, and
  // larger x before smaller.
  std::string items = kGoodPart + track("2", "F.Cu", "1 1") + track("1", "F.Cu", "2 1") + track("1", "B.Cu", "3 1") +
                      track("1", "B.Cu", "1 2") + via("2", "1 1") + via("1", "2 1") + via("1", "1 5");
  auto m = model_of(outlined_board(items));
  ASSERT_TRUE(m) << message_of(m);
  std::vector<std::string> tracks;
  for (const LockedTrack& t : m->locked_routing.tracks) {
    tracks.push_back(t.net + " " + t.layer + " " + std::to_string(t.start_x_nm) + " " + std::to_string(t.start_y_nm));
  }
  // B.Cu comes before F.Cu because layers sort by name, not by their place in the board. Within
  // GND on B.Cu, x = 1 mm comes before x = 3 mm. The start (1, 2) mm reads as -2000000 nm in y.
  EXPECT_EQ(tracks, (std::vector<std::string>{"GND B.Cu 1000000 -2000000", "GND B.Cu 3000000 -1000000",
                                              "GND F.Cu 2000000 -1000000", "VCC F.Cu 1000000 -1000000"}));
  std::vector<std::string> vias;
  for (const LockedVia& v : m->locked_routing.vias) vias.push_back(v.net + " " + std::to_string(v.x_nm));
  EXPECT_EQ(vias, (std::vector<std::string>{"GND 1000000", "GND 2000000", "VCC 1000000"}));
}

// A name that a DSN quoted token cannot hold would let board text change the
// DSN's structure; the model refuses it and names the item.
TEST(RoutingProfile, RefusesNamesTheDsnCannotCarry) {
  // Names pass through two levels of escaping, C++ and then the board text, and the messages show
  // them escaped again, so a tab prints as \t. The no-break space is written as two adjacent
  // literals because a hexadecimal escape would otherwise take the following B as another digit.
  // The last case puts the bad name on a locked track only, so nets are checked there as well as
  // on pads.
  struct Case {
    const char* what;
    std::string items;
    std::string message;
  } cases[] = {
      {"net closing its quotes",
       footprint("R1", smd_pad("1", "0 0", "(net 3 \"a\\\" (rule (width 1)) \\\"b\")")),
       "unsupported first routing profile: net \"a\\\" (rule (width 1)) \\\"b\" of pad R1-1 holds a double quote, "
       "which a Specctra DSN name cannot carry"},
      {"reference with a line feed", footprint("R\n1", smd_pad("1", "0 0", "(net 1 \"GND\")")),
       "unsupported first routing profile: footprint reference \"R\\n1\" holds a line feed, which a Specctra DSN "
       "name cannot carry"},
      {"pad number with a tab", footprint("R1", smd_pad("1\t2", "0 0", "(net 1 \"GND\")")),
       "unsupported first routing profile: pad number \"1\\t2\" of footprint 'R1' holds a tab, which a Specctra DSN "
       "name cannot carry"},
      {"net with a backslash", footprint("R1", smd_pad("1", "0 0", "(net \"A\\\\B\")")),
       "unsupported first routing profile: net \"A\\\\B\" of pad R1-1 holds a backslash, which a Specctra DSN name "
       "cannot carry"},
      {"net with a no-break space", footprint("R1", smd_pad("1", "0 0", "(net \"A\xC2\xA0" "B\")")),
       "unsupported first routing profile: net \"A\xC2\xA0" "B\" of pad R1-1 holds the white-space character U+00A0, "
       "which a Specctra DSN name cannot carry"},
      {"locked track net",
       kGoodPart + "\t(segment\n\t\t(start 1 1)\n\t\t(end 5 1)\n\t\t(width 0.25)\n\t\t(locked yes)\n"
                   "\t\t(layer \"F.Cu\")\n\t\t(net \"x\\\"y\")\n\t)\n",
       "unsupported first routing profile: net \"x\\\"y\" of a locked track segment holds a double quote, which a "
       "Specctra DSN name cannot carry"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(model_of(outlined_board(c.items))), c.message) << c.what;
  // Spaces and parentheses are carried by quoting.
  auto m = model_of(outlined_board(footprint("R 1", smd_pad("1", "0 0", "(net \"Net-(R1-Pad1)\")"))),
                    rules_for({"Net-(R1-Pad1)"}));
  EXPECT_TRUE(m) << message_of(m);
}

}  // namespace
}  // namespace tolvane::core::routing
