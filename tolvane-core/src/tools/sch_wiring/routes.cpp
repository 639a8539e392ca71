// Pin look-up, the route collision check and the pin-to-pin wiring tools.
// A planned wire may join only the nets it was asked to join: anything of
// another net that it would touch is a reason to refuse, and nothing is
// written.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

bool coincide(double ax, double ay, double bx, double by) {
  return std::fabs(ax - bx) <= kTolerance && std::fabs(ay - by) <= kTolerance;
}

bool on_segment(double px, double py, double x1, double y1, double x2, double y2) {
  if (std::fabs(x1 - x2) < kTolerance)
    return std::fabs(px - x1) <= kTolerance && std::min(y1, y2) - kTolerance <= py &&
           py <= std::max(y1, y2) + kTolerance;
  if (std::fabs(y1 - y2) < kTolerance)
    return std::fabs(py - y1) <= kTolerance && std::min(x1, x2) - kTolerance <= px &&
           px <= std::max(x1, x2) + kTolerance;
  return false;
}

bool inside_wire(double px, double py, const sexp::SegmentItem& w) {
  return on_segment(px, py, w.x1, w.y1, w.x2, w.y2) && !coincide(px, py, w.x1, w.y1) &&
         !coincide(px, py, w.x2, w.y2);
}

std::string point_text(double x, double y) {
  return "(" + sexp::format_coord(x) + ", " + sexp::format_coord(y) + ")";
}

struct SheetPinPoint {
  std::string name;
  double x = 0;
  double y = 0;
};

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

std::expected<UnitPin, std::string> component_units(const std::vector<sexp::PlacedSymbolItem>& placed,
                                                    const std::vector<sexp::SexpNode>& lib_symbols,
                                                    std::string_view reference, std::string_view pin_number) {
  const sexp::PlacedSymbolItem* first = nullptr;
  std::vector<std::uint32_t> units;
  for (const sexp::PlacedSymbolItem& s : placed) {
    if (s.reference != reference) continue;
    if (!first) first = &s;
    auto lib = sexp::sexp_find_lib_symbol(lib_symbols, s);
    if (!lib) continue;
    units.push_back(s.unit);
    for (const sexp::LibPinItem& pin : sexp::read_symbol_pins(*lib, s.unit, s.body_style))
      if (pin.number == pin_number) return UnitPin{pin, sexp::placement_of(s)};
  }
  const std::string ref(reference);
  if (!first) return std::unexpected("Component '" + ref + "' not found");
  if (units.empty()) return std::unexpected("Library symbol '" + first->lib_id + "' not found");
  std::string numbers;
  for (std::uint32_t u : units) numbers += (numbers.empty() ? "" : ", ") + std::to_string(u);
  return std::unexpected("Pin '" + std::string(pin_number) + "' not found on '" + ref + "' (" +
                         (units.size() == 1 ? "unit " : "units ") + numbers + ")");
}

std::expected<sexp::Point, std::string> locate_pin(const std::vector<sexp::PlacedSymbolItem>& placed,
                                                   const std::vector<sexp::SexpNode>& lib_symbols,
                                                   std::string_view reference, std::string_view pin_number) {
  auto unit = component_units(placed, lib_symbols, reference, pin_number);
  if (!unit) return std::unexpected(std::move(unit).error());
  sexp::Point p = sexp::pin_position(unit->pin, unit->placement);
  return sexp::Point{sch_wiring::round4(p.x), sch_wiring::round4(p.y)};
}

