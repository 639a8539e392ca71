/*
 * Computes the axis-aligned box of a library symbol's graphics and pins, and the box of that
 * symbol once placed on a sheet. Points go one by one into a BoundingBox passed by reference,
 * which only grows. The box of a unit takes the items directly under the library symbol plus the
 * nested definitions accepted for that unit. Placing then maps the corners of this box to the
 * sheet and boxes them again.
 */
#include "tolvane_sexp/symbol_bounds.hpp"

#include <cmath>

#include "common.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp {

using namespace schematic_detail;

void BoundingBox::include(double x, double y) {
  // "inf" and "nan" parse as numbers, so such coordinates can arrive here; one of them would spoil
  // the edges for good.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  // The first point sets all four edges, so the box does not stretch to its initial values. An
  // unset found means that nothing was drawn.
  if (!found) {
    found = true;
    min_x = max_x = x;
    min_y = max_y = y;
    return;
  }
  min_x = std::min(min_x, x);
  min_y = std::min(min_y, y);
  max_x = std::max(max_x, x);
  max_y = std::max(max_y, y);
}

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

void include_point(BoundingBox& box, const std::optional<Point>& p) {
  if (p) box.include(p->x, p->y);
}

double norm_angle(double phi) {
  double r = std::fmod(phi, kTwoPi);
  // fmod keeps the sign of its input, so negative angles need a full turn added: -kPi / 2 becomes
  // 3 * kPi / 2.
  return r < 0 ? r + kTwoPi : r;
}

void include_arc(SexpNode arc, BoundingBox& box) {
  auto s = child_point(arc, "start");
  auto m = child_point(arc, "mid");
  auto e = child_point(arc, "end");
  if (!s || !m || !e) return;
  // The given points go in before the circle is fitted, so an arc that turns out to be straight
  // still counts.
  box.include(s->x, s->y);
  box.include(m->x, m->y);
  box.include(e->x, e->y);
  double xs = s->x, ys = s->y, xm = m->x, ym = m->y, xe = e->x, ye = e->y;
  // Zero when the three points lie on one line and no circle exists. For (1,0), (0,1), (-1,0) it
  // is 4, and the centre comes out as (0,0) with radius 1.
  double d = 2 * ((ys - ym) * xe + xm * (ye - ys) + xs * (ym - ye));
  if (std::abs(d) < 1e-12) return;
  double S = xs * xs + ys * ys, M = xm * xm + ym * ym, E = xe * xe + ye * ye;
  double cx = (E * (ys - ym) + (ye - ys) * M + (ym - ye) * S) / d;
  double cy = (E * (xm - xs) + (xe - xm) * S + (xs - xe) * M) / d;
  double r = std::hypot(xs - cx, ys - cy);
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r)) return;
  double as = std::atan2(ys - cy, xs - cx);
  double am = std::atan2(ym - cy, xm - cx);
  double ae = std::atan2(ye - cy, xe - cx);
  // The arc runs counter-clockwise if mid is met before end when turning that way from start. In
  // the example above mid is at a quarter turn and end at a half turn, so it does.
  bool ccw = norm_angle(am - as) <= norm_angle(ae - as) + 1e-12;
  // A circle reaches its extreme x and y only at these four angles, so those on the arc complete
  // the box. A clockwise arc is tested as the counter-clockwise sweep from end to start.
  for (double q : {0.0, kPi / 2, kPi, 3 * kPi / 2}) {
    bool on = ccw ? norm_angle(q - as) <= norm_angle(ae - as) + 1e-12 : norm_angle(q - ae) <= norm_angle(as - ae) + 1e-12;
    if (on) box.include(cx + r * std::cos(q), cy + r * std::sin(q));
  }
}

}  // namespace

void accumulate_symbol_bounds(SexpNode symbol, BoundingBox& box) {
  for (std::string_view name : {"rectangle", "text_box"}) {
    for (SexpNode n : sexp_children_named(symbol, name)) {
      include_point(box, child_point(n, "start"));
      include_point(box, child_point(n, "end"));
    }
  }
  for (std::string_view name : {"polyline", "bezier"}) {
    for (SexpNode n : sexp_children_named(symbol, name)) {
      auto pts = sexp_find_child(n, "pts");
      if (!pts) continue;
      // For a bezier these are control points: the curve stays within their box but may not fill
      // it.
      for (SexpNode xy : sexp_children_named(*pts, "xy")) {
        auto x = sexp_item_f64(xy, 1), y = sexp_item_f64(xy, 2);
        if (x && y) box.include(*x, *y);
      }
    }
  }
  for (SexpNode n : sexp_children_named(symbol, "circle")) {
    auto c = child_point(n, "center");
    auto r = sexp_child_f64(n, "radius");
    if (!c || !r) continue;
    box.include(c->x - *r, c->y - *r);
    box.include(c->x + *r, c->y + *r);
  }
  for (SexpNode n : sexp_children_named(symbol, "arc")) include_arc(n, box);
  for (SexpNode n : sexp_children_named(symbol, "pin")) {
    auto pin = read_lib_pin(n);
    if (!pin) continue;
    box.include(pin->x, pin->y);
    double phi = pin->angle * 0.017453292519943295;
    // The far end of the pin, found from its position by angle and length.
    box.include(pin->x + std::cos(phi) * pin->length, pin->y + std::sin(phi) * pin->length);
  }
}

void accumulate_nested_bounds(SexpNode symbol, BoundingBox& box) {
  accumulate_symbol_bounds(symbol, box);
  for (SexpNode n : sexp_children_named(symbol, "symbol")) accumulate_nested_bounds(n, box);
}

BoundingBox lib_symbol_unit_bounds(SexpNode lib_symbol, std::uint32_t unit) {
  BoundingBox box;
  accumulate_symbol_bounds(lib_symbol, box);
  for (SexpNode def : sexp_children_named(lib_symbol, "symbol")) {
    if (unit_definition_included(def, unit)) accumulate_nested_bounds(def, box);
  }
  return box;
}

BoundingBox placed_symbol_bounds(SexpNode lib_symbol, const PlacedSymbolItem& symbol) {
  return placed_box_bounds(lib_symbol_unit_bounds(lib_symbol, symbol.unit), symbol);
}

BoundingBox placed_box_bounds(const BoundingBox& lib, const PlacedSymbolItem& symbol) {
  BoundingBox out;
  // Without this, an empty box would be placed as if its unset edges were real corners.
  if (!lib.found) return out;
  SymbolPlacement pl = placement_of(symbol);
  // Rotation and the flipped y axis change which corner is the smallest, so all four are mapped.
  // At 90 degrees without mirroring, a box from (0,0) to (2,1) becomes one from (-1,-2) to (0,0),
  // relative to the symbol's position.
  for (auto [x, y] : {std::pair{lib.min_x, lib.min_y}, std::pair{lib.min_x, lib.max_y}, std::pair{lib.max_x, lib.min_y},
                      std::pair{lib.max_x, lib.max_y}}) {
    Point p = library_point_to_sheet(x, y, pl);
    out.include(p.x, p.y);
  }
  return out;
}

}  // namespace tolvane::sexp
