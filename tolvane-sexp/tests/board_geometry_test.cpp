/*
 * Measures boards given as s-expression text and compares the results with boxes worked out by
 * hand: arcs, drawn items and pads first, then the inventory, footprint outlines, the proof of a
 * rectangular board edge and courtyard overlap. Rows of a table are parsed, measured and checked
 * in one loop, and an empty optional in a row means the item must be refused. Coordinates have y
 * growing downward, so the upper half of a circle has negative y.
 */
#include <gtest/gtest.h>

#include "board_test_util.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/query.hpp"

using namespace tolvane::sexp;
using tolvane::sexp::testing::parse_fixture;
using tolvane::sexp::testing::parse_text;

namespace {

// The fatal check returns from this helper only, so an empty optional is not dereferenced and the
// calling test goes on with its next case. The 1e-9 tolerance absorbs rounding from rotations and
// arc centres.
void expect_box(const std::optional<ItemBox>& got, ItemBox want, const std::string& what) {
  ASSERT_TRUE(got) << what;
  EXPECT_NEAR(got->min_x, want.min_x, 1e-9) << what;
  EXPECT_NEAR(got->min_y, want.min_y, 1e-9) << what;
  EXPECT_NEAR(got->max_x, want.max_x, 1e-9) << what;
  EXPECT_NEAR(got->max_y, want.max_y, 1e-9) << what;
}

// The arguments are start, a point on the way, and end. Collinear points define no circle, so the
// box of the points is expected. In the last case the sweep from (1, 0) to (-1, 0) passes (0, 1),
// which is not among the given points, yet max_y must be 1.
TEST(ArcBounds, CollinearHalfCircleAndDirection) {
  expect_box(arc_bounds(0, 0, 1, 1, 2, 2), {0, 0, 2, 2}, "collinear");
  expect_box(arc_bounds(1, 0, 0, -1, -1, 0), {-1, -1, 1, 0}, "upper half");
  expect_box(arc_bounds(-1, 0, 0, 1, 1, 0), {-1, 0, 1, 1}, "lower half");
  // Three quarters of a circle, running clockwise through the bottom.
  expect_box(arc_bounds(1, 0, -1, 0, 0, -1), {-1, -1, 1, 1}, "three quarters");
}

struct GraphicCase {
  std::string text;
  std::optional<ItemBox> box;
};

// Half the stroke width is added on each side: the circle's radius is 5, from the offsets 3 and 4,
// and width 0.2 makes it 5.1. A width inside stroke wins over the bare width clause, even when it
// is 0; if it is unreadable, the item is refused.
TEST(GraphicItemBounds, ShapesAndStroke) {
  // The arc node has centre (4, 0) and radius 1, so it takes the polygon to x = 5. A curve is
  // bounded by its control points, hence y from -5 to 5 though the curve itself peaks near 1.44.
  // For a text box, pts wins over start and end.
  std::vector<GraphicCase> cases = {
      {"(gr_circle (center 0 0) (end 3 4) (stroke (width 0.2)))", ItemBox{-5.1, -5.1, 5.1, 5.1}},
      {"(gr_line (start 0 0) (end 10 0) (width 1))", ItemBox{-0.5, -0.5, 10.5, 0.5}},
      {"(gr_line (start 0 0) (end 10 0) (stroke (type solid)) (width 1))", ItemBox{-0.5, -0.5, 10.5, 0.5}},
      {"(gr_line (start 0 0) (end 10 0) (stroke (width 0)) (width 1))", ItemBox{0, 0, 10, 0}},
      {"(gr_line (start 0 0) (end 10 0) (stroke (width x)))", std::nullopt},
      {"(gr_line (start 0 0))", std::nullopt},
      {"(gr_rect (start 5 5) (end 1 1))", ItemBox{1, 1, 5, 5}},
      {"(gr_poly (pts (xy 0 0) (xy 4 -1) (arc (start 4 -1) (mid 5 0) (end 4 1))))", ItemBox{0, -1, 5, 1}},
      {"(gr_poly (pts (xy 0 0) (q 1 1)))", std::nullopt},
      {"(gr_poly (pts))", std::nullopt},
      {"(gr_curve (pts (xy 0 0) (xy 1 5) (xy 2 -5) (xy 3 0)))", ItemBox{0, -5, 3, 5}},
      {"(fp_text_box (start 0 0) (end 2 3))", ItemBox{0, 0, 2, 3}},
      {"(gr_text_box (pts (xy 0 0) (xy 2 3)) (start 9 9) (end 10 10))", ItemBox{0, 0, 2, 3}},
      {"(gr_arc (start -1 0) (mid 0 -1) (end 1 0))", ItemBox{-1, -1, 1, 0}},
      {"(gr_bogus (start 0 0) (end 1 1))", std::nullopt},
  };
  for (const auto& c : cases) {
    SexpTree t = parse_text(c.text);
    auto got = graphic_item_bounds(t.root());
    if (!c.box) {
      EXPECT_FALSE(got) << c.text;
    } else {
      expect_box(got, *c.box, c.text);
    }
  }
  // A footprint at (0, 0) turned 90 degrees: (1, 0)..(2, 0) maps to (0, -1)..(0, -2).
  SexpTree line = parse_text("(fp_line (start 1 0) (end 2 0))");
  FootprintPlacement p{0, 0, 90};
  // The mapped y values run from -1 to -2, so minimum and maximum have to be taken after the
  // transform, not before it.
  expect_box(graphic_item_bounds(line.root(), [p](Point q) { return footprint_point_transform(p, q); }),
             {0, -2, 0, -1}, "rotated fp_line");
}

// In the first row the centre moves to (11, 10) and 90 degrees turn 2 by 1 into 1 by 2, giving x
// 10.5 to 11.5 and y 9 to 11. A circle uses the first size only, so the 5 has no effect. A
// rect_delta of 1 widens the trapezoid by 0.5 on the left and on the right.
TEST(PadBounds, ShapesFramesAndRefusals) {
  FootprintPlacement at10{10, 10, 0};
  // The drill offset shifts the copper, so that pad spans x 10 to 12. A custom pad is its anchor
  // joined with its primitives: 9.5 to 10.5 for the anchor and a polygon reaching (13, 11). A
  // missing roundrect ratio is accepted, as the box is the same for any corner rounding, but an
  // unreadable one refuses the pad.
  std::vector<GraphicCase> cases = {
      {"(pad \"1\" smd rect (at 1 0 90) (size 2 1))", ItemBox{10.5, 9, 11.5, 11}},
      {"(pad \"1\" smd circle (at 0 0) (size 2 5))", ItemBox{9, 9, 11, 11}},
      {"(pad \"1\" smd oval (at 0 0) (size 4 2))", ItemBox{8, 9, 12, 11}},
      {"(pad \"1\" smd oval (at 0 0) (size 2 4))", ItemBox{9, 8, 11, 12}},
      {"(pad \"1\" smd roundrect (at 0 0) (size 4 2) (roundrect_rratio 0.5))", ItemBox{8, 9, 12, 11}},
      {"(pad \"1\" smd roundrect (at 0 0) (size 4 2))", ItemBox{8, 9, 12, 11}},
      {"(pad \"1\" smd roundrect (at 0 0) (size 4 2) (roundrect_rratio x))", std::nullopt},
      {"(pad \"1\" smd trapezoid (at 0 0) (size 2 2) (rect_delta 0 1))", ItemBox{8.5, 9, 11.5, 11}},
      {"(pad \"1\" thru_hole rect (at 0 0) (size 2 2) (drill 1 (offset 1 0)))", ItemBox{10, 9, 12, 11}},
      {"(pad \"1\" thru_hole rect (at 0 0) (size 2 2) (drill 1 (offset 1)))", std::nullopt},
      {"(pad \"1\" smd custom (at 0 0) (size 1 1) (options (anchor rect))"
       " (primitives (gr_poly (pts (xy 0 0) (xy 3 0) (xy 3 1)) (width 0))))",
       ItemBox{9.5, 9.5, 13, 11}},
      {"(pad \"1\" smd custom (at 0 0) (size 2 2) (options (anchor circle)) (primitives (gr_bogus)))", std::nullopt},
      {"(pad \"1\" smd custom (at 0 0) (size 2 2) (primitives))", ItemBox{9, 9, 11, 11}},
      {"(pad \"1\" smd chamfered_rect (at 0 0) (size 2 2))", std::nullopt},
      {"(pad \"1\" smd rect (at 0 0 x) (size 2 2))", std::nullopt},
      {"(pad \"1\" smd rect (at 0 0))", std::nullopt},
      {"(pad \"1\" smd (at 0 0) (size 1 1))", std::nullopt},
  };
  for (const auto& c : cases) {
    SexpTree t = parse_text(c.text);
    auto got = pad_bounds(t.root(), at10);
    if (!c.box) {
      EXPECT_FALSE(got) << c.text;
    } else {
      expect_box(got, *c.box, c.text);
    }
  }
}

TEST(Inventory, FixtureBoard) {
  SexpTree t = parse_fixture("mixed_nets.kicad_pcb");
  BoardInventory inv = board_inventory(t.root());
  EXPECT_EQ(inv.skipped_item_count, 0u);
  auto counts = count_items_by_kind(inv.items);
  EXPECT_EQ(counts["footprints"], 3u);
  EXPECT_EQ(counts["shapes"], 4u);
  EXPECT_EQ(counts["tracks"], 5u);  // a zero-width segment still has a box
  EXPECT_EQ(counts["arcs"], 1u);
  EXPECT_EQ(counts["vias"], 1u);
  EXPECT_EQ(counts["zones"], 1u);
  EXPECT_EQ(inv.unmeasured_item_counts.at("text"), 1u);
  EXPECT_EQ(inv.unmeasured_item_counts.at("reference_images"), 1u);
  // The counts above demand one via and one arc, so neither check can be passed over unnoticed.
  for (const auto& item : inv.items) {
    if (item.kind == InventoryKind::Vias) expect_box(item.box, {4.6, 4.6, 5.4, 5.4}, "via with padstack");
    if (item.kind == InventoryKind::Arcs) expect_box(item.box, {-1.25, -0.25, 1.25, 1.25}, "track arc");
  }
  EXPECT_EQ(inv.items.front().uuid, "0f000001-0000-4000-8000-000000000001");
}

// Measured items keep the order of the text and dropped ones leave no gap, so the padstack
// footprint, third in the text, is items[1]. Lines on a private layer or on Cmts.User add nothing
// to a footprint's box; with nothing else to measure, it gets 0.25 on each side of its position
// and counts as text only.
TEST(Inventory, ItemsCountsAndSkips) {
  SexpTree t = parse_text(
      "(kicad_pcb (footprint (at 1 1) (property Reference R1) (uuid f1))"
      " (footprint (at 0 0) (pad 1 smd chamfered_rect (at 0 0) (size 1 1)))"
      " (footprint (at 0 0) (pad 1 smd rect (at 0 0) (size 1 1) (padstack (layer F.Cu (size 1 1)))))"
      " (footprint (at 0 0) (private_layers User.1) (fp_line (start 0 0) (end 9 9) (layer User.1))"
      "   (fp_line (start 0 0) (end 9 9) (layer Cmts.User)))"
      " (footprint (at 0 0) (point (at 3 3) (size 1)))"
      " (segment (start 0 0) (end 10 0) (width 0.25) (uuid s1))"
      " (segment (start 0 0) (end 10 0))"
      " (via (at 5 5) (size 0.6) (padstack (layer F.Cu (size x))))"
      " (gr_text \"t\") (dimension) (barcode) (table) (target) (group) ((x)) atom)");
  BoardInventory inv = board_inventory(t.root());
  ASSERT_EQ(inv.items.size(), 5u);
  expect_box(inv.items[0].box, {0.75, 0.75, 1.25, 1.25}, "text-only footprint");
  EXPECT_EQ(inv.items[0].uuid, "f1");
  expect_box(inv.items[2].box, {-0.25, -0.25, 0.25, 0.25}, "footprint of notes only");
  // The point covers 2.5 to 3.5 and is joined with the 0.25 margin around the footprint's
  // position.
  expect_box(inv.items[3].box, {-0.25, -0.25, 3.5, 3.5}, "point");
  expect_box(inv.items[4].box, {-0.125, -0.125, 10.125, 0.125}, "segment");
  EXPECT_EQ(inv.items[4].uuid, "s1");
  // These are the footprint with the chamfered pad, the segment without a width and the via whose
  // padstack size is no number.
  EXPECT_EQ(inv.skipped_item_count, 3u);
  std::map<std::string, std::size_t> unmeasured = {
      {"barcodes", 1}, {"dimensions", 1}, {"pad_layer_shapes", 1}, {"tables", 1},
      {"targets", 1},  {"text", 1},       {"text_only_footprints", 2}};
  // Comparing the whole map also proves that the group, the nameless list and the bare atom are
  // not counted.
  EXPECT_EQ(inv.unmeasured_item_counts, unmeasured);
  expect_box(inv.items[1].box, {-0.5, -0.5, 0.5, 0.5}, "pad with layer shapes");
  // The minimum comes from the pad footprint, max_x from the segment's end plus half its width,
  // and max_y from the point.
  expect_box(inventory_bounds(inv.items), {-0.5, -0.5, 10.125, 3.5}, "all");
  SexpTree empty = parse_text("(kicad_pcb (version 20241229) (layers))");
  BoardInventory none = board_inventory(empty.root());
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(inventory_bounds(none.items));
}

// The courtyard is preferred, then the pads, then the bare position, but a source that is present
// and unreadable gives no fallback. The four skipped are the courtyard line without an end, the
// pad of width 0, the footprint on In2.Cu and the one without a position.
TEST(FootprintOutline, CourtyardPadsPositionAndSkips) {
  SexpTree t = parse_text(
      "(kicad_pcb"
      " (footprint (layer F.Cu) (at 10 20 90) (property Reference A1)"
      "   (fp_rect (start -1 -2) (end 1 2) (layer F.CrtYd)) (pad 1 smd rect (at 0 0) (size 9 9)))"
      " (footprint (layer F.Cu) (at 0 0) (fp_line (start 0 0) (layer F.CrtYd)) (pad 1 smd rect (at 0 0) (size 1 1)))"
      " (footprint (layer B.Cu) (at 5 5) locked (pad 1 smd rect (at 0 0 90) (size 2 1)))"
      " (footprint (layer F.Cu) (at 5 5) (pad 1 smd rect (at 0 0) (size 0 1)))"
      " (footprint (layer F.Cu) (at 7 8) (locked yes))"
      " (footprint (layer B.Cu) (at 0 0) (locked no) (fp_circle (center 0 0) (end 1 0) (layer F.CrtYd)))"
      " (footprint (layer In2.Cu) (at 0 0))"
      " (footprint (layer F.Cu))"
      " (footprint (layer F.Cu) (at 0 0) (fp_poly (pts (xy 0 0) (xy 2 1) (arc (start 2 1) (mid 3 2) (end 2 3))) (layer B.CrtYd))"
      "   (fp_line (start 0 0) (end 50 50) (layer F.SilkS))))");
  FootprintBoxes fb = footprint_outline(t.root());
  EXPECT_EQ(fb.skipped, 4u);
  ASSERT_EQ(fb.boxes.size(), 5u);
  const FootprintBox& a = fb.boxes[0];
  EXPECT_EQ(a.reference, "A1");
  EXPECT_EQ(a.box_source, kBoxFromCourtyard);
  // The 2 by 4 courtyard turned by 90 degrees is 4 wide and 2 high around (10, 20). The pad would
  // reach from 5.5 to 14.5, so it must not contribute.
  EXPECT_NEAR(a.min_x, 8, 1e-9);
  EXPECT_NEAR(a.min_y, 19, 1e-9);
  EXPECT_NEAR(a.max_x, 12, 1e-9);
  EXPECT_NEAR(a.max_y, 21, 1e-9);
  const FootprintBox& pads = fb.boxes[1];
  EXPECT_EQ(pads.box_source, kBoxFromPads);
  EXPECT_TRUE(pads.locked);
  EXPECT_EQ(pads.side, 1);
  EXPECT_NEAR(pads.min_x, 4.5, 1e-9);
  EXPECT_NEAR(pads.min_y, 4, 1e-9);
  EXPECT_NEAR(pads.max_x, 5.5, 1e-9);
  EXPECT_NEAR(pads.max_y, 6, 1e-9);
  EXPECT_FALSE(pads.reference);
  const FootprintBox& pos = fb.boxes[2];
  EXPECT_EQ(pos.box_source, kBoxFromPosition);
  EXPECT_TRUE(pos.locked);
  // Without courtyard or pads the box is the single point (7, 8).
  EXPECT_EQ(pos.min_x, 7);
  EXPECT_EQ(pos.max_y, 8);
  EXPECT_FALSE(fb.boxes[3].locked);
  EXPECT_EQ(fb.boxes[3].box_source, kBoxFromCourtyard);  // F.CrtYd on a back footprint counts
  EXPECT_EQ(fb.boxes[3].max_x, 1);
  // An arc node of the outline bulges the box as KiCad draws it; silkscreen
  // is not looked at.
  EXPECT_NEAR(fb.boxes[4].max_x, 3, 1e-9);
  EXPECT_NEAR(fb.boxes[4].max_y, 3, 1e-9);
}

struct OutlineCase {
  std::string name;
  std::string items;
  std::uint8_t kind;
};

// An outline is missing, not just unproven, when no Edge.Cuts item stands at board level or when
// one of them cannot be read, even beside four good sides.
TEST(BoardOutline, RectangleProof) {
  auto line = [](double x1, double y1, double x2, double y2, const char* layer = "Edge.Cuts") {
    return "(gr_line (start " + std::to_string(x1) + " " + std::to_string(y1) + ") (end " + std::to_string(x2) +
           " " + std::to_string(y2) + ") (layer \"" + layer + "\"))";
  };
  // The sides do not run head to tail: the first and the second both end at (100, 0), so corners
  // must be matched whatever the drawing direction.
  std::string four = line(0, 0, 100, 0) + line(100, 80, 100, 0) + line(100, 80, 0, 80) + line(0, 0, 0, 80);
  // The unproven rows include an end short by 0.01, a side drawn twice with another absent, a gap
  // from 30 to 31 and an overlap from 50 to 60. The closed polygon repeats (100, 0) and its first
  // point, and such zero-length steps do not count against it.
  std::vector<OutlineCase> cases = {
      {"four_lines", four, kOutlineRectangle},
      {"shortened", line(0, 0, 100, 0) + line(100, 80, 100, 0) + line(99.99, 80, 0, 80) + line(0, 0, 0, 80),
       kOutlineUnproven},
      {"duplicated", line(0, 0, 100, 0) + line(100, 0, 0, 0) + line(100, 80, 0, 80) + line(0, 0, 0, 80),
       kOutlineUnproven},
      {"diagonal", line(0, 0, 100, 80) + line(100, 80, 100, 0) + line(100, 80, 0, 80) + line(0, 0, 0, 80),
       kOutlineUnproven},
      {"rect", "(gr_rect (start 0 0) (end 100 80) (layer Edge.Cuts))", kOutlineRectangle},
      {"poly_closed", "(gr_poly (pts (xy 0 0) (xy 100 0) (xy 100 0) (xy 100 80) (xy 0 80) (xy 0 0)) (layer Edge.Cuts))",
       kOutlineRectangle},
      // A side drawn as several collinear pieces is one side, as KiCad joins
      // them into the board's outline (pic_programmer's top side is two lines).
      {"poly_five", "(gr_poly (pts (xy 0 0) (xy 50 0) (xy 100 0) (xy 100 80) (xy 0 80)) (layer Edge.Cuts))",
       kOutlineRectangle},
      {"five_lines", line(0, 80, 0, 0) + line(60, 0, 100, 0) + line(0, 0, 60, 0) + line(100, 80, 0, 80) +
                         line(100, 0, 100, 80),
       kOutlineRectangle},
      {"split_every_side", line(0, 0, 30, 0) + line(30, 0, 100, 0) + line(100, 0, 100, 10) + line(100, 10, 100, 80) +
                               line(100, 80, 50, 80) + line(50, 80, 0, 80) + line(0, 80, 0, 40) + line(0, 40, 0, 0),
       kOutlineRectangle},
      {"split_with_gap", line(0, 0, 30, 0) + line(31, 0, 100, 0) + line(100, 80, 100, 0) + line(100, 80, 0, 80) +
                             line(0, 0, 0, 80),
       kOutlineUnproven},
      {"split_overlapping", line(0, 0, 60, 0) + line(50, 0, 100, 0) + line(100, 80, 100, 0) + line(100, 80, 0, 80) +
                                line(0, 0, 0, 80),
       kOutlineUnproven},
      {"side_drawn_twice", four + line(0, 0, 100, 0), kOutlineUnproven},
      {"inner_line", four + line(10, 10, 10, 20), kOutlineUnproven},
      {"rect_and_cutout_arc", "(gr_rect (start 0 0) (end 100 80) (layer Edge.Cuts))"
                              "(gr_arc (start 10 10) (mid 11 11) (end 12 10) (layer Edge.Cuts))",
       kOutlineUnproven},
      {"poly_with_arc", "(gr_poly (pts (xy 0 0) (arc (start 100 0) (mid 101 40) (end 100 80)) (xy 0 80)) "
                        "(layer Edge.Cuts))",
       kOutlineUnproven},
      {"circle", "(gr_circle (center 0 0) (end 5 0) (layer Edge.Cuts))", kOutlineUnproven},
      {"unreadable", four + "(gr_line (start 0 x) (end 1 1) (layer Edge.Cuts))", kOutlineMissing},
      {"none", line(0, 0, 10, 10, "F.SilkS"), kOutlineMissing},
      {"in_footprint", "(footprint (fp_rect (start 0 0) (end 5 5) (layer Edge.Cuts)))", kOutlineMissing},
      {"flat", line(0, 0, 10, 0), kOutlineUnproven},
  };
  for (const auto& c : cases) {
    SexpTree t = parse_text("(kicad_pcb " + c.items + ")");
    BoardOutline o = board_outline_bounds(t.root());
    EXPECT_EQ(o.kind, c.kind) << c.name;
    if (c.kind == kOutlineRectangle) {
      EXPECT_EQ(o.max_x, 100) << c.name;
      EXPECT_EQ(o.max_y, 80) << c.name;
    }
  }
  SexpTree fx = parse_fixture("mixed_nets.kicad_pcb");
  EXPECT_EQ(board_outline_bounds(fx.root()).kind, kOutlineRectangle);
  // No segments prove nothing, so the answer is false and not vacuously true.
  EXPECT_FALSE(segments_form_rectangle({}, {}));
}

}  // namespace

