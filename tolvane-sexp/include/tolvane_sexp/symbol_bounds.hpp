// The box a symbol's drawing occupies: graphics and pins as written, text
// fields left out. Library boxes are in library coordinates (y up), placed
// boxes in sheet coordinates (y down).
#pragma once

#include <cstdint>

#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::sexp {

struct BoundingBox {
  bool found = false;
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
  // Takes in a point; a non-finite coordinate is ignored.
  void include(double x, double y);
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

// The node's own rectangles, text boxes, polylines, beziers, circles, arcs and
// pins (direct children only).
void accumulate_symbol_bounds(SexpNode symbol, BoundingBox& box);
// The node and every nested "symbol" below it, depth first.
void accumulate_nested_bounds(SexpNode symbol, BoundingBox& box);
BoundingBox lib_symbol_unit_bounds(SexpNode lib_symbol, std::uint32_t unit);
// The unit's library box, its four corners mapped as pins are mapped.
BoundingBox placed_symbol_bounds(SexpNode lib_symbol, const PlacedSymbolItem& symbol);
// The same from the unit's library box found already (lib_symbol_unit_bounds),
// for many placements of one unit.
BoundingBox placed_box_bounds(const BoundingBox& lib, const PlacedSymbolItem& symbol);

}  // namespace tolvane::sexp
