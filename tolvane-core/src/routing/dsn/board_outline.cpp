// The routing outline from the board's Edge.Cuts lines and arcs.
//
// The DSN boundary is the area the autorouter may use, so it must never reach
// beyond the real board edge: lines are taken as they are and every arc is
// replaced by chords that lie on the board side of it, at most 4 µm away.
#include <cmath>
#include <numbers>
#include <utility>

#include "routing_internal.hpp"
#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core::routing {

namespace {

using sexp::SexpNode;

// The largest distance in micrometres between an arc and its chords.
constexpr double kArcTolerance = 4.0;
// Arc points are snapped to this grid (µm) and set this far inside the arc's
// circle (same-way arcs) or outside it (opposite arcs).
constexpr double kArcGrid = 0.1;
constexpr std::uint64_t kMaxArcChords = 10000;

using Vertex = std::pair<std::int64_t, std::int64_t>;

std::string um_text(std::int64_t v) { return std::to_string(v); }

Result<PointUm> read_edge_point(SexpNode item, std::string_view name, std::string_view context) {
  auto p = read_point_um(item, name);
  if (!p) return std::unexpected(p.error().context(std::string(context)));
  return p;
}

Result<std::vector<OutlineSegment>> collect_segments(SexpNode root) {
  std::vector<OutlineSegment> out;
  for (SexpNode item : root) {
    if (sexp::sexp_child_value(item, "layer") != std::string_view("Edge.Cuts")) continue;
    auto head = item.head();
    if (!head) continue;
    if (*head == "gr_arc") {
      TOLVANE_ASSIGN_OR_RETURN(auto start, read_edge_point(item, "start", "Edge.Cuts arc has no start"));
      TOLVANE_ASSIGN_OR_RETURN(auto end, read_edge_point(item, "end", "Edge.Cuts arc has no end"));
      TOLVANE_ASSIGN_OR_RETURN(auto mid, require_node(sexp::sexp_find_child(item, "mid"), "Edge.Cuts arc has no mid"));
      TOLVANE_ASSIGN_OR_RETURN(auto mx, require_number(sexp::sexp_item_f64(mid, 1), "arc mid x"));
      TOLVANE_ASSIGN_OR_RETURN(auto my, require_number(sexp::sexp_item_f64(mid, 2), "arc mid y"));
      if (start == end) {
        return fail("unsupported outline: Edge.Cuts arc at (" + um_text(start.x_um) + ", " + um_text(-start.y_um) +
                    ") starts where it ends");
      }
      out.push_back({OutlineSegment::Kind::Arc, mx * 1000.0, -1000.0 * my, start.x_um, start.y_um, end.x_um,
                     end.y_um});
    } else if (*head == "gr_line") {
      TOLVANE_ASSIGN_OR_RETURN(auto start, read_edge_point(item, "start", "Edge.Cuts line has no start"));
      TOLVANE_ASSIGN_OR_RETURN(auto end, read_edge_point(item, "end", "Edge.Cuts line has no end"));
      if (start == end) return fail("unsupported outline: zero-length Edge.Cuts line");
      out.push_back({OutlineSegment::Kind::Line, 0, 0, start.x_um, start.y_um, end.x_um, end.y_um});
    } else if (head->size() >= 3 && head->starts_with("gr_")) {
      return fail("unsupported first routing profile: Edge.Cuts '" + std::string(*head) +
                  "' is not a line or an arc");
    }
  }
  return out;
}

struct Step {
  std::size_t segment = 0;
  bool forward = true;
};

Vertex start_of(const OutlineSegment& s) { return {s.start_x_um, s.start_y_um}; }
Vertex end_of(const OutlineSegment& s) { return {s.end_x_um, s.end_y_um}; }

Result<std::vector<Step>> walk_loop(const std::vector<OutlineSegment>& segments) {
  std::map<Vertex, std::vector<std::size_t>> vertices;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    vertices[start_of(segments[i])].push_back(i);
    vertices[end_of(segments[i])].push_back(i);
  }
  for (const auto& [v, list] : vertices) {
    if (list.size() != 2) {
      return fail("unsupported outline: vertex (" + um_text(v.first) + ", " + um_text(v.second) + ") has degree " +
                  std::to_string(list.size()) + ", expected 2");
    }
  }
  std::vector<bool> visited(segments.size(), false);
  std::vector<Step> steps;
  std::size_t current = 0;
  Vertex point = start_of(segments[0]);
  for (;;) {
    visited[current] = true;
    const OutlineSegment& s = segments[current];
    bool forward = point == start_of(s);
    steps.push_back({current, forward});
    point = forward ? end_of(s) : start_of(s);
    const auto& list = vertices.find(point)->second;
    std::size_t next = list[0] != current ? list[0] : list[1];
    if (visited[next]) break;
    current = next;
  }
  if (steps.size() != segments.size()) return fail("unsupported outline: Edge.Cuts contains more than one loop");
  return steps;
}

OutlinePoint entry_of(const OutlineSegment& s, bool forward) {
  return forward ? OutlinePoint{double(s.start_x_um), double(s.start_y_um)}
                 : OutlinePoint{double(s.end_x_um), double(s.end_y_um)};
}
OutlinePoint exit_of(const OutlineSegment& s, bool forward) { return entry_of(s, !forward); }

double snap(double v) { return std::round(v / kArcGrid) * kArcGrid; }

