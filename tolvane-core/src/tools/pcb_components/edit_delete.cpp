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
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {

namespace fs = std::filesystem;

Result<CallToolResult> edit_component(const json& args, const LiveBoardContext& context) {
  auto ref = get_str_arg_result(args, "reference");
  if (!ref) return std::move(ref).error();
  const std::string reference(*ref);
  const auto value = args.find("value");
  const bool updating = value != args.end() && value->is_string();

  // KiCad's answer to the update is the read-back; the lookup that follows
  // binds the board again and, after an update, reports that answer instead
  // of listing every footprint a second time.
  std::optional<ipc::FootprintSummary> updated_to;
  if (updating) {
    auto board = get_string_arg(args, "board");
    if (!board) return std::unexpected(std::move(board).error());
    const std::string text = value->get<std::string>();
    auto updated = attempt_live_board_for<ipc::FootprintSummary>(
        context, platform::utf8_path(*board), [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) {
          return ipc::set_live_footprint_value(client, doc, reference, text);
        });
    if (updated.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(updated.outcome)));
    updated_to = std::move(*updated.data);
  }

  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto lookup = attempt_live_board_for<ipc::FootprintSummary>(
      context, platform::utf8_path(*board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<ipc::FootprintSummary> {
        if (updated_to) return *updated_to;
        auto found = ipc::read_bound_board_footprint(client, reference);
        if (!found) return std::unexpected(std::move(found).error());
        if (!*found) return fail("Footprint '" + reference + "' not found");
        return std::move(**found);
      });
  if (lookup.outcome.kind != LiveBoardOutcome::Kind::Live) {
    if (!updating) return answered(std::unexpected(live_only_failure(lookup.outcome)));
    // KiCad has taken the new value; only its confirmation is missing.
    std::string why = lookup.outcome.kind == LiveBoardOutcome::Kind::PreviouslyObservedLive
                          ? lookup.outcome.failure_text
                          : lookup.outcome.text;
    return ipc_outcome_unknown_result("KiCad accepted the new value of footprint '" + reference +
                                      "', but the lookup that confirms it failed, so the value may have changed: " +
                                      why);
  }
  const ipc::FootprintSummary& summary = *lookup.data;
  return json_text_result(
      json{{"reference", summary.reference}, {"value", summary.value}, {"footprint", summary.footprint}});
}

Result<CallToolResult> delete_component(const json& args, const LiveBoardContext& context) {
  auto ref = get_str_arg_result(args, "reference");
  if (!ref) return std::move(ref).error();
  const std::string reference(*ref);
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  LiveBoardOutcome deleted = attempt_live_board(
      context, platform::utf8_path(*board), [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) {
        return ipc::delete_live_footprint(client, doc, reference);
      });
  if (deleted.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(deleted)));
  return json_text_result(json{{"deleted", reference}});
}

}  // namespace tolvane::core::pcb_components
