#include "tolvane_core/footprint/placed/footprint_errors.hpp"

#include <variant>
#include <vector>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"

namespace tolvane::core::footprint {

CallToolResult footprint_error_result(const Error& error, const std::string& reference, std::string_view operation) {
  if (const auto* lookup = error.payload<ipc::FootprintLookupError>()) {
    if (std::holds_alternative<ipc::FootprintLookupError::Missing>(lookup->value))
      return tool_error_result(ToolError::stale_target(reference, "no placed footprint has this exact reference"),
                               error.message());
    const auto& ambiguous = std::get<ipc::FootprintLookupError::Ambiguous>(lookup->value);
    std::vector<std::string> candidates;
    candidates.reserve(ambiguous.matches);
    for (std::size_t i = 0; i < ambiguous.matches; ++i) candidates.push_back("match " + std::to_string(i));
    return tool_error_result(ToolError::ambiguous_target(reference, std::move(candidates)), error.message());
  }
  std::string chain = error.describe(": ");
  std::string message = std::string(operation) + " failed: " + chain;
  return tool_error_result(ToolError::handler_error(std::move(chain)), std::move(message));
}

CallToolResult editor_not_serving_result(const std::string& text) {
  return tool_error_result(ToolError::editor_unavailable("pcb", text),
                           "KiCad must be running with the requested board open: " + text);
}

namespace {

CallToolResult could_not_serve(const std::string& text) {
  return tool_error_result(ToolError::editor_unavailable("pcb", text),
                           "KiCad could not serve the requested live-board operation: " + text);
}

}  // namespace

CallToolResult ipc_failure_result(const ipc::IpcFailureClass& failure) {
  if (failure.kind == ipc::IpcFailureClass::Kind::DocumentBinding && failure.binding)
    return board_target_error_result(*failure.binding);
  return could_not_serve(failure.text);
}

Result<CallToolResult> live_board_failure_result(const LiveBoardOutcome& outcome) {
  using Kind = LiveBoardOutcome::Kind;
  switch (outcome.kind) {
    case Kind::JobFailed: return fail(outcome.text);
    case Kind::EndpointRefused: return editor_not_serving_result(outcome.text);
    case Kind::NotOpen:
    case Kind::TargetMismatch:
      if (outcome.binding) return board_target_error_result(*outcome.binding);
      return could_not_serve(outcome.text);
    // A live-only tool has no file to protect: the board seen live earlier
    // is reported by what failed now, not by the refusal of a file write.
    case Kind::PreviouslyObservedLive:
      if (outcome.binding) return board_target_error_result(*outcome.binding);
      return could_not_serve(outcome.failure_text);
    case Kind::Live:
    case Kind::Failed:
    case Kind::OutcomeUnknown:
    case Kind::BatchRecovered:
    case Kind::Unreachable: break;
  }
  return could_not_serve(outcome.text);
}

}  // namespace tolvane::core::footprint
