// get_drc_violations: the same DRC run as run_drc, answered with every
// finding at or above the requested severity.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/board/drc_summary.hpp"

namespace tolvane::core::drc {

Result<CallToolResult> get_drc_violations(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  const std::string severity = severity_argument(args);

  EngineOutcome outcome = run_drc_engine(*board, ctx, args);
  if (auto* answer = std::get_if<CallToolResult>(&outcome.value)) return std::move(*answer);
  if (auto* failure = std::get_if<Error>(&outcome.value)) return std::unexpected(std::move(*failure));
  const DrcRun& run = std::get<DrcRun>(outcome.value);

  if (auto published = publish_drc_report(run, *board, args)) {
    if (auto* result = std::get_if<CallToolResult>(&*published)) return std::move(*result);
    return std::unexpected(std::move(std::get<Error>(*published)));
  }

  json listed = json::array();
  for (const auto* f : findings_at_least(run.report, drc_severity_rank(severity))) listed.push_back(finding_json(*f));
  json result = report_summary_json(run);
  result["total"] = total_findings(run.report);
  result["filtered_count"] = listed.size();
  result["severity_filter"] = severity;
  result["violations"] = std::move(listed);
  return json_text_result(result);
}

}  // namespace tolvane::core::drc
