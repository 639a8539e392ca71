// The refusals the navigation tools share. A live failure becomes the kind a
// client can act on (wrong project, document or sheet instance, ambiguity,
// staleness, an endpoint that cannot do it, one that cannot be reached), and
// every failure the mapping cannot place is reported as stale, never as done.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {

// Maps failures of live observation and of saved-target resolution to the tool refusals that
// clients receive. The live mapping first asks for a selection-observation error in the chain,
// then for an endpoint refusal, then for an unreachable endpoint, and falls back to a stale
// target. The navigation mapping switches on the resolver's own error kind. A last helper wraps a
// resolver error in a general Error, so that a job which also talks to KiCad can return either
// sort through one result type.
Error editor_unavailable_refusal(const std::string& reason) {
  return refuse(ToolError::editor_unavailable("configured_endpoint", reason),
                "KiCad editor state is unavailable: " + reason + ".");
}

std::optional<Error> observation_refusal(const Error& failure) {
  using K = ipc::IpcSelectionObservationError::Kind;
  const auto* e = failure.find<ipc::IpcSelectionObservationError>();
  // An empty result means only that this kind of error is absent, so the caller goes on to its
  // other tests.
  if (e == nullptr) return std::nullopt;
  const std::string message = e->text();
  switch (e->kind) {
    case K::WrongProject: return refuse(ToolError::wrong_project(e->requested, e->candidates), message);
    case K::WrongDocument: return refuse(ToolError::wrong_document(e->requested, e->candidates), message);
    case K::WrongSheetInstance:
      return refuse(ToolError::wrong_sheet_instance(e->requested, e->candidates), message);
    case K::AmbiguousDocument:
      return refuse(ToolError::ambiguous_target(e->requested, e->candidates), message);
    case K::UnsupportedObjectType:
      return refuse(
          ToolError::unsupported_capability("decode selected object type " + e->requested, std::nullopt), message);
    // These two kinds leave the switch for the stale refusal below, which carries the error's
    // reason where the cases above carry candidates.
    case K::StaleEditorState:
    case K::MalformedSelectedObject: break;
  }
  return refuse(ToolError::stale_target(e->requested, e->reason), message);
}

Error live_failure_refusal(const Error& failure) {
  // Asked first because a typed observation error names the requested target and its candidates,
  // which the general refusals below cannot give.
  if (auto observed = observation_refusal(failure)) return std::move(*observed);
  if (endpoint_refusal_status(failure) != nullptr)
    return refuse(ToolError::unsupported_capability("selection_observation", std::nullopt),
                  "The running KiCad endpoint does not support typed selection observation.");
  if (ipc::classify_ipc_error(failure).kind == ipc::IpcFailureClass::Kind::Unreachable)
    return editor_unavailable_refusal(kEndpointUnreachable);
  return refuse(ToolError::stale_target("requested editor selection",
                                        "KiCad did not return a complete typed selection readback"),
                "KiCad did not return a complete typed selection readback.");
}

Error navigation_target_refusal(const NavigationTargetError& error) {
  using K = NavigationTargetError::Kind;
  const std::string message = error.text();
  switch (error.kind) {
    case K::WrongProject: return refuse(ToolError::wrong_project(error.target, error.candidates), message);
    case K::WrongDocument:
      return refuse(ToolError::wrong_document(error.target, error.candidates), message);
    case K::WrongSheetInstance:
      return refuse(ToolError::wrong_sheet_instance(error.target, error.candidates), message);
    case K::AmbiguousTarget:
      return refuse(ToolError::ambiguous_target(error.target, error.candidates), message);
    // A stale target has no candidates to offer, so the refusal below passes on the reason.
    case K::StaleTarget: break;
  }
  return refuse(ToolError::stale_target(error.target, error.reason), message);
}

Error navigation_target_failure(NavigationTargetError error) {
  // The text is built before the error is moved. Inside one call the order of the arguments is not
  // fixed, and text() could read a moved-from error. The typed error travels along so that
  // find<NavigationTargetError>() can recover it later.
  std::string text = error.text();
  return Error(std::move(text), std::move(error));
}

}  // namespace tolvane::core::editor_navigation
