#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::core {

namespace {

constexpr double kTolerance = 0.01;

// A junction item as it stands in the raw text: the span that removes it
// with its line, and its point.
struct TextJunction {
  sexp::Span removal;
  sexp::Point at;
  std::size_t start = 0;  // its "("
};

// Every junction list whose removal span, parse and (at ...) can be read; the
// others are invisible to the upkeep, so it never removes what it cannot read.
// With the text's own tree at hand, a junction that is a child of its root is
// read from that tree: the same bytes read alone give the same list, so only
// a junction the tree does not hold as such is parsed on its own.
//
// The lists are found by find_list_starts, or, where the text names a
// junction only in the heads of its root's junction children, at those
// children: the parse of the text reads strings as the scanner does, so
// those heads are the only lists it finds, and the word is counted far
// faster than the lists of the text are walked.
std::vector<std::size_t> junction_list_starts(std::string_view text, const std::vector<sexp::SexpNode>& top) {
  constexpr std::string_view kWord = "junction";
  std::size_t words = 0;
  for (std::size_t at = text.find(kWord); at != std::string_view::npos; at = text.find(kWord, at + kWord.size()))
    if (++words > top.size()) break;
  std::vector<std::size_t> starts;
  if (words == top.size()) {
    starts.reserve(top.size());
    for (sexp::SexpNode j : top) {
      const std::size_t start = j.span().start;
      const std::size_t after = start + 1 + kWord.size();
      if (text.substr(start, 1) != "(" || text.substr(start + 1, kWord.size()) != kWord || after >= text.size())
        break;
      const char c = text[after];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '(' && c != ')') break;
      starts.push_back(start);
    }
    if (starts.size() == top.size()) return starts;
  }
  return sexp::find_list_starts(text, kWord);
}

std::vector<TextJunction> read_text_junctions(std::string_view text, const sexp::SexpNode* root = nullptr) {
  std::vector<sexp::SexpNode> top;
  if (root) top = sexp::sexp_children_named(*root, "junction");
  std::size_t next_top = 0;
  std::vector<TextJunction> out;
  for (std::size_t start : root ? junction_list_starts(text, top) : sexp::find_list_starts(text, "junction")) {
    auto span = sexp::item_removal_span(text, start);
    if (!span || span->end <= start) continue;
    while (next_top < top.size() && top[next_top].span().start < start) ++next_top;
    std::optional<sexp::ItemAt> at;
    if (next_top < top.size() && top[next_top].span().start == start && top[next_top].span().end == span->end) {
      at = sexp::node_at(top[next_top]);
    } else {
      auto tree = sexp::sexp_parse(text.substr(start, span->end - start));
      if (!tree) continue;
      at = sexp::node_at(tree->root());
    }
    if (!at) continue;
    out.push_back(TextJunction{*span, sexp::Point{at->x, at->y}, start});
  }
  return out;
}

