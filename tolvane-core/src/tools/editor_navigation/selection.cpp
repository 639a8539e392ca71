// get_editor_selection and mutate_editor_selection: the selection of one exact
// live document. A read is proven by finding the same document again after
// it; a change is reported done only when a fresh read shows exactly the
// requested set, and nothing is sent before every KIID is proven saved.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/selection.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {
namespace {

struct ProvenMutation {
  std::vector<ResolvedNavigationTarget> targets;
  ipc::IpcSelectionMutationOutcome outcome;
};

Error mutation_failure(const Error& failure) {
  if (const auto* target = failure.find<NavigationTargetError>()) return navigation_target_refusal(*target);
  if (const auto* mutation = failure.find<ipc::IpcSelectionMutationError>()) {
    const std::string operation(ipc::selection_mutation_name(mutation->operation));
    if (mutation->kind == ipc::IpcSelectionMutationError::Kind::ReadbackMismatch)
      return refuse(ToolError::readback_mismatch(operation, mutation->requested_kiids, mutation->before_kiids,
                                                 mutation->after_kiids),
                    mutation->text());
    return refuse(ToolError::invalid_argument("object_kiids", mutation->reason), mutation->text());
  }
  if (auto observed = observation_refusal(failure)) return std::move(*observed);
  if (endpoint_refusal_status(failure) != nullptr)
    return refuse(ToolError::unsupported_capability("selection_mutation", std::nullopt),
                  "The running KiCad endpoint does not support typed selection mutation.");
  if (ipc::classify_ipc_error(failure).kind == ipc::IpcFailureClass::Kind::Unreachable)
    return editor_unavailable_refusal(kEndpointUnreachable);
  return refuse(ToolError::stale_target("requested editor selection mutation",
                                        "KiCad did not return a complete typed mutation/readback sequence"),
                "KiCad did not return a complete typed selection mutation/readback sequence.");
}

}  // namespace

Result<CallToolResult> get_editor_selection(const ipc::IpcEditorDocument& requested, const ServerContext& context) {
  const std::string endpoint = context.options.ipc_address;
  if (endpoint.empty()) return std::unexpected(editor_unavailable_refusal(kNoEndpoint));
  TOLVANE_ASSIGN_OR_RETURN(auto ended, run_navigation_job([endpoint, document = requested] {
    const ipc::IpcClient client = ipc::client_from_env(endpoint);
    return ipc::get_selection(client, document);
  }));
  if (!ended) return std::unexpected(live_failure_refusal(ended.error()));
  return record_json_text_result(*ended);
}

// Every KIID is proven in the saved document before anything is sent, so a
// KIID that does not resolve leaves KiCad's selection untouched. A failed
// command or read is reported, never undone or retried.
Result<CallToolResult> mutate_editor_selection(const SelectionMutationRequest& request, const ServerContext& context) {
  const std::string endpoint = context.options.ipc_address;
  if (endpoint.empty()) return std::unexpected(editor_unavailable_refusal(kNoEndpoint));
  TOLVANE_ASSIGN_OR_RETURN(auto ended, run_navigation_job([endpoint, mutation = request]() -> Result<ProvenMutation> {
    auto targets = resolve_saved_targets(mutation.targets);
    if (!targets) return fail(navigation_target_failure(std::move(targets).error()));
    const ipc::IpcClient client = ipc::client_from_env(endpoint);
    TOLVANE_ASSIGN_OR_RETURN(auto outcome, ipc::mutate_selection(client, mutation.live_document, mutation.operation, mutation.kiids));
    return ProvenMutation{std::move(*targets), std::move(outcome)};
  }));
  if (!ended) return std::unexpected(mutation_failure(ended.error()));
  json resolved = json::array();
  for (const auto& target : ended->targets) resolved.push_back(to_json(target));
  return json_text_result({{"mutation", json(ipc::to_json(ended->outcome))}, {"resolved_targets", std::move(resolved)}});
}

}  // namespace tolvane::core::editor_navigation
