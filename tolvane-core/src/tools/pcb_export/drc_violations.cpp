// get_drc_violations: the same DRC run as run_drc, answered with every
// finding at or above the requested severity.
#include "pcb_export_tools.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/board/drc_summary.hpp"

namespace tolvane::core::pcb_export {

Result<CallToolResult> get_drc_violations(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  const std::string severity = board::severity_argument(args);

  board::EngineOutcome outcome = board::run_drc_engine(*board, ctx, args);
  if (auto* answer = std::get_if<CallToolResult>(&outcome.value)) return std::move(*answer);
  if (auto* failure = std::get_if<Error>(&outcome.value)) return std::unexpected(std::move(*failure));
  const board::DrcRun& run = std::get<board::DrcRun>(outcome.value);

  if (auto published = board::publish_drc_report(run, *board, args)) {
    if (auto* result = std::get_if<CallToolResult>(&*published)) return std::move(*result);
    return std::unexpected(std::move(std::get<Error>(*published)));
  }

  json listed = json::array();
  for (const auto* f : board::findings_at_least(run.report, board::drc_severity_rank(severity)))
    listed.push_back(board::finding_json(*f));
  json result = board::report_summary_json(run);
  result["total"] = board::total_findings(run.report);
  result["filtered_count"] = listed.size();
  result["severity_filter"] = severity;
  result["violations"] = std::move(listed);
  return json_text_result(result);
}

}  // namespace tolvane::core::pcb_export
