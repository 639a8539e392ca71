// Small routines the board setup tools share: point lists, filters, Edge.Cuts
// items, layer ids, and the sorting of a live board's Edge.Cuts shapes.
#include <algorithm>

#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/layers.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::pcb_board {
namespace {

bool contains(std::span<const std::string> texts, std::string_view wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

}  // namespace


// The result is engaged when the name is rejected: a known type gives nullopt, and any other name
// comes back as a copy the caller can quote. The comparison is exact, so "Line" counts as unknown.
std::optional<std::string> is_unknown_graphic_type(std::string_view name) {
  static constexpr std::string_view known[] = {"arc",   "line",  "rect",   "poly",    "text",
                                               "curve", "shape", "circle", "textbox", "dimension"};
  if (std::find(std::begin(known), std::end(known), name) != std::end(known)) return std::nullopt;
  return std::string(name);
}


// The criteria are joined by "and", and one that is not set lets everything pass. A list that is
// set but empty matches nothing, which is different from no list at all.
bool graphic_filter_matches(const GraphicFilter& filter, std::string_view uuid, std::string_view type,
                            std::string_view layer) {
  if (filter.uuids && !contains(*filter.uuids, uuid)) return false;
  if (filter.types && !contains(*filter.types, type)) return false;
  if (filter.layer && *filter.layer != layer) return false;
  return true;
}

std::vector<ipc::AnyItem> edge_cuts_segment_items(std::span<const SegmentMm> segments, double stroke_width) {
  std::vector<ipc::AnyItem> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    out.push_back(ipc::pack_any(
        ipc::graphic_shape_message("Edge.Cuts", stroke_width, s.start.x, s.start.y, s.end.x, s.end.y),
        ipc::message_names::shape));
  }
  return out;
}

// Items come out in the order of the elements, one for each, so a caller may match them by index.
std::vector<ipc::AnyItem> edge_cuts_outline_items(std::span<const OutlineElement> elements, double stroke_width) {
  std::vector<ipc::AnyItem> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    if (const auto* s = std::get_if<SegmentMm>(&element)) {
      out.push_back(ipc::pack_any(
          ipc::graphic_shape_message("Edge.Cuts", stroke_width, s->start.x, s->start.y, s->end.x, s->end.y),
          ipc::message_names::shape));
      continue;
    }
    // Whatever is not a SegmentMm is taken to be an ArcMm. If OutlineElement gains a third
    // alternative, std::get throws std::bad_variant_access here until a branch is added.
    const auto& a = std::get<ArcMm>(element);
    out.push_back(ipc::pack_any(ipc::graphic_arc_message("Edge.Cuts", stroke_width, {a.start.x, a.start.y},
                                                         {a.mid.x, a.mid.y}, {a.end.x, a.end.y}),
                                ipc::message_names::shape));
  }
  return out;
}

std::set<std::int32_t> layer_id_set(std::span<const LayerEntry> layers) {
  std::set<std::int32_t> out;
  for (const auto& l : layers) out.insert(l.number);
  return out;
}

// Both ends belong to the range, and the lowest free id wins: for 5 to 8 with 5 and 6 used, the
// answer is 7. A full range, or one whose first is above its last, gives nullopt.
std::optional<std::int32_t> first_free_id_in_range(std::int32_t first, std::int32_t last,
                                                   const std::set<std::int32_t>& used) {
  for (std::int32_t id = first; id <= last; ++id) {
    if (!used.contains(id)) return id;
    if (id == last) break;  // no overflow past the end of the range
  }
  return std::nullopt;
}

// An indent that is given but empty is kept as no indentation; the four spaces stand in only for
// nullopt.
std::string indent_or_four_spaces(std::optional<std::string_view> indent) {
  return indent ? std::string(*indent) : std::string("    ");
}


// Splits the Edge.Cuts shapes in two: lines with both end points go to `segments` in nanometres,
// and everything else leaves a word in `kinds`. An empty `kinds` therefore means that the shapes
// found were plain lines alone.
EdgeCutsCensus edge_cuts_census(std::span<const ipc::AnyItem> items) {
  namespace bt = kiapi::board::types;
  static const std::int32_t edge_cuts = ipc::parse_board_layer_name("Edge.Cuts");
  EdgeCutsCensus out;
  for (const auto& item : items) {
    if (!ipc::any_type_is(item, ipc::message_names::shape)) continue;
    bt::BoardGraphicShape shape;
    if (!item.UnpackTo(&shape)) continue;
    if (shape.layer() != edge_cuts) continue;
    if (!shape.has_shape()) {
      out.kinds.emplace_back("unknown shape");
      continue;
    }
    const auto& g = shape.shape();
    switch (g.geometry_case()) {
      case kiapi::common::types::GraphicShape::kSegment: {
        const auto& s = g.segment();
        // A protobuf submessage that was not sent reads as its defaults, so without this test a
        // missing end point would pass for one at 0, 0.
        if (!s.has_start() || !s.has_end()) {
          out.kinds.emplace_back("line without end points");
          break;
        }
        out.segments.push_back({s.start().x_nm(), s.start().y_nm(), s.end().x_nm(), s.end().y_nm()});
        // A segment without an id adds nothing here, so `ids` can be shorter than `segments` and
        // the two must not be paired by index.
        if (shape.has_id() && !shape.id().value().empty()) out.ids.push_back(shape.id().value());
        break;
      }
      case kiapi::common::types::GraphicShape::kRectangle: out.kinds.emplace_back("rectangle"); break;
      case kiapi::common::types::GraphicShape::kArc: out.kinds.emplace_back("arc"); break;
      case kiapi::common::types::GraphicShape::kCircle: out.kinds.emplace_back("circle"); break;
      case kiapi::common::types::GraphicShape::kPolygon: out.kinds.emplace_back("polygon"); break;
      case kiapi::common::types::GraphicShape::kBezier: out.kinds.emplace_back("bezier"); break;
      case kiapi::common::types::GraphicShape::GEOMETRY_NOT_SET: out.kinds.emplace_back("unknown shape"); break;
    }
  }
  return out;
}

}  // namespace tolvane::core::pcb_board
