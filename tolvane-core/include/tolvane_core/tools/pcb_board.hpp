// What other toolsets take from the board setup toolset.
#pragma once

#include "tolvane_core/json.hpp"

namespace tolvane::core {

// The input schema of add_zone; the routing toolset's add_copper_pour
// publishes the same one.
json add_zone_input_schema();

}  // namespace tolvane::core
