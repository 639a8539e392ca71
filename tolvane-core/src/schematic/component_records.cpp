#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/schematic/component_records.hpp"
#include "tolvane_sexp/command_builders.hpp"

namespace tolvane::core {
namespace {

bool mirrors(const schematic::SchematicSymbol& s, char axis) {
  return s.mirror && s.mirror->find(axis) != std::string::npos;
}

}  // namespace

json& component_json(json& destination, const json& record) {
  for (const char* key : {"schematic", "reference", "value", "footprint", "datasheet", "lib_id", "uuid", "x", "y",
                          "rotation", "mirror_x", "mirror_y", "unit_count", "units", "fields"}) {
    auto it = record.is_object() ? record.find(key) : record.end();
    destination[key] = record.is_object() && it != record.end() ? *it : json(nullptr);
  }
  // The uses of a sheet placed more than once, each with its own reference.
  if (record.is_object())
    if (auto it = record.find("instances"); it != record.end()) destination["instances"] = *it;
  return destination;
}

json component_list_row(const schematic::SchematicSymbol& symbol) {
  json properties = json::object();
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

}  // namespace tolvane::core
