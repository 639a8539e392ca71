// list_board_footprint_graphics and edit_board_footprint_graphic: the graphic
// shapes of one footprint placed on the board KiCad holds open, listed in the
// footprint's own millimetres, and the vertices of one plain polygon among
// them replaced in one undo step proven by a fresh read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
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
Result<std::vector<ipc::Point>> read_polygon_points_arg(const json& args);

// What an edit of one footprint polygon asks: the board, the footprint, the
// polygon's UUID (not blank, kept as given) and its new vertices. They are
// refused in that order, before KiCad is asked anything.
struct FootprintGraphicEditRequest {
  std::string board;
  std::string reference;
  std::string uuid;
  std::vector<ipc::Point> points;
};
Result<FootprintGraphicEditRequest> read_footprint_graphic_edit_request(const json& args);

ToolAnswer list_board_footprint_graphics(const FootprintGraphicsRequest& request, const LiveBoardContext& context);
ToolAnswer edit_board_footprint_graphic(const FootprintGraphicEditRequest& request, const LiveBoardContext& context);

}  // namespace tolvane::core::pcb_components
