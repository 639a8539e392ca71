// The landing check of every edit that moves pins: a moved pin end that
// lands on a wire end, a label, a junction, a sheet pin or partway along a
// wire joins that item's net; when the pin already belonged to another net
// the two nets would be joined silently. Landing points are judged against
// the sheet as it was before the edit; other symbols' pins are not landing
// points, but where a pin that does not connect (no_connect_pins.hpp) meets
// anything, or anything meets one: KiCad's ERC reports each such meeting.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/wire_grid.hpp"
#include "tolvane_core/schematic/move_support.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

// A pin end an edit moves: what the reasons call it, what identifies it on
// both sides of the edit, and where it stands.
struct Landing {
  std::string name;
  std::string identity;
  sexp::Point at;
  bool never_connects = false;
};

std::vector<Landing> symbol_pins(const std::vector<PlacedSymbolPins>& symbols) {
  std::vector<Landing> out;
  for (const PlacedSymbolPins& s : symbols) {
    for (const sexp::LibPinItem& pin : s.pins) {
      const sexp::Point p = sexp::pin_position(pin, s.placement);
      out.push_back(Landing{"pin " + s.symbol.reference + "." + pin.number, *s.symbol.uuid + '\n' + pin.number, p,
                            pin_never_connects(pin)});
    }
  }
  return out;
}

// Whether a definition the sheet embeds has a pin of type no_connect.
bool embeds_never_connecting_pins(sexp::SexpNode root) {
  auto lib = sexp::sexp_find_child(root, "lib_symbols");
  if (!lib) return false;
  auto search = [](auto&& self, sexp::SexpNode node) -> bool {
    if (node.has_head("pin")) {
      auto type = node.element(1);
      return type && type->is_text() && type->text() == "no_connect";
    }
    for (sexp::SexpNode child : node)
      if (child.is_list() && self(self, child)) return true;
    return false;
  };
  return search(search, *lib);
}

// The pins of the sheets whose UUID is in `sheets`, in file order, named
// with their sheet's name as read_sheet_pins reads it.
std::vector<Landing> sheet_pins_of(sexp::SexpNode root, const std::set<std::string>& sheets) {
  std::vector<Landing> out;
  for (const sexp::SheetPinItem& p : sexp::read_sheet_pins(root))
    if (!p.sheet_uuid.empty() && sheets.contains(p.sheet_uuid))
      out.push_back(Landing{"sheet pin " + p.name + " of sheet " + p.sheet_name, p.sheet_uuid + '\n' + p.name, p.at});
  return out;
}

