// A first placement, a deprecated diagnostic that never writes: footprints
// joined by nets form clusters, each laid out as a grid of equal cells on
// shelves from the outline's top-left corner, pushed off the footprints that
// must stay. The plan is scored before and after and always blocked.
#pragma once

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::placement {

Result<CallToolResult> auto_place_from_schematic_body(const json& args, const LiveBoardContext& live);

}  // namespace tolvane::core::placement
