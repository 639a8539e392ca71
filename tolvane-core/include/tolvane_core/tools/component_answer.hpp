// A component as the schematic read-back found it, as the toolsets that edit
// or place components show it alike: the component tools (sch_components),
// the power symbol placement (sch_wiring) and the batch placement
// (sch_batch).
#pragma once

#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core {

// Per unit: uuid, unit, x, y, rotation, mirror_x, mirror_y, lib_id, fields,
// field_placements ({x, y, rotation, hide} by field), instance_paths
// ([project, path] pairs) and instance_references.
inline json component_unit_rows(const ComponentReadback& readback) {
  json out = json::array();
  for (const UnitReadback& u : readback.units) {
    json placements = json::object();
    for (const auto& [name, p] : u.field_placements)
      placements[name] = json{{"x", p.x}, {"y", p.y}, {"rotation", p.rotation}, {"hide", p.hide}};
    json pairs = json::array();
    for (const auto& [project, path] : u.instance_paths) pairs.push_back(json::array({project, path}));
    out.push_back(json{{"uuid", u.uuid},
                       {"unit", u.unit},
                       {"x", u.x},
                       {"y", u.y},
                       {"rotation", u.rotation},
                       {"mirror_x", u.mirror_x},
                       {"mirror_y", u.mirror_y},
                       {"lib_id", u.lib_id},
                       {"fields", u.fields},
                       {"field_placements", std::move(placements)},
                       {"instance_paths", std::move(pairs)},
                       {"instance_references", u.instance_references}});
  }
  return out;
}

// The component's fifteen keys (schematic, reference, value, footprint,
// datasheet, and the first unit's lib_id, uuid, x, y, rotation, mirror_x,
// mirror_y and fields; unit_count, units), and instances, {project, path,
// reference} per use, on a sheet placed more than once; into `destination`,
// whose other keys stay.
inline json& component_json(json& destination, const ComponentReadback& readback) {
  static const UnitReadback none;
  const UnitReadback& first = readback.units.empty() ? none : readback.units.front();
  destination["schematic"] = platform::display_path(readback.schematic);
  destination["reference"] = readback.reference;
  destination["value"] = readback.value;
  destination["footprint"] = readback.footprint;
  destination["datasheet"] = readback.datasheet;
  destination["lib_id"] = first.lib_id;
  destination["uuid"] = first.uuid;
  destination["x"] = first.x;
  destination["y"] = first.y;
  destination["rotation"] = first.rotation;
  destination["mirror_x"] = first.mirror_x;
  destination["mirror_y"] = first.mirror_y;
  destination["unit_count"] = readback.units.size();
  destination["units"] = component_unit_rows(readback);
  destination["fields"] = first.fields;
  if (readback.instances) {
    json uses = json::array();
    for (const ComponentUse& use : *readback.instances)
      uses.push_back(json{{"project", use.project}, {"path", use.path}, {"reference", use.reference}});
    destination["instances"] = std::move(uses);
  }
  return destination;
}

inline json component_record_json(const ComponentReadback& readback) {
  json out = json::object();
  return std::move(component_json(out, readback));
}

// The component's keys with added (its lib_id), unit, project and
// instance_paths; on a sheet placed more than once, instance_references,
// {path, reference} per use.
inline json placement_record_json(const PlacementReadback& placed) {
  json out = component_record_json(placed.component);
  const std::vector<UnitReadback>& units = placed.component.units;
  out["added"] = units.empty() ? json(nullptr) : json(units.front().lib_id);
  out["unit"] = units.empty() ? json(nullptr) : json(units.front().unit);
  out["project"] = placed.project;
  out["instance_paths"] = placed.instance_paths;
  if (placed.instance_paths.size() >= 2) {
    json uses = json::array();
    for (const UseReference& use : placed.use_references)
      uses.push_back(json{{"path", use.path}, {"reference", use.reference}});
    out["instance_references"] = std::move(uses);
  }
  return out;
}

// The row of one placed symbol: reference, value, footprint, lib_id, uuid,
// unit, x, y, rotation; mirror_x / mirror_y only when true; instance_paths
// and instance_references only when the symbol has two or more paths.
inline json placed_symbol_result_json(const PlacementReadback& placed) {
  const json record = placement_record_json(placed);
  json row = json::object();
  for (const char* key : {"reference", "value", "footprint", "lib_id", "uuid", "unit", "x", "y", "rotation"})
    row[key] = record[key];
  for (const char* key : {"mirror_x", "mirror_y"})
    if (record[key].get<bool>()) row[key] = true;
  if (placed.instance_paths.size() >= 2) {
    row["instance_paths"] = record["instance_paths"];
    row["instance_references"] = record["instance_references"];
  }
  return row;
}

}  // namespace tolvane::core
