// Refreshing embedded library symbols from the libraries (with a guard
// against moved pins) and placing library fields on a placed symbol.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::schematic {

struct LibSymbolRefresh {
  enum class Kind { Updated, Unchanged, LibraryMissing, NotEmbedded, PinsMoved };
  Kind kind = Kind::Unchanged;
  std::vector<std::string> messages;  // PinsMoved only
  bool operator==(const LibSymbolRefresh&) const = default;
};

struct LibraryPin {
  std::string number;
  double x = 0;
  double y = 0;
};

// The same placement record the document layer's pin geometry takes.
using SymbolPlacement = tolvane::sexp::SymbolPlacement;

struct FieldOffset {
  double x = 0;
  double y = 0;
  double angle = 0;
};

// Replaces, in the schematic text, each embedded definition that differs from
// its library. A library text that does not parse is never spliced in (the
// outcome is LibraryMissing); an embedded side that does not parse is replaced.
std::vector<LibSymbolRefresh> refresh_lib_symbols(std::string& schematic_text, const std::vector<std::string>& lib_ids,
                                                  bool allow_pin_moves, const SymbolLibraryResolver& resolver);
std::vector<LibraryPin> library_symbol_pins(const SchematicNode& symbol);
SymbolProperty new_symbol_property(std::string name, std::string value, double x, double y, double angle, bool hidden,
                                   const TextJustify& justify);
SymbolProperty place_library_property(const SymbolProperty& library_property, const SymbolPlacement& placement);
std::tuple<double, double, double> rotate_point_degrees(const std::optional<FieldOffset>& explicit_offset,
                                                        const FieldOffset& default_offset,
                                                        const SymbolPlacement& placement);

using tolvane::sexp::shortest_decimal;

}  // namespace tolvane::schematic
