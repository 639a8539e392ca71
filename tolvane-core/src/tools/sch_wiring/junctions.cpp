#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane_core/tools/sch_pin_geometry.hpp"
#include "tolvane_core/tools/sch_placement.hpp"
#include "tolvane_core/tools/sch_point_index.hpp"
#include "tolvane_core/tools/sch_wire_cuts.hpp"
#include "tolvane_core/tools/sch_wire_text.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/parser.hpp"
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
};

// Every junction list whose removal span, parse and (at ...) can be read; the
// others are invisible to the upkeep, so it never removes what it cannot read.
std::vector<TextJunction> read_text_junctions(std::string_view text) {
  std::vector<TextJunction> out;
  for (std::size_t start : sexp::find_list_starts(text, "junction")) {
    auto span = sexp::item_removal_span(text, start);
    if (!span || span->end <= start) continue;
    auto tree = sexp::sexp_parse(text.substr(start, span->end - start));
    if (!tree) continue;
    auto at = sexp::node_at(tree->root());
    if (!at) continue;
    out.push_back(TextJunction{*span, sexp::Point{at->x, at->y}});
  }
  return out;
}

// The ways out of p along the wires: each wire ending there in the direction
// it leaves (ends leaving the same way count once), and each horizontal or
// vertical wire passing through it in both of its directions. With the pins
// and sheet pins there (one way each), KiCad draws a junction where three or
// more ways meet; at fewer a dot joins nothing that is not joined already.
std::size_t junction_wire_exits(const sexp::WireGrid& wires, sexp::Point p) {
  std::vector<long long> ways;
  auto add_way = [&](double dx, double dy) {
    // Tenths of a degree: a horizontal or vertical wire gives one of four.
    const long long way = std::llround(std::atan2(dy, dx) * 1800.0 / 3.14159265358979323846);
    const long long turned = (way % 3600 + 3600) % 3600;
    if (std::find(ways.begin(), ways.end(), turned) == ways.end()) ways.push_back(turned);
  };
  std::vector<std::size_t> seen;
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
    count(i);
    return true;
  });
  return ways.size();
}

// The number of pin ends, or sheet pins, of the grid within the tolerance.
std::size_t junction_grid_count(const PointGrid& grid, sexp::Point p) {
  std::size_t n = 0;
  if (grid.cells.empty()) return 0;
  GridNearWalk walk = grid_points_within_tolerance(grid, p.x, p.y);
  while (grid_points_within_tolerance_next(walk)) ++n;
  return n;
}

std::string remove_spans(std::string text, std::vector<sexp::Span> spans) {
  std::vector<sexp::Edit> edits;
  edits.reserve(spans.size());
  for (const sexp::Span& s : spans) edits.push_back(sexp::Edit{{}, s.begin, s.end});
  return sexp::apply_edits(std::move(text), std::move(edits));
}

