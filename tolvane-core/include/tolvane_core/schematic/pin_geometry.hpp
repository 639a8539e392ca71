// Pin geometry and wire-end tests that the wiring and analysis tools share:
// where the symbol pins of a sheet end, which way the pin at a point faces,
// which way a wire stub leaving it should run, and whether a wire end touches
// anything. Directions are sheet directions (y pointing down).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::core {

// The outward angle (0, 90, 180 or 270) of the pin or pins whose ends lie
// within 0.01 mm of the point on both axes; none when no pin ends there, or
// when two of them face different ways (the point is ambiguous). The point
// is taken as given: callers round it to 0.0001 mm first.
std::optional<int> find_pin_at_point(sexp::SexpNode root, double x, double y);

struct StubDirection {
  std::string_view name;  // "right", "up", "left" or "down"
  double dx = 0;
  double dy = 0;
  double label_angle = 0;  // 180 for "left", else 0
  friend bool operator==(const StubDirection&, const StubDirection&) = default;
};

// The direction named exactly (case-sensitive); for "auto" the pin's outward
// direction when the angle is 0, 90, 180 or 270; "right" otherwise.
StubDirection resolve_stub_direction(std::string_view direction, std::optional<int> pin_angle);
// The resolved direction first; for "auto" only, then the two directions
// perpendicular to it, in the order right, up, left, down.
std::vector<StubDirection> stub_direction_candidates(std::string_view direction, std::optional<int> pin_angle);

// The end of every pin of every placed symbol whose definition is embedded,
// in document and library order; points that coincide stay in the list.
std::vector<sexp::Point> all_pin_positions(sexp::SexpNode root);
// all_pin_positions less the symbols none of whose pins can end in the box:
// every end in the box is there, in the same order as there, and maybe some
// outside it. A question about a few wires reads a few symbols, not all.
std::vector<sexp::Point> pin_positions_near(sexp::SexpNode root, const sexp::GridBox& box);

// Whether the wire end at the point touches nothing, asked of an index of the
// same sheet with its tolerance: no pin end, label (power entries aside),
// sheet pin, junction, no-connect flag or bus-entry wire side near it, no
// other wire end near it, and no horizontal or vertical wire passing through
// it away from that wire's own ends.
bool is_floating_wire_end(const SchematicPointIndex& index, double x, double y);

struct DanglingWireEnd {
  double x = 0;
  double y = 0;
  std::optional<std::string> wire_uuid;
  friend bool operator==(const DanglingWireEnd&, const DanglingWireEnd&) = default;
};

// The floating ends of the wires, asked of an index built from the same wire
// list: wire by wire in list order, the start before the end.
std::vector<DanglingWireEnd> find_dangling_wire_ends(const SchematicPointIndex& index,
                                                     std::span<const sexp::SegmentItem> wires);

}  // namespace tolvane::core
