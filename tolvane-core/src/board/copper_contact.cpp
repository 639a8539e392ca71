// The copper-contact rule (copper_contact.hpp) and the saved board's copper
// it is held against.
#include "tolvane_core/board/copper_contact.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::board {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

struct Vec {
  double x = 0, y = 0;
};

// The sign tells which side of the line from o to a the point b lies on, and 0 means on the line.
// With o (0, 0), a (1, 0) and b (0, 1) it is 1.
double cross(Vec o, Vec a, Vec b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Projects p onto the line and clamps to the segment, so past an end the distance is to that end.
// For p (5, 4) and a segment from (0, 0) to (2, 0), t is 10 / 4 = 2.5, clamped to 1, and the
// distance is hypot(3, 4) = 5.
double point_to_segment(Vec p, Vec a, Vec b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length_squared = dx * dx + dy * dy;
  // A segment of no length would divide by zero below. find_via_contacts relies on this case, as
  // it passes a via as such a segment.
  if (length_squared == 0) return std::hypot(p.x - a.x, p.y - a.y);
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length_squared, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Strict on both sides: a 0, meaning a point on the line, does not count as opposite.
bool opposite_sides(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

std::string net_text(const std::string& net) { return net.empty() ? std::string("no net") : net; }

std::string at(double x, double y) { return "(" + finding_number(x) + ", " + finding_number(y) + ")"; }

// The pad's copper on the layer as a rectangle: centre, half size, angle.
struct PadRectangle {
  Vec centre;
  // Half sizes are in the pad's own unturned frame. At their defaults the rectangle shrinks to its
  // centre, which is how a pad with no known size is treated.
  double hx = 0, hy = 0, cos_t = 1, sin_t = 0;

  // Undoes the turn applied in pad_rectangle. At 90 degrees, a board point one unit above the
  // centre, offset (0, -1), comes out as (1, 0) in the pad's frame.
  Vec local(Vec p) const {
    const double dx = p.x - centre.x;
    const double dy = p.y - centre.y;
    return {dx * cos_t - dy * sin_t, dx * sin_t + dy * cos_t};
  }
  // Expects a point already passed through local(). The border counts as inside.
  bool contains(Vec local_point) const { return std::abs(local_point.x) <= hx && std::abs(local_point.y) <= hy; }
};

// Takes the size from the layer's own entry, then from the pad as a whole. The pad's shape is not
// consulted, so a round pad is measured as its enclosing rectangle, corners included.
PadRectangle pad_rectangle(const ipc::IpcPad& pad, const std::string& layer) {
  const ipc::IpcPadStackLayer* entry = nullptr;
  for (const auto& e : pad.copper_layers) {
    if (e.layer == layer) {
      entry = &e;
      break;
    }
  }
  // A layer without its own entry borrows the first one. saved_board_copper depends on this: it
  // records a drill offset under a single layer, and the offset has to hold on the others too.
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
  // The offset turns with the pad before being added, with y growing downwards. At 90 degrees an
  // offset of (1, 0) puts the centre one unit above the pad's position.
  r.centre = {pad.x + offset.x * r.cos_t + offset.y * r.sin_t, pad.y - offset.x * r.sin_t + offset.y * r.cos_t};
  return r;
}

// Works in the pad's frame, where the edges are parallel to the axes; turning and shifting keep
// distances, so half_width needs no change. The test for an end inside is needed because a short
// track in the middle of a 2 x 2 pad lies 1 from each edge, more than a half width of 0.1.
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
  // Copper that just meets counts as touching.
  return d <= half_width;
}

}  // namespace

// Two segments that properly cross are at distance 0. Otherwise the shortest distance starts at
// one of the four ends, so those are enough. Segments that merely touch or overlap along one line
// fail the crossing test but still give 0, because an end of one lies on the other.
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
  // Without a precision, to_chars writes the shortest digits that read back the same, so 12.50001
  // is rounded to 12.5 and printed as "12.5". A very large value may not fit the buffer and then
  // takes the to_string path.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(rounded);
  return std::string(buf, end);
}

// Checks a route of one width on one layer against copper of other nets. An obstacle is listed
// once however many segments meet it, since each inner loop stops at the first contact. The order
// is pads, tracks, then vias.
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
      // Centre lines may come no closer than the two half widths together: a 0.25 track and a 0.2
      // route touch at 0.225 or less.
      if (segment_distance(s, track) <= t.width * 0.5 + h) {
        found.push_back("a track (" + net_text(t.net) + ") from " + at(t.start.x, t.start.y) + " to " +
                        at(t.end.x, t.end.y));
        break;
      }
    }
  }
  for (const auto& v : vias) {
    if (v.net == net) continue;
    // A via without a diameter is measured as a point. No layer is compared, so a via is an
    // obstacle on whichever layer the route runs.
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
  // Starts inverted so that the first segment sets each side. With no segments it stays that way,
  // with minimums above maximums.
  ipc::Bounds b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& s : segments) {
    b.min_x = std::min({b.min_x, s.x1 - h, s.x2 - h});
    b.min_y = std::min({b.min_y, s.y1 - h, s.y2 - h});
    b.max_x = std::max({b.max_x, s.x1 + h, s.x2 + h});
    b.max_y = std::max({b.max_y, s.y1 + h, s.y2 + h});
  }
  return b;
}

