// The lists and rows that the power tree, the rail trace, the component
// context and the audits write from the rail walk and the graph.
#include <algorithm>

#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

using sexp::netlist_component_dnp;
using sexp::netlist_component_value;

// An unknown name is a failure that quotes the name, not a null pointer, so callers can use the
// result without a check of their own.
Result<const DesignNet*> named_net(const DesignGraph& graph, const std::string& name) {
  auto it = graph.net_index.find(name);
  if (it == graph.net_index.end())
    return fail("the design graph has no net named " + text::debug_quoted(name) + " (no entry found for key)");
  return net_at(graph, it->second);
}

}  // namespace

Result<std::string> part_value_in_variant(const DesignGraph& graph, std::string_view reference,
                                          const OptionalVariant& variant) {
  TOLVANE_ASSIGN_OR_RETURN(const DesignPart* part, part_by_reference(graph, reference));
  return netlist_component_value(*part, variant);
}

// Pins come out by ascending net position, then in the order of the net's nodes. A null set gives
// an empty list, and pins marked no-connect are left out. A pin without a function keeps its place
// in the list with default name parts.
Result<std::vector<PartPin>> part_pins_on_nets(const DesignGraph& graph, std::string_view reference,
                                               const std::set<std::size_t>* nets) {
  std::vector<PartPin> pins;
  if (!nets) return pins;
  for (std::size_t position : *nets) {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, position));
    for (const DesignPin& pin : net->nodes) {
      if (pin.reference != reference || pin.no_connect) continue;
      PinNameParts parts = pin.pin_function ? split_pin_name(*pin.pin_function) : PinNameParts{};
      pins.push_back({std::move(parts.stem), std::move(parts.index), pin, position});
    }
  }
  return pins;
}

// Adds to the caller's set without clearing it, so names from several maps can be gathered. A rail
// fed by two parts appears once.
void stage_output_names(const StageMap& stages, std::set<std::string>& names) {
  for (const auto& [key, stage] : stages) names.insert(key.second);
}

// Takes no variant, so whether a connector is fitted plays no part in the result. One unknown net
// name fails the whole call.
Result<std::set<std::string>> connectors_on_nets(const DesignGraph& graph, const std::vector<std::string>& names) {
  std::set<std::string> found;
  for (const std::string& name : names) {
    TOLVANE_ASSIGN_OR_RETURN(auto net, named_net(graph, name));
    for (const DesignPin& pin : net->nodes)
      if (is_connector_reference(pin.reference)) found.insert(pin.reference);
  }
  return found;
}

Result<std::set<std::string>> capacitors_on_nets(const DesignGraph& graph, const OptionalVariant& variant,
                                                 const std::vector<std::size_t>& nets) {
  std::set<std::string> found;
  for (std::size_t position : nets) {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, position));
    for (const DesignPin& pin : net->nodes) {
      // A capacitor with both pins on the given nets is met twice; once it is in the set, the part
      // lookup is skipped.
      if (reference_prefix(pin.reference) != "C" || found.contains(pin.reference)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      if (!netlist_component_dnp(*part, variant)) found.insert(pin.reference);
    }
  }
  return found;
}

// Lines follow the order of `nets`, then the row order in the index. A net with no entry in the
// index adds nothing, while a row beyond the pad table is a failure, as index and table then
// disagree. Pad 3 of U1 at x 12.5 and y 7 reads "U1.3 at (12.50, 7.00)".
Result<std::vector<std::string>> board_pad_lines(const BoardPadIndex& pads, const std::vector<std::string>& nets) {
  std::vector<std::string> lines;
  for (const std::string& name : nets) {
    auto it = pads.by_net.find(name);
    if (it == pads.by_net.end()) continue;
    for (std::size_t row : it->second) {
      if (row >= pads.pads.size())
        return fail("board pad row " + std::to_string(row) + " is out of range: the board pad table has " +
                    std::to_string(pads.pads.size()) + " rows");
      const BoardPad& pad = pads.pads[row];
      lines.push_back(pad.reference + "." + pad.pad + " at (" + sexp::fixed_decimals(pad.x, 2) + ", " +
                      sexp::fixed_decimals(pad.y, 2) + ")");
    }
  }
  return lines;
}

// The set orders references as text, so C10 comes before C2. A reference the graph does not know
// fails the call, and no partial list is returned.
Result<std::vector<std::string>> reference_value_lines(const DesignGraph& graph, const OptionalVariant& variant,
                                                       const std::set<std::string>& references) {
  std::vector<std::string> lines;
  for (const std::string& reference : references) {
    TOLVANE_ASSIGN_OR_RETURN(auto value, part_value_in_variant(graph, reference, variant));
    lines.push_back(reference + " = " + value);
  }
  return lines;
}

// Each pair gives its own line, such as "R5 = 10k to +3V3". A resistor network that reaches two
// rails therefore has two lines with the same value.
Result<std::vector<std::string>> pull_up_lines(const DesignGraph& graph, const OptionalVariant& variant,
                                               const std::set<ReferenceNet>& pulls) {
  std::vector<std::string> lines;
  for (const auto& [reference, net] : pulls) {
    TOLVANE_ASSIGN_OR_RETURN(auto value, part_value_in_variant(graph, reference, variant));
    lines.push_back(reference + " = " + value + " to " + net);
  }
  return lines;
}

}  // namespace tolvane::core
