// update_footprints_from_library: the plan of a refresh, its records and
// result, and the tool that runs it on the board KiCad holds open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/footprint/refresh/replacement.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"

namespace tolvane::core::pcb_components {

struct RefreshDiagnostic {
  std::string code;
  std::string message;
  std::optional<std::string> reference;
};
RefreshDiagnostic refresh_diagnostic(std::string code, std::string message,
                                     std::optional<std::string> reference = std::nullopt);

// What KiCad holds under the sent footprint's id, against what was sent;
// empty when they agree.
std::vector<std::string> readback_differences(const kiapi::board::types::FootprintInstance& sent,
                                              const kiapi::board::types::FootprintInstance& read_back);

struct RefreshPlan {
  std::string plan_revision;
  std::vector<footprint::FootprintUpdate> updates;
  std::vector<RefreshDiagnostic> diagnostics;
  std::uint64_t selected = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t skipped_unlinked = 0;
};

json change_row_json(const footprint::ChangeRow& row);
json refresh_result_object(const RefreshPlan& plan, bool applied);
CallToolResult refresh_result_json(const RefreshPlan& plan, bool applied);
// A refusal met before any plan existed, as a conflict answer (isError true).
CallToolResult preflight_conflict_result(std::string message);

// Read strictly past the schema: a dry_run or a revision of another kind is
// refused, and so is a filter that is empty or holds an empty name.
struct RefreshRequest {
  std::string board;
  bool dry_run = true;
  std::optional<std::string> expected_revision;
  std::optional<std::vector<std::string>> references;
  std::optional<std::vector<std::string>> library_ids;
};

// Plans (and, asked to and handed the same revision, applies) on the bound board.
Result<CallToolResult> plan_footprint_refresh(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                              const RefreshRequest& request);

Result<RefreshRequest> read_refresh_request(const json& args);
ToolAnswer update_footprints_from_library(const RefreshRequest& request, const LiveBoardContext& context);
ToolDefinition footprint_refresh_tool_definition();

}  // namespace tolvane::core::pcb_components
