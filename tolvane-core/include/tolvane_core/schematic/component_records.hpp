// The fixed JSON shape in which the component tools report a placed symbol's
// read-back record.
#pragma once

#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// Copies the fifteen keys of a component read-back record (null where the
// record lacks one), and its instances when it has them, into `destination`,
// whose other keys stay.
json& component_json(json& destination, const json& record);

}  // namespace tolvane::core
