#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::core {

namespace {

constexpr double kCutTolerance = 0.01;

// For each segment, the points of `points` on its inside, found through a
// grid of the segments' reach so that a point costs the wires of its cells
// only (a row of many wires in line is many cells).
std::vector<std::vector<sexp::Point>> cut_points_by_segment(std::span<const sexp::SegmentItem> segments,
                                                            std::span<const sexp::Point> points) {
  std::vector<std::vector<sexp::Point>> out(segments.size());
  if (segments.empty() || points.empty()) return out;
  // Each point's segments go on in the order of the points, whatever order
  // the cells give them in.
  sexp::BoxGrid reach(sexp::BoxGrid::kDefaultCell, sexp::BoxGrid::kOffGridOrigin);
  reach.reserve(segments.size());
  const double t = kCutTolerance, m = 2 * kCutTolerance;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const sexp::SegmentItem& s : segments) {
    // A slanted segment touches nothing (segment_touches).
    const bool straight = std::abs(s.x1 - s.x2) < t || std::abs(s.y1 - s.y2) < t;
    reach.insert(straight ? sexp::GridBox{std::min(s.x1, s.x2) - m, std::min(s.y1, s.y2) - m,
                                          std::max(s.x1, s.x2) + m, std::max(s.y1, s.y2) + m}
                          : sexp::GridBox{nan, nan, nan, nan});
  }
  for (std::size_t k = 0; k < points.size(); ++k) {
    // The cell of a point a few ahead is fetched while this one is asked
    // about.
    if (k + 8 < points.size()) reach.prefetch(sexp::point_box(points[k + 8], t));
    const sexp::Point& p = points[k];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    reach.visit(sexp::point_box(p, t), [&](std::size_t i) {
      const sexp::SegmentItem& s = segments[i];
      if (sexp::segment_touches(s, p, t) && point_inside_segment(p, s.x1, s.y1, s.x2, s.y2, t)) out[i].push_back(p);
      return true;
    });
  }
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (!out[i].empty()) out[i] = cut_points_on(segments[i], out[i], kCutTolerance);
  return out;
}

std::string cut_xy_text(sexp::Point p) { return "(xy " + sexp::format_coord(p.x) + " " + sexp::format_coord(p.y) + ")"; }

// The white space before the item on its line, or one tab when the item does
// not start its line.
std::string cut_item_indent(std::string_view text, std::size_t start) {
  std::size_t line = text.rfind('\n', start == 0 ? 0 : start - 1);
  std::size_t from = line == std::string_view::npos ? 0 : line + 1;
  if (from > start) return "\t";
  std::string_view lead = text.substr(from, start - from);
  if (lead.find_first_not_of(" \t") != std::string_view::npos) return "\t";
  return std::string(lead);
}

}  // namespace

std::vector<sexp::Point> cut_points_on(const sexp::SegmentItem& segment, std::span<const sexp::Point> points,
                                       double t) {
  std::vector<sexp::Point> inside;
  for (const sexp::Point& p : points)
    if (point_inside_segment(p, segment.x1, segment.y1, segment.x2, segment.y2, t)) inside.push_back(p);
  // Along the segment from its first end: a horizontal or vertical segment
  // orders its points by one coordinate.
  const bool vertical = std::fabs(segment.x1 - segment.x2) < t;
  const double from = vertical ? segment.y1 : segment.x1;
  auto along = [&](const sexp::Point& p) { return std::fabs((vertical ? p.y : p.x) - from); };
  std::stable_sort(inside.begin(), inside.end(),
                   [&](const sexp::Point& a, const sexp::Point& b) { return along(a) < along(b); });
  std::vector<sexp::Point> out;
  for (const sexp::Point& p : inside) {
    bool seen = false;
    for (const sexp::Point& q : out) seen = seen || (std::fabs(p.x - q.x) <= t && std::fabs(p.y - q.y) <= t);
    if (!seen) out.push_back(p);
  }
  return out;
}

