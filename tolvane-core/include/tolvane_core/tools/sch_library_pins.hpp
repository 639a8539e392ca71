// The pins of the symbols placed on a saved sheet. A placed symbol carries no
// pins of its own: they are those of the library definition that the file
// embeds in its "lib_symbols" block, turned by the symbol's placement. The
// definition is used exactly as embedded; an "extends" entry is not followed,
// so a definition that only extends another one has no pins.
#pragma once

#include <vector>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// One placed symbol with the library pins of its unit (the definition's own
// pins, then those of its unit definitions for unit 0 or the placed unit), in
// library order. Every pin stands on the sheet by `placement`.
struct PlacedSymbolPins {
  sexp::PlacedSymbolItem symbol;
  sexp::SymbolPlacement placement;
  std::vector<sexp::LibPinItem> pins;
};

// Every placed symbol of the sheet whose definition is embedded, in file
// order; a symbol whose definition is missing is left out. Never fails.
std::vector<PlacedSymbolPins> find_lib_symbol(sexp::SexpNode root);

// The connection ends of the symbol's pins on the sheet (`pin_position`,
// rounded to 0.0001 mm), in pin order.
std::vector<sexp::Point> pin_points(const PlacedSymbolPins& symbol);

}  // namespace tolvane::core
