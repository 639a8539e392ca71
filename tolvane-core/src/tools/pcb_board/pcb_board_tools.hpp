// The board setup toolset's bodies and the small routines they share (those
// other toolsets use too are in board/board_edits.hpp). The descriptor table
// is toolset.cpp; everything here works on one board path as the client gave
// it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core {
struct ServerContext;
struct AddZoneRequest;
}

namespace tolvane::core::pcb_board {

// ---- the requests, each read once at the tool's table row ----

struct BoardRequest {
  std::string board;
};
struct BoardSourceRequest {
  std::string board;
  BoardSource source = BoardSource::Auto;
};
struct ActiveLayerRequest {
  std::string board;
  std::string layer;
};
struct AddLayerRequest {
  std::string board;
  std::string layer_name;
  std::string layer_type;
};
struct BoardTextRequest {
  std::string board;
  std::string text;
  double x = 0;
  double y = 0;
  std::string layer = "F.SilkS";
  double size = 1.0;
  double rotation = 0;
};
struct BoardSizeRequest {
  std::string board;
  double width = 0;
  double height = 0;
  double origin_x = 0;
  double origin_y = 0;
};
struct BoardOutlineRequest {
  std::string board;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double corner_radius = 0;
};
struct GraphicFilter {
  std::optional<std::vector<std::string>> uuids;
  std::optional<std::vector<std::string>> types;
  std::optional<std::string> layer;
};
struct DeleteGraphicsRequest {
  std::string board;
  GraphicFilter filter;
  bool dry_run = false;
};
struct DeleteZonesRequest {
  std::string board;
  board::ZoneFilter filter;
  bool dry_run = false;
};
struct MountingHoleRequest {
  std::string board;
  double x = 0;
  double y = 0;
  double drill = 3.2;
  std::string reference = "H1";
};
struct SvgLogoRequest {
  std::string board;
  std::string svg;
  double width_mm = 0;
  double x = 0;
  double y = 0;
  std::string layer = "F.SilkS";
};

Result<BoardRequest> read_board_request(const json& arguments);
Result<BoardSourceRequest> read_board_source_request(const json& arguments);
Result<ActiveLayerRequest> read_active_layer(const json& arguments);
Result<AddLayerRequest> read_add_layer(const json& arguments);
Result<BoardTextRequest> read_board_text(const json& arguments);
Result<BoardSizeRequest> read_board_size(const json& arguments);
Result<BoardOutlineRequest> read_board_outline(const json& arguments);
Result<DeleteGraphicsRequest> read_delete_graphics(const json& arguments);
Result<DeleteZonesRequest> read_delete_zones(const json& arguments);
Result<MountingHoleRequest> read_mounting_hole(const json& arguments);
Result<SvgLogoRequest> read_svg_logo(const json& arguments);

// ---- tool bodies, on the live-board context the table makes per call
// (tests pass a board session and lock inspector of their own) ----

Result<CallToolResult> set_active_layer(const ActiveLayerRequest& request, const ServerContext& context);
Result<CallToolResult> add_zone_body(const AddZoneRequest& request, const LiveBoardContext& live);

Result<CallToolResult> get_layer_list_in(const BoardSourceRequest& request, const LiveBoardContext& live);
Result<CallToolResult> get_board_extents_in(const BoardSourceRequest& request, const LiveBoardContext& live);
Result<CallToolResult> get_board_info_in(const BoardRequest& request, const LiveBoardContext& live);
Result<CallToolResult> add_board_text_in(const BoardTextRequest& request, const LiveBoardContext& live);
Result<CallToolResult> set_board_size_in(const BoardSizeRequest& request, const LiveBoardContext& live);
Result<CallToolResult> add_board_outline_in(const BoardOutlineRequest& request, const LiveBoardContext& live);
Result<CallToolResult> delete_graphics_in(const DeleteGraphicsRequest& request, const LiveBoardContext& live);
Result<CallToolResult> delete_zones_in(const DeleteZonesRequest& request, const LiveBoardContext& live);
Result<CallToolResult> add_layer_in(const AddLayerRequest& request, const LiveBoardContext& live);
Result<CallToolResult> add_mounting_hole_in(const MountingHoleRequest& request, const LiveBoardContext& live);
Result<CallToolResult> import_svg_logo_in(const SvgLogoRequest& request, const LiveBoardContext& live);

// ---- layer rows and the layer list ----

using LayerEntry = sexp::BoardLayerDefinition;

// {name, display_name, id, type, user_name, copper}; id, type and user_name
// come from the saved table's row and are null without one.
json board_layer_row(std::string_view name, std::string_view display_name, const sexp::BoardLayer* saved);

// The saved table in file order, its rows by KiCad's names, or the reason it
// could not be read. A plain read: the document lock is not taken.
Result<sexp::BoardLayerTable> read_saved_layer_table(const std::filesystem::path& board);

json layer_list_result(json rows, std::size_t copper_layer_count, json sources, json evidence,
                       std::optional<std::string> note);
CallToolResult saved_layer_list(const std::filesystem::path& board, const SavedFallbackReason& reason);

// ---- extents ----

struct ExtentsCounts {
  json unavailable_item_classes = json::array();
  json measured_item_counts = json::object();
  json unmeasured_item_counts = json::object();
  std::size_t item_count = 0;
  std::size_t skipped_item_count = 0;
  std::size_t shared_kiid_count = 0;
};


json board_extents_result(const std::optional<sexp::ItemBox>& bounds, const ExtentsCounts& counts,
                          std::string_view source, std::string_view bounds_source, json evidence);
CallToolResult saved_board_extents(const std::filesystem::path& board, const SavedFallbackReason& reason);

// ---- board text ----

// The new gr_text item, beginning with a line feed and two spaces, without a
// trailing line feed. The text and layer are quoted as KiCad strings.
std::string gr_text_item_text(std::string_view text, double x, double y, double rotation, std::string_view layer,
                              double size);

// ---- mounting holes ----

struct MountingHoleSpec {
  std::string reference;
  std::string library_id;  // "MountingHole:<stock name>"
  double drill = 0;        // as requested, not the table's
};
// The stock footprint whose drill is within 0.000001 mm of `drill`.
std::optional<MountingHoleSpec> mounting_hole_spec(double drill, std::string_view reference);
CallToolResult unshipped_drill_refusal(double drill);
// The hole built here when KiCad's library does not resolve: a line feed and
// two spaces first, no line feed after, four fresh UUIDs.
std::string inline_mounting_hole_text(double x, double y, const MountingHoleSpec& spec);


// ---- argument and filter routines ----

// The name back when it is none of the ten graphic kinds delete_graphics knows.
std::optional<std::string> is_unknown_graphic_type(std::string_view name);


bool graphic_filter_matches(const GraphicFilter& filter, std::string_view uuid, std::string_view type,
                            std::string_view layer);

struct SegmentMm {
  board::PointMm start, end;
};
struct ArcMm {
  board::PointMm start, mid, end;
};
using OutlineElement = std::variant<SegmentMm, ArcMm>;
std::vector<ipc::AnyItem> edge_cuts_segment_items(std::span<const SegmentMm> segments, double stroke_width);
std::vector<ipc::AnyItem> edge_cuts_outline_items(std::span<const OutlineElement> elements, double stroke_width);

std::set<std::int32_t> layer_id_set(std::span<const LayerEntry> layers);
std::optional<std::int32_t> first_free_id_in_range(std::int32_t first, std::int32_t last,
                                                   const std::set<std::int32_t>& used);
std::string indent_or_four_spaces(std::optional<std::string_view> indent);
// The spaces and tabs that begin the line after the one holding "(layers",
// when a "(" follows them.
std::optional<std::string_view> layer_table_indent(std::string_view text, std::size_t layers_offset);
// The ")" closing the list that opens at `start`; parentheses inside quoted
// strings do not count. None when the text ends first.
std::optional<std::size_t> list_close_offset(std::string_view text, std::size_t start);


// ---- live board records ----

struct EdgeCutsCensus {
  struct Segment {
    std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
  };
  std::vector<Segment> segments;
  std::vector<std::string> ids;
  std::vector<std::string> kinds;
};
EdgeCutsCensus edge_cuts_census(std::span<const ipc::AnyItem> items);

// ---- outline lines and arcs ----

// How many outlines the lines draw: lines joined through end points equal to
// the nanometre belong to one. No lines give 0.
std::size_t count_outline_groups(std::span<const EdgeCutsCensus::Segment> segments);
// round(mm x 1,000,000), halves away from zero, saturating; NaN gives 0.
std::int64_t whole_nanometres(double mm);
// The end points of a gr_line item's text in nanometres; none when it does
// not parse or lacks a numeric start or end.
std::optional<EdgeCutsCensus::Segment> gr_line_endpoints_nm(std::string_view item_text);
// New gr_line / gr_arc items: a line feed and two spaces first, no line feed
// after, a fresh UUID each, numbers in their shortest form.
std::string gr_line_item_text(double x1, double y1, double x2, double y2, std::string_view layer,
                              double stroke_width);
std::string gr_arc_item_text(board::PointMm start, board::PointMm mid, board::PointMm end, std::string_view layer,
                             double stroke_width);
std::string outline_items_text(std::span<const OutlineElement> pieces, std::string_view layer, double stroke_width);

struct ArgumentProblem {
  std::string field;
  std::string problem;
};
// The rectangle's pieces clockwise from the top-left corner; with a radius,
// four quarter arcs and the edges between them (an edge of no length left
// out).
std::expected<std::vector<OutlineElement>, ArgumentProblem> rounded_rectangle_outline(double x1, double y1,
                                                                                      double x2, double y2,
                                                                                      double corner_radius);

// ---- saved-board readers ----


struct SavedGraphicItem {
  std::string kind;
  std::string uuid;
  std::string layer;
  std::optional<board::PointMm> position;
  sexp::Span removal;
};
std::optional<SavedGraphicItem> read_saved_graphic_item(std::string_view text, sexp::Span item);

// {"uuid", "type", "layer", "x", "y"}; x and y null without a position.
json graphic_row(std::string_view uuid, std::string_view type, std::string_view layer,
                 const std::optional<board::PointMm>& position);

}  // namespace tolvane::core::pcb_board
