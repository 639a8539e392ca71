/*
 * Checks how polygon outlines read from KiCad are prepared before they are sent back, so that no
 * point is lost on the way. The tests build small outlines, pass them through
 * keep_polygon_closing_points and compare the result, first on a bare polygon set and then on
 * shapes packed inside a footprint. The flag given to that function says whether the answering
 * KiCad leaves out the last point of an open outline, and the final test fixes which versions do.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

using Points = std::vector<std::pair<int, int>>;

// Builds a set of one polygon made only of point nodes; the arc test adds its arc afterwards.
ct::PolySet outline_of(const Points& points, bool closed) {
  ct::PolySet set;
  auto* outline = set.add_polygons()->mutable_outline();
  outline->set_closed(closed);
  for (auto [x, y] : points) {
    auto* p = outline->add_nodes()->mutable_point();
    p->set_x_nm(x);
    p->set_y_nm(y);
  }
  return set;
}

// Meant for outlines made of points: an arc node would read as (0, 0), since an unset protobuf
// message yields its defaults.
Points points_of(const ct::PolySet& set) {
  Points out;
  for (const auto& node : set.polygons(0).outline().nodes()) out.emplace_back(node.point().x_nm(), node.point().y_nm());
  return out;
}

AnyItem shape_item(const ct::PolySet& set) {
  bt::BoardGraphicShape shape;
  *shape.mutable_shape()->mutable_polygon() = set;
  return pack_any(shape, message_names::shape);
}

// An outline as KiCad answered it, and as it goes back: a repeated first
// point keeps the outline open on every KiCad; an open outline KiCad 9
// answered gets back the closing point KiCad 9 leaves out of its answer.
TEST(FootprintPolygons, AnOutlineGoesBackWithEveryPointKiCadHeld) {
  const Points triangle = {{0, 0}, {1000, 0}, {500, 800}};
  const Points closed_triangle = {{0, 0}, {1000, 0}, {500, 800}, {0, 0}};
  // sent is the outline as KiCad answered it and back is what must be returned to it; end_dropped
  // is the version flag passed along.
  struct Case {
    const char* what;
    Points sent;
    bool closed;
    bool end_dropped;
    Points back;
    bool back_closed;
  };
  // The open triangle with the flag set gets (0, 0) appended, going from 3 points to 4, and stays
  // open. An outline that already ends where it starts gets no further point, which also covers
  // the outline of a single point. A closed outline that repeats its first point keeps all 4
  // points but loses its closed flag.
  const std::vector<Case> cases = {
      {"repeated first point, closed", closed_triangle, true, false, closed_triangle, false},
      {"repeated first point, closed, KiCad 9", closed_triangle, true, true, closed_triangle, false},
      {"plain closed outline", triangle, true, true, triangle, true},
      {"open outline KiCad 9 answered short", triangle, false, true, closed_triangle, false},
      {"open outline another KiCad answered whole", triangle, false, false, triangle, false},
      {"open outline KiCad 9 answered whole", closed_triangle, false, true, closed_triangle, false},
      {"open outline of one point", {{0, 0}}, false, true, {{0, 0}}, false},
  };
  for (const Case& c : cases) {
    ct::PolySet set = outline_of(c.sent, c.closed);
    keep_polygon_closing_points(set, c.end_dropped);
    EXPECT_EQ(points_of(set), c.back) << c.what;
    EXPECT_EQ(set.polygons(0).outline().closed(), c.back_closed) << c.what;
  }
}

// The point KiCad 9 left out of an outline with an arc cannot be told, so
// that outline goes back as it came.
TEST(FootprintPolygons, AnOpenOutlineWithAnArcGoesBackAsItCame) {
  ct::PolySet set = outline_of({{0, 0}, {1000, 0}}, false);
  auto* arc = set.mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_arc();
  arc->mutable_start()->set_x_nm(1000);
  arc->mutable_mid()->set_x_nm(1500);
  arc->mutable_mid()->set_y_nm(500);
  arc->mutable_end()->set_x_nm(1000);
  arc->mutable_end()->set_y_nm(1000);
  *set.mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_point() = ct::Vector2();
  // Node 3 is the point added after the two points and the arc. It lies at (0, 1000), so the
  // outline doesn't end at its first point, and without the arc it would be given a closing one.
  set.mutable_polygons(0)->mutable_outline()->mutable_nodes(3)->mutable_point()->set_y_nm(1000);
  const std::string before = set.SerializeAsString();
  keep_polygon_closing_points(set, true);
  EXPECT_EQ(set.SerializeAsString(), before);
}

// A footprint's drawn polygons are readied; a pad and a polygon that needs
// nothing go back byte for byte.
TEST(FootprintPolygons, AFootprintSentBackKeepsThePolygonsClosingPoint) {
  bt::FootprintInstance fp;
  *fp.mutable_definition()->add_items() = shape_item(outline_of({{0, 0}, {1000, 0}, {500, 800}, {0, 0}}, true));
  *fp.mutable_definition()->add_items() = shape_item(outline_of({{0, 0}, {1000, 0}, {500, 800}}, true));
  bt::Pad pad;
  pad.set_number("1");
  *fp.mutable_definition()->add_items() = pack_any(pad, message_names::pad);
  // The bytes are taken before the call, so the comparison also catches an item that was unpacked
  // and packed again with a different encoding.
  const std::string untouched = fp.definition().items(1).SerializeAsString();
  const std::string pad_bytes = fp.definition().items(2).SerializeAsString();
  // The flag is false, so the first polygon changes only because it repeats its first point, and
  // this happens whatever the version.
  keep_polygon_closing_points(fp, false);
  bt::BoardGraphicShape first;
  ASSERT_TRUE(first.ParseFromString(fp.definition().items(0).value()));
  EXPECT_FALSE(first.shape().polygon().polygons(0).outline().closed());
  EXPECT_EQ(first.shape().polygon().polygons(0).outline().nodes_size(), 4);
  EXPECT_EQ(fp.definition().items(1).SerializeAsString(), untouched);
  EXPECT_EQ(fp.definition().items(2).SerializeAsString(), pad_bytes);
}

TEST(FootprintPolygons, KiCad9AndOlderAnswerAnOpenOutlineShort) {
  EXPECT_TRUE(drops_open_outline_end(KiCadVersion{9, 0, 8, "9.0.8"}));
  EXPECT_TRUE(drops_open_outline_end(KiCadVersion{8, 0, 0, "8.0.0"}));
  EXPECT_FALSE(drops_open_outline_end(KiCadVersion{10, 0, 7, "10.0.7"}));
  // A default-constructed version is not treated as an old one, so no closing point is added when
  // the version isn't known.
  EXPECT_FALSE(drops_open_outline_end(KiCadVersion{}));
}

}  // namespace
}  // namespace tolvane::ipc::test
