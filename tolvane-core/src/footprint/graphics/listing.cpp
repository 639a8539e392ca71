/*
 * Turns the drawing items of a parsed footprint into shape structures, with millimetre values
 * converted to nanometres, and maps shape kinds back to their names. There are two readers: a
 * strict one for the shapes that can also be written, and a wider one for listings that adds
 * curves and polygons with arc edges. Both are built on the same small helpers, which return
 * nothing on a missing or malformed part, and the readers pass that on instead of returning a
 * half-filled shape.
 */
#include "tolvane_core/footprint/graphics/listing.hpp"

#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"

namespace tolvane::core::footprint {
namespace {

using sexp::SexpNode;

// Takes elements 1 and 2, since element 0 is the head. Both must be numbers, or there is no point
// at all.
std::optional<ShapePoint> xy_of(SexpNode list) {
  auto x = sexp::sexp_item_f64(list, 1);
  auto y = sexp::sexp_item_f64(list, 2);
  if (!x || !y) return std::nullopt;
  return ShapePoint{mm_to_nm(*x), mm_to_nm(*y)};
}

std::optional<ShapePoint> point_child(SexpNode item, std::string_view name) {
  auto child = sexp::sexp_find_child(item, name);
  if (!child) return std::nullopt;
  return xy_of(*child);
}

// Every element of `pts` after its head as an `xy` point; nothing when one
// is anything else (an `arc` segment, a malformed point).
std::optional<std::vector<ShapePoint>> pts_points(SexpNode item) {
  auto pts = sexp::sexp_find_child(item, "pts");
  if (!pts) return std::nullopt;
  std::vector<ShapePoint> out;
  bool first = true;
  for (SexpNode element : *pts) {
    if (first) {
      first = false;
      continue;
    }
    if (!element.is_list() || !element.has_head("xy")) return std::nullopt;
    auto p = xy_of(element);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  // A `pts` list with only its head gives an empty vector, which differs from the nothing returned
  // when `pts` is missing.
  return out;
}

// Every node of `pts` after its head as KiCad stores it, in order: a point,
// or an arc through three (a polygon with a rounded edge); nothing when one is
// anything else or malformed.
std::optional<std::vector<OutlineNode>> pts_nodes(SexpNode item) {
  auto pts = sexp::sexp_find_child(item, "pts");
  if (!pts) return std::nullopt;
  std::vector<OutlineNode> out;
  bool first = true;
  for (SexpNode element : *pts) {
    if (first) {
      first = false;
      continue;
    }
    if (element.is_list() && element.has_head("xy")) {
      auto p = xy_of(element);
      if (!p) return std::nullopt;
      // A plain point uses the first position slot and leaves the other two at their defaults; the
      // leading flag tells it from an arc.
      out.push_back(OutlineNode{false, *p, {}, {}});
    } else if (element.is_list() && element.has_head("arc")) {
      auto start = point_child(element, "start");
      auto mid = point_child(element, "mid");
      auto end = point_child(element, "end");
      if (!start || !mid || !end) return std::nullopt;
      out.push_back(OutlineNode{true, *start, *mid, *end});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Accepts both spellings of a filled shape. A missing fill or another value counts as unfilled.
bool item_is_filled(SexpNode item) {
  auto fill = sexp::sexp_child_value(item, "fill");
  return fill && (*fill == "solid" || *fill == "yes");
}

// The first key present wins, even without a value: that gives an empty string, while nothing
// means that the item has no id key.
std::optional<std::string> item_id_of(SexpNode item) {
  for (std::string_view key : {"uuid", "tstamp", "id"}) {
    auto child = sexp::sexp_find_child(item, key);
    if (!child) continue;
    auto value = sexp::sexp_child_value(item, key);
    return std::string(value.value_or(""));
  }
  return std::nullopt;
}

}  // namespace

// Gives the list head under which a shape is written, the reverse of the head tests in
// read_footprint_shape. The two must stay in step, or a written shape could not be read back.
std::string_view shape_head(ShapeKind kind) {
  switch (kind) {
    case ShapeKind::Line: return "fp_line";
    case ShapeKind::Arc: return "fp_arc";
    case ShapeKind::Rect: return "fp_rect";
    case ShapeKind::Circle: return "fp_circle";
    case ShapeKind::Poly: return "fp_poly";
  }
  return "fp_line";
}

std::string_view shape_type(ShapeKind kind) {
  switch (kind) {
    case ShapeKind::Line: return "line";
    case ShapeKind::Arc: return "arc";
    case ShapeKind::Rect: return "rect";
    case ShapeKind::Circle: return "circle";
    case ShapeKind::Poly: return "poly";
  }
  return "line";
}

// Prefers the width inside `stroke` and falls back to a `width` directly on the item, also when
// `stroke` exists but has no width. A width of 0.12 mm becomes 120000 nm.
std::optional<std::int64_t> item_stroke_width(SexpNode item) {
  if (auto stroke = sexp::sexp_find_child(item, "stroke"))
    if (auto w = sexp::sexp_child_f64(*stroke, "width")) return mm_to_nm(*w);
  if (auto w = sexp::sexp_child_f64(item, "width")) return mm_to_nm(*w);
  return std::nullopt;
}

// Reads the shapes that render_shape_item can write. A width is required for each kind, and an
// fp_curve or a polygon with an arc in its outline gives nothing.
std::optional<FootprintShape> read_footprint_shape(SexpNode item) {
  auto head = item.head();
  if (!head) return std::nullopt;
  auto width = item_stroke_width(item);
  if (!width) return std::nullopt;
  FootprintShape shape;
  shape.width = *width;
  // Reads both points before storing either, so a failure leaves `shape` untouched.
  auto two = [&](ShapeKind kind, std::string_view a, ShapePoint& pa, std::string_view b, ShapePoint& pb) {
    auto p = point_child(item, a);
    auto q = point_child(item, b);
    if (!p || !q) return false;
    shape.kind = kind;
    pa = *p;
    pb = *q;
    return true;
  };
  if (*head == "fp_line") {
    if (!two(ShapeKind::Line, "start", shape.start, "end", shape.end)) return std::nullopt;
  } else if (*head == "fp_rect") {
    if (!two(ShapeKind::Rect, "start", shape.start, "end", shape.end)) return std::nullopt;
  } else if (*head == "fp_circle") {
    if (!two(ShapeKind::Circle, "center", shape.center, "end", shape.end)) return std::nullopt;
  } else if (*head == "fp_arc") {
    auto mid = point_child(item, "mid");
    // The middle point is checked first because an arc is defined by three points and cannot be
    // read from its ends alone.
    if (!mid || !two(ShapeKind::Arc, "start", shape.start, "end", shape.end)) return std::nullopt;
    shape.mid = *mid;
  } else if (*head == "fp_poly") {
    auto points = pts_points(item);
    if (!points) return std::nullopt;
    shape.kind = ShapeKind::Poly;
    shape.points = std::move(*points);
  } else {
    return std::nullopt;
  }
  shape.fill = item_is_filled(item);
  return shape;
}

// Reads an item for display. Curves and polygons are handled here, and everything else goes
// through read_footprint_shape, keeping the default `kind`.
std::optional<ListedGraphic> read_listed_graphic(SexpNode item) {
  ListedGraphic listed;
  if (item.has_head("fp_curve")) {
    auto points = pts_points(item);
    auto width = item_stroke_width(item);
    // A curve must have exactly four points, the two ends and two control points of a cubic
    // Bezier.
    if (!points || points->size() != 4 || !width) return std::nullopt;
    listed.kind = ListedGraphic::Kind::Curve;
    listed.shape.points = std::move(*points);
    listed.shape.width = *width;
  } else if (item.has_head("fp_poly")) {
    // Uses nodes instead of points so that a polygon with rounded edges is still listed, although
    // read_footprint_shape turns it down. The result is in `outline`, and `shape.points` stays
    // empty.
    auto nodes = pts_nodes(item);
    auto width = item_stroke_width(item);
    if (!nodes || !width) return std::nullopt;
    listed.kind = ListedGraphic::Kind::Outline;
    listed.outline = std::move(*nodes);
    listed.shape.width = *width;
    listed.shape.fill = item_is_filled(item);
  } else {
    auto shape = read_footprint_shape(item);
    if (!shape) return std::nullopt;
    listed.shape = std::move(*shape);
  }
  // The layer is mandatory and its absence drops the item, whereas a missing id is accepted and
  // stays empty.
  auto layer = sexp::sexp_child_value(item, "layer");
  if (!layer) return std::nullopt;
  listed.layer = std::string(*layer);
  listed.item_id = item_id_of(item);
  return listed;
}

}  // namespace tolvane::core::footprint