// Points on the flat grid of cells, where "near" is the tolerance square of
// near_point. The grid is asked with twice the tolerance and the exact test
// decides, so the answers are those of a scan of every point.
class NearPointSet {
 public:
  explicit NearPointSet(std::vector<sexp::Point> points) : points_(std::move(points)) {
    grid_.reserve(points_.size());
    for (const sexp::Point& p : points_) grid_.insert(sexp::point_box(p));
  }
  // Calls visit(i) for each point i near p until visit returns false. A
  // point that is not finite is near nothing.
  template <typename Visit>
  void visit_near(sexp::Point p, Visit&& visit) const {
    if (points_.empty() || !std::isfinite(p.x) || !std::isfinite(p.y)) return;
    grid_.visit(sexp::point_box(p, 2 * kTolerance), [&](std::size_t i) {
      return !near_point(points_[i].x, points_[i].y, p.x, p.y, kTolerance) || visit(i);
    });
  }
  bool any_near(sexp::Point p) const {
    bool found = false;
    visit_near(p, [&](std::size_t) { return !(found = true); });
    return found;
  }
  std::size_t count_near(sexp::Point p) const {
    std::size_t n = 0;
    visit_near(p, [&](std::size_t) {
      ++n;
      return true;
    });
    return n;
  }
  // The points near p, ascending.
  std::vector<std::size_t> near(sexp::Point p) const {
    std::vector<std::size_t> out;
    visit_near(p, [&](std::size_t i) {
      out.push_back(i);
      return true;
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  bool empty() const noexcept { return points_.empty(); }
  // BoxGrid::prefetch for a later question at p.
  void prefetch(sexp::Point p) const noexcept {
    if (!points_.empty()) grid_.prefetch(sexp::point_box(p, 2 * kTolerance));
  }
  template <typename Visit>
  void visit_all(Visit&& visit) const {
    for (const sexp::Point& p : points_) visit(p);
  }
  std::span<const sexp::Point> points() const noexcept { return points_; }

 private:
  std::vector<sexp::Point> points_;
  // Every answer here is a count or sorted, so the cells' order is free.
  sexp::BoxGrid grid_{sexp::BoxGrid::kDefaultCell, sexp::BoxGrid::kOffGridOrigin};
};

// The lists a caller asking at many points lends each count of the ways out
// of a point, so that a count allocates nothing once they have grown.
struct ExitScratch {
  std::vector<long long> ways;
  std::vector<std::size_t> seen;
};

// The ways out of p along the wires: each wire ending there in the direction
// it leaves (ends leaving the same way count once), and each horizontal or
// vertical wire passing through it in both of its directions. With the pins
// and sheet pins there (one way each), KiCad draws a junction where three or
// more ways meet; at fewer a dot joins nothing that is not joined already.
// The wires that touch a point (`segment_touches`), as the count of ways
// out meets them: how many, and whether one has the point on its inside.
struct Touching {
  std::size_t count = 0;
  bool inside = false;
};

std::size_t junction_wire_exits(const sexp::WireGrid& wires, sexp::Point p, ExitScratch& scratch,
                                Touching* touching = nullptr) {
  std::vector<long long>& ways = scratch.ways;
  ways.clear();
  auto add_way = [&](double dx, double dy) {
    // Tenths of a degree: a horizontal or vertical wire gives one of four.
    const long long way = std::llround(std::atan2(dy, dx) * 1800.0 / 3.14159265358979323846);
    const long long turned = (way % 3600 + 3600) % 3600;
    if (std::find(ways.begin(), ways.end(), turned) == ways.end()) ways.push_back(turned);
  };
  std::vector<std::size_t>& seen = scratch.seen;
  seen.clear();
  auto count = [&](std::size_t i) {
    if (std::find(seen.begin(), seen.end(), i) != seen.end()) return;
    seen.push_back(i);
    const sexp::SegmentItem& s = wires.segment(i);
    const bool first = sexp::points_near({s.x1, s.y1}, p, kTolerance);
    const bool second = sexp::points_near({s.x2, s.y2}, p, kTolerance);
    if (first && second) return;
    if (first) {
      add_way(s.x2 - s.x1, s.y2 - s.y1);
    } else if (second) {
      add_way(s.x1 - s.x2, s.y1 - s.y2);
    } else {
      add_way(s.x2 - s.x1, s.y2 - s.y1);
      add_way(s.x1 - s.x2, s.y1 - s.y2);
    }
  };
  // Slanted wires join at their ends only; horizontal and vertical ones
  // along their whole length.
  wires.visit_ends_near(p, [&](std::size_t i, int) {
    count(i);
    return true;
  });
  wires.visit_touching(p, [&](std::size_t i) {
    if (touching) {
      ++touching->count;
      const sexp::SegmentItem& s = wires.segment(i);
      touching->inside = touching->inside || (!sexp::points_near(p, {s.x1, s.y1}, wires.tolerance()) &&
                                              !sexp::points_near(p, {s.x2, s.y2}, wires.tolerance()));
    }
    count(i);
    return true;
  });
  return ways.size();
}

// A loop asking the grids about many points in turn fetches the cells of
// the point this many ahead while it asks about one: on a large sheet each
// question would wait for memory otherwise.
constexpr std::size_t kAhead = 8;

// Up to this many probe points, the items are sifted by a scan of the
// probes each; beyond, the whole grids are cheaper.
constexpr std::size_t kFewProbes = 64;

sexp::GridBox segment_box(const sexp::SegmentItem& s) {
  return {std::min(s.x1, s.x2), std::min(s.y1, s.y2), std::max(s.x1, s.x2), std::max(s.y1, s.y2)};
}

// Keeps the items whose box, widened by twice the tolerance, holds a finite
// probe (in their order): every item that can be near a probe, touch it or
// pass under it. An item with a not-a-number side holds none, as it is near
// nothing.
template <typename Item, typename BoxOf>
void keep_near_probes(std::vector<Item>& items, std::span<const sexp::Point> probes, BoxOf&& box_of) {
  std::erase_if(items, [&](const Item& item) {
    const sexp::GridBox b = box_of(item);
    const double m = 2 * kTolerance;
    return std::none_of(probes.begin(), probes.end(), [&](const sexp::Point& p) {
      return std::isfinite(p.x) && std::isfinite(p.y) && b.min_x - m <= p.x && p.x <= b.max_x + m &&
             b.min_y - m <= p.y && p.y <= b.max_y + m;
    });
  });
}

std::string remove_spans(std::string text, std::vector<sexp::Span> spans) {
  std::vector<sexp::Edit> edits;
  edits.reserve(spans.size());
  for (const sexp::Span& s : spans) edits.push_back(sexp::Edit{{}, s.begin, s.end});
  return sexp::apply_edits(std::move(text), std::move(edits));
}

}  // namespace

namespace {

// reconcile_junctions on a text already parsed: `root` is the tree of `text`,
// which must stay where it is until the result is made, and `pins` the pin
// ends of its placed symbols (all_pin_positions of the root). Every question
// goes to a flat grid built once: the wires and buses, the pin ends, sheet
// pins, no-connect flags and dots of the sheet.
// The upkeep's changes to a text: edits of the text as it stands, and the
// dots for which no place in KiCad's order was found, to go before the first
// symbol once the edits are made.
struct ReconcilePlan {
  std::vector<sexp::Edit> edits;
  std::string unplaced;
  std::size_t added = 0;
  std::size_t pruned = 0;
};

// The upkeep of `text` (parsed as `root`) at the probe points, where `pins`
// are the pin ends of its placed symbols. Every question goes to a flat grid
// built once: the wires and buses, the pin ends, sheet pins, no-connect flags
// and dots of the sheet.
// `pin_grid`, when given, holds `pins` on a grid already, which serves many
// probes as it is.
ReconcilePlan plan_reconcile(std::string_view text, sexp::SexpNode root, std::span<const sexp::Point> points,
                             std::vector<sexp::Point> pins, const NearPointSet* pin_grid = nullptr) {
  const bool pins_unknown = pins.empty() && !sexp::read_placed_symbols(root).empty();
  // Every question below is asked at a probe point: with a few probes (one
  // part moved), only the wires and pin ends whose reach holds one go on the
  // grids, which gives the same answers for less than the whole sheet's grid.
  std::vector<sexp::SegmentItem> wires = sexp::read_wires(root);
  std::vector<sexp::SegmentItem> buses = sexp::read_buses(root);
  if (points.size() <= kFewProbes) {
    keep_near_probes(pins, points, [](const sexp::Point& p) { return sexp::point_box(p); });
    keep_near_probes(wires, points, segment_box);
    keep_near_probes(buses, points, segment_box);
    pin_grid = nullptr;
  }
  std::optional<NearPointSet> own_pins;
  if (!pin_grid) own_pins.emplace(std::move(pins));
  const NearPointSet& pin_ends = pin_grid ? *pin_grid : *own_pins;
  const NearPointSet sheet_pins(sexp::read_sheet_nodes(root));
  const NearPointSet no_connects(sexp::read_no_connects(root));
  // Asked for counts and ways only, which no order of the cells changes.
  const sexp::WireGrid wire_grid(wires, kTolerance, sexp::BoxGrid::kOffGridOrigin);
  const sexp::WireGrid bus_grid(buses, kTolerance, sexp::BoxGrid::kOffGridOrigin);

  const std::vector<TextJunction> junctions = read_text_junctions(text, &root);
  std::vector<sexp::Point> dot_points;
  dot_points.reserve(junctions.size());
  for (const TextJunction& j : junctions) dot_points.push_back(j.at);
  const NearPointSet dots(std::move(dot_points));

  ExitScratch scratch;
  std::vector<sexp::Span> removals;
  std::vector<std::size_t> removed_starts;
  std::vector<sexp::Point> additions;
  std::vector<sexp::Point> joins;
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (k + kAhead < points.size()) {
      const sexp::Point ahead = points[k + kAhead];
      dots.prefetch(ahead);
      pin_ends.prefetch(ahead);
      wire_grid.prefetch(ahead);
    }
    const sexp::Point& p = points[k];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    // A point on a bus is the bus entries' business.
    if (bus_grid.size() > 0 && bus_grid.count_touching(p, 1) > 0) continue;
    const std::vector<std::size_t> near_dots = dots.near(p);
    const std::size_t pins_here = pin_ends.count_near(p);
    Touching touching;
    const std::size_t ways = junction_wire_exits(wire_grid, p, scratch, &touching);
    const std::size_t exits = ways + pins_here + sheet_pins.count_near(p);
    if (!near_dots.empty()) {
      bool keep = exits >= 3 || (ways >= 1 && pins_unknown);
      if (!keep) {
        for (std::size_t i : near_dots) {
          removals.push_back(junctions[i].removal);
          removed_starts.push_back(junctions[i].start);
        }
        // A dot that goes where two pieces of one wire meet in line and
        // nothing else does: the cut made with the dot goes with it, so
        // that the wire is one again as it was before a pin came.
        if (ways == 2 && touching.count == 2 && !touching.inside && !no_connects.any_near(p)) joins.push_back(p);
      }
    } else if (pins_here > 0 && touching.count == 1 && touching.inside && !no_connects.any_near(p)) {
      // A pin end inside exactly one wire: the wire passing through and the
      // pin make three ways.
      additions.push_back(sexp::Point{round4(p.x), round4(p.y)});
    }
  }

  std::sort(removals.begin(), removals.end(),
            [](const sexp::Span& a, const sexp::Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  std::sort(additions.begin(), additions.end(),
            [](const sexp::Point& a, const sexp::Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  additions.erase(std::unique(additions.begin(), additions.end()), additions.end());

  ReconcilePlan plan;
  plan.added = additions.size();
  plan.pruned = removals.size();
  std::vector<sexp::Edit>& edits = plan.edits;
  for (const sexp::Span& r : removals) edits.push_back(sexp::Edit{{}, r.begin, r.end});
  // A bus entry's end where two pieces meet keeps them apart.
  if (!joins.empty()) {
    std::vector<sexp::Point> entry_ends;
    for (const sexp::BusEntryItem& entry : sexp::read_bus_entries(root))
      if (auto ends = sexp::rect_from_at_size(entry)) {
        entry_ends.push_back({(*ends)[0], (*ends)[1]});
        entry_ends.push_back({(*ends)[2], (*ends)[3]});
      }
    if (!entry_ends.empty()) {
      const NearPointSet near_entries(std::move(entry_ends));
      std::erase_if(joins, [&](const sexp::Point& p) { return near_entries.any_near(p); });
    }
  }
  if (additions.empty() && joins.empty()) return plan;
  // The wire a pin now meets on its inside is cut at the pin, so that KiCad
  // joins them there; the pieces a dot that goes held apart are one again.
  for (sexp::Edit& e : wire_join_and_cut_edits(text, root, joins, additions, &removed_starts))
    edits.push_back(std::move(e));
  if (additions.empty()) return plan;
  // Each dot where KiCad orders it, in KiCad's layout: the lines around stay.
  // The dots that go take no part in that order, and the pieces of a cut
  // wire none either, as wires come after dots; so the places are those of
  // the text after the removals and cuts, and one pass makes every change.
  std::string items;
  for (const sexp::Point& p : additions) items += sexp::junction_text(p.x, p.y);
  // The root's close as the parse found it, when the parse's root is the
  // text's first list.
  std::optional<std::size_t> root_close;
  if (root.span().start == text.find('(') && root.span().end > root.span().start)
    root_close = root.span().end - 1;
  if (auto placed = schematic::root_item_insertions(text, items, removed_starts, root_close)) {
    // After the removals and cuts at the same offsets: an insertion where a
    // removal begins goes before what follows it.
    for (schematic::RootInsertion& i : *placed) edits.push_back(sexp::Edit{std::move(i.text), i.at, i.at});
  } else {
    plan.unplaced = std::move(items);
  }
  return plan;
}

// reconcile_junctions on a text already parsed: `root` is the tree of `text`,
// which must stay where it is until the result is made, and `pins` the pin
// ends of its placed symbols (all_pin_positions of the root).
JunctionReconcileResult reconcile_parsed(std::string& text, sexp::SexpNode root, std::span<const sexp::Point> points,
                                         std::vector<sexp::Point> pins) {
  ReconcilePlan plan = plan_reconcile(text, root, points, std::move(pins));
  JunctionReconcileResult result{{}, plan.added, plan.pruned};
  result.text = plan.edits.empty() ? std::move(text) : sexp::apply_edits(std::move(text), std::move(plan.edits));
  if (!plan.unplaced.empty()) result.text = insert_before_first_symbol(std::move(result.text), plan.unplaced);
  return result;
}

}  // namespace

JunctionReconcileResult reconcile_junctions(std::string text, std::span<const sexp::Point> points,
                                            std::optional<sexp::SexpTree>* parsed) {
  if (points.empty()) return {std::move(text), 0, 0};
  auto tree = sexp::sexp_parse(text);
  if (!tree) return {std::move(text), 0, 0};
  JunctionReconcileResult result = reconcile_parsed(text, tree->root(), points, all_pin_positions(tree->root()));
  if (parsed) parsed->emplace(std::move(*tree));
  return result;
}

JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, std::string after) {
  if (before.find("(wire") == std::string_view::npos) return {std::move(after), 0, 0};
  auto before_tree = sexp::sexp_parse(before);
  if (!before_tree) return {std::move(after), 0, 0};
  auto after_tree = sexp::sexp_parse(after);
  if (!after_tree) return {std::move(after), 0, 0};
  return reconcile_junctions_after_edit(before, before_tree->root(), std::move(after), after_tree->root());
}

namespace {

// The probes between the pin ends before and after, and the upkeep of the
// text after at them.
// The pin ends that vanished, then those that appeared.
// `new_ends`: the new pins on their grid.
std::vector<sexp::Point> pin_change_probes(std::vector<sexp::Point> old_pins, const NearPointSet& new_ends) {
  std::vector<sexp::Point> probes;
  const NearPointSet old_ends(std::move(old_pins));
  // The cells of a point a few ahead are fetched while this one is asked
  // about (see plan_reconcile).
  auto keep_alone = [&](const NearPointSet& from, const NearPointSet& other) {
    const std::span<const sexp::Point> points = from.points();
    for (std::size_t k = 0; k < points.size(); ++k) {
      if (k + kAhead < points.size()) other.prefetch(points[k + kAhead]);
      if (!other.any_near(points[k])) probes.push_back(points[k]);
    }
  };
  keep_alone(old_ends, new_ends);
  keep_alone(new_ends, old_ends);
  return probes;
}

std::vector<sexp::Point> pin_change_probes(std::vector<sexp::Point> old_pins, const std::vector<sexp::Point>& new_pins) {
  return pin_change_probes(std::move(old_pins), NearPointSet(new_pins));
}

// The pin ends of a sheet before and after an edit that changed no placed
// symbol but those with the UUIDs `changed_symbols`, and no definition: every
// other symbol stands after as it stood, under the same definitions, so its
// pin ends are those read before; the changed ones are `changed_after`.
struct PinEnds {
  std::vector<sexp::Point> before;
  std::vector<sexp::Point> after;
};
// The pin ends of the symbols read before (the changed ones among them
// stand before only) and of the changed ones after.
PinEnds pin_ends_of(const std::vector<PlacedSymbolPins>& read_before,
                    const std::vector<PlacedSymbolPins>& changed_after,
                    const std::set<std::string>& changed_symbols) {
  PinEnds out;
  for (const PlacedSymbolPins& placed : read_before) {
    const bool changed = placed.symbol.uuid && changed_symbols.contains(*placed.symbol.uuid);
    for (const sexp::LibPinItem& pin : placed.pins) {
      const sexp::Point p = sexp::pin_position(pin, placed.placement);
      out.before.push_back(p);
      if (!changed) out.after.push_back(p);
    }
  }
  for (const PlacedSymbolPins& placed : changed_after)
    for (const sexp::LibPinItem& pin : placed.pins) out.after.push_back(sexp::pin_position(pin, placed.placement));
  return out;
}

PinEnds pin_ends_around(sexp::SexpNode before_root, const std::vector<PlacedSymbolPins>& changed_after,
                        const std::set<std::string>& changed_symbols) {
  return pin_ends_of(find_lib_symbol(before_root), changed_after, changed_symbols);
}

// pin_ends_around as far as the upkeep of a change of a few symbols reads
// it: the probes lie at the changed symbols' own pin ends before and after,
// and every question asked there looks at the pin ends within twice the
// tolerance, so only the symbols standing within a pin's reach of one of
// those ends are read in full; the others are read as far as their place.
// Every pin end of those is in both lists, as in pin_ends_around, so the
// probes and the answers at them are the same. None, for pin_ends_around to
// decide, when the changed symbols have no pin end after or a definition's
// pin lies at no finite distance.
std::optional<PinEnds> pin_ends_near_changes(sexp::SexpNode before_root,
                                             const std::vector<PlacedSymbolPins>& changed_after,
                                             const std::set<std::string>& changed_symbols) {
  std::vector<sexp::Point> own;
  for (const PlacedSymbolPins& placed : changed_after)
    for (const sexp::LibPinItem& pin : placed.pins) own.push_back(sexp::pin_position(pin, placed.placement));
  if (own.empty()) return std::nullopt;
  auto lib = sexp::sexp_find_child(before_root, "lib_symbols");
  if (!lib) return std::nullopt;
  // The farthest a pin end lies from its symbol's place: turning and
  // mirroring keep the distance.
  double reach = 0;
  for (sexp::SexpNode definition : sexp::sexp_children_named(*lib, "symbol"))
    for (const sexp::LibPinItem& pin : sexp::read_all_symbol_pins(definition)) {
      if (!std::isfinite(pin.x) || !std::isfinite(pin.y)) return std::nullopt;
      reach = std::max(reach, std::hypot(pin.x, pin.y));
    }

  // Each symbol's place and UUID as read_placed_symbol reads them (the
  // first list of each name); a symbol whose place it cannot read has no
  // pin ends.
  const std::vector<sexp::SexpNode> symbols = sexp::sexp_children_named(before_root, "symbol");
  const std::unordered_set<std::string_view> changed_ids(changed_symbols.begin(), changed_symbols.end());
  struct Standing {
    std::size_t index;
    double x, y;
  };
  std::vector<Standing> standing;
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::optional<sexp::SexpNode> at, uuid;
    for (sexp::SexpNode child : symbols[i]) {
      if (!child.is_list()) continue;
      const auto head = child.head();
      if (!head) continue;
      if (!at && *head == "at") at = child;
      else if (!uuid && *head == "uuid") uuid = child;
      if (at && uuid) break;
    }
    const auto id = uuid ? uuid->element(1) : std::nullopt;
    if (id && id->is_text() && changed_ids.contains(id->text())) {
      changed.push_back(i);
      continue;
    }
    if (!at || at->size() < 3) continue;
    const auto x = sexp::sexp_item_f64(*at, 1), y = sexp::sexp_item_f64(*at, 2);
    // Pin ends off the finite plane are near nothing.
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) continue;
    standing.push_back(Standing{i, *x, *y});
  }
  std::vector<sexp::SexpNode> changed_nodes;
  for (std::size_t i : changed) changed_nodes.push_back(symbols[i]);
  for (const PlacedSymbolPins& placed : find_lib_symbol(before_root, changed_nodes))
    for (const sexp::LibPinItem& pin : placed.pins) own.push_back(sexp::pin_position(pin, placed.placement));

  // A symbol can have a pin end near one of `own` only when its place lies
  // within the reach and the tolerances of it; the margin also covers the
  // rounding of the ends.
  double scale = reach;
  for (const sexp::Point& p : own)
    if (std::isfinite(p.x) && std::isfinite(p.y)) scale = std::max({scale, std::fabs(p.x), std::fabs(p.y)});
  const double margin = reach + 0.1 + 1e-9 * scale;
  sexp::BoxGrid around(std::max(sexp::BoxGrid::kDefaultCell, 2 * margin));
  for (const sexp::Point& p : own)
    if (std::isfinite(p.x) && std::isfinite(p.y)) around.insert(sexp::point_box(p, margin));
  std::vector<std::size_t> read = changed;
  for (const Standing& s : standing)
    if (!around.visit(sexp::point_box({s.x, s.y}), [](std::size_t) { return false; })) read.push_back(s.index);
  std::sort(read.begin(), read.end());
  std::vector<sexp::SexpNode> nodes;
  nodes.reserve(read.size());
  for (std::size_t i : read) nodes.push_back(symbols[i]);

  return pin_ends_of(find_lib_symbol(before_root, nodes), changed_after, changed_symbols);
}

// The pin ends for the upkeep of a change of the symbols `changed_symbols`.
PinEnds pin_ends_for_change(sexp::SexpNode before_root, const std::vector<PlacedSymbolPins>& changed_after,
                            const std::set<std::string>& changed_symbols) {
  if (auto near = pin_ends_near_changes(before_root, changed_after, changed_symbols)) return std::move(*near);
  return pin_ends_around(before_root, changed_after, changed_symbols);
}

JunctionReconcileResult reconcile_pin_change(std::string after, sexp::SexpNode after_root,
                                             std::vector<sexp::Point> old_pins, std::vector<sexp::Point> new_pins) {
  std::vector<sexp::Point> probes = pin_change_probes(std::move(old_pins), new_pins);
  if (probes.empty()) return {std::move(after), 0, 0};
  return reconcile_parsed(after, after_root, probes, std::move(new_pins));
}

}  // namespace

JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, sexp::SexpNode before_root,
                                                       std::string after, sexp::SexpNode after_root) {
  if (before.find("(wire") == std::string_view::npos) return {std::move(after), 0, 0};
  std::vector<sexp::Point> new_pins = all_pin_positions(after_root);
  return reconcile_pin_change(std::move(after), after_root, all_pin_positions(before_root), std::move(new_pins));
}

JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, sexp::SexpNode before_root,
                                                       std::string after, sexp::SexpNode after_root,
                                                       const std::set<std::string>& changed_symbols) {
  if (before.find("(wire") == std::string_view::npos) return {std::move(after), 0, 0};
  PinEnds ends = pin_ends_for_change(before_root, find_lib_symbol(after_root, changed_symbols), changed_symbols);
  return reconcile_pin_change(std::move(after), after_root, std::move(ends.before), std::move(ends.after));
}

