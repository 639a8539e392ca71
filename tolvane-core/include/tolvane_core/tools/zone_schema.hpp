// The input schema of add_zone, which add_copper_pour takes unchanged so the
// two accept exactly the same arguments.
#pragma once

#include "tolvane_core/json.hpp"

namespace tolvane::core {

json add_zone_input_schema();

}  // namespace tolvane::core
