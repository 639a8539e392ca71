// Boxes of board items in board millimetres (x right, y down), the board
// inventory the extents tool reports, footprint boxes for placement and the
// board outline. Pure computations over a parsed tree: an item that cannot be
// measured gives none and is counted, never reported as a failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

struct ItemBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  friend bool operator==(const ItemBox&, const ItemBox&) = default;
};

// The smaller minimum and larger maximum per axis; a NaN operand yields to the other.
ItemBox merge_boxes(const ItemBox& a, const ItemBox& b);

enum class InventoryKind : std::uint8_t {
  Footprints = 0,
  Shapes = 1,
  Tracks = 2,
  Arcs = 3,
  Vias = 4,
  Zones = 5,
  TextBoxes = 6,
};
// "footprints", "shapes", "tracks", "arcs", "vias", "zones", "text_boxes".
const char* inventory_kind_name(InventoryKind kind);

struct InventoryItem {
  std::optional<std::string> uuid;
  ItemBox box;
  InventoryKind kind = InventoryKind::Footprints;
};

struct BoardInventory {
  std::vector<InventoryItem> items;
  std::size_t skipped_item_count = 0;
  std::map<std::string, std::size_t> unmeasured_item_counts;
};

// A footprint's (at x y [angle]).
struct FootprintPlacement {
  double x = 0, y = 0, angle = 0;
};

// A pad's drill offset, its centre in board coordinates and its own angle.
struct PadFrame {
  double offset_x = 0, offset_y = 0;
  double x = 0, y = 0;
  double angle = 0;
};

// An optional point mapping; an empty function leaves points as written.
using PointTransform = std::function<Point(Point)>;

BoardInventory board_inventory(SexpNode root);
std::optional<ItemBox> inventory_bounds(std::span<const InventoryItem> items);
std::map<std::string, std::size_t> count_items_by_kind(std::span<const InventoryItem> items);

std::optional<ItemBox> graphic_item_bounds(SexpNode item, const PointTransform& transform = {});
std::optional<ItemBox> pad_bounds(SexpNode pad, const FootprintPlacement& placement);
std::optional<ItemBox> pts_bounds(SexpNode pts, const PointTransform& transform = {});
std::optional<ItemBox> zone_bounds(SexpNode zone);
// The box of the circular arc through start, mid and end (the box of the
// three points when they are collinear).
ItemBox arc_bounds(double x1, double y1, double x2, double y2, double x3, double y3);
Point footprint_point_transform(const FootprintPlacement& placement, Point p);
Point pad_point_transform(const PadFrame& frame, Point p);
std::optional<Point> xy_pair(SexpNode list);
std::array<Point, 4> transform_four_points(const std::array<Point, 4>& points, const PointTransform& transform = {});
std::array<Point, 4> pad_corners_to_board(const std::array<Point, 4>& points, const PadFrame& frame);

// Where the footprint's box came from.
inline constexpr std::uint8_t kBoxFromCourtyard = 0;
inline constexpr std::uint8_t kBoxFromPads = 1;
inline constexpr std::uint8_t kBoxFromPosition = 2;

struct EdgeSegment {
  Point start;
  Point end;
};

struct FootprintBox {
  std::optional<std::string> reference;
  double x = 0, y = 0, angle = 0;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::uint8_t side = 0;  // 0 front, 1 back
  bool locked = false;
  std::uint8_t box_source = kBoxFromPosition;
  // The courtyard shapes on F.CrtYd and on B.CrtYd, in board coordinates
  // (for a box from the courtyard).
  std::vector<EdgeSegment> front_courtyard;
  std::vector<EdgeSegment> back_courtyard;
};

// The edges of one footprint graphic (fp_line, fp_rect, fp_poly, fp_arc,
// fp_circle) in board coordinates, arcs and circles as chords at most 1 µm
// inside the curve; none when it cannot be read.
std::optional<std::vector<EdgeSegment>> footprint_shape_edges(SexpNode item, const FootprintPlacement& placement);
// Whether the areas two closed outlines bound share some part, as KiCad's
// DRC finds courtyards overlapping: outlines that only touch, along a side or
// at a corner, do not overlap.
bool outlines_overlap(std::span<const EdgeSegment> a, std::span<const EdgeSegment> b);

struct FootprintBoxes {
  std::vector<FootprintBox> boxes;
  std::size_t skipped = 0;
};

inline constexpr std::uint8_t kOutlineMissing = 0;
inline constexpr std::uint8_t kOutlineRectangle = 1;
inline constexpr std::uint8_t kOutlineUnproven = 2;

struct BoardOutline {
  std::uint8_t kind = kOutlineMissing;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // for kinds 1 and 2
};

FootprintBoxes footprint_outline(SexpNode root);
BoardOutline board_outline_bounds(SexpNode root);
// Whether the segments are exactly the four edges of the rectangle with
// corners c0 (min, min), c1 (max, min), c2 (max, max), c3 (min, max).
bool segments_form_rectangle(std::span<const EdgeSegment> segments, const std::array<Point, 4>& corners);

}  // namespace tolvane::sexp