std::optional<JunctionEditPlan> plan_junctions_beside_symbol_edits(std::string_view before, sexp::SexpNode before_root,
                                                                   std::span<const sexp::Edit> symbol_edits,
                                                                   const std::vector<PlacedSymbolPins>& changed_after,
                                                                   const std::set<std::string>& changed_symbols) {
  if (before.find("(wire") == std::string_view::npos) return JunctionEditPlan{};
  // The upkeep reads dots from the text itself: a sheet with the word inside
  // a replaced symbol is left to the way that reads the text after.
  for (const sexp::Edit& e : symbol_edits)
    if (before.substr(e.start, e.end - e.start).find("junction") != std::string_view::npos ||
        e.replacement.find("junction") != std::string::npos)
      return std::nullopt;
  PinEnds ends = pin_ends_for_change(before_root, changed_after, changed_symbols);
  std::vector<sexp::Point>& new_pins = ends.after;
  // A sheet none of whose pins can be placed keeps its dots by what it
  // places, which the text after decides.
  if (new_pins.empty()) return std::nullopt;
  std::vector<sexp::Point> probes = pin_change_probes(std::move(ends.before), new_pins);
  if (probes.empty()) return JunctionEditPlan{};
  // Every item the upkeep reads or edits other than the symbols stands in
  // the text before as after, shifted only: its edits hold for the text
  // before unless one meets a replaced symbol (or no place is found for a
  // new dot), which leaves the sheet to the way that reads the text after.
  ReconcilePlan plan = plan_reconcile(before, before_root, probes, std::move(new_pins));
  if (!plan.unplaced.empty()) return std::nullopt;
  for (const sexp::Edit& j : plan.edits)
    for (const sexp::Edit& e : symbol_edits)
      if (j.start <= e.end && e.start <= j.end) return std::nullopt;
  return JunctionEditPlan{std::move(plan.edits), plan.added, plan.pruned};
}

