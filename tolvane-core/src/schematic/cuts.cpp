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

namespace {

// A wire item written as one (pts (xy ..) (xy ..)) list: the only form that
// is cut or joined.
struct CuttableWire {
  sexp::SexpNode item;
  sexp::SexpNode first;
  sexp::SexpNode second;
};

std::vector<CuttableWire> cuttable_wires(sexp::SexpNode root, std::string_view head,
                                         std::vector<sexp::SegmentItem>& segments) {
  std::vector<CuttableWire> items;
  for (sexp::SexpNode item : root) {
    if (!item.is_list() || !item.has_head(head)) continue;
    auto pts = sexp::sexp_children_named(item, "pts");
    if (pts.size() != 1) continue;
    auto xys = sexp::sexp_children_named(pts.front(), "xy");
    if (xys.size() != 2) continue;
    auto segment = sexp::read_segment(item);
    if (!segment) continue;
    items.push_back(CuttableWire{item, xys[0], xys[1]});
    segments.push_back(*segment);
  }
  return items;
}

// Further pieces of a wire item: the item's own text with the ends of each
// piece and a fresh UUID in the item's own form (KiCad 6 and 7 wrote them
// bare, and a file keeps one form), each on a line of its own with the
// item's indentation, to go right after the item. The UUIDs, in order, go to
// `uuids` (empty ones for an item without a UUID).
std::string piece_texts(std::string_view text, const CuttableWire& w,
                        std::span<const std::pair<sexp::Point, sexp::Point>> pieces,
                        std::vector<std::string>& uuids) {
  const sexp::ByteSpan item_span = w.item.span();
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
  std::string out;
  for (const auto& [a, b] : pieces) {
    std::vector<sexp::Edit> local{
        sexp::Edit{cut_xy_text(a), w.first.span().start - item_span.start, w.first.span().end - item_span.start},
        sexp::Edit{cut_xy_text(b), w.second.span().start - item_span.start, w.second.span().end - item_span.start}};
    std::string uuid = sexp::new_uuid_string();
    if (uuid_span)
      local.push_back(sexp::Edit{sexp::uuid_clause_text(uuid, uuid_form), uuid_span->start - item_span.start,
                                 uuid_span->end - item_span.start});
    else
      uuid.clear();
    out += "\n" + indent + sexp::apply_edits(std::string(source), std::move(local));
    uuids.push_back(std::move(uuid));
  }
  return out;
}

}  // namespace

std::vector<sexp::Edit> wire_cut_edits(std::string_view text, sexp::SexpNode root, std::span<const sexp::Point> points,
                                       std::vector<WireCut>* cuts, std::span<const std::string> leave_whole,
                                       std::string_view head) {
  std::vector<sexp::Edit> edits;
  if (points.empty()) return edits;
  std::vector<sexp::SegmentItem> segments;
  std::vector<CuttableWire> items = cuttable_wires(root, head, segments);
  if (!leave_whole.empty()) {
    std::vector<CuttableWire> cut_items;
    std::vector<sexp::SegmentItem> cut_segments;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& uuid = segments[i].uuid;
      if (uuid && std::find(leave_whole.begin(), leave_whole.end(), *uuid) != leave_whole.end()) continue;
      cut_items.push_back(items[i]);
      cut_segments.push_back(segments[i]);
    }
    items = std::move(cut_items);
    segments = std::move(cut_segments);
  }
  const auto by_segment = cut_points_by_segment(segments, points);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::vector<sexp::Point>& at = by_segment[i];
    if (at.empty()) continue;
    const CuttableWire& w = items[i];
    const sexp::SegmentItem& s = segments[i];
    edits.push_back(sexp::Edit{cut_xy_text(at.front()), w.second.span().start, w.second.span().end});
    std::vector<std::pair<sexp::Point, sexp::Point>> pieces;
    for (std::size_t k = 0; k < at.size(); ++k)
      pieces.emplace_back(at[k], k + 1 < at.size() ? at[k + 1] : sexp::Point{s.x2, s.y2});
    WireCut cut{s.uuid.value_or(""), at, {}};
    edits.push_back(sexp::Edit{piece_texts(text, w, pieces, cut.piece_uuids), w.item.span().end, w.item.span().end});
    if (cuts) cuts->push_back(std::move(cut));
  }
  return edits;
}