// The points that replace one arc between its entry E and exit X through M
// (E itself and X are not among them).
Status append_arc_points(OutlinePoint e, OutlinePoint m, OutlinePoint x, bool loop_ccw, OutlinePolygon& out) {
  double d = 2.0 * (e.x_um * (m.y_um - x.y_um) + m.x_um * (x.y_um - e.y_um) + x.x_um * (e.y_um - m.y_um));
  double chord2 = (x.x_um - e.x_um) * (x.x_um - e.x_um) + (x.y_um - e.y_um) * (x.y_um - e.y_um);
  if (std::fabs(d) <= chord2 * 1e-9) {
    return fail("unsupported outline: Edge.Cuts arc from (" + sexp::shortest_decimal(e.x_um / 1000.0) + ", " +
                sexp::shortest_decimal(e.y_um / -1000.0) + ") is straight");
  }
  double e2 = e.x_um * e.x_um + e.y_um * e.y_um;
  double m2 = m.x_um * m.x_um + m.y_um * m.y_um;
  double x2 = x.x_um * x.x_um + x.y_um * x.y_um;
  double ox = (e2 * (m.y_um - x.y_um) + m2 * (x.y_um - e.y_um) + x2 * (e.y_um - m.y_um)) / d;
  double oy = (e2 * (x.x_um - m.x_um) + m2 * (e.x_um - x.x_um) + x2 * (m.x_um - e.x_um)) / d;
  double r = std::sqrt((e.x_um - ox) * (e.x_um - ox) + (e.y_um - oy) * (e.y_um - oy));

  bool arc_ccw = (m.x_um - e.x_um) * (x.y_um - m.y_um) > (m.y_um - e.y_um) * (x.x_um - m.x_um);
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  double w = std::fmod(std::atan2(x.y_um - oy, x.x_um - ox) - std::atan2(e.y_um - oy, e.x_um - ox), kTwoPi);
  if (w < 0) w += kTwoPi;
  double sweep = arc_ccw ? w : w - kTwoPi;

  // An arc turning with the loop has its centre inside the board: its chords
  // cut inwards. One turning against it bulges into the board: tangents of a
  // slightly larger circle stay outside the arc, on the board side.
  bool same_way = arc_ccw == loop_ccw;
  double c = same_way ? std::max(1.0 - kArcTolerance / r, -1.0) : r / (r + kArcTolerance);
  double chords = std::ceil(std::fabs(sweep) / std::min(2.0 * std::acos(c), std::numbers::pi / 2.0));
  if (!(chords <= double(kMaxArcChords))) {
    return fail("unsupported outline: Edge.Cuts arc of radius " + sexp::shortest_decimal(r) +
                " um needs more than 10000 segments");
  }
  std::uint64_t n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(chords));
  double step = sweep / double(n);
  double a0 = std::atan2(e.y_um - oy, e.x_um - ox);
  auto push = [&](double radius, double angle) {
    out.push_back({snap(ox + radius * std::cos(angle)), snap(oy + radius * std::sin(angle))});
  };
  if (same_way) {
    for (std::uint64_t i = 1; i < n; ++i) push(r - kArcGrid, a0 + double(i) * step);
  } else {
    double radius = r / std::cos(step / 2.0) + kArcGrid;
    for (std::uint64_t i = 0; i < n; ++i) push(radius, a0 + (double(i) + 0.5) * step);
  }
  return ok();
}

}  // namespace

Result<OutlinePolygon> build_board_outline(SexpNode root) {
  TOLVANE_ASSIGN_OR_RETURN(auto collected, collect_segments(root));
  const std::vector<OutlineSegment>& segments = collected;
  // Two lines cannot close a loop; two arcs, or a line and an arc, can.
  bool two_lines = segments.size() == 2 && segments[0].kind == OutlineSegment::Kind::Line &&
                   segments[1].kind == OutlineSegment::Kind::Line;
  if (segments.size() < 2 || two_lines) return fail("unsupported outline: Edge.Cuts does not enclose an area");

  TOLVANE_ASSIGN_OR_RETURN(auto steps, walk_loop(segments));

  std::vector<OutlinePoint> area;
  area.reserve(segments.size() * 2);
  for (const Step& st : steps) {
    const OutlineSegment& s = segments[st.segment];
    area.push_back(entry_of(s, st.forward));
    if (s.kind == OutlineSegment::Kind::Arc) area.push_back({s.mid_x_um, s.mid_y_um});
  }
  double sum = 0;
  for (std::size_t i = 0; i < area.size(); ++i) {
    const OutlinePoint& p = area[i];
    const OutlinePoint& q = area[(i + 1) % area.size()];
    sum += p.x_um * q.y_um - q.x_um * p.y_um;
  }
  if (std::fabs(sum) < 1.0) return fail("unsupported outline: Edge.Cuts encloses no area");
  bool loop_ccw = sum > 0;

  OutlinePolygon polygon;
  polygon.reserve(segments.size() + 1);
  for (const Step& st : steps) {
    const OutlineSegment& s = segments[st.segment];
    OutlinePoint entry = entry_of(s, st.forward);
    polygon.push_back(entry);
    if (s.kind != OutlineSegment::Kind::Arc) continue;
    TOLVANE_TRY(append_arc_points(entry, {s.mid_x_um, s.mid_y_um}, exit_of(s, st.forward), loop_ccw, polygon));
  }
  polygon.push_back(polygon.front());
  return polygon;
}

}  // namespace tolvane::core::routing
