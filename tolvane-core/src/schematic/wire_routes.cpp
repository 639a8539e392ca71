// The pins of a placed component by number, the straight pieces of a route
// and the check of a planned wire against everything of another net it would
// touch. A planned wire may join only the nets it was asked to join: whatever
// else it touches is a reason to refuse, given as text the client reads.
#include "tolvane_core/schematic/wire_routes.hpp"
#include "tolvane_core/schematic/named_part.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

// Shared by the touch tests and by route_hv, in the unit of the sheet's coordinates.
constexpr double kTolerance = 0.01;

// Each axis is tested by itself, so the reach is a square: points 0.008 apart in both x and y
// coincide, although they are about 0.0113 apart in a straight line.
bool coincide(double ax, double ay, double bx, double by) {
  return std::fabs(ax - bx) <= kTolerance && std::fabs(ay - by) <= kTolerance;
}

// Handles vertical and horizontal pieces, ends included and stretched by the tolerance. For a
// piece from (10, 0) to (10, 5), the point (10.005, 5.005) is on it. A slanted piece gives false
// for every point, even its own ends.
bool on_segment(double px, double py, double x1, double y1, double x2, double y2) {
  if (std::fabs(x1 - x2) < kTolerance)
    return std::fabs(px - x1) <= kTolerance && std::min(y1, y2) - kTolerance <= py &&
           py <= std::max(y1, y2) + kTolerance;
  if (std::fabs(y1 - y2) < kTolerance)
    return std::fabs(py - y1) <= kTolerance && std::min(x1, x2) - kTolerance <= px &&
           px <= std::max(x1, x2) + kTolerance;
  return false;
}

// True strictly between the ends, where a wire is passed over without its end being met. As
// on_segment knows no slanted pieces, a slanted wire never counts here.
bool inside_wire(double px, double py, const sexp::SegmentItem& w) {
  return on_segment(px, py, w.x1, w.y1, w.x2, w.y2) && !coincide(px, py, w.x1, w.y1) &&
         !coincide(px, py, w.x2, w.y2);
}

struct SheetPinPoint {
  std::string name;
  double x = 0;
  double y = 0;
};

// A pin without a plain name or without two readable coordinates is skipped, so one malformed
// entry does not stop the check of the others.
std::vector<SheetPinPoint> sheet_pin_points(sexp::SexpNode root) {
  std::vector<SheetPinPoint> out;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(root, "sheet")) {
    for (sexp::SexpNode pin : sexp::sexp_children_named(sheet, "pin")) {
      auto name = pin.element(1);
      if (!name || name->is_list()) continue;
      auto at = sexp::sexp_find_child(pin, "at");
      if (!at) continue;
      auto x = sexp::sexp_item_f64(*at, 1), y = sexp::sexp_item_f64(*at, 2);
      if (!x || !y) continue;
      out.push_back(SheetPinPoint{std::string(name->text()), *x, *y});
    }
  }
  return out;
}

struct PinPoint {
  std::string label;
  double x = 0;
  double y = 0;
};

}  // namespace

// Resolves the reference to its placed units first; when that fails, the error is turned into text
// and no pin is searched.
Result<UnitPin> component_units(const SheetProject& project, sexp::SexpNode root,
                                const std::vector<sexp::SexpNode>& lib_symbols,
                                std::string_view reference, std::string_view pin_number,
                                std::span<const UseReading> table) {
  auto named = named_part_units(project, root, reference, table);
  if (!named) return fail(several_parts_text(named.error()));
  return component_units(*named, lib_symbols, reference, pin_number);
}

// Searches the units in the order given and returns the first pin with this number, together with
// the placement of the unit that carries it. The placement has to come from that same unit, since
// each unit of a part is placed on its own.
Result<UnitPin> component_units(std::span<const NamedUnit> named,
                                const std::vector<sexp::SexpNode>& lib_symbols,
                                std::string_view reference, std::string_view pin_number) {
  // These two tell the failures apart: first stays null when no unit was given at all, and units
  // stays empty when units exist but none has its library symbol.
  const sexp::PlacedSymbolItem* first = nullptr;
  std::vector<std::uint32_t> units;
  for (const NamedUnit& u : named) {
    const sexp::PlacedSymbolItem& s = u.item;
    if (!first) first = &s;
    auto lib = sexp::sexp_find_lib_symbol(lib_symbols, s);
    // A unit whose library symbol is absent is passed over, so another unit of the part can still
    // supply the pin.
    if (!lib) continue;
    units.push_back(s.unit);
    for (const sexp::LibPinItem& pin : sexp::read_symbol_pins(*lib, s.unit, s.body_style))
      if (pin.number == pin_number) return UnitPin{pin, sexp::placement_of(s)};
  }
  const std::string ref(reference);
  if (!first) return fail("Component '" + ref + "' not found");
  if (units.empty()) return fail("Library symbol '" + first->lib_id + "' not found");
  std::string numbers;
  // Lists the units that were searched: for units 1 and 2 the message ends in "(units 1, 2)".
  for (std::uint32_t u : units) numbers += (numbers.empty() ? "" : ", ") + std::to_string(u);
  return fail("Pin '" + std::string(pin_number) + "' not found on '" + ref + "' (" +
              (units.size() == 1 ? "unit " : "units ") + numbers + ")");
}

