/*
 * Measures the board's top-level items and gathers them, each with its kind, uuid and axis-aligned
 * box in board coordinates. board_inventory walks the root's children once and picks a measuring
 * function by head name; footprints in turn measure their pads, zones and graphics and merge the
 * boxes. Points are moved to the board frame before a box is taken, because a box turned
 * afterwards would no longer fit. An empty optional means that an item could not be measured, and
 * it passes up until the whole item is counted as skipped. Items of kinds that are not measured go
 * to named counters in the same BoardInventory, which footprint_extent_box also updates.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "board/common.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"

namespace tolvane::sexp {

using board::child_text1;
using board::finite_number_of;
using board::first_elements;
using board::list_point;
using board::text_of;

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// A box of no size, used as the seed that further points are merged into. Starting from a zeroed
// box instead would pull every extent to the origin.
ItemBox point_box(Point p) { return {p.x, p.y, p.x, p.y}; }

void add_point(ItemBox& b, Point p) { b = merge_boxes(b, point_box(p)); }

ItemBox grow(ItemBox b, double d) { return {b.min_x - d, b.min_y - d, b.max_x + d, b.max_y + d}; }

// An empty transform stands for the identity, so top-level items pass none and their points stay
// as they are.
Point apply(const PointTransform& t, Point p) { return t ? t(p) : p; }

std::optional<Point> point_child(SexpNode node, std::string_view name) {
  auto c = sexp_find_child(node, name);
  if (!c) return std::nullopt;
  return list_point(*c);
}

// Element 1 of the first child `name` as a finite number; nullopt when the
// child is missing, `bad` when it is there but unreadable.
struct ChildNumber {
  // Separates a missing child from an unreadable one: where a default exists, callers use it when
  // this is false, but give up when it is true and value is empty.
  bool present = false;
  std::optional<double> value;
};
ChildNumber child_number(SexpNode node, std::string_view name) {
  auto c = sexp_find_child(node, name);
  if (!c) return {};
  return {true, finite_number_of(first_elements<2>(*c)[1])};
}

// Brings an angle into one positive turn, as fmod keeps the sign of its input: -π/2 becomes 3π/2.
double norm_angle(double v) {
  double r = std::fmod(v, 2 * std::numbers::pi);
  return r < 0 ? r + 2 * std::numbers::pi : r;
}

// KiCad 5 and older wrote an arc as its centre (start), the point it
// starts from (end) and the angle it sweeps, (angle 90), turning the way
// rotations turn in the board's frame (y down).
std::optional<std::array<Point, 3>> legacy_arc_points(SexpNode item) {
  // The names mislead in this form: `start` holds the centre and `end` the first point on the arc.
  auto c = point_child(item, "start");
  auto p = point_child(item, "end");
  ChildNumber angle = child_number(item, "angle");
  if (!c || !p || !angle.value) return std::nullopt;
  auto turned = [&](double degrees) {
    const double th = degrees * kDegToRad;
    const double dx = p->x - c->x, dy = p->y - c->y;
    return Point{c->x + dx * std::cos(th) - dy * std::sin(th), c->y + dx * std::sin(th) + dy * std::cos(th)};
  };
  // Start, middle and end, the same order as the newer form, so arc_bounds serves both. With
  // centre (0,0), point (1,0) and angle 90 this gives (1,0), about (0.71,0.71) and (0,1). The
  // half-angle point also keeps the direction of a negative angle.
  return std::array<Point, 3>{*p, turned(*angle.value / 2), turned(*angle.value)};
}

std::optional<ItemBox> arc_from_children(SexpNode item, const PointTransform& t) {
  auto s = point_child(item, "start");
  auto m = point_child(item, "mid");
  auto e = point_child(item, "end");
  // All three points are replaced together, since the old `start` is a centre and must not be
  // mixed with a real mid point. Without a readable angle the mid point stays empty and the arc is
  // unmeasured.
  if (!m) {
    if (auto legacy = legacy_arc_points(item)) {
      s = (*legacy)[0];
      m = (*legacy)[1];
      e = (*legacy)[2];
    }
  }
  if (!s || !m || !e) return std::nullopt;
  // The transform goes on the three points rather than the finished box, because which extremes of
  // the circle the arc reaches depends on its final rotation.
  Point a = apply(t, *s), b = apply(t, *m), c = apply(t, *e);
  return arc_bounds(a.x, a.y, b.x, b.y, c.x, c.y);
}

std::optional<ItemBox> rect_from_children(SexpNode item, const PointTransform& t) {
  auto s = point_child(item, "start");
  auto e = point_child(item, "end");
  if (!s || !e) return std::nullopt;
  // All four corners are needed once the item is turned. A 2 by 2 square from (0,0), turned 45
  // degrees, has two opposite corners at (0,0) and (2.83,0), a box of no height; the other two
  // reach 1.41 to either side.
  auto corners = transform_four_points({Point{s->x, s->y}, Point{e->x, s->y}, Point{e->x, e->y}, Point{s->x, e->y}}, t);
  ItemBox b = point_box(corners[0]);
  for (int i = 1; i < 4; ++i) add_point(b, corners[i]);
  return b;
}

}  // namespace

// fmin and fmax return the other operand when one is NaN, so a single NaN coordinate does not
// spread into the merged box.
ItemBox merge_boxes(const ItemBox& a, const ItemBox& b) {
  return {std::fmin(a.min_x, b.min_x), std::fmin(a.min_y, b.min_y), std::fmax(a.max_x, b.max_x),
          std::fmax(a.max_y, b.max_y)};
}

// These strings are the keys of the map that count_items_by_kind returns, so a changed spelling
// changes what its callers look up.
const char* inventory_kind_name(InventoryKind kind) {
  switch (kind) {
    case InventoryKind::Footprints: return "footprints";
    case InventoryKind::Shapes: return "shapes";
    case InventoryKind::Tracks: return "tracks";
    case InventoryKind::Arcs: return "arcs";
    case InventoryKind::Vias: return "vias";
    case InventoryKind::Zones: return "zones";
    case InventoryKind::TextBoxes: return "text_boxes";
  }
  return "";
}

// Turns the point about the footprint's origin, then shifts it. Positive degrees turn
// counter-clockwise as seen with y down: at 90 degrees (1,0) lands one unit above the origin, at
// (p.x, p.y - 1).
Point footprint_point_transform(const FootprintPlacement& p, Point pt) {
  double th = p.angle * kDegToRad;
  double c = std::cos(th), s = std::sin(th);
  return {p.x + pt.x * c + pt.y * s, p.y - pt.x * s + pt.y * c};
}

Point pad_point_transform(const PadFrame& f, Point pt) {
  // The offset is added before the rotation, so it turns with the pad. With offset (1,0), angle 90
  // and centre (10,10), the pad's local origin lands at (10,9).
  double u = pt.x + f.offset_x, v = pt.y + f.offset_y;
  double th = f.angle * kDegToRad;
  double c = std::cos(th), s = std::sin(th);
  return {f.x + u * c + v * s, f.y - u * s + v * c};
}

std::optional<Point> xy_pair(SexpNode list) { return list_point(list); }

std::array<Point, 4> transform_four_points(const std::array<Point, 4>& points, const PointTransform& t) {
  if (!t) return points;
  return {t(points[0]), t(points[1]), t(points[2]), t(points[3])};
}

std::array<Point, 4> pad_corners_to_board(const std::array<Point, 4>& points, const PadFrame& frame) {
  return {pad_point_transform(frame, points[0]), pad_point_transform(frame, points[1]),
          pad_point_transform(frame, points[2]), pad_point_transform(frame, points[3])};
}

// Bounds of the arc from point 1 through point 2 to point 3: the two ends, plus those of the
// circle's four axis extremes that the arc passes over.
ItemBox arc_bounds(double x1, double y1, double x2, double y2, double x3, double y3) {
  double d = 2 * (x1 * (y2 - y3) + x2 * (y3 - y1) + x3 * (y1 - y2));
  double L = std::max({std::hypot(x1 - x3, y1 - y3), std::hypot(x1 - x2, y1 - y2), std::hypot(x2 - x3, y2 - y3)});
  ItemBox box = point_box({x1, y1});
  add_point(box, {x3, y3});
  // d is four times the signed area of the triangle, so near zero the points are almost in line
  // and the centre would be found by dividing by almost nothing. The limit grows with the longest
  // side L, and the three points alone then give the box.
  if (!std::isfinite(d) || std::fabs(d) < std::max(L, 1.0) * (L * 1e-9)) {
    add_point(box, {x2, y2});
    return box;
  }
  double s2 = x1 * x1 + y1 * y1, m2 = x2 * x2 + y2 * y2, e2 = x3 * x3 + y3 * y3;
  double cx = (s2 * (y2 - y3) + m2 * (y3 - y1) + e2 * (y1 - y2)) / d;
  double cy = (s2 * (x3 - x2) + m2 * (x1 - x3) + e2 * (x2 - x1)) / d;
  double r = std::hypot(x1 - cx, y1 - cy);
  double as = std::atan2(y1 - cy, x1 - cx);
  double am = std::atan2(y2 - cy, x2 - cx);
  double ae = std::atan2(y3 - cy, x3 - cx);
  // Both sweeps are measured from the start in the direction of increasing angle, which makes them
  // comparable whatever the start angle is.
  double sweep_mid = norm_angle(am - as);
  double sweep_end = norm_angle(ae - as);
  const double pi = std::numbers::pi;
  const double axes[4] = {0, pi / 2, pi, 3 * pi / 2};
  const Point extremes[4] = {{cx + r, cy}, {cx, cy + r}, {cx - r, cy}, {cx, cy - r}};
  for (int i = 0; i < 4; ++i) {
    // On the unit circle from (1,0) to (0,1), sweep_end is π/2. A mid point at 45 degrees keeps
    // the axes with t up to π/2, giving a box from 0 to 1. A mid point at 225 degrees lies beyond
    // sweep_end, so the arc runs the other way, the axes with t from π/2 on are taken, and the box
    // spans -1 to 1 both ways.
    double t = norm_angle(axes[i] - as);
    // The mid point tells which way round the arc runs.
    bool on_arc = sweep_end < sweep_mid ? t >= sweep_end : t <= sweep_end;
    if (on_arc) add_point(box, extremes[i]);
  }
  return box;
}

std::optional<ItemBox> pts_bounds(SexpNode pts, const PointTransform& t) {
  // Stays empty when the list holds nothing after its head, so a shape without points counts as
  // unmeasured.
  std::optional<ItemBox> box;
  bool first = true;
  for (SexpNode e : pts) {
    // Iteration includes the list's head, element 0, which is not a point.
    if (first) {
      first = false;
      continue;
    }
    std::optional<ItemBox> part;
    if (e.is_list() && e.has_head("xy")) {
      auto p = list_point(e);
      if (!p) return std::nullopt;
      part = point_box(apply(t, *p));
    } else if (e.is_list() && e.has_head("arc")) {
      part = arc_from_children(e, t);
      if (!part) return std::nullopt;
    } else {
      // An unknown entry fails the whole list, since leaving it out could give a box that is too
      // small.
      return std::nullopt;
    }
    box = box ? merge_boxes(*box, *part) : *part;
  }
  return box;
}

std::optional<ItemBox> graphic_item_bounds(SexpNode item, const PointTransform& t) {
  auto head = item.is_list() ? item.head() : std::nullopt;
  if (!head) return std::nullopt;
  std::string_view kind = *head;
  // Drops the prefix up to the first underscore, so gr_line and fp_line share a branch and
  // gr_text_box becomes text_box. A head without an underscore is compared whole.
  if (auto u = kind.find('_'); u != std::string_view::npos) kind = kind.substr(u + 1);
  std::optional<ItemBox> box;
  if (kind == "arc") {
    box = arc_from_children(item, t);
  } else if (kind == "line") {
    auto s = point_child(item, "start");
    auto e = point_child(item, "end");
    if (s && e) {
      box = point_box(apply(t, *s));
      add_point(*box, apply(t, *e));
    }
  } else if (kind == "rect") {
    box = rect_from_children(item, t);
  } else if (kind == "poly" || kind == "curve") {
    // For a curve these are its control points. A Bézier curve stays within their hull, so the box
    // encloses it but may be larger than needed.
    if (auto pts = sexp_find_child(item, "pts")) box = pts_bounds(*pts, t);
  } else if (kind == "circle") {
    auto c = point_child(item, "center");
    auto e = point_child(item, "end");
    if (c && e) {
      // The radius is measured after the transform, which is sound for the turns and shifts used
      // here because they keep lengths.
      Point cc = apply(t, *c), ee = apply(t, *e);
      double r = std::hypot(ee.x - cc.x, ee.y - cc.y);
      box = ItemBox{cc.x - r, cc.y - r, cc.x + r, cc.y + r};
    }
  } else if (kind == "text_box") {
    if (auto pts = sexp_find_child(item, "pts")) box = pts_bounds(*pts, t);
    else box = rect_from_children(item, t);
  }
  if (!box) return std::nullopt;
  // The stroke's width, else the item's own (width W) of older files.
  std::optional<SexpNode> width;
  if (auto stroke = sexp_find_child(item, "stroke")) width = sexp_find_child(*stroke, "width");
  if (!width) width = sexp_find_child(item, "width");
  double w = 0;
  if (width) {
    auto v = finite_number_of(first_elements<2>(*width)[1]);
    if (!v) return std::nullopt;
    w = *v;
  }
  // The stroke is centred on the outline, so half its width lies outside. A zero or negative width
  // leaves the box alone rather than shrinking it.
  if (w / 2 > 0) *box = grow(*box, w / 2);
  return box;
}

// Merges the outlines of the zone's `polygon` children. No transform is applied, so the points are
// read as board coordinates, also for a zone inside a footprint. A zone without polygons, or with
// one that can't be read, has no box.
std::optional<ItemBox> zone_bounds(SexpNode zone) {
  std::optional<ItemBox> box;
  for (SexpNode polygon : sexp_collect_children_named(zone, "polygon")) {
    auto pts = sexp_find_child(polygon, "pts");
    if (!pts) return std::nullopt;
    auto b = pts_bounds(*pts);
    if (!b) return std::nullopt;
    box = box ? merge_boxes(*box, *b) : *b;
  }
  return box;
}

std::optional<ItemBox> pad_bounds(SexpNode pad, const FootprintPlacement& placement) {
  auto at = sexp_find_child(pad, "at");
  if (!at) return std::nullopt;
  auto ae = first_elements<4>(*at);
  auto X = finite_number_of(ae[1]);
  auto Y = finite_number_of(ae[2]);
  if (!X || !Y) return std::nullopt;
  double A = 0;
  if (ae[3]) {
    auto a = finite_number_of(ae[3]);
    if (!a) return std::nullopt;
    A = *a;
  }
  // Only the pad's position goes through the footprint's placement. Its angle A enters the frame
  // unchanged, because KiCad stores a pad's angle with the footprint's rotation already included;
  // adding placement.angle would turn it twice.
  Point centre = footprint_point_transform(placement, {*X, *Y});
  auto size = sexp_find_child(pad, "size");
  if (!size) return std::nullopt;
  auto se = first_elements<3>(*size);
  auto W = finite_number_of(se[1]);
  auto H = finite_number_of(se[2]);
  if (!W || !H) return std::nullopt;
  Point offset{0, 0};
  if (auto drill = sexp_find_child(pad, "drill")) {
    if (auto off = sexp_find_child(*drill, "offset")) {
      auto o = xy_pair(*off);
      if (!o) return std::nullopt;
      offset = *o;
    }
  }
  auto shape = text_of(first_elements<4>(pad)[3]);
  if (!shape) return std::nullopt;
  PadFrame frame{offset.x, offset.y, centre.x, centre.y, A};
  auto map = [&](Point p) { return pad_point_transform(frame, p); };
  double hw = *W / 2, hh = *H / 2;
  auto corner_box = [&](const std::array<Point, 4>& local) {
    auto c = pad_corners_to_board(local, frame);
    ItemBox b = point_box(c[0]);
    for (int i = 1; i < 4; ++i) add_point(b, c[i]);
    return b;
  };
  auto rect_box = [&] { return corner_box({Point{-hw, -hh}, Point{hw, -hh}, Point{hw, hh}, Point{-hw, hh}}); };
  // Uses the width alone as the diameter; H must still be readable but does not count here.
  auto circle_box = [&] { return grow(point_box(map({0, 0})), hw); };
  if (*shape == "rect") return rect_box();
  if (*shape == "circle") return circle_box();
  if (*shape == "oval") {
    // An oval is a segment thickened by r, half its shorter side. For 3 by 1, r is 0.5 and the
    // segment runs from -1 to 1, so only its two ends need mapping before the box grows by r.
    double r = std::min(*W, *H) / 2;
    Point a, b;
    if (*H <= *W) {
      a = {-(hw - r), 0};
      b = {hw - r, 0};
    } else {
      a = {0, -(hh - r)};
      b = {0, hh - r};
    }
    ItemBox box = point_box(map(a));
    add_point(box, map(b));
    return grow(box, r);
  }
  if (*shape == "roundrect") {
    double ratio = 0.25;
    ChildNumber rr = child_number(pad, "roundrect_rratio");
    if (rr.present) {
      if (!rr.value) return std::nullopt;
      ratio = *rr.value;
    }
    // The corner centres are mapped and the box then grows by the radius, which stays tight at any
    // angle. For 2 by 1 with ratio 0.25 the radius is 0.25 and the centres sit at ±0.75 and ±0.25.
    double rad = std::min(*W, *H) * ratio;
    ItemBox box = corner_box({Point{-hw + rad, -hh + rad}, Point{hw - rad, -hh + rad}, Point{hw - rad, hh - rad},
                              Point{-hw + rad, hh - rad}});
    return grow(box, rad);
  }
  if (*shape == "trapezoid") {
    double hx = 0, hy = 0;
    if (auto delta = sexp_find_child(pad, "rect_delta")) {
      auto d = xy_pair(*delta);
      if (!d) return std::nullopt;
      // Half of each delta moves each corner, lengthening one side and shortening the opposite
      // one. A 2 by 2 pad with delta (1,0) gets a left side of 1 and a right side of 3.
      hx = d->x / 2;
      hy = d->y / 2;
    }
    return corner_box({Point{-hw - hy, -hh + hx}, Point{hw + hy, -hh - hx}, Point{hw - hy, hh + hx},
                       Point{-hw + hy, hh - hx}});
  }
  if (*shape == "custom") {
    bool rect_anchor = false;
    if (auto options = sexp_find_child(pad, "options")) rect_anchor = child_text1(*options, "anchor") == std::string_view("rect");
    // The anchor is part of the copper, so the box starts from it and the primitives can only
    // enlarge it. Anything but a `rect` anchor, a missing one included, is taken as a circle.
    ItemBox box = rect_anchor ? rect_box() : circle_box();
    if (auto prims = sexp_find_child(pad, "primitives"); prims && prims->size() > 1) {
      // Primitives are drawn in the pad's own frame, so they take the same offset, rotation and
      // centre as its corners.
      PointTransform t = map;
      bool first = true;
      for (SexpNode prim : *prims) {
        if (first) {
          first = false;
          continue;
        }
        auto b = graphic_item_bounds(prim, t);
        if (!b) return std::nullopt;
        box = merge_boxes(box, *b);
      }
    }
    return box;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> uuid_value(SexpNode item) { return item_uuid(item); }

bool is_footprint_graphic(std::string_view h) {
  return h == "fp_arc" || h == "fp_line" || h == "fp_rect" || h == "fp_poly" || h == "fp_curve" ||
         h == "fp_circle" || h == "fp_text_box";
}

// Drawing and comment layers carry notes, not parts of the footprint's body.
bool is_note_layer(std::string_view l) {
  return l == "Cmts.User" || l == "Dwgs.User" || l == "Eco1.User" || l == "Eco2.User";
}

// The extent of everything a footprint draws on the board (pads, zones,
// points, graphics off the note layers), which the board's extents take;
// not the placement box of board_geometry.hpp's footprint_outline.
std::optional<ItemBox> footprint_extent_box(SexpNode fp, BoardInventory& inv) {
  auto at = sexp_find_child(fp, "at");
  if (!at) return std::nullopt;
  auto ae = first_elements<4>(*at);
  auto X = finite_number_of(ae[1]);
  auto Y = finite_number_of(ae[2]);
  if (!X || !Y) return std::nullopt;
  double angle = 0;
  if (ae[3]) {
    auto a = finite_number_of(ae[3]);
    if (!a) return std::nullopt;
    angle = *a;
  }
  FootprintPlacement placement{*X, *Y, angle};
  std::vector<std::string_view> private_layers;
  if (auto pl = sexp_find_child(fp, "private_layers")) private_layers = collect_atom_texts(*pl, 1);
  // Starts as a half-unit square about the footprint's origin, so a footprint that draws nothing
  // still has a box. The origin therefore always lies within the extent.
  ItemBox box{*X - 0.25, *Y - 0.25, *X + 0.25, *Y + 0.25};
  bool has_content = false;
  PointTransform to_board = [placement](Point p) { return footprint_point_transform(placement, p); };
  for (SexpNode child : fp) {
    auto head = child.is_list() ? child.head() : std::nullopt;
    if (!head) continue;
    std::string_view h = *head;
    if (h == "pad") {
      // A padstack with per-layer shapes is counted as not fully measured, yet the pad still
      // contributes the box of its main shape.
      if (auto ps = sexp_find_child(child, "padstack"); ps && sexp_find_child(*ps, "layer")) {
        ++inv.unmeasured_item_counts["pad_layer_shapes"];
      }
      auto b = pad_bounds(child, placement);
      // One unreadable pad, zone, point or graphic leaves the whole footprint without a box, so a
      // partial extent is never reported.
      if (!b) return std::nullopt;
      box = merge_boxes(box, *b);
      has_content = true;
    } else if (h == "zone") {
      auto b = zone_bounds(child);
      if (!b) return std::nullopt;
      box = merge_boxes(box, *b);
      has_content = true;
    } else if (h == "point") {
      auto p = point_child(child, "at");
      if (!p) return std::nullopt;
      double half = 0.5;
      ChildNumber size = child_number(child, "size");
      if (size.present) {
        if (!size.value) return std::nullopt;
        half = *size.value / 2;
      }
      box = merge_boxes(box, grow(point_box(*p), half));
    } else if (is_footprint_graphic(h)) {
      auto layer = child_text1(child, "layer");
      if (layer && (is_note_layer(*layer) ||
                    std::find(private_layers.begin(), private_layers.end(), *layer) != private_layers.end())) {
        // A graphic on a note or private layer shows that the footprint has content but must not
        // widen its extent.
        has_content = true;
        continue;
      }
      auto b = graphic_item_bounds(child, to_board);
      if (!b) return std::nullopt;
      box = merge_boxes(box, *b);
      has_content = true;
    } else if (h == "fp_text" || h == "barcode" || h == "image" || h == "dimension") {
      has_content = true;
    }
  }
  // Such a footprint is still returned with its box, so it is both listed and counted here.
  if (!has_content) ++inv.unmeasured_item_counts["text_only_footprints"];
  return box;
}

std::optional<ItemBox> via_box(SexpNode via) {
  auto at = point_child(via, "at");
  ChildNumber size = child_number(via, "size");
  if (!at || !size.value) return std::nullopt;
  double d = *size.value;
  if (auto ps = sexp_find_child(via, "padstack")) {
    // Takes the widest diameter of all layers, as the box must cover each of them. A layer without
    // a size of its own adds nothing, and the via's main size is required even when a padstack is
    // present.
    for (SexpNode layer : sexp_collect_children_named(*ps, "layer")) {
      auto ls = sexp_find_child(layer, "size");
      if (!ls) continue;
      auto v = finite_number_of(first_elements<2>(*ls)[1]);
      if (!v) return std::nullopt;
      d = std::max(d, *v);
    }
  }
  return grow(point_box(*at), d / 2);
}

}  // namespace

BoardInventory board_inventory(SexpNode root) {
  BoardInventory inv;
  for (SexpNode item : root) {
    auto head = item.is_list() ? item.head() : std::nullopt;
    if (!head) continue;
    std::string_view h = *head;
    std::optional<InventoryKind> kind;
    std::optional<ItemBox> box;
    if (h == "footprint" || h == "module") {
      kind = InventoryKind::Footprints;
      box = footprint_extent_box(item, inv);
    } else if (h == "gr_arc" || h == "gr_line" || h == "gr_rect" || h == "gr_poly" || h == "gr_curve" ||
               h == "gr_circle") {
      kind = InventoryKind::Shapes;
      box = graphic_item_bounds(item);
    } else if (h == "segment") {
      kind = InventoryKind::Tracks;
      auto s = point_child(item, "start");
      auto e = point_child(item, "end");
      ChildNumber w = child_number(item, "width");
      if (s && e && w.value) {
        ItemBox b = point_box(*s);
        add_point(b, *e);
        // Half the width on every side covers the round ends too: (0,0) to (10,0) at width 0.2
        // spans -0.1 to 10.1 by -0.1 to 0.1.
        box = grow(b, *w.value / 2);
      }
    } else if (h == "arc") {
      kind = InventoryKind::Arcs;
      ChildNumber w = child_number(item, "width");
      auto b = arc_from_children(item, {});
      // A track arc grows by its full width on every side.
      if (b && w.value) box = grow(*b, *w.value);
    } else if (h == "via") {
      kind = InventoryKind::Vias;
      box = via_box(item);
    } else if (h == "zone") {
      kind = InventoryKind::Zones;
      box = zone_bounds(item);
    } else if (h == "gr_text_box") {
      kind = InventoryKind::TextBoxes;
      box = graphic_item_bounds(item);
    } else if (h == "gr_text") {
      ++inv.unmeasured_item_counts["text"];
    } else if (h == "dimension") {
      ++inv.unmeasured_item_counts["dimensions"];
    } else if (h == "barcode") {
      ++inv.unmeasured_item_counts["barcodes"];
    } else if (h == "image") {
      ++inv.unmeasured_item_counts["reference_images"];
    } else if (h == "table") {
      ++inv.unmeasured_item_counts["tables"];
    } else if (h == "target") {
      ++inv.unmeasured_item_counts["targets"];
    }
    // The kind is set as soon as the head is recognised, the box only when measuring works. No
    // kind means the item is unknown or already counted above; a kind without a box means it was
    // skipped.
    if (!kind) continue;
    if (!box) {
      ++inv.skipped_item_count;
      continue;
    }
    inv.items.push_back({uuid_value(item), *box, *kind});
  }
  return inv;
}

// Empty input gives no box rather than one at the origin.
std::optional<ItemBox> inventory_bounds(std::span<const InventoryItem> items) {
  std::optional<ItemBox> box;
  for (const auto& i : items) box = box ? merge_boxes(*box, i.box) : i.box;
  return box;
}

// Only kinds that occur get an entry, so a missing key means zero.
std::map<std::string, std::size_t> count_items_by_kind(std::span<const InventoryItem> items) {
  std::map<std::string, std::size_t> out;
  for (const auto& i : items) ++out[inventory_kind_name(i.kind)];
  return out;
}

}  // namespace tolvane::sexp
