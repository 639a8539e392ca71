// move_component and rotate_component: one footprint's position or absolute
// rotation, on the board KiCad holds open, or in the saved file when KiCad
// has shown it does not hold the board (or cannot be reached, leaves no lock
// and was never seen with the board in this run). On both roads a reference
// held by two footprints is refused rather than applied to one of them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {
namespace {

struct PlacementEdit {
  std::string_view label;  // in "KiCAD rejected the <label> over IPC: ..."
  std::function<Result<ipc::PlacedComponent>(const ipc::IpcClient&, const ipc::DocumentSpecifier&)> live;
  PlacementRequest saved;
  // The answer from the footprint's place as KiCad holds it.
  std::function<json(const ipc::PlacedComponent&)> live_result;
  std::function<json(const AppliedPlacement&)> saved_result;
};

Result<CallToolResult> edit_placement(const LiveBoardContext& context, const std::filesystem::path& board,
                                      PlacementEdit edit) {
  auto attempt = attempt_live_board_for<ipc::PlacedComponent>(
      context, board,
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& bound) { return edit.live(client, bound); });
  BoardWriteDecision decision = admit_closed_board_edit(context, board, edit.label, attempt.outcome);
  switch (decision.kind) {
    case BoardWriteDecision::Kind::Live: {
      json result = edit.live_result(*attempt.data);
      result["source"] = "ipc";
      return json_text_result(result);
    }
    case BoardWriteDecision::Kind::Refused: return std::unexpected(std::move(*decision.refusal));
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    case BoardWriteDecision::Kind::ClosedBoard: break;
  }
  auto applied = transform_footprint_in_saved_board(board, {edit.saved});
  if (!applied) return answered(std::unexpected(closed_board_edit_refusal(std::move(applied).error())));
  if (applied->empty()) return fail("the saved-board edit returned no placement");
  json result = edit.saved_result(applied->front());
  result["source"] = "file";
  result["fallback_reason"] = closed_board_authority(*decision.authority);
  result["warning"] = closed_board_edit_note(*decision.authority);
  return json_text_result(result);
}

}  // namespace

Result<MoveComponentRequest> read_move_component(const json& args) {
  MoveComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  return request;
}

ToolAnswer move_component(const MoveComponentRequest& request, const LiveBoardContext& context) {
  const std::string& ref = request.reference;

  PlacementEdit edit;
  edit.label = "footprint move";
  edit.live = [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& bound) {
    return ipc::move_live_footprint(client, bound, ref, request.x, request.y);
  };
  edit.saved = PlacementRequest{ref, request.x, request.y, std::nullopt};
  edit.live_result = [&](const ipc::PlacedComponent& held) {
    return json{{"moved", ref}, {"x", held.x}, {"y", held.y}};
  };
  edit.saved_result = [&](const AppliedPlacement& placed) {
    return json{{"moved", ref}, {"x", placed.x_mm}, {"y", placed.y_mm}, {"rotation", placed.rotation_deg}};
  };
  return edit_placement(context, platform::utf8_path(request.board), std::move(edit));
}

Result<RotateComponentRequest> read_rotate_component(const json& args) {
  RotateComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.rotation, value_arg(args, "rotation", sexp::ValueKind::angle));
  return request;
}

ToolAnswer rotate_component(const RotateComponentRequest& request, const LiveBoardContext& context) {
  const std::string& ref = request.reference;

  PlacementEdit edit;
  edit.label = "footprint rotation";
  // The angle goes to KiCad as given; KiCad keeps it in its own range, and
  // the answer gives the angle KiCad holds (-90 for -450).
  edit.live = [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& bound) {
    return ipc::rotate_live_footprint(client, bound, ref, request.rotation);
  };
  edit.saved = PlacementRequest{ref, std::nullopt, std::nullopt, request.rotation};
  edit.live_result = [&](const ipc::PlacedComponent& held) {
    return json{{"rotated", ref}, {"rotation", held.rotation}};
  };
  edit.saved_result = [&](const AppliedPlacement& placed) {
    return json{{"rotated", ref}, {"rotation", placed.rotation_deg}, {"x", placed.x_mm}, {"y", placed.y_mm}};
  };
  return edit_placement(context, platform::utf8_path(request.board), std::move(edit));
}

}  // namespace tolvane::core::pcb_components
