// A first placement, a deprecated diagnostic that never writes: footprints
// joined by nets form clusters, each laid out as a grid of equal cells on
// shelves from the outline's top-left corner, pushed off the footprints that
// must stay. The plan is scored before and after and always blocked.
#pragma once

#include <set>
#include <string>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::placement {

// What `auto_place_from_schematic` is asked: the outline margin in mm, the
// references that stay, and whether only to plan (applying is refused).
struct FirstPlacementRequest {
  std::string board;
  double margin_mm = 2.0;
  bool dry_run = true;
  std::set<std::string> locked;
};
Result<FirstPlacementRequest> read_auto_place_from_schematic(const json& args);
ToolAnswer auto_place_from_schematic(const FirstPlacementRequest& request, const LiveBoardContext& live);

}  // namespace tolvane::core::placement