namespace {

// Courtyards as KiCad 9's DRC judged them (a board of these pairs, with
// courtyards_overlap an error): overlapping areas and one courtyard inside
// another are overlaps; a shared side, a shared corner and an L whose box
// covers a small part beside it are not.
TEST(CourtyardOverlap, AsKicadsDrcJudgesIt) {
  // Places the shapes in a footprint list and gathers the edges of its children in board
  // coordinates, for the given position and angle.
  auto edges_of = [](const std::string& shapes, double x, double y, double angle = 0) {
    auto tree = parse_text("(footprint " + shapes + ")");
    std::vector<EdgeSegment> out;
    for (SexpNode child : tree.root()) {
      if (!child.is_list()) continue;
      auto e = footprint_shape_edges(child, FootprintPlacement{x, y, angle});
      // A fatal assertion needs a function returning void, and this lambda returns the edges, so
      // the failure is only recorded and the next line guards the dereference.
      EXPECT_TRUE(e) << shapes;
      if (e) out.insert(out.end(), e->begin(), e->end());
    }
    return out;
  };
  const std::string square = "(fp_rect (start -1 -1) (end 1 1) (layer F.CrtYd))";
  // The arms are 1 wide, along the top and left of a 4 by 4 box. Centred on (30, 10) they cover y
  // 8 to 9 and x 28 to 29, so the small square, from (30.5, 10.5) to (31.5, 11.5), lies inside the
  // box but clear of the L.
  const std::string ell = "(fp_poly (pts (xy -2 -2) (xy 2 -2) (xy 2 -1) (xy -1 -1) (xy -1 2) (xy -2 2)) (layer F.CrtYd))";
  const std::string small = "(fp_rect (start -0.5 -0.5) (end 0.5 0.5) (layer F.CrtYd))";
  const std::string big = "(fp_rect (start -2 -2) (end 2 2) (layer F.CrtYd))";
  const std::string lines = "(fp_line (start -1 -1) (end 1 -1)) (fp_line (start 1 -1) (end 1 1)) "
                            "(fp_line (start 1 1) (end -1 1)) (fp_line (start -1 1) (end -1 -1))";
  const std::string circle = "(fp_circle (center 0 0) (end 1 0) (layer F.CrtYd))";
  const std::string half = "(fp_arc (start -1 0) (mid 0 -1) (end 1 0)) (fp_line (start 1 0) (end -1 0))";
  // The same half disc as one polygon whose round side is an arc node.
  const std::string rounded =
      "(fp_poly (pts (xy 1 0) (xy -1 0) (arc (start -1 0) (mid 0 -1) (end 1 0))) (layer F.CrtYd))";
  struct Case {
    const char* what;
    std::vector<EdgeSegment> a, b;
    bool overlap;
  };
  // The near misses follow from the sizes. A square turned by 45 degrees reaches 1.414 along x, so
  // two of them 2.9 apart stay clear by about 0.07, while a plain square centred at 2.3 has its
  // side at 1.3 and the corner enters it. The half disc ends at y = -1: the square at -2.05 stops
  // at -1.05, the one at -1.9 reaches -0.9.
  for (const Case& c : std::vector<Case>{
           {"a shared side", edges_of(square, 10, 10), edges_of(square, 12, 10), false},
           {"an L beside a part its box covers", edges_of(ell, 30, 10), edges_of(small, 31, 11), false},
           {"overlapping areas", edges_of(square, 50, 10), edges_of(square, 51.5, 10), true},
           {"a shared corner", edges_of(square, 70, 10), edges_of(square, 72, 12), false},
           {"one inside the other", edges_of(big, 90, 10), edges_of(small, 90, 10.5), true},
           {"the same square twice", edges_of(square, 0, 0), edges_of(lines, 0, 0), true},
           {"rotated by 45 degrees, corners apart", edges_of(square, 0, 0, 45), edges_of(square, 2.9, 0, 45), false},
           {"rotated by 45 degrees, a corner in", edges_of(square, 0, 0, 45), edges_of(square, 2.3, 0), true},
           {"circles a hair apart", edges_of(circle, 0, 0), edges_of(circle, 2.01, 0), false},
           {"circles crossing", edges_of(circle, 0, 0), edges_of(circle, 1.9, 0), true},
           {"a half disc's round side clear of a square", edges_of(half, 0, 0), edges_of(square, 0, -2.05), false},
           {"a half disc's flat side on a square", edges_of(half, 0, 0), edges_of(square, 0, 1), false},
           {"a half disc into a square", edges_of(half, 0, 0), edges_of(square, 0, -1.9), true},
           {"a rounded polygon's arc clear of a square", edges_of(rounded, 0, 0), edges_of(square, 0, -2.05), false},
           {"a rounded polygon's arc into a square", edges_of(rounded, 0, 0), edges_of(square, 0, -1.9), true},
       }) {
    // With one outline inside the other no edges cross, so containment has to be noticed whichever
    // argument is the inner one.
    EXPECT_EQ(outlines_overlap(c.a, c.b), c.overlap) << c.what;
    EXPECT_EQ(outlines_overlap(c.b, c.a), c.overlap) << c.what << " (the other way round)";
  }
  EXPECT_FALSE(outlines_overlap({}, edges_of(square, 0, 0)));
}

}  // namespace
