// One straight row of named decoupling capacitors beside one IC, planned from
// the saved board, judged by scoring the board before and after the plan on
// throw-away copies, and applied to the saved file only when nothing blocks it
// and no KiCad editor holds the board.
#pragma once

#include <string>
#include <vector>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::placement {

// What `place_decoupling_caps` is asked: the IC, the capacitors in the
// order given, the side ("auto", "left", "right", "top" or "bottom"), the gap
// in mm, and whether only to plan.
struct DecouplingCapsRequest {
  std::string board;
  std::string ic_reference;
  std::vector<std::string> capacitors;
  std::string side = "auto";
  double spacing_mm = 0.5;
  bool dry_run = true;
};
Result<DecouplingCapsRequest> read_place_decoupling_caps(const json& args);
ToolAnswer place_decoupling_caps(const DecouplingCapsRequest& request, const LiveBoardContext& live);

}  // namespace tolvane::core::placement
