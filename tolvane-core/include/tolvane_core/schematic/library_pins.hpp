// The pins of the symbols placed on a saved sheet. A placed symbol carries no
// pins of its own: they are those of the library definition that the file
// embeds in its "lib_symbols" block, turned by the symbol's placement. The
// definition is used exactly as embedded; an "extends" entry is not followed,
// so a definition that only extends another one has no pins.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/error.hpp"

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
// The same with each symbol's unit as `unit_of` gives it, else its own (unit
// N): a sheet used twice may show unit A of a part in one use and unit C in
// the other, as the use's instance record says.
std::vector<PlacedSymbolPins> find_lib_symbol(
    sexp::SexpNode root, const std::function<std::optional<std::uint32_t>(const sexp::PlacedSymbolItem&)>& unit_of);
// The same for the placed symbols whose UUID is in `uuids` only.
std::vector<PlacedSymbolPins> find_lib_symbol(sexp::SexpNode root, const std::set<std::string>& uuids);
// The same for placed symbol items read elsewhere (each the list of one
// symbol, in the order given), with the definitions embedded in `root`.
std::vector<PlacedSymbolPins> find_lib_symbol(sexp::SexpNode root, std::span<const sexp::SexpNode> symbols);
// For each of `symbols` (placed symbols read from the sheet whose tree is
// `root`) whose definition is embedded, in order: visit(i, pins) with the
// pins of its unit, as find_lib_symbol finds them. For a caller that reads
// the symbols itself, to know which node each one is.
void visit_lib_pins(sexp::SexpNode root, std::vector<sexp::PlacedSymbolItem>& symbols,
                    const std::function<void(std::size_t, const std::vector<sexp::LibPinItem>&)>& visit);

// The connection ends of the symbol's pins on the sheet (`pin_position`,
// rounded to 0.0001 mm), in pin order.
std::vector<sexp::Point> pin_points(const PlacedSymbolPins& symbol);

// A pin of a placed unit: where it ends on the sheet, the way it points out
// of its symbol, and its length.
struct PlacedPinLocation {
  std::string number;
  std::string name;
  std::uint32_t unit = 1;
  double x = 0;
  double y = 0;
  int orientation_degrees = 0;
  double length_mm = 0;
};
struct PlacedUnitPins {
  std::uint32_t unit = 1;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::vector<PlacedPinLocation> pins;
};
// A component's units in file order; its place and rotation are those of its
// lowest-numbered unit.
struct ComponentPinLocations {
  std::string reference;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::vector<PlacedUnitPins> units;
};

// Where every pin of the component with the Reference ends on the sheet, unit
// by unit in file order. Fails
// with the text a client reads: no such component, a unit whose definition is
// not embedded, or an embedded definition that only extends another one.
// A part of a sheet used twice is found by the reference of either use (the
// records that count in `project`).
// On a sheet of a KiCad 6 design, `table` holds what KiCad reads of its
// parts in each use (use_table.hpp), and a part is found by those references.
Result<ComponentPinLocations> pin_locations_report(const SheetProject& project, sexp::SexpNode root,
                                  std::string_view reference,
                                  std::span<const UseReading> table = {});

// One report per Reference, in order, or the failure of that one.
std::vector<Result<ComponentPinLocations>> batch_pin_locations(const SheetProject& project, sexp::SexpNode root,
                         const std::vector<std::string>& references, std::span<const UseReading> table = {});

// Adds a junction wherever a pin of one of the placed symbols with these
// UUIDs lands inside a horizontal or vertical wire, away from its ends and
// from any junction, and cuts that wire at the pin, so that KiCad joins
// them; returns the points, in the file order of the symbols. The symbols
// are found by UUID, never by Reference: an unannotated "R?" is shared by
// any number of parts, whose pins must not be joined to the wires they
// happen to lie on. Planned on the text the model would save and made in the
// model, for a caller that saves it once with all else it changed (the part
// it placed): nothing is written here.
// `saved_text`, where the save writes more than the model's text (the root
// table's records of a KiCad 6 root, saved_root_text), is the text planned
// on: the plan reads no more of it than of the model's. `saved_tree`, when
// given, gets the tree of the text planned on where no junction was added
// (that text is then the one saved): the caller's proof of it, which is not
// parsed again.
Result<std::vector<sexp::Point>> add_pin_junctions_to_model(schematic::Schematic& model,
                                                           const std::vector<std::string>& symbol_uuids,
                                                           std::optional<sexp::SexpTree>* saved_tree = nullptr,
                                                           const std::string* saved_text = nullptr);

}  // namespace tolvane::core
