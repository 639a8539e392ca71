#include "tolvane_core/schematic/component_records.hpp"

namespace tolvane::core {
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

}  // namespace tolvane::core
