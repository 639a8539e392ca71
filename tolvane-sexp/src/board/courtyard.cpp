// Footprint courtyards as outlines and the overlap of two of them, as KiCad's
// DRC decides it: courtyards whose areas share some part overlap; courtyards
// that only touch, along a side or at a corner, do not.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "board/common.hpp"
#include "tolvane_sexp/board_geometry.hpp"

namespace tolvane::sexp {

using board::list_point;

namespace {

// How far a chord may lie inside its arc (mm); KiCad's own polygons of arcs
// stay within a few micrometres.
constexpr double kChordError = 0.001;
// How far inside an outline a probe point is put (mm), and how close to an
// edge a point counts as on it.
constexpr double kProbe = 1e-4;

std::optional<Point> point_child(SexpNode node, std::string_view name) {
  auto c = sexp_find_child(node, name);
  if (!c) return std::nullopt;
  return list_point(*c);
}

// Points along the circle about `centre` from angle `from` through `sweep`
// radians, the first and the last included.
std::vector<Point> arc_points(Point centre, double radius, double from, double sweep) {
  double step = radius > kChordError ? 2 * std::acos(1 - kChordError / radius) : std::numbers::pi / 2;
  int count = std::clamp(static_cast<int>(std::ceil(std::fabs(sweep) / step)), 1, 720);
  std::vector<Point> out;
  for (int i = 0; i <= count; ++i) {
    double a = from + sweep * i / count;
    out.push_back({centre.x + radius * std::cos(a), centre.y + radius * std::sin(a)});
  }
  return out;
}

// The circle through three points: none when they are collinear.
std::optional<std::pair<Point, double>> circle_through(Point a, Point b, Point c) {
  double d = 2 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
  if (std::fabs(d) < 1e-12) return std::nullopt;
  double a2 = a.x * a.x + a.y * a.y, b2 = b.x * b.x + b.y * b.y, c2 = c.x * c.x + c.y * c.y;
  Point centre{(a2 * (b.y - c.y) + b2 * (c.y - a.y) + c2 * (a.y - b.y)) / d,
               (a2 * (c.x - b.x) + b2 * (a.x - c.x) + c2 * (b.x - a.x)) / d};
  return std::pair{centre, std::hypot(a.x - centre.x, a.y - centre.y)};
}

// Points along the arc from `s` through `m` to `e`, both ends exact; the
// chord alone when the three are collinear.
std::vector<Point> arc_chain(Point s, Point m, Point e) {
  auto circle = circle_through(s, m, e);
  if (!circle) return {s, e};
  auto [centre, radius] = *circle;
  auto angle = [&](Point p) { return std::atan2(p.y - centre.y, p.x - centre.x); };
  double from = angle(s), through = angle(m), to = angle(e);
  auto ccw = [](double a, double b) {  // a to b counter-clockwise, in [0, 2π)
    double d = std::fmod(b - a, 2 * std::numbers::pi);
    return d < 0 ? d + 2 * std::numbers::pi : d;
  };
  double sweep = ccw(from, to);
  // The arc runs from start to end through mid: the other way round when mid
  // is not on the counter-clockwise sweep.
  if (ccw(from, through) > sweep) sweep -= 2 * std::numbers::pi;
  std::vector<Point> points = arc_points(centre, radius, from, sweep);
  points.front() = s;
  points.back() = e;
  return points;
}

void push_chain(std::vector<EdgeSegment>& edges, const std::vector<Point>& points, bool closed) {
  for (std::size_t i = 0; i + 1 < points.size(); ++i) edges.push_back({points[i], points[i + 1]});
  if (closed && points.size() > 2) edges.push_back({points.back(), points.front()});
}

double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Whether the two segments cross at one point inside both: touching at an end
// and running along each other do not count.
bool cross_properly(const EdgeSegment& p, const EdgeSegment& q) {
  double d1 = cross(q.start, q.end, p.start), d2 = cross(q.start, q.end, p.end);
  double d3 = cross(p.start, p.end, q.start), d4 = cross(p.start, p.end, q.end);
  auto scale = [](const EdgeSegment& s) { return std::hypot(s.end.x - s.start.x, s.end.y - s.start.y); };
  double tp = 1e-9 * std::max(scale(q), 1e-9), tq = 1e-9 * std::max(scale(p), 1e-9);
  return ((d1 > tp && d2 < -tp) || (d1 < -tp && d2 > tp)) && ((d3 > tq && d4 < -tq) || (d3 < -tq && d4 > tq));
}

double distance_to_segment(Point p, const EdgeSegment& s) {
  double dx = s.end.x - s.start.x, dy = s.end.y - s.start.y;
  double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? std::clamp(((p.x - s.start.x) * dx + (p.y - s.start.y) * dy) / length2, 0.0, 1.0) : 0.0;
  return std::hypot(p.x - (s.start.x + t * dx), p.y - (s.start.y + t * dy));
}

// Even-odd: inside the area the closed edges bound.
bool inside(Point p, std::span<const EdgeSegment> edges) {
  bool in = false;
  for (const EdgeSegment& e : edges) {
    if ((e.start.y > p.y) == (e.end.y > p.y)) continue;
    double x = e.start.x + (p.y - e.start.y) * (e.end.x - e.start.x) / (e.end.y - e.start.y);
    if (x > p.x) in = !in;
  }
  return in;
}

bool strictly_inside(Point p, std::span<const EdgeSegment> edges) {
  for (const EdgeSegment& e : edges)
    if (distance_to_segment(p, e) < kProbe / 2) return false;
  return inside(p, edges);
}

// Whether some part of the area `a` bounds lies inside `b`: a point just
// inside `a` next to the middle of each of its edges is tried.
bool reaches_into(std::span<const EdgeSegment> a, std::span<const EdgeSegment> b) {
  for (const EdgeSegment& e : a) {
    double dx = e.end.x - e.start.x, dy = e.end.y - e.start.y;
    double length = std::hypot(dx, dy);
    if (length < 4 * kProbe) continue;
    Point mid{(e.start.x + e.end.x) / 2, (e.start.y + e.end.y) / 2};
    for (double side : {1.0, -1.0}) {
      Point probe{mid.x - side * dy / length * kProbe, mid.y + side * dx / length * kProbe};
      if (inside(probe, a)) {
        if (strictly_inside(probe, b)) return true;
        break;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<EdgeSegment>> footprint_shape_edges(SexpNode item, const FootprintPlacement& placement) {
  auto head = item.is_list() ? item.head() : std::nullopt;
  if (!head) return std::nullopt;
  const std::string_view kind = *head;
  auto board_point = [&](Point p) { return footprint_point_transform(placement, p); };
  std::vector<Point> points;
  bool closed = true;
  if (kind == "fp_line") {
    auto s = point_child(item, "start"), e = point_child(item, "end");
    if (!s || !e) return std::nullopt;
    points = {*s, *e};
    closed = false;
  } else if (kind == "fp_rect") {
    auto s = point_child(item, "start"), e = point_child(item, "end");
    if (!s || !e) return std::nullopt;
    points = {*s, {e->x, s->y}, *e, {s->x, e->y}};
  } else if (kind == "fp_poly") {
    // A polygon's outline runs through its point nodes and along its arc
    // nodes (a rounded edge), in the order KiCad stores them.
    auto pts = sexp_find_child(item, "pts");
    if (!pts) return std::nullopt;
    bool first = true;
    for (SexpNode node : *pts) {
      if (first) {
        first = false;
        continue;
      }
      if (node.is_list() && node.has_head("xy")) {
        auto p = list_point(node);
        if (!p) return std::nullopt;
        points.push_back(*p);
      } else if (node.is_list() && node.has_head("arc")) {
        auto s = point_child(node, "start"), m = point_child(node, "mid"), e = point_child(node, "end");
        if (!s || !m || !e) return std::nullopt;
        for (Point p : arc_chain(*s, *m, *e))
          if (points.empty() || !(points.back() == p)) points.push_back(p);
      } else {
        return std::nullopt;
      }
    }
    if (points.empty()) return std::nullopt;
  } else if (kind == "fp_circle") {
    auto c = point_child(item, "center"), e = point_child(item, "end");
    if (!c || !e) return std::nullopt;
    points = arc_points(*c, std::hypot(e->x - c->x, e->y - c->y), 0, 2 * std::numbers::pi);
    points.pop_back();  // the first point again
  } else if (kind == "fp_arc") {
    auto s = point_child(item, "start"), m = point_child(item, "mid"), e = point_child(item, "end");
    if (!s || !m || !e) return std::nullopt;
    closed = false;
    points = arc_chain(*s, *m, *e);
  } else {
    return std::nullopt;
  }
  std::vector<EdgeSegment> edges;
  for (Point& p : points) p = board_point(p);
  push_chain(edges, points, closed);
  return edges;
}

bool outlines_overlap(std::span<const EdgeSegment> a, std::span<const EdgeSegment> b) {
  if (a.empty() || b.empty()) return false;
  for (const EdgeSegment& p : a)
    for (const EdgeSegment& q : b)
      if (cross_properly(p, q)) return true;
  return reaches_into(a, b) || reaches_into(b, a);
}

}  // namespace tolvane::sexp
