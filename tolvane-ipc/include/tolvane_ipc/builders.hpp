// Builders of kiapi item messages from the program's own terms (millimetres,
// degrees, layer and net names). Every length is written as nanometres by
// mm_to_nm; items built here never carry `id` or `parent` (KiCad assigns them)
// and carry the locked state 1 (unlocked). No builder talks to KiCad.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc/layers.hpp"

namespace tolvane::ipc {


// ---- conversions between footprint-local millimetres and board nanometres ----

struct NmPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const NmPoint&) const = default;
};


// Footprint-local mm to board nm; a coordinate outside KiCad's ±2147.483647 mm
// range (before or after placement) is PolygonEditError OutOfRange.
Result<std::vector<NmPoint>> footprint_points_to_board(const std::vector<Point>& points, NmPoint position,
                                                       double orientation);
// The inverse: board nm to footprint-local mm.
std::vector<Point> board_points_to_footprint(const std::vector<NmPoint>& points, NmPoint position,
                                             double orientation);
std::vector<kiapi::common::types::PolyLineNode> points_to_nodes(const std::vector<NmPoint>& points);
std::vector<NmPoint> point_node_coordinates(const kiapi::common::types::PolyLine& line);
// One closed PolyLine of point nodes per outline, no holes.
kiapi::common::types::PolySet outlines_to_poly_set(const std::vector<std::vector<Point>>& outlines);

// ---- footprint builder ----

struct TextPlacement {
  double x = 0;  // offset in the footprint frame, mm
  double y = 0;
  double angle = 0;  // relative to the footprint
};

struct LibraryPadDrill {
  double diameter = 0;
  std::optional<double> second_diameter;
  unsigned shape = 0;  // drill-shape index; KiCad's number is this plus one
};

struct LibraryPad {
  std::string number;
  std::string pad_type;  // "thru_hole", "smd", "connect", "np_thru_hole"
  std::string shape;     // "circle", "rect", "oval", ...
  std::vector<std::string> layers;
  Point position;  // relative to the footprint origin, mm
  double rotation = 0;
  Point size;
  double roundrect_ratio = 0;
  std::optional<LibraryPadDrill> drill;
};

struct LibraryDrawing {
  struct Line { std::string layer; Point start, end; double width = 0; };
  struct Rect { std::string layer; Point start, end; double width = 0; bool fill = false; };
  struct Circle { std::string layer; Point center, end; double width = 0; bool fill = false; };
  struct Arc { std::string layer; Point start, mid, end; double width = 0; };
  struct Poly { std::vector<Point> points; std::string layer; double width = 0; bool fill = false; };
  struct Text { std::string text; std::string layer; Point position; double angle = 0, size = 1, thickness = 0.15; };
  std::variant<Line, Rect, Circle, Arc, Poly, Text> value;
  const std::string& layer() const;
  // The footprint-file token of the kind: "fp_line", "fp_rect", ...
  std::string_view token() const;
};

struct Placement {
  double x = 0;  // mm
  double y = 0;
  double orientation = 0;  // degrees
};

// One packed Pad per library pad, placed on the board.
std::vector<AnyItem> library_pad_items(const std::vector<LibraryPad>& pads, const Placement& at);
// One packed BoardGraphicShape or BoardText, placed on the board.
AnyItem library_drawing_item(const LibraryDrawing& drawing, const Placement& at);

kiapi::board::types::Field footprint_text_field(const Placement& footprint, const std::string& footprint_layer,
                               const std::string& name, const std::string& text,
                               const TextPlacement& placement, bool visible);

Result<AnyItem> footprint_instance_from_library(
    const std::string& identifier, const std::string& reference, const std::string& value,
    const std::vector<LibraryPad>& pads, const std::vector<LibraryDrawing>& graphics,
    std::optional<TextPlacement> reference_placement, std::optional<TextPlacement> value_placement,
    const Placement& at, const std::string& layer);

// ---- copper and graphic builders ----

kiapi::board::types::Via via_message(const std::string& net, std::int32_t net_code, double x, double y, double drill,
                    double diameter);
kiapi::board::types::BoardGraphicShape graphic_shape_message(const std::string& layer, double width, double start_x,
                                            double start_y, double end_x, double end_y);
kiapi::board::types::Track track_segment_message(const std::string& net, std::int32_t net_code, const std::string& layer,
                                double width, double start_x, double start_y, double end_x, double end_y);
kiapi::board::types::Arc track_arc_message(const std::string& net, std::int32_t net_code, const std::string& layer,
                          double width, Point start, Point mid, Point end);
kiapi::board::types::BoardText board_text_message(const std::string& layer, const std::string& text, double x, double y,
                                 double size, double stroke_width, double angle, bool mirrored);
kiapi::board::types::BoardGraphicShape graphic_polygon_message(const std::string& layer, double width, bool filled,
                                              const std::vector<std::vector<Point>>& outlines);
kiapi::board::types::BoardGraphicShape graphic_arc_message(const std::string& layer, double width, Point start, Point mid,
                                          Point end);

struct ZoneRequest {
  std::string layer;
  std::string net;
  std::vector<Point> outline;
  std::string name;
  double clearance = 0;
  double min_thickness = 0;
  std::uint32_t priority = 0;
  std::int32_t pad_connection = 0;
};
kiapi::board::types::Zone copper_zone_message(const ZoneRequest& request, std::int32_t net_code);

struct CopperSegment {
  double start_x = 0, start_y = 0, end_x = 0, end_y = 0;
};
// One packed Track per segment, in order.
std::vector<AnyItem> track_items(const std::vector<CopperSegment>& segments, const std::string& net,
                                 std::int32_t net_code, const std::string& layer, double width);

// ---- packers of already-built messages ----
AnyItem pack_zone(const kiapi::board::types::Zone& zone);
AnyItem pack_footprint_3d_model(const kiapi::board::types::Footprint3DModel& model);
AnyItem pack_via(const kiapi::board::types::Via& via, std::string_view name = message_names::via);
AnyItem pack_arc(const kiapi::board::types::Arc& arc, std::string_view name = message_names::arc);
AnyItem pack_track(const kiapi::board::types::Track& track, std::string_view name = message_names::track);
AnyItem pack_pad(const kiapi::board::types::Pad& pad, std::string_view name = message_names::pad);

}  // namespace tolvane::ipc
