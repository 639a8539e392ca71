// The pins of one saved sheet on the sheet's nets, each net with a name of
// its own. A net that carries a label, a power symbol or a hidden power pin
// is called by it (`net_name_of_root`); a net of pins alone is called the way
// KiCad calls it in its netlist, after the pin that drives it:
// "Net-(R1-Pad2)", "Net-(D1-K)", "Net-(U1A-IN+)", and "unconnected-(J1-Pad1)"
// for a pin that nothing else reaches; a net of pins that runs into a
// hierarchical sheet is called after that sheet's pin, "SHEET/PIN" (KiCad
// puts the sheet's own path in front). So two unnamed nets never share a name.
//
// A pin is on the net of its end's micrometre key: pins that meet end on end
// are one net, a pin on the middle of a wire is not on it (KiCad joins wires
// to pins at the wire's ends only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

struct SheetPinNets {
  // `find_lib_symbol` of the sheet, in file order, each pin numbered as KiCad
  // reads it (a number "~" is none, "", but where KiCad 10 reads it as text).
  std::vector<PlacedSymbolPins> symbols;
  // For symbols[i].pins[j]: its end on the sheet and the root of its net.
  std::vector<std::vector<sexp::Point>> ends;
  std::vector<std::vector<PointKey>> roots;
  // The name of every net of pins that has no name in the model.
  std::unordered_map<PointKey, std::string, PointKeyHash> pin_driven_names;
  // For symbols[i].pins[j]: the net of its own that KiCad puts a no-connect
  // pin on where only no-connect pins meet (pins stacked at one point, each
  // "unconnected-(U2-NC-Pad13)", "unconnected-(U2-NC-Pad14)", ...); empty
  // for every other pin, which is on the net of its root.
  std::vector<std::vector<std::string>> own_nets;
};

// The Reference a net name shows for a placed symbol; by default its own
// Reference field. A sheet placed twice shows one symbol under a Reference per
// sheet instance, so a caller naming the nets of one instance gives that one.
using PinNetReference = std::function<std::string(const PlacedSymbolPins&)>;

// The unit a use of the sheet shows of a placed symbol: a sheet placed twice
// may show unit A of a quad op-amp in one use and unit C in the other, as the
// use's instance record says; none for the symbol's own (unit N).
using PinNetUnit = std::function<std::optional<std::uint32_t>(const sexp::PlacedSymbolItem&)>;

// Looks every pin end of the sheet up in `model` (built from the same tree) and
// names the nets that only pins make, each symbol as the use given shows it
// (its reference and unit; by default its own). Linear in the number of pins.
SheetPinNets sheet_pin_nets(sexp::SexpNode root, SchematicConnectivity& model,
                            const PinNetReference& reference_of = {}, const PinNetUnit& unit_of = {});

// The net's name: the model's, else the pin-driven one; none for a root that
// holds neither (a point without pins and without a label).
std::optional<std::string> sheet_net_name(const SchematicConnectivity& model, const SheetPinNets& pins,
                                          PointKey root);

// KiCad's letter of a unit in a reference ("A" for 1, "Z" for 26, "AA" for 27).
std::string unit_letters(std::uint32_t unit);

// The number of units of each definition the sheet `root` embeds, by its
// name: its highest unit number (a definition without unit sub-symbols has
// one).
std::unordered_map<std::string_view, std::uint32_t> unit_counts(sexp::SexpNode root);

}  // namespace tolvane::core
