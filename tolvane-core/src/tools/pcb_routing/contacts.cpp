// The contact check: new copper may come as close to another net's copper as
// it likes (clearance is the DRC's business), but it may not touch it, since
// a touching track is a short that KiCad would accept without a word. Every
// pad is taken as its full copper rectangle on the layer, whatever its shape,
// so the check errs on the side of refusing.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tools/pcb_routing/routing_tools.hpp"

namespace tolvane::core::pcb_routing {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

struct Vec {
  double x = 0, y = 0;
};

double cross(Vec o, Vec a, Vec b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

double point_to_segment(Vec p, Vec a, Vec b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length_squared = dx * dx + dy * dy;
  if (length_squared == 0) return std::hypot(p.x - a.x, p.y - a.y);
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length_squared, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

bool opposite_sides(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

std::string net_text(const std::string& net) { return net.empty() ? std::string("no net") : net; }

std::string at(double x, double y) { return "(" + finding_number(x) + ", " + finding_number(y) + ")"; }

// The pad's copper on the layer as a rectangle: centre, half size, angle.
struct PadRectangle {
  Vec centre;
  double hx = 0, hy = 0, cos_t = 1, sin_t = 0;

  Vec local(Vec p) const {
    const double dx = p.x - centre.x;
    const double dy = p.y - centre.y;
    return {dx * cos_t - dy * sin_t, dx * sin_t + dy * cos_t};
  }
  bool contains(Vec local_point) const { return std::abs(local_point.x) <= hx && std::abs(local_point.y) <= hy; }
};

PadRectangle pad_rectangle(const ipc::IpcPad& pad, const std::string& layer) {
  const ipc::IpcPadStackLayer* entry = nullptr;
  for (const auto& e : pad.copper_layers) {
    if (e.layer == layer) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr && !pad.copper_layers.empty()) entry = &pad.copper_layers.front();
  PadRectangle r;
  if (entry != nullptr && entry->size) {
    r.hx = entry->size->x * 0.5;
    r.hy = entry->size->y * 0.5;
  } else if (pad.size) {
    r.hx = pad.size->x * 0.5;
    r.hy = pad.size->y * 0.5;
  }
  Vec offset;
  if (entry != nullptr && entry->offset) offset = {entry->offset->x, entry->offset->y};
  const double theta = pad.rotation_deg.value_or(0) * kDegreesToRadians;
  r.cos_t = std::cos(theta);
  r.sin_t = std::sin(theta);
  r.centre = {pad.x + offset.x * r.cos_t + offset.y * r.sin_t, pad.y - offset.x * r.sin_t + offset.y * r.cos_t};
  return r;
}

bool segment_touches_pad(const RouteSegment& s, const PadRectangle& r, double half_width) {
  const Vec a = r.local({s.x1, s.y1});
  const Vec b = r.local({s.x2, s.y2});
  if (r.contains(a) || r.contains(b)) return true;
  const RouteSegment local{a.x, a.y, b.x, b.y};
  const RouteSegment edges[4] = {{-r.hx, -r.hy, r.hx, -r.hy},
                                 {r.hx, -r.hy, r.hx, r.hy},
                                 {r.hx, r.hy, -r.hx, r.hy},
                                 {-r.hx, r.hy, -r.hx, -r.hy}};
  double d = segment_distance(local, edges[0]);
  for (int i = 1; i < 4; ++i) d = std::min(d, segment_distance(local, edges[i]));
  return d <= half_width;
}

}  // namespace

double segment_distance(const RouteSegment& a, const RouteSegment& b) {
  const Vec p1{a.x1, a.y1}, p2{a.x2, a.y2}, q1{b.x1, b.y1}, q2{b.x2, b.y2};
  if (opposite_sides(cross(p1, p2, q1), cross(p1, p2, q2)) && opposite_sides(cross(q1, q2, p1), cross(q1, q2, p2)))
    return 0;
  return std::min({point_to_segment(p1, q1, q2), point_to_segment(p2, q1, q2), point_to_segment(q1, p1, p2),
                   point_to_segment(q2, p1, p2)});
}

std::string finding_number(double value) {
  const double rounded = text::round4(value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(rounded);
  return std::string(buf, end);
}

std::vector<std::string> find_copper_contacts(const std::vector<RouteSegment>& segments, double width,
                                              const std::string& layer, const std::string& net,
                                              const std::vector<ipc::BoardPad>& pads,
                                              const std::vector<ipc::LiveTrack>& tracks,
                                              const std::vector<ipc::LiveVia>& vias) {
  const double h = width * 0.5;
  std::vector<std::string> found;
  for (const auto& [reference, pad] : pads) {
    if (pad.net == net) continue;
    if (std::find(pad.layers.begin(), pad.layers.end(), layer) == pad.layers.end()) continue;
    const PadRectangle r = pad_rectangle(pad, layer);
    for (const auto& s : segments) {
      if (segment_touches_pad(s, r, h)) {
        found.push_back("pad " + reference + "." + pad.number + " (" + net_text(pad.net) + ") at " + at(pad.x, pad.y));
        break;
      }
    }
  }
  for (const auto& t : tracks) {
    if (t.net == net || t.layer != layer) continue;
    const RouteSegment track{t.start.x, t.start.y, t.end.x, t.end.y};
    for (const auto& s : segments) {
      if (segment_distance(s, track) <= t.width * 0.5 + h) {
        found.push_back("a track (" + net_text(t.net) + ") from " + at(t.start.x, t.start.y) + " to " +
                        at(t.end.x, t.end.y));
        break;
      }
    }
  }
  for (const auto& v : vias) {
    if (v.net == net) continue;
    const double radius = v.diameter.value_or(0) * 0.5;
    for (const auto& s : segments) {
      if (radius + h >= point_to_segment({v.position.x, v.position.y}, {s.x1, s.y1}, {s.x2, s.y2})) {
        found.push_back("a via (" + net_text(v.net) + ") at " + at(v.position.x, v.position.y));
        break;
      }
    }
  }
  return found;
}

ipc::Bounds route_reach(const std::vector<RouteSegment>& segments, double width) {
  // A hair wider than the copper, so rounding never leaves out an item the
  // contact check would find touching.
  const double h = width * 0.5 + 1e-6;
  ipc::Bounds b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& s : segments) {
    b.min_x = std::min({b.min_x, s.x1 - h, s.x2 - h});
    b.min_y = std::min({b.min_y, s.y1 - h, s.y2 - h});
    b.max_x = std::max({b.max_x, s.x1 + h, s.x2 + h});
    b.max_y = std::max({b.max_y, s.y1 + h, s.y2 + h});
  }
  return b;
}

std::vector<RouteSegment> route_points_to_segments(const std::vector<ipc::Point>& points) {
  std::vector<RouteSegment> out;
  for (std::size_t i = 1; i < points.size(); ++i)
    out.push_back({points[i - 1].x, points[i - 1].y, points[i].x, points[i].y});
  return out;
}

std::vector<std::string> route_plan_contacts(const std::vector<PlannedRoute>& routes,
                                             const std::vector<PlannedVia>& vias,
                                             const std::vector<ipc::BoardPad>& pads,
                                             const std::vector<ipc::LiveTrack>& tracks,
                                             const std::vector<ipc::LiveVia>& board_vias) {
  std::vector<ipc::LiveTrack> track_obstacles = tracks;
  for (const auto& route : routes) {
    for (const auto& s : route_points_to_segments(route.points))
      track_obstacles.push_back({"", route.net, route.layer, route.width, {s.x1, s.y1}, {s.x2, s.y2}});
  }
  std::vector<ipc::LiveVia> via_obstacles = board_vias;
  for (const auto& v : vias) via_obstacles.push_back({"", v.net, {v.x, v.y}, v.pad_size});
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const PlannedRoute& route = routes[i];
    for (auto& d : find_copper_contacts(route_points_to_segments(route.points), route.width, route.layer, route.net,
                                        pads, track_obstacles, via_obstacles))
      lines.push_back("routes[" + std::to_string(i) + "] touches " + d);
  }
  return lines;
}

CallToolResult copper_refusal_result(const std::string& operation, const std::vector<std::string>& reasons,
                                     std::string_view guidance) {
  return tool_error_result(ToolError::plan_blocked(operation, reasons),
                           operation + " refused: " + text::joined(reasons, "; ") + ". No track was added. " +
                               std::string(guidance));
}

}  // namespace tolvane::core::pcb_routing
