// edit_component and delete_component: one footprint's Value text changed,
// or the footprint removed, on the board KiCad holds open; never the saved
// file. Each change is one request without a commit bracket, proven by
// KiCad's own answer (a value update's answer carries the footprint; a
// deletion's names each item where KiCad says so, else a fresh read): once
// KiCad has taken the change, a failed proof is an unknown outcome, so no
// client retries an edit that may already stand.
#include <filesystem>
#include <optional>
#include <string>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_job_results.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {

namespace fs = std::filesystem;

Result<EditComponentRequest> read_edit_component(const json& args) {
  EditComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  // A value that is no text changes nothing: the footprint is only looked up.
  TOLVANE_ASSIGN_OR_RETURN(request.value, optional_text_arg(args, "value"));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer edit_component(const EditComponentRequest& request, const LiveBoardContext& context) {
  const std::string& reference = request.reference;
  const bool updating = request.value.has_value();

  // KiCad's answer to the update is the read-back; the lookup that follows
  // binds the board again and, after an update, reports that answer instead
  // of listing every footprint a second time.
  std::optional<ipc::FootprintSummary> updated_to;
  if (updating) {
    const std::string& text = *request.value;
    auto updated = attempt_live_board_for<ipc::FootprintSummary>(
        context, platform::utf8_path(request.board),
        [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) {
          return ipc::set_live_footprint_value(client, doc, reference, text);
        });
    if (updated.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(updated.outcome)));
    updated_to = std::move(*updated.data);
  }

  auto lookup = attempt_live_board_for<ipc::FootprintSummary>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<ipc::FootprintSummary> {
        if (updated_to) return *updated_to;
        TOLVANE_ASSIGN_OR_RETURN(auto found, ipc::read_bound_board_footprint(client, reference));
        if (!found) return fail("Footprint '" + reference + "' not found");
        return std::move(*found);
      });
  if (lookup.outcome.kind != LiveBoardOutcome::Kind::Live) {
    if (!updating) return answered(std::unexpected(live_only_failure(lookup.outcome)));
    // KiCad has taken the new value; only its confirmation is missing.
    std::string why = lookup.outcome.kind == LiveBoardOutcome::Kind::PreviouslyObservedLive
                          ? lookup.outcome.failure_text
                          : lookup.outcome.text;
    return std::unexpected(
        ipc_outcome_unknown("KiCad accepted the new value of footprint '" + reference +
                            "', but the lookup that confirms it failed, so the value may have changed: " + why));
  }
  const ipc::FootprintSummary& summary = *lookup.data;
  return json_text_result(
      json{{"reference", summary.reference}, {"value", summary.value}, {"footprint", summary.footprint}});
}

Result<ReferenceRequest> read_reference_request(const json& args) {
  ReferenceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer delete_component(const ReferenceRequest& request, const LiveBoardContext& context) {
  const std::string& reference = request.reference;
  LiveBoardOutcome deleted = attempt_live_board(context, platform::utf8_path(request.board),
                                                [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) {
                                                  return ipc::delete_live_footprint(client, doc, reference);
                                                });
  if (deleted.kind != LiveBoardOutcome::Kind::Live) return std::unexpected(live_only_failure(deleted));
  return json_text_result(json{{"deleted", reference}});
}

}  // namespace tolvane::core::pcb_components
