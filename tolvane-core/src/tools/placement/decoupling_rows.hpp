// One straight row of named decoupling capacitors beside one IC, planned from
// the saved board, judged by scoring the board before and after the plan on
// throw-away copies, and applied to the saved file only when nothing blocks it
// and no KiCad editor holds the board.
#pragma once

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::placement {

Result<CallToolResult> place_decoupling_caps_body(const json& args, const LiveBoardContext& live);

}  // namespace tolvane::core::placement