namespace {

// The two wire items that end at `p` in line, on either side of it, when
// they are all that touches p: the pair a cut at p made, or that KiCad's
// editor breaks at a pin.
std::optional<std::pair<std::size_t, std::size_t>> wires_meeting_in_line(const sexp::WireGrid& grid, sexp::Point p) {
  std::vector<std::size_t> touching;
  grid.visit_touching(p, [&](std::size_t i) {
    touching.push_back(i);
    return touching.size() <= 2;
  });
  if (touching.size() != 2) return std::nullopt;
  // The way each leaves p: along x or y, and to which side.
  auto leaving = [&](std::size_t i) -> std::optional<std::pair<bool, int>> {
    const sexp::SegmentItem& s = grid.segment(i);
    const bool at_first = sexp::points_near({s.x1, s.y1}, p, kCutTolerance);
    const bool at_second = sexp::points_near({s.x2, s.y2}, p, kCutTolerance);
    if (at_first == at_second) return std::nullopt;
    const sexp::Point far = at_first ? sexp::Point{s.x2, s.y2} : sexp::Point{s.x1, s.y1};
    if (std::fabs(s.x1 - s.x2) < kCutTolerance) return std::pair{true, far.y > p.y ? 1 : -1};
    if (std::fabs(s.y1 - s.y2) < kCutTolerance) return std::pair{false, far.x > p.x ? 1 : -1};
    return std::nullopt;
  };
  auto a = leaving(touching[0]), b = leaving(touching[1]);
  if (!a || !b || a->first != b->first || a->second == b->second) return std::nullopt;
  return std::pair{touching[0], touching[1]};
}

}  // namespace

