// The handlers of the pcb_components tools. Each takes the call's arguments
// and the live-board context (where KiCad listens, the board session, the
// sibling-lock inspector), so tests can run a handler against a stand-in
// KiCad with a session and an inspector of their own.
#pragma once

#include "tolvane_core/json.hpp"
#include "tolvane_core/tool_result.hpp"
#include "tolvane_core/tools/live_board.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_components {

// {footprint, layer, reference, rotation, value, x, y}: one placed footprint
// as find_component answers it and get_component_list lists it.
json footprint_summary_json(const ipc::FootprintSummary& summary);

Result<CallToolResult> find_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> get_component_list(const json& args, const LiveBoardContext& context);
Result<CallToolResult> move_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> rotate_component(const json& args, const LiveBoardContext& context);

}  // namespace tolvane::core::pcb_components
