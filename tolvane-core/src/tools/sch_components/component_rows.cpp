// The rows in which list_schematic_components and get_schematic_component
// report placed symbols, and the outcome of a placement refused before
// anything was written.
#include "tolvane_core/tool/outcome.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

// Converts a placed symbol from the schematic model into JSON, either as a full component row or
// as a shorter row for one unit, and builds the outcome record for a refused placement. Both rows
// use this helper, which looks for an axis letter in the optional mirror text: "x" gives mirror_x
// true and mirror_y false, and no mirror gives false for both.
bool mirrors(const schematic::SchematicSymbol& s, char axis) {
  return s.mirror && s.mirror->find(axis) != std::string::npos;
}

}  // namespace

json component_list_row(const schematic::SchematicSymbol& symbol) {
  json properties = json::object();
  // Without the check, a later property of the same name would overwrite the earlier value.
  for (const auto& p : symbol.properties)
    if (!properties.contains(p.name)) properties[p.name] = p.value;
  return json{{"reference", std::string(schematic::symbol_reference(symbol).value_or("?"))},
              {"value", std::string(schematic::symbol_value(symbol).value_or(""))},
              {"footprint", std::string(schematic::symbol_footprint(symbol).value_or(""))},
              {"lib_id", symbol.lib_id},
              {"x", symbol.at.x},
              {"y", symbol.at.y},
              {"rotation", symbol.at.angle.value_or(0.0)},
              {"mirror_x", mirrors(symbol, 'x')},
              {"mirror_y", mirrors(symbol, 'y')},
              {"properties", std::move(properties)}};
}

json component_unit_row(const schematic::SchematicSymbol& symbol) {
  // The uuid tells apart units that share one reference.
  return json{{"unit", symbol.unit},
              {"x", symbol.at.x},
              {"y", symbol.at.y},
              {"rotation", symbol.at.angle.value_or(0.0)},
              {"mirror_x", mirrors(symbol, 'x')},
              {"mirror_y", mirrors(symbol, 'y')},
              {"uuid", symbol.uuid}};
}

json preflight_outcome(std::string_view schematic) {
  return outcome_build(OutcomeStatus::Failed, std::string(schematic), "preflight", 1, 0, 1,
                       outcome_retry_guidance_refused());
}

}  // namespace tolvane::core::sch_components
