#include "tolvane_core/board/live_job_results.hpp"

#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/tool/refusal.hpp"

namespace tolvane::core {
namespace {

using Kind = LiveBoardOutcome::Kind;

Error kicad_must_be_running(const std::string& text) {
  return refuse_text("KiCAD must be running with the board loaded (IPC error: " + text + ")");
}

// The failure's own text: for a board seen live earlier the attempt's text is
// the refusal of a file write, which these tools never consider.
const std::string& failure_text(const LiveBoardOutcome& outcome) {
  return outcome.kind == Kind::PreviouslyObservedLive ? outcome.failure_text : outcome.text;
}

}  // namespace

Error live_only_failure(const LiveBoardOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::JobFailed: return fail(outcome.text).error();
    case Kind::OutcomeUnknown: return ipc_outcome_unknown(outcome.text);
    case Kind::BatchRecovered: return ipc_batch_recovered(outcome.text);
    case Kind::Unreachable: return kicad_must_be_running(outcome.text);
    case Kind::PreviouslyObservedLive:
      if (outcome.after_unreachable) return kicad_must_be_running(outcome.failure_text);
      [[fallthrough]];
    case Kind::NotOpen:
    case Kind::TargetMismatch:
      if (outcome.binding) return board_target_refusal(*outcome.binding);
      return refuse_text(failure_text(outcome));
    // KiCad's project manager alone (no PCB editor) leaves the board
    // requests unhandled: no editor holds the board there.
    case Kind::EndpointRefused:
      if (!outcome.unimplemented) return refuse_text(no_editor_holds_board(outcome.text));
      break;
    case Kind::Live:
    case Kind::Failed: break;
  }
  return refuse_text(outcome.text);
}

std::string no_editor_holds_board(std::string_view answer) {
  return "The board is not open in a KiCad PCB editor: the KiCad reached runs without one (KiCad answered: " +
         std::string(answer) + "). Open the board in KiCad's PCB editor and retry.";
}

Error prefixed_failure(std::string_view prefix, const LiveBoardOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::JobFailed: return fail(outcome.text).error();
    case Kind::OutcomeUnknown: return ipc_outcome_unknown(outcome.text);
    case Kind::BatchRecovered: return ipc_batch_recovered(outcome.text);
    default: break;
  }
  return refuse_text(std::string(prefix) + failure_text(outcome));
}

}  // namespace tolvane::core