// Joins neighbouring points, so n points give n - 1 segments and fewer than two give none.
std::vector<RouteSegment> route_points_to_segments(const std::vector<ipc::Point>& points) {
  std::vector<RouteSegment> out;
  for (std::size_t i = 1; i < points.size(); ++i)
    out.push_back({points[i - 1].x, points[i - 1].y, points[i].x, points[i].y});
  return out;
}


// The counterpart of find_copper_contacts for a new via. It takes no layer: tracks on each layer
// are considered, and the message names the track's layer.
std::vector<std::string> find_via_contacts(double x, double y, double diameter, const std::string& net,
                                           const CopperObstacles& copper) {
  const double radius = diameter * 0.5;
  // A segment of no length, with the via's radius as half width, lets segment_touches_pad do the
  // work for a round shape.
  const RouteSegment point{x, y, x, y};
  std::vector<std::string> found;
  for (const auto& [reference, pad] : copper.pads) {
    if (pad.net == net) continue;
    const auto layer = std::find_if(pad.layers.begin(), pad.layers.end(),
                                    [](const std::string& l) { return l.ends_with(".Cu"); });
    // A pad with no copper layer, such as one only on paste or mask, cannot make contact.
    if (layer == pad.layers.end()) continue;
    if (segment_touches_pad(point, pad_rectangle(pad, *layer), radius))
      found.push_back("pad " + reference + "." + pad.number + " (" + net_text(pad.net) + ") at " + at(pad.x, pad.y));
  }
  for (const auto& t : copper.tracks) {
    if (t.net == net) continue;
    if (point_to_segment({x, y}, {t.start.x, t.start.y}, {t.end.x, t.end.y}) <= t.width * 0.5 + radius)
      found.push_back("a track (" + net_text(t.net) + ") on " + t.layer + " from " + at(t.start.x, t.start.y) +
                      " to " + at(t.end.x, t.end.y));
  }
  for (const auto& v : copper.vias) {
    if (v.net == net) continue;
    if (std::hypot(v.position.x - x, v.position.y - y) <= v.diameter.value_or(0) * 0.5 + radius)
      found.push_back("a via (" + net_text(v.net) + ") at " + at(v.position.x, v.position.y));
  }
  return found;
}

// True when no planned item has a contact, which includes a plan with no items.
bool PlanContacts::empty() const {
  auto none = [](const std::vector<std::vector<std::string>>& lists) {
    return std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
  };
  return none(routes) && none(vias);
}

// The results run parallel to the inputs: out.routes[i] belongs to routes[i] and out.vias[i] to
// vias[i]. When two planned items of different nets meet, the contact shows up under both.
PlanContacts plan_contacts(const std::vector<PlannedRoute>& routes, const std::vector<PlannedVia>& vias,
                           const CopperObstacles& board) {
  // The plan's own copper is an obstacle for the rest of it; an item never
  // meets itself, being of its own net.
  CopperObstacles all = board;
  for (const auto& route : routes)
    for (const auto& s : route_points_to_segments(route.points))
      all.tracks.push_back({"", route.net, route.layer, route.width, {s.x1, s.y1}, {s.x2, s.y2}});
  for (const auto& v : vias) all.vias.push_back({"", v.net, {v.x, v.y}, v.pad_size, v.drill});
  PlanContacts out;
  // Must follow the loops that fill all; checked any earlier, a route would miss planned copper
  // that comes after it.
  for (const auto& route : routes)
    out.routes.push_back(find_copper_contacts(route_points_to_segments(route.points), route.width, route.layer,
                                              route.net, all.pads, all.tracks, all.vias));
  for (const auto& v : vias) out.vias.push_back(find_via_contacts(v.x, v.y, v.pad_size, v.net, all));
  return out;
}

