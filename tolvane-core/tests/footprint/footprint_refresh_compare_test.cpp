// Pairing placed library items with board items, and the tolerances that
// keep nanometre rounding from counting as a change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane_core/footprint/refresh/compare.hpp"

using namespace tolvane::core::footprint;

namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

void set(ct::Vector2& v, std::int64_t x, std::int64_t y) {
  v.set_x_nm(x);
  v.set_y_nm(y);
}

// A 1 mm pad on F.Cu with a single copper entry. Number, place and shape are what the tests vary;
// everything else is the same, so it cannot cause a difference.
bt::Pad pad(const std::string& number, std::int64_t x, std::int64_t y, bt::PadStackShape shape = bt::PSS_RECTANGLE) {
  bt::Pad p;
  p.set_number(number);
  set(*p.mutable_position(), x, y);
  p.mutable_pad_stack()->add_layers(bt::BL_F_Cu);
  auto* c = p.mutable_pad_stack()->add_copper_layers();
  c->set_shape(shape);
  set(*c->mutable_size(), 1'000'000, 1'000'000);
  return p;
}

// Compares two single pads the way whole footprints are compared: paired first, then checked pair
// by pair. The pairing holds indices into these lists, so both calls must get the same ones.
bool equal(const bt::Pad& a, const bt::Pad& b) {
  const std::vector<bt::Pad> la{a}, lb{b};
  return pads_equal(la, lb, pair_pads(la, lb), true);
}

// The tolerance holds for each axis by itself: (10, -10) is about 14 nm away in a straight line
// and still equal, while 11 nm along x alone is not.
TEST(PadComparison, TenNanometresEqualElevenNot) {
  EXPECT_TRUE(equal(pad("1", 0, 0), pad("1", 10, -10)));
  EXPECT_FALSE(equal(pad("1", 0, 0), pad("1", 11, 0)));
}

// The changes to `b` pile up, so each check that still passes clears the ones before it, and the
// first failure is due to the last change alone.
TEST(PadComparison, NetsAndIdsDoNotCountShapeFieldsOnlyWhereTheyApply) {
  auto a = pad("1", 0, 0, bt::PSS_ROUNDRECT);
  auto b = a;
  b.mutable_net()->set_name("GND");
  b.mutable_id()->set_value("x");
  b.mutable_pad_stack()->mutable_copper_layers(0)->mutable_chamfered_corners()->set_top_left(true);
  EXPECT_TRUE(equal(a, b)) << "corners count only for chamfered rectangles";
  // Angles are compared around the circle: 359.999999° is a millionth of a degree from the unset
  // angle, 0.
  b.mutable_pad_stack()->mutable_angle()->set_value_degrees(359.999999);
  EXPECT_TRUE(equal(a, b));
  // The rounding ratio does apply to a rounded rectangle, so 0.1 against the unset 0 counts.
  b.mutable_pad_stack()->mutable_copper_layers(0)->set_corner_rounding_ratio(0.1);
  EXPECT_FALSE(equal(a, b));
  auto circle = pad("1", 0, 0, bt::PSS_CIRCLE);
  auto spokes45 = circle;
  spokes45.mutable_pad_stack()->mutable_zone_settings()->mutable_thermal_spokes()->mutable_angle()->set_value_degrees(45);
  // On a circular pad an unset spoke angle compares as 45°, so stating 45 is no change while 90
  // is.
  EXPECT_TRUE(equal(circle, spokes45));
  spokes45.mutable_pad_stack()->mutable_zone_settings()->mutable_thermal_spokes()->mutable_angle()->set_value_degrees(90);
  EXPECT_FALSE(equal(circle, spokes45));
}

// Entry i of the pairing belongs to library pad i and gives the index of its board pad; here the
// board has the two in the opposite order. Pads left without a match by number are then matched by
// place, shape and size.
TEST(PadPairing, ByNumberThenByGeometry) {
  const std::vector<bt::Pad> lib{pad("1", 0, 0), pad("2", 5'000'000, 0)};
  const std::vector<bt::Pad> board{pad("2", 5'000'000, 0), pad("1", 0, 0)};
  auto p = pair_pads(lib, board);
  EXPECT_EQ(p[0].board_index, 1u);
  EXPECT_EQ(p[1].board_index, 0u);
  const std::vector<bt::Pad> renamed{pad("A1", 0, 0)};
  const std::vector<bt::Pad> one{pad("1", 5, 5)};
  auto g = pair_pads(one, renamed);
  ASSERT_TRUE(g[0].paired) << "same place, shape and size";
  EXPECT_FALSE(pads_equal(one, renamed, g, false)) << "the number still differs";
  // At the same place a circle is no match for a rectangle, so the pad stays unpaired.
  EXPECT_FALSE(pair_pads(one, {pad("A1", 0, 0, bt::PSS_CIRCLE)})[0].paired);
}

