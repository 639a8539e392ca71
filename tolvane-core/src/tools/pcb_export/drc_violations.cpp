// get_drc_violations: the same DRC run as run_drc, answered with every
// finding at or above the requested severity.
#include "pcb_export_tools.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tools/drc_answer.hpp"

namespace tolvane::core::pcb_export {

Result<GetDrcViolationsRequest> read_get_drc_violations(const json& args) {
  GetDrcViolationsRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.drc.board, path_arg(args, "board"));
  // A severity that is no text counts as the default, never as a refusal.
  TOLVANE_ASSIGN_OR_RETURN(auto severity, optional_text_arg(args, "severity"));
  r.severity = severity.value_or("warning");
  // Sync first: a client that sends both wrong hears about sync_live_board.
  TOLVANE_ASSIGN_OR_RETURN(r.drc.sync_live_board,
                           flag_arg(args, "sync_live_board", false, FlagRefusal::NoWorkApplied));
  TOLVANE_ASSIGN_OR_RETURN(r.drc.refill_zones, flag_arg(args, "refill_zones", false, FlagRefusal::NoWorkApplied));
  TOLVANE_ASSIGN_OR_RETURN(r.drc.output, optional_path_arg(args, "output"));
  return r;
}

ToolAnswer get_drc_violations(const GetDrcViolationsRequest& r, const ServerContext& ctx) {
  TOLVANE_ASSIGN_OR_RETURN(auto run, board::run_drc_check(r.drc, ctx.options.kicad_cli, live_board_context(ctx)));
  TOLVANE_TRY(publish_drc_report_or_refuse(run, r.drc));

  json listed = json::array();
  for (const auto* f : board::findings_at_least(run.report, board::drc_severity_rank(r.severity)))
    listed.push_back(drc_finding_json(*f));
  json result = report_summary_json(run);
  result["total"] = board::total_findings(run.report);
  result["filtered_count"] = listed.size();
  result["severity_filter"] = r.severity;
  result["violations"] = std::move(listed);
  return json_text_result(result);
}

}  // namespace tolvane::core::pcb_export
