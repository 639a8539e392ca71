// The fixed JSON shapes in which the component tools report placed symbols,
// and the small selection helpers they share. Rows keep a defined order
// because the tools hand them to the client as they are.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/symbol.hpp"

namespace tolvane::core {

// Copies the fifteen keys of a component read-back record (null where the
// record lacks one), and its instances when it has them, into `destination`,
// whose other keys stay.
json& component_json(json& destination, const json& record);

// The row of list_schematic_components: reference ("?" without one), value,
// footprint, lib_id, x, y, rotation, mirror_x, mirror_y, properties (the
// first of a repeated name).
json component_list_row(const schematic::SchematicSymbol& symbol);
// {unit, x, y, rotation, mirror_x, mirror_y, uuid}.
json component_unit_row(const schematic::SchematicSymbol& symbol);

// The outcome a placement refused before anything was written answers with:
// status failed, source "preflight", counts 1, 0, 1.
json preflight_outcome(std::string_view schematic);

}  // namespace tolvane::core
