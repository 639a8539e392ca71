// What lies at a point of one saved schematic sheet, within a tolerance T:
// pin ends, wire ends, labels, sheet pins, junctions, no-connect flags,
// bus-entry ends, and the wires and buses passing through. "Near" is the
// tolerance square, |dx| <= T and |dy| <= T, not a circle, and unlike the
// connectivity model (equal micrometre keys) the pins of placed symbols are
// in it. Every grid has cells of size T, so a question looks at nine cells.
//
// The index is read-only after the build, and refers to the caller's wire,
// bus and label lists, which must outlive it unchanged.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// KiCad holds a schematic's coordinates in units of 0.1 um and joins two
// points only when they are equal in those units: a tolerance of half a unit
// is that rule, with room for the rounding of a computed pin end. A wire end
// 5 um off a pin is not on it.
inline constexpr double kKicadSamePointTolerance = 0.00005;

// ---- point grids ----

struct GridEntry {
  double x = 0;
  double y = 0;
  std::size_t index = 0;  // what it means depends on the grid
  friend bool operator==(const GridEntry&, const GridEntry&) = default;
};

struct GridCell {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

struct GridCellHash {
  std::size_t operator()(const GridCell& c) const noexcept { return PointKeyHash{}(PointKey{c.x, c.y}); }
};

struct PointGrid {
  std::unordered_map<GridCell, std::vector<GridEntry>, GridCellHash> cells;
  double cell_size = 0;
};

// The cell of a point: floor of each axis over the cell size, saturating.
GridCell grid_cell_of(const PointGrid& grid, double x, double y) noexcept;

// The i-th point becomes the entry (x, y, i). Fails only with InvalidTolerance.
Result<PointGrid> build_point_grid(std::vector<sexp::Point> points, double cell_size);

// Whether the entry lies in the square of half-side `t` around (x, y).
inline bool near_point(double ex, double ey, double x, double y, double t) noexcept {
  return std::abs(x - ex) <= t && std::abs(y - ey) <= t;
}

// An iteration over the entries of one grid near a point: the cells
// (cx + dx, cy + dy) with dx = -1, 0, +1 outside and dy = -1, 0, +1 inside,
// each cell's entries in insertion order. Start it with
// `grid_points_within_tolerance` and step it with
// `grid_points_within_tolerance_next` until that yields nothing.
struct GridNearWalk {
  const PointGrid* grid = nullptr;
  double x = 0;
  double y = 0;
  GridCell centre;
  int cell = 0;  // 0..8, 9 when done
  const std::vector<GridEntry>* entries = nullptr;
  std::size_t next_entry = 0;
};

GridNearWalk grid_points_within_tolerance(const PointGrid& grid, double x, double y) noexcept;
std::optional<GridEntry> grid_points_within_tolerance_next(GridNearWalk& walk);

bool grid_any_near(const PointGrid& grid, double x, double y);

// ---- the index ----

// One pin of one placed symbol, with its connection end on the sheet
// (`pin_position`, rounded to 0.0001 mm).
struct PinEnd {
  std::string reference;
  std::string value;
  sexp::LibPinItem pin;  // as the library gives it
  sexp::Point end;
  std::string uuid;  // its placed unit's, where it has one
};

struct SchematicPointIndex {
  std::vector<PinEnd> pins;
  std::span<const sexp::SegmentItem> wires;
  std::span<const sexp::LabelItem> labels;
  SegmentIndex wire_index;
  SegmentIndex bus_index;
  PointGrid bus_entry_grid;   // wire-side ends of the bus entries
  PointGrid wire_end_grid;    // start of wire i: 2i, its end: 2i + 1
  PointGrid label_grid;       // the entries of `labels` that are not power entries
  PointGrid pin_grid;         // index = position in `pins`
  PointGrid sheet_pin_grid;   // index = position in `read_sheet_nodes`
  PointGrid junction_grid;    // index = position in `read_junctions`
  PointGrid no_connect_grid;  // index = position in `read_no_connects`
  // The ends of the hidden power-input pins of ordinary symbols that share
  // their name with another entry of the sheet: KiCad joins such a pin to
  // the global net of its name, so it is connected without a wire.
  std::unordered_set<PointKey, PointKeyHash> pins_joined_by_name;
  double tolerance = 0;
};

// `wires`, `buses` and `labels` are `read_wires`, `read_buses` and
// `collect_net_labels` of the same tree, and must outlive the index. Fails
// only with InvalidTolerance: the tolerance becomes every cell size, so it
// must be a finite number above zero.
Result<SchematicPointIndex> build_point_index(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
                                              std::span<const sexp::SegmentItem> buses,
                                              std::span<const sexp::LabelItem> labels, double tolerance);

// Whether the pin is a hidden power-input pin that KiCad joins by its name to
// another item of the sheet (a power symbol, a label, another such pin).
bool pin_joined_by_name(const SchematicPointIndex& index, const PinEnd& pin);

// Whether a pin end at the point is connected to anything: a wire end, a
// label or a sheet pin near it, or a second pin end; else a junction near it
// with a wire through the point. Bus entries, buses, no-connect flags and
// power entries do not count, so a pin end on the middle of a wire is
// connected only when a junction stands there too.
bool point_index_is_connected(const SchematicPointIndex& index, double x, double y);

struct PointItems {
  std::vector<const PinEnd*> pins;     // in their order in `pins`
  std::vector<sexp::Point> junctions;  // in file order
};
PointItems point_index_items_at(const SchematicPointIndex& index, double x, double y);

// Some wire passes through the point away from both of its ends.
bool point_index_probe(const SchematicPointIndex& index, double x, double y);
// Some wire passes through the point, ends included.
bool point_index_wire_at(const SchematicPointIndex& index, double x, double y);
// Some bus passes through the point, ends included.
bool point_grid_probe(const SchematicPointIndex& index, double x, double y);

}  // namespace tolvane::core