Result<sexp::Point> locate_pin(const SheetProject& project, sexp::SexpNode root,
                               const std::vector<sexp::SexpNode>& lib_symbols,
                               std::string_view reference, std::string_view pin_number,
                               std::span<const UseReading> table) {
  auto named = named_part_units(project, root, reference, table);
  if (!named) return fail(several_parts_text(named.error()));
  return locate_pin(*named, lib_symbols, reference, pin_number);
}

// Turns the pin's place in the symbol into a place on the sheet through the unit's placement, then
// rounds to four decimals. route_collisions rounds pin positions the same way, so the two agree.
Result<sexp::Point> locate_pin(std::span<const NamedUnit> named,
                               const std::vector<sexp::SexpNode>& lib_symbols,
                               std::string_view reference, std::string_view pin_number) {
  TOLVANE_ASSIGN_OR_RETURN(auto unit, component_units(named, lib_symbols, reference, pin_number));
  sexp::Point p = sexp::pin_position(unit.pin, unit.placement);
  return sexp::Point{round4(p.x), round4(p.y)};
}

// Goes along x first and then along y, with the corner at (x2, y1): from (0, 0) to (10, 5) it
// gives (0, 0)-(10, 0) and (10, 0)-(10, 5). Ends level within the tolerance on either axis give a
// single piece with its coordinates unchanged.
std::vector<RouteSegment> route_hv(double x1, double y1, double x2, double y2) {
  if (std::fabs(x1 - x2) < kTolerance || std::fabs(y1 - y2) < kTolerance) return {RouteSegment{x1, y1, x2, y2}};
  return {RouteSegment{x1, y1, x2, y1}, RouteSegment{x2, y1, x2, y2}};
}

