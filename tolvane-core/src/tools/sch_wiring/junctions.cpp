#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane_core/tools/sch_pin_geometry.hpp"
#include "tolvane_core/tools/sch_placement.hpp"
#include "tolvane_core/tools/sch_point_index.hpp"
#include "tolvane_core/tools/sch_wire_text.hpp"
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
    bool pin_here = grid_any_near(index->pin_grid, p.x, p.y);
    bool pin_or_sheet_pin = pin_here || grid_any_near(index->sheet_pin_grid, p.x, p.y);
    // Only "none", "one" and "two or more" matter.
    const std::size_t w = wire_grid.count_touching(p, 2);
    if (!near_dots.empty()) {
      bool keep = w >= 2 || (w == 1 && (pin_or_sheet_pin || pins_unknown));
      if (!keep)
        for (std::size_t i : near_dots) removals.push_back(junctions[i].removal);
    } else if (w == 1 && point_index_probe(*index, p.x, p.y) && pin_here &&
               !grid_any_near(index->no_connect_grid, p.x, p.y)) {
      additions.push_back(sexp::Point{round4(p.x), round4(p.y)});
    }
  }

  std::sort(removals.begin(), removals.end(),
            [](const sexp::Span& a, const sexp::Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  std::sort(additions.begin(), additions.end(),
            [](const sexp::Point& a, const sexp::Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  additions.erase(std::unique(additions.begin(), additions.end()), additions.end());

  JunctionReconcileResult result{std::move(text), additions.size(), removals.size()};
  if (!removals.empty()) result.text = remove_spans(std::move(result.text), std::move(removals));
  if (!additions.empty()) {
    // All at the one anchor, in ascending order: one edit.
    std::string items;
    for (const sexp::Point& p : additions) items += sexp::junction_text(p.x, p.y);
    result.text = insert_before_first_symbol(std::move(result.text), items);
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
  const std::vector<sexp::Point> old_pins = all_pin_positions(before_tree->root());
  const std::vector<sexp::Point> new_pins = all_pin_positions(after_tree->root());
  auto old_grid = build_point_grid(old_pins, kTolerance);
  auto new_grid = build_point_grid(new_pins, kTolerance);
  if (!old_grid || !new_grid) return {std::move(after), 0, 0};

  std::vector<sexp::Point> probes;
  for (const sexp::Point& p : old_pins)
    if (!grid_any_near(*new_grid, p.x, p.y)) probes.push_back(p);
  for (const sexp::Point& p : new_pins)
    if (!grid_any_near(*old_grid, p.x, p.y)) probes.push_back(p);
  if (probes.empty()) return {std::move(after), 0, 0};
  return reconcile_parsed(after, after_tree->root(), probes);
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

  // Collected on the first dot that one wire alone touches, and only then.
  std::optional<PointGrid> pins;
  std::optional<bool> keep_when_pins_unknown;
  std::vector<sexp::Span> removals;
  for (const TextJunction& j : candidates) {
    const std::size_t w = wires.count_touching(j.at, 2);
    if (w == 0) {
      removals.push_back(j.removal);
      continue;
    }
    if (w >= 2) continue;
    if (!pins) pins = build_point_grid(all_pin_positions(root), kTolerance).value_or(PointGrid{});
    bool keep = false;
    if (!pins->cells.empty()) {
      keep = grid_any_near(*pins, j.at.x, j.at.y);
    } else {
      if (!keep_when_pins_unknown) keep_when_pins_unknown = !sexp::read_placed_symbols(root).empty();
      keep = *keep_when_pins_unknown;
    }
    if (!keep) removals.push_back(j.removal);
  }
  std::size_t count = removals.size();
  if (count == 0) return {std::move(text), 0};
  return {remove_spans(std::move(text), std::move(removals)), count};
}

}  // namespace tolvane::core
