// What every placement planner shares: a planned placement applied to a
// private copy of the board text (so the plan can be scored while the user's
// file stays untouched), the same placement applied to the saved board, and
// the refusal to plan against an outline that is not a proven axis-aligned
// rectangle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"

namespace tolvane::core::placement {

// The board text with each footprint moved and turned to its planned
// placement, edited as the saved-board edit edits a file, in a fresh
// temporary folder that is removed on every path. A placement that does not
// apply fails with "planned placement does not apply: " and the refusal.
Result<std::string> apply_plan_to_board_copy(std::string_view board_text,
                                             const std::vector<AppliedPlacement>& placements);

class PlanStatus;

// A plan written into the user's saved board. `answer` is set when the tool
// must answer with it as it is: the plan is blocked (plan_blocked), KiCad may
// hold the board, or the edit was refused. Else the placements were written
// and `score_after` is the score answer of the board as written.
struct SavedPlanApplication {
  std::optional<CallToolResult> answer;
  std::vector<AppliedPlacement> applied;
  json score_after;
};
Result<SavedPlanApplication> apply_plan_to_saved_board(const LiveBoardContext& live,
                                                       const std::filesystem::path& board, std::string_view tool,
                                                       const PlanStatus& status,
                                                       const std::vector<AppliedPlacement>& placements);

// plan_blocked {operation: tool, reasons: [the unproven-outline reason]}.
CallToolResult unproven_outline_refusal(std::string_view tool, const sexp::BoardOutline& advisory);

// The saved board a planner lays out, read and parsed once: its text, the
// footprints' boxes and pad nets, and the outline.
struct PlanningBoard {
  std::string text;
  sexp::FootprintBoxes boxes;
  sexp::PadNetIndex pad_nets;
  sexp::BoardOutline outline;
};
Result<PlanningBoard> read_planning_board(const std::string& board);

// The refusal of a board a planner cannot lay out: `missing_text` when it has
// no outline, the unproven-outline refusal when its outline is not a proven
// rectangle; nothing when the outline serves.
std::optional<CallToolResult> planning_outline_refusal(std::string_view tool, const sexp::BoardOutline& outline,
                                                       std::string_view missing_text);

// Texts joined by `separator`.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace tolvane::core::placement