// Junctions bucketed by grid cell, so each probe looks at nine cells.
struct JunctionGrid {
  PointGrid grid;
  explicit JunctionGrid(const std::vector<TextJunction>& junctions) {
    std::vector<sexp::Point> points;
    points.reserve(junctions.size());
    for (const auto& j : junctions) points.push_back(j.at);
    grid = build_point_grid(std::move(points), kTolerance).value_or(PointGrid{});
  }
  std::vector<std::size_t> near(sexp::Point p) const {
    std::vector<std::size_t> out;
    if (grid.cell_size <= 0) return out;
    GridNearWalk walk = grid_points_within_tolerance(grid, p.x, p.y);
    while (auto e = grid_points_within_tolerance_next(walk)) out.push_back(e->index);
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

namespace {

// reconcile_junctions on a text already parsed: `root` is the tree of `text`,
// which must stay where it is until the result is made.
JunctionReconcileResult reconcile_parsed(std::string& text, sexp::SexpNode root, std::span<const sexp::Point> points) {
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(root);
  const std::vector<sexp::SegmentItem> buses = sexp::read_buses(root);
  const std::vector<sexp::LabelItem> labels = sexp::collect_net_labels(root);
  auto index = build_point_index(root, wires, buses, labels, kTolerance);
  if (!index) return {std::move(text), 0, 0};
  const bool pins_unknown = index->pins.empty() && !sexp::read_placed_symbols(root).empty();

  const std::vector<TextJunction> junctions = read_text_junctions(text);
  const JunctionGrid by_cell(junctions);
  const sexp::WireGrid wire_grid(wires, kTolerance);

  std::vector<sexp::Span> removals;
  std::vector<sexp::Point> additions;
  for (const sexp::Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    if (point_grid_probe(*index, p.x, p.y)) continue;
    std::vector<std::size_t> near_dots = by_cell.near(p);
    const std::size_t pins_here = junction_grid_count(index->pin_grid, p);
    const std::size_t ways = junction_wire_exits(wire_grid, p);
    const std::size_t exits = ways + pins_here + junction_grid_count(index->sheet_pin_grid, p);
    if (!near_dots.empty()) {
      bool keep = exits >= 3 || (ways >= 1 && pins_unknown);
      if (!keep)
        for (std::size_t i : near_dots) removals.push_back(junctions[i].removal);
    } else if (pins_here > 0 && wire_grid.count_touching(p, 2) == 1 && point_index_probe(*index, p.x, p.y) &&
               !grid_any_near(index->no_connect_grid, p.x, p.y)) {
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

  JunctionReconcileResult result{{}, additions.size(), removals.size()};
  std::vector<sexp::Edit> edits;
  for (const sexp::Span& r : removals) edits.push_back(sexp::Edit{{}, r.begin, r.end});
  if (!additions.empty()) {
    // The wire a pin now meets on its inside is cut at the pin, so that KiCad
    // joins them there.
    for (sexp::Edit& e : wire_cut_edits(text, root, additions)) edits.push_back(std::move(e));
  }
  result.text = edits.empty() ? std::move(text) : sexp::apply_edits(std::move(text), std::move(edits));
  if (!additions.empty()) {
    // Each where KiCad orders it, in KiCad's layout: the lines around stay.
    std::string items;
    for (const sexp::Point& p : additions) items += sexp::junction_text(p.x, p.y);
    if (auto placed = schematic::insert_root_items(result.text, items)) result.text = std::move(*placed);
    else result.text = insert_before_first_symbol(std::move(result.text), items);
  }
  return result;
}

}  // namespace

JunctionReconcileResult reconcile_junctions(std::string text, std::span<const sexp::Point> points) {
  if (points.empty()) return {std::move(text), 0, 0};
  auto tree = sexp::sexp_parse(text);
  if (!tree) return {std::move(text), 0, 0};
  return reconcile_parsed(text, tree->root(), points);
}

JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, std::string after) {
  if (before.find("(wire") == std::string_view::npos) return {std::move(after), 0, 0};
  auto before_tree = sexp::sexp_parse(before);
  if (!before_tree) return {std::move(after), 0, 0};
  auto after_tree = sexp::sexp_parse(after);
  if (!after_tree) return {std::move(after), 0, 0};
  return reconcile_junctions_after_edit(before, before_tree->root(), std::move(after), after_tree->root());
}

JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, sexp::SexpNode before_root,
                                                       std::string after, sexp::SexpNode after_root) {
  if (before.find("(wire") == std::string_view::npos) return {std::move(after), 0, 0};
  const std::vector<sexp::Point> old_pins = all_pin_positions(before_root);
  const std::vector<sexp::Point> new_pins = all_pin_positions(after_root);
  auto old_grid = build_point_grid(old_pins, kTolerance);
  auto new_grid = build_point_grid(new_pins, kTolerance);
  if (!old_grid || !new_grid) return {std::move(after), 0, 0};

  std::vector<sexp::Point> probes;
  for (const sexp::Point& p : old_pins)
    if (!grid_any_near(*new_grid, p.x, p.y)) probes.push_back(p);
  for (const sexp::Point& p : new_pins)
    if (!grid_any_near(*old_grid, p.x, p.y)) probes.push_back(p);
  if (probes.empty()) return {std::move(after), 0, 0};
  return reconcile_parsed(after, after_root, probes);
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
  std::optional<PointGrid> pins;
  std::optional<bool> keep_when_pins_unknown;
  std::vector<sexp::Span> removals;
  std::optional<PointGrid> sheet_pins;
  for (const TextJunction& j : candidates) {
    const std::size_t ways = junction_wire_exits(wires, j.at);
    if (ways == 0) {
      removals.push_back(j.removal);
      continue;
    }
    if (ways >= 3) continue;
    if (!pins) pins = build_point_grid(all_pin_positions(root), kTolerance).value_or(PointGrid{});
    if (!sheet_pins) sheet_pins = build_point_grid(sexp::read_sheet_nodes(root), kTolerance).value_or(PointGrid{});
    bool keep = false;
    if (!pins->cells.empty()) {
      keep = ways + junction_grid_count(*pins, j.at) + junction_grid_count(*sheet_pins, j.at) >= 3;
    } else {
      if (!keep_when_pins_unknown) keep_when_pins_unknown = !sexp::read_placed_symbols(root).empty();
      keep = *keep_when_pins_unknown || ways + junction_grid_count(*sheet_pins, j.at) >= 3;
    }
    if (!keep) removals.push_back(j.removal);
  }
  std::size_t count = removals.size();
  if (count == 0) return {std::move(text), 0};
  return {remove_spans(std::move(text), std::move(removals)), count};
}

}  // namespace tolvane::core
