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

Result<std::string> value_of(const DesignGraph& graph, std::string_view reference, const OptionalVariant& variant) {
  TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, reference));
  return netlist_component_value(*part, variant);
}

Result<const DesignNet*> named_net(const DesignGraph& graph, const std::string& name) {
  auto it = graph.net_index.find(name);
  if (it == graph.net_index.end())
    return fail("the design graph has no net named " + text::debug_quoted(name) + " (no entry found for key)");
  return net_at(graph, it->second);
}

json texts_array(const std::set<std::string>& texts) {
  json out = json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

std::string pin_text(const RailPowerPin& pin) {
  std::string out = pin.reference + "." + pin.pin;
  if (pin.pin_function) out += " (" + *pin.pin_function + ")";
  return out;
}

std::string pair_text(const ReferenceValue& pair) { return pair.first + " = " + pair.second; }


}  // namespace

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

void stage_output_names(const StageMap& stages, std::set<std::string>& names) {
  for (const auto& [key, stage] : stages) names.insert(key.second);
}

Result<json> stage_rows(const DesignGraph& graph, const OptionalVariant& variant, const StageMap& stages) {
  json rows = json::array();
  for (const auto& [key, stage] : stages) {
    TOLVANE_ASSIGN_OR_RETURN(auto value, value_of(graph, key.first, variant));
    rows.push_back(json{{"reference", key.first},
                        {"value", value},
                        {"inputs", texts_array(stage.inputs)},
                        {"output", key.second},
                        {"through", texts_array(stage.through)},
                        {"evidence", stage.evidence}});
  }
  return rows;
}

Result<json> source_rows(const DesignGraph& graph, const OptionalVariant& variant, const SourceMap& sources) {
  json rows = json::array();
  for (const auto& [rail, feeds] : sources) {
    auto it = graph.net_index.find(rail);
    if (it == graph.net_index.end())
      return fail("the design graph has no net named " + text::debug_quoted(rail) + " (no entry found for key)");
    TOLVANE_ASSIGN_OR_RETURN(auto trace, (walk_rail(graph, it->second, variant)));
    TOLVANE_ASSIGN_OR_RETURN(auto connectors, connectors_on_nets(graph, trace.member_nets));
    rows.push_back(json{{"rail", rail}, {"feeds", texts_array(feeds)}, {"connectors", texts_array(connectors)}});
  }
  return rows;
}

Result<json> unresolved_rows(const DesignGraph& graph, const OptionalVariant& variant,
                             const UnresolvedMap& unresolved) {
  json rows = json::array();
  for (const auto& [reference, reason] : unresolved) {
    TOLVANE_ASSIGN_OR_RETURN(auto value, value_of(graph, reference, variant));
    rows.push_back(json{{"reference", reference}, {"value", value}, {"reason", reason}});
  }
  return rows;
}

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
      if (reference_prefix(pin.reference) != "C" || found.contains(pin.reference)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      if (!netlist_component_dnp(*part, variant)) found.insert(pin.reference);
    }
  }
  return found;
}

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

Result<std::vector<std::string>> reference_value_lines(const DesignGraph& graph, const OptionalVariant& variant,
                                                       const std::set<std::string>& references) {
  std::vector<std::string> lines;
  for (const std::string& reference : references) {
    TOLVANE_ASSIGN_OR_RETURN(auto value, value_of(graph, reference, variant));
    lines.push_back(reference + " = " + value);
  }
  return lines;
}

Result<std::vector<std::string>> pull_up_lines(const DesignGraph& graph, const OptionalVariant& variant,
                                               const std::set<ReferenceNet>& pulls) {
  std::vector<std::string> lines;
  for (const auto& [reference, net] : pulls) {
    TOLVANE_ASSIGN_OR_RETURN(auto value, value_of(graph, reference, variant));
    lines.push_back(reference + " = " + value + " to " + net);
  }
  return lines;
}

json truncated_list(const std::vector<std::string>& texts, std::size_t limit) {
  json taken = json::array();
  for (std::size_t i = 0; i < std::min(limit, texts.size()); ++i) taken.push_back(texts[i]);
  return json{{"count", texts.size()}, {"items", std::move(taken)}, {"truncated", limit < texts.size()}};
}

json trace_rail_result(const RailTrace& trace, std::string_view net, const OptionalVariant& variant,
                       std::size_t limit) {
  json drivers = json::array();
  for (const auto& pin : trace.drivers) drivers.push_back(pin_text(pin));
  std::vector<std::string> loads;
  for (const auto& pin : trace.load_pins) loads.push_back(pin_text(pin));
  json series = json::array();
  for (const auto& element : trace.series_elements)
    series.push_back(
        json{{"reference", element.reference}, {"value", element.value}, {"from", element.from}, {"to", element.to}});
  std::vector<std::string> capacitors;
  for (const auto& pair : trace.capacitors) capacitors.push_back(pair_text(pair));
  json dnp = json::array();
  for (const auto& pair : trace.dnp_skipped) dnp.push_back(pair_text(pair));
  return json{{"net", std::string(net)},
              {"variant", variant ? json(*variant) : json(nullptr)},
              {"drivers", std::move(drivers)},
              {"multiple_drivers", trace.drivers.size() > 1},
              {"load_pins", truncated_list(loads, limit)},
              {"inferred",
               {{"member_nets", trace.member_nets},
                {"series_elements", std::move(series)},
                {"capacitors", truncated_list(capacitors, limit)},
                {"test_points", texts_array(trace.test_points)},
                {"dnp_skipped", std::move(dnp)}}}};
}

}  // namespace tolvane::core
