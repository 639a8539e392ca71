/*
 * Translates failures of footprint operations and of the live board into Error values that tool
 * callers can act on. Lookup failures become stale-target or ambiguous-target refusals, and other
 * operation errors become handler errors carrying the full cause chain. Failures about which board
 * is open are answered from the attached binding when there is one, and otherwise fall back to an
 * editor-unavailable refusal built from the failure text.
 */
#include "tolvane_core/footprint/placed/footprint_errors.hpp"

#include <variant>
#include <vector>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"

namespace tolvane::core::footprint {

Error footprint_error(const Error& error, const std::string& reference, std::string_view operation) {
  if (const auto* lookup = error.payload<ipc::FootprintLookupError>()) {
    if (std::holds_alternative<ipc::FootprintLookupError::Missing>(lookup->value))
      return refuse(ToolError::stale_target(reference, "no placed footprint has this exact reference"),
                    error.message());
    // Whatever is not Missing must be Ambiguous, since std::get throws on any other alternative.
    const auto& ambiguous = std::get<ipc::FootprintLookupError::Ambiguous>(lookup->value);
    std::vector<std::string> candidates;
    candidates.reserve(ambiguous.matches);
    // Candidates are told apart by position alone: two matches give "match 0" and "match 1".
    for (std::size_t i = 0; i < ambiguous.matches; ++i) candidates.push_back("match " + std::to_string(i));
    return refuse(ToolError::ambiguous_target(reference, std::move(candidates)), error.message());
  }
  std::string chain = error.describe(": ");
  // Must be built before the return below, which moves chain away.
  std::string message = std::string(operation) + " failed: " + chain;
  return refuse(ToolError::handler_error(std::move(chain)), std::move(message));
}

Error editor_not_serving(const std::string& text) {
  return refuse(ToolError::editor_unavailable("pcb", text),
                "KiCad must be running with the requested board open: " + text);
}

namespace {

Error could_not_serve(const std::string& text) {
  return refuse(ToolError::editor_unavailable("pcb", text),
                "KiCad could not serve the requested live-board operation: " + text);
}

}  // namespace

Error ipc_failure(const ipc::IpcFailureClass& failure) {
  // The kind alone is not enough: the binding is dereferenced, so an absent one falls through to
  // the generic refusal.
  if (failure.kind == ipc::IpcFailureClass::Kind::DocumentBinding && failure.binding)
    return board_target_refusal(*failure.binding);
  return could_not_serve(failure.text);
}

Error live_board_failure(const LiveBoardOutcome& outcome) {
  using Kind = LiveBoardOutcome::Kind;
  switch (outcome.kind) {
    // A failed job keeps its own text as a plain Error, with no refusal around it.
    case Kind::JobFailed: return Error(outcome.text);
    case Kind::EndpointRefused: return editor_not_serving(outcome.text);
    case Kind::NotOpen:
    case Kind::TargetMismatch:
      if (outcome.binding) return board_target_refusal(*outcome.binding);
      return could_not_serve(outcome.text);
    // A live-only tool has no file to protect: the board seen live earlier
    // is reported by what failed now, not by the refusal of a file write.
    case Kind::PreviouslyObservedLive:
      if (outcome.binding) return board_target_refusal(*outcome.binding);
      return could_not_serve(outcome.failure_text);
    // Listed without a default label, so a compiler can warn when a new Kind is left out.
    case Kind::Live:
    case Kind::Failed:
    case Kind::OutcomeUnknown:
    case Kind::BatchRecovered:
    case Kind::Unreachable: break;
  }
  return could_not_serve(outcome.text);
}

}  // namespace tolvane::core::footprint