std::vector<RouteSegment> route_hv(double x1, double y1, double x2, double y2) {
  if (std::fabs(x1 - x2) < kTolerance || std::fabs(y1 - y2) < kTolerance) return {RouteSegment{x1, y1, x2, y2}};
  return {RouteSegment{x1, y1, x2, y1}, RouteSegment{x2, y1, x2, y2}};
}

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
      pins.push_back(PinPoint{s.symbol.reference + "." + pin.number, sch_wiring::round4(p.x), sch_wiring::round4(p.y)});
    }
  SchematicConnectivity conn = build_sch_connectivity(root, wires, labels);
  auto root_of = [&](double x, double y) { return connectivity_find_root(conn, micrometre_key(x, y)); };

  std::vector<PointKey> own;
  auto is_own = [&](PointKey k) { return std::find(own.begin(), own.end(), k) != own.end(); };
  auto add_own = [&](PointKey k) {
    if (!is_own(k)) own.push_back(k);
  };
  for (const sexp::Point& e : own_endpoints) {
    add_own(root_of(e.x, e.y));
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
    if (inside.size() == 1) add_own(inside[0]);
  }
  if (net_name)
    for (const auto& l : labels)
      if (l.text == *net_name) add_own(root_of(l.x, l.y));

  auto suffix_of_root = [&](PointKey k) -> std::string {
    auto name = net_name_of_root(conn, k);
    return name ? " (net " + *name + ")" : "";
  };
  auto foreign_suffix = [&](double x, double y) -> std::optional<std::string> {
    PointKey k = root_of(x, y);
    if (is_own(k)) return std::nullopt;
    return suffix_of_root(k);
  };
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
    if (auto suffix = foreign_suffix(p.x, p.y)) reasons.push_back("pin " + p.label + " at " + point_text(p.x, p.y) + *suffix);
  }
  for (const auto& w : wires) {
    for (auto [x, y] : {std::pair{w.x1, w.y1}, std::pair{w.x2, w.y2}}) {
      if (at_own(x, y) || !on_route(x, y)) continue;
      PointKey k = root_of(x, y);
      if (!is_own(k)) reasons.push_back("a wire end at " + point_text(x, y) + suffix_of_root(k));
    }
  }
  for (const auto& l : labels) {
    if (l.kind == sexp::LabelKind::power || at_own(l.x, l.y) || !on_route(l.x, l.y)) continue;
    if (auto suffix = foreign_suffix(l.x, l.y))
      reasons.push_back("label " + l.text + " at " + point_text(l.x, l.y) + *suffix);
  }
  for (const auto& j : junctions) {
    if (at_own(j.x, j.y) || !on_route(j.x, j.y)) continue;
    if (auto suffix = foreign_suffix(j.x, j.y)) reasons.push_back("a junction at " + point_text(j.x, j.y) + *suffix);
  }
  std::vector<sexp::Point> vertices;
  if (!segments.empty()) vertices.push_back({segments.front().x1, segments.front().y1});
  for (const auto& s : segments) vertices.push_back({s.x2, s.y2});
  for (const auto& v : vertices)
    for (const auto& w : wires) {
      if (!inside_wire(v.x, v.y, w)) continue;
      PointKey k = root_of(w.x1, w.y1);
      if (!is_own(k)) reasons.push_back("a wire passing through " + point_text(v.x, v.y) + suffix_of_root(k));
    }
  for (const auto& v : vertices) {
    if (at_own(v.x, v.y)) continue;
    for (const auto& s : sheet_pins) {
      if (!coincide(v.x, v.y, s.x, s.y)) continue;
      PointKey k = root_of(s.x, s.y);
      if (!is_own(k)) reasons.push_back("sheet pin " + s.name + " at " + point_text(s.x, s.y) + suffix_of_root(k));
    }
  }
  return reasons;
}

