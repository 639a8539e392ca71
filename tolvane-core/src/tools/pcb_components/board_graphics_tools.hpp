// list_board_footprint_graphics and edit_board_footprint_graphic: the graphic
// shapes of one footprint placed on the board KiCad holds open, listed in the
// footprint's own millimetres, and the vertices of one plain polygon among
// them replaced in one undo step proven by a fresh read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_components {

std::vector<ToolDefinition> board_footprint_graphics_tool_definitions();

// `reference`: a string that is not blank, kept as given.
Result<std::string> read_reference_arg(const json& args);

// What a listing of one placed footprint's graphics asks: the board, the
// footprint, and the one layer listed (every layer when none).
struct FootprintGraphicsRequest {
  std::string board;
  std::string reference;
  std::optional<std::string> layer;
};
Result<FootprintGraphicsRequest> read_footprint_graphics_request(const json& args);
// `points`: millimetre pairs as given (duplicates and order kept), each
// coordinate in KiCad's range, at least 3 distinct in whole nanometres.
std::expected<std::vector<ipc::Point>, CallToolResult> read_polygon_points_arg(const json& args);

// The answer to an edit refused before or proven unchanged after the commit.
CallToolResult polygon_edit_error_result(const Error& error, const std::string& reference, const std::string& uuid);

ToolAnswer list_board_footprint_graphics(const FootprintGraphicsRequest& request, const LiveBoardContext& context);
Result<CallToolResult> edit_board_footprint_graphic(const json& args, const LiveBoardContext& context);

}  // namespace tolvane::core::pcb_components
