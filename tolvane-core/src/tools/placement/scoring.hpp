// Placement scoring: 0 to 100 with named deductions, from the board as KiCad
// holds it when KiCad has that very board open, else from the saved file.
// Overlapping courtyards and parts outside the outline are hard failures;
// connectors far from an edge and decoupling capacitors far from their IC
// cost points. Every placement planner judges its plan with this same scorer,
// run on a private copy of the planned board text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::placement {

// The scorer's answer for a parsed board; `source` is "ipc" or "saved_file".
json score_board_tree(sexp::SexpNode root, std::string_view source);

// What `score_placement` is asked: the board, as its path's text.
struct ScorePlacementRequest {
  std::string board;
};
Result<ScorePlacementRequest> read_score_placement(const json& args);
ToolAnswer score_placement(const ScorePlacementRequest& request, const LiveBoardContext& live);

// The saved board's text read under its shared lock, or the file_not_found
// refusal when no file is there; any other read failure is a failure.
Result<std::string> read_board_for_scoring(const std::string& board);

// The scorer's JSON for a board text, scored as the file "plan.kicad_pcb" in
// a fresh temporary folder that is removed afterwards. An error answer of the
// scorer comes back as its JSON object, without `score` or `verdict`.
Result<json> score_board_text(const LiveBoardContext& live, std::string_view text);

// The `score` of a scorer's answer as the planners compare scores: a missing
// score, or one that is not a 64-bit integer, ranks below every real one.
std::int64_t answer_score(const json& answer);
// A member of a scorer's answer, or null when it has none.
json answer_member(const json& answer, const char* key);

}  // namespace tolvane::core::placement