// Points on a grid, asked which of them coincide with a point, in their
// order.
class PointsAt {
 public:
  explicit PointsAt(std::vector<sexp::Point> points) : points_(std::move(points)) {
    grid_.reserve(points_.size());
    for (const sexp::Point& p : points_) grid_.insert(sexp::point_box(p));
  }
  std::vector<std::size_t> at(sexp::Point p) const {
    std::vector<std::size_t> out;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return out;
    grid_.visit(sexp::point_box(p, kTolerance), [&](std::size_t i) {
      if (sexp::points_near(points_[i], p, kTolerance)) out.push_back(i);
      return true;
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  bool any_at(sexp::Point p) const { return !at(p).empty(); }
  const sexp::Point& operator[](std::size_t i) const { return points_[i]; }

 private:
  std::vector<sexp::Point> points_;
  sexp::BoxGrid grid_{sexp::BoxGrid::kDefaultCell, sexp::BoxGrid::kOffGridOrigin};
};

std::string net_text(const SchematicConnectivity& model, PointKey root) {
  auto name = net_name_of_root(model, root);
  return name ? "net " + *name : "unnamed net";
}

// One text per pin of `after` that would meet a net other than its own.
// `before_pins` are the same pins before the edit (matched by identity; a
// pin with none was on no net), `markers` the no-connect points after it,
// `moved` the UUIDs of the moved items: their own labels (a power symbol's
// pin) and sheet pins are not landing points.
std::vector<std::string> landing_problems(sexp::SexpNode before, const std::vector<Landing>& before_pins,
                                          const std::vector<Landing>& pins_after,
                                          const std::vector<sexp::Point>& markers,
                                          const std::set<std::string>& moved) {
  std::vector<std::string> problems;
  if (pins_after.empty()) return problems;
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(before);
  const std::vector<sexp::LabelItem> labels = sexp::collect_net_labels(before);
  // The sheet pins of the moved sheets move with them.
  std::vector<sexp::Point> sheet_points;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(before, "sheet")) {
    auto uuid = sexp::sexp_child_value(sheet, "uuid");
    if (uuid && moved.contains(std::string(*uuid))) continue;
    for (sexp::SexpNode pin : sexp::sexp_children_named(sheet, "pin"))
      if (auto at = sexp::node_point(pin)) sheet_points.push_back(*at);
  }
  const sexp::WireGrid wire_grid(wires, kTolerance, sexp::BoxGrid::kOffGridOrigin);
  std::vector<sexp::Point> label_points;
  label_points.reserve(labels.size());
  for (const sexp::LabelItem& l : labels) label_points.push_back(sexp::Point{l.x, l.y});
  const PointsAt label_at(std::move(label_points));
  const PointsAt junction_at(sexp::read_junctions(before));
  const PointsAt sheet_pin_at(std::move(sheet_points));
  const PointsAt marker_at(markers);
  // The nets are only asked for where a pin meets something: a move into
  // free space needs none of them.
  std::optional<SchematicConnectivity> connectivity;
  auto model_of = [&]() -> SchematicConnectivity& {
    if (!connectivity) connectivity = build_sch_connectivity(before, wires, labels);
    return *connectivity;
  };
  auto root_at = [&](sexp::Point p) { return connectivity_find_root(model_of(), schematic_point_key(p.x, p.y)); };
  auto own_label = [&](std::size_t i) { return labels[i].uuid && moved.contains(*labels[i].uuid); };
  // The pins of the symbols that stay, read only where a pin that does not
  // connect may meet one. A power symbol's pin is its label already.
  struct Stationary {
    std::vector<std::string> names;
    std::vector<bool> never;
    PointsAt at{{}};
  };
  std::optional<Stationary> stationary;
  const bool sheet_has_never_pins = embeds_never_connecting_pins(before);
  auto stationary_pins = [&]() -> const Stationary& {
    if (stationary) return *stationary;
    std::set<std::string> power;
    for (const sexp::LabelItem& l : labels)
      if (l.kind == sexp::LabelKind::power && l.power != sexp::PowerSource::hidden_pin && l.uuid) power.insert(*l.uuid);
    Stationary out;
    std::vector<sexp::Point> ends;
    for (const PlacedSymbolPins& s : find_lib_symbol(before)) {
      if (s.symbol.uuid && (moved.contains(*s.symbol.uuid) || power.contains(*s.symbol.uuid))) continue;
      for (const sexp::LibPinItem& pin : s.pins) {
        ends.push_back(sexp::pin_position(pin, s.placement));
        out.names.push_back("pin " + s.symbol.reference + "." + pin.number);
        out.never.push_back(pin_never_connects(pin));
      }
    }
    out.at = PointsAt(std::move(ends));
    return stationary.emplace(std::move(out));
  };
  auto wire_ends_at = [&](sexp::Point p) {
    std::vector<std::pair<std::size_t, int>> ends;
    wire_grid.visit_ends_near(p, [&](std::size_t j, int end) {
      ends.emplace_back(j, end);
      return true;
    });
    std::sort(ends.begin(), ends.end());
    return ends;
  };

  // Each pin's first namesake before the edit.
  std::unordered_map<std::string_view, const Landing*> before_of;
  before_of.reserve(before_pins.size());
  for (const Landing& p : before_pins) before_of.try_emplace(p.identity, &p);
  for (const Landing& a : pins_after) {
    const auto found = before_of.find(a.identity);
    const Landing* b = found == before_of.end() ? nullptr : found->second;

    // The pin's own net: what it met at its old place (being inside a wire
    // joins nothing there).
    const bool connected = b && (!wire_ends_at(b->at).empty() || label_at.any_at(b->at) ||
                                 junction_at.any_at(b->at) || sheet_pin_at.any_at(b->at));

    // What the pin lands on, in order; the nets are told apart only once
    // it lands on something.
    struct Hit {
      std::string description;
      sexp::Point at;
    };
    std::vector<Hit> hits;
    // A wire the pin ended on is of its own net, end to end: what the pin
    // meets of it needs no net told apart.
    std::vector<std::size_t> own_wires;
    if (connected)
      for (const auto& [j, end] : wire_ends_at(b->at)) own_wires.push_back(j);
    auto own_wire = [&](std::size_t j) { return std::find(own_wires.begin(), own_wires.end(), j) != own_wires.end(); };
    const sexp::Point p = a.at;
    for (const auto& [j, end] : wire_ends_at(p)) {
      if (own_wire(j)) continue;
      const sexp::SegmentItem& w = wires[j];
      hits.push_back(Hit{"a wire end", end == 0 ? sexp::Point{w.x1, w.y1} : sexp::Point{w.x2, w.y2}});
    }
    if (!marker_at.any_at(p)) {
      std::vector<std::size_t> under;
      wire_grid.visit_touching(p, [&](std::size_t j) {
        under.push_back(j);
        return under.size() < 2;
      });
      if (under.size() == 1 && !own_wire(under.front())) {
        const sexp::SegmentItem& w = wires[under.front()];
        if (!sexp::points_near(p, {w.x1, w.y1}, kTolerance) && !sexp::points_near(p, {w.x2, w.y2}, kTolerance))
          hits.push_back(Hit{"the wire from " + sexp::point_text(w.x1, w.y1) + " to " + sexp::point_text(w.x2, w.y2),
                             sexp::Point{w.x1, w.y1}});
      }
    }
    for (std::size_t i : label_at.at(p))
      if (!own_label(i)) hits.push_back(Hit{"label " + labels[i].text, label_at[i]});
    for (std::size_t i : junction_at.at(p)) hits.push_back(Hit{"a junction", junction_at[i]});
    for (std::size_t i : sheet_pin_at.at(p)) hits.push_back(Hit{"a sheet pin", sheet_pin_at[i]});

    // A pin that does not connect meets nothing, and nothing meets one; a
    // pin that stays where it was meets nothing new.
    const bool flagged = marker_at.any_at(p);
    const bool stays = b && sexp::points_near(b->at, p, kTolerance);
    if (!stays && (a.never_connects || flagged || sheet_has_never_pins)) {
      const Stationary& others = stationary_pins();
      std::vector<std::string> met;
      for (const Hit& h : hits) met.push_back(h.description);
      std::optional<std::string> why;
      if (a.never_connects) why = never_connects_reason(a.name);
      for (std::size_t i : others.at.at(p)) {
        met.push_back(others.names[i]);
        if (!why && others.never[i]) why = never_connects_reason(others.names[i]);
      }
      if (!why && flagged) why = flagged_pin_reason(a.name, p);
      if (why && !met.empty()) {
        problems.push_back(a.name + " would land at " + sexp::point_text(p.x, p.y) + " on " + text::joined(met, " and ") +
                           ", and " + *why);
        continue;
      }
    }
    if (hits.empty()) continue;

    struct Entry {
      PointKey root;
      std::optional<std::string> description;
    };
    std::vector<Entry> nets;
    if (connected) nets.push_back(Entry{root_at(b->at), std::nullopt});
    for (Hit& h : hits) {
      const PointKey r = root_at(h.at);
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
    if (b)
      for (std::size_t i : label_at.at(b->at)) own_power_pin = own_power_pin || own_label(i);
    std::string clause;
    if (connected && own_power_pin)
      clause = "join its " + net_text(model_of(), nets.front().root) + " to " + joined;
    else if (connected && nets.size() == 2)
      clause = "move from its " + net_text(model_of(), nets.front().root) + " to " + joined;
    else if (connected)
      clause = "move from its " + net_text(model_of(), nets.front().root) + " and join " + joined;
    else
      clause = "join " + joined;
    problems.push_back(a.name + " would land at " + sexp::point_text(p.x, p.y) + " and " + clause);
  }
  return problems;
}

std::vector<sexp::Point> markers_of(sexp::SexpNode root) {
  std::vector<sexp::Point> markers;
  for (sexp::SexpNode item : sexp::sexp_children_named(root, "no_connect"))
    if (auto at = sexp::node_at(item)) markers.push_back(sexp::Point{at->x, at->y});
  return markers;
}

Status refused_if_any(std::string_view operation, std::vector<std::string> reasons, std::string_view hint) {
  if (reasons.empty()) return {};
  return std::unexpected(plan_refused(operation, std::move(reasons), hint));
}

constexpr std::string_view kSheetLandingHint =
    "Move the sheet somewhere its pins land on their own nets or on nothing, or rewire it with the connection "
    "tools.";

}  // namespace

std::vector<std::string> check_pin_landings(sexp::SexpNode before, sexp::SexpNode after,
                                            const std::set<std::string>& moved) {
  return check_pin_landings(before, find_lib_symbol(after, moved), markers_of(after), moved);
}

std::vector<std::string> check_pin_landings(sexp::SexpNode before, const std::vector<PlacedSymbolPins>& moved_after,
                                            const std::vector<sexp::Point>& markers,
                                            const std::set<std::string>& moved) {
  if (moved_after.empty()) return {};
  return landing_problems(before, symbol_pins(find_lib_symbol(before, moved)), symbol_pins(moved_after), markers,
                          moved);
}

Status require_pins_land(std::string_view operation, sexp::SexpNode before, sexp::SexpNode after,
                         const std::set<std::string>& moved) {
  return refused_if_any(operation, check_pin_landings(before, after, moved), kPinLandingHint);
}

Status require_pins_land(std::string_view operation, sexp::SexpNode before,
                         const std::vector<PlacedSymbolPins>& moved_after, const std::vector<sexp::Point>& markers,
                         const std::set<std::string>& moved) {
  return refused_if_any(operation, check_pin_landings(before, moved_after, markers, moved), kPinLandingHint);
}

Status require_pins_land(std::string_view operation, sexp::SexpNode before,
                         const std::vector<PlacedSymbolPins>& moved_before,
                         const std::vector<PlacedSymbolPins>& moved_after, const std::set<std::string>& moved) {
  if (moved_after.empty()) return {};
  return refused_if_any(operation,
                        landing_problems(before, symbol_pins(moved_before), symbol_pins(moved_after), {}, moved),
                        kPinLandingHint);
}

Status require_sheet_pins_land(std::string_view operation, sexp::SexpNode before, sexp::SexpNode after,
                               const std::set<std::string>& sheets) {
  return refused_if_any(operation,
                        landing_problems(before, sheet_pins_of(before, sheets), sheet_pins_of(after, sheets),
                                         markers_of(after), sheets),
                        kSheetLandingHint);
}

}  // namespace tolvane::core