std::vector<sexp::Edit> wire_join_and_cut_edits(std::string_view text, sexp::SexpNode root,
                                                std::span<const sexp::Point> joins,
                                                std::span<const sexp::Point> cuts,
                                                std::vector<std::size_t>* removed_starts) {
  if (joins.empty()) return wire_cut_edits(text, root, cuts);
  std::vector<sexp::SegmentItem> segments;
  const std::vector<CuttableWire> items = cuttable_wires(root, "wire", segments);
  const sexp::WireGrid grid(segments, kCutTolerance, sexp::BoxGrid::kOffGridOrigin);

  // The items joined, as sets: each join puts two items in one.
  std::vector<std::size_t> parent(items.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto find = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  bool joined = false;
  for (const sexp::Point& p : joins) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    auto pair = wires_meeting_in_line(grid, p);
    // Only items with UUIDs are joined: the others cannot be told apart
    // from the wires that stay whole.
    if (!pair || !segments[pair->first].uuid || !segments[pair->second].uuid) continue;
    const std::size_t a = find(pair->first), b = find(pair->second);
    if (a == b) continue;
    parent[std::max(a, b)] = std::min(a, b);
    joined = true;
  }
  if (!joined) return wire_cut_edits(text, root, cuts);

  std::vector<std::vector<std::size_t>> chains(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) chains[find(i)].push_back(i);
  std::vector<sexp::Edit> edits;
  std::vector<std::string> whole;
  for (std::vector<std::size_t>& chain : chains) {
    if (chain.size() < 2) continue;
    const bool vertical = std::fabs(segments[chain.front()].x1 - segments[chain.front()].x2) < kCutTolerance;
    auto along = [&](sexp::Point q) { return vertical ? q.y : q.x; };
    auto low = [&](std::size_t i) {
      const sexp::SegmentItem& s = segments[i];
      return std::min(along({s.x1, s.y1}), along({s.x2, s.y2}));
    };
    std::sort(chain.begin(), chain.end(), [&](std::size_t a, std::size_t b) { return low(a) < low(b); });
    // The joined run from its low end to its high end, cut at the points
    // on its inside.
    auto low_end = [&](std::size_t i) {
      const sexp::SegmentItem& s = segments[i];
      return along({s.x1, s.y1}) <= along({s.x2, s.y2}) ? sexp::Point{s.x1, s.y1} : sexp::Point{s.x2, s.y2};
    };
    auto high_end = [&](std::size_t i) {
      const sexp::SegmentItem& s = segments[i];
      return along({s.x1, s.y1}) <= along({s.x2, s.y2}) ? sexp::Point{s.x2, s.y2} : sexp::Point{s.x1, s.y1};
    };
    const sexp::Point from = low_end(chain.front()), to = high_end(chain.back());
    std::vector<sexp::Point> stops{from};
    for (const sexp::Point& c : cut_points_on(sexp::SegmentItem{std::nullopt, from.x, from.y, to.x, to.y}, cuts,
                                              kCutTolerance))
      stops.push_back(c);
    stops.push_back(to);

    // The items first in the text are kept, one per piece (so the item a
    // cut kept whole stays), and take the pieces in order along the run,
    // each keeping its own direction and every end that stays where it is;
    // an item left over goes, and a piece left over follows the last item
    // as a copy of it.
    const std::size_t pieces = stops.size() - 1;
    std::vector<std::size_t> leaving;
    if (chain.size() > pieces) {
      std::vector<std::size_t> by_text = chain;
      std::sort(by_text.begin(), by_text.end());
      leaving.assign(by_text.begin() + static_cast<std::ptrdiff_t>(pieces), by_text.end());
      std::erase_if(chain, [&](std::size_t i) { return std::find(leaving.begin(), leaving.end(), i) != leaving.end(); });
    }
    auto rewrite = [&](sexp::SexpNode xy, sexp::Point q) {
      auto x = sexp::sexp_item_f64(xy, 1), y = sexp::sexp_item_f64(xy, 2);
      if (x && y && *x == q.x && *y == q.y) return;
      edits.push_back(sexp::Edit{cut_xy_text(q), xy.span().start, xy.span().end});
    };
    std::vector<sexp::Span> removals;
    for (std::size_t i : leaving)
      if (auto span = sexp::item_removal_span(text, items[i].item.span().start)) removals.push_back(*span);
    // A run whose items cannot all be taken out is left to the plain cuts.
    if (removals.size() != leaving.size()) continue;
    for (std::size_t r = 0; r < leaving.size(); ++r) {
      whole.push_back(*segments[leaving[r]].uuid);
      edits.push_back(sexp::Edit{{}, removals[r].begin, removals[r].end});
      if (removed_starts) removed_starts->push_back(items[leaving[r]].item.span().start);
    }
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const CuttableWire& w = items[chain[k]];
      const sexp::SegmentItem& s = segments[chain[k]];
      whole.push_back(*s.uuid);
      const bool forward = along({s.x1, s.y1}) <= along({s.x2, s.y2});
      const sexp::Point a = stops[k], b = stops[k + 1];
      rewrite(w.first, forward ? a : b);
      rewrite(w.second, forward ? b : a);
    }
    if (pieces > chain.size()) {
      const CuttableWire& last = items[chain.back()];
      const sexp::SegmentItem& s = segments[chain.back()];
      const bool forward = along({s.x1, s.y1}) <= along({s.x2, s.y2});
      std::vector<std::pair<sexp::Point, sexp::Point>> more;
      for (std::size_t k = chain.size(); k < pieces; ++k)
        more.emplace_back(forward ? stops[k] : stops[k + 1], forward ? stops[k + 1] : stops[k]);
      std::vector<std::string> uuids;
      edits.push_back(sexp::Edit{piece_texts(text, last, more, uuids), last.item.span().end, last.item.span().end});
    }
  }
  for (sexp::Edit& e : wire_cut_edits(text, root, cuts, nullptr, whole)) edits.push_back(std::move(e));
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
