#include <cmath>
#include <optional>

#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::core {

namespace {

constexpr double kTolerance = 0.01;

}  // namespace

std::size_t insertion_anchor(std::string_view text) {
  for (const sexp::Span& span : sexp::child_list_spans(text, "kicad_sch")) {
    std::string_view child = text.substr(span.begin, span.end - span.begin);
    if (child.size() >= 7 && child.starts_with("(symbol") && child.find("(lib_id ") != std::string_view::npos)
      return span.begin;
  }
  std::size_t last = text.rfind(')');
  return last == std::string_view::npos ? text.size() : last;
}

namespace {

// The edit that puts new root items into the text before the anchor, each
// on a line of its own in the text's layout, so that no line around them
// changes; glued to the anchor, as they come, only where the text or the
// items do not read as lists.
sexp::Edit item_insertion(std::string_view text, std::string items) {
  const std::size_t anchor = insertion_anchor(text);
  if (auto placed = schematic::root_items_before(text, items, anchor))
    return sexp::Edit{std::move(placed->text), placed->at, placed->at};
  return sexp::Edit{std::move(items), anchor, anchor};
}

}  // namespace

std::string insert_before_first_symbol(std::string text, std::string_view item_text) {
  sexp::Edit edit = item_insertion(text, std::string(item_text));
  return sexp::apply_edits(std::move(text), {std::move(edit)});
}

bool point_inside_segment(sexp::Point p, double x1, double y1, double x2, double y2, double t) {
  return sexp::segment_inside(sexp::SegmentItem{std::nullopt, x1, y1, x2, y2}, p, t);
}

std::string insert_wire_text(std::string text, double x1, double y1, double x2, double y2) {
  std::optional<sexp::SexpTree> tree;
  if (auto parsed = sexp::sexp_parse(text)) tree = std::move(*parsed);
  std::optional<sexp::SexpNode> root;
  if (tree) root = tree->root();
  return insert_wire_text(std::move(text), root, x1, y1, x2, y2);
}

std::string insert_wire_text(std::string text, std::optional<sexp::SexpNode> root, double x1, double y1, double x2,
                             double y2) {
  std::vector<sexp::SegmentItem> segments;
  std::vector<sexp::Point> junctions;
  std::vector<sexp::Point> pins;
  if (root) {
    segments = sexp::read_wires(*root);
    junctions = sexp::read_junctions(*root);
    pins = all_pin_positions(*root);
  }
  segments.push_back(sexp::SegmentItem{std::nullopt, x1, y1, x2, y2});
  std::vector<sexp::Point> points = sexp::wire_junction_points(segments, kTolerance);
  sexp::NearPoints listed(kTolerance);
  for (const sexp::Point& q : points) listed.insert(q);
  for (const sexp::Point& pin : pins) {
    if (!point_inside_segment(pin, x1, y1, x2, y2, kTolerance) || listed.any_near(pin)) continue;
    points.push_back(pin);
    listed.insert(pin);
  }

  // The new wire goes in already cut at the points on its inside, the dots
  // there before included; the old wires are cut where the points lie on
  // theirs. The T-points count the whole sheet, so the dots already there
  // are looked up by grid cell rather than one by one. Every new item goes in
  // at the one anchor, each after the one before, so they are joined into
  // one edit.
  std::vector<sexp::Point> new_wire_cuts = points;
  for (const sexp::Point& j : junctions)
    if (point_inside_segment(j, x1, y1, x2, y2, kTolerance)) new_wire_cuts.push_back(j);
  std::string items;
  sexp::Point from{x1, y1};
  for (const sexp::Point& p : cut_points_on(segments.back(), new_wire_cuts, kTolerance)) {
    items += sexp::wire_text(from.x, from.y, p.x, p.y);
    from = p;
  }
  items += sexp::wire_text(from.x, from.y, x2, y2);
  auto dots = build_point_grid(std::move(junctions), kTolerance);
  for (const sexp::Point& p : points) {
    if (dots && grid_any_near(*dots, p.x, p.y)) continue;
    items += sexp::junction_text(p.x, p.y);
  }
  if (!root) return insert_before_first_symbol(std::move(text), items);
  std::vector<sexp::Edit> edits = wire_cut_edits(text, *root, points);
  edits.push_back(item_insertion(text, std::move(items)));
  return sexp::apply_edits(std::move(text), std::move(edits));
}

}  // namespace tolvane::core