std::vector<sexp::Edit> wire_cut_edits(std::string_view text, sexp::SexpNode root, std::span<const sexp::Point> points,
                                       std::vector<WireCut>* cuts, std::span<const std::string> leave_whole,
                                       std::string_view head) {
  std::vector<sexp::Edit> edits;
  if (points.empty()) return edits;
  // The wires that can be cut: written as one (pts (xy ..) (xy ..)) list.
  struct CuttableWire {
    sexp::SexpNode item;
    sexp::SexpNode first;
    sexp::SexpNode second;
  };
  std::vector<CuttableWire> items;
  std::vector<sexp::SegmentItem> segments;
  for (sexp::SexpNode item : root) {
    if (!item.is_list() || !item.has_head(head)) continue;
    auto pts = sexp::sexp_children_named(item, "pts");
    if (pts.size() != 1) continue;
    auto xys = sexp::sexp_children_named(pts.front(), "xy");
    if (xys.size() != 2) continue;
    auto segment = sexp::read_segment(item);
    if (!segment) continue;
    if (segment->uuid && std::find(leave_whole.begin(), leave_whole.end(), *segment->uuid) != leave_whole.end())
      continue;
    items.push_back(CuttableWire{item, xys[0], xys[1]});
    segments.push_back(*segment);
  }
  const auto by_segment = cut_points_by_segment(segments, points);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::vector<sexp::Point>& at = by_segment[i];
    if (at.empty()) continue;
    const CuttableWire& w = items[i];
    const sexp::SegmentItem& s = segments[i];
    const sexp::ByteSpan item_span = w.item.span();
    edits.push_back(sexp::Edit{cut_xy_text(at.front()), w.second.span().start, w.second.span().end});

    // Each further piece: the item's text with its own ends and UUID.
    const std::string_view source = w.item.source_text();
    std::optional<sexp::ByteSpan> uuid_span;
    for (sexp::SexpNode c : w.item)
      if (c.is_list() && c.has_head("uuid")) {
        uuid_span = c.span();
        break;
      }
    const std::string indent = cut_item_indent(text, item_span.start);
    const sexp::UuidQuoting uuid_form =
        uuid_span && text.substr(uuid_span->start, uuid_span->end - uuid_span->start).find('"') == std::string_view::npos
            ? sexp::UuidQuoting::bare
            : sexp::UuidQuoting::quoted;
    WireCut cut{s.uuid.value_or(""), at, {}};
    std::string pieces;
    for (std::size_t k = 0; k < at.size(); ++k) {
      const sexp::Point a = at[k];
      const sexp::Point b = k + 1 < at.size() ? at[k + 1] : sexp::Point{s.x2, s.y2};
      std::vector<sexp::Edit> local{
          sexp::Edit{cut_xy_text(a), w.first.span().start - item_span.start, w.first.span().end - item_span.start},
          sexp::Edit{cut_xy_text(b), w.second.span().start - item_span.start, w.second.span().end - item_span.start}};
      std::string uuid = sexp::new_uuid_string();
      // A piece's uuid in the cut item's own form: KiCad 6 and 7 wrote
      // them bare, and a file keeps one form.
      if (uuid_span)
        local.push_back(sexp::Edit{sexp::uuid_clause_text(uuid, uuid_form), uuid_span->start - item_span.start,
                                   uuid_span->end - item_span.start});
      else
        uuid.clear();
      pieces += "\n" + indent + sexp::apply_edits(std::string(source), std::move(local));
      cut.piece_uuids.push_back(std::move(uuid));
    }
    edits.push_back(sexp::Edit{std::move(pieces), item_span.end, item_span.end});
    if (cuts) cuts->push_back(std::move(cut));
  }
  return edits;
}

std::vector<WireCut> cut_model_wires(
    schematic::Schematic& model, std::span<const sexp::Point> points,
    const std::function<void(sexp::Point, const std::function<void(std::size_t)>&)>& candidates,
    const std::function<void(std::size_t)>& added) {
  std::vector<WireCut> cuts;
  if (points.empty()) return cuts;
  // Each wire's points, found against the wires as they stand before any cut.
  std::map<std::size_t, std::vector<sexp::Point>> by_wire;
  for (const sexp::Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    candidates(p, [&](std::size_t i) {
      if (i >= model.wires.size()) return;
      const auto& w = model.wires[i];
      if (!w.extra_points.empty() || !point_inside_segment(p, w.start.x, w.start.y, w.end.x, w.end.y, kCutTolerance))
        return;
      std::vector<sexp::Point>& at = by_wire[i];
      for (const sexp::Point& q : at)
        if (std::fabs(p.x - q.x) <= kCutTolerance && std::fabs(p.y - q.y) <= kCutTolerance) return;
      at.push_back(p);
    });
  }
  for (auto& [i, listed] : by_wire) {
    const auto& w = model.wires[i];
    const std::vector<sexp::Point> at =
        cut_points_on(sexp::SegmentItem{std::nullopt, w.start.x, w.start.y, w.end.x, w.end.y}, listed, kCutTolerance);
    if (at.empty()) continue;
    const schematic::Point far_end = model.wires[i].end;
    model.wires[i].end = {at.front().x, at.front().y};
    WireCut cut{model.wires[i].uuid, at, {}};
    for (std::size_t j = 0; j < at.size(); ++j) {
      schematic::SchematicWire piece = model.wires[i];
      piece.start = {at[j].x, at[j].y};
      piece.end = j + 1 < at.size() ? schematic::Point{at[j + 1].x, at[j + 1].y} : far_end;
      piece.uuid = sexp::new_uuid_string();
      cut.piece_uuids.push_back(piece.uuid);
      model.wires.push_back(std::move(piece));
      if (added) added(model.wires.size() - 1);
    }
    cuts.push_back(std::move(cut));
  }
  return cuts;
}

std::vector<WireCut> cut_model_wires(schematic::Schematic& model, std::span<const sexp::Point> points) {
  if (points.empty()) return {};
  std::vector<sexp::SegmentItem> segments;
  segments.reserve(model.wires.size());
  for (const auto& w : model.wires) segments.push_back(sexp::SegmentItem{std::nullopt, w.start.x, w.start.y, w.end.x, w.end.y});
  // The tolerance is a constant above zero: the build cannot fail.
  const SegmentIndex index = *build_segment_index(segments, kCutTolerance);
  return cut_model_wires(
      model, points,
      [&](sexp::Point p, const std::function<void(std::size_t)>& visit) {
        visit_segment_hits(index, p.x, p.y, [&](std::size_t i) {
          visit(i);
          return true;
        });
      },
      {});
}

}  // namespace tolvane::core
