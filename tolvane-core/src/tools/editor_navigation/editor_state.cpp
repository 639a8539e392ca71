// get_editor_state: what the configured endpoint can tell of the running
// KiCad. It reads only, reads no file, and never presents the order of open
// documents as the active one: the active fields stay null.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/observation.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {
namespace {

// Reads the editor state from the configured endpoint and turns a failed read into a refusal. The
// handler copies the endpoint address into a job, which builds a client and observes the state. A
// failed observation comes back to this mapping, which tests from the most specific cause to the
// least: a malformed document observation, a query the endpoint refuses, another API status, an
// unreachable endpoint. Whatever is left is reported as stale.
Error editor_state_failure(const Error& failure) {
  if (const auto* malformed = failure.find<ipc::IpcDocumentObservationError>()) {
    return refuse(
        ToolError::stale_target(std::string(ipc::editor_kind_name(malformed->editor)) + " editor document state",
                                malformed->reason),
        malformed->text());
  }
  // Tested before the general status case below, which would report the same failure as a stale
  // target if both matched.
  if (endpoint_refusal_status(failure) != nullptr)
    return refuse(ToolError::unsupported_capability("editor_state_observation", std::nullopt),
                  "The running KiCad endpoint does not support editor-state observation.");
  if (const auto* status = failure.find<ipc::ApiStatusError>())
    return refuse(ToolError::stale_target("configured KiCad IPC endpoint", status->code_name),
                  "The configured KiCad endpoint responded but could not provide a stable editor-state "
                  "observation.");
  if (ipc::classify_ipc_error(failure).kind == ipc::IpcFailureClass::Kind::Unreachable)
    return editor_unavailable_refusal(kEndpointUnreachable);
  return refuse(
      ToolError::stale_target("configured KiCad IPC endpoint", "the endpoint did not return a complete typed observation"),
      "The configured KiCad endpoint did not return a complete typed editor-state observation.");
}

}  // namespace

Result<EditorStateRequest> read_editor_state(const json&) { return EditorStateRequest{}; }

Result<CallToolResult> get_editor_state(const EditorStateRequest&, const ServerContext& context) {
  const std::string endpoint = context.options.ipc_address;
  if (endpoint.empty()) return std::unexpected(editor_unavailable_refusal(kNoEndpoint));
  // Two layers of failure: the macro returns at once if the job ended by an exception, while ended
  // still holds the observation's own result, tested next.
  TOLVANE_ASSIGN_OR_RETURN(auto ended, run_navigation_job([endpoint] {
    const ipc::IpcClient client = ipc::client_from_env(endpoint);
    return ipc::observe_editor_state(client);
  }));
  if (!ended) return std::unexpected(editor_state_failure(ended.error()));
  return record_json_text_result(*ended);
}

}  // namespace tolvane::core::editor_navigation