std::optional<JunctionEditPlan> junction_upkeep_edits(std::string_view text, sexp::SexpNode root,
                                                      std::vector<sexp::Point> old_pins,
                                                      std::vector<sexp::Point> new_pins) {
  if (text.find("(wire") == std::string_view::npos) return JunctionEditPlan{};
  // One grid of the new pin ends serves the probes and the upkeep.
  const NearPointSet new_ends(new_pins);
  std::vector<sexp::Point> probes = pin_change_probes(std::move(old_pins), new_ends);
  if (probes.empty()) return JunctionEditPlan{};
  ReconcilePlan plan = plan_reconcile(text, root, probes, std::move(new_pins), &new_ends);
  if (!plan.unplaced.empty()) return std::nullopt;
  return JunctionEditPlan{std::move(plan.edits), plan.added, plan.pruned};
}

PrunedJunctions prune_orphaned_junctions(std::string text, std::span<const sexp::SegmentItem> removed) {
  if (removed.empty()) return {std::move(text), 0};
  std::vector<TextJunction> candidates;
  const sexp::WireGrid cut(removed, kTolerance);
  for (TextJunction& j : read_text_junctions(text))
    if (cut.count_touching(j.at, 1) > 0) candidates.push_back(j);
  if (candidates.empty()) return {std::move(text), 0};
  auto tree = sexp::sexp_parse(text);
  if (!tree) return {std::move(text), 0};
  sexp::SexpNode root = tree->root();
  const sexp::WireGrid wires(sexp::read_wires(root), kTolerance);

  // Collected on the first dot where fewer than three wire ways meet, and
  // only then.
  std::optional<NearPointSet> pins;
  std::optional<bool> keep_when_pins_unknown;
  std::vector<sexp::Span> removals;
  std::optional<NearPointSet> sheet_pins;
  ExitScratch scratch;
  for (const TextJunction& j : candidates) {
    const std::size_t ways = junction_wire_exits(wires, j.at, scratch);
    if (ways == 0) {
      removals.push_back(j.removal);
      continue;
    }
    if (ways >= 3) continue;
    if (!pins) pins.emplace(all_pin_positions(root));
    if (!sheet_pins) sheet_pins.emplace(sexp::read_sheet_nodes(root));
    bool keep = false;
    if (!pins->empty()) {
      keep = ways + pins->count_near(j.at) + sheet_pins->count_near(j.at) >= 3;
    } else {
      if (!keep_when_pins_unknown) keep_when_pins_unknown = !sexp::read_placed_symbols(root).empty();
      keep = *keep_when_pins_unknown || ways + sheet_pins->count_near(j.at) >= 3;
    }
    if (!keep) removals.push_back(j.removal);
  }
  std::size_t count = removals.size();
  if (count == 0) return {std::move(text), 0};
  return {remove_spans(std::move(text), std::move(removals)), count};
}

}  // namespace tolvane::core
