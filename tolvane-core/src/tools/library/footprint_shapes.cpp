// A footprint's drawn shapes as set_footprint_graphics describes what it
// wrote and get_footprint_info lists them, in millimetres.
#include <cmath>

#include "tools/library/library_tools.hpp"

namespace tolvane::core::library {
namespace {

using footprint::ShapeKind;
using footprint::ShapePoint;

// The cast comes before the division, so fractions of a millimetre survive: 1'500'000 nm gives
// 1.5, where integer division would give 1.
double nm_to_mm(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

json point_json(ShapePoint p) { return json{{"x", nm_to_mm(p.x)}, {"y", nm_to_mm(p.y)}}; }

}  // namespace

// Type, stroke width and item id go in for all kinds; the switch then adds the geometry keys of
// the one kind. Only rectangles, circles and polygons get a "fill" key, so a reader must not
// expect one on a line or an arc.
json describe_shape(const footprint::FootprintShape& shape, std::string_view item_id) {
  json out{{"type", footprint::shape_type(shape.kind)},
           {"stroke_width_mm", nm_to_mm(shape.width)},
           {"item_id", std::string(item_id)}};
  const char* fill = shape.fill ? "solid" : "none";
  switch (shape.kind) {
    case ShapeKind::Line:
      out["start"] = point_json(shape.start);
      out["end"] = point_json(shape.end);
      break;
    case ShapeKind::Arc:
      out["start"] = point_json(shape.start);
      out["mid"] = point_json(shape.mid);
      out["end"] = point_json(shape.end);
      break;
    case ShapeKind::Rect:
      out["start"] = point_json(shape.start);
      out["end"] = point_json(shape.end);
      out["fill"] = fill;
      break;
    case ShapeKind::Circle: {
      // Not rounded: a (1, 1) offset reads as the square root of 2 itself.
      double dx = nm_to_mm(shape.end.x - shape.center.x);
      // The difference is taken in whole nanometres and converted afterwards, so it is exact. An
      // end 3 mm across and 4 mm down from the center gives a radius of 5.
      double dy = nm_to_mm(shape.end.y - shape.center.y);
      out["center"] = point_json(shape.center);
      out["radius_mm"] = std::hypot(dx, dy);
      out["fill"] = fill;
      break;
    }
    case ShapeKind::Poly: {
      json points = json::array();
      for (ShapePoint p : shape.points) points.push_back(point_json(p));
      out["points"] = std::move(points);
      out["fill"] = fill;
      break;
    }
  }
  return out;
}

// Each case assigns `entry` as a whole, so the layer and item id have to be set after the switch
// or they would be lost.
json listed_graphic_json(const footprint::ListedGraphic& listed) {
  const footprint::FootprintShape& shape = listed.shape;
  json entry;
  switch (listed.kind) {
    case footprint::ListedGraphic::Kind::Curve: {
      json pts = json::array();
      for (ShapePoint p : shape.points) pts.push_back(point_json(p));
      entry = json{{"type", "curve"}, {"points", std::move(pts)}, {"stroke_width_mm", nm_to_mm(shape.width)}};
      break;
    }
    case footprint::ListedGraphic::Kind::Outline: {
      json nodes = json::array();
      for (const auto& node : listed.outline) {
        if (node.arc)
          nodes.push_back(json{
              {"arc", {{"start", point_json(node.point)}, {"mid", point_json(node.mid)}, {"end", point_json(node.end)}}}});
        else
          nodes.push_back(point_json(node.point));
      }
      // Counted before `nodes` is moved into the entry. An arc counts as one node, although it
      // carries three points.
      const std::size_t count = nodes.size();
      entry = json{{"type", "poly"},         {"points", std::move(nodes)}, {"stroke_width_mm", nm_to_mm(shape.width)},
                   {"fill", shape.fill ? "solid" : "none"}, {"closed", true}, {"point_count", count}};
      break;
    }
    case footprint::ListedGraphic::Kind::Shape:
      entry = describe_shape(shape, "");
      break;
  }
  entry["layer"] = listed.layer;
  // Replaces the empty text that describe_shape was given as a placeholder; an item without an id
  // reads as null.
  entry["item_id"] = listed.item_id ? json(*listed.item_id) : json(nullptr);
  return entry;
}

}  // namespace tolvane::core::library
