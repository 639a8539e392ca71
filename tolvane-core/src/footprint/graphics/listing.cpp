#include "tolvane_core/footprint/graphics/listing.hpp"

#include <cmath>

#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"

namespace tolvane::core::footprint {
namespace {

using sexp::SexpNode;

double nm_to_mm(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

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
  return out;
}

// Every node of `pts` after its head as KiCad stores it, in order: a point
// {x, y}, or an arc node {arc: {start, mid, end}} (a polygon with a rounded
// edge); nothing when one is anything else or malformed.
std::optional<json> pts_nodes_json(SexpNode item) {
  auto pts = sexp::sexp_find_child(item, "pts");
  if (!pts) return std::nullopt;
  json out = json::array();
  bool first = true;
  for (SexpNode element : *pts) {
    if (first) {
      first = false;
      continue;
    }
    if (element.is_list() && element.has_head("xy")) {
      auto p = xy_of(element);
      if (!p) return std::nullopt;
      out.push_back(point_json(*p));
    } else if (element.is_list() && element.has_head("arc")) {
      auto start = point_child(element, "start");
      auto mid = point_child(element, "mid");
      auto end = point_child(element, "end");
      if (!start || !mid || !end) return std::nullopt;
      out.push_back(json{{"arc", {{"start", point_json(*start)}, {"mid", point_json(*mid)}, {"end", point_json(*end)}}}});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool item_is_filled(SexpNode item) {
  auto fill = sexp::sexp_child_value(item, "fill");
  return fill && (*fill == "solid" || *fill == "yes");
}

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

std::optional<std::int64_t> item_stroke_width(SexpNode item) {
  if (auto stroke = sexp::sexp_find_child(item, "stroke"))
    if (auto w = sexp::sexp_child_f64(*stroke, "width")) return mm_to_nm(*w);
  if (auto w = sexp::sexp_child_f64(item, "width")) return mm_to_nm(*w);
  return std::nullopt;
}

std::optional<FootprintShape> read_footprint_shape(SexpNode item) {
  auto head = item.head();
  if (!head) return std::nullopt;
  auto width = item_stroke_width(item);
  if (!width) return std::nullopt;
  FootprintShape shape;
  shape.width = *width;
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

json point_json(ShapePoint p) { return json{{"x", nm_to_mm(p.x)}, {"y", nm_to_mm(p.y)}}; }

json describe_shape(const FootprintShape& shape, std::string_view item_id) {
  json out{{"type", shape_type(shape.kind)},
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

std::optional<json> list_footprint_graphics(SexpNode item) {
  json entry;
  if (item.has_head("fp_curve")) {
    auto points = pts_points(item);
    auto width = item_stroke_width(item);
    if (!points || points->size() != 4 || !width) return std::nullopt;
    json pts = json::array();
    for (ShapePoint p : *points) pts.push_back(point_json(p));
    entry = json{{"type", "curve"}, {"points", std::move(pts)}, {"stroke_width_mm", nm_to_mm(*width)}};
  } else if (item.has_head("fp_poly")) {
    auto nodes = pts_nodes_json(item);
    auto width = item_stroke_width(item);
    if (!nodes || !width) return std::nullopt;
    const std::size_t count = nodes->size();
    entry = json{{"type", "poly"},         {"points", std::move(*nodes)}, {"stroke_width_mm", nm_to_mm(*width)},
                 {"fill", item_is_filled(item) ? "solid" : "none"}, {"closed", true}, {"point_count", count}};
  } else {
    auto shape = read_footprint_shape(item);
    if (!shape) return std::nullopt;
    entry = describe_shape(*shape, "");
  }
  auto layer = sexp::sexp_child_value(item, "layer");
  if (!layer) return std::nullopt;
  entry["layer"] = std::string(*layer);
  auto id = item_id_of(item);
  entry["item_id"] = id ? json(*id) : json(nullptr);
  return entry;
}

}  // namespace tolvane::core::footprint
