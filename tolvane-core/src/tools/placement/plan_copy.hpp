// What every placement planner shares: a planned placement applied to a
// private copy of the board text (so the plan can be scored while the user's
// file stays untouched), and the refusal to plan against an outline that is
// not a proven axis-aligned rectangle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool_result.hpp"
#include "tolvane_core/tools/closed_board.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_geometry.hpp"

namespace tolvane::core::placement {

// The board text with each footprint moved and turned to its planned
// placement, edited as the saved-board edit edits a file, in a fresh
// temporary folder that is removed on every path. A placement that does not
// apply fails with "planned placement does not apply: " and the refusal.
Result<std::string> apply_plan_to_board_copy(std::string_view board_text,
                                             const std::vector<AppliedPlacement>& placements);

// plan_blocked {operation: tool, reasons: [the unproven-outline reason]}.
CallToolResult unproven_outline_refusal(std::string_view tool, const sexp::BoardOutline& advisory);

// Texts joined by `separator`.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace tolvane::core::placement
