/*
 * Turns a placed symbol read back as JSON into the row a caller sees, with nine fixed keys that
 * appear even when null and a few optional ones added only when they say something.
 */
#include "tolvane_core/schematic/placed_symbol_row.hpp"

namespace tolvane::core {

json placed_symbol_result_json(const json& readback) {
  json row = json::object();
  for (const char* key : {"reference", "value", "footprint", "lib_id", "uuid", "unit", "x", "y", "rotation"})
    row[key] = readback.is_object() && readback.contains(key) ? readback[key] : json(nullptr);
  for (const char* key : {"mirror_x", "mirror_y"})
    if (readback.is_object() && readback.contains(key) && readback[key].is_boolean() && readback[key].get<bool>())
      row[key] = true;
  // A single path is left out; two or more are copied whole.
  if (readback.is_object() && readback.contains("instance_paths") && readback["instance_paths"].is_array() &&
      readback["instance_paths"].size() >= 2)
    row["instance_paths"] = readback["instance_paths"];
  if (readback.is_object() && readback.contains("instance_references"))
    row["instance_references"] = readback["instance_references"];
  return row;
}

}  // namespace tolvane::core
