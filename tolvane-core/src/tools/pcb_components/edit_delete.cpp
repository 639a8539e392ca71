// edit_component and delete_component: one footprint's Value text changed,
// or the footprint removed, on the board KiCad holds open; never the saved
// file. Each change is one request without a commit bracket, proven by a
// fresh read (a deletion by KiCad's own answer where it names each item it
// deleted): once KiCad has taken the change, a failed proof is an unknown
// outcome, so no client retries an edit that may already stand.
#include <filesystem>
#include <string>

#include "tolvane_core/tool/args.hpp"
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

  if (updating) {
    auto board = get_string_arg(args, "board");
    if (!board) return std::unexpected(std::move(board).error());
    const std::string text = value->get<std::string>();
    LiveBoardOutcome updated = attempt_live_board(
        context, platform::utf8_path(*board), [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) {
          return ipc::set_live_footprint_value(client, reference, text);
        });
    if (updated.kind != LiveBoardOutcome::Kind::Live) return live_only_failure(updated);
  }

  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto lookup = attempt_live_board_for<ipc::FootprintSummary>(
      context, platform::utf8_path(*board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<ipc::FootprintSummary> {
        auto found = ipc::read_bound_board_footprint(client, reference);
        if (!found) return std::unexpected(std::move(found).error());
        if (!*found) return fail("Footprint '" + reference + "' not found");
        return std::move(**found);
      });
  if (lookup.outcome.kind != LiveBoardOutcome::Kind::Live) {
    if (!updating) return live_only_failure(lookup.outcome);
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
  if (deleted.kind != LiveBoardOutcome::Kind::Live) return live_only_failure(deleted);
  return json_text_result(json{{"deleted", reference}});
}

}  // namespace tolvane::core::pcb_components
