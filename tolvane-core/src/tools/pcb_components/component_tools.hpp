// The handlers of the pcb_components tools. Each takes the call's arguments
// and the live-board context (where KiCad listens, the board session, the
// sibling-lock inspector), so tests can run a handler against a stand-in
// KiCad with a session and an inspector of their own.
#pragma once

#include <expected>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::pcb_components {

// {footprint, layer, reference, rotation, value, x, y}: one placed footprint
// as find_component answers it and get_component_list lists it.
json footprint_summary_json(const ipc::FootprintSummary& summary);

Result<CallToolResult> find_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> get_component_list(const json& args, const LiveBoardContext& context);
Result<CallToolResult> move_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> rotate_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> place_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> duplicate_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> place_component_array(const json& args, const LiveBoardContext& context);
Result<CallToolResult> flip_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> set_component_placements(const json& args, const LiveBoardContext& context);
Result<CallToolResult> get_component_pads(const json& args, const LiveBoardContext& context);
Result<CallToolResult> get_pad_position(const json& args, const LiveBoardContext& context);
Result<CallToolResult> edit_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> delete_component(const json& args, const LiveBoardContext& context);
Result<CallToolResult> align_components(const json& args, const LiveBoardContext& context);
Result<CallToolResult> repair_corrupted_footprints(const json& args, const LiveBoardContext& context);
// Renders the saved board with the configured kicad-cli; no IPC.
Result<CallToolResult> get_board_2d_view(const json& args, const ServerContext& context);

// The short form of one pad's JSON: copper layers only, the drill only where
// there is one (or the pad type needs one), and per-layer geometry only when
// it differs from the pad's own.
json compact_pad_row(const json& pad);

// What a native flip came to: the flip object, the refusal of a KiCad
// without the command, or the report of a flip the read-back cannot confirm.
CallToolResult native_flip_result(ipc::FlipOutcome outcome);

// The `placements` member, every entry fully given and no reference listed
// twice; the first offending entry is named by its path.
std::expected<std::vector<ipc::ComponentPlacement>, CallToolResult> parse_placements_argument(const json& args);

}  // namespace tolvane::core::pcb_components