namespace sch_wiring {
namespace {

constexpr const char* kRouteHint =
    "Connect the pins with connect_to_net, which gives each pin its own net label, or move a part so the path is "
    "clear.";

std::vector<std::string> check_route(sexp::SexpNode root, double x1, double y1, double x2, double y2) {
  return route_collisions(root, route_hv(x1, y1, x2, y2), {{x1, y1}, {x2, y2}}, std::nullopt);
}

// The short that the route from (x1, y1) to (x2, y2) makes, if any.
std::optional<NamedShort> route_short(sexp::SexpNode root, double x1, double y1, double x2, double y2) {
  NetJoinCheck joins = sheet_join_check(root);
  for (const RouteSegment& s : route_hv(x1, y1, x2, y2))
    if (auto found = joins.add_wire(s.x1, s.y1, s.x2, s.y2)) return found;
  return std::nullopt;
}

std::string insert_route_text(std::string text, double x1, double y1, double x2, double y2) {
  for (const RouteSegment& s : route_hv(x1, y1, x2, y2)) text = insert_wire_text(std::move(text), s.x1, s.y1, s.x2, s.y2);
  return text;
}

using text::joined;

}  // namespace

Result<CallToolResult> connect_pins(const json& args, const ServerContext&) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path).error());
  std::string texts[4];
  const char* keys[4] = {"ref1", "pin1", "ref2", "pin2"};
  for (int i = 0; i < 4; ++i) {
    auto v = get_str_arg_result(args, keys[i]);
    if (!v) return std::move(v).error();
    texts[i] = std::string(*v);
  }
  auto doc = sexp::load_sexp_document(platform::utf8_path(*path));
  if (!doc) return std::unexpected(std::move(doc).error());
  const std::string read = doc->text;
  sexp::SexpNode root = doc->root();
  const auto placed = sexp::read_placed_symbols(root);
  std::vector<sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");
  auto a = locate_pin(placed, lib_symbols, texts[0], texts[1]);
  if (!a) return std::unexpected(Error(std::move(a).error()));
  auto b = locate_pin(placed, lib_symbols, texts[2], texts[3]);
  if (!b) return std::unexpected(Error(std::move(b).error()));
  if (auto s = route_short(root, a->x, a->y, b->x, b->y))
    return refusal_message("connect_pins",
                           {"a wire from " + texts[0] + "." + texts[1] + " to " + texts[2] + "." + texts[3] +
                            " would join " + ShortNames(platform::utf8_path(*path), root).text(*s)},
                           kNamedShortHint);
  auto reasons = check_route(root, a->x, a->y, b->x, b->y);
  if (!reasons.empty())
    return refusal_message("connect_pins",
                           {"a wire from " + texts[0] + "." + texts[1] + " to " + texts[2] + "." + texts[3] +
                            " would also join " + joined(reasons, ", ")},
                           kRouteHint);
  auto written =
      write_text("connect_pins", platform::utf8_path(*path), read, insert_route_text(read, a->x, a->y, b->x, b->y));
  if (!written) return std::unexpected(std::move(written).error());
  if (*written) return std::move(**written);
  return json_text_result(json{{"connected",
                                {{"from", {{"pin", texts[1]}, {"ref", texts[0]}, {"x", a->x}, {"y", a->y}}},
                                 {"to", {{"pin", texts[3]}, {"ref", texts[2]}, {"x", b->x}, {"y", b->y}}}}}});
}

Result<CallToolResult> add_schematic_connection(const json& args, const ServerContext&) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path).error());
  double v[4];
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    auto n = get_number_arg(args, keys[i]);
    if (!n) return std::move(n).error();
    v[i] = round4(*n);
  }
  auto text = sexp::read_document(platform::utf8_path(*path));
  if (!text) return std::unexpected(std::move(text).error());
  const std::string read = std::move(*text);
  auto tree = sexp::sexp_parse(read);
  if (!tree) return std::unexpected(Error("'" + *path + "' does not parse: " + tree.error().message()));
  if (auto s = route_short(tree->root(), v[0], v[1], v[2], v[3]))
    return refusal_message("add_schematic_connection",
                           {"a wire from " + point_text(v[0], v[1]) + " to " + point_text(v[2], v[3]) + " would join " +
                            ShortNames(platform::utf8_path(*path), tree->root()).text(*s)},
                           kNamedShortHint);
  auto reasons = check_route(tree->root(), v[0], v[1], v[2], v[3]);
  if (!reasons.empty())
    return refusal_message("add_schematic_connection",
                           {"a wire from " + point_text(v[0], v[1]) + " to " + point_text(v[2], v[3]) +
                            " would also join " + joined(reasons, ", ")},
                           kRouteHint);
  auto written = write_text("add_schematic_connection", platform::utf8_path(*path), read,
                            insert_route_text(read, v[0], v[1], v[2], v[3]));
  if (!written) return std::unexpected(std::move(written).error());
  if (*written) return std::move(**written);
  return json_text_result(json{{"connected", {{"from", {v[0], v[1]}}, {"to", {v[2], v[3]}}}}});
}

}  // namespace sch_wiring
}  // namespace tolvane::core
