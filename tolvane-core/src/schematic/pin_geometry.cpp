/*
 * Works out which way a stub should leave a pin and finds wire ends that meet nothing. The outward
 * angle found at a point is the optional angle that the direction functions take, and a table of
 * four unit vectors turns it into a direction. The wire end checks are separate and read only a
 * prebuilt point index.
 */
#include <array>
#include <cmath>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"

namespace tolvane::core {

namespace {

// A pin end is "at" a point within this distance on each axis.
constexpr double kPinMatchTolerance = 0.01;

struct StubRow {
  std::string_view name;
  double dx;
  double dy;
  int angle;
};

// Sheet directions, y pointing down; the table order is the order of the
// perpendicular candidates.
constexpr std::array<StubRow, 4> kStubRows{{
    {"right", 1, 0, 0},
    {"up", 0, -1, 90},
    {"left", -1, 0, 180},
    {"down", 0, 1, 270},
}};

StubDirection stub_of(const StubRow& row) {
  // The second modulo lifts negative angles into 0 to 359: -180 stays -180 after the first, then
  // becomes 180. Only left gets 180; up and down share 0 with right.
  int reduced = ((row.angle % 360) + 360) % 360;
  return StubDirection{row.name, row.dx, row.dy, reduced == 180 ? 180.0 : 0.0};
}

const StubRow& row_named(std::string_view name) {
  for (const StubRow& r : kStubRows) {
    if (r.name == name) return r;
  }
  return kStubRows[0];
}

}  // namespace

std::optional<int> find_pin_at_point(sexp::SexpNode root, double x, double y) {
  std::optional<int> angle;
  for (const PlacedSymbolPins& placed : find_lib_symbol(root)) {
    for (const sexp::LibPinItem& pin : placed.pins) {
      sexp::Point p = sexp::pin_position(pin, placed.placement);
      if (!near_point(p.x, p.y, x, y, kPinMatchTolerance)) continue;
      int a = sexp::pin_outward_angle(pin, placed.placement);
      // Stacked pins must agree on the angle. Ends facing 0 and 180 give nullopt, which a caller
      // cannot tell from no pin at all.
      if (!angle) angle = a;
      else if (*angle != a) return std::nullopt;
    }
  }
  return angle;
}

StubDirection resolve_stub_direction(std::string_view direction, std::optional<int> pin_angle) {
  if (direction == "up" || direction == "left" || direction == "down" || direction == "right")
    return stub_of(row_named(direction));
  if (direction == "auto" && pin_angle) {
    for (const StubRow& r : kStubRows) {
      if (r.angle == *pin_angle) return stub_of(r);
    }
  }
  // Reached by an unknown word, and by "auto" with no angle or one that is not exactly 0, 90, 180
  // or 270.
  return stub_of(kStubRows[0]);
}

std::vector<StubDirection> stub_direction_candidates(std::string_view direction, std::optional<int> pin_angle) {
  std::vector<StubDirection> out{resolve_stub_direction(direction, pin_angle)};
  if (direction != "auto") return out;
  const StubDirection first = out.front();
  for (const StubRow& r : kStubRows) {
    // A zero dot product keeps the two perpendicular rows and drops the opposite one: up is
    // followed by right, then left.
    if (r.dx * first.dx + r.dy * first.dy == 0) out.push_back(stub_of(r));
  }
  return out;
}

bool is_floating_wire_end(const SchematicPointIndex& index, double x, double y) {
  for (const PointGrid* grid : {&index.pin_grid, &index.label_grid, &index.sheet_pin_grid, &index.junction_grid,
                                &index.no_connect_grid, &index.bus_entry_grid}) {
    if (grid_any_near(*grid, x, y)) return false;
  }
  // The end asked about is one of the wire ends near its own point.
  {
    GridNearWalk w = grid_points_within_tolerance(index.wire_end_grid, x, y);
    // The first hit is taken as the end itself, so the index must already hold it; a second hit is
    // another end.
    if (grid_points_within_tolerance_next(w) && grid_points_within_tolerance_next(w)) return false;
  }
  return !point_index_probe(index, x, y);
}

std::vector<DanglingWireEnd> find_dangling_wire_ends(const SchematicPointIndex& index,
                                                     std::span<const sexp::SegmentItem> wires) {
  std::vector<DanglingWireEnd> out;
  for (const sexp::SegmentItem& w : wires) {
    // A wire loose at both ends yields two entries with the same uuid, start first.
    if (is_floating_wire_end(index, w.x1, w.y1)) out.push_back({w.x1, w.y1, w.uuid});
    if (is_floating_wire_end(index, w.x2, w.y2)) out.push_back({w.x2, w.y2, w.uuid});
  }
  return out;
}

}  // namespace tolvane::core
