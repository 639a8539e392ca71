// The landing check of a symbol move. A moved pin end that lands on a wire
// end, a label, a junction, a sheet pin or partway along a wire joins that
// item's net; when the pin already belonged to another net the two nets would
// be joined silently. Landing points are judged against the sheet as it was
// before the move; other symbols' pins are not landing points.
#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/schematic/move_support.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

bool coincide(double ax, double ay, double bx, double by) {
  return std::fabs(ax - bx) <= kTolerance && std::fabs(ay - by) <= kTolerance;
}

bool on_wire(double px, double py, const sexp::SegmentItem& w) {
  if (std::fabs(w.x1 - w.x2) < kTolerance)
    return std::fabs(px - w.x1) <= kTolerance && std::min(w.y1, w.y2) - kTolerance <= py &&
           py <= std::max(w.y1, w.y2) + kTolerance;
  if (std::fabs(w.y1 - w.y2) < kTolerance)
    return std::fabs(py - w.y1) <= kTolerance && std::min(w.x1, w.x2) - kTolerance <= px &&
           px <= std::max(w.x1, w.x2) + kTolerance;
  return false;
}

struct PinLanding {
  std::string reference;
  std::string symbol_uuid;
  std::string pin_number;
  double x = 0;
  double y = 0;
};

std::vector<PinLanding> moved_pins(const std::vector<PlacedSymbolPins>& symbols) {
  std::vector<PinLanding> out;
  for (const PlacedSymbolPins& s : symbols) {
    for (const sexp::LibPinItem& pin : s.pins) {
      sexp::Point p = sexp::pin_position(pin, s.placement);
      out.push_back(PinLanding{s.symbol.reference, *s.symbol.uuid, pin.number, p.x, p.y});
    }
  }
  return out;
}

std::string net_text(const SchematicConnectivity& model, PointKey root) {
  auto name = net_name_of_root(model, root);
  return name ? "net " + *name : "unnamed net";
}

}  // namespace

std::vector<std::string> check_pin_landings(sexp::SexpNode before, sexp::SexpNode after,
                                            const std::set<std::string>& moved) {
  std::vector<sexp::Point> markers;
  for (sexp::SexpNode item : sexp::sexp_children_named(after, "no_connect"))
    if (auto at = sexp::node_at(item)) markers.push_back(sexp::Point{at->x, at->y});
  return check_pin_landings(before, find_lib_symbol(after, moved), markers, moved);
}

std::vector<std::string> check_pin_landings(sexp::SexpNode before, const std::vector<PlacedSymbolPins>& moved_after,
                                            const std::vector<sexp::Point>& markers,
                                            const std::set<std::string>& moved) {
  const std::vector<PinLanding> pins_before = moved_pins(find_lib_symbol(before, moved));
  const std::vector<PinLanding> pins_after = moved_pins(moved_after);
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(before);
  const std::vector<sexp::LabelItem> labels = sexp::collect_net_labels(before);
  const std::vector<sexp::Point> junctions = sexp::read_junctions(before);
  const std::vector<sexp::Point> sheet_pins = sexp::read_sheet_nodes(before);
  // The nets are only asked for where a pin meets something: a move into
  // free space needs none of them.
  std::optional<SchematicConnectivity> connectivity;
  auto model_of = [&]() -> SchematicConnectivity& {
    if (!connectivity) connectivity = build_sch_connectivity(before, wires, labels);
    return *connectivity;
  };
  auto root_at = [&](double x, double y) { return connectivity_find_root(model_of(), micrometre_key(x, y)); };
  auto own_label = [&](const sexp::LabelItem& l) { return l.uuid && moved.contains(*l.uuid); };

  std::vector<std::string> problems;
  for (const PinLanding& a : pins_after) {
    const PinLanding* b = nullptr;
    for (const PinLanding& p : pins_before)
      if (p.symbol_uuid == a.symbol_uuid && p.pin_number == a.pin_number) {
        b = &p;
        break;
      }
    if (!b) continue;

    bool connected = false;
    for (const auto& w : wires)
      connected = connected || coincide(b->x, b->y, w.x1, w.y1) || coincide(b->x, b->y, w.x2, w.y2);
    for (const auto& l : labels) connected = connected || coincide(b->x, b->y, l.x, l.y);
    for (const auto& j : junctions) connected = connected || coincide(b->x, b->y, j.x, j.y);
    for (const auto& s : sheet_pins) connected = connected || coincide(b->x, b->y, s.x, s.y);
    const bool has_own_net = connected;

    // What the pin lands on, in order; the nets are told apart only once
    // it lands on something.
    struct Hit {
      std::string description;
      double x, y;
    };
    std::vector<Hit> hits;
    auto hit = [&](std::string description, double x, double y) { hits.push_back(Hit{std::move(description), x, y}); };
    const double px = a.x, py = a.y;
    for (const auto& w : wires) {
      if (coincide(px, py, w.x1, w.y1)) hit("a wire end", w.x1, w.y1);
      if (coincide(px, py, w.x2, w.y2)) hit("a wire end", w.x2, w.y2);
    }
    bool marked = false;
    for (const auto& m : markers) marked = marked || coincide(px, py, m.x, m.y);
    if (!marked) {
      const sexp::SegmentItem* only = nullptr;
      std::size_t count = 0;
      for (const auto& w : wires)
        if (on_wire(px, py, w) && count++ == 0) only = &w;
      if (count == 1 && !coincide(px, py, only->x1, only->y1) && !coincide(px, py, only->x2, only->y2))
        hit("the wire from " + sexp::point_text(only->x1, only->y1) + " to " + sexp::point_text(only->x2, only->y2),
            only->x1, only->y1);
    }
    for (const auto& l : labels)
      if (coincide(px, py, l.x, l.y) && !own_label(l)) hit("label " + l.text, l.x, l.y);
    for (const auto& j : junctions)
      if (coincide(px, py, j.x, j.y)) hit("a junction", j.x, j.y);
    for (const auto& s : sheet_pins)
      if (coincide(px, py, s.x, s.y)) hit("a sheet pin", s.x, s.y);
    if (hits.empty()) continue;

    struct Entry {
      PointKey root;
      std::optional<std::string> description;
    };
    std::vector<Entry> nets;
    if (connected) nets.push_back(Entry{root_at(b->x, b->y), std::nullopt});
    for (Hit& h : hits) {
      const PointKey r = root_at(h.x, h.y);
      if (std::none_of(nets.begin(), nets.end(), [&](const Entry& e) { return e.root == r; }))
        nets.push_back(Entry{r, std::move(h.description)});
    }
    if (nets.size() < 2) continue;
    std::string joined;
    for (const Entry& e : nets) {
      if (!e.description) continue;
      if (!joined.empty()) joined += " and ";
      joined += *e.description + " (" + net_text(model_of(), e.root) + ")";
    }
    bool own_power_pin = false;
    for (const auto& l : labels) own_power_pin = own_power_pin || (own_label(l) && coincide(b->x, b->y, l.x, l.y));
    std::string clause;
    if (has_own_net && own_power_pin)
      clause = "join its " + net_text(model_of(), nets.front().root) + " to " + joined;
    else if (has_own_net && nets.size() == 2)
      clause = "move from its " + net_text(model_of(), nets.front().root) + " to " + joined;
    else if (has_own_net)
      clause = "move from its " + net_text(model_of(), nets.front().root) + " and join " + joined;
    else
      clause = "join " + joined;
    problems.push_back("pin " + a.reference + "." + a.pin_number + " would land at " + sexp::point_text(px, py) +
                       " and " + clause);
  }
  return problems;
}

}  // namespace tolvane::core
