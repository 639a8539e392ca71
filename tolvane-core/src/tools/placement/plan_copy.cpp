/*
 * Carries a planned placement to a board: first to a throwaway copy that can be scored, and later
 * to the user's saved file. Planners start from one read that yields the text, the footprint
 * geometry and the outline, and they are turned away if that outline is missing or unproven.
 * Writing to the saved file passes the plan's own status, then the live-board gate, then the edit
 * itself, and the first of these to object supplies the answer. The written file is then read back
 * from disk and scored.
 */
#include "tools/placement/plan_copy.hpp"

#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/board/saved_board.hpp"
#include "tools/placement/board_readers.hpp"
#include "tools/placement/plan_status.hpp"
#include "tools/placement/scoring.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::placement {
namespace {

// The refusal as the client would have seen it: its texts and its error flag.
std::string result_rendering(const CallToolResult& result) {
  // One line of text, for example CallToolResult { is_error: true, content: ["no such part"] }, so
  // that a refusal can be embedded in an error message.
  std::string out = "CallToolResult { is_error: ";
  out += result.is_error ? "true" : "false";
  out += ", content: [";
  bool first = true;
  for (const Content& c : result.content) {
    if (!first) out += ", ";
    first = false;
    // Dumping the text as a JSON string adds the quotes and escapes any quotes or newlines inside
    // it, so the commas between items stay unambiguous.
    out += c.is_text() ? json(c.text).dump() : std::string("<image>");
  }
  out += "] }";
  return out;
}

}  // namespace

Result<std::string> apply_plan_to_board_copy(std::string_view board_text,
                                             const std::vector<AppliedPlacement>& placements) {
  // `dir` owns the folder and must stay in scope until the edited file has been read back in the
  // return statement.
  TOLVANE_ASSIGN_OR_RETURN(auto dir, cli::create_unique_dir(platform::temp_dir(), "tolvane-plan-"));
  const fs::path file = dir.path() / "plan.kicad_pcb";
  TOLVANE_TRY(sexp::create_file_with_tempfile(file, board_text));
  auto applied = board::closed_board_apply_placements(file, placements);
  if (!applied) {
    // An I/O failure concerns the scratch file and not the plan, so its message is passed on
    // without the "does not apply" prefix. This test reads the error before the next statement
    // moves it away.
    if (closed_board_error_of(applied.error()).kind == ClosedBoardError::Kind::Io) return fail(applied.error().message());
    return fail("planned placement does not apply: " +
                result_rendering(*answered(std::unexpected(closed_board_edit_refusal(std::move(applied).error())))));
  }
  return sexp::read_file_string(file);
}

CallToolResult unproven_outline_refusal(std::string_view tool, const sexp::BoardOutline& advisory) {
  // The same reason goes into the structured plan_blocked error and into the readable message. The
  // bounds are printed for information; nothing is decided from them here.
  std::string reason = "the board outline is not provably an axis-aligned rectangle (advisory bbox (" +
                       number_text(advisory.min_x) + ", " + number_text(advisory.min_y) + ")..(" +
                       number_text(advisory.max_x) + ", " + number_text(advisory.max_y) +
                       ")) — automated layout cannot prove a planned position is inside a concave, notched, rounded, "
                       "rotated, or multi-boundary board shape; use KiCad DRC to validate the saved board, and make "
                       "small explicit single-part moves instead";
  std::string message = std::string(tool) + " refuses to plan against an unproven outline: " + reason;
  return tool_error_result(ToolError::plan_blocked(std::string(tool), {reason}), std::move(message));
}

Result<PlanningBoard> read_planning_board(const std::string& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(board)));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, platform::utf8_path(board)));
  PlanningBoard read{.text = {},
                     .boxes = sexp::footprint_outline(tree.root()),
                     .pad_nets = sexp::footprint_pad_nets(tree.root()),
                     .outline = sexp::board_outline_bounds(tree.root())};
  // The tree was parsed from this string, so the string stays in place until the three readers
  // above have finished with the nodes, and is moved into the result last.
  read.text = std::move(text);
  return read;
}

std::optional<CallToolResult> planning_outline_refusal(std::string_view tool, const sexp::BoardOutline& outline,
                                                       std::string_view missing_text) {
  if (outline.kind == sexp::kOutlineMissing) return error_text_result(std::string(missing_text));
  if (outline.kind == sexp::kOutlineUnproven) return unproven_outline_refusal(tool, outline);
  return std::nullopt;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  return text::joined(texts, separator);
}

Result<SavedPlanApplication> apply_plan_to_saved_board(const LiveBoardContext& live,
                                                       const std::filesystem::path& board, std::string_view tool,
                                                       const PlanStatus& status,
                                                       const std::vector<AppliedPlacement>& placements) {
  SavedPlanApplication out;
  // The plan's own reasons are checked before KiCad is asked about the board, so a blocked plan is
  // answered without any live-board lookup.
  if (!status.applicable()) {
    out.answer = tool_error_result(
        ToolError::plan_blocked(std::string(tool), status.reasons()),
        std::string(tool) + " refuses to apply a blocked plan: " + join_texts(status.reasons(), "; "));
    return out;
  }
  // This gate has to come before the edit: the file is changed only once it has let the board
  // through.
  if (auto gate = resolve_live_board(live, board, tool); !gate) {
    ToolAnswer refusal = answered(std::unexpected(std::move(gate).error()));
    // A refusal that can be shown to the client becomes the answer; if `answered` itself yields an
    // error, that error is returned instead.
    TOLVANE_ASSIGN_OR_RETURN(out.answer, std::move(refusal));
    return out;
  }
  auto applied = board::closed_board_apply_placements(board, placements);
  if (!applied) {
    out.answer = *answered(std::unexpected(closed_board_edit_refusal(std::move(applied).error())));
    return out;
  }
  // Reading the file again means the score describes what is really on disk, not the text the
  // planner worked from.
  TOLVANE_ASSIGN_OR_RETURN(auto written, sexp::read_document(board));
  TOLVANE_ASSIGN_OR_RETURN(auto after, score_board_text(live, written));
  out.applied = std::move(*applied);
  out.score_after = std::move(after);
  return out;
}

}  // namespace tolvane::core::placement