namespace {

// Index 0 is the list's head word, so values start at 1. Infinite and NaN values are refused here,
// before they can reach the distance arithmetic.
std::optional<double> number_at(sexp::SexpNode list, std::size_t i) {
  auto v = sexp::sexp_item_f64(list, i);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The copper layers a pad's (layers ...) names, by KiCad's names.
std::vector<std::string> pad_copper_layers(sexp::SexpNode pad, const sexp::BoardLayerTable& table) {
  std::vector<std::string> all;
  for (const auto& row : table.layers)
    if (row.copper) all.push_back(row.kicad_name);
  std::vector<std::string> out;
  // Keeps the first occurrence and its order. The order matters, because saved_board_copper files
  // the drill offset under the first layer of this list.
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  auto layers = sexp::sexp_find_child(pad, "layers");
  if (!layers) return out;
  for (std::size_t i = 1; i < layers->size(); ++i) {
    const std::string name(layers->element(i)->text());
    if (name == "*.Cu") {
      // The wildcard covers the copper layers this board's table has, so a four-layer board gives
      // four names.
      for (const auto& l : all) add(l);
    } else if (name == "F&B.Cu") {
      // The two outer layers are added by name, without looking them up in the table.
      add("F.Cu");
      add("B.Cu");
    } else if (const sexp::BoardLayer* row = table.find(name); row && row->copper) {
      // Other names are looked up and stored under their KiCad name, so they compare equal to the
      // layers above. Non-copper and unknown layers are dropped.
      add(row->kicad_name);
    }
  }
  return out;
}

}  // namespace

// Gathers a board file's copper in the form the contact checks take, with pads converted from
// footprint to board coordinates. An item missing something it needs to be placed or measured is
// skipped rather than failing the whole read.
CopperObstacles saved_board_copper(sexp::SexpNode root) {
  CopperObstacles out;
  const sexp::NetNameTable nets = sexp::board_nets(root);
  const sexp::BoardLayerTable table = sexp::read_board_layer_table(root);
  for (sexp::SexpNode fp : sexp::footprint_nodes(root)) {
    const auto placed = sexp::item_at(fp);
    if (!placed) continue;
    const std::string reference = sexp::footprint_reference(fp).value_or("");
    const double theta = placed->angle * std::numbers::pi / 180.0;
    const double c = std::cos(theta), s = std::sin(theta);
    for (sexp::SexpNode pad : sexp::sexp_children_named(fp, "pad")) {
      auto at_list = sexp::sexp_find_child(pad, "at");
      auto size = sexp::sexp_find_child(pad, "size");
      if (!at_list || !size) continue;
      const auto lx = number_at(*at_list, 1), ly = number_at(*at_list, 2);
      const auto w = number_at(*size, 1), h = number_at(*size, 2);
      if (!lx || !ly || !w || !h) continue;
      ipc::IpcPad record;
      if (auto number = pad.element(1); number && !number->is_list()) record.number = std::string(number->text());
      // The pad's position is relative to its footprint and turns with it. For a footprint at
      // (100, 50) turned by 90 degrees, a pad at (1, 0) lands at (100, 49).
      record.x = placed->x + *lx * c + *ly * s;
      record.y = placed->y - *lx * s + *ly * c;
      // A board keeps a pad's angle as placed, its footprint's turn included.
      record.rotation_deg = number_at(*at_list, 3).value_or(0);
      record.size = ipc::Point{*w, *h};
      record.layers = pad_copper_layers(pad, table);
      // Leaves out pads with no copper, such as paste-only ones.
      if (record.layers.empty()) continue;
      record.net = sexp::item_net_name(pad, nets).value_or("");
      // The copper stands off the hole by the drill's offset, turned with the pad.
      if (auto drill = sexp::sexp_find_child(pad, "drill"))
        if (auto offset = sexp::sexp_find_child(*drill, "offset")) {
          const auto ox = number_at(*offset, 1), oy = number_at(*offset, 2);
          // One entry is enough for all the pad's layers, as pad_rectangle falls back to the
          // first. It carries the pad's size as well, since that function reads the entry's size
          // before the pad's.
          if (ox && oy)
            record.copper_layers.push_back(
                {record.layers.front(), std::nullopt, record.size, ipc::Point{*ox, *oy}, std::nullopt, std::nullopt});
        }
      out.pads.push_back({reference, std::move(record)});
    }
  }
  for (const sexp::TrackSegment& t : sexp::read_board_segments(root).segments)
    out.tracks.push_back({t.uuid.value_or(""), t.net.value_or(""), t.layer, t.width, {t.x1, t.y1}, {t.x2, t.y2}});
  for (sexp::SexpNode arc : sexp::sexp_children_named(root, "arc")) {
    const auto start = sexp::child_point(arc, "start"), mid = sexp::child_point(arc, "mid"),
               end = sexp::child_point(arc, "end");
    const auto width = sexp::sexp_child_f64(arc, "width");
    const auto layer = sexp::sexp_child_value(arc, "layer");
    if (!start || !mid || !end || !width || !layer) continue;
    const std::string net = sexp::item_net_name(arc, nets).value_or("");
    // Its two chords: the arc bulges past them by its sagitta, which is
    // small beside a track's width for the arcs a router lays.
    out.tracks.push_back({"", net, std::string(*layer), *width, {start->x, start->y}, {mid->x, mid->y}});
    // Both chords use the arc's mid point, so they join there without a gap.
    out.tracks.push_back({"", net, std::string(*layer), *width, {mid->x, mid->y}, {end->x, end->y}});
  }
  for (sexp::SexpNode via : sexp::sexp_children_named(root, "via")) {
    const auto position = sexp::child_point(via, "at");
    if (!position) continue;
    ipc::LiveVia record;
    record.id = sexp::item_uuid(via).value_or("");
    record.net = sexp::item_net_name(via, nets).value_or("");
    record.position = {position->x, position->y};
    // May be absent; the contact checks then take the diameter as 0.
    record.diameter = sexp::sexp_child_f64(via, "size");
    record.drill = sexp::sexp_child_f64(via, "drill");
    out.vias.push_back(std::move(record));
  }
  return out;
}

}  // namespace tolvane::core::board
