/*
 * Measures footprints and the board edge as axis-aligned boxes. footprint_outline turns each
 * footprint into a placement box, taken from courtyard, pads or position, and counts those without
 * a usable one. board_outline_bounds merges the Edge.Cuts shapes into one box and, while all of
 * them are straight, gathers their edges so that segments_form_rectangle can prove the outline is
 * that box. Both paths share shape_box, which takes a shape's head without its three-character
 * prefix. A shape that can't be read gives nullopt rather than a guessed size.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "board/common.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"

namespace tolvane::sexp {

using board::child_text1;
using board::first_elements;
using board::list_point;
using board::number_of;

namespace {

// The two points may be any opposite corners in any order; fmin and fmax sort each axis, so (5,1)
// and (2,4) give min (2,1) and max (5,4).
ItemBox span_box(Point a, Point b) {
  return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x), std::fmax(a.y, b.y)};
}

ItemBox with_point(ItemBox b, Point p) { return merge_boxes(b, {p.x, p.y, p.x, p.y}); }

std::optional<Point> point_child(SexpNode node, std::string_view name) {
  auto c = sexp_find_child(node, name);
  if (!c) return std::nullopt;
  return list_point(*c);
}

// All (xy X Y) children of the first (pts ...); none when there is no pts,
// no xy, or one xy is unreadable.
std::optional<std::vector<Point>> xy_points(SexpNode item) {
  auto pts = sexp_find_child(item, "pts");
  if (!pts) return std::nullopt;
  std::vector<Point> out;
  for (SexpNode xy : sexp_collect_children_named(*pts, "xy")) {
    auto p = list_point(xy);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ItemBox> points_box(const std::vector<Point>& pts) {
  if (pts.empty()) return std::nullopt;
  ItemBox b{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
  for (const Point& p : pts) b = with_point(b, p);
  return b;
}

// The local box of one outline-like shape: arc, circle, line/rect or poly.
std::optional<ItemBox> shape_box(std::string_view kind, SexpNode item) {
  if (kind == "arc") {
    auto s = point_child(item, "start");
    auto m = point_child(item, "mid");
    auto e = point_child(item, "end");
    if (!s || !m || !e) return std::nullopt;
    return arc_bounds(s->x, s->y, m->x, m->y, e->x, e->y);
  }
  if (kind == "circle") {
    auto c = point_child(item, "center");
    auto e = point_child(item, "end");
    if (!c || !e) return std::nullopt;
    // The end point lies on the circle, so its distance from the centre is the radius: centre
    // (10,10) and end (13,14) give r = 5 and a box from (5,5) to (15,15).
    double r = std::hypot(e->x - c->x, e->y - c->y);
    return ItemBox{c->x - r, c->y - r, c->x + r, c->y + r};
  }
  if (kind == "line" || kind == "rect") {
    auto s = point_child(item, "start");
    auto e = point_child(item, "end");
    if (!s || !e) return std::nullopt;
    return span_box(*s, *e);
  }
  if (kind == "curve") {
    // The points are Bezier control points. The curve stays within their hull, so this box
    // contains it but may be larger than the curve itself.
    auto pts = xy_points(item);
    if (!pts) return std::nullopt;
    return points_box(*pts);
  }
  // A polygon's box takes in the bulge of its arc nodes (a rounded edge).
  if (kind == "poly") {
    auto pts = sexp_find_child(item, "pts");
    if (!pts) return std::nullopt;
    return pts_bounds(*pts);
  }
  return std::nullopt;
}

std::optional<std::string_view> courtyard_kind(SexpNode child) {
  auto head = child.is_list() ? child.head() : std::nullopt;
  if (!head) return std::nullopt;
  std::string_view h = *head;
  if (h != "fp_arc" && h != "fp_circle" && h != "fp_line" && h != "fp_rect" && h != "fp_poly") return std::nullopt;
  auto layer = child_text1(child, "layer");
  if (layer != std::string_view("F.CrtYd") && layer != std::string_view("B.CrtYd")) return std::nullopt;
  return h.substr(3);
}

bool footprint_locked(SexpNode fp) {
  for (SexpNode e : fp) {
    // The lock is written either as a bare word or as a list, (locked yes); the first of them
    // found decides, and a list with another value means unlocked.
    if (e.is_atom() && e.text() == "locked") return true;
    if (e.is_list() && e.has_head("locked")) return board::text_of(first_elements<2>(e)[1]) == std::string_view("yes");
  }
  return false;
}

// The box placement and clearance work with: the courtyard's, else the pads'
// as plain rectangles, else the position; not the extent the board inventory
// measures.
std::optional<FootprintBox> footprint_placement_box(SexpNode fp, const BoardLayerTable& layers) {
  auto at = item_at(fp);
  if (!at) return std::nullopt;
  FootprintBox out;
  out.side = footprint_side(fp, layers);
  if (out.side == kSideUnknown) return std::nullopt;
  out.x = at->x;
  out.y = at->y;
  out.angle = at->angle;
  FootprintPlacement placement{at->x, at->y, at->angle};

  std::optional<ItemBox> courtyard;
  for (SexpNode child : fp) {
    auto kind = courtyard_kind(child);
    if (!kind) continue;
    auto b = shape_box(*kind, child);
    auto edges = footprint_shape_edges(child, placement);
    // One unreadable courtyard shape rejects the whole footprint, since a box built from the rest
    // could be too small.
    if (!b || !edges) return std::nullopt;
    // Front and back shapes share one box, still in the footprint's own coordinates, while their
    // edges are kept apart by side.
    courtyard = courtyard ? merge_boxes(*courtyard, *b) : *b;
    auto& layer_edges =
        child_text1(child, "layer") == std::string_view("F.CrtYd") ? out.front_courtyard : out.back_courtyard;
    layer_edges.insert(layer_edges.end(), edges->begin(), edges->end());
  }
  std::optional<ItemBox> box;
  if (courtyard) {
    const ItemBox& c = *courtyard;
    // The local box is turned corner by corner, all four being needed because rotation can make
    // any of them the extreme. The result encloses the turned box, not the turned shapes: a square
    // of side 2 centred on the footprint and turned by 45 degrees measures about 2.83 across.
    for (Point p : {Point{c.min_x, c.min_y}, Point{c.max_x, c.min_y}, Point{c.min_x, c.max_y}, Point{c.max_x, c.max_y}}) {
      Point q = footprint_point_transform(placement, p);
      box = box ? with_point(*box, q) : ItemBox{q.x, q.y, q.x, q.y};
    }
    out.box_source = kBoxFromCourtyard;
  } else if (auto pads = sexp_children_named(fp, "pad"); !pads.empty()) {
    for (SexpNode pad : pads) {
      auto p = point_child(pad, "at");
      auto size = sexp_find_child(pad, "size");
      if (!p || !size) return std::nullopt;
      auto se = first_elements<3>(*size);
      auto w = number_of(se[1]);
      auto h = number_of(se[2]);
      if (!w || !h || !std::isfinite(*w) || !std::isfinite(*h) || *w <= 0 || *h <= 0) return std::nullopt;
      // The pad's angle is used alone, without adding the footprint's, because KiCad stores it
      // already including that rotation; a missing angle counts as 0.
      double alpha = number_of(first_elements<4>(*sexp_find_child(pad, "at"))[3]).value_or(0.0) * 0.017453292519943295;
      Point c = footprint_point_transform(placement, *p);
      // Half the width and height of the turned rectangle's bounding box. A pad 2 wide and 1 high
      // has hx 1 and hy 0.5 at 0 degrees, and hx 0.5 and hy 1 at 90.
      double hx = std::fabs(std::sin(alpha) * *h / 2) + std::fabs(std::cos(alpha) * *w / 2);
      double hy = std::fabs(std::cos(alpha) * *h / 2) + std::fabs(std::sin(alpha) * *w / 2);
      ItemBox pb{c.x - hx, c.y - hy, c.x + hx, c.y + hy};
      box = box ? merge_boxes(*box, pb) : pb;
    }
    out.box_source = kBoxFromPads;
  } else {
    box = ItemBox{at->x, at->y, at->x, at->y};
    out.box_source = kBoxFromPosition;
  }
  out.min_x = box->min_x;
  out.min_y = box->min_y;
  out.max_x = box->max_x;
  out.max_y = box->max_y;
  out.locked = footprint_locked(fp);
  out.reference = footprint_reference(fp);
  return out;
}

}  // namespace

FootprintBoxes footprint_outline(SexpNode root) {
  FootprintBoxes out;
  const BoardLayerTable layers = read_board_layer_table(root);
  for (SexpNode fp : footprint_nodes(root)) {
    if (auto b = footprint_placement_box(fp, layers)) out.boxes.push_back(std::move(*b));
    else ++out.skipped;
  }
  return out;
}

// Tells whether the segments, in any order and direction, cover the rectangle's four sides
// exactly. Corners must start at the minimum corner and have the maximum at index 2, since only
// entries 0 and 2 are read. Coordinates closer than kEps count as equal.
bool segments_form_rectangle(std::span<const EdgeSegment> segments, const std::array<Point, 4>& corners) {
  if (segments.empty()) return false;
  constexpr double kEps = 0.000001;
  auto same = [](double a, double b) { return std::fabs(a - b) < kEps; };
  const double lo_x = corners[0].x, lo_y = corners[0].y, hi_x = corners[2].x, hi_y = corners[2].y;
  // The stretch each segment covers of edge 0 (c0-c1), 1 (c1-c2), 2 (c2-c3)
  // or 3 (c3-c0): a side drawn as several collinear pieces is one edge, as
  // KiCad joins them when it builds the board's outline.
  std::array<std::vector<std::pair<double, double>>, 4> covered;
  for (const EdgeSegment& s : segments) {
    const bool horizontal = same(s.start.y, s.end.y);
    const bool vertical = same(s.start.x, s.end.x);
    if (horizontal == vertical) return false;  // slanted, or no length
    if (horizontal) {
      const int edge = same(s.start.y, lo_y) ? 0 : same(s.start.y, hi_y) ? 2 : -1;
      if (edge < 0) return false;
      covered[edge].emplace_back(std::min(s.start.x, s.end.x), std::max(s.start.x, s.end.x));
    } else {
      const int edge = same(s.start.x, hi_x) ? 1 : same(s.start.x, lo_x) ? 3 : -1;
      if (edge < 0) return false;
      covered[edge].emplace_back(std::min(s.start.y, s.end.y), std::max(s.start.y, s.end.y));
    }
  }
  // Each edge must be drawn end to end exactly once: no gap, no overlap.
  for (int edge = 0; edge < 4; ++edge) {
    auto& pieces = covered[edge];
    // Sorting by start lets one sweep find gaps and overlaps. For a side from 0 to 10, pieces 0-4
    // and 4-10 move reached to 4 and then 10; 0-4 and 5-10 fail as 5 is not 4, and 0-6 and 4-10
    // fail as 4 is not 6.
    std::sort(pieces.begin(), pieces.end());
    double reached = edge % 2 == 0 ? lo_x : lo_y;
    const double last = edge % 2 == 0 ? hi_x : hi_y;
    for (const auto& [from, to] : pieces) {
      if (!same(from, reached)) return false;
      reached = to;
    }
    if (pieces.empty() || !same(reached, last)) return false;
  }
  return true;
}

namespace {

// The straight edges of an Edge.Cuts line, rectangle or polygon of straight
// sides; none for any other shape, or a polygon with arcs among its points.
std::optional<std::vector<EdgeSegment>> straight_edges(std::string_view kind, SexpNode item) {
  if (kind == "line") {
    auto a = point_child(item, "start");
    auto b = point_child(item, "end");
    if (!a || !b) return std::nullopt;
    return std::vector<EdgeSegment>{{*a, *b}};
  }
  if (kind == "rect") {
    auto a = point_child(item, "start");
    auto b = point_child(item, "end");
    if (!a || !b) return std::nullopt;
    const Point c{b->x, a->y}, d{a->x, b->y};
    return std::vector<EdgeSegment>{{*a, c}, {c, *b}, {*b, d}, {d, *a}};
  }
  if (kind == "poly") {
    auto pts = sexp_find_child(item, "pts");
    if (!pts) return std::nullopt;
    bool first = true;
    for (SexpNode e : *pts) {
      // The first element is the pts head itself; every later one has to be an xy point, because
      // an arc node would be lost by xy_points, which collects only xy.
      if (!first && !(e.is_list() && e.has_head("xy"))) return std::nullopt;
      first = false;
    }
    auto written = xy_points(item);
    if (!written) return std::nullopt;
    std::vector<Point> points;
    for (Point p : *written) {
      // Repeated neighbouring points, and a last point equal to the first, are dropped: either
      // would make an edge of no length, which segments_form_rectangle refuses.
      if (points.empty() || !(points.back() == p)) points.push_back(p);
    }
    if (points.size() >= 2 && points.back() == points.front()) points.pop_back();
    if (points.size() < 3) return std::nullopt;
    std::vector<EdgeSegment> out;
    for (std::size_t i = 0; i < points.size(); ++i) out.push_back({points[i], points[(i + 1) % points.size()]});
    return out;
  }
  return std::nullopt;
}

}  // namespace

BoardOutline board_outline_bounds(SexpNode root) {
  std::vector<EdgeSegment> edges;
  bool straight = true;
  std::optional<ItemBox> box;
  for (SexpNode item : root) {
    auto head = item.is_list() ? item.head() : std::nullopt;
    if (!head) continue;
    std::string_view h = *head;
    if (h != "gr_arc" && h != "gr_line" && h != "gr_rect" && h != "gr_poly" && h != "gr_curve" && h != "gr_circle") {
      continue;
    }
    if (child_text1(item, "layer") != std::string_view("Edge.Cuts")) continue;
    auto b = shape_box(h.substr(3), item);
    // A partly readable outline would understate the board; treat it as none.
    if (!b) return {};
    box = box ? merge_boxes(*box, *b) : *b;
    // After the first shape without straight edges no more are gathered, but the loop goes on,
    // since later shapes still have to widen the box.
    if (!straight) continue;
    if (auto e = straight_edges(h.substr(3), item)) edges.insert(edges.end(), e->begin(), e->end());
    else straight = false;
  }
  if (!box) return {};
  BoardOutline out{kOutlineUnproven, box->min_x, box->min_y, box->max_x, box->max_y};
  // Without area there is no rectangle to prove, so the kind stays unproven though the bounds are
  // returned.
  if (box->max_x <= box->min_x || box->max_y <= box->min_y) return out;
  std::array<Point, 4> corners = {Point{box->min_x, box->min_y}, Point{box->max_x, box->min_y},
                                  Point{box->max_x, box->max_y}, Point{box->min_x, box->max_y}};
  if (straight && segments_form_rectangle(edges, corners)) out.kind = kOutlineRectangle;
  return out;
}

}  // namespace tolvane::sexp