// An arc from (0, 0) to (2 mm, 0) whose mid point can be shifted in x to probe the tolerance.
bt::BoardGraphicShape arc_shape(std::int64_t mid_x) {
  bt::BoardGraphicShape s;
  s.set_layer(bt::BL_F_SilkS);
  auto* a = s.mutable_shape()->mutable_arc();
  set(*a->mutable_start(), 0, 0);
  set(*a->mutable_mid(), mid_x, 1'000'000);
  set(*a->mutable_end(), 2'000'000, 0);
  return s;
}

// A filled outline with its corners in the given order, which sets both the starting corner and
// the direction.
bt::BoardGraphicShape polygon(std::vector<std::pair<std::int64_t, std::int64_t>> corners) {
  bt::BoardGraphicShape s;
  s.set_layer(bt::BL_F_SilkS);
  auto* line = s.mutable_shape()->mutable_polygon()->add_polygons()->mutable_outline();
  for (auto [x, y] : corners) set(*line->add_nodes()->mutable_point(), x, y);
  return s;
}

// The mid point of an arc gets 50 nm, more than the 10 nm for pad positions.
TEST(ShapeComparison, ArcMidWithinFiftyNanometres) {
  EXPECT_TRUE(shapes_match(shape_signature(arc_shape(1'000'000)), shape_signature(arc_shape(1'000'050))));
  EXPECT_FALSE(shapes_match(shape_signature(arc_shape(1'000'000)), shape_signature(arc_shape(1'000'051))));
}

TEST(ShapeComparison, PolygonFromAnotherCornerMatchesReversedDoesNot) {
  const auto square = shape_signature(polygon({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}));
  // The same square from its third corner on, in the same direction.
  const auto rotated = shape_signature(polygon({{1000, 1000}, {0, 1000}, {0, 0}, {1000, 0}}));
  const auto reversed = shape_signature(polygon({{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}}));
  EXPECT_TRUE(shapes_match(square, rotated));
  EXPECT_FALSE(shapes_match(square, reversed));
}

TEST(ShapePairing, EmptyListsAreIdenticalStrokeBreaksIdentity) {
  EXPECT_TRUE(pair_graphic_shapes({}, {}).identical);
  EXPECT_TRUE(pair_rule_areas({}, {}).identical);
  auto a = arc_shape(1'000'000);
  auto b = a;
  // The stroke has no say in which shapes belong together, but it does in whether they are
  // identical: the arcs still pair, and the result reports a change.
  b.mutable_shape()->mutable_attributes()->mutable_stroke()->mutable_width()->set_value_nm(100);
  auto pairing = pair_graphic_shapes({a}, {b});
  EXPECT_TRUE(pairing.pairing[0].paired);
  EXPECT_FALSE(pairing.identical);
}

TEST(TextPairing, SameLayerFirstThenAnyLayer) {
  bt::BoardText lib;
  lib.set_layer(bt::BL_F_SilkS);
  lib.mutable_text()->set_text("x");
  bt::BoardText other = lib;
  other.set_layer(bt::BL_F_Fab);
  // No board text is on F.SilkS, so the search over other layers gives the F.Fab one to the first
  // library text. A board text is used once, so the second gets none.
  auto p = pair_texts({lib, lib}, {other});
  EXPECT_TRUE(p[0].paired);
  EXPECT_FALSE(p[1].paired);
}

TEST(ModelsAndOverrides, Tolerances) {
  bt::Footprint3DModel a;
  a.set_filename("m.step");
  a.set_opacity(1.0);
  auto b = a;
  b.set_opacity(0.99995);
  EXPECT_TRUE(placed_models_equal({a}, {b}));
  // The opacity still differs by 0.00005, which passed just above, so the failure comes from the
  // offset.
  b.mutable_offset()->set_x_nm(1e-6);
  EXPECT_FALSE(placed_models_equal({a}, {b}));
  bt::FootprintDesignRuleOverrides inherited;
  inherited.set_zone_connection(bt::ZCS_INHERITED);
  // A missing message and one that only says "inherited" both override nothing, so they are equal.
  EXPECT_TRUE(overrides_equal(nullptr, &inherited));
  inherited.mutable_copper_clearance()->set_value_nm(0);
  EXPECT_FALSE(overrides_equal(nullptr, &inherited)) << "an override of 0 is still an override";
}

}  // namespace
