// The drawn shapes of a footprint file read into nanometre geometry, for the
// shape edit (which describes what it wrote) and for get_footprint_info
// (which lists a footprint's shapes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/node.hpp"

namespace tolvane::core::footprint {

// Footprint-local nanometres, y growing downward as in the file.
struct ShapePoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const ShapePoint&, const ShapePoint&) = default;
};

enum class ShapeKind { Line, Arc, Rect, Circle, Poly };

// One drawn shape. Line and rect use start/end; arc start/mid/end; circle
// center and `end` (a point on the circle); poly `points`.
struct FootprintShape {
  ShapeKind kind = ShapeKind::Line;
  ShapePoint start, mid, end, center;
  std::vector<ShapePoint> points;
  std::int64_t width = 0;  // stroke width
  bool fill = false;
};

// The file head (`fp_line` ...) and the JSON `type` ("line" ...) of a kind.
std::string_view shape_head(ShapeKind kind);
std::string_view shape_type(ShapeKind kind);

// The stroke width of an item: `(stroke (width ..))`, else a legacy `(width ..)`.
std::optional<std::int64_t> item_stroke_width(sexp::SexpNode item);

// A top-level line, arc, rect, circle or polygon item; nothing when it is
// another item or a point or the width is missing or malformed. Arcs keep
// the file's order of points.
std::optional<FootprintShape> read_footprint_shape(sexp::SexpNode item);

// One node of a polygon's outline as KiCad stores it: a point, or an arc
// from `point` through `mid` to `end`.
struct OutlineNode {
  bool arc = false;
  ShapePoint point;
  ShapePoint mid;
  ShapePoint end;
};

// One drawing item of a footprint as get_footprint_info lists it: a shape
// (`shape`), a Bezier curve (its four points and width in `shape`) or a
// polygon whose outline may hold arcs (`outline`, with the width and fill in
// `shape`); its layer and id (uuid, else tstamp, else id).
struct ListedGraphic {
  enum class Kind { Shape, Curve, Outline };
  Kind kind = Kind::Shape;
  FootprintShape shape;
  std::vector<OutlineNode> outline;
  std::string layer;
  std::optional<std::string> item_id;
};
// Nothing when the item cannot be read or has no layer.
std::optional<ListedGraphic> read_listed_graphic(sexp::SexpNode item);

}  // namespace tolvane::core::footprint