// Works in two steps: it collects the connected groups the route may join, then reports each
// touched item whose group is not among them. An empty result means no collision was found. Two
// wires that merely cross mid-span are not reported; a contact needs an end, a corner or another
// connection point.
std::vector<std::string> route_collisions(sexp::SexpNode root, const std::vector<RouteSegment>& segments,
                                          const std::vector<sexp::Point>& own_endpoints,
                                          std::optional<std::string_view> net_name) {
  const auto wires = sexp::read_wires(root);
  const auto labels = sexp::collect_net_labels(root);
  const auto junctions = sexp::read_junctions(root);
  const auto sheet_pins = sheet_pin_points(root);
  std::vector<PinPoint> pins;
  for (const PlacedSymbolPins& s : find_lib_symbol(root))
    for (const sexp::LibPinItem& pin : s.pins) {
      sexp::Point p = sexp::pin_position(pin, s.placement);
      pins.push_back(PinPoint{s.symbol.reference + "." + pin.number, round4(p.x), round4(p.y)});
    }
  SchematicConnectivity conn = build_sch_connectivity(root, wires, labels);
  // Two points are connected when their roots are equal, so nets are compared by root and need no
  // name.
  auto root_of = [&](double x, double y) { return connectivity_find_root(conn, schematic_point_key(x, y)); };

  std::vector<PointKey> own;
  auto is_own = [&](PointKey k) { return std::find(own.begin(), own.end(), k) != own.end(); };
  auto add_own = [&](PointKey k) {
    if (!is_own(k)) own.push_back(k);
  };
  for (const sexp::Point& e : own_endpoints) {
    add_own(root_of(e.x, e.y));
    // An endpoint resting on no item may still tap a wire mid-span, and its own key then does not
    // lead to that wire's group. The wire is adopted as own below.
    bool at_item = false;
    for (const auto& w : wires) at_item = at_item || coincide(e.x, e.y, w.x1, w.y1) || coincide(e.x, e.y, w.x2, w.y2);
    for (const auto& l : labels) at_item = at_item || coincide(e.x, e.y, l.x, l.y);
    for (const auto& j : junctions) at_item = at_item || coincide(e.x, e.y, j.x, j.y);
    for (const auto& s : sheet_pins) at_item = at_item || coincide(e.x, e.y, s.x, s.y);
    for (const auto& p : pins) at_item = at_item || coincide(e.x, e.y, p.x, p.y);
    if (at_item) continue;
    std::vector<PointKey> inside;
    for (const auto& w : wires)
      if (inside_wire(e.x, e.y, w)) {
        PointKey k = root_of(w.x1, w.y1);
        if (std::find(inside.begin(), inside.end(), k) == inside.end()) inside.push_back(k);
      }
    // Adopted only when one group passes here. Where wires of two groups cross at the endpoint the
    // choice is open, so neither is added and the vertex check below can report them.
    if (inside.size() == 1) add_own(inside[0]);
  }
  // With a net name given, groups carrying a label of that text are allowed too, even if no
  // endpoint lies on them.
  if (net_name)
    for (const auto& l : labels)
      if (l.text == *net_name) add_own(root_of(l.x, l.y));

  auto suffix_of_root = [&](PointKey k) -> std::string {
    auto name = net_name_of_root(conn, k);
    return name ? " (net " + *name + ")" : "";
  };
  // No value means the point is on an own net. An empty string means it is foreign but has no net
  // name, so callers must test the optional and not the text.
  auto foreign_suffix = [&](double x, double y) -> std::optional<std::string> {
    PointKey k = root_of(x, y);
    if (is_own(k)) return std::nullopt;
    return suffix_of_root(k);
  };
  // Contacts at the requested endpoints were asked for, so the loops over pins, wire ends, labels,
  // junctions and sheet pins leave them out.
  auto at_own = [&](double x, double y) {
    for (const auto& e : own_endpoints)
      if (coincide(x, y, e.x, e.y)) return true;
    return false;
  };
  auto on_route = [&](double x, double y) {
    for (const auto& s : segments)
      if (on_segment(x, y, s.x1, s.y1, s.x2, s.y2)) return true;
    return false;
  };

  std::vector<std::string> reasons;
  for (const auto& p : pins) {
    if (at_own(p.x, p.y) || !on_route(p.x, p.y)) continue;
    if (auto suffix = foreign_suffix(p.x, p.y))
      reasons.push_back("pin " + p.label + " at " + sexp::point_text(p.x, p.y) + *suffix);
  }
  for (const auto& w : wires) {
    for (auto [x, y] : {std::pair{w.x1, w.y1}, std::pair{w.x2, w.y2}}) {
      if (at_own(x, y) || !on_route(x, y)) continue;
      PointKey k = root_of(x, y);
      if (!is_own(k)) reasons.push_back("a wire end at " + sexp::point_text(x, y) + suffix_of_root(k));
    }
  }
  for (const auto& l : labels) {
    if (l.kind == sexp::LabelKind::power || at_own(l.x, l.y) || !on_route(l.x, l.y)) continue;
    if (auto suffix = foreign_suffix(l.x, l.y))
      reasons.push_back("label " + l.text + " at " + sexp::point_text(l.x, l.y) + *suffix);
  }
  for (const auto& j : junctions) {
    if (at_own(j.x, j.y) || !on_route(j.x, j.y)) continue;
    if (auto suffix = foreign_suffix(j.x, j.y))
      reasons.push_back("a junction at " + sexp::point_text(j.x, j.y) + *suffix);
  }
  // The start of the first piece and the end of each piece: a route with one corner gives start,
  // corner and end. This relies on each piece starting where the previous one ended.
  std::vector<sexp::Point> vertices;
  if (!segments.empty()) vertices.push_back({segments.front().x1, segments.front().y1});
  for (const auto& s : segments) vertices.push_back({s.x2, s.y2});
  // The endpoints are deliberately not exempt here: one that lands inside a foreign wire would
  // join it.
  for (const auto& v : vertices)
    for (const auto& w : wires) {
      if (!inside_wire(v.x, v.y, w)) continue;
      PointKey k = root_of(w.x1, w.y1);
      if (!is_own(k)) reasons.push_back("a wire passing through " + sexp::point_text(v.x, v.y) + suffix_of_root(k));
    }
  // Sheet pins are compared with the vertices, not with the whole length of the route as component
  // pins are.
  for (const auto& v : vertices) {
    if (at_own(v.x, v.y)) continue;
    for (const auto& s : sheet_pins) {
      if (!coincide(v.x, v.y, s.x, s.y)) continue;
      PointKey k = root_of(s.x, s.y);
      if (!is_own(k))
        reasons.push_back("sheet pin " + s.name + " at " + sexp::point_text(s.x, s.y) + suffix_of_root(k));
    }
  }
  return reasons;
}

// Only the first insertion is given root, because the text has changed after it and the tree no
// longer describes it. Without segments the text comes back unchanged.
std::string insert_route_text(std::string text, sexp::SexpNode root, std::span<const RouteSegment> segments) {
  bool first = true;
  for (const RouteSegment& s : segments)
    text = std::exchange(first, false) ? insert_wire_text(std::move(text), root, s.x1, s.y1, s.x2, s.y2)
                                       : insert_wire_text(std::move(text), s.x1, s.y1, s.x2, s.y2);
  return text;
}

}  // namespace tolvane::core
