// The row that reports one placed symbol from its placement read-back, shared
// by the single power-symbol placement and the batch placement.
#pragma once

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// reference, value, footprint, lib_id, uuid, unit, x, y, rotation (null where
// the read-back lacks one); mirror_x / mirror_y only when true;
// instance_paths only when the symbol has two or more.
json placed_symbol_result_json(const json& readback);

}  // namespace tolvane::core
