// Planning a wire between pins of a loaded sheet: the pins of a placed
// component found by number, the straight pieces of a route, and everything
// of another net that the pieces would touch. Shared by the single and the
// batch pin-to-pin wiring, the net stubs and the bus fan-out; nothing here
// reads or writes a file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// One straight piece of a planned wire.
struct RouteSegment {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  friend bool operator==(const RouteSegment&, const RouteSegment&) = default;
};

// A library pin with the placement of the placed unit that carries it.
struct UnitPin {
  sexp::LibPinItem pin;
  sexp::SymbolPlacement placement;
};

// The pin with this number on any placed unit of the part the reference
// names on the sheet `root` (named_part.hpp: with `table`, as KiCad reads a
// KiCad 6 design's uses; units in file order, texts compared byte for byte),
// or the text a client reads: "Component '<ref>' not found", "Pin '<pin>' not
// found on '<ref>' (unit 1)" / "(units 1, 2)", "Library symbol '<lib_id>' not
// found", or several_parts_text when the reference names more than one part.
Result<UnitPin> component_units(const SheetProject& project, sexp::SexpNode root,
                                const std::vector<sexp::SexpNode>& lib_symbols,
                                std::string_view reference, std::string_view pin_number,
                                std::span<const UseReading> table = {});
// The same for the units of the part named already (named_part_units), so
// that a caller that has looked the part up does not look it up again.
Result<UnitPin> component_units(std::span<const NamedUnit> named,
                                const std::vector<sexp::SexpNode>& lib_symbols,
                                std::string_view reference, std::string_view pin_number);
// The pin's end on the sheet, rounded to 0.0001 mm.
Result<sexp::Point> locate_pin(const SheetProject& project, sexp::SexpNode root,
                               const std::vector<sexp::SexpNode>& lib_symbols,
                               std::string_view reference, std::string_view pin_number,
                               std::span<const UseReading> table = {});
Result<sexp::Point> locate_pin(std::span<const NamedUnit> named,
                               const std::vector<sexp::SexpNode>& lib_symbols,
                               std::string_view reference, std::string_view pin_number);

// Everything of another net that the planned wire would touch, as reasons
// ("pin R1.2 at (10.16, 5.08) (net GND)", "a wire end at ...", ...): items at
// an own endpoint never count, an endpoint inside exactly one wire joins that
// wire's net, and labels with `net_name` add their nets to the own ones.
std::vector<std::string> route_collisions(sexp::SexpNode root, const std::vector<RouteSegment>& segments,
                                          const std::vector<sexp::Point>& own_endpoints,
                                          std::optional<std::string_view> net_name);

// Horizontal first, then vertical: one segment when the points share x or y
// (within 0.01 mm), else two with the corner at (x2, y1).
std::vector<RouteSegment> route_hv(double x1, double y1, double x2, double y2);

// The route's wires inserted in `text` one after another (insert_wire_text),
// the first placed on `root`, the tree of `text`, and each later one on the
// text the one before made.
std::string insert_route_text(std::string text, sexp::SexpNode root, std::span<const RouteSegment> segments);

}  // namespace tolvane::core
