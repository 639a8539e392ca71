// Pins of the library definitions embedded in a schematic's "lib_symbols"
// list, and where they land on the sheet. Library geometry has y pointing up;
// the sheet has y pointing down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::sexp {

struct LibPinItem {
  std::string number;
  std::string name;
  std::string electrical_type;  // the word after the head "pin"
  double x = 0;                 // connection point, library frame
  double y = 0;
  double angle = 0;  // from the connection point towards the body
  double length = 0;
  // `hide` (KiCad 6 to 8) or (hide yes) (KiCad 9 on) on the pin itself.
  bool hidden = false;
  friend bool operator==(const LibPinItem&, const LibPinItem&) = default;
};

// How a symbol stands on the sheet.
struct SymbolPlacement {
  double x = 0;
  double y = 0;
  double angle = 0;
  bool mirror_x = false;  // flips the vertical offset
  bool mirror_y = false;  // flips the horizontal offset
  friend bool operator==(const SymbolPlacement&, const SymbolPlacement&) = default;
};

SymbolPlacement placement_of(const PlacedSymbolItem& symbol);

std::optional<LibPinItem> read_lib_pin(SexpNode pin);
// Every pin of every unit, depth first.
std::vector<LibPinItem> read_all_symbol_pins(SexpNode symbol);
// The symbol's own pins, then those of the unit definitions that belong to the
// unit and body style (see `unit_definition_included`).
std::vector<LibPinItem> read_symbol_pins(SexpNode lib_symbol, std::uint32_t unit, std::uint32_t body_style = 1);
// UNIT of a unit definition named PREFIX_UNIT_STYLE ("Device:R_2_1" gives 2).
std::optional<std::uint32_t> parse_unit_number(std::string_view name);
// Whether a child "symbol" of a library symbol draws for the unit and body
// style: a definition without a readable name, or with unit 0, is shared by
// every unit, and one with style 0 by both body styles (KiCad's De Morgan
// alternates are style 2; a symbol placed without `convert` shows style 1).
bool unit_definition_included(SexpNode definition, std::uint32_t unit, std::uint32_t body_style = 1);

// The definition named by the symbol's lib_name, or its lib_id when it has none.
std::optional<SexpNode> sexp_find_lib_symbol(const std::vector<SexpNode>& lib_symbols, const PlacedSymbolItem& symbol);

// A library point mapped to the sheet: rotation, mirroring, y flip,
// translation, rounding to 0.0001 mm with negative zero made zero.
Point library_point_to_sheet(double x, double y, const SymbolPlacement& placement);
Point pin_position(const LibPinItem& pin, const SymbolPlacement& placement);
// The sheet direction in which the pin leaves its symbol: 0 right, 90 up,
// 180 left, 270 down.
int pin_outward_angle(const LibPinItem& pin, const SymbolPlacement& placement);

// The points that KiCad joins to a global net by name: one of kind `power` per
// "power_in" pin of each placed power symbol, named by the symbol's value (an
// empty one too), or, for a hidden pin in a sheet of KiCad 7's format or
// older (below 20230221), by the pin's name ("~" as an empty one);
// then one per hidden "power_in" pin of each other placed symbol, named by the
// pin's name (the invisible power pins of older libraries, which KiCad still
// ties to the net of that name). Symbols in file order, pins in library order.
std::vector<LabelItem> power_symbol_net_labels(SexpNode root);
// `read_labels` followed by `power_symbol_net_labels`.
std::vector<LabelItem> collect_net_labels(SexpNode root);

}  // namespace tolvane::sexp
